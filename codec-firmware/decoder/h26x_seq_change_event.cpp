// The sequence-changed event of an H.26x session (the event header and its nine property records, built
// from the codec's record of the new sequence's values), the unsupported-stream event, and what a new
// sequence resets and requires of the second output.
#include <cstring>

#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"

namespace {

// Tells the host that a stream's sequence has changed or that the stream is unsupported, and
// applies what a new sequence means for the session: rings and record pool reset, second-output
// buffer needs stored. Both messages are arrays of 32-bit words that open with their own length in
// bytes, the message type and the session id, and both leave through the host driver.
constexpr uint32_t kEventWords = 44; // 176 bytes: header and nine records
constexpr uint32_t kRecordCount = 9;

} // namespace

void vDec_SendUnsupportedStream(H26xDecControl* control, const H26xDecSession* session) {
    // The leading 28 is the message's length, 7 words of 4 bytes, and has to change with the
    // array.
    const uint32_t event[7] = {28,
                               HFI_MSG_EVENT_NOTIFY,
                               session->sessionId,
                               HFI_EVENT_SESSION_ERROR,
                               HFI_ERR_SESSION_UNSUPPORTED_STREAM,
                               0,
                               0};
    QuarnHostDriver_SendSessionMsg(control->hostDriver, event);
    QuarnDiag_Printf(
        QUARN_DBG_ERROR,
        "%s(%d): QuarnDecoder: unsupported stream: Current Resolution is beyond the capability\n", __func__,
        __LINE__);
}

// No picture of the old sequence may still be in the pipeline at this point, because its ring
// space and its record are given up together.
void vDec_ResetSequenceRings(H26xDecPipeline* pipeline) {
    ChunkRingBufReset(pipeline->binHeader);
    ChunkRingBufReset(pipeline->binResidue);
    ChunkRingBufReset(pipeline->vspRing);
    ChunkRingBufReset(pipeline->vppRing);
    VBUF_ResetPool(pipeline->hwPicPool);
}

void vDec_StoreOutput2Requirement(H26xDecSession* session, uint32_t size, uint32_t count) {
    session->output2Size = size;
    // Index 1 is the second output. Either flag alone is enough for the 4096 alignment; only a
    // format that is both uncompressed and linear gets 256. The size above is stored as given, not
    // rounded to this alignment.
    session->outputAlignment[1] =
        session->colorFormat[1].compressed != 0 || session->colorFormat[1].nonLinear != 0 ? 4096 : 256;
    session->outputMinimum[1] = count;
    // The actual count is raised to the minimum but never lowered: with a minimum of 4, an actual
    // count of 3 becomes 4 and one of 6 stays 6.
    if (session->outputActual[1] < count) {
        session->outputActual[1] = count;
    }
}

void vDec_SendSeqChangeEvent(H26xDecControl* control, const H26xDecSession* session, bool insufficient,
                             uint32_t profile, uint32_t level, const H26xSeqChangeValues& v) {
    // Only the six header words are set here, the last being the record count; the other 38 start
    // as zero until the records are copied in.
    uint32_t e[kEventWords] = {kEventWords * 4,
                               HFI_MSG_EVENT_NOTIFY,
                               session->sessionId,
                               HFI_EVENT_SEQUENCE_CHANGED,
                               insufficient ? HFI_EVENT_SEQ_CHANGED_INSUFFICIENT
                                            : HFI_EVENT_SEQ_CHANGED_SUFFICIENT,
                               kRecordCount};
    // Each record is a property id followed by its values, and the nine take 4+3+3+2+2+2+9+8+5 =
    // 38 words. A new record must raise both kEventWords and kRecordCount: too many values do not
    // compile, but too few leave zeros at the end unnoticed. The depth word holds luma low and
    // chroma high, so 10-bit video, with 2 for both, gives 0x20002.
    const uint32_t records[kEventWords - 6] = {0x1001,
                                               2,
                                               v.width,
                                               v.height,
                                               0x1005,
                                               profile,
                                               level,
                                               0x1003007,
                                               2,
                                               v.bitDepthLumaMinus8 | v.bitDepthChromaMinus8 << 16,
                                               0x1003009,
                                               v.progressive,
                                               0x100300A,
                                               v.colourPrimaries,
                                               0x1204004,
                                               session->property1204004,
                                               0x202001,
                                               0,
                                               0,
                                               0,
                                               session->colocCount,
                                               0,
                                               0,
                                               0,
                                               0,
                                               0x700000E,
                                               28,
                                               0,
                                               0,
                                               v.cropLeft,
                                               v.cropTop,
                                               v.cropWidth,
                                               v.cropHeight,
                                               0x100300B,
                                               v.dpb[0],
                                               v.dpb[1],
                                               v.dpb[2],
                                               v.dpb[3]};
    // The 38 words land behind the header and end exactly at word 44.
    std::memcpy(e + 6, records, sizeof records);
    QuarnDiag_Printf(
        QUARN_DBG_MED,
        "Seq change event: width %d height %d profile %d level %d luma_depth %d chroma_depth %d\n",
        static_cast<int>(v.width), static_cast<int>(v.height), static_cast<int>(profile),
        static_cast<int>(level), static_cast<int>(v.bitDepthLumaMinus8),
        static_cast<int>(v.bitDepthChromaMinus8));
    QuarnHostDriver_SendSessionMsg(control->hostDriver, e);
}

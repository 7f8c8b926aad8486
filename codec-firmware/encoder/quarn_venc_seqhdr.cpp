// Two read-only services of an encode session: the sequence-header command (the codec's parameter sets
// written into a host buffer before any frame) and the capability operation (profiles and levels, the
// plane constraints of the accepted input formats).
#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_load_checks.h"
#include "quarn_venc_rps.h"
#include "quarn_venc_session.h"

namespace {

constexpr const char* kSource = QUARN_VENC_SESSION_SOURCE;

// Five words: the last one read is packet[4], the host address, so the size check must come before
// the handler reads the packet.
constexpr uint32_t kSeqHdrPacketSize = 20;
constexpr uint32_t kSeqHdrReplySize = 24;
constexpr uint32_t kSeqHdrReply = 0x21002;
constexpr uint32_t kStatusNoHeader = 6;

constexpr uint32_t kPropProfileLevels = 0x1006;
constexpr uint32_t kPropCodecWord = 0x100A;
constexpr uint32_t kPropFormats = 0x1004;
// Must equal the number of records QuarnVencWritePlaneConstraints emits: 5 two-plane formats plus
// formats 6 to 13 make 13.
constexpr uint32_t kConstraintRecords = 13;

QuarnVencSession* Session(void* object) {
    assert_loop(object != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    return static_cast<QuarnVencSession*>(object);
}

// The scratch the header is written into and its size: the sequence-header buffer, or SCRATCH_1.
struct Scratch {
    uint32_t address;
    uint32_t size;
};

// A nonzero address carries no size of its own, so the size is chosen by comparing it with the
// session's sequence-header buffer; another address is taken to be a parameter-set buffer. With 0
// the SCRATCH_1 slot is used, whose address and size may both still be 0, which the caller has to
// check.
Scratch ScratchOf(const QuarnVencSession* s, uint32_t given) {
    if (given != 0) {
        return {given,
                given == s->param.seqHdrBuf ? QUARN_VENC_SEQ_HDR_BUF_SIZE : QUARN_VENC_PARAM_SET_BUF_SIZE};
    }
    const VencInternalBufferSlot& slot = s->internalBufs[static_cast<uint32_t>(VencInternalBuffer::Scratch1)];
    return {slot.address, slot.size};
}

// Writes the parameter sets into the scratch: their size, or 0 with *fits false when they do not fit.
uint32_t WriteHeader(const VencSharedParam* p, uint8_t* scratch, uint32_t size, bool* fits) {
    *fits = true;
    if (p->codec == QUARN_VENC_CODEC_H264) {
        QuarnVencBitWriter w;
        QuarnVencBitWriterInit(&w, scratch, size, 1);
        QuarnVencH264WriteSps(&w, p, 1);
        // Rounds the bits up to whole bytes, so the PPS starts on a byte boundary: an SPS of 77
        // bits takes 10 bytes and the PPS begins at scratch + 10.
        const uint32_t sps = (w.bitsOut + 7) / 8;
        *fits = QuarnVencBitWriterFits(&w);
        // When the SPS fills or exceeds the scratch, the second writer gets zero bytes at its end.
        // Without this guard, size - sps would wrap to a huge unsigned value.
        QuarnVencBitWriterInit(&w, scratch + (sps < size ? sps : size), sps < size ? size - sps : 0, 1);
        QuarnVencH264WritePps(&w, p, 0, 1);
        *fits = *fits && QuarnVencBitWriterFits(&w);
        return *fits ? sps + (w.bitsOut + 7) / 8 : 0;
    }
    if (p->codec == QUARN_VENC_CODEC_HEVC) {
        // The HEVC writer reports a misfit as a total of 0, so fits is derived from the total
        // here.
        const uint32_t total = QuarnVencH265WriteParamSets(p, scratch, size);
        *fits = total != 0;
        return total;
    }
    // Other codecs have no header here: the result is 0 with *fits still true, which the caller
    // answers with kStatusNoHeader and not with a size error.
    return 0;
}

} // namespace

// Fills all six reply words with a success status and size 0 first, so each early return just has
// to overwrite the status in word 3. Word 4 gets the header size after the copy succeeds. The
// caller supplies room for six reply words and sends the reply itself.
void QuarnVencGenerateSeqHeader(QuarnVencSession* s, const uint32_t* packet, uint32_t* reply,
                                uint32_t scratchAddress) {
    const uint32_t hostSize = packet[3];
    const uint32_t hostAddress = packet[4];
    const uint32_t words[6] = {kSeqHdrReplySize, kSeqHdrReply, s->nSessionId, QUARN_VENC_OK, 0, hostAddress};
    std::memcpy(reply, words, sizeof words);
    const Scratch scratch = ScratchOf(s, scratchAddress);
    uint8_t* bytes = hal_fw_ptr_as<uint8_t>(scratch.address);
    if (bytes == nullptr || scratch.size == 0) {
        // No scratch exists before the host registers SCRATCH_1: nothing is written through address 0.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): no scratch buffer for the sequence header\n", __func__,
                         __LINE__);
        reply[3] = kStatusNoHeader;
        return;
    }
    // Before load resources the configuration is loaded here, because the header is written from
    // s->param. A refusal ends the command with no header.
    if (s->eState == QUARN_VENC_STATE_LOADED) {
        const VencRefusal refusal = QuarnVencSessionLoadConfig(s);
        if (refusal.refused()) {
            reply[3] = kStatusNoHeader;
            return;
        }
    }
    QuarnVencMEInit(s);
    bool fits = true;
    const uint32_t total = WriteHeader(&s->param, bytes, scratch.size, &fits);
    (void)QuarnCache_DrainWriteBuffer();
    (void)QuarnCache_CleanInvalidateRange(scratch.address, total);
    // Tested before the zero total, because a misfit also gives 0 and would otherwise be reported
    // as a missing header.
    if (!fits) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): the sequence header does not fit its buffer of %d bytes\n",
                         __func__, __LINE__, static_cast<int>(scratch.size));
        reply[3] = QUARN_VENC_ERR_TOO_SMALL;
        return;
    }
    if (total == 0) {
        reply[3] = kStatusNoHeader;
        return;
    }
    // Compares the exact size, not the rounded one: a 50-byte header is accepted for a 50-byte
    // host buffer.
    if (total > hostSize) {
        reply[3] = QUARN_VENC_ERR_TOO_SMALL;
        return;
    }
    // The copy engine writes wherever it is pointed: a host buffer that is not wholly host memory (an
    // address of 0 names the firmware's own code) gets no copy.
    if (!HFI_IsSharedMemory(hostAddress, hostSize)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): the host buffer 0x%x of %d bytes is not host memory\n",
                         __func__, __LINE__, hostAddress, static_cast<int>(hostSize));
        reply[3] = QUARN_VENC_ERR_BAD_PARAMETER;
        return;
    }
    // The copy engine moves the header in 32-byte units where the host buffer holds the rounding, else
    // exactly the header: it never writes past the host's buffer.
    const uint32_t rounded = (total + 31) / 32 * 32;
    // For a 50-byte header rounded is 64: a host buffer of 64 bytes gets 64, one of 60 bytes gets
    // exactly 50.
    const uint32_t length = rounded <= hostSize ? rounded : total;
    if (!QuarnVencCCECopy(scratch.address, hostAddress, length, s->bSecure == 1 ? 2 : 4, s->nEncoderIndex,
                          s->nEncoderIndex, 0, s->bSecure, 0, nullptr)) {
        reply[3] = QUARN_VENC_ERR_BAD_PARAMETER;
        return;
    }
    // Reports the header's own size, not the copied length, so the host can ignore the padding:
    // 50, even when 64 bytes were moved.
    reply[4] = total;
}

// A packet of the wrong size gets an error event and returns 0 without a reply. Otherwise a reply
// is sent and 1 returned even if generation failed; the failure shows in the reply's status word.
uint32_t venc_SessionGetSeqhdr(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "GET_SEQUENCE_HEADER");
    if (packet[0] != kSeqHdrPacketSize) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  venc_SessionGetSeqhdr packet size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(packet[0]),
                         static_cast<int>(kSeqHdrPacketSize));
        return 0;
    }
    // A flush, stop or suspend in progress has to finish first, since the generator decides by
    // eState whether to load the configuration.
    QuarnVencWaitStateChange(s);
    uint32_t reply[6];
    // A seqHdrBuf of 0 is allowed here: ScratchOf then falls back to SCRATCH_1.
    QuarnVencGenerateSeqHeader(s, packet, reply, s->param.seqHdrBuf);
    QuarnVencSendMsg(s, reply);
    return 1;
}

// Appends the records at area[*cursor], moves *cursor past them and returns the address after the
// last word. Five records of 10 words and eight of 6 take 98 words in total.
uint32_t* QuarnVencWritePlaneConstraints(uint32_t* area, uint32_t* cursor, uint32_t offset,
                                         const uint32_t* end) {
    (void)offset;
    static constexpr uint32_t kTwoPlane[5] = {2, 3, 1, 4, 5};
    static constexpr uint32_t kPlane[4] = {128, 16384, 32, 256};
    static constexpr uint32_t kChroma[4] = {128, 16384, 16, 256};
    uint32_t* at = area + *cursor;
    // Called before each record with its full length, so the bound is checked before the first
    // word of that record is stored.
    const auto room = [&](uint32_t words) {
        assert_loop(at + words <= end ? 1 : 0, __LINE__, kSource, nullptr);
    };
    const auto put = [&](const uint32_t* words, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            *at++ = words[i];
        }
    };
    // Each record is the format, the plane count 2 and four words per plane; the two planes differ
    // in their third word, 32 against 16.
    for (uint32_t format : kTwoPlane) {
        room(2 + 8);
        const uint32_t head[2] = {format, 2};
        put(head, 2);
        put(kPlane, 4);
        put(kChroma, 4);
    }
    // Single-plane formats carry one group of four words, so a reader has to use the plane count
    // to find the next record.
    for (uint32_t format = 6; format <= 13; ++format) {
        room(2 + 4);
        const uint32_t head[2] = {format, 1};
        put(head, 2);
        put(kPlane, 4);
    }
    *cursor = static_cast<uint32_t>(at - area);
    return at;
}

// Appends three properties from area[*cursor] on: the profile list, the codec word and the
// formats. The return value 3 is that property count. For H.264 this takes 14 + 2 + 3 words plus
// the 98 of the constraints, 117 in all.
uint32_t venc_SessionGetCapabilities(void* object, uint32_t* area, uint32_t* cursor, const uint32_t* end) {
    assert_loop(object != nullptr && area != nullptr && end != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    const QuarnVencSession* s = static_cast<const QuarnVencSession*>(object);
    uint32_t* at = area + *cursor;
    const auto room = [&](uint32_t words) {
        assert_loop(at + words <= end ? 1 : 0, __LINE__, kSource, nullptr);
    };
    const uint32_t codec = s->settings.codec;
    room(2);
    *at++ = kPropProfileLevels;
    if (codec == QUARN_VENC_CODEC_H264) {
        static constexpr uint32_t kProfiles[6] = {1, 0x20, 2, 4, 0x40, 8};
        // One count word and six pairs; the count written below must match the number of pairs in
        // kProfiles.
        room(1 + 12);
        *at++ = 6;
        for (uint32_t profile : kProfiles) {
            *at++ = profile;
            *at++ = 0x8000;
        }
    } else if (codec == QUARN_VENC_CODEC_VP8 || codec == QUARN_VENC_CODEC_VP9) {
        // A count of 2 followed by the pairs (1, 1) and (1, 2), the same for both codecs.
        room(1 + 4);
        *at++ = 2;
        *at++ = 1;
        *at++ = 1;
        *at++ = 1;
        *at++ = 2;
    } else {
        assert_loop(codec == QUARN_VENC_CODEC_HEVC ? 1 : 0, __LINE__, kSource, nullptr);
        // HEVC gets an empty list: the count 0 is still written, so the property keeps its shape
        // and the next one follows directly.
        room(1);
        *at++ = 0;
    }
    room(2);
    *at++ = kPropCodecWord;
    *at++ = codec == QUARN_VENC_CODEC_HEVC ? 0x11 : 1;
    // Covers just this property's three leading words; the constraint writer checks the room for
    // its own records and continues from the cursor stored before the call.
    room(3);
    *at++ = kPropFormats;
    *at++ = 1;
    *at++ = kConstraintRecords;
    *cursor = static_cast<uint32_t>(at - area);
    (void)QuarnVencWritePlaneConstraints(area, cursor, 0, end);
    return 3;
}

uint32_t venc_SessionGetCapabilitiesOp(void* session, const uint32_t* request) {
    // The table's slot: {area, cursor, end} as firmware addresses; no host command reaches it.
    uint32_t* area = hal_fw_ptr_as<uint32_t>(request[0]);
    uint32_t* cursor = hal_fw_ptr_as<uint32_t>(request[1]);
    const uint32_t* end = hal_fw_ptr_as<uint32_t>(request[2]);
    // Checked here because venc_SessionGetCapabilities checks its other pointers but dereferences
    // cursor unchecked.
    assert_loop(cursor != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    return venc_SessionGetCapabilities(session, area, cursor, end);
}

/*
 * Answers two questions for session creation: which front end serves a codec in a domain, and
 * which function creates its session. The first answer comes from a constant table, the second
 * from a mutable array indexed by QuarnFrontEnd. A found entry's frontEnd is the key for the
 * second lookup, so replacing a creation function affects each codec row that shares that front
 * end.
 */
#include "quarn_frontend_table.h"

#include "hal_boot.h"
#include "quarn_venc_session.h"

namespace {

constexpr uint32_t DEC = QUARN_SESSION_DOMAIN_DECODER;
constexpr uint32_t ENC = QUARN_SESSION_DOMAIN_ENCODER;

constexpr const char* kH264Created = "HostDriver: h264 Decoder Session Created\n";
constexpr const char* kH264Failed = "%s(%d): HostDriver: h264 Decoder Session Creation Failed\n";
constexpr const char* kMpeg2Created = "HostDriver: MPEG2 Decode Session Created\n";
constexpr const char* kMpeg2Failed = "%s(%d): HostDriver:MPEG2 Session Creation Failed\n";
constexpr const char* kVpxCreated = "HostDriver: VPx Decode Session Created\n";
constexpr const char* kVpxFailed = "%s(%d): HostDriver:VPx Session Creation Failed\n";
constexpr const char* kHevcCreated = "HostDriver: HEVC Decoder Session Created\n";
constexpr const char* kHevcFailed = "%s(%d): HostDriver: HEVC Decoder Session Creation Failed\n";
constexpr const char* kEncCreated = "HostDriver: Video encoder Session Created\n";
constexpr const char* kEncFailed = "%s(%d): HostDriver:Video encoder Session Creation Failed\n";

// Domain and codec together select a row: H264 gives index 7 for the decoder and 11 for the
// encoder. HEIC has only an encoder row, sharing index 12 with HEVC.
constexpr QuarnFrontEndEntry kEntries[] = {
    {QuarnFrontEnd::H264Decoder, DEC, QUARN_CODEC_H264, 7, kH264Created, kH264Failed},
    {QuarnFrontEnd::Mpeg2Decoder, DEC, QUARN_CODEC_MPEG1, 2, kMpeg2Created, kMpeg2Failed},
    {QuarnFrontEnd::Mpeg2Decoder, DEC, QUARN_CODEC_MPEG2, 2, kMpeg2Created, kMpeg2Failed},
    {QuarnFrontEnd::VpxDecoder, DEC, QUARN_CODEC_VP8, 5, kVpxCreated, kVpxFailed},
    {QuarnFrontEnd::VpxDecoder, DEC, QUARN_CODEC_VP9, 6, kVpxCreated, kVpxFailed},
    {QuarnFrontEnd::HevcDecoder, DEC, QUARN_CODEC_HEVC, 8, kHevcCreated, kHevcFailed},
    {QuarnFrontEnd::VideoEncoder, ENC, QUARN_CODEC_H264, 11, kEncCreated, kEncFailed},
    {QuarnFrontEnd::VideoEncoder, ENC, QUARN_CODEC_VP8, 13, kEncCreated, kEncFailed},
    {QuarnFrontEnd::VideoEncoder, ENC, QUARN_CODEC_VP9, 14, kEncCreated, kEncFailed},
    {QuarnFrontEnd::VideoEncoder, ENC, QUARN_CODEC_HEVC, 12, kEncCreated, kEncFailed},
    {QuarnFrontEnd::VideoEncoder, ENC, QUARN_CODEC_HEIC, 12, kEncCreated, kEncFailed},
};

// Count follows the last front end, so this is 5; kBuiltIn is filled by position and must keep the
// enum's order.
constexpr uint32_t kFrontEnds = static_cast<uint32_t>(QuarnFrontEnd::Count);

// The front ends this image is built with, each adapted to the one calling convention.
constexpr QuarnFrontEndCreate kBuiltIn[kFrontEnds] = {h264Dec_FrontEndCreate, mpeg2Dec_FrontEndCreate,
                                                      vpxDec_Initialize, h265Dec_FrontEndCreate,
                                                      QuarnVencSessionCreate};

struct FrontEndState {
    uint32_t generation;
    QuarnFrontEndCreate create[kFrontEnds];
};
FrontEndState g_state = {};

// The creation functions are reached through here, so a changed boot generation first replaces
// overrides set under the previous one.
FrontEndState& State() {
    if (g_state.generation != hal_boot_generation()) {
        g_state.generation = hal_boot_generation();
        for (uint32_t i = 0; i < kFrontEnds; ++i) {
            g_state.create[i] = kBuiltIn[i];
        }
    }
    return g_state;
}

} // namespace

// The returned pointer refers to the constant table, so it stays valid and needs no release.
const QuarnFrontEndEntry* QuarnFrontEnd_Find(uint32_t domain, uint32_t codec) {
    for (const QuarnFrontEndEntry& entry : kEntries) {
        if (entry.domain == domain && entry.codec == codec) {
            return &entry;
        }
    }
    return nullptr;
}

QuarnFrontEndCreate QuarnFrontEnd_GetCreate(QuarnFrontEnd frontEnd) {
    const auto index = static_cast<uint32_t>(frontEnd);
    // Null means either an index outside the array, Count included, or a front end whose creation
    // was removed.
    return index < kFrontEnds ? State().create[index] : nullptr;
}

void QuarnFrontEnd_SetCreate(QuarnFrontEnd frontEnd, QuarnFrontEndCreate create) {
    const auto index = static_cast<uint32_t>(frontEnd);
    if (index < kFrontEnds) {
        State().create[index] = create;
    }
}

// State() refills only on a generation change, so the loop is what drops overrides made within the
// current one.
void QuarnFrontEnd_ResetCreates() {
    FrontEndState& s = State();
    for (uint32_t i = 0; i < kFrontEnds; ++i) {
        s.create[i] = kBuiltIn[i];
    }
}

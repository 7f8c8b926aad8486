// Small helpers the register builders of the hardware layer share: bit fields, the frame and codec
// tests, and the session's records (parameter block, tuning block, frame decision) a builder reads.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "quarn_fatal.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_components.h"
#include "quarn_venc_decision.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_param.h"
#include "quarn_venc_session.h"

namespace quarn_venc_hal {

// value masked to (hi - lo + 1) bits and shifted to bit lo.
constexpr uint32_t Field(uint32_t value, uint32_t hi, uint32_t lo) {
    const uint32_t width = hi - lo + 1;
    const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : (1u << width) - 1u;
    return (value & mask) << lo;
}
constexpr uint32_t Bit(bool set, uint32_t bit) {
    return set ? 1u << bit : 0u;
}
constexpr uint32_t Low16(int32_t value) {
    return static_cast<uint32_t>(value) & 0xFFFFu;
}
// Width and height in the two 16-bit halves.
constexpr uint32_t Size16(uint32_t width, uint32_t height) {
    return (width & 0xFFFFu) | (height & 0xFFFFu) << 16;
}
constexpr int32_t Clamp(int32_t v, int32_t lo, int32_t hi) {
    return v < lo ? lo : v > hi ? hi : v;
}

// What a builder reads of the session.
// A register pair appended to a list (the builders' shorthand).
inline void Append(QuarnVencCmdList* list, uint32_t offset, uint32_t value) {
    QuarnVencCmdAppend(offset, value, list);
}

// On-chip memory: units of 128 bytes; a buffer of at most 384 bytes is small (placement code 3 keeps it
// on chip); a region register holds start | length << 16.
constexpr uint32_t Units(uint32_t bytes) {
    return (bytes + 127) >> 7;
}
constexpr bool Small(uint32_t bytes) {
    return bytes <= 384;
}
constexpr uint32_t Region(uint32_t start, uint32_t length) {
    return (start & 0xFFFFu) | (length & 0xFFFFu) << 16;
}

struct Records {
    QuarnVencSession* s;
    VencSharedParam* p;
    VencTuning* t;
    VencFrameDecision* d;
    // Set by the configuration check: a limit the layout would pass is reported here instead of
    // stopping the firmware.
    bool* failed = nullptr;

    explicit Records(QuarnVencSession* session)
        : s(session), p(&session->param), t(session->param.tuning), d(&session->pWorker->decision) {}
    Records(QuarnVencSession* session, VencFrameDecision* decision, bool* check)
        : s(session), p(&session->param), t(session->param.tuning), d(decision), failed(check) {}

    // A limit of the hardware: fatal while building, a refusal while checking.
    bool Require(bool ok, int line) const {
        if (!ok) {
            if (failed != nullptr) {
                *failed = true;
            } else {
                assert_loop(0, line, "quarn_venc_hal", nullptr);
            }
        }
        return ok;
    }

    bool H264() const { return p->codec == QUARN_VENC_CODEC_H264; }
    bool Hevc() const { return p->codec == QUARN_VENC_CODEC_HEVC; }
    bool Vp8() const { return p->codec == QUARN_VENC_CODEC_VP8; }
    bool Vp9() const { return p->codec == QUARN_VENC_CODEC_VP9; }
    bool I() const { return d->frame_type == QUARN_VENC_FRAME_I; }
    bool P() const { return d->frame_type == QUARN_VENC_FRAME_P; }
    bool B() const { return d->frame_type != QUARN_VENC_FRAME_I && d->frame_type != QUARN_VENC_FRAME_P; }
    // The row of a per-frame-type table (I, P, B).
    uint32_t TypeRow() const { return I() ? 0 : P() ? 1 : 2; }
    bool Ctb32() const { return p->ctbSize == 32; }
    // The deblocking offsets of 0x2004 as the headers carry them: H.264 slice headers only with
    // disable_deblocking_filter_idc 2 or more, the H.265 PPS only in its offsets mode; otherwise the
    // decoder filters without offsets, and so must the units.
    uint32_t DeblockOffsetFields() const {
        const bool coded = H264() ? p->deblockMode >= 2 : Hevc() ? QuarnVencHevcDeblockOffsetsCoded(p) : true;
        if (!coded) {
            return 0;
        }
        return Field(static_cast<uint32_t>(p->sliceAlphaOffset >> 1), 6, 3) |
               Field(static_cast<uint32_t>(p->sliceBetaOffset >> 1), 10, 7);
    }
    // The grid condition of the search and coding-tool blocks.
    bool Grid() const {
        return (t->mbRcEnable != 0 || t->irModeCode == 3 || p->pq_enable != 0) && p->tilesEnable != 0 &&
               H264();
    }
    // A P frame with one list-0 reference (or any other frame): the session-level list holds the
    // registers the per-frame builders otherwise write.
    bool SingleRefOrNotP() const { return !P() || d->num_ref_idx_l0 == 1; }
    // The host rotates the input by 90 or 270 degrees.
    bool HostRotates90() const { return t->rotationSetting == 2 || t->rotationSetting == 4; }
};

} // namespace quarn_venc_hal

// The header command stream of a frame: one group header and the entries the bitstream engine inserts
// (access unit, SEI, the slice's NAL header, the slice header; or the VP8 frame header).
#include <cstring>

#include "hal_memory.h"
#include "quarn_venc_codec_h264.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_session.h"

namespace {

constexpr uint32_t kGroupLast = 1u << 0;
constexpr uint32_t kGroupSlices = 1u << 1;
constexpr uint32_t kGroupSei = 1u << 2;
constexpr uint32_t kGroupAccessUnit = 1u << 3;
constexpr uint32_t kGroupFirst = 1u << 20;
constexpr int32_t kSpecialSeiA = 32;
constexpr int32_t kSpecialSeiB = 34;

// Takes any codec other than HEVC as H.264, so both call sites first check that the codec is one
// of the two.
void WriteParamSets(const VencSharedParam* p, QuarnVencBitWriter* w) {
    if (p->codec == QUARN_VENC_CODEC_HEVC) {
        QuarnVencH265WriteParamSetsTo(p, w);
    } else {
        QuarnVencH264WriteSps(w, p, 1);
        QuarnVencH264WritePps(w, p, 0, 1);
    }
}

// Rounds up to whole bytes: 17 bits count as 3 bytes.
uint32_t Bytes(const QuarnVencBitWriter& w) {
    return (w.bitsOut + 7) / 8;
}

} // namespace

// Writes the four-word group header, then the entries in the order its flags announce, and returns
// the bytes used, b->offset. Each flag and its entry hang on the same condition (accessUnit, sei),
// so a change to one must be made to the other. VP8 leaves early with a single entry.
uint32_t QuarnVencHalBuildHeaderCmds(QuarnVencSession* s, QuarnVencSlcBuffer* b) {
    VencSharedParam* p = &s->param;
    VencFrameDecision* f = &s->pWorker->decision;
    const VencTuning& t = *p->tuning;
    // The lengths are set further down only when their part is written, so they are cleared first
    // to keep the previous frame's values from surviving.
    f->aud_ps_len = 0;
    f->prefix_len = 0;
    f->sei_len = 0;
    b->offset = 0;
    b->overflow = 0;
    if (p->codec == QUARN_VENC_CODEC_VP8) {
        const uint32_t group[4] = {kGroupFirst | kGroupAccessUnit, 0, 0, 0};
        for (uint32_t word : group) {
            (void)writeSlcCmd(b, word);
        }
        // In both paths this marks where the frame header's own entry starts, after whatever
        // precedes it.
        f->header_cmd_pos = b->offset;
        const uint32_t bits = f->vp8.headerBits;
        // The header bytes and their padding to the entry grid are copied from the frame's header buffer.
        uint8_t* header = hal_fw_ptr_as<uint8_t>(f->vp8.headerBuf);
        // The room must hold the header bytes, the 4-byte bit count in front of them and 16 bytes
        // of slack: a 100-bit header needs 13 + 4 + 16 = 33 bytes. A missing header buffer is
        // reported through the same overflow flag.
        const uint32_t room = QUARN_VENC_SLICE_CMD_BYTES - b->offset;
        if (header == nullptr || (bits + 7) / 8 + 4 + 16 > room) {
            b->overflow = 1;
            return b->offset;
        }
        // The payload goes 4 bytes past the offset, leaving space for the bit count that
        // writeSlcCmd stores next. The pointer is taken before that call because the offset is
        // still that of the count.
        uint8_t* entry = b->base + b->offset + 4;
        std::memcpy(entry, header, (bits + 7) / 8);
        if (writeSlcCmd(b, bits)) {
            QuarnVencSlcCmdPutHeader(b, bits, 0, entry);
        }
        return b->offset;
    }
    const bool h264 = p->codec == QUARN_VENC_CODEC_H264;
    const bool hevc = p->codec == QUARN_VENC_CODEC_HEVC;
    // The two special modes ask for this entry even when no header flag is set. The entry is then
    // begun and ended with nothing written in between.
    const bool sei = t.specialMode == kSpecialSeiA || t.specialMode == kSpecialSeiB ||
                     (f->header_flags & QUARN_VENC_HDR_SEI) != 0 ||
                     (h264 && (f->header_flags & QUARN_VENC_HDR_PREFIX_NAL) != 0);
    const bool accessUnit =
        f->frame_type == QUARN_VENC_FRAME_I || (f->header_flags & QUARN_VENC_HDR_AUD) != 0;
    // streamingOff takes precedence over the pipeline mode and gives a limit of 0.
    const uint32_t limit = t.streamingOff == 1    ? 0
                           : p->pipelineMode == 1 ? p->secondOutputSize
                                                  : p->bitstreamBufSize;
    const uint32_t flags = kGroupFirst | kGroupLast | kGroupSlices | (sei ? kGroupSei : 0u) |
                           (accessUnit ? kGroupAccessUnit : 0u);
    const uint32_t group[4] = {flags, 0, limit, 0};
    for (uint32_t word : group) {
        (void)writeSlcCmd(b, word);
    }
    // The synchronous parameter-set copy (not part of the stream).
    if (f->param_set_copy != 0 && (h264 || hevc)) {
        // Without a buffer address the writer gets a capacity of 0. The length is recorded only if
        // the writer reports that everything fitted, else it is 0.
        QuarnVencBitWriter w;
        QuarnVencBitWriterInit(&w, hal_fw_ptr_as<uint8_t>(p->paramSetBuf),
                               p->paramSetBuf != 0 ? QUARN_VENC_PARAM_SET_BUF_SIZE : 0, 1);
        WriteParamSets(p, &w);
        f->param_set_copy_len = QuarnVencBitWriterFits(&w) ? Bytes(w) : 0;
    }
    QuarnVencBitWriter w;
    if (accessUnit) {
        QuarnVencSlcBeginEntry(b, &w, 1);
        if (h264 || hevc) {
            if (p->rawConfigAddr == 0 && (f->header_flags & QUARN_VENC_HDR_AUD) != 0) {
                if (hevc) {
                    QuarnVencHevcWriteAud(p, f, &w);
                } else {
                    QuarnVencH264WriteAud(p, f, &w);
                }
            }
            if (f->frame_type == QUARN_VENC_FRAME_I &&
                ((f->header_flags & QUARN_VENC_HDR_PARAM_SETS) != 0 || p->rawConfigUsed != 0)) {
                WriteParamSets(p, &w);
            }
        }
        // One length covers the delimiter and the parameter sets together.
        f->aud_ps_len = Bytes(w);
        QuarnVencSlcEndEntry(b, &w, w.bitsOut);
    }
    if (sei) {
        QuarnVencSlcBeginEntry(b, &w, 1);
        if (h264 && (f->header_flags & QUARN_VENC_HDR_PREFIX_NAL) != 0) {
            QuarnVencH264WritePrefixNal(p, f, &w);
            f->prefix_len = Bytes(w);
        }
        if ((f->header_flags & QUARN_VENC_HDR_SEI) != 0) {
            if (hevc) {
                QuarnVencHevcWriteHdrSei(p, &w);
            } else if (h264) {
                QuarnVencH264WriteFillerSei(p, &w);
            }
            // The writer is not restarted after the prefix NAL, so this length includes it: a
            // 5-byte prefix and 20 bytes of SEI give 25.
            f->sei_len = Bytes(w);
        }
        QuarnVencSlcEndEntry(b, &w, w.bitsOut);
    }
    QuarnVencSlcBeginEntry(b, &w, 0);
    if (hevc) {
        QuarnVencHevcWriteSliceNalHeader(p, f, &w);
    } else if (h264) {
        QuarnVencH264WriteSliceNalHeader(p, f, &w);
    }
    // The alignment bits are taken off, so the entry's length is the exact bit count and not one
    // padded by the writer.
    QuarnVencSlcEndEntry(b, &w, w.bitsOut - w.alignBits);
    f->header_cmd_pos = b->offset;
    QuarnVencSlcBeginEntry(b, &w, 0);
    if (hevc) {
        (void)QuarnVencHevcWriteSliceHeader(p, f, &w, s->pWorker->me);
    } else if (h264) {
        (void)QuarnVencH264WriteSliceHeader(p, f, &w);
    }
    QuarnVencSlcEndEntry(b, &w, w.bitsOut - w.alignBits);
    return b->offset;
}

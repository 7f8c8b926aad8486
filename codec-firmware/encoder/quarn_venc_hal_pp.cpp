// The pre-processing register lists of the codec block (0x0c00-0x0e30): the static list a session builds
// once and the per-frame list, in the variant for pipeline mode 2 (bit 30 in the codec word, the stream
// lists written before the search start) and the variant for the other modes.
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

// Builds the codec part of register 0x0C00. H.264 profiles other than 77 and 100 give 0, as do
// codecs without a branch here. VP8 puts the low two bits of vp8Version at bit 23, so version 3
// gives 0x1800007. The callers add the depth, frame-type and mode bits, which this word leaves
// clear.
uint32_t CodecWord(const Records& r) {
    const VencSharedParam& p = *r.p;
    if (r.H264()) {
        return p.profile == 77 ? 0x800000u : p.profile == 100 ? 0x1000000u : 0u;
    }
    if (r.Vp8()) {
        return (p.vp8Version & 3u) << 23 | 7u;
    }
    if (r.Hevc()) {
        return 9u | Bit(p.bitDepth10 != 0, 23);
    }
    return 0;
}

// StaticList and StaticList2 are declared ahead because QuarnVencStaticPpList and the two exported
// builders call them before the second unnamed namespace defines them.
uint32_t StaticList(const Records& r, QuarnVencCmdList* list);
uint32_t StaticList2(const Records& r, QuarnVencCmdList* list);

// Gives 0x120000 for 10-bit coding. With the 10-bit HEVC result of CodecWord this makes 0x920009,
// the constant that CodecBits1408 returns for block 0x1400.
uint32_t DepthBits(const VencSharedParam& p) {
    return p.bitDepth10 != 0 ? (2u << 19 | 2u << 16) : 0u;
}

// Goes into exactly one of the two lists: the static list when enable_pair_process is 0, the frame
// list when it is not. Keep the opposite tests in the callers in step, or the windows are written
// twice or not at all.
void PortOneWindows(const VencSharedParam& p, QuarnVencCmdList* list) {
    QuarnVencCmdBuffer(1, 0, 0, 1, p.winP1b0Addr, p.winP1b0Size, list);
    QuarnVencCmdBuffer(1, 0, 0, 0, p.winP1b0Addr, p.winP1b0Size, list);
    QuarnVencCmdBuffer(1, 9, 0, 0, p.winP1b9Addr, p.winP1b9Size, list);
    QuarnVencCmdBuffer(1, 8, 0, 0, p.winP1b8Addr, p.winP1b8Size, list);
    QuarnVencCmdBuffer(1, 5, 0, 0, p.winP1b5Addr, p.winP1b5Size, list);
}

// Writes the grid size, then the origin of each tile, row by row, through the same two registers,
// so the sequence of the entries matters. Two columns of 640 and two rows of 368 give (0,0),
// (640,0), (0,368), (640,368). It runs from the static list when lowLatencyRef is 0 and from the
// frame list otherwise.
void TileGrid(const VencSharedParam& p, QuarnVencCmdList* list) {
    if (p.tilesEnable == 0) {
        return;
    }
    // Bit 0 marks the grid as present, the row count starts at bit 1 and the column count at bit
    // 15, so a 2 by 2 grid gives 0x10005.
    Append(list, 0x0C20, 1u | Field(p.tileRows, 14, 1) | Field(p.tileColumns, 30, 15));
    // A grid larger than the list ends at the first append that finds no room.
    for (uint32_t row = 0; row < p.tileRows && list->overflow == 0; ++row) {
        for (uint32_t column = 0; column < p.tileColumns && list->overflow == 0; ++column) {
            Append(list, 0x0C24, column * p.tileWidth);
            Append(list, 0x0C28, row * p.tileHeight);
        }
    }
}

// Bits 2 and 6 are set when streamingOff is 0, while bit 5 follows its lowest bit: 0 sets 2 and 6,
// 1 sets 5, and 2 sets none of the three.
uint32_t Reg0c0c(const Records& r) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    bool bit9 = true;
    // Bit 9 stays set without a raw configuration, and also with one for H.264 or HEVC in
    // specialMode 4. In the remaining cases it is set just for H.264 with both CABAC and the QP
    // table off.
    if (p.rawConfigUsed != 0 && !((r.H264() || r.Hevc()) && t.specialMode == 4)) {
        bit9 = r.H264() && p.cabacEnable == 0 && t.qpTableEnable == 0;
    }
    return Bit(t.streamingOff == 0, 2) | Bit((t.sliceInfoNeeded & 1) != 0, 3) | Bit((t.regc0cB & 1) != 0, 4) |
           Bit((t.streamingOff & 1) != 0, 5) | Bit(t.streamingOff == 0, 6) | Bit((p.lowLatency & 1) != 0, 7) |
           Bit(p.reg1c20Mode == 1, 8) | Bit(bit9, 9);
}

// The fixed part leaves bits 0 and 28 to 30 clear for the flags. The sao argument comes from the
// session's saoMode in the static lists, or from the slice's luma decision in the frame list when
// saoMode is 2, so the two sources never both write 0x0E20.
uint32_t HevcReg0e20(const Records& r, uint32_t sao) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    return (p.tilesEnable & 1u) | 0x548EBA0u | Bit(t.loopFilterDisable == 0, 28) | Bit(sao != 0, 29) |
           Bit((t.temporalMvpEnable & 1) != 0, 30);
}

// Writes those registers of 0x0E20 to 0x0E30 that hold for the whole session; FrameCodecRegisters
// supplies the others. For H.264 the frame part is 0x0E24, for VP8 it is 0x0E20 to 0x0E28, and for
// HEVC it is 0x0E30, plus 0x0E20 when saoMode is 2. A register moved between the two functions
// must leave the other one.
void StaticCodecRegisters(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    if (r.H264()) {
        Append(list, 0x0E20,
               0x80000003u | Bit((t.constrainedIntraPred & 1) != 0, 2) | Bit((p.cabacEnable & 1) != 0, 22) |
                   Bit((p.transform8x8 & 1) != 0, 30));
        Append(list, 0x0E28, 0);
        Append(list, 0x0E2C, 0);
        Append(list, 0x0E30, 0);
    } else if (r.Vp8()) {
        // The low byte is repeated in three byte positions: 0x12 becomes 0x121212.
        const uint32_t b = static_cast<uint32_t>(t.vp8Rege2cValue) & 0xFF;
        Append(list, 0x0E2C, b | b << 8 | b << 16);
        Append(list, 0x0E30, 0);
    } else if (r.Hevc()) {
        Append(list, 0x0E24,
               0xC0002Du | Bit((t.pcmEnabled & 1) != 0, 6) | Bit((p.qpMapMode & 1) != 0, 7) |
                   Bit(t.refModeWord == 2, 18));
        // The result is shifted to bit 27 without a mask, so it has five bits of room; a value of
        // 32 or more would lose its upper bits.
        const uint32_t c = QuarnVencCeilLog2Blocks(p.encWidth, p.encHeight, 32);
        Append(list, 0x0E28,
               Bit((t.dependentSliceSegmentsEnabled & 1) != 0, 2) |
                   Bit((t.constrainedIntraPred & 1) != 0, 3) | Bit((t.transformSkipEnabled & 1) != 0, 25) |
                   Bit((t.transquantBypassEnabled & 1) != 0, 26) | c << 27);
        Append(list, 0x0E2C, (t.pcmBitDepthChroma & 0x1Fu) << 5 | (t.pcmBitDepthLuma & 0x1Fu));
    }
}

void FrameCodecRegisters(const Records& r, QuarnVencCmdList* list, const VencFrameDecision& d, bool mode2) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    if (r.H264()) {
        // The reference count is stored minus one, so one reference writes 0 at bit 16. With
        // slice_qp 26, one reference and cabacModel 1 the word is 0x4000001A. The shift by 30
        // keeps just the low two bits of cabacModel.
        Append(list, 0x0E24,
               (d.slice_qp & 0x3Fu) | ((d.num_ref_idx_l0 - 1u) & 0x1Fu) << 16 |
                   static_cast<uint32_t>(p.cabacModel) << 30);
    } else if (r.Vp8()) {
        Append(list, 0x0E20,
               0x4000000u | Bit((t.vp8GoldenRefresh & 1) != 0, 27) | Bit(d.vp8_frame_flag != 0, 30));
        const uint32_t* c = d.vp8_coder_regs;
        // Mode 2 takes the whole first coder word, the other modes its low 16 bits.
        Append(list, 0x0E24, mode2 ? c[0] : c[0] & 0xFFFFu);
        // c[2] goes in at bit 18 without a mask and therefore has 14 bits of room, while the other
        // coder values are cut to their fields.
        Append(list, 0x0E28,
               (c[3] & 0xFF) | (c[4] & 7) << 8 | (c[1] & 1) << 12 | (c[5] & 0x1F) << 13 | c[2] << 18);
    } else if (r.Hevc()) {
        // With saoMode 2 the choice is made per slice, so the static lists leave 0x0E20 out and it
        // has to be written here for each frame.
        if (t.saoMode == 2) {
            Append(list, 0x0E20, HevcReg0e20(r, d.slice_sao_luma & 1));
        }
        Append(list, 0x0E30,
               (d.slice_qp & 0x3Fu) | (t.maxNumMergeCand & 7u) << 9 | Bit((d.slice_sao_chroma & 1) != 0, 14) |
                   Bit((d.slice_sao_luma & 1) != 0, 15) | ((d.num_ref_idx_l0 - 1u) & 0x1Fu) << 16 |
                   Bit(t.cabac_init_flag != 0, 31));
    }
}

} // namespace

// Returns how far list->count grew, so the caller can append to a list that already has entries.
// The local copy of the records takes this frame's decision without changing the caller's records;
// the const_cast only fits the pointer type, and nothing here writes through it.
uint32_t QuarnVencFramePpList(const Records& records, QuarnVencCmdList* list,
                              const VencFrameDecision* decision, uint32_t headerBuffer, bool mode2) {
    Records r = records;
    r.d = const_cast<VencFrameDecision*>(decision);
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const VencFrameDecision& d = *decision;
    const uint32_t first = list->count;
    if (p.enable_pair_process != 0) {
        PortOneWindows(p, list);
    }
    const bool vpx = r.Vp8() || r.Vp9();
    if (r.Vp8()) {
        // The end of the first partition is rounded up to a multiple of 256. With a base of
        // 0x10000 and a size of 1000 the end 0x103E8 becomes 0x10400; an end already on a multiple
        // stays put.
        QuarnVencCmdBufferNoLimit(1, 7, 0, 0, (d.vp8_part_base + p.firstPartitionSize + 255) & ~255u, list);
    }
    // VP8 gets buffers 4, 6 and 3 in both variants, VP9 gets them outside mode 2 only.
    if (r.Vp8() || (!mode2 && vpx)) {
        QuarnVencCmdBufferNoLimit(1, 4, 0, 1, d.vp8_buf_addr[0], list);
        QuarnVencCmdBufferNoLimit(1, 6, 0, 1, d.vp8_buf_addr[1], list);
        QuarnVencCmdBufferNoLimit(1, 3, 0, 0, d.vp8_buf_addr[2], list);
    }
    QuarnVencCmdBuffer(1, 5, 0, 1, headerBuffer, p.headerCmdBufSize, list);
    if (!r.P()) {
        Append(list, 0x0C00,
               CodecWord(r) | (mode2 ? 0x40000000u : 0u) | DepthBits(p) | 0x4000u | (r.B() ? 0x80u : 0u));
    }
    if (t.lowLatencyRef != 0) {
        TileGrid(p, list);
    }
    FrameCodecRegisters(r, list, d, mode2);
    if (t.lowLatencyRef != 0) {
        Append(list, 0x0C0C, Reg0c0c(r));
    }
    return list->count - first;
}

uint32_t QuarnVencStaticPpList(const Records& r, QuarnVencCmdList* list, bool mode2) {
    return mode2 ? StaticList2(r, list) : StaticList(r, list);
}

uint32_t QuarnVencHalBuildStaticPpList2(QuarnVencSession* session, QuarnVencCmdList* list) {
    return StaticList2(Records(session), list);
}

uint32_t QuarnVencHalBuildStaticPpList(QuarnVencSession* session, QuarnVencCmdList* list) {
    return StaticList(Records(session), list);
}

namespace {

// Unlike StaticList, it sets bit 30 in 0x0C00, writes the tile grid after the codec registers,
// omits the per-column zero writes, and derives 0x0DE8 from streamingOff.
uint32_t StaticList2(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const uint32_t first = list->count;
    if (p.enable_pair_process == 0) {
        PortOneWindows(p, list);
    }
    Append(list, 0x0C00, CodecWord(r) | 0x40000000u | DepthBits(p) | 0x4040u);
    if (t.lowLatencyRef == 0 && p.lowLatency != 0) {
        QuarnVencCmdBuffer(1, 7, 0, 1, 0, p.secondOutputSize, list);
    }
    Append(list, 0x0C40, 0);
    // Height is in the low half and width in the high half: 1920 by 1088 gives 0x07800440.
    Append(list, 0x0C04, (p.encHeight & 0xFFFFu) | p.encWidth << 16);
    Append(list, 0x0D94, 0x7F0);
    Append(list, 0x0D8C, 0x640);
    StaticCodecRegisters(r, list);
    if (t.lowLatencyRef == 0) {
        TileGrid(p, list);
    }
    // The signed comparison makes a saoMode with its top bit set count as off. Mode 2 is left to
    // FrameCodecRegisters, which knows the slice decision.
    if (r.Hevc() && t.saoMode != 2) {
        Append(list, 0x0E20, HevcReg0e20(r, static_cast<int32_t>(t.saoMode) > 0 ? 1 : 0));
    }
    Append(list, 0x0DE8, t.streamingOff != 0 ? 2u : 0u);
    if (t.lowLatencyRef == 0) {
        Append(list, 0x0C0C, Reg0c0c(r));
    }
    return list->count - first;
}

uint32_t StaticList(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const uint32_t first = list->count;
    if (p.enable_pair_process == 0) {
        PortOneWindows(p, list);
    }
    if (t.lowLatencyRef == 0) {
        TileGrid(p, list);
    }
    Append(list, 0x0C00, CodecWord(r) | DepthBits(p) | 0x4040u);
    if (r.Hevc() && t.saoMode != 2) {
        Append(list, 0x0E20, HevcReg0e20(r, static_cast<int32_t>(t.saoMode) > 0 ? 1 : 0));
    }
    Append(list, 0x0C40, 0);
    // One zero per tile column, from 0x0CA0 upwards; four columns reach 0x0CAC. This does not
    // depend on tilesEnable, and a column count of 0 adds nothing.
    for (uint32_t i = 0; i < p.tileColumns; ++i) {
        Append(list, 0x0CA0 + 4 * i, 0);
    }
    Append(list, 0x0C48, 0);
    if (r.Hevc()) {
        Append(list, 0x0C4C, 0);
    } else {
        // Starts at 1 because 0x0C48 was written above. Four columns add 0x0C4C, 0x0C50 and
        // 0x0C54, whereas HEVC clears 0x0C48 and 0x0C4C whatever its column count.
        for (uint32_t i = 1; i < p.tileColumns; ++i) {
            Append(list, 0x0C48 + 4 * i, 0);
        }
    }
    Append(list, 0x0C04, (p.encHeight & 0xFFFFu) | p.encWidth << 16);
    if (t.lowLatencyRef == 0) {
        Append(list, 0x0C0C, Reg0c0c(r));
    }
    Append(list, 0x0D94, 0x7F0);
    Append(list, 0x0D8C, 0x640);
    StaticCodecRegisters(r, list);
    Append(list, 0x0DE8, 0xFFFFFFFEu);
    Append(list, 0x0DE8, 0xC6);
    return list->count - first;
}

} // namespace

// Passing true has three effects in QuarnVencFramePpList: bit 30 in 0x0C00, no buffers 3, 4 and 6
// for VP9, and an uncut first VP8 coder word.
uint32_t QuarnVencHalBuildFramePpList2(QuarnVencSession* session, QuarnVencCmdList* list,
                                       const VencFrameDecision* decision, uint32_t headerBuffer) {
    return QuarnVencFramePpList(Records(session), list, decision, headerBuffer, true);
}

uint32_t QuarnVencHalBuildFramePpList(QuarnVencSession* session, QuarnVencCmdList* list,
                                      const VencFrameDecision* decision, uint32_t headerBuffer) {
    return QuarnVencFramePpList(Records(session), list, decision, headerBuffer, false);
}

// The session-level register list of a frame type: block 0x2400 (search windows, QP anchors, the
// anchor table), then blocks 0x1800 (coding tools), 0x1c00 (coding and rate control) and 0x2000 (loop
// filter and SAO); then block 0x1400 with the pre-processing scaler and the port-5 windows
// (quarn_venc_hal_scaler.cpp) and the internal memories (quarn_venc_hal_memory.cpp).
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_hal_fields.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;

// The 0x2448 table: row r (23 signed entries, 5 bits each) in four registers.
void AppendAnchorRow(const Records& r, QuarnVencCmdList* list, uint32_t row) {
    const int8_t* e = &r.t->reg2448Table[row * QUARN_VENC_REG2448_ROW];
    // The four register banks lie 0x14 bytes apart, room for five rows of 4 bytes, so a row index
    // of 5 would run into the next bank.
    const uint32_t bases[4] = {0x2448, 0x245C, 0x2470, 0x2484};
    for (uint32_t k = 0; k < 4; ++k) {
        uint32_t value = 0;
        const uint32_t entries = k < 3 ? 6 : 5;
        for (uint32_t j = 0; j < entries; ++j) {
            // Six entries go into the first three registers and five into the last, 23 in all.
            // Negative entries keep their low five bits: -3 is stored as 0x1D.
            value |= Field(static_cast<uint32_t>(e[6 * k + j]), 5 * j + 4, 5 * j);
        }
        Append(list, bases[k] + 4 * row, value);
    }
}

// typeCode is 0 for I, 1 for P and 3 for the remaining frames. Bits 30 and 31 grade reg2404Mode: 2
// sets bit 31 and 3 sets both.
uint32_t Reg2404(const Records& r, uint32_t typeCode) {
    const VencTuning& t = *r.t;
    return Field(typeCode, 1, 0) | Bit(r.Ctb32(), 2) | Bit((t.idmdDisable & 1) != 0, 3) | Bit(r.Vp8(), 4) |
           Field(t.reg2404Field, 9, 5) | Field(t.reg2404B, 21, 19) | Field(t.reg2404C, 26, 22) |
           Bit((r.p->bitDepth10 & 1) != 0, 28) | Bit(t.reg2404Mode == 3, 30) | Bit(t.reg2404Mode >= 2, 31);
}

void Block2400(const Records& r, QuarnVencCmdList* list) {
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    // If either reference selector is nonzero, neither 0x2404 nor the P window is written here.
    // The B window below does not depend on this test.
    if (r.d->ref_sel_a == 0 && r.d->ref_sel_b == 0) {
        if (r.P()) {
            const int32_t b = r.Vp8() ? 8 : 6;
            // Lower bound in the low half, upper bound in the high half. For b = 6 and a range of
            // 64 they are -60 and 56, that is 0x0038FFC4. The margins differ from the window in
            // block 0x1400, so the two cannot share one formula.
            const auto window = [b](uint32_t range) {
                const int32_t x = static_cast<int32_t>(range);
                return Low16(b - 2 - x) | Low16(x - b - 2) << 16;
            };
            Append(list, 0x243C, window(t.pSearchRangeX));
            Append(list, 0x2440, window(t.pSearchRangeY));
        }
        Append(list, 0x2404, Reg2404(r, r.I() ? 0 : r.P() ? 1 : 3));
    }
    if (r.B()) {
        const auto window = [](uint32_t range) {
            const int32_t x = static_cast<int32_t>(range);
            return Low16(4 - x) | Low16(x - 8) << 16;
        };
        Append(list, 0x243C, window(t.bSearchRangeX));
        Append(list, 0x2440, window(t.bSearchRangeY));
    }
    // Both sides are stored in units of 8 pixels, rounded down: 1920 by 1088 gives 240 and 136, or
    // 0x008800F0.
    Append(list, 0x2400, Field((p.encWidth & 0x3FFF) >> 3, 10, 0) | Field(p.encHeight >> 3, 26, 16));
    if (t.qpTableEnable != 0) {
        const uint32_t constant = 0x201C16u;
        Append(list, 0x242C, constant);
        Append(list, 0x242C, constant);
        // The four anchors fill 0x240C to 0x2418 and 0x241C to 0x2428, one word of each kind per
        // anchor, in rising QP order.
        const int32_t anchors[4] = {22, 25, 30, 38};
        for (uint32_t i = 0; i < 4; ++i) {
            const VencQpAnchor anchor = QuarnVencQpAnchor(anchors[i], t);
            Append(list, 0x240C + 4 * i, anchor.reg240c);
            Append(list, 0x241C + 4 * i, anchor.reg241c);
        }
    }
    // 0x2430.
    uint32_t shapes = 0;
    if (t.reg2430Gate == 0 || r.I()) {
        shapes = Bit(t.intraShapeA > 0, 16) | Bit(t.intraShape16x16 > 0, 17) |
                 Bit(t.reg2404Mode == 3 || t.intraShape8x8 > 0, 18) | Bit(t.intraShapeD > 0, 19);
        // With idmdDisable set, bit 18 is removed if bits 16 and 17 are both present, so 0xF0000
        // becomes 0xB0000.
        if (t.idmdDisable != 0 && (shapes & 0x30000u) == 0x30000u) {
            shapes &= ~(1u << 18);
        }
    }
    // Comes after the removal above on purpose of order: bit 17 added here does not cause bit 18
    // to be dropped.
    if (r.Grid()) {
        shapes |= 1u << 17;
    }
    const bool mode1 = t.reg2404Mode >= 1;
    uint32_t v2430 = shapes | Bit(mode1, 30);
    if (r.Hevc()) {
        v2430 |=
            Field(t.reg2430Hevc[2], 4, 0) | Field(t.reg2430Hevc[1], 14, 10) | Field(t.reg2430Hevc[0], 24, 20);
    }
    // From reg2404Mode 1 upwards bits 25 to 27 are forced on and the tuning flags are ignored.
    // Bits 28 and 29 are forced only if Ctb32() holds as well; otherwise they still follow their
    // flags.
    v2430 |= mode1 ? 0x0E000000u
                   : Bit((t.reg2430Flags[4] & 1) != 0, 25) | Bit((t.reg2430Flags[3] & 1) != 0, 26) |
                         Bit((t.reg2430Flags[2] & 1) != 0, 27);
    if (mode1 && r.Ctb32()) {
        v2430 |= 0x30000000u;
    } else {
        v2430 |= Bit((t.reg2430Flags[1] & 1) != 0, 28) | Bit((t.reg2430Flags[0] & 1) != 0, 29);
    }
    Append(list, 0x2430, v2430);
    // The even-numbered fields are written for all codecs; HEVC fills the gaps between them with
    // the odd-numbered ones.
    uint32_t v2434 = Field(t.reg2434Fields[0], 29, 25) | Field(t.reg2434Fields[2], 19, 15) |
                     Field(t.reg2434Fields[4], 9, 5);
    if (r.Hevc()) {
        v2434 |= Field(t.reg2434Fields[1], 24, 20) | Field(t.reg2434Fields[3], 14, 10) |
                 Field(t.reg2434Fields[5], 4, 0);
    }
    Append(list, 0x2434, v2434);
    uint32_t v2444 = Field(t.reg2444Fields[0], 3, 0) | Field(t.reg2444Fields[1], 23, 16) |
                     Field(t.reg2444Fields[2], 7, 4) | Field(t.reg2444Fields[3], 30, 24);
    // With fields 4 and 5 both 0, the word gets 1 in bits 12 to 15, the same as if field 5 were 1.
    if (t.reg2444Fields[4] == 0 && t.reg2444Fields[5] == 0) {
        v2444 |= 1u << 12;
    } else {
        v2444 |= Field(t.reg2444Fields[4], 11, 8) | Field(t.reg2444Fields[5], 15, 12);
    }
    Append(list, 0x2444, v2444);
    if (r.Ctb32()) {
        for (uint32_t row = 0; row < QUARN_VENC_REG2448_ROWS; ++row) {
            AppendAnchorRow(r, list, row);
        }
    } else {
        // Without Ctb32() a single row is written, at its usual place: row 1 goes to 0x244C,
        // 0x2460, 0x2474 and 0x2488.
        AppendAnchorRow(r, list, 1);
    }
    if (p.bitDepth10 != 0 && t.qpTableEnable == 0) {
        // This changes the tuning record itself, not a local copy, so later readers of the same
        // record also see 180. It has to come before the append of 0x2500.
        r.t->reg2500Lo = 180;
    }
    Append(list, 0x2500, Field(t.reg2500Lo, 9, 0) | Field(t.reg2500Hi, 23, 16));
    Append(list, 0x2438, r.P() ? 0 : QuarnVencReg2438(t));
}

uint32_t Reg1800(const VencSharedParam& p) {
    return Field(p.encWidth, 13, 0) | Field(p.encHeight, 29, 16);
}

// Five signed values of 5, 6, 7, 7 and 7 bits fill the 32-bit word without a gap, so each must fit
// its own width.
uint32_t Reg1868(const VencTuning& t) {
    return Field(static_cast<uint32_t>(t.reg1868Fields[0]), 31, 27) |
           Field(static_cast<uint32_t>(t.reg1868Fields[1]), 26, 21) |
           Field(static_cast<uint32_t>(t.reg1868Fields[2]), 20, 14) |
           Field(static_cast<uint32_t>(t.reg1868Fields[3]), 13, 7) |
           Field(static_cast<uint32_t>(t.reg1868Fields[4]), 6, 0);
}

// Entries 0 to 2 go to the low half and 3 to 5 to the high half, the first of each three on top:
// {1, 2, 3, 4, 5, 6} gives 0x04560123.
uint32_t FourBitFields(const uint32_t* f) {
    return Field(f[0], 11, 8) | Field(f[1], 7, 4) | Field(f[2], 3, 0) | Field(f[3], 27, 24) |
           Field(f[4], 23, 20) | Field(f[5], 19, 16);
}

void Block1800(const Records& r, QuarnVencCmdList* list) {
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    Append(list, 0x1800, Reg1800(p));
    // The lowest two bits hold 3 for VP9, 2 if Ctb32() holds and 1 otherwise; VP9 is tested first
    // and so does not depend on Ctb32(). Constrained intra prediction is not passed on for VP8.
    uint32_t v1804 = Bit(r.P(), 22) | Bit(r.B(), 23) | Bit(t.transquantBypassEnabled != 0, 11) | (1u << 9) |
                     Bit(t.strongIntraSmoothing != 0, 5) | Bit(t.constrainedIntraPred != 0 && !r.Vp8(), 2) |
                     (r.Vp9()     ? 3u
                      : r.Ctb32() ? 2u
                                  : 1u);
    if (p.bitDepth10 != 0) {
        v1804 |= 2u << 16 | 2u << 19;
    }
    Append(list, 0x1804, v1804);
    uint32_t constant = 0;
    if (r.H264()) {
        constant = 0x387000;
    } else if (r.Hevc()) {
        constant = 0x306090;
    } else if (r.Vp8()) {
        // VP8 version 0 gives 0x81070, version 3 gives 0x270, and other versions give 0x70.
        constant = 0x70 | (p.vp8Version == 0 ? (1u << 19 | 1u << 12) : 0u) | Bit(p.vp8Version == 3, 9);
    }
    Append(list, 0x180C, constant | Field(t.pcmBitDepthLuma, 30, 27) | Field(t.pcmBitDepthChroma, 26, 23));
    if (r.SingleRefOrNotP()) {
        // The selector test guards 0x1828 alone; 0x1840 is written for both outcomes.
        if (r.d->ref_sel_a == 0 && r.d->ref_sel_b == 0) {
            const bool grid = r.Grid();
            // Bits 23 and 24 exclude each other: h264ForceNZCoeff sets 23, and 24 needs that flag
            // to be 0 as well as Grid().
            const uint32_t v1828 = Bit(t.reg2430Gate == 0 || r.I() || grid, 0) | Bit(!r.I(), 1) |
                                   Bit(r.P() || r.B(), 2) | Bit(r.B(), 3) | Bit(t.reg1828Flag != 0, 8) |
                                   Bit(t.reg1828Sel > 0, 15) | Bit(p.h264ForceNZCoeff != 0, 23) |
                                   Bit(grid && p.h264ForceNZCoeff == 0, 24) | Bit(t.narrowSearch != 0, 25);
            Append(list, 0x1828, v1828);
        }
        uint32_t v1840 = Bit((t.reg1840Select & 1) == 0, 20);
        if (r.B()) {
            v1840 |= 1u << 5 | 1u << 9 | Bit(r.Hevc() || r.Vp9(), 13);
        }
        Append(list, 0x1840, v1840);
    }
    Append(list, 0x182C, FourBitFields(t.reg182cFields));
    Append(list, 0x1830, FourBitFields(t.reg1830Fields));
    const uint32_t shapeD = static_cast<uint32_t>(t.intraShapeD) & 0xFF;
    const uint32_t shape8 = static_cast<uint32_t>(t.intraShape8x8) & 0xFF;
    const uint32_t shape16 = static_cast<uint32_t>(t.intraShape16x16) & 0xFF;
    uint32_t v1834 = 0;
    if (r.H264()) {
        // For H.264, bit 1 must be clear in both the D and the 8x8 shape masks; for HEVC, the top
        // three bits of the D mask must be clear. The asserts run before the masks are joined. VP8
        // leaves out the 8x8 mask, and codecs without a branch write 0.
        assert_loop((shapeD & 2) == 0 && (shape8 & 2) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        v1834 = shapeD | shape8 << 8 | shape16 << 16;
    } else if (r.Vp8()) {
        v1834 = shapeD | shape16 << 16;
    } else if (r.Hevc()) {
        assert_loop((shapeD & 0xE0) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
        v1834 = shapeD | shape8 << 8 | shape16 << 16 | (static_cast<uint32_t>(t.intraShapeA) & 0xFF) << 24;
    }
    Append(list, 0x1834, v1834);
    if (r.Vp8() && !r.I()) {
        uint32_t v1838 = 0;
        for (uint32_t k = 0; k < 10; ++k) {
            // Ten 3-bit fields from the top down: entry 0 sits in bits 27 to 29 and entry 9 in
            // bits 0 to 2.
            v1838 |= Field(t.vp8Reg1838Fields[k], 29 - 3 * k, 27 - 3 * k);
        }
        Append(list, 0x1838, v1838);
    }
    if (r.H264() || r.Vp8()) {
        Append(list, 0x183C,
               Field(t.reg183cFields[0], 15, 12) | Field(t.reg183cFields[1], 11, 8) |
                   Field(t.reg183cFields[2], 7, 4) | Field(t.reg183cFields[3], 3, 0));
    }
    // HEVC P frames with a reference count other than 1 get no 0x1844 entry from this list.
    if (!(r.Hevc() && r.P() && r.d->num_ref_idx_l0 != 1)) {
        const uint32_t count = t.reg1844Count < 8 ? t.reg1844Count : 8;
        uint32_t v1844 = Field(count, 24, 21);
        if (r.Hevc()) {
            v1844 |= Field(t.maxNumMergeCand, 27, 25);
            const bool mask = t.specialMode >= 2 || t.qpTableEnable == 0;
            const uint32_t bits = t.reg1844Mask & 0x3FFFFu;
            if (r.P()) {
                v1844 |= (bits & ~2u) | (mask ? bits & 2u : 0u);
            } else if (mask) {
                v1844 |= bits;
            }
        } else if (r.H264()) {
            if (r.P()) {
                v1844 |= Bit(t.reg1844Flags[0] != 0, 20) | Bit(t.reg1844Flags[2] != 0, 19);
            } else if (r.B()) {
                v1844 |= Bit(t.reg1844Flags[1] != 0, 20) | Bit(t.reg1844Flags[2] != 0, 19);
            }
        } else if (r.Vp8()) {
            v1844 |= Bit(t.reg1844Flags[4] != 0, 20) | Bit(t.reg1844Flags[3] != 0, 19) |
                     Bit(t.reg1844Flags[2] != 0, 18);
        }
        Append(list, 0x1844, v1844);
    }
    if ((r.Hevc() || r.Vp9()) && !r.I()) {
        for (uint32_t reg = 0; reg < 3; ++reg) {
            uint32_t value = 0;
            for (uint32_t k = 0; k < 6; ++k) {
                value |= Field(t.reg1848Fields[6 * reg + k], 5 * k + 4, 5 * k);
            }
            Append(list, 0x1848 + 4 * reg, value);
        }
    }
    // TypeRow() selects the group for the frame type: four bias values here, and three values in
    // reg1864Fields below.
    const uint32_t* bias = &t.intraBias[4 * r.TypeRow()];
    Append(list, 0x1860,
           Field(bias[0], 7, 0) | Field(bias[1], 15, 8) | Field(bias[2], 23, 16) | Field(bias[3], 31, 24));
    if (r.Hevc() || r.Vp9()) {
        const uint32_t* f = &t.reg1864Fields[3 * r.TypeRow()];
        Append(list, 0x1864, Field(f[0], 4, 0) | Field(f[1], 9, 5) | Field(f[2], 14, 10));
    }
    const bool has1868 = r.H264() || r.Vp8() || r.Vp9();
    if (has1868) {
        Append(list, 0x1868, Reg1868(t));
    }
    const auto f54 = [&t](uint32_t i) { return static_cast<uint32_t>(t.reg1854Fields[i]); };
    // B frames use the constants 61 and 58 in place of tuning entries 2 and 4; the other three
    // fields come from the tuning for all frame types.
    Append(list, 0x1854,
           Field(f54(0), 29, 24) | Field(f54(1), 23, 18) | Field(f54(3), 11, 6) |
               (r.B() ? Field(61, 17, 12) | Field(58, 5, 0) : Field(f54(2), 17, 12) | Field(f54(4), 5, 0)));
    const uint32_t* f58 = t.reg1858Fields;
    Append(list, 0x1858,
           Field(f58[0], 28, 26) | Field(f58[1], 25, 23) | Field(f58[3], 18, 16) | Field(f58[4], 15, 13) |
               Field(f58[6], 8, 6) | Field(f58[7], 5, 3));
    const uint32_t* f5c = t.reg185cFields;
    Append(list, 0x185C,
           Field(f5c[0], 4, 0) | Field(f5c[1], 9, 5) | Field(f5c[2], 14, 10) | Field(f5c[3], 19, 15) |
               Field(f5c[4], 24, 20));
    if (has1868) {
        Append(list, 0x1868, Reg1868(t));
    }
    // Outside H.264 and VP8 the value is 1200 per full four counts, taken from the count before
    // the limit of 8 used for 0x1844. A count of 8 gives 2400 and one below 4 gives 0. From 16
    // upwards the 12-bit mask wraps: 4800 becomes 704.
    Append(list, 0x1884, r.H264() || r.Vp8() ? 300u : ((t.reg1844Count >> 2) * 1200) & 0xFFFu);
}

void Block1C00(const Records& r, QuarnVencCmdList* list) {
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    uint32_t v1c00 = 1u << 22 | Bit(r.P(), 7) | Bit(r.B(), 8);
    if (p.bitDepth10 != 0) {
        v1c00 |= 2u << 16 | 2u << 19;
    }
    if (r.Vp8()) {
        v1c00 |= 0x1C;
    } else if (r.Hevc()) {
        v1c00 |= 0x24 | Bit(t.transquantBypassEnabled != 0, 0);
    } else if (r.Vp9()) {
        v1c00 |= 0x20;
    }
    Append(list, 0x1C00, v1c00);
    if (t.reg1c04Skip == 0) {
        // The PCM depths are stored minus one in three bits, so depths 1 to 8 fit and 8 is written
        // as 7.
        Append(list, 0x1C04,
               Field(t.pcmBitDepthLuma - 1, 15, 13) | Field(t.pcmBitDepthChroma - 1, 12, 10) |
                   Bit(t.dependentSliceSegmentsEnabled != 0, 9) |
                   Bit(r.Hevc() && t.transformSkipEnabled != 0, 8) |
                   Bit(static_cast<int32_t>(t.refModeWord) > 0, 2));
    }
    const uint32_t pairs[4] = {0x1C08, 0x1C0C, 0x1C18, 0x1C1C};
    for (uint32_t k = 0; k < 4; ++k) {
        Append(list, pairs[k],
               Field(t.reg1c08Pairs[2 * k], 31, 16) | Field(t.reg1c08Pairs[2 * k + 1], 15, 0));
    }
    Append(list, 0x1C20, QuarnVencReg1c20(r));
    if ((r.Vp8() || r.Vp9()) && t.mbRcEnable != 0) {
        const uint32_t step = t.qpAdjustMode[0];
        // The order of the tests matters: step >= 1 is checked before the two remainders, so a
        // step of 0 fails the assert rather than dividing by zero. With a step of 4, VP8 needs a
        // maximum of 8 and a minimum of 4, VP9 needs 16 and 12.
        const bool fits = t.vp8Check == 1 && step >= 1 && t.qpAdjustMode[1] == step &&
                          t.qpAdjustMode[3] % step == 0 && t.qpAdjustMode[2] % step == 0 &&
                          (r.Vp8() ? (t.qpMaxDelta == 2 * step && t.qpMinDelta == step)
                                   : (t.qpMaxDelta == 4 * step && t.qpMinDelta == 3 * step));
        assert_loop(fits ? 1 : 0, __LINE__, kSource, nullptr);
    }
    // Entry 2 sits above entry 3 here, so the fields do not follow the index order.
    Append(list, 0x1C44,
           Field(t.qpAdjustMode[0], 4, 0) | Field(t.qpAdjustMode[1], 9, 5) |
               Field(t.qpAdjustMode[2], 19, 15) | Field(t.qpAdjustMode[3], 14, 10));
    Append(list, 0x1C58, Reg1800(p));
    if (p.rawConfigUsed == 0 && r.s->nKind == QUARN_VENC_KIND_COMMANDS) {
        const int32_t v = r.d->reg1c50_source;
        uint32_t value;
        if (p.reg1c20Mode == 2 && t.qpTableEnable != 0) {
            // Scales by 2457 / 2048, about 1.2, after dropping the low three bits: 8000 gives 1000
            // * 2457 >> 8 = 9597. The product is formed in 64 bits because it can exceed 32, and
            // the result is cut to 28 bits.
            value = static_cast<uint32_t>(((static_cast<int64_t>(v >> 3) * 2457) >> 8)) & 0x0FFFFFFFu;
        } else if (p.reg1c20Mode == 2) {
            // Without the QP table, mode 2 passes the source value on only while sliceModeLive is
            // nonzero, and writes 0 otherwise.
            value = p.sliceModeLive != 0 ? static_cast<uint32_t>(v) & 0x0FFFFFFFu : 0;
        } else {
            value = static_cast<uint32_t>(v) & 0x0FFFFFFFu;
        }
        Append(list, 0x1C50, value);
    }
    Append(list, 0x1C60, p.rcFrameMode == 0 ? 0 : QuarnVencRcFieldsWord(r.d->rc_fields));
}

// A group of four {value, enable} SAO pairs in the standard or the group-0 layout.
uint32_t SaoGroup(const VencTuning& t, uint32_t group, bool firstLayout, uint32_t pairMask) {
    static constexpr uint32_t kStandard[4] = {0, 6, 12, 18};
    // The group-0 layout changes the position of all four pairs, so pair 0 starts at bit 12 and
    // pair 3 at bit 0.
    static constexpr uint32_t kFirst[4] = {12, 18, 6, 0};
    uint32_t value = 0;
    for (uint32_t k = 0; k < 4; ++k) {
        // A pair left out of pairMask keeps its six bits at 0, which also means it is not enabled.
        if ((pairMask & (1u << k)) == 0) {
            continue;
        }
        const uint32_t at = firstLayout ? kFirst[k] : kStandard[k];
        const uint32_t pair = 4 * group + k;
        // The enable flag takes the lowest bit of the slot and the value the five bits above it.
        // In the standard layout, pair 1 with value 3 and its flag set gives 0x1C0.
        value |= Field(t.saoGroups[2 * pair], at + 5, at + 1) | Bit(t.saoGroups[2 * pair + 1] != 0, at);
    }
    if (firstLayout) {
        value |= Bit(t.saoGroupFlag != 0, 24);
    }
    return value;
}

void Block2000(const Records& r, QuarnVencCmdList* list) {
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    // Bit 23 of 0x2004 is set by this condition or by gopCode 12; with extradataDebugInfo equal to
    // 1 only gopCode can set it.
    const bool tuningFlag = p.extradataDebugInfo != 1 && p.rawConfigUsed != 0 && t.reg2004Flag != 0;
    Append(list, 0x2004,
           (r.P() ? 1u : 2u) | r.DeblockOffsetFields() |
               Bit(r.Hevc() ? t.loopFilterAcrossTiles != 0 : true, 17) |
               Bit(t.transquantBypassEnabled != 0, 18) | Bit((p.tilesEnable & 1) != 0, 20) |
               Bit(tuningFlag || p.gopCode == 12, 23));
    // saoMode 2 leaves out 0x2000 here, and the switch below writes no SAO groups for it either.
    if (t.saoMode != 2) {
        uint32_t v2000 = (r.Ctb32() ? 2u : 1u) | Bit(t.pcmLoopFilterDisabled != 0, 5) |
                         Bit(static_cast<int32_t>(t.saoMode) > 0, 7);
        if (r.Hevc()) {
            v2000 |= Bit(t.deblockAcrossSlices != 0, 4) | Bit(t.loopFilterDisable == 0, 8);
        } else if (r.H264()) {
            // For H.264, deblockMode 0 sets bits 4 and 8, mode 1 sets neither, and other modes set
            // bit 8 alone.
            v2000 |= Bit(p.deblockMode == 0, 4) | Bit(p.deblockMode != 1, 8);
        } else if (r.Vp8()) {
            v2000 |= Bit((p.vp8Reg2000Flag & 1) != 0, 8);
        }
        Append(list, 0x2000, v2000);
    }
    // Here the width is in the low half and the height in the high half, the reverse of 0x140C.
    // The width is not masked and must stay below 65536.
    Append(list, 0x2008, p.encWidth | p.encHeight << 16);
    if (!r.Vp8()) {
        uint32_t v2010 = 1u << 22 | (r.Hevc() ? 9u : 0u);
        if (p.bitDepth10 != 0) {
            v2010 |= 1u << 17 | 1u << 20;
        }
        Append(list, 0x2010, v2010);
    }
    switch (t.saoMode) {
    case 0:
        for (uint32_t reg = 0x2014; reg <= 0x2020; reg += 4) {
            Append(list, reg, 0);
        }
        break;
    case 1:
        Append(list, 0x2014, SaoGroup(t, 0, true, 0xF));
        Append(list, 0x2018, SaoGroup(t, 1, false, 0xF));
        Append(list, 0x201C, SaoGroup(t, 2, false, 0xF));
        Append(list, 0x2020, SaoGroup(t, 3, false, 0xF));
        break;
    case 3:
        // Mode 3 reuses the group tables with some pairs switched off: 0x7 drops pair 3 of group
        // 0, and 0xA keeps pairs 1 and 3 of group 1.
        Append(list, 0x2014, SaoGroup(t, 0, true, 0x7));
        Append(list, 0x2018, SaoGroup(t, 1, false, 0xA));
        Append(list, 0x201C, SaoGroup(t, 2, false, 0xF));
        Append(list, 0x2020, SaoGroup(t, 2, false, 0xF));
        break;
    default:
        break;
    }
}

} // namespace

// Derives two words from the distance of q to 22. For q = 30, c is 8 and the bytes are 32, 137,
// 128 and 0x26, so reg240c is 0x20898026; l is 2200 + 17600 / 15 = 3373, so reg241c is 0x003400D2
// without overrides. The clamp at 15 keeps the computed bytes below 256.
VencQpAnchor QuarnVencQpAnchor(int32_t q, const VencTuning& t) {
    const int32_t a = Clamp(q - 22, -7, 15);
    const uint32_t l = static_cast<uint16_t>(2200 + a * 2200 / 15);
    const uint32_t c = static_cast<uint32_t>(Clamp(q - 22, 0, 15));
    VencQpAnchor anchor;
    anchor.reg240c = 0x26u | (64 + 8 * c) << 8 | (83 + ((108 * c) >> 4)) << 16 | (44 - ((25 * c) >> 4)) << 24;
    // A nonzero override replaces its half and 0 means no override, so 0 itself cannot be forced.
    // The low override is cut to 16 bits, the high one has no mask of its own.
    anchor.reg241c = (t.reg241cHiOverride != 0 ? t.reg241cHiOverride : l >> 6) << 16 |
                     (t.reg241cLoOverride != 0 ? t.reg241cLoOverride & 0xFFFFu : l >> 4);
    return anchor;
}

// Packs five 2-bit fields and caps each limit at 2: limits 0, 1, 2, 3 and 5 give 0x2A4 in the low
// bits. specialMode 19 puts the low two bits of specialValue into all five, without the cap.
uint32_t QuarnVencReg2438(const VencTuning& t) {
    uint32_t value = Field(t.reg2438B, 17, 14) | Field(t.reg2438A, 21, 18);
    for (uint32_t k = 0; k < 5; ++k) {
        const uint32_t field = t.specialMode == 19                            ? t.specialValue & 3u
                               : static_cast<int32_t>(t.reg2438Limits[k]) > 2 ? 2u
                                                                              : t.reg2438Limits[k] & 3u;
        value |= field << (2 * k);
    }
    return value;
}

// Bit 9 is fixed and bit 4 is inverted: it is clear just for reg1c20Mode 2. Bit 1 is set by
// rcFrameMode or by constantQuality, so clearing one of them may not clear the bit.
uint32_t QuarnVencReg1c20(const Records& r) {
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    return Field(t.meSplitMode, 8, 5) | (1u << 9) | Bit(p.reg1c20Mode != 2, 4) |
           Bit(p.sliceModeLive == 2, 3) | Bit((t.mbRcEnable & 1) != 0, 2) |
           Bit(p.rcFrameMode != 0 || p.constantQuality != 0, 1) | Bit(t.qpAdjustSet != 0, 0) |
           Bit(p.pqFlagB != 0, 10) | Bit(p.pq_enable != 0, 11);
}

// Entries 4 and 6 have three bits and the others four, so bits 19 and 27 stay clear. The pointer
// must refer to at least eight bytes.
uint32_t QuarnVencRcFieldsWord(const uint8_t* f) {
    return Field(f[0], 3, 0) | Field(f[1], 7, 4) | Field(f[2], 11, 8) | Field(f[3], 15, 12) |
           Field(f[4], 18, 16) | Field(f[5], 23, 20) | Field(f[6], 26, 24) | Field(f[7], 31, 28);
}

uint32_t QuarnVencHalBuildSessionLevelList(QuarnVencSession* session, QuarnVencCmdList* list) {
    return QuarnVencSessionLevelList(Records(session), list);
}

// Appends the blocks in a fixed order and returns how far list->count grew. The records need a
// frame decision as well as the session data, because Block2400 reads the reference selectors from
// r.d at once. Block2400 may also change the tuning record that the later blocks read.
uint32_t QuarnVencSessionLevelList(const Records& r, QuarnVencCmdList* list) {
    const uint32_t first = list->count;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Session Level SWI\n");
    QuarnDiag_Printf(QUARN_DBG_HIGH, "\n");
    Block2400(r, list);
    Block1800(r, list);
    Block1C00(r, list);
    Block2000(r, list);
    QuarnVencSessionBlock1400(r, list);
    QuarnVencSessionScaler(r, list);
    QuarnVencSessionMemory(r, list);
    return list->count - first;
}

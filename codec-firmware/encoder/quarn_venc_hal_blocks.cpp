// The per-frame block builders: the part of a frame's programming that changes from frame to frame,
// appended after the cached session-level list (a later write of a register wins), with the frame's
// buffer descriptors in the 0x3800 block.
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_fatal.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;

// The VP8 quantiser scale: the first index of each value (20 from 95 on).
constexpr uint8_t kVp8ScaleStarts[20] = {0,  9,  15, 20, 27, 33, 41, 52, 59, 66,
                                         71, 75, 78, 81, 84, 86, 88, 91, 93, 95};

// Packs one 0x2404 word. m is the reference mode chosen by QuarnVencHalBlock2400: 1 for a P frame
// with one reference, 2 for a P frame with two, 3 for B, otherwise 0. The two top bits code
// reg2404Mode: 2 sets bit 31 alone, 3 sets bits 30 and 31.
uint32_t Reg2404(const Records& r, uint32_t m) {
    const VencTuning& t = *r.t;
    return Field(m, 1, 0) | Bit(r.Ctb32(), 2) | Bit((t.idmdDisable & 1) != 0, 3) | Bit(r.Vp8(), 4) |
           Field(t.reg2404Field, 9, 5) | Field(static_cast<uint32_t>(r.d->ref_sel_a), 14, 10) |
           Field(static_cast<uint32_t>(r.d->ref_sel_b), 18, 15) | Field(t.reg2404B, 21, 19) |
           Field(t.reg2404C, 26, 22) | Bit((r.p->bitDepth10 & 1) != 0, 28) | Bit(t.reg2404Mode == 3, 30) |
           Bit(t.reg2404Mode >= 2, 31);
}

// The per-type QP cap and floor of the 0x1C48 limits.
void QpLimits(const Records& r, int32_t* cap, int32_t* floor) {
    const VencSharedParam& p = *r.p;
    // The row picks the frame type in the order I, P, B. The two arrays below must keep that
    // order, as must dxQpMax and dxQpMin.
    const uint32_t row = r.TypeRow();
    if (p.rawConfigUsed != 0) {
        *cap = static_cast<int32_t>(r.t->dxQpMax[row]);
        *floor = static_cast<int32_t>(r.t->dxQpMin[row]);
    } else {
        const uint8_t caps[3] = {p.maxQpI, p.maxQpP, p.maxQpB};
        const uint8_t floors[3] = {p.minQpI, p.minQpP, p.minQpB};
        *cap = caps[row];
        *floor = floors[row];
    }
    // A cap of 0 means that no limit was given, so it opens to the top of the codec's range. The
    // floor needs no such step, because 0 is already the lowest QP.
    if (*cap == 0) {
        *cap = r.Vp8() ? 127 : p.bitDepth10 != 0 ? 63 : 51;
    }
}

// The picture-buffer descriptors of a reference (buffer 14 or 15; buffers 10 and 11 with the sub-field).
void AppendReference(const VencSharedParam& p, QuarnVencCmdList* list, uint32_t address, uint32_t buffer,
                     uint32_t sub) {
    // The remainders below are unsigned, so l and f + m must not exceed the total t, or a size
    // wraps to a huge value.
    const uint32_t t = p.recon9SizeA;
    const uint32_t l = p.reconLumaSize;
    const uint32_t f = p.reconMvOffset;
    const uint32_t m = p.reconMvSize;
    // The whole picture is described twice, once under the reference's own buffer number and once
    // under buffer 10. Buffer 11 then starts after the luma part and runs to the end.
    QuarnVencCmdBuffer(6, buffer, 0, 1, address, t, list);
    QuarnVencCmdBuffer(6, 10, sub, 1, address, t, list);
    QuarnVencCmdBuffer(6, 11, sub, 1, address + l, t - l, list);
    // With kprsConfig[1] set, the same three buffers get a second set of descriptors under 7
    // instead of 6. They start at reconMvOffset, and buffer 11 starts a further reconMvSize in.
    if (p.kprsConfig[1] != 0) {
        QuarnVencCmdBuffer(7, buffer, 0, 1, address + f, t - f, list);
        QuarnVencCmdBuffer(7, 10, sub, 1, address + f, t - f, list);
        QuarnVencCmdBuffer(7, 11, sub, 1, address + f + m, t - f - m, list);
    }
}

} // namespace

// Turns a quantiser index into a scale from 1 to 20 by finding the last start that is not above
// it. Index 30 passes the starts 0, 9, 15, 20 and 27 but not 33, so the result is 5.
uint8_t QuarnVencVp8QpScale(uint32_t index) {
    uint8_t value = 1;
    // The loop has no early exit, so the last match wins. This relies on the starts being in
    // ascending order.
    for (uint32_t i = 0; i < 20; ++i) {
        if (index >= kVp8ScaleStarts[i]) {
            value = static_cast<uint8_t>(i + 1);
        }
    }
    return value;
}

// Codes the search window in quarters of the configured range, as a negative lower bound and an
// upper bound one short of the positive one. A range of 64 gives 16, so the fields hold -16 and
// 15.
uint32_t QuarnVencReg2408(const Records& r) {
    const VencTuning& t = *r.t;
    // Only a frame with exactly one L0 reference and no L1 reference uses the P ranges. A P frame
    // with two references takes the B ranges, as it does in the 0x2400 and 0x1400 blocks.
    const bool pRanges = r.d->num_ref_idx_l0 == 1 && r.d->num_ref_idx_l1 == 0;
    const int32_t qx = static_cast<int32_t>(pRanges ? t.pSearchRangeX : t.bSearchRangeX) >> 2;
    const int32_t qy = static_cast<int32_t>(pRanges ? t.pSearchRangeY : t.bSearchRangeY) >> 2;
    return Field(static_cast<uint32_t>(-qx), 6, 0) | Field(static_cast<uint32_t>(qx - 1), 15, 9) |
           Field(static_cast<uint32_t>(-qy), 21, 16) | Field(static_cast<uint32_t>(qy - 1), 31, 26);
}

// Like the other block builders, appends to the list and returns how many entries it added, worked
// out from the count on entry.
uint32_t QuarnVencHalBlock2800(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const uint32_t first = list->count;
    // With vpssDsRotation the frame is programmed in two passes, and only the second one writes
    // this register. Without it, the write is left out for stream-only frames.
    if ((r.p->vpssDsRotation != 0 && r.d->framePass != 0) ||
        (r.p->vpssDsRotation == 0 && r.t->streamOnlyFrame == 0)) {
        Append(list, 0x28A8, 0xFFFFFFFF);
    }
    return list->count - first;
}

// Programs reference selection, the search window and the QP anchors. 0x2408 is written for every
// frame, while the other registers depend on the frame type, the reference count and the tuning.
uint32_t QuarnVencHalBlock2400(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const VencTuning& t = *r.t;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    // A plain frame with one reference and both selectors at zero skips 0x2404 and the window
    // registers, so whatever the session-level list set for them stays in force.
    if (d.ref_sel_a != 0 || d.ref_sel_b != 0 || (r.P() && d.num_ref_idx_l0 == 2)) {
        const int32_t l = r.Vp8() ? 8 : 6;
        uint32_t m = 0;
        int32_t rx = 0;
        int32_t ry = 0;
        if (r.B()) {
            m = 3;
        } else if (r.P() && d.num_ref_idx_l0 == 2) {
            // Two references on a P frame search with the B ranges, although the frame type is P.
            m = 2;
            rx = static_cast<int32_t>(t.bSearchRangeX);
            ry = static_cast<int32_t>(t.bSearchRangeY);
        } else if (r.P() && d.num_ref_idx_l0 == 1) {
            m = 1;
            rx = static_cast<int32_t>(t.pSearchRangeX);
            ry = static_cast<int32_t>(t.pSearchRangeY);
        }
        // B frames get mode 3 but no window here. Their rx and ry stay 0 and would give a
        // meaningless window.
        if (r.P()) {
            // Each word holds the lower bound in its low half and the upper bound in its high
            // half. With l = 6 and rx = 64 the bounds are -60 and 56, giving 0x0038FFC4. Low16
            // must cut the negative bound first, or its sign bits would overwrite the upper half.
            Append(list, 0x243C, Low16(l - rx - 2) | Low16(rx - l - 2) << 16);
            Append(list, 0x2440, Low16(l - ry - 2) | Low16(ry - l - 2) << 16);
        }
        Append(list, 0x2404, Reg2404(r, m));
    }
    Append(list, 0x2408, QuarnVencReg2408(r));
    // Without a QP table, the hardware is given four anchor points spaced 6 apart around the slice
    // QP.
    if (t.qpTableEnable == 0) {
        const int32_t q = d.slice_qp;
        int32_t x[4];
        int32_t y[4];
        if (r.p->bitDepth10 != 0) {
            // At 10 bits the x points sit 12 below the y points. A slice QP of 30 gives x = 12,
            // 18, 24, 30 and y = 24, 30, 36, 42.
            const int32_t xs[4] = {q - 18, q - 12, q - 6, q};
            const int32_t ys[4] = {q - 6, q, q + 6, q + 12};
            for (uint32_t i = 0; i < 4; ++i) {
                // The clamp also protects the packing below: a negative y would set the bits of
                // the neighbouring bytes once cast to unsigned.
                x[i] = Clamp(xs[i], 0, 63);
                y[i] = Clamp(ys[i], 0, 63);
            }
        } else {
            // At 8 bits x and y are the same points, held within 0 to 51. A slice QP of 48 gives
            // 42, 48, 51, 51, so anchors may repeat near the limits.
            const int32_t xs[4] = {q - 6, q, q + 6, q + 12};
            for (uint32_t i = 0; i < 4; ++i) {
                x[i] = y[i] = Clamp(xs[i], 0, 51);
            }
        }
        Append(list, 0x242C,
               static_cast<uint32_t>(y[0]) | static_cast<uint32_t>(y[1]) << 8 |
                   static_cast<uint32_t>(y[2]) << 16);
        for (uint32_t i = 0; i < 4; ++i) {
            // After clamping, x - 22 lies between -22 and 41, which fits int8_t, so the cast and
            // the added 22 give x back unchanged.
            const VencQpAnchor anchor = QuarnVencQpAnchor(static_cast<int8_t>(x[i] - 22) + 22, t);
            // The anchors fill two runs of four registers, 0x240C to 0x2418 and 0x241C to 0x2428,
            // with one entry in each run per anchor.
            Append(list, 0x240C + 4 * i, anchor.reg240c);
            Append(list, 0x241C + 4 * i, anchor.reg241c);
        }
    }
    if (r.P() && d.num_ref_idx_l0 != 1) {
        Append(list, 0x2438, QuarnVencReg2438(t));
    }
    return list->count - first;
}

// Programs the reference mode for this block, the extra words needed by P frames with two
// references, and the intra bias. A frame that meets none of the conditions adds nothing.
uint32_t QuarnVencHalBlock1800(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const VencTuning& t = *r.t;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    // This is true for any P reference count other than 1, including 0. The assertions below then
    // insist that the count is 2.
    const bool multiRef = r.P() && d.num_ref_idx_l0 != 1;
    if (multiRef || d.ref_sel_a != 0 || d.ref_sel_b != 0) {
        uint32_t refs = 0;
        if (r.P()) {
            // The field is two bits wide and the value 3 stands for B frames, so a P frame may
            // only bring a count of 1 or 2.
            assert_loop(d.num_ref_idx_l0 == 1 || d.num_ref_idx_l0 == 2 ? 1 : 0, __LINE__, kSource, nullptr);
            refs = d.num_ref_idx_l0;
        } else if (r.B()) {
            refs = 3;
        }
        const bool grid = r.Grid();
        Append(list, 0x1828,
               Bit(t.reg2430Gate == 0 || r.I() || grid, 0) | 1u << 1 | Field(refs, 3, 2) |
                   Bit(t.reg1828Flag != 0, 8) | Bit(t.reg1828Sel > 0, 15) |
                   Field(static_cast<uint32_t>(d.ref_sel_a), 19, 16) |
                   Field(static_cast<uint32_t>(d.ref_sel_b), 22, 20) | Bit(r.p->h264ForceNZCoeff != 0, 23) |
                   Bit(grid, 24) | Bit(t.narrowSearch != 0, 25));
        if (multiRef) {
            assert_loop(d.num_ref_idx_l0 == 2 ? 1 : 0, __LINE__, kSource, nullptr);
            Append(list, 0x1840,
                   Bit((t.reg1840Select & 1) == 0, 20) | 0x220u | (r.Hevc() || r.Vp9() ? 0x2000u : 0u));
            if (r.Hevc()) {
                // The cap at 8 keeps the count in bits 21 to 24, just below maxNumMergeCand, which
                // starts at bit 25.
                const uint32_t count = t.reg1844Count < 8 ? t.reg1844Count : 8;
                Append(list, 0x1844,
                       count << 21 |
                           (t.specialMode >= 2 || t.qpTableEnable == 0 ? t.reg1844Mask & 0x3FFFFu : 0u) |
                           Field(t.maxNumMergeCand, 27, 25));
            }
        }
    }
    if (r.P() && r.p->resetCount != 0) {
        // Words 4 to 7 of intraBias go out one byte each, the lowest index in the lowest byte.
        const uint32_t* bias = &t.intraBias[4];
        Append(list, 0x1860,
               Field(bias[0], 7, 0) | Field(bias[1], 15, 8) | Field(bias[2], 23, 16) |
                   Field(bias[3], 31, 24));
    }
    return list->count - first;
}

// Programs the frame's QP, its limits and its rate-control targets. Unlike the other builders of
// register words, it also changes its inputs: it clears pqExtra and, when rcFrameMode is 0, two
// fields of the frame decision. Those resets must come before the 0x1C48 and 0x1C4C values are
// worked out.
uint32_t QuarnVencHalBlock1C00(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const VencTuning& t = *r.t;
    VencSharedParam& p = *r.p;
    VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    const bool r6 = p.reg1c20Mode != 2;
    // A non-zero reg1c04Skip is what causes 0x1C04 to be written.
    if (t.reg1c04Skip != 0) {
        bool qpBit;
        // With neither pq_enable nor mbRcEnable the threshold is a fixed 12. Otherwise it follows
        // qpMinDelta, and HEVC B frames with pq_enable lose the bit again from QP 36 up.
        if (p.pq_enable == 0 && t.mbRcEnable == 0) {
            qpBit = d.slice_qp > 12;
        } else {
            qpBit = d.slice_qp > t.qpMinDelta + 6;
            if (r.Hevc() && r.B() && p.pq_enable != 0 && d.slice_qp >= 36) {
                qpBit = false;
            }
        }
        // The PCM depths are stored less one, so depths 1 to 8 fit the three-bit fields; a depth
        // of 8 is written as 7.
        Append(list, 0x1C04,
               Field(t.pcmBitDepthLuma - 1, 15, 13) | Field(t.pcmBitDepthChroma - 1, 12, 10) |
                   Bit(t.dependentSliceSegmentsEnabled != 0, 9) |
                   Bit(r.Hevc() && t.transformSkipEnabled != 0, 8) |
                   Bit(static_cast<int32_t>(t.refModeWord) > 0, 2) | Bit(qpBit, 1));
    }
    // A frame whose input descriptor has a non-zero commandWord20 gets no 0x1C20 here, so an
    // earlier write stays in force. The 0x1400 block leaves out 0x1460 on the same condition.
    const bool special = d.inputDesc != nullptr && d.inputDesc->commandWord20 != 0;
    if (!special) {
        Append(list, 0x1C20, QuarnVencReg1c20(r));
    }
    if (p.reg1c20Mode == 2 && t.mbRcEnable != 0) {
        Append(list, 0x1C74, t.specialMode == 33 ? t.specialValue : d.reg1c74_src);
    }
    Append(list, 0x1C24, d.slice_qp);
    // VP8 rate-control registers come with the rate-control context; without it nothing is written.
    // Bookkeeping of the frame's offsets.
    p.pqExtra = 0;
    // With rcFrameMode at 0, old offsets from the frame decision must not reach the registers
    // below, so they are zeroed before being read.
    if (p.rcFrameMode == 0) {
        d.reg1c48_offset_src = 0;
        d.reg1c4c_src[0] = 0;
    }
    uint32_t offset16;
    if (r.I()) {
        offset16 = p.mode2D == 1 ? 2 : 1;
    } else {
        offset16 = p.pqExtra != 0 ? p.pqExtra : d.reg1c48_offset_src;
    }
    int32_t cap = 0;
    int32_t floor = 0;
    QpLimits(r, &cap, &floor);
    const int32_t q = d.slice_qp;
    // The QP may move around the slice QP by the two deltas but not past the type's cap and floor.
    // With QP 30, deltas of 8 up and 4 down, a cap of 51 and a floor of 10, the limits are 38 and
    // 26. With offset 0 the word is 0x01001A26.
    const int32_t maxQp = cap < q + t.qpMaxDelta ? cap : q + t.qpMaxDelta;
    const int32_t minQp = q - t.qpMinDelta > floor ? q - t.qpMinDelta : floor;
    Append(list, 0x1C48,
           Field(static_cast<uint32_t>(maxQp), 7, 0) | Field(static_cast<uint32_t>(minQp), 15, 8) |
               Field(offset16, 23, 16) | 1u << 24);
    uint32_t v1c4c;
    // This is the square of the height counted in units of 16 lines: a height of 1088 gives 68 *
    // 68 = 4624.
    const uint32_t squared = (p.encHeight * p.encHeight) >> 8;
    // Modes 1 to 5 scale the square by 2, 4, 16, 32 and 64; there is no step of 8. For 4624, mode
    // 1 gives 9248 and mode 3 gives 73984. Any other non-zero mode is itself the register value.
    switch (t.reg1c4c_mode) {
    case 0:
        // Mode 0 takes a value prepared in the frame decision, the second one when reg1c20Mode is
        // 2. The first may just have been zeroed above.
        v1c4c = r6 ? d.reg1c4c_src[0] : d.reg1c4c_src[1];
        break;
    case 1:
        v1c4c = squared << 1;
        break;
    case 2:
        v1c4c = squared << 2;
        break;
    case 3:
        v1c4c = squared << 4;
        break;
    case 4:
        v1c4c = squared << 5;
        break;
    case 5:
        v1c4c = squared << 6;
        break;
    default:
        v1c4c = t.reg1c4c_mode;
        break;
    }
    Append(list, 0x1C4C, v1c4c);
    const int32_t source = d.reg1c50_source;
    // 0x1C50 has two sources. The raw configuration subtracts an offset and scales by 8, while
    // host-parsed sessions use a source that is not multiplied by 8 here. Other sessions write
    // nothing, so the earlier value stays.
    if (p.rawConfigUsed != 0) {
        // The difference is taken in 64 bits so that the multiplications below do not overflow.
        const int64_t v = static_cast<int64_t>(source) - static_cast<int32_t>(t.reg1c50_offset);
        uint32_t value;
        if (t.qpTableEnable == 0 && !r6) {
            if (p.sliceModeLive == 0) {
                value = 0;
            } else if (d.reg1c50_scale == 0) {
                value = static_cast<uint32_t>(source);
            } else {
                // reg1c50_scale is a fixed-point factor with 16 fraction bits. A scale of 0x10000
                // means 1, so a v of 1000 gives 8000.
                value = static_cast<uint32_t>((int64_t{d.reg1c50_scale} * (v * 8)) >> 16);
            }
        } else if (t.qpTableEnable != 0 && !r6) {
            // 2457 / 256 is about 9.6, which is the usual factor of 8 raised by a fifth: a v of
            // 1000 gives 9597.
            value = static_cast<uint32_t>((v * 2457) >> 8);
        } else {
            value = static_cast<uint32_t>(v << 3);
        }
        // The value is limited to 28 bits, leaving the top four bits of the register clear.
        Append(list, 0x1C50, value & 0x0FFFFFFFu);
    } else if (r.s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
        uint32_t value;
        if (t.qpTableEnable == 0 && !r6) {
            value = p.sliceModeLive != 0 ? static_cast<uint32_t>(source) : 0;
        } else if (r6) {
            value = static_cast<uint32_t>(source);
        } else {
            // The source is first divided by 8, so the net effect is again a rise of about a
            // fifth: 8000 becomes 1000 and then 9597.
            value = static_cast<uint32_t>(((static_cast<int64_t>(source) >> 3) * 2457) >> 8);
        }
        Append(list, 0x1C50, value & 0x0FFFFFFFu);
    }
    // Without queued tasks, the unit count is the number of whole blocks in the encoded size. With
    // 16-pixel blocks, 1920 by 1088 gives 120 * 68 = 8160.
    const uint32_t bs = r.Ctb32() ? 32 : 16;
    Append(list, 0x1C54,
           d.tasksQueued != 0 ? (r.I() ? d.rcUnitsI : d.rcUnitsP) : (p.encWidth / bs) * (p.encHeight / bs));
    // Four QPs go out one per byte. The first is the slice QP unless pq_enable is set. Each is cut
    // to 8 bits so that a negative value cannot spill into its neighbours.
    Append(list, 0x1C5C,
           (static_cast<uint32_t>(p.pq_enable != 0 ? d.segQp[0] : d.slice_qp) & 0xFF) |
               (static_cast<uint32_t>(d.segQp[1]) & 0xFF) << 8 |
               (static_cast<uint32_t>(d.segQp[2]) & 0xFF) << 16 |
               (static_cast<uint32_t>(d.segQp[3]) & 0xFF) << 24);
    if (p.h264ForceNZCoeff != 0) {
        Append(list, 0x1C84, (d.reg1c84_src[0] & 0xF) | d.reg1c84_src[1] << 4 | 0x80000000u);
    }
    return list->count - first;
}

// Programs the loop filter and SAO. The SAO registers and 0x2000 are written only with saoMode 2,
// while 0x2004 and the VP8 filter word have conditions of their own.
uint32_t QuarnVencHalBlock2000(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    if (t.saoMode == 2) {
        uint32_t v2000 =
            (r.Ctb32() ? 2u : 1u) | Bit(t.pcmLoopFilterDisabled != 0, 5) | Bit(d.slice_sao_luma != 0, 7);
        if (r.Hevc()) {
            v2000 |= Bit(t.deblockAcrossSlices != 0, 4) | Bit(t.loopFilterDisable == 0, 8);
        } else if (r.H264()) {
            // For H.264, deblockMode 0 sets both bits, 1 clears both, and 2 sets only bit 8.
            v2000 |= Bit(p.deblockMode == 0, 4) | Bit(p.deblockMode != 1, 8);
        } else if (r.Vp8()) {
            v2000 |= Bit((p.vp8Reg2000Flag & 1) != 0, 8);
        }
        Append(list, 0x2000, v2000);
        // With luma SAO off, all four offset registers are cleared explicitly, because values
        // written earlier would otherwise still apply.
        if (d.slice_sao_luma == 0) {
            for (uint32_t reg = 0x2014; reg <= 0x2020; reg += 4) {
                Append(list, reg, 0);
            }
        } else {
            const bool chroma = d.slice_sao_chroma != 0;
            // Builds one six-bit entry from a pair of saoGroups words: a flag at bit at and a
            // five-bit value directly above it.
            const auto pair = [&t](uint32_t index, uint32_t at, bool value, bool enable) {
                return (value ? Field(t.saoGroups[2 * index], at + 5, at + 1) : 0u) |
                       (enable ? Bit(t.saoGroups[2 * index + 1] != 0, at) : 0u);
            };
            // Each register holds four entries at bits 0, 6, 12 and 18. In this one the groups are
            // not in bit order: 3, 2, 0, 1 from the bottom up. Groups 3, 4, 6 and 12 to 15 are
            // left at zero when chroma SAO is off.
            Append(list, 0x2014,
                   pair(0, 12, true, true) | pair(1, 18, true, true) | pair(2, 6, true, true) |
                       (chroma ? pair(3, 0, true, true) : 0u) | Bit(t.saoGroupFlag != 0, 24));
            Append(list, 0x2018,
                   (chroma ? pair(4, 0, true, true) : 0u) | pair(5, 6, true, true) |
                       (chroma ? pair(6, 12, true, true) : 0u) | pair(7, 18, true, true));
            Append(list, 0x201C,
                   pair(8, 0, true, true) | pair(9, 6, true, true) | pair(10, 12, true, true) |
                       pair(11, 18, true, true));
            Append(list, 0x2020,
                   chroma ? pair(12, 0, true, true) | pair(13, 6, true, true) | pair(14, 12, true, true) |
                                pair(15, 18, true, true)
                          : 0u);
        }
    }
    if (p.extradataDebugInfo == 0 && p.rawConfigUsed == 0 && d.is_ref == 0) {
        // Bit 17 follows loopFilterAcrossTiles only for HEVC; for the other codecs it is set.
        Append(list, 0x2004,
               (r.P() ? 1u : 2u) | r.DeblockOffsetFields() |
                   Bit(r.Hevc() ? t.loopFilterAcrossTiles != 0 : true, 17) |
                   Bit(t.transquantBypassEnabled != 0, 18) | Bit(p.tilesEnable != 0, 20) | 1u << 23);
    }
    if (r.Vp8()) {
        Append(list, 0x2010,
               7u | Bit((d.vp8_filter_type & 1) != 0, 4) | Field(d.vp8_sharpness, 7, 5) |
                   Field(d.vp8_filter_level, 13, 8) | (p.bitDepth10 != 0 ? 0x120000u : 0u) | 0x400000u);
    }
    return list->count - first;
}

// Programs the mode-decision side of the frame: codec word, search window, QP cost, filter flags,
// temporal weights and macroblock rate control. It reads the QP table, so for codecs other than
// VP8 that table must be filled before this runs.
uint32_t QuarnVencHalBlock1400(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    if (r.P() && d.num_ref_idx_l0 != 1) {
        uint32_t codec = 0;
        if (r.H264()) {
            codec = p.profile == 77 ? 0x800000u : p.profile == 100 ? 0x1000000u : 0u;
        } else if (r.Vp8()) {
            codec = 7;
        } else if (r.Hevc()) {
            codec = 9u | (p.bitDepth10 != 0 ? 0x920000u : 0u);
        }
        Append(list, 0x1408,
               codec | 0x80u | Bit(p.pipelineMode == 2, 30) | Bit((p.lowLatency & 1) != 0, 25) | 0x80000000u);
    }
    // B frames and P frames without exactly one reference pass this test, and both use the B
    // search ranges.
    if (!r.I() && !(r.P() && d.num_ref_idx_l0 == 1)) {
        const int32_t l = r.Vp8() ? 6 : r.Vp9() ? 8 : 4;
        // Packs the bounds as two signed halves, the lower one first. With l = 4 and a range of 64
        // they are -60 and 60, giving 0x003CFFC4. Except for VP9, the lower bound matches the one
        // in 0x243C and 0x2440, so the margins in the two blocks belong together.
        const auto window = [l](uint32_t range) {
            const int32_t x = static_cast<int32_t>(range);
            return Low16(l - x) | Low16(x - l) << 16;
        };
        Append(list, 0x1434, window(t.bSearchRangeX));
        Append(list, 0x1438, window(t.bSearchRangeY));
    }
    uint32_t qpCost;
    // specialMode 17 replaces the QP cost with the low byte of specialValue and bypasses both the
    // table and the VP8 formula.
    if (t.specialMode == 17) {
        qpCost = t.specialValue & 0xFF;
    } else if (!r.Vp8()) {
        const uint8_t* table = hal_fw_ptr_as<uint8_t>(d.qpTable);
        // The table is indexed by slice QP. A missing table gives a cost of 0.
        qpCost = table != nullptr ? table[d.slice_qp] : 0;
    } else {
        // VP8 computes its cost directly, because the 0x3800 block fills the start of its table by
        // segment, not by QP. QP 30 has scale 5, so an offset of 10 gives 15; the result is capped
        // at 127. The table fill uses the same formula, so the two must change together.
        const uint32_t scaled =
            QuarnVencVp8QpScale(d.slice_qp) + static_cast<int32_t>(t.vp8_qp_offset[r.TypeRow()]);
        qpCost = scaled > 127 ? 127 : scaled;
    }
    Append(list, 0x1410,
           Bit(p.reg1c20Mode == 2, 26) | Bit(t.dependentSliceSegmentsEnabled != 0, 24) |
               Field(t.maxNumMergeCand, 23, 21) | Bit(t.constrainedIntraPred != 0 && !r.Vp8(), 11) |
               Field(qpCost, 10, 3) | (r.Ctb32() ? 2u << 1 : 1u << 1) | Bit(t.temporalMvpEnable != 0, 17) |
               Bit(t.refModeWord == 2, 12) | Bit(p.pq_enable != 0, 25) | Bit(p.pqSmallFrame != 0, 27) |
               Bit(p.h264ForceNZCoeff != 0, 13));
    uint32_t v1414 = Field(d.slice_qp, 12, 5);
    if (p.sliceModeLive == 0) {
        v1414 |= Bit(t.irModeCode != 4, 4);
    } else if (p.sliceModeLive == 1 || p.sliceModeLive == 3) {
        // Only modes 1 and 3 use the upper half of the word, for reg1c50_source. The lower half
        // holds the slice QP and the filter flags.
        v1414 |= static_cast<uint32_t>(d.reg1c50_source) << 16;
    }
    if (r.Hevc()) {
        v1414 |= Bit(t.loopFilterDisable == 0, 15) | Bit(d.slice_sao_chroma != 0, 13) |
                 Bit(d.slice_sao_luma != 0, 14);
    } else if (r.H264()) {
        v1414 |= Bit(p.deblockMode != 1, 15);
    } else {
        v1414 |= Bit(p.vp8Reg2000Flag != 0, 15);
    }
    Append(list, 0x1414, v1414);
    if (r.Vp8() && (t.vp8_reg1480_mode == 1 || p.ltrMode != 0 || p.layerStructure == 1)) {
        Append(list, 0x1480, r.I() && t.vp8_reg1480_mode == 1 ? 0x14u : 0x18u | 1u);
    }
    if (r.Hevc() && r.B()) {
        Append(list, 0x1418, static_cast<uint32_t>(d.collocated_from_l0) << 8 | d.low_delay_b);
    }
    if (r.Vp8()) {
        uint32_t v141c = Bit(p.cabacEnable != 0, 31) | Bit(d.vp8_frame_flag != 0, 30);
        // The same six-bit filter level is repeated five times, at bits 0, 6, 12, 18 and 24,
        // leaving bits 30 and 31 for the two flags above.
        for (uint32_t at = 0; at < 30; at += 6) {
            v141c |= Field(d.vp8_filter_level, at + 5, at);
        }
        if (t.vp8_reg141c_override != 0) {
            // Four words cover five fields: the first one serves both the lowest and the highest.
            const uint32_t* f = t.vp8_reg141c_fields;
            v141c |= Field(f[0], 5, 0) | Field(f[0], 29, 24) | Field(f[1], 11, 6) | Field(f[2], 17, 12) |
                     Field(f[3], 23, 18);
        }
        Append(list, 0x141C, v141c);
    }
    if (t.reg142cMode != 0 || t.reg142cX != 0 || t.reg142cY != 0) {
        Append(list, 0x142C,
               static_cast<uint32_t>(-d.ref_sel_a) | (static_cast<uint32_t>(-d.ref_sel_b) & 0xFF) << 16);
        Append(list, 0x1430,
               static_cast<uint32_t>(-d.ref_sel_c) | (static_cast<uint32_t>(-d.ref_sel_d) & 0xFF) << 16);
    }
    // HEVC takes six ready-made weights from the frame decision, unless specialMode is 16. B
    // frames of other codecs derive one weight from time stamps instead.
    if (r.Hevc() && !r.I()) {
        if (t.specialMode != 16) {
            for (uint32_t i = 0; i < 6; ++i) {
                Append(list, 0x1440 + 4 * i,
                       static_cast<uint32_t>(static_cast<int32_t>(d.hevcScaleWeights[i])));
            }
        }
    } else if (!r.Hevc() && r.B()) {
        uint64_t now = 0;
        if (d.inputDesc != nullptr) {
            now = uint64_t{d.inputDesc->nTimeStampHi} << 32 | d.inputDesc->nTimeStampLo;
        }
        // n1 is the distance from the first reference to this frame and n2 the distance between
        // the references. Their ratio is coded with 31 fraction bits plus 1: a frame halfway, such
        // as n1 = 1 and n2 = 2, gives (1 << 30) + 1.
        const uint32_t n1 = QuarnVencScalePpm(static_cast<uint32_t>(now - d.refTime0), 0, p.h264PocStep);
        const uint32_t n2 =
            QuarnVencScalePpm(static_cast<uint32_t>(d.refTime1 - d.refTime0), 0, p.h264PocStep);
        // References with one time stamp have no distance: they count as equally far.
        const uint32_t v = n2 != 0 ? static_cast<uint32_t>((uint64_t{n1} << 31) / n2 + 1) : (1u << 30) + 1;
        // All four registers receive the same weight.
        for (uint32_t reg = 0x1448; reg <= 0x1454; reg += 4) {
            Append(list, reg, v);
        }
    }
    const bool special = d.inputDesc != nullptr && d.inputDesc->commandWord20 != 0;
    if (t.mbRcEnable != 0 && !special) {
        uint32_t v1460 = 0x1Cu | Bit(p.rcFrameMode != 0, 5) | 0x40u | Bit(t.irModeCode != 0, 7) |
                         Field(static_cast<uint32_t>(t.reg1460Flag), 10, 10) | Bit(t.reg1828Sel > 0, 13);
        if (!r.I()) {
            v1460 |= 1u | (t.reg2404Mode == 3 ? 0x1000u : t.reg2404Mode >= 1 ? 0x800u : 0u);
        }
        Append(list, 0x1460, v1460);
    }
    return list->count - first;
}

// Describes the width of one tile, the source width it covers and whether it is narrower than the
// full picture. The job selects which set of sizes applies, and the caller must check ok before
// using the value.
VencReg38dc QuarnVencReg38dc(const Records& r, uint32_t job) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    uint32_t tw;
    uint32_t a;
    uint64_t term;
    // Rounds up, so that a partly covered source column still counts. A zero divisor yields 0
    // instead of a division fault.
    const auto ceilDiv = [](uint64_t x, uint64_t y) { return y == 0 ? 0 : (x + y - 1) / y; };
    if (job == QUARN_VENC_JOB_FIRST) {
        tw = p.dsWorkStride;
        a = p.dsAlignedW0;
        term = ceilDiv(uint64_t{tw} * p.cropWidth, p.dsAlignWidth);
    } else if (job == QUARN_VENC_JOB_SECOND) {
        tw = p.tileWidth;
        a = p.dsAlignedW1;
        term = (t.rotateCode & 1) != 0 ? ceilDiv(uint64_t{p.dsOutHeight} * p.dsTileWidth, p.dsWorkWidth)
                                       : ceilDiv(uint64_t{tw} * p.dsOutWidth, p.outputWidth);
    } else {
        tw = p.tileWidth;
        a = p.encWidth;
        // With an odd rotateCode the crop's height runs along the output width. For an unrotated
        // crop of 3840 to an output of 1920, a 1920-wide tile covers 3840 source pixels.
        const uint32_t w = (t.rotateCode & 1) != 0 ? p.cropHeight : p.cropWidth;
        term = ceilDiv(uint64_t{tw} * w, p.outputWidth);
    }
    const uint32_t bs = r.Ctb32() ? 32 : 16;
    // The tile counts as partial when its width, rounded up to whole blocks, differs from the full
    // aligned width. A tile of 960 against 1920 is partial.
    const bool partial = (tw + bs - 1) / bs * bs != a;
    VencReg38dc out;
    out.value = Field(tw, 13, 0) | Field(static_cast<uint32_t>(term), 30, 14) | Bit(partial, 31);
    // A partial tile must be a multiple of 32 wide, whatever the block size: 960 passes and 1000
    // does not. A full-width tile has no such limit.
    out.ok = !partial || tw % 32 == 0;
    return out;
}

// Works out how many fetch units a block needs from the source. It first maps one block back to
// source size as hx by hy, then divides by the unit sizes of the input format.
uint32_t QuarnVencReg38f0(const Records& r, uint32_t job, bool scaling) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const bool kprs = p.hostSettings != nullptr && p.hostSettings->inputKprs != 0;
    const bool second = job == QUARN_VENC_JOB_SECOND;
    uint32_t unitK = p.inputBitDepth10 == 1 ? 0x30 : 0x20;
    uint32_t unitG = p.inputBitDepth10 == 1 ? 4 : 8;
    // Input without inputKprs uses units of 0x80 by 4 at either bit depth, replacing the values
    // chosen just above.
    if (!kprs) {
        unitK = 0x80;
        unitG = 4;
    }
    // Must follow the same rule as sb in QuarnVencHalBlock3800, so that this word agrees with the
    // scaler bit in 0x3800.
    const uint32_t sb = second ? 0 : (t.vpssScaleEnable != 0 ? 1 : 0);
    const uint32_t bs = r.Ctb32() ? 32 : 16;
    uint32_t hx;
    uint32_t hy;
    if (second) {
        hx = p.outputWidth != 0 ? bs * p.dsOutWidth / p.outputWidth + 24 * sb : 0;
        hy = p.outputHeight != 0 ? bs * p.dsOutHeight / p.outputHeight + 24 * sb : 0;
    } else {
        const uint32_t c = p.ctbSize;
        // One block of output maps to its share of the crop, plus 24 when the scaler is on. A zero
        // output size gives 0 instead of a division fault.
        hx = p.outputWidth != 0 ? c * p.cropWidth / p.outputWidth + 24 * sb : 0;
        hy = p.outputHeight != 0 ? c * p.cropHeight / p.outputHeight + 24 * sb : 0;
    }
    if ((t.rotateCode & 1) != 0) {
        hx = hy = bs;
    }
    if (!kprs && sb != 0) {
        // sb is 1 here, so hx keeps its value while the margin in hy drops from 24 to 9.
        hx = hx - 24 * sb + 24;
        hy = hy - 24 * sb + 9;
    }
    uint32_t a;
    uint32_t b1;
    uint32_t b3;
    if (scaling) {
        a = (unitK + hx - 1) / unitK + 1;
        b1 = p.inputBitDepth10 == 1 ? 8 : 4;
        b3 = p.inputBitDepth10 == 1 ? 4 : 3;
    } else {
        // With inputKprs at 8 bits, no scaler and a 32-pixel block at equal sizes, hx and hy are
        // 32. Then a is 2, b1 is 4, and b3 comes to 2 from the halved height and is raised to 3,
        // so the word is 0x03020402.
        a = (unitK + hx - 1) / unitK + 1;
        a = a < 5 ? a : 5;
        b1 = (hy + unitG - 1) / unitG + (kprs ? sb : 0);
        b3 = (((hy + 1) / 2) + unitG - 1) / unitG + sb;
        b1 = b1 < 3 ? 3 : b1;
        b3 = b3 < 3 ? 3 : b3;
        // The second job and odd rotations use fixed heights. This has to come last, because it
        // overrides the computed and clamped values.
        if (second || (t.rotateCode & 1) != 0) {
            b1 = p.inputBitDepth10 == 1 ? 12 : 8;
            b3 = p.inputBitDepth10 == 1 ? 6 : 4;
        }
    }
    return Field(a, 7, 0) | Field(b1, 15, 8) | Field(a, 23, 16) | Field(b3, 31, 24);
}

// Programs the input, scaler and tile geometry, then lists the frame's buffers: input,
// reconstruction, extra planes, references and work areas. In the second downscale pass the input
// is the downscaled picture at dsBase, not the caller's frame.
uint32_t QuarnVencHalBlock3800(QuarnVencSession* session, QuarnVencCmdList* list) {
    const Records r(session);
    const VencTuning& t = *r.t;
    const VencSharedParam& p = *r.p;
    VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    const bool dsSecond = p.vpssDsRotation != 0 && d.framePass != 0;
    const bool dsFirst = p.vpssDsRotation != 0 && d.framePass == 0;
    // The job number carries the pass to QuarnVencReg38dc and QuarnVencReg38f0, so their sizes
    // match the ones written here.
    const uint32_t job = dsSecond  ? QUARN_VENC_JOB_SECOND
                         : dsFirst ? QUARN_VENC_JOB_FIRST
                                   : QUARN_VENC_JOB_ORDINARY;
    uint32_t codec = 0;
    if (r.H264()) {
        codec = 0;
    } else if (r.Vp8()) {
        codec = 7;
    } else if (r.Hevc()) {
        codec = 9;
    } else {
        // Only H.264, VP8 and HEVC have a codec number in this register; VP9 ends up at the
        // assertion too.
        assert_loop(0, __LINE__, kSource, nullptr);
    }
    const uint32_t sb = dsSecond ? 0 : (t.vpssScaleEnable != 0 ? 1 : 0);
    // A crop of exactly twice the output does not set the flag by itself: 3840 to 1920 stays
    // clear, while 3842 sets it.
    bool scaling = t.cscMode != 0 || t.rotateCode != 0 || p.cropWidth > 2 * p.outputWidth ||
                   p.cropHeight > 2 * p.outputHeight;
    if (t.ppPhaseMode == 1 && (t.vpssScaleEnable == 0 || (t.rotateCode & 1) != 0) &&
        p.cropWidth == p.outputWidth && p.cropHeight == p.outputHeight) {
        scaling = true;
    }
    Append(list, 0x3800,
           codec | Bit(!(r.Hevc() && d.slice_sao_luma != 0), 6) | Bit(t.streamOnlyFrame != 0, 11) |
               Bit(p.ctbSize != 16, 14) | Field(t.rotateCode, 23, 21) | Bit(t.cscMode != 0, 24) |
               Field(sb, 20, 20) | Bit(scaling, 4));
    const bool kprs = p.hostSettings != nullptr && p.hostSettings->inputKprs != 0;
    Append(list, 0x3810,
           Bit(dsSecond || p.kprsConfig[2] != 0, 16) | Field(QuarnVencFormatFlag(p.inputFormat) & 1, 8, 8) |
               Bit(p.kprsConfig[2] != 0 || dsSecond || kprs, 4) | Bit((p.inputBitDepth10 & 1) != 0, 0));
    Append(list, 0x3830,
           dsSecond ? Size16(p.dsOutWidth, p.dsOutHeight) : Size16(p.inputWidth, p.inputHeight));
    Append(list, 0x3834, dsSecond ? Size16(p.dsAlignedW1, p.dsAlignedH1) : Size16(p.encWidth, p.encHeight));
    Append(list, 0x3860, dsSecond ? Size16(p.dsStride0, p.dsStride1) : Size16(p.vpssStride0, p.vpssStride1));
    // The selectors are rescaled for this register. selA is halved, rounding towards zero, and
    // selB is multiplied by 4 with bitDepth10 and by 2 without, so a ref_sel_b of 3 becomes 12 or
    // 6.
    const int32_t selA = d.ref_sel_a / 2;
    const int32_t selB = d.ref_sel_b * (p.bitDepth10 != 0 ? 4 : 2);
    Append(list, 0x38D8,
           Field(static_cast<uint32_t>(selA), 8, 0) | Field(static_cast<uint32_t>(selB), 24, 16));
    const VencReg38dc line = QuarnVencReg38dc(r, job);
    // The tile width is checked before its word enters the list.
    r.Require(line.ok, __LINE__);
    Append(list, 0x38DC, line.value);
    Append(list, 0x38F0, QuarnVencReg38f0(r, job, scaling));
    // Buffer descriptors: the input.
    const VencInputFrame* in = d.inputDesc;
    assert_loop(in != nullptr && in->inputAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    uint32_t y = in->inputAddr + p.lumaOffset;
    uint32_t ysize = p.lumaPlaneSize;
    uint32_t c = in->inputAddr + p.chromaOffset;
    uint32_t csize = p.chromaPlaneSize;
    // Host-parsed sessions deliver chroma at an address of its own, and the plane starts after the
    // first extPlaneSize1 bytes there.
    if (r.s->nKind == QUARN_VENC_KIND_HOST_PARSED) {
        c = in->inputChromaAddr + p.extPlaneSize1;
    }
    // This must follow the host-parsed case, because the second pass reads the downscaled picture
    // whatever the session kind.
    if (dsSecond) {
        y = p.dsBase + p.dsLumaOffset;
        ysize = p.dsLumaSize;
        c = p.dsBase + p.dsChromaOffset;
        csize = p.dsChromaSize;
    }
    // With the HEIC grid enabled, these two input descriptors are left out.
    if (p.heicGridEnable == 0) {
        QuarnVencCmdBuffer(6, 6, 0, 1, y, ysize, list);
        QuarnVencCmdBuffer(6, 7, 0, 1, c, csize, list);
    }
    // The reconstruction.
    const uint32_t recon = d.reconAddr;
    const uint32_t total = p.recon9SizeA;
    const uint32_t luma = p.reconLumaSize;
    const uint32_t mv = p.reconMvOffset;
    const uint32_t mvSize = p.reconMvSize;
    // The reconstruction is described under both 0 and 1 in the fourth argument, with the same
    // address and size. Buffer 1 starts where luma ends and takes the rest of the allocation.
    QuarnVencCmdBuffer(6, 0, 0, 0, recon, total, list);
    QuarnVencCmdBuffer(6, 0, 0, 1, recon, total, list);
    QuarnVencCmdBuffer(6, 1, 0, 0, recon + luma, total - luma, list);
    QuarnVencCmdBuffer(6, 1, 0, 1, recon + luma, total - luma, list);
    if (p.kprsConfig[1] != 0) {
        for (uint32_t kind : {0u, 1u}) {
            QuarnVencCmdBuffer(7, 0, 0, kind, recon + mv, total - mv, list);
        }
        for (uint32_t kind : {0u, 1u}) {
            QuarnVencCmdBuffer(7, 1, 0, kind, recon + mv + mvSize, total - mv - mvSize, list);
        }
    }
    // The input's extra planes.
    if (p.kprsConfig[2] != 0 || p.vpssDsRotation != 0) {
        assert_loop(in->inputAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
        uint32_t x1;
        uint32_t s1;
        uint32_t x2;
        uint32_t s2;
        if (dsSecond) {
            x1 = p.dsBase + p.dsExtOffset;
            s1 = p.dsExtSize0;
            x2 = p.dsBase + p.dsLumaEnd;
            s2 = p.dsExtSize1;
        } else if (dsFirst && p.kprsConfig[2] == 0) {
            // The first pass on input without these planes still writes both descriptors, but with
            // zero address and size.
            x1 = s1 = x2 = s2 = 0;
        } else if (dsFirst) {
            x1 = in->inputAddr + p.extPlaneOffset;
            s1 = p.extPlaneSize0;
            x2 = p.chromaOffset + in->inputAddr + p.extPlaneOffset;
            s2 = p.extPlaneSize1;
        } else {
            x1 = in->inputAddr + p.extPlaneOffset;
            s1 = p.extPlaneSize0;
            x2 = r.s->nKind == QUARN_VENC_KIND_HOST_PARSED ? in->inputChromaAddr
                                                           : in->inputAddr + p.chromaOffset;
            s2 = p.extPlaneSize1;
        }
        QuarnVencCmdBuffer(7, 6, 0, 1, x1, s1, list);
        QuarnVencCmdBuffer(7, 7, 0, 1, x2, s2, list);
    }
    // An address of 0 means there is no such reference. The first goes to buffer 14 with sub-field
    // 0, the second to buffer 15 with sub-field 1.
    if (d.refAddr0 != 0) {
        AppendReference(p, list, d.refAddr0, 14, 0);
    }
    if (d.refAddr1 != 0) {
        AppendReference(p, list, d.refAddr1, 15, 1);
    }
    // The table is filled only when the list has a pairs array, so a run without one leaves the
    // table memory untouched.
    if (r.Vp8() && list->pairs != nullptr) {
        if (uint8_t* table = hal_fw_ptr_as<uint8_t>(d.qpTable)) {
            for (uint32_t i = 0; i < 4; ++i) {
                // The mask keeps the index within 0 to 127 before it is turned into a scale.
                const uint32_t index = static_cast<uint32_t>(d.segQp[i]) & 0x7F;
                const uint32_t v =
                    (QuarnVencVp8QpScale(index) + static_cast<uint32_t>(t.vp8_qp_offset[r.TypeRow()])) & 0xFF;
                table[i] = static_cast<uint8_t>(v > 127 ? 127 : v);
            }
            // The CPU has just written the table, so its cached bytes must reach memory before the
            // hardware reads them. The clean therefore has to follow the loop; its 256 bytes match
            // the size in the descriptor below.
            QuarnCache_CleanRange(d.qpTable, 256);
        }
    }
    QuarnVencCmdBuffer(2, 7, 0, 1, d.qpTable, 256, list);
    // For buffers 6 and 9, element 1 of the address pair goes out with 0 in the fourth argument
    // and element 0 with 1. Swapping them would exchange the two work areas.
    QuarnVencCmdBuffer(2, 6, 0, 0, d.win_p2b6_addr[1], p.win_p2b6_size, list);
    QuarnVencCmdBuffer(2, 6, 0, 1, d.win_p2b6_addr[0], p.win_p2b6_size, list);
    QuarnVencCmdBuffer(2, 8, 0, 0, d.win_p2b8_addr, p.win_p2b8_size, list);
    QuarnVencCmdBuffer(2, 9, 0, 0, d.win_p2b9_addr[1], p.win_p2b9_size, list);
    QuarnVencCmdBuffer(2, 9, 0, 1, d.win_p2b9_addr[0], p.win_p2b9_size, list);
    // The map is described only when irModeCode is on; it shares buffer 8 with the work area above
    // and differs in the fourth argument.
    if (t.irModeCode != 0) {
        QuarnVencCmdBuffer(2, 8, 0, 1, d.irMap, p.irMapSize, list);
    }
    return list->count - first;
}

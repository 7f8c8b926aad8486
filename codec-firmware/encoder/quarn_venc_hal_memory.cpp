// The last groups of the session-level list: the search-window geometry, the first on-chip memory
// (0x750 units: fixed, pre-processing, search and working-buffer regions), the placement codes, the
// working-buffer windows of ports 2, 3 and 4, the table of the second on-chip memory (0x300 units) and
// the closing 0x3b04.
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

// Lays the table out with a running cursor, o2, starting from unit 184. The entries after the
// first pair take 556 units with long1026 and 492 without, so for q other than 3 the table ends at
// 748 or 684 of 768. For q == 3 the first region grows with winP2b1Size, and only 28 or 92 units
// are left for it.
bool QuarnVencAppendOnChip2(QuarnVencCmdList* list, uint32_t q, uint32_t winP2b1Size, bool long1026) {
    uint32_t o2 = 0;
    bool fits = true;
    const auto pair = [&](uint32_t code, uint32_t start, uint32_t length) {
        Append(list, 0x3A84, code);
        Append(list, 0x3A80, Region(start, length));
    };
    // An entry that does not fit is skipped without moving the cursor, so later ones may still be
    // appended. The false result is what tells the caller that the table is incomplete.
    const auto next = [&](uint32_t code, uint32_t length) {
        if (o2 + length > QUARN_VENC_ONCHIP2_UNITS) {
            fits = false;
            return;
        }
        pair(code, o2, length);
        o2 += length;
    };
    // With q == 3 both codes name one shared region sized in 64-byte steps: 1000 bytes give 16
    // units and the cursor goes on at 200. Otherwise each code has 4 units of its own.
    if (q == 3) {
        const uint32_t h = (winP2b1Size + 63) / 64;
        pair(0x1012, 184, h);
        pair(0x12, 184, h);
        o2 = 184 + h;
    } else {
        pair(0x1012, 184, 4);
        pair(0x12, 188, 4);
        o2 = 192;
    }
    next(0x1022, 4);
    next(0x22, 4);
    // The index sits in bits 4 and up of the code, so i = 4 gives 0x1042. This series runs to 12,
    // the one without 0x1000 only to 11.
    for (uint32_t i = 4; i <= 12; ++i) {
        next(0x1002 | i << 4, 4);
    }
    for (uint32_t i = 4; i <= 11; ++i) {
        next(0x2 | i << 4, 4);
    }
    for (uint32_t i = 0; i <= 1; ++i) {
        next(0x1003 | i << 4, 4);
        next(0x3 | i << 4, 4);
    }
    for (uint32_t i = 0; i <= 8; ++i) {
        next(0x1004 | i << 4, 4);
        next(0x4 | i << 4, 4);
    }
    for (uint32_t i = 0; i <= 9; ++i) {
        next(0x1005 | i << 4, 8);
    }
    for (uint32_t i = 0; i <= 9; ++i) {
        next(0x5 | i << 4, 4);
    }
    // When 0x1026 is present it takes 128 units and 0x1006 drops to 64; otherwise 0x1006 has 128
    // for itself.
    if (long1026) {
        next(0x1026, 128);
        next(0x1006, 64);
    } else {
        next(0x1006, 128);
    }
    next(0x1016, 48);
    next(0x6, 32);
    return fits;
}

// Each window is described twice with the same address and size, as kind 1 and then as kind 0.
void QuarnVencAppendWorkingWindows(QuarnVencCmdList* list, const Records& r) {
    const VencSharedParam& p = *r.p;
    for (uint32_t kind : {1u, 0u}) {
        QuarnVencCmdBuffer(2, 0, 0, kind, p.winP2b0Addr, p.refLineBase, list);
    }
    for (uint32_t kind : {1u, 0u}) {
        QuarnVencCmdBuffer(3, 0, 0, kind, p.winP3b0Addr, p.refLineA, list);
    }
    if (p.tilesEnable != 0 && (r.H264() || r.Vp8())) {
        for (uint32_t kind : {1u, 0u}) {
            QuarnVencCmdBuffer(3, 1, 0, kind, p.winP3b1Addr, p.tileLineSize, list);
        }
    }
    // Buffers 3 and 4 of port 4 are each half the size of buffer 2.
    const uint32_t half = static_cast<uint32_t>(static_cast<int32_t>(p.winP4b2Size) >> 1);
    for (uint32_t kind : {1u, 0u}) {
        QuarnVencCmdBuffer(4, 2, 0, kind, p.winP4b2Addr, p.winP4b2Size, list);
        QuarnVencCmdBuffer(4, 3, 0, kind, p.winP4b3Addr, half, list);
        QuarnVencCmdBuffer(4, 4, 0, kind, p.winP4b4Addr, half, list);
        QuarnVencCmdBuffer(4, 0, 0, kind, p.winP4b0Addr, p.winP4b0Size, list);
        QuarnVencCmdBuffer(4, 1, 0, kind, p.winP4b1Addr, p.winP4b1Size, list);
    }
    for (uint32_t kind : {1u, 0u}) {
        QuarnVencCmdBuffer(2, 1, 0, kind, p.winP2b1Addr, p.winP2b1Size, list);
    }
}

// Packs the first on-chip memory from unit 0 upwards: the fixed regions end at s, pre-processing
// at top, the search regions at o, and the slots follow from o. Each region starts where the last
// one ended, so a changed size moves all that come after it. Placement codes are settled before
// any slot is written, because a code of 2 and a filled slot must agree.
void QuarnVencSessionMemory(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const bool ds = p.vpssDsRotation != 0;
    const bool kprs = p.hostSettings != nullptr && p.hostSettings->inputKprs != 0;
    // Search-window mode and extent.
    const uint32_t mode = r.I() ? 0 : (r.P() && r.d->num_ref_idx_l0 <= 1) ? 1 : 2;
    uint32_t rows = 0;
    uint32_t cols = 0;
    if (mode != 0) {
        const uint32_t rx = mode == 1 ? t.pSearchRangeX : t.bSearchRangeX;
        const uint32_t ry = mode == 1 ? t.pSearchRangeY : t.bSearchRangeY;
        rows = (ry + 15) / 16;
        cols = (rx + 15) / 16;
        // With tiles the column count is limited to fixed steps, and anything above the last step
        // becomes 12. A count of 7 becomes 8 for a codec other than HEVC with lowLatency 1, and 12
        // otherwise.
        if (p.tilesEnable != 0) {
            if (mode == 2) {
                cols = 6;
            } else if (!r.Hevc() && p.lowLatency == 1) {
                cols = cols <= 6 ? 6 : cols <= 8 ? 8 : 12;
            } else {
                cols = cols <= 6 ? 6 : 12;
            }
        }
    }
    Append(list, 0x3920, Bit((p.lowLatency & 1) != 0, 8) | Bit(p.pipelineMode != 1, 0));
    Append(list, 0x3814, 1u << 16 | Bit((p.bitDepth10 & 1) != 0, 0));
    Append(list, 0x3864, Size16(p.reg3864Lo, p.reg3864Hi));
    Append(list, 0x38D4, Field(rows, 7, 0) | Field(cols, 15, 8) | Bit(mode == 2, 16));
    // The search line buffer.
    const uint32_t c = p.ctbSize;
    const uint32_t width = ds ? p.dsAlignedW1 : p.encWidth;
    uint32_t extra = 0;
    // True when the tile, rounded up to whole blocks, does not span the picture width. The margin
    // is computed from cols before it is doubled, and 0x38D4 has already been given the undoubled
    // count.
    if ((p.tileWidth + c - 1) / c * c != width) {
        extra = 32 * cols;
        cols *= 2;
    }
    const bool tenBit = p.bitDepth10 != 0;
    // Counts 32-sample steps; ten-bit rounds up to a multiple of 3, so a width of 1280 gives 40
    // or, in ten-bit, 42.
    const uint32_t w = tenBit ? 3 * ((extra + p.tileWidth + 95) / 96) : (extra + p.tileWidth + 31) >> 5;
    // For c = 32, w = 60, rows = 2 and cols = 6, n is 120 + 6 + 6 = 132. Then m, a quarter of n
    // rounded up to a multiple of 3, is 33, and the search regions below take 8 * 132 = 1056 and 2
    // * 33 = 66 units.
    uint32_t n = c == 32 ? w * rows + cols + 6 : cols + 2 * w * rows + 4;
    if (tenBit) {
        n = 3 * ((32 * n + 95) / 96);
    }
    const uint32_t m = 3 * (((n + 3) / 4 + 2) / 3);
    Append(list, 0x38E0, Field(n, 11, 0) | Field(w, 19, 12) | Field(m, 29, 20));
    const uint32_t l1Search = c == 32 ? 8 * n : 4 * n;
    const uint32_t l2Search = c == 32 ? 2 * m : m;
    // Width left for the last tile column: 1920 with 1280-wide tiles leaves 640, so k is 20, or 21
    // in ten-bit. A remainder of 0 means that the last tile is a full one, and k then falls back
    // to the whole tile's count.
    const uint32_t rest = p.tileWidth != 0 ? width % p.tileWidth : width;
    const uint32_t u = tenBit ? 48 : 32;
    uint32_t k = (rest + u - 1) / u;
    if (tenBit) {
        k = 3 * ((k + 1) >> 1);
    }
    if (k == 0 || k > (p.tileWidth >> 5)) {
        k = p.tileWidth >> 5;
    }
    Append(list, 0x38E4, Field(k, 7, 0) | Field(rest, 31, 16));
    Append(list, 0x38E8, 3);
    Append(list, 0x38EC, p.bitDepth10 == 1 ? 0x30003u : 0x50005u);
    Append(list, 0x3900, 0x201);
    Append(list, 0x3908, 0);
    // Fixed regions.
    uint32_t a = c == 16 ? 24 : 40;
    uint32_t b = c == 16 ? 16 : 24;
    // Ten-bit needs half as much again: 40 and 24 become 60 and 36.
    if (p.bitDepth10 == 1) {
        a = (3 * a) >> 1;
        b = (3 * b) >> 1;
    }
    Append(list, 0x3940, Region(0, a));
    Append(list, 0x3940, Region(0, a));
    Append(list, 0x3944, Region(a, b));
    Append(list, 0x3944, Region(a, b));
    // 0x3948 shares its region with 0x3978, and 0x394C with 0x397C, so each size is counted once
    // in s. For eight-bit, s is 64 when c is 16 and 136 otherwise.
    const uint32_t e = c == 16 ? 16 : 48;
    const uint32_t z = c == 16 ? 8 : 24;
    Append(list, 0x3948, Region(a + b, e));
    Append(list, 0x3978, Region(a + b, e));
    Append(list, 0x394C, Region(a + b + e, z));
    Append(list, 0x397C, Region(a + b + e, z));
    const uint32_t s = a + b + e + z;
    // Pre-processing regions.
    bool g = t.cscMode != 0 || t.rotateCode != 0 || p.cropWidth > 2 * p.outputWidth ||
             p.cropHeight > 2 * p.outputHeight;
    // g picks the layout whose line counts depend only on the input bit depth. Besides conversion,
    // rotation and reductions beyond 2:1, an unscaled picture in phase mode 1 uses it too.
    if (t.ppPhaseMode == 1 && (t.vpssScaleEnable == 0 || (t.rotateCode & 1) != 0) &&
        p.cropWidth == p.outputWidth && p.cropHeight == p.outputHeight) {
        g = true;
    }
    uint32_t unitU = p.inputBitDepth10 == 1 ? 48 : 32;
    uint32_t unitV = p.inputBitDepth10 == 1 ? 4 : 8;
    if (!kprs && !ds) {
        unitU = 128;
        unitV = 4;
    }
    const uint32_t f = !ds && t.vpssScaleEnable != 0 ? 1 : 0;
    const uint32_t swide = ds ? p.dsOutWidth : p.cropWidth;
    const uint32_t shigh = ds ? p.dsOutHeight : p.cropHeight;
    // The source extent that one block of c output samples covers: cropping 1920 to an output of
    // 1280 with c = 32 gives 48, and scaling adds a margin of 24. A zero output size gives 0
    // instead of a division by zero.
    uint32_t lw = p.outputWidth != 0 ? c * swide / p.outputWidth : 0;
    uint32_t lh = p.outputHeight != 0 ? c * shigh / p.outputHeight : 0;
    if (f != 0) {
        lw += 24;
        lh += 24;
    }
    if ((t.rotateCode & 1) != 0) {
        lw = lh = c;
    }
    // Comes after the rotation case and so overrides it. The vertical margin here is 9, not 24.
    if (!kprs && f != 0 && !ds && p.outputWidth != 0 && p.outputHeight != 0) {
        lw = c * p.cropWidth / p.outputWidth + 24;
        lh = c * p.cropHeight / p.outputHeight + 9;
    }
    uint32_t x;
    uint32_t y1;
    uint32_t y2;
    // Continuing with lw = 72, lh = 57 (1080 to 720) and units of 128 by 4: x = 2, y1 = 15 and y2
    // = 8 + 1 = 9. The regions then take 4 * 2 * 15 = 120 and 4 * 2 * 9 = 72 units.
    if (!g) {
        x = (unitU + lw - 1) / unitU + 1;
        x = x < 5 ? x : 5;
        y1 = (unitV + lh - 1) / unitV + (f != 0 && kprs ? 1 : 0);
        y2 = (unitV + (lh + 1) / 2 - 1) / unitV + f;
        y1 = y1 < 3 ? 3 : y1;
        y2 = y2 < 3 ? 3 : y2;
        // These two cases replace the computed line counts, minimum of 3 included, with fixed
        // ones.
        if (ds || (t.rotateCode & 1) != 0) {
            y1 = p.inputBitDepth10 == 1 ? 12 : 8;
            y2 = p.inputBitDepth10 == 1 ? 6 : 4;
        }
    } else {
        x = (unitU + lw - 1) / unitU + 1;
        y1 = p.inputBitDepth10 == 1 ? 8 : 4;
        y2 = p.inputBitDepth10 == 1 ? 4 : 3;
    }
    uint32_t l1 = 2 * x * y1;
    uint32_t l2 = 2 * x * y2;
    if (p.inputBitDepth10 == 1) {
        l1 = (3 * x * y1 + 1) >> 1;
        l2 = (3 * x * y2 + 1) >> 1;
    }
    // Replaces both earlier results, so in this case the input bit depth no longer changes the
    // formula.
    if (!kprs && !ds) {
        l1 = 4 * x * y1;
        l2 = 4 * x * y2;
    }
    Append(list, 0x3970, Region(s, l1));
    Append(list, 0x3974, Region(s + l1, l2));
    const uint32_t top = s + l1 + l2;
    // Search regions.
    Append(list, 0x3984, Region(top, 0x60));
    Append(list, 0x3990, Region(top + 0x60, l1Search));
    Append(list, 0x3998, Region(top + 0x60 + l1Search, l2Search));
    uint32_t o = top + 0x60 + l1Search + l2Search;
    // Mode 2 needs a second pair of search regions, and o has to move past them before the slots
    // are placed.
    if (mode == 2) {
        Append(list, 0x3994, Region(top + 0x60 + l1Search + l2Search, l1Search));
        Append(list, 0x399C, Region(top + 0x60 + 2 * l1Search + l2Search, l2Search));
        o += l1Search + l2Search;
    }
    // Placement codes and the on-chip slots.
    uint32_t slots[12] = {};
    // These two are on chip whatever the policy says, so their units are taken from the room
    // before any optional buffer is considered.
    slots[1] = p.refLineBase;
    slots[2] = p.onchipBSize;
    // A buffer placed on chip (code 2) that would not fit in what the fixed, search and always-on-chip
    // regions and the pipeline's reserve leave is kept in external memory instead (code 0): its
    // memory window is programmed either way, so only its speed changes.
    int64_t slotRoom = static_cast<int64_t>(QUARN_VENC_ONCHIP_UNITS) - o - Units(slots[1]) - Units(slots[2]);
    // The reserve matches the checks at the end of the layout: 80 units in one region, or 2 plus
    // at least 40.
    if (p.pipelineMode == 2) {
        slotRoom -= p.lowLatency != 0 && !ds ? 80 : 42;
    }
    // Room is granted in the order of the calls, so an earlier buffer can push a later one out.
    // The room is signed, so one already overdrawn refuses every buffer of non-zero size instead
    // of wrapping to a huge value.
    const auto onChip = [&slotRoom](uint32_t& code, uint32_t size) {
        if (code == 2) {
            if (static_cast<int64_t>(Units(size)) <= slotRoom) {
                slotRoom -= Units(size);
            } else {
                code = 0;
            }
        }
    };
    uint32_t v3924 = 0;
    if (t.memPolicy[4] != 0) {
        uint32_t code = t.memPolicy[4] & 3;
        // Code 3 is kept only for a buffer that passes Small. The slot is filled after onChip,
        // which may have turned code 2 into 0.
        if (code == 3 && !Small(p.winP1b0Size)) {
            code = 0;
        }
        onChip(code, p.winP1b0Size);
        v3924 = code | Bit(code == 2, 2);
        if (code == 2) {
            slots[0] = p.winP1b0Size;
        }
    }
    Append(list, 0x3924, v3924);
    // A small buffer gets 3 whatever the policy says. The same q later decides the first regions
    // of the second on-chip memory.
    uint32_t q = 0;
    if (Small(p.winP2b1Size)) {
        q = 3;
    } else if (t.memPolicy[3] != 0) {
        q = ((t.memPolicy[3] >> 2) & 3) == 1 ? 1 : 0;
    }
    Append(list, 0x3928, q << 4 | 0x606);
    uint32_t v392c = 0;
    if (t.memPolicy[2] != 0) {
        uint32_t code = t.memPolicy[2] & 3;
        if (code == 3 && !Small(p.refLineA)) {
            code = 0;
        }
        onChip(code, p.refLineA);
        if (code == 2) {
            slots[3] = p.refLineA;
        }
        // There is no slot for the tile line buffer, so code 2 is not accepted for it.
        uint32_t rcode = (t.memPolicy[2] >> 2) & 3;
        if (rcode == 2 || !Small(p.tileLineSize)) {
            rcode = 0;
        }
        v392c = rcode << 4 | code | Bit(code == 2, 2);
    }
    Append(list, 0x392C, v392c);
    // Scaling without inputKprs ignores policy words 0 and 1: both registers stay 0 and slots 4 to
    // 11 stay empty.
    const bool policyOff = !kprs && f != 0;
    uint32_t v3930 = 0;
    if (t.memPolicy[1] != 0 && !policyOff) {
        const uint32_t word = t.memPolicy[1];
        uint32_t p0 = word & 3;
        uint32_t q0 = (word >> 2) & 3;
        uint32_t p1 = (word >> 4) & 3;
        uint32_t p2 = (word >> 6) & 3;
        uint32_t p3 = (word >> 8) & 3;
        if (p0 == 3 && !Small(p.onchipESize)) {
            p0 = 0;
        }
        if (q0 == 2 || (q0 == 3 && !Small(p.winP4b1Size))) {
            q0 = 0;
        }
        if (p1 == 3 && !Small(p.onchipCSize)) {
            p1 = 0;
        }
        if (p2 == 3 && !Small(p.onchipDSize)) {
            p2 = 0;
        }
        if (p3 == 3 && !Small(p.onchipDSize)) {
            p3 = 0;
        }
        // These exclusions come before the onChip calls, so a buffer that is ruled out does not
        // use up room that a later one could have.
        const bool tenBitHevc = r.Hevc() && p.inputBitDepth10 == 1;
        if (p1 == 2 && tenBitHevc) {
            p1 = 0;
        }
        if (p2 == 2 && tenBitHevc && f != 0) {
            p2 = 0;
        }
        onChip(p0, p.onchipESize);
        onChip(p1, p.onchipCSize);
        onChip(p2, p.onchipDSize);
        onChip(p3, p.onchipDSize);
        // Each on-chip code also sets the bit just above its two-bit field: p0 and p1 both at 2
        // give 0x6 | 0x600 = 0x606.
        uint32_t extraBits = 0;
        if (p0 == 2) {
            slots[4] = p.onchipESize;
            extraBits |= 1u << 2;
        }
        if (p1 == 2) {
            slots[5] = p.onchipCSize;
            extraBits |= 1u << 10;
        }
        if (p2 == 2) {
            slots[6] = p.onchipDSize;
            extraBits |= 1u << 14;
        }
        if (p3 == 2) {
            slots[7] = p.onchipDSize;
            extraBits |= 1u << 18;
        }
        v3930 = p0 | q0 << 4 | p1 << 8 | p2 << 12 | p3 << 16 | extraBits;
    }
    Append(list, 0x3930, v3930);
    uint32_t v3934 = 0;
    if (t.memPolicy[0] != 0 && !policyOff) {
        uint32_t word = t.memPolicy[0];
        // Starts again from what slots 0 to 7 left over; slots 8 to 11 are decided here.
        int64_t room = static_cast<int64_t>(QUARN_VENC_ONCHIP_UNITS) - o;
        for (uint32_t i = 0; i < 8; ++i) {
            room -= Units(slots[i]);
        }
        if (p.pipelineMode == 2) {
            room -= p.lowLatency != 0 && !ds ? 80 : 42;
        }
        const int64_t e0 = Units(p.searchWindow[0]);
        const int64_t e2 = Units(p.searchWindow[2]);
        // Room is charged whatever the code is, and a buffer must leave at least one unit free,
        // unlike in onChip. With 100 units, scaling on, e0 = 40 and e2 = 30, both uses of window 0
        // pass and leave 20, so the code at bit 8 is cleared; a 10-unit window 3 still passes.
        if (f != 0 && e0 < room) {
            room -= e0;
        } else {
            word &= ~3u;
        }
        if (e0 < room) {
            room -= e0;
        } else {
            word &= ~(3u << 2);
        }
        if (e2 < room) {
            room -= e2;
        } else {
            word &= ~(3u << 8);
        }
        if (room <= static_cast<int64_t>(Units(p.searchWindow[3]))) {
            word &= ~(3u << 10);
        }
        // Captures word by value, so it has to be created after the masks above have been applied.
        const auto code = [word](uint32_t at) { return (word >> at) & 3; };
        uint32_t value = 0;
        if (code(0) == 2) {
            value |= 6;
            slots[8] = p.searchWindow[0];
        } else {
            value |= code(0);
        }
        value |= code(2) << 4;
        if (code(2) == 2) {
            value |= 1u << 6;
            slots[9] = p.searchWindow[0];
        }
        // These fields have no slot, so code 2 becomes 0, and any other code is kept only if the
        // window passes Small.
        uint32_t c4 = code(4) == 2 ? 0 : code(4);
        uint32_t c6 = code(6) == 2 ? 0 : code(6);
        if (!Small(p.searchWindow[1])) {
            c4 = c6 = 0;
        }
        value |= c4 << 8 | c6 << 10;
        value |= code(8) << 12;
        if (code(8) == 2) {
            value |= 1u << 14;
            slots[10] = p.searchWindow[2];
        }
        value |= code(10) << 16;
        if (code(10) == 2) {
            value |= 1u << 18;
            slots[11] = p.searchWindow[3];
        }
        uint32_t c12 = code(12) == 2 ? 0 : code(12);
        uint32_t c14 = code(14) == 2 ? 0 : code(14);
        if (!Small(p.searchWindow[3])) {
            c12 = c14 = 0;
        }
        value |= c12 << 20 | c14 << 22;
        v3934 = value;
    }
    Append(list, 0x3934, v3934);
    // Slots are packed in index order, but each keeps its own register: slot 3 is always 0x39BC,
    // even if earlier slots are empty. An empty slot writes nothing.
    for (uint32_t slot = 0; slot < 12; ++slot) {
        if (slots[slot] == 0) {
            continue;
        }
        const uint32_t length = Units(slots[slot]);
        Append(list, 0x39B0 + 4 * slot, Region(o, length));
        o += length;
        r.Require(o <= QUARN_VENC_ONCHIP_UNITS, __LINE__);
    }
    // The pipeline takes all that is left. The remainder is clamped to 0 so that an overfull
    // layout fails the check below instead of wrapping around as an unsigned number.
    if (p.pipelineMode == 2) {
        if (p.lowLatency == 0 || ds) {
            Append(list, 0x39E4, Region(o, 2));
            const uint32_t remaining = o + 2 <= QUARN_VENC_ONCHIP_UNITS ? QUARN_VENC_ONCHIP_UNITS - o - 2 : 0;
            Append(list, 0x39E0, Region(o + 2, remaining));
            r.Require(remaining > 39, __LINE__);
        } else {
            const uint32_t remaining = o <= QUARN_VENC_ONCHIP_UNITS ? QUARN_VENC_ONCHIP_UNITS - o : 0;
            Append(list, 0x39E4, Region(o, remaining));
            r.Require(remaining > 79, __LINE__);
        }
    }
    Append(list, 0x3A10, 0);
    Append(list, 0x3A14,
           (p.kprsConfig[3] & 1u) | Bit((p.kprsConfig[5] & 1) != 0, 1) | Field(p.kprsConfig[6], 6, 2) |
               Bit((p.kprsConfig[4] & 1) != 0, 7) | 1u << 9);
    QuarnVencAppendWorkingWindows(list, r);
    // Uses the q already written to 0x3928, so both memories follow the same choice for this
    // buffer. A table that does not fit fails the requirement.
    r.Require(QuarnVencAppendOnChip2(list, q, p.winP2b1Size, p.kprsConfig[2] == 0 && !ds), __LINE__);
    Append(list, 0x3B04, 0xFF);
}

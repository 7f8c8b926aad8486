// Multi-pass programming of image sessions: the passes of a picture pyramid (two downscaling passes, three
// search passes from the coarsest layer to the finest, a coding pass with 32-pixel blocks; ten-pass
// schedules run search and coding twice) built back to back in one frame-pool buffer, and the start of
// one pass.
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

// Turns one picture into a list of register writes, pass after pass, and later replays one pass's
// slice of it. QuarnVencHalProgramMultiPass picks the schedule, sets block size, codec and tile
// width in the shared parameters for each pass before the block builders run, and records in
// passEnd where the pass's entries stop. QuarnVencHalStartMePass needs those marks and the same
// schedule to find its slice, and adds output addresses after the replay. The builders also share
// the tuning record, whose row table one pass edits and a later one restores, so passes must be
// built in schedule order.
constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;

// Passes 7 to 10 repeat 3 to 6 for the second round, which is why the ten-pass schedule downscales
// just once.
constexpr uint8_t kSixPasses[6] = {1, 2, 3, 4, 5, 6};
constexpr uint8_t kTenPasses[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
constexpr uint8_t kPyramidPasses[2] = {1, 2};
constexpr uint8_t kCodingPass[1] = {6};

bool Downscale(uint32_t pass) {
    return pass == 1 || pass == 2;
}
bool Coding(uint32_t pass) {
    return pass == 6 || pass == 10;
}

// The layer a pass works on: 0 the full picture, 1 to 3 the pyramid layers.
uint32_t LayerOf(uint32_t pass) {
    // Layer n sits at index n - 1 of the pyramid arrays. Downscaling and coding passes give 0, so
    // callers must rule that out before subtracting.
    switch (pass) {
    case 3:
    case 7:
        return 3;
    case 4:
    case 8:
        return 2;
    case 5:
    case 9:
        return 1;
    default:
        return 0;
    }
}

// Source and target of the pass's scaler.
void PassSizes(const VencSharedParam& p, uint32_t pass, uint32_t* sw, uint32_t* sh, uint32_t* tw,
               uint32_t* th) {
    switch (pass) {
    case 1:
        *sw = p.imageAlignedWidth;
        *sh = p.imageAlignedHeight;
        *tw = p.pyramidWidth[0];
        *th = p.pyramidHeight[0];
        return;
    // Pass 2 goes from index 0 straight to index 2. The layer at index 1 is a second output of the
    // same pass, set up in QuarnVencHalPassBlock3800.
    case 2:
        *sw = p.pyramidWidth[0];
        *sh = p.pyramidHeight[0];
        *tw = p.pyramidWidth[2];
        *th = p.pyramidHeight[2];
        return;
    case 6:
    case 10:
        *sw = *tw = p.imageAlignedWidth;
        *sh = *th = p.imageAlignedHeight;
        return;
    default:
        // A search pass reads its layer at the layer's own size, so source equals target and the
        // scale steps come out as 1:1.
        if (const uint32_t layer = LayerOf(pass)) {
            *sw = *tw = p.pyramidWidth[layer - 1];
            *sh = *th = p.pyramidHeight[layer - 1];
            return;
        }
        *sw = *sh = *tw = *th = 0;
        return;
    }
}

// The coded geometry of a search or coding pass.
void PassGeometry(const VencSharedParam& p, uint32_t pass, uint32_t* w, uint32_t* h) {
    // Search passes use the pyramidWidth16 and pyramidHeight16 sizes, not the plain ones the
    // scaler uses. Downscaling passes get 0 by 0 here, so SearchOf and QuarnVencHalPassBlock3800
    // put the scaler's target size in its place.
    if (Coding(pass)) {
        *w = p.encWidth;
        *h = p.encHeight;
        return;
    }
    const uint32_t layer = LayerOf(pass);
    *w = layer != 0 ? p.pyramidWidth16[layer - 1] : 0;
    *h = layer != 0 ? p.pyramidHeight16[layer - 1] : 0;
}

// The search extent, line width and line-buffer units of a pass.
struct PassSearch {
    uint32_t x;
    uint32_t y;
    uint32_t line;
    uint32_t words;
    uint32_t lineUnits;
};

// Both QuarnVencPassLayoutFits and the 0x3800 block take their figures from here, so the early
// check and the programmed layout agree as long as both pass the same L1 reference count.
PassSearch SearchOf(const VencSharedParam& p, uint32_t pass, uint32_t refsL1) {
    const VencTuning& t = *p.tuning;
    PassSearch s{};
    uint32_t w = 0;
    uint32_t h = 0;
    PassGeometry(p, pass, &w, &h);
    if (Downscale(pass)) {
        uint32_t sw = 0;
        uint32_t sh = 0;
        PassSizes(p, pass, &sw, &sh, &w, &h);
    }
    // Fewer than two L1 references select the P ranges. A range is rounded up to units of 16
    // pixels: 24 becomes (24 + 15) / 16 = 2.
    const bool pRanges = refsL1 < 2;
    s.x = ((pRanges ? t.pSearchRangeX : t.bSearchRangeX) + 15) / 16;
    s.y = ((pRanges ? t.pSearchRangeY : t.bSearchRangeY) + 15) / 16;
    // With tiles, P ranges give an x of 6 or 12 units and keep the rounded y; otherwise the extent
    // is fixed at 6 by 2.
    if (Coding(pass) && p.tilesEnable != 0) {
        if (pRanges) {
            s.x = t.pSearchRangeX < 7 ? 6 : 12;
        } else {
            s.x = 6;
            s.y = 2;
        }
    }
    // The two coarsest search layers ignore the tuned ranges and use a single unit each way.
    if (pass == 3 || pass == 4 || pass == 7 || pass == 8) {
        s.x = s.y = 1;
    }
    s.line = p.tileWidth != 0 && Coding(pass) ? p.tileWidth : w;
    // A line of 1920 gives 60 words, and with y = 2 that makes 2 * 60 * 2 + 4 = 244 units for one
    // search line region.
    s.words = (s.line + 31) >> 5;
    s.lineUnits = 2 * s.words * s.y + 4;
    return s;
}

// The first on-chip memory of a pass: 0x48 fixed units, five pre-processing regions of 8, four search
// line regions and the reference line.
uint32_t PassUnits(const VencSharedParam& p, const PassSearch& s) {
    // Must stay equal to what the region calls in QuarnVencHalPassBlock3800 hand out. With 244
    // line units and a refLineBase of 1920 it is 72 + 40 + 976 + 15 = 1103.
    return 0x48 + 5 * 8 + 4 * s.lineUnits + ((p.refLineBase + 127) >> 7);
}

} // namespace

// Answers in advance the two conditions that QuarnVencHalPassBlock3800 enforces with Require. For
// a coding pass p.tileWidth must hold the real tile width, not the value set for a search pass.
bool QuarnVencPassLayoutFits(const VencSharedParam& p, uint32_t pass, uint32_t refsL1) {
    const PassSearch s = SearchOf(p, pass, refsL1);
    return PassUnits(p, s) <= QUARN_VENC_ONCHIP_UNITS && (s.line % 32 == 0 || !Coding(pass));
}

// The result points to constant tables, so the caller neither frees nor changes it. Null with a
// count of 0 means no pass is to run, which is what an intra picture gets outside modes 2 and 3.
// The count pointer may be null.
const uint8_t* QuarnVencHalGetPassTable(int32_t imageMode, uint32_t frameType, uint32_t* count) {
    const uint8_t* table = nullptr;
    uint32_t n = 0;
    const bool intra = frameType == QUARN_VENC_FRAME_I;
    if (imageMode == 2 || imageMode == 3) {
        if (intra) {
            table = kPyramidPasses;
            n = 2;
        } else if (imageMode == 2) {
            table = kSixPasses;
            n = 6;
        } else {
            table = kTenPasses;
            n = 10;
        }
    } else if (!intra) {
        table = kCodingPass;
        n = 1;
    }
    if (count != nullptr) {
        *count = n;
    }
    return table;
}

// Appends the scaler set-up and returns the number of entries added. It reads p.tileWidth, so the
// caller must have set that for this pass first.
uint32_t QuarnVencHalPassBlock2800(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass) {
    const Records r(session);
    VencSharedParam& p = *r.p;
    VencTuning& t = *r.t;
    const uint32_t first = list->count;
    uint32_t sw = 0;
    uint32_t sh = 0;
    uint32_t tw = 0;
    uint32_t th = 0;
    PassSizes(p, pass, &sw, &sh, &tw, &th);
    const bool down = Downscale(pass);
    // A ratio of 4 or more halves the scale step once, and a ratio above 7 halves it again. 1920
    // to 480 gives d4x = 1 and d7x = 0, since 7 * 480 = 3360 is not below 1920. Pass 2 takes the
    // first halving whatever its ratio.
    uint32_t d4x = sw >= 4 * tw ? 1 : 0;
    uint32_t d4y = sh >= 4 * th ? 1 : 0;
    if (pass == 2) {
        d4x = d4y = 1;
    }
    const uint32_t d7x = 7 * tw < sw ? 1 : 0;
    const uint32_t d7y = 7 * th < sh ? 1 : 0;
    Append(list, 0x2810,
           1u | Field(t.cscMode, 2, 1) | (down ? 0u : Field((t.ppMode2810 | 12u) & 0xF, 6, 3)) |
               (down ? Field(3, 8, 7) : 0u) | Bit(d7x != 0, 9) | Bit(d7y != 0, 10) |
               Bit((t.rotateCode & 1) != 0, 11) | Bit(sw >= 1280, 12) | (down ? Field(2, 14, 13) : 0u));
    const bool same = sw == tw && sh == th;
    // Set for rotation or for a width reduced by more than 2:1. The exception below wins over both
    // and clears the bit even for a rotated picture.
    bool bit4 = t.rotateCode != 0 || sw > 2 * tw;
    if (t.ppPhaseMode == 1 && t.vpssScaleEnable == 0 && same) {
        bit4 = false;
    }
    Append(list, 0x2814, (p.inputBitDepth10 & 1u) | Bit(bit4, 4));
    Append(list, 0x28C0, Field(tw, 13, 0) | Field(th, 29, 16));
    uint32_t decimation = 0;
    if (pass == 1) {
        decimation = d4x != 0 || d4y != 0 ? 2 : 1;
    } else if (pass == 2) {
        decimation = 3;
    }
    uint32_t tiles = 1;
    uint32_t tileWidth = tw;
    // Splitting applies in mode 1 alone. The last tile may be narrower, so the count rounds up:
    // 1920 in tiles of 512 gives 4. Otherwise the whole target is one tile.
    if (p.imageMode == 1 && p.tileWidth != 0) {
        tiles = (tw + p.tileWidth - 1) / p.tileWidth;
        tileWidth = p.tileWidth;
    }
    Append(list, 0x2818,
           (p.bitDepth10 & 1u) | Bit(Coding(pass), 2) | Field(decimation, 5, 4) | Bit(d4x != 0, 6) |
               Bit(d4y != 0, 7) | Field(tiles, 11, 8) | Field(tileWidth, 24, 12) |
               Bit((t.ppFlag2818 & 1) != 0, 25));
    Append(list, 0x281C, Size16(sw, sh));
    // Rounded fixed-point step, source over target. The shift drops by one for each halving chosen
    // above: 1920 to 480 with d4x = 1 uses shift 17 and gives 4 << 17 = 0x80000. A zero target
    // returns 0 instead of dividing, and the 64-bit product keeps the shifted source from
    // overflowing.
    const auto coarse = [](uint32_t source, uint32_t target, uint32_t shift) {
        return target == 0
                   ? 0u
                   : static_cast<uint32_t>((((uint64_t{source} << shift) + target / 2) / target) & 0x1FFFFFu);
    };
    const uint32_t v2820 = coarse(sw, tw, 18 - d7x - d4x);
    Append(list, 0x2820, v2820);
    Append(list, 0x282C, coarse(sh, th, 18 - d7y - d4y));
    Append(list, 0x2838, Field(t.ppReg2838[0], 9, 0) | Field(t.ppReg2838[1], 25, 16));
    Append(list, 0x283C, Field(t.ppReg2838[2], 9, 0) | Field(t.ppReg2838[3], 25, 16));
    // The same ratio follows with more fraction bits, and coding passes get one bit more than the
    // others: 1:1 is 1 << 23 there and 1 << 22 elsewhere, before any halving.
    const uint32_t k = Coding(pass) ? 23 : 22;
    const auto fine = [](uint32_t source, uint32_t target, uint32_t shift) {
        return target == 0 ? 0u
                           : static_cast<uint32_t>((((uint64_t{source} << shift) + target / 2) / target) &
                                                   0x7FFFFFFu);
    };
    Append(list, 0x2898, fine(sw, tw, k - d7x - d4x));
    Append(list, 0x289C, fine(sh, th, k - d7y - d4y));
    // Shifting v2820 back by the halvings restores the full step, so the product is the source
    // distance one tile covers, with 18 fraction bits. A tile of 480 at 4:1 gives 480 * 0x100000,
    // which is 1920 << 18.
    Append(list, 0x28BC,
           static_cast<uint32_t>((uint64_t{p.tileWidth} * (uint64_t{v2820} << (d7x + d4x))) & 0x7FFFFFFFu));
    t.ppFilterSel0 = 6;
    t.ppFilterSel1 = 6;
    QuarnVencAppendFilters(list, 6, 6);
    QuarnVencAppendCsc(list, t);
    // Each row stands for two neighbouring descriptors whose buffers share one size; the size
    // index is half the address index.
    const struct {
        uint32_t buffer;
        uint32_t address;
        uint32_t size;
    } pairs[4] = {{0, 0, 0}, {4, 4, 2}, {2, 2, 1}, {6, 6, 3}};
    for (const auto& pair : pairs) {
        // The test looks at the first address of a pair, and a zero there skips both. The second
        // address must therefore be set whenever the first is.
        if (p.searchWindowAddr[pair.address] == 0) {
            continue;
        }
        const uint32_t size = p.searchWindow[pair.size];
        QuarnVencCmdBuffer(5, pair.buffer, 0, 1, p.searchWindowAddr[pair.address], size, list);
        QuarnVencCmdBuffer(5, pair.buffer + 1, 0, 1, p.searchWindowAddr[pair.address + 1], size, list);
        QuarnVencCmdBuffer(5, pair.buffer, 0, 0, p.searchWindowAddr[pair.address], size, list);
        QuarnVencCmdBuffer(5, pair.buffer + 1, 0, 0, p.searchWindowAddr[pair.address + 1], size, list);
    }
    return list->count - first;
}

// Sets up the motion search of one pass. It also edits the row table in the tuning record, and
// what it appends depends on what earlier passes left there, so running a pass twice or out of
// order can change the entries.
uint32_t QuarnVencHalPassBlock2400(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass) {
    assert_loop(pass >= 3 ? 1 : 0, __LINE__, kSource, nullptr);
    const Records r(session);
    const VencSharedParam& p = *r.p;
    VencTuning& t = *r.t;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    uint32_t w = 0;
    uint32_t h = 0;
    PassGeometry(p, pass, &w, &h);
    // The fixed reach doubles with each finer layer: 6 by 3, then 12 by 6, then 24 by 12. Coding
    // passes take the tuned P ranges.
    int32_t rx = 6;
    int32_t ry = 3;
    uint32_t fa = 1;
    uint32_t fb = 1;
    if (pass == 4 || pass == 8) {
        rx = 12;
        ry = 6;
        fa = fb = 2;
    } else if (pass == 5 || pass == 9) {
        rx = 24;
        ry = 12;
        fa = fb = 2;
    } else if (Coding(pass)) {
        rx = static_cast<int32_t>(t.pSearchRangeX);
        ry = static_cast<int32_t>(t.pSearchRangeY);
        fa = t.reg2444Fields[2];
        fb = t.reg2444Fields[3];
    }
    const bool inter = d.frame_type != QUARN_VENC_FRAME_I;
    Append(list, 0x2400, Field((w & 0x3FFF) >> 3, 10, 0) | Field(h >> 3, 26, 16));
    uint32_t v2404 = (inter ? 1u : 0u) | Bit(Coding(pass), 2) | Field(t.reg2404Field, 9, 5) |
                     Field(static_cast<uint32_t>(d.ref_sel_a), 14, 10) |
                     Field(static_cast<uint32_t>(d.ref_sel_b), 18, 15) | Field(t.reg2404B, 21, 19) |
                     Field(t.reg2404C, 26, 22) | Bit(p.bitDepth10 != 0, 28);
    if (Coding(pass)) {
        v2404 |= Bit(t.reg2404Mode == 3, 30) | Bit(t.reg2404Mode >= 2, 31);
    }
    Append(list, 0x2404, v2404);
    Append(list, 0x2408, QuarnVencReg2408(r));
    Append(list, 0x2430, 0x2000000u | Bit(t.reg2404Mode == 3, 18));
    Append(list, 0x2434, 0);
    uint32_t v2438 = 0;
    // A P picture with a single L0 reference leaves the whole word 0. Otherwise five two-bit
    // limits are packed from bit 0 up, with larger values held at 2: limits 5, 1, 0, 0, 0
    // contribute 2 | 1 << 2 = 6.
    if (!(d.frame_type == QUARN_VENC_FRAME_P && d.num_ref_idx_l0 == 1)) {
        for (uint32_t k = 0; k < 5; ++k) {
            const uint32_t limit =
                static_cast<int32_t>(t.reg2438Limits[k]) > 2 ? 2u : t.reg2438Limits[k] & 3u;
            v2438 |= limit << (2 * k);
        }
        v2438 |= Field(t.reg2438A, 21, 18) | Field(t.reg2438B, 17, 14);
    }
    Append(list, 0x2438, v2438);
    // The window runs from -rx to rx - 4, held as two signed halves; the rx of 12 in pass 4 gives
    // -12 and 8.
    Append(list, 0x243C, Low16(-rx) | Low16(rx - 4) << 16);
    Append(list, 0x2440, Low16(-ry) | Low16(ry - 4) << 16);
    uint32_t v2444 = Field(fa, 7, 4) | Field(fb, 30, 24);
    // Two zero fields select a default: 0x10 in bits 15 to 8 equals 0 in the lower field and 1 in
    // the upper.
    if (t.reg2444Fields[4] == 0 && t.reg2444Fields[5] == 0) {
        v2444 |= Field(0x10, 15, 8);
    } else {
        v2444 |= Field(t.reg2444Fields[4], 11, 8) | Field(t.reg2444Fields[5], 15, 12);
    }
    Append(list, 0x2444, v2444);
    // The QP-anchor table is edited in place for the pass.
    int8_t* table = t.reg2448Table;
    // This clearing runs on each pass, covers all rows and is not undone. The values stored
    // further down, 15, 14 and 23, lie outside what it removes and so survive the next pass.
    for (uint32_t i = 0; i < QUARN_VENC_REG2448_ROWS * QUARN_VENC_REG2448_ROW; ++i) {
        if (table[i] == 1 || (table[i] >= 17 && table[i] <= 22)) {
            table[i] = 0;
        }
    }
    int8_t* row1 = &table[QUARN_VENC_REG2448_ROW];
    const auto setCoarseRow = [row1] {
        for (uint32_t i = 0; i < QUARN_VENC_REG2448_ROW; ++i) {
            row1[i] = 0;
        }
        row1[0] = 15;
        row1[1] = 14;
    };
    // When qpTableEnable is not 1, pass 3 or 7 puts row 1 aside and replaces it, the next two
    // search passes reuse the replacement, and the coding pass brings the held row back. As pass 6
    // has restored it, pass 7 can hold it anew.
    if (t.qpTableEnable != 1) {
        if (pass == 3 || pass == 7) {
            for (uint32_t i = 0; i < QUARN_VENC_REG2448_ROW; ++i) {
                t.reg2448Row1Hold[i] = row1[i];
            }
            setCoarseRow();
        } else if (Coding(pass)) {
            for (uint32_t i = 0; i < QUARN_VENC_REG2448_ROW; ++i) {
                row1[i] = t.reg2448Row1Hold[i];
            }
        }
    } else {
        if (p.imageMode == 1) {
            for (uint32_t i = 0; i < QUARN_VENC_REG2448_ROW; ++i) {
                t.reg2448Row1Save[i] = row1[i];
            }
        }
        if (!Coding(pass)) {
            // Row 1 is saved at pass 3 and not again at pass 7. By then pass 6 has moved it along
            // by one place, and a second save would make pass 10 shift it twice.
            if (pass == 3) {
                for (uint32_t i = 0; i < QUARN_VENC_REG2448_ROW; ++i) {
                    t.reg2448Row1Save[i] = row1[i];
                }
            }
            setCoarseRow();
        } else if (p.imageMode >= 2) {
            // The other rows shift at pass 6 alone: the change stays in the table, and pass 10
            // must not repeat it. The last entry of each row keeps its value.
            if (pass == 6) {
                for (uint32_t rowIndex : {0u, 2u, 3u, 4u}) {
                    int8_t* row = &table[rowIndex * QUARN_VENC_REG2448_ROW];
                    for (uint32_t k = 0; k + 1 < QUARN_VENC_REG2448_ROW; ++k) {
                        row[k] = row[k + 1];
                    }
                }
            }
            // Row 1 is rebuilt from the saved copy in both coding passes, because the search
            // passes before them overwrote it. Saved entries s0, s1, s2, s3 first give s1, s2, s3;
            // the loop below then puts 23 over the first, leaving 23, s2, s3. The last entry stays
            // 0 from the coarse row.
            for (uint32_t k = 0; k + 1 < QUARN_VENC_REG2448_ROW; ++k) {
                row1[k] = t.reg2448Row1Save[k + 1];
            }
            for (uint32_t rowIndex = 0; rowIndex < QUARN_VENC_REG2448_ROWS; ++rowIndex) {
                table[rowIndex * QUARN_VENC_REG2448_ROW] = 23;
            }
        }
    }
    const uint32_t bases[4] = {0x2448, 0x245C, 0x2470, 0x2484};
    // Packs 23 five-bit entries into four words, six to a word and five in the last. The base
    // registers lie 0x14 apart, which leaves room for five rows of one word. The coarse row's
    // first word is 15 | 14 << 5 = 0x1CF.
    const auto appendRow = [&](uint32_t row) {
        const int8_t* e = &table[row * QUARN_VENC_REG2448_ROW];
        for (uint32_t k = 0; k < 4; ++k) {
            uint32_t value = 0;
            for (uint32_t j = 0; j < (k < 3 ? 6u : 5u); ++j) {
                value |= Field(static_cast<uint32_t>(e[6 * k + j]), 5 * j + 4, 5 * j);
            }
            Append(list, bases[k] + 4 * row, value);
        }
    };
    if (Coding(pass)) {
        for (uint32_t row = 0; row < QUARN_VENC_REG2448_ROWS; ++row) {
            appendRow(row);
        }
    } else {
        // Search passes send row 1 alone; the other rows go out with the coding pass.
        appendRow(1);
    }
    uint32_t v2504 = 1u << 1 | Field(t.reg2504Fields[6], 10, 5) | Field(t.reg2504Fields[0], 16, 11) |
                     Field(t.reg2504Fields[5], 22, 17) | 1u << 30;
    if (pass == 3 || pass == 7) {
        v2504 |= 1u | 1u << 3 | 1u << 31 | Field(t.reg2504Fields[1], 28, 23);
    } else if (pass == 4 || pass == 8) {
        v2504 |= 1u | 1u << 3 | 1u << 31 | Field(t.reg2504Fields[2], 28, 23);
    } else if (pass == 5 || pass == 9) {
        v2504 |= 1u | 1u << 31 | Field(t.reg2504Fields[3], 28, 23);
    } else {
        v2504 &= ~(1u | 1u << 2 | 1u << 3 | 1u << 31);
        v2504 |= Field(t.reg2504Fields[4], 28, 23);
    }
    Append(list, 0x2504, v2504);
    // The level rises from 0 on the coarsest layer to 1 on the finer ones and 2 for coding, unless
    // special mode 24 forces it to 0.
    uint32_t level = Coding(pass) ? 2 : (pass == 3 || pass == 7) ? 0 : 1;
    if (t.specialMode == 24) {
        level = 0;
    }
    Append(list, 0x2508,
           Field(level, 17, 16) | Field(Coding(pass) ? t.reg2508Value * 2 : t.reg2508Value, 15, 0));
    return list->count - first;
}

uint32_t QuarnVencHalPassBlock1400(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass) {
    assert_loop(pass >= 3 ? 1 : 0, __LINE__, kSource, nullptr);
    const Records r(session);
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    uint32_t w = 0;
    uint32_t h = 0;
    PassGeometry(p, pass, &w, &h);
    const bool coding = Coding(pass);
    // Width, in units of 8, of the layer one step coarser than the pass's own: pass 5 works on
    // index 0 and takes index 1. Pass 3 has no coarser layer and halves its own width instead, so
    // a pyramidWidth16[2] of 240 gives 15 there and 30 in pass 4.
    uint32_t u;
    switch (pass) {
    case 3:
    case 7:
        u = p.pyramidWidth16[2] / 16;
        break;
    case 4:
    case 8:
        u = p.pyramidWidth16[2] / 8;
        break;
    case 5:
    case 9:
        u = p.pyramidWidth16[1] / 8;
        break;
    default:
        u = p.pyramidWidth16[0] / 8;
        break;
    }
    const bool inter = d.frame_type != QUARN_VENC_FRAME_I;
    // These bits also choose the search ranges further down: 0x40 means the P ranges, while 0xC0
    // and the 0 of an intra picture take the B ranges.
    const uint32_t frameBits = !inter ? 0u : p.imagePredMode == 2 ? 0xC0u : 0x40u;
    Append(list, 0x1408,
           1u << 31 | Bit(p.pipelineMode == 2, 30) | Bit((p.lowLatency & 1) != 0, 25) |
               (p.bitDepth10 != 0 ? 0x120000u : 0u) | frameBits | (coding ? 9u : 0u));
    Append(list, 0x140C, h | w << 16);
    uint32_t cost;
    const uint8_t* table = hal_fw_ptr_as<uint8_t>(d.qpTable);
    // Ten-bit HEVC looks 12 entries lower and stops at entry 0: a QP of 30 reads entry 18 and a QP
    // of 8 reads entry 0. Where the cost comes from the table, a null table gives 0. VP8 works
    // from its own scale instead and caps the result at 127.
    if (r.Hevc() && p.bitDepth10 != 0) {
        const int32_t index = d.slice_qp > 12 ? d.slice_qp - 12 : 0;
        cost = table != nullptr ? table[index] : 0;
    } else if (r.Vp8()) {
        const uint32_t scaled =
            QuarnVencVp8QpScale(d.slice_qp) + static_cast<int32_t>(t.vp8_qp_offset[r.TypeRow()]);
        cost = scaled > 127 ? 127 : scaled;
    } else {
        cost = table != nullptr ? table[d.slice_qp] : 0;
    }
    Append(list, 0x1410,
           Bit(t.dependentSliceSegmentsEnabled != 0, 24) | Field(t.maxNumMergeCand, 23, 21) |
               Bit(t.constrainedIntraPred != 0 && !r.Vp8(), 11) | Field(cost, 10, 3) |
               Field(coding ? 2 : 1, 2, 1) | Bit(t.temporalMvpEnable != 0, 17) | Bit(t.refModeWord == 2, 12));
    Append(list, 0x1414, static_cast<uint32_t>(d.slice_qp) << 5);
    Append(list, 0x1418, r.Hevc() ? (d.low_delay_b & 1u) | (d.collocated_from_l0 & 1u) << 8 : 0u);
    uint32_t v141c = Bit(p.cabacEnable != 0, 31);
    if (r.Vp8()) {
        v141c |= Bit(d.vp8_frame_flag != 0, 30);
        // Writes five copies of the level, at bits 0, 6, 12, 18 and 24. The override below
        // replaces the lower four and leaves the fifth and the flags in bits 30 and 31 alone.
        for (uint32_t at = 0; at < 30; at += 6) {
            v141c |= Field(d.vp8_filter_level, at + 5, at);
        }
        if (t.vp8_reg141c_override != 0) {
            v141c = (v141c & ~0xFFFFFFu) | Field(t.vp8_reg141c_fields[0], 5, 0) |
                    Field(t.vp8_reg141c_fields[1], 11, 6) | Field(t.vp8_reg141c_fields[2], 17, 12) |
                    Field(t.vp8_reg141c_fields[3], 23, 18);
        }
    }
    Append(list, 0x141C, v141c);
    if (coding && p.tilesEnable != 0) {
        Append(list, 0x1428, 1u | Field(p.tileRows, 14, 1) | Field(p.tileColumns, 30, 15));
        // The same two registers are written again for each tile, so tiles are told apart by their
        // place in the list, row by row. With tiles 512 wide the first row sends x values 0, 512,
        // 1024 and so on.
        for (uint32_t row = 0; row < p.tileRows; ++row) {
            for (uint32_t column = 0; column < p.tileColumns; ++column) {
                Append(list, 0x1420, column * p.tileWidth);
                Append(list, 0x1424, row * p.tileHeight);
            }
        }
    }
    // Selections go out negated as signed bytes, so 1 becomes 0xFF.
    Append(list, 0x142C,
           (static_cast<uint32_t>(-d.ref_sel_a) & 0xFF) | (static_cast<uint32_t>(-d.ref_sel_b) & 0xFF) << 16);
    Append(list, 0x1430,
           (static_cast<uint32_t>(-d.ref_sel_c) & 0xFF) | (static_cast<uint32_t>(-d.ref_sel_d) & 0xFF) << 16);
    // This margin is taken off the reach on both sides. With 4 and an rx of 24 the window is -20
    // to 20.
    const int32_t l = r.Vp8() ? 6 : r.Vp9() ? 8 : 4;
    const bool pRanges = frameBits == 0x40;
    const int32_t rx = static_cast<int32_t>(pRanges ? t.pSearchRangeX : t.bSearchRangeX);
    const int32_t ry = static_cast<int32_t>(pRanges ? t.pSearchRangeY : t.bSearchRangeY);
    Append(list, 0x1434, Low16(l - rx) | Low16(rx - l) << 16);
    Append(list, 0x1438, Low16(l - ry) | Low16(ry - l) << 16);
    const uint32_t codecByte = r.H264() ? 0x10 : r.Vp8() ? 0x0D : r.Hevc() ? 0x20 : 0;
    Append(list, 0x143C, codecByte * 0x01010101u);
    for (uint32_t i = 0; i < 6; ++i) {
        uint32_t value = 0x7FFFFFFF;
        if (r.Hevc()) {
            value = i < 2 ? static_cast<uint32_t>(d.hevcScaleWeights[i]) & 0x1FFF
                          : static_cast<uint32_t>(static_cast<int32_t>(d.hevcScaleWeights[i]));
        }
        Append(list, 0x1440 + 4 * i, value);
    }
    uint32_t v1460 = 0x104u | u << 16;
    if (pass == 3 || pass == 4 || pass == 7 || pass == 8) {
        v1460 |= 0x8280;
    } else if (pass == 5 || pass == 9) {
        v1460 |= 0x4280;
    } else {
        v1460 |= 0x400u |
                 (t.reg2404Mode == 3   ? 0x1000u
                  : t.reg2404Mode >= 1 ? 0x800u
                                       : 0u) |
                 (p.imageMode >= 2 ? 0x80u : 0u);
    }
    Append(list, 0x1460, v1460);
    return list->count - first;
}

// Sets picture formats, on-chip memory layout and buffer descriptors, downscaling passes included.
// The input descriptor needs a nonzero address in each pass, as it serves as either source or
// reference.
uint32_t QuarnVencHalPassBlock3800(QuarnVencSession* session, QuarnVencCmdList* list, uint32_t pass) {
    const Records r(session);
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const VencFrameDecision& d = *r.d;
    const uint32_t first = list->count;
    const VencInputFrame* in = d.inputDesc;
    assert_loop(in != nullptr && in->inputAddr != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const bool down = Downscale(pass);
    const bool coding = Coding(pass);
    uint32_t w = 0;
    uint32_t h = 0;
    PassGeometry(p, pass, &w, &h);
    uint32_t sw = 0;
    uint32_t sh = 0;
    uint32_t tw = 0;
    uint32_t th = 0;
    PassSizes(p, pass, &sw, &sh, &tw, &th);
    if (down) {
        w = tw;
        h = th;
        Append(list, 0x3840,
               pass == 1 ? Size16(p.inputWidth, p.inputHeight)
                         : Size16(p.pyramidWidth[0], p.pyramidHeight[0]));
    }
    Append(list, 0x3920, 0);
    Append(list, 0x3800,
           (coding ? 9u : 0u) | Bit(coding, 14) | Field(t.rotateCode, 23, 21) |
               (down ? (1u << 4 | 1u << 11 | 1u << 20) : 0u));
    const uint32_t formatBit = QuarnVencFormatFlag(p.inputFormat) & 1;
    const bool kprs = p.inputKprs != 0;
    const uint32_t inputFormat = 0x3820u | Field(p.kprsConfig[2] & 1u, 16, 16) | Field(formatBit, 8, 8) |
                                 Bit(kprs, 4) | (p.inputBitDepth10 & 1u);
    if (down) {
        const uint32_t layer = pass == 1 ? 0 : 2;
        const uint32_t stride = p.pyramidStride[layer];
        Append(list, 0x3820, inputFormat);
        Append(list, 0x3870, Size16(stride, stride));
        Append(list, 0x3824,
               (p.bitDepth10 & 1u) | Bit(kprs, 4) | Field(formatBit, 8, 8) |
                   Field(p.kprsConfig[1] & 1u, 16, 16));
        Append(list, 0x3844, Size16(p.pyramidWidth[layer], p.pyramidHeight[layer]));
        Append(list, 0x3874, Size16(stride, stride));
        QuarnVencCmdBufferNoLimit(6, 2, 0, 0, d.reconAddr, list);
        QuarnVencCmdBufferNoLimit(6, 2, 0, 1, d.reconAddr, list);
        if (p.kprsConfig[1] != 0) {
            QuarnVencCmdBufferNoLimit(7, 2, 0, 0, d.reconAddr + p.pyramidMetaOffset0[layer], list);
            QuarnVencCmdBufferNoLimit(7, 2, 0, 1, d.reconAddr + p.pyramidMetaOffset0[layer], list);
        }
        // The second output of pass 2 starts pyramidSize[2] bytes after the first, and its
        // metadata offset counts from that start, not from reconAddr.
        if (pass == 2) {
            Append(list, 0x3828, inputFormat & ~0x3820u);
            Append(list, 0x3848, Size16(p.pyramidWidth[1], p.pyramidHeight[1]));
            Append(list, 0x3878, Size16(p.pyramidStride[1], p.pyramidStride[1]));
            QuarnVencCmdBufferNoLimit(6, 4, 0, 0, d.reconAddr + p.pyramidSize[2], list);
            QuarnVencCmdBufferNoLimit(6, 4, 0, 1, d.reconAddr + p.pyramidSize[2], list);
            if (p.kprsConfig[1] != 0) {
                QuarnVencCmdBufferNoLimit(7, 4, 0, 0,
                                          d.reconAddr + p.pyramidSize[2] + p.pyramidMetaOffset0[1], list);
                QuarnVencCmdBufferNoLimit(7, 4, 0, 1,
                                          d.reconAddr + p.pyramidSize[2] + p.pyramidMetaOffset0[1], list);
            }
        }
    }
    Append(list, 0x3814, (p.bitDepth10 & 1u) | Field(p.kprsConfig[1] & 1u, 16, 16));
    Append(list, 0x3810, inputFormat & ~0x3820u);
    Append(list, 0x3830, Size16(sw, sh));
    Append(list, 0x3834, Size16(w, h));
    Append(list, 0x3860, Size16(p.vpssStride0, p.vpssStride1));
    Append(list, 0x3864, Size16(p.reg3864Lo, p.reg3864Hi));
    // The search extent of the pass, in 16-pixel units.
    const PassSearch search = SearchOf(p, pass, d.num_ref_idx_l1);
    Append(list, 0x38D4, Field(search.y, 7, 0) | Field(search.x, 15, 8));
    Append(list, 0x38D8, 0);
    r.Require(search.line % 32 == 0 || !coding, __LINE__);
    Append(list, 0x38DC, Field(search.line, 13, 0));
    Append(list, 0x38E0, Field(search.words * search.y + search.x + 6, 11, 0) | Field(search.words, 19, 12));
    Append(list, 0x38E4, Field(search.words, 7, 0));
    for (uint32_t copy = 0; copy < 2; ++copy) {
        Append(list, 0x38F0, 0x03040304u);
        Append(list, 0x38E8, 4);
        Append(list, 0x38EC, 0x40004);
    }
    Append(list, 0x3900, 0x201);
    Append(list, 0x3908, 0);
    Append(list, 0x3924, 0);
    Append(list, 0x3928, 2u | (p.winP2b1Size < 385 ? 3u : 0u) << 4);
    Append(list, 0x392C, 0);
    Append(list, 0x3930, 0);
    Append(list, 0x3934, 0);
    Append(list, 0x3948, 0x300000);
    Append(list, 0x3978, 0x300000);
    Append(list, 0x394C, 0x180030);
    Append(list, 0x397C, 0x180030);
    uint32_t o = 0x48;
    // Hands out consecutive stretches from unit 0x48 on, with the start in the low half of the
    // word and the length in the high half. Position follows call order, not register number:
    // 0x394C gets 0x00080048 and 0x3950 gets 0x00080050. A new region has to be added to PassUnits
    // as well.
    const auto region = [&](uint32_t reg, uint32_t length) {
        Append(list, reg, (o & 0xFFFF) | length << 16);
        o += length;
    };
    for (uint32_t reg : {0x394Cu, 0x3950u, 0x3954u, 0x3970u, 0x3974u}) {
        region(reg, 8);
    }
    for (uint32_t reg : {0x3990u, 0x3998u, 0x3994u, 0x399Cu}) {
        region(reg, search.lineUnits);
    }
    region(0x39B4, (p.refLineBase + 127) >> 7);
    r.Require(o <= QUARN_VENC_ONCHIP_UNITS, __LINE__);
    Append(list, 0x3A10, 0);
    Append(list, 0x3A14, (p.kprsConfig[3] & 1u) | 1u << 9);
    // Descriptors: the source picture, the working lines, the references, the QP table and motion data.
    const bool second = pass >= 7;
    // From pass 7 on the roles swap: the picture at refAddr0 becomes the source and the input
    // picture its reference.
    const uint32_t current = second ? d.refAddr0 : in->inputAddr;
    const uint32_t previous = second ? in->inputAddr : d.refAddr0;
    QuarnVencCmdBufferNoLimit(6, 6, 0, 1, current + p.lumaOffset, list);
    QuarnVencCmdBufferNoLimit(7, 6, 0, 1, current + p.chromaOffset, list);
    QuarnVencCmdBuffer(2, 0, 0, 1, p.winP2b0Addr, p.refLineBase, list);
    QuarnVencCmdBuffer(2, 0, 0, 0, p.winP2b0Addr, p.refLineBase, list);
    // These entries use the same slot as the two above. The list is replayed in order, so in the
    // pyramid modes the scratch buffer takes the place of winP2b0Addr.
    if (p.imageMode >= 2 && p.workerScratchB[0] != 0) {
        QuarnVencCmdBuffer(2, 0, 0, 1, p.workerScratchB[0], p.workerScratchSizeB, list);
        QuarnVencCmdBuffer(2, 0, 0, 0, p.workerScratchB[0], p.workerScratchSizeB, list);
    }
    QuarnVencCmdBuffer(2, 1, 0, 1, p.winP2b1Addr, p.winP2b1Size, list);
    QuarnVencCmdBuffer(2, 1, 0, 0, p.winP2b1Addr, p.winP2b1Size, list);
    // Downscaling passes get no references, and a reference with address 0 is passed over. The
    // data at reconMvOffset is described when kprsConfig[1] is nonzero.
    if (!down && previous != 0) {
        QuarnVencCmdBuffer(6, 14, 0, 1, previous, 0xFFFF00, list);
        QuarnVencCmdBuffer(6, 10, 0, 1, previous, 0xFFFF00, list);
        if (p.kprsConfig[1] != 0) {
            QuarnVencCmdBuffer(7, 14, 0, 1, previous + p.reconMvOffset, 0xFFFF00, list);
            QuarnVencCmdBuffer(7, 10, 0, 1, previous + p.reconMvOffset, 0xFFFF00, list);
        }
    }
    if (!down && d.refAddr1 != 0) {
        QuarnVencCmdBuffer(6, 15, 0, 1, d.refAddr1, 0xFFFF00, list);
        QuarnVencCmdBuffer(6, 10, 1, 1, d.refAddr1, 0xFFFF00, list);
        if (p.kprsConfig[1] != 0) {
            QuarnVencCmdBuffer(7, 15, 0, 1, d.refAddr1 + p.reconMvOffset, 0xFFFF00, list);
            QuarnVencCmdBuffer(7, 10, 1, 1, d.refAddr1 + p.reconMvOffset, 0xFFFF00, list);
        }
    }
    if (d.qpTable != 0) {
        // The processor's writes to the table must reach memory before the device reads it, so the
        // clean covers the same 256 bytes as the descriptor.
        QuarnCache_CleanRange(d.qpTable, 256);
        QuarnVencCmdBuffer(2, 7, 0, 1, d.qpTable, 256, list);
    }
    const uint32_t* scratch = p.workerScratchA;
    const uint32_t size = p.workerScratchSizeA;
    // Mode 1 goes with buffers a pass reads and mode 0 with those it writes, as the hand-over
    // between the passes below shows. A zero address adds no entry.
    const auto motion = [&](uint32_t address, uint32_t buffer, uint32_t mode) {
        if (address != 0) {
            QuarnVencCmdBuffer(2, buffer, 0, mode, address, size, list);
        }
    };
    // Results move through two pairs in turn: pass 3 writes scratch 0 and 1, pass 4 reads them and
    // writes 2 and 3, pass 5 reads those and writes 0 and 1 again for pass 6. A pass must finish
    // before the next starts, since pass 5 overwrites what pass 4 reads.
    switch (pass) {
    case 3:
    case 7:
        motion(scratch[4], 6, 1);
        motion(scratch[4], 4, 1);
        motion(scratch[0], 6, 0);
        motion(scratch[0], 7, 0);
        motion(scratch[1], 4, 0);
        motion(scratch[1], 5, 0);
        break;
    case 4:
    case 8:
        motion(scratch[0], 6, 1);
        motion(scratch[1], 4, 1);
        motion(scratch[2], 6, 0);
        motion(scratch[2], 7, 0);
        motion(scratch[3], 4, 0);
        motion(scratch[3], 5, 0);
        break;
    case 5:
    case 9:
        motion(scratch[2], 6, 1);
        motion(scratch[3], 4, 1);
        motion(scratch[0], 6, 0);
        motion(scratch[0], 7, 0);
        motion(scratch[1], 4, 0);
        motion(scratch[1], 5, 0);
        break;
    case 6:
    case 10:
        // Outside the pyramid modes no search pass has filled scratch 0 and 1, so both inputs come
        // from scratch 4, as in pass 3.
        motion(p.imageMode >= 2 ? scratch[0] : scratch[4], 6, 1);
        motion(p.imageMode >= 2 ? scratch[1] : scratch[4], 4, 1);
        break;
    default:
        break;
    }
    // The second on-chip memory.
    uint32_t o2 = 188;
    // Each range in 0x3A80 belongs to the code written to 0x3A84 just before it, so the two
    // entries must stay together in this order.
    const auto table = [&](uint32_t code, uint32_t start, uint32_t length) {
        Append(list, 0x3A84, code);
        Append(list, 0x3A80, start | length << 16);
        r.Require(start + length <= QUARN_VENC_ONCHIP2_UNITS, __LINE__);
    };
    table(0x1012, 188, 4);
    table(0x12, 192, 4);
    table(0x1022, 196, 4);
    o2 = 200;
    table(0x22, o2, 4);
    o2 += 4;
    // The codes run from 0x1005 to 0x1095 and take units 204 to 283. The last two tables start at
    // 284 and 332, so the memory must hold at least 364 units.
    for (uint32_t i = 0; i < 10; ++i) {
        table(0x1005 | i << 4, o2, 8);
        o2 += 8;
    }
    table(0x1016, o2, 48);
    o2 += 48;
    table(0x6, o2, 32);
    Append(list, 0x3B04, 0xFF);
    Append(list, 0x3B0C, 0x81);
    Append(list, 0x3B0C, 0);
    return list->count - first;
}

// Builds the scheduled passes into the pool's current buffer and leaves its address and length in
// the decision. Block size, codec and tile width in p change while it runs, so nothing else may
// rely on them meanwhile. Edits to the tuning record remain afterwards.
void QuarnVencHalProgramMultiPass(QuarnVencSession* session, VencFrameDecision* decision,
                                  VencSharedParam* p) {
    // This combination is dropped before anything is built, so passCount, dynListA and the pool
    // position keep their old values.
    if (p->imageMode == 1 && p->inputKprs != 0 && decision->frame_type == QUARN_VENC_FRAME_I) {
        decision->frameDrop = 1;
        return;
    }
    uint32_t count = 0;
    const uint8_t* schedule =
        QuarnVencHalGetPassTable(static_cast<int8_t>(p->imageMode), decision->frame_type, &count);
    decision->passCount = static_cast<uint16_t>(count);
    QuarnVencFrameListPool& pool = session->pWorker->frameListPool;
    assert_loop(pool.count != 0 && pool.rotateIndex < pool.count ? 1 : 0, __LINE__, kSource, nullptr);
    const uint32_t buffer = pool.buffers[pool.rotateIndex];
    QuarnVencCmdList list = QuarnVencCmdListOn(buffer, p->frameCmdListSize);
    const uint8_t ctbSize = p->ctbSize;
    const uint32_t codec = p->codec;
    const uint32_t tileWidth = p->tileWidth;
    // With an empty schedule the table is null and the loop does not run, yet the list is still
    // published and the pool moves on.
    for (uint32_t i = 0; i < count && i < QUARN_VENC_MAX_PASSES; ++i) {
        const uint32_t pass = schedule[i];
        if (Coding(pass)) {
            p->tileWidth = tileWidth;
            p->ctbSize = 32;
            p->codec = QUARN_VENC_CODEC_HEVC;
        } else {
            p->ctbSize = 16;
            // A pass that is not coding treats its picture as one tile. Those reaching the last
            // branch have a layer of at least 1; a layer of 0 would index outside the array.
            p->tileWidth = pass == 1   ? p->cropWidth
                           : pass == 2 ? p->pyramidWidth[0]
                                       : p->pyramidWidth16[LayerOf(pass) - 1];
            p->codec =
                decision->frame_type != QUARN_VENC_FRAME_I ? QUARN_VENC_CODEC_H264 : QUARN_VENC_CODEC_HEVC;
        }
        (void)QuarnVencHalPassBlock2800(session, &list, pass);
        (void)QuarnVencHalPassBlock3800(session, &list, pass);
        // Both blocks assert a pass of 3 or more, so the downscaling passes must stay out.
        if (pass >= 3) {
            (void)QuarnVencHalPassBlock2400(session, &list, pass);
            (void)QuarnVencHalPassBlock1400(session, &list, pass);
        }
        // A filler entry makes an odd count even, so the next pass starts at an even position: 201
        // entries become 202.
        if (list.count % 2 != 0) {
            QuarnVencCmdAppend(0x28B4, 0, &list);
        }
        // This is a running total, not the length of the pass: marks of 180 and 360 give the
        // second pass entries 180 to 359. It is taken after the filler, so the next slice starts
        // behind it.
        decision->passEnd[i] = static_cast<uint16_t>(list.count);
        assert_loop(list.overflow == 0 && list.count < p->frameCmdListSize / 8 ? 1 : 0, __LINE__, kSource,
                    nullptr);
    }
    decision->dynListA = {buffer, list.count};
    // Moving on keeps the finished list intact until the pool has gone round. With a count of 4
    // the index runs 0, 1, 2, 3, 0.
    pool.rotateIndex = static_cast<uint8_t>((pool.rotateIndex + 1) % 256);
    if (pool.rotateIndex >= pool.count) {
        pool.rotateIndex = 0;
    }
    // Without this restore the next picture would start from the values of the last pass.
    p->ctbSize = ctbSize;
    p->codec = codec;
    p->tileWidth = tileWidth;
}

// Replays one pass's slice and starts it. Image mode and frame type must match those the list was
// built with, or the index would name a different pass from the one passEnd describes.
void QuarnVencHalStartMePass(VencSharedParam* p, const VencFrameTask* task, const void*, uint32_t core) {
    uint32_t count = 0;
    const uint8_t* schedule =
        QuarnVencHalGetPassTable(static_cast<int8_t>(p->imageMode), task->head.lead.frameType, &count);
    const uint32_t index = task->passIndex;
    assert_loop(schedule != nullptr && index < count ? 1 : 0, __LINE__, kSource, nullptr);
    const uint32_t pass = schedule[index];
    const uint32_t start = index == 0 ? 0 : task->passEnd[index - 1];
    const uint32_t end = task->passEnd[index];
    const QuarnVencCmdPair* pairs = hal_fw_ptr_as<QuarnVencCmdPair>(task->dynListA.address);
    if (pairs != nullptr && end >= start) {
        QuarnVencReplayList(core, pairs + start, end - start);
    }
    // In mode 3 four areas follow one another from here: pass 6 output (o), pass 5 results (s),
    // pass 10 output (o) and pass 9 results (s). With o = 0x1000 and s = 0x200 they start at
    // offsets 0, 0x1000, 0x1200 and 0x2200, so the buffer must hold 2 * (o + s).
    const uint32_t b = task->bitstreamAddr;
    const uint32_t o = p->imageAreaOffset;
    const uint32_t s = p->imageAreaSize;
    // These descriptors replace the ones just replayed, so they must come after the replay. Pass 5
    // then writes its slot 6 and 7 results here instead of to scratch 0, and pass 6 reads them
    // back through slot 6.
    if (p->imageMode == 3 && (pass == 5 || pass == 9)) {
        const uint32_t at = pass == 5 ? b + o : b + 2 * o + s;
        QuarnVencHwBuffer(core, 2, 6, 0, 0, at, s);
        QuarnVencHwBuffer(core, 2, 7, 0, 0, at, s);
    }
    if (Coding(pass)) {
        if (p->imageMode == 3) {
            QuarnVencHwBuffer(core, 2, 6, 0, 1, pass == 6 ? b + o : b + 2 * o + s, s);
        }
        QuarnVencHwBuffer(core, 2, 7, 0, 0, pass == 6 ? b : b + o + s, o);
    }
    // The start writes come last, once registers and addresses are in place. The write to 0x1404
    // is left to passes from 3 on, the ones for which the 0x1400 block was programmed.
    QuarnVencWriteReg(core, 0x0008, 0x100);
    QuarnVencWriteReg(core, 0x38D0, pass >= 3 ? 0x11111u : 0x11110u);
    QuarnVencWriteReg(core, 0x2800, 1);
    if (pass >= 3) {
        QuarnVencWriteReg(core, 0x0008, 0x100);
        QuarnVencWriteReg(core, 0x1404, 1);
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Venc multi-pass: start pass %d (code %d)", static_cast<int>(index),
                     static_cast<int>(pass));
    QuarnDiag_Printf(QUARN_DBG_HIGH, "\n");
}

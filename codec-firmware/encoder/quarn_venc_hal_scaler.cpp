// Block 0x1400 of the session-level list, the pre-processing scaler (block 0x2800: steps, filters,
// colour conversion) shared with the stream-job and multi-pass builders, the port-5 search windows and
// the input-format tables.
#include "quarn_bitpack.h"
#include "quarn_fatal.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;

// The words of the eight filter tables (phases 0, 2, ..., 14 and 15 or 16: taps 3, 2 and 0).
constexpr uint32_t kFilterWords[8][8] = {
    {0x00000000, 0xfd839f3f, 0xb079e8f8, 0x8bfe0f59, 0x0bdbf315, 0x9d8f09ab, 0xd7ee9fbd, 0x8ed24dda},
    {0x83425ff8, 0x2ca5df82, 0x5a55f91e, 0xa4bfa18a, 0x3dfc1322, 0x8000e212, 0x040a1f80, 0x9081ea0c},
    {0x84419c1d, 0x40198213, 0xb9922737, 0x98e2c339, 0x88322f97, 0xe392b97a, 0x3e281704, 0x52616c49},
    {0x84191a6b, 0x411186d4, 0x01186e3f, 0x914703e9, 0x14723e11, 0x2733d910, 0x753c1127, 0x63b91277},
    {0x01208a8d, 0x138a6811, 0x70ca7418, 0x0e070191, 0x04661a12, 0x85c1c942, 0x531e9604, 0xa2018040},
    {0x0120b2a1, 0x138cc941, 0x58e48817, 0x1007c191, 0x1a701a93, 0x4641c94c, 0x581e1684, 0xc2018040},
    {0x82018040, 0x20180402, 0x01804020, 0x18040201, 0x80402018, 0x04020180, 0x40201804, 0x02018040},
    {0x84010080, 0x40100804, 0x01008040, 0x10080401, 0x00804010, 0x08040100, 0x80401008, 0x04010080},
};

// Defaults for QuarnVencCscWords when cscCustom is 0. Entries are packed as 11-bit two's
// complement, so a replacement must lie between -1024 and 1023; -52 is stored as 0x7CC. The bias
// values below have 9 bits, which gives -256 to 255.
constexpr int16_t kCscMatrix[9] = {440, -52, -94, 0, 460, 52, 0, 34, 463};
constexpr int16_t kCscBias[3] = {53, 0, 4};

// Matches CodecWord of the codec block for H.264, but differs for VP8, where the version is left
// out. The 10-bit HEVC constant already includes the depth fields 2 at bit 19 and 2 at bit 16, so
// the caller adds none.
uint32_t CodecBits1408(const Records& r) {
    const VencSharedParam& p = *r.p;
    if (r.H264()) {
        return p.profile == 77 ? 0x800000u : p.profile == 100 ? 0x1000000u : 0u;
    }
    if (r.Vp8()) {
        return 7;
    }
    if (r.Hevc()) {
        return p.bitDepth10 != 0 ? 0x920009u : 9u;
    }
    return 0;
}

uint32_t CodecByte(const Records& r) {
    return r.H264() ? 0x10 : r.Vp8() ? 0x0D : r.Hevc() ? 0x20 : 0;
}

} // namespace

// Formats from 8 upwards fall back to class 0. QuarnVencSessionScaler adds the edge-block flags to
// 0x2814 only for a nonzero class.
uint32_t QuarnVencFormatClass(uint32_t format) {
    static constexpr uint8_t kClass[8] = {0, 1, 1, 1, 2, 3, 0, 0};
    return format < 8 ? kClass[format] : 0;
}

uint32_t QuarnVencFormatFlag(uint32_t format) {
    return format == 2 || format == 4 ? 1 : format == 25 ? 2 : 0;
}

// Computes the step per axis twice: a coarse one with 18 fraction bits and a fine one with k. Each
// decimation flag takes one off the shift, which halves the source size the step is based on. For
// 3840 to 480 both horizontal flags are set, so the ratio 8 becomes a coarse step of 0x80000, that
// is 2.0.
VencScaler QuarnVencScalerSteps(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th, uint32_t sx, uint32_t sy,
                                bool decimationFromSizes, uint32_t scaleEnable, uint32_t k) {
    VencScaler s{};
    s.sw = sw;
    s.sh = sh;
    s.tw = tw;
    s.th = th;
    s.sx = sx;
    s.sy = sy;
    if (decimationFromSizes) {
        // The comparisons are strict: 1920 to 480 is exactly 4 to 1 and does not set d4x, while
        // 1928 to 480 does. The 64-bit product keeps a large target from wrapping.
        s.d4x = uint64_t{4} * tw < sw ? 1 : 0;
        s.d4y = uint64_t{4} * th < sh ? 1 : 0;
        s.d7x = uint64_t{7} * tw < sw ? 1 : 0;
        s.d7y = uint64_t{7} * th < sh ? 1 : 0;
    } else {
        // When the sizes do not decide, bits 2 to 5 of scaleEnable give the four flags directly.
        s.d4x = (scaleEnable >> 2) & 1;
        s.d4y = (scaleEnable >> 3) & 1;
        s.d7x = (scaleEnable >> 4) & 1;
        s.d7y = (scaleEnable >> 5) & 1;
    }
    // Coarse steps: the quotient, plus one when it has a fraction, at most 4.0. The product is taken in
    // 64 bits, so that the widest sources keep their step.
    const auto coarse = [](uint32_t source, uint32_t target, uint32_t shift) -> uint32_t {
        // A target of 0 yields a step of 0 instead of a division by zero.
        if (target == 0) {
            return 0;
        }
        uint64_t q = (uint64_t{source} << shift) / target;
        // This tests the 18 fraction bits of the quotient, not the remainder of the division. 1920
        // to 1280 gives 0x60000 and becomes 0x60001; 1920 to 960 gives 0x80000 and stays.
        if ((q & 0x3FFFFu) != 0) {
            ++q;
        }
        return q > 0x100000u ? 0x100000u : static_cast<uint32_t>(q);
    };
    const auto fine = [](uint32_t source, uint32_t target, uint32_t shift) -> uint32_t {
        if (target == 0) {
            return 0;
        }
        // Adding half the target rounds to the nearest value, so 1920 to 1280 with k = 22 gives
        // 0x600000. The mask keeps 27 bits; with k = 23 that leaves four integer bits, and a step
        // of 16.0 or more would wrap.
        return static_cast<uint32_t>(((uint64_t{source} << shift) + target / 2) / target) & 0x7FFFFFFu;
    };
    s.stepx = coarse(sw, tw, 18 - s.d7x - s.d4x);
    s.stepy = coarse(sh, th, 18 - s.d7y - s.d4y);
    s.finex = fine(sw, tw, k - s.d7x - s.d4x);
    s.finey = fine(sh, th, k - s.d7y - s.d4y);
    return s;
}

const uint32_t* QuarnVencFilterWords(int32_t index) {
    assert_loop(index >= 0 && index < 8 ? 1 : 0, __LINE__, kSource, nullptr);
    // The mask keeps the read inside the table even if assert_loop returns for a bad index.
    return kFilterWords[index & 7];
}

// Packs nine 11-bit matrix entries and three 9-bit bias values, 126 bits in all, into four words.
// A custom matrix and bias are taken together; there is no mix with the defaults.
void QuarnVencCscWords(const VencTuning& t, uint32_t words[4]) {
    const int16_t* matrix = t.cscCustom != 0 ? t.cscMatrix : kCscMatrix;
    const int16_t* bias = t.cscCustom != 0 ? t.cscBias : kCscBias;
    uint32_t packed[5] = {};
    int16_t index = 0;
    int16_t position = 0;
    uint32_t values[9];
    for (uint32_t i = 0; i < 9; ++i) {
        // The cast extends the sign to 32 bits, and the mask 0x7FF given to QuarnBitPack cuts it
        // to the field width.
        values[i] = static_cast<uint32_t>(matrix[i]);
    }
    QuarnBitPack(packed, values, &index, &position, 11, 9, 0x7FF);
    for (uint32_t i = 0; i < 3; ++i) {
        values[i] = static_cast<uint32_t>(bias[i]);
    }
    // index and position carry on from the matrix call, so the bias begins after 99 bits, three
    // bits into the fourth word. Resetting them would overwrite the matrix.
    QuarnBitPack(packed, values, &index, &position, 9, 3, 0x1FF);
    words[0] = packed[0];
    words[1] = packed[1];
    words[2] = packed[2];
    words[3] = packed[3] << 2; // 126 bits: the last word's string starts at its top bit
}

// table0 fills 0x2840 to 0x285C and table1 the eight registers after it. Both indexes must be 0 to
// 7, as QuarnVencFilterWords asserts.
void QuarnVencAppendFilters(QuarnVencCmdList* list, int32_t table0, int32_t table1) {
    const uint32_t* first = QuarnVencFilterWords(table0);
    const uint32_t* second = QuarnVencFilterWords(table1);
    for (uint32_t i = 0; i < 8; ++i) {
        Append(list, 0x2840 + 4 * i, first[i]);
    }
    for (uint32_t i = 0; i < 8; ++i) {
        Append(list, 0x2860 + 4 * i, second[i]);
    }
}

void QuarnVencAppendCsc(QuarnVencCmdList* list, const VencTuning& t) {
    uint32_t words[4];
    QuarnVencCscWords(t, words);
    for (uint32_t i = 0; i < 4; ++i) {
        Append(list, 0x2880 + 4 * i, words[i]);
    }
}

// A pair of windows yields four entries, kinds 1 and 0 for both halves, so four pairs give at most
// sixteen. sized selects between the call that takes a window size and the one without a limit.
void QuarnVencAppendSearchWindows(QuarnVencCmdList* list, const VencSharedParam& p, bool sized) {
    struct Pair {
        uint32_t buffer;
        uint32_t address;
        uint32_t size;
    };
    // The size index is half the buffer number: the pair {4, 4, 2} writes buffers 4 and 5 from
    // addresses 4 and 5 with the size searchWindow[2].
    const Pair pairs[4] = {{0, 0, 0}, {4, 4, 2}, {2, 2, 1}, {6, 6, 3}};
    for (const Pair& pair : pairs) {
        const uint32_t first = p.searchWindowAddr[pair.address];
        const uint32_t second = p.searchWindowAddr[pair.address + 1];
        // The first address decides for the whole pair; the second is not tested, so both must be
        // set together.
        if (first == 0) {
            continue;
        }
        const uint32_t size = p.searchWindow[pair.size];
        const uint32_t addresses[2] = {first, second};
        for (uint32_t half = 0; half < 2; ++half) {
            for (uint32_t kind : {1u, 0u}) {
                if (sized) {
                    QuarnVencCmdBuffer(5, pair.buffer + half, 0, kind, addresses[half], size, list);
                } else {
                    QuarnVencCmdBufferNoLimit(5, pair.buffer + half, 0, kind, addresses[half], list);
                }
            }
        }
    }
}

void QuarnVencSessionBlock1400(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    if (r.SingleRefOrNotP()) {
        Append(list, 0x1408,
               1u << 31 | Bit(p.pipelineMode == 2, 30) | Bit((p.lowLatency & 1) != 0, 25) |
                   (r.P()   ? 0x40u
                    : r.B() ? 0xC0u
                            : 0u) |
                   CodecBits1408(r));
    }
    // The height is not masked, so it must stay below 65536 or it would run into the width.
    Append(list, 0x140C, p.encHeight | p.encWidth << 16);
    if (p.pq_enable != 0) {
        Append(list, 0x1458, Field(p.pqStrength, 16, 0) | Field(p.pqLevel, 24, 17));
    }
    const uint32_t v141c = Bit(p.cabacEnable != 0, 31);
    // HEVC B frames leave 0x1418 out, VP8 leaves 0x141C out, and the other codecs write 0 to
    // 0x1418 and the CABAC bit to 0x141C.
    if (r.Hevc()) {
        if (!r.B()) {
            Append(list, 0x1418, Field(r.d->low_delay_b, 7, 0) | Bit(r.d->collocated_from_l0 != 0, 8));
        }
        Append(list, 0x141C, v141c);
    } else if (r.Vp8()) {
        Append(list, 0x1418, 0);
    } else {
        Append(list, 0x1418, 0);
        Append(list, 0x141C, v141c);
    }
    if (p.tilesEnable != 0) {
        Append(list, 0x1428, 1u | Field(p.tileRows, 14, 1) | Field(p.tileColumns, 30, 15));
        // A grid larger than the list ends at the first append that finds no room.
    for (uint32_t row = 0; row < p.tileRows && list->overflow == 0; ++row) {
            for (uint32_t column = 0; column < p.tileColumns && list->overflow == 0; ++column) {
                Append(list, 0x1420, column * p.tileWidth);
                Append(list, 0x1424, row * p.tileHeight);
            }
        }
    }
    // The two zeros are written only if the mode and both values are 0; otherwise neither register
    // is touched here.
    if (t.reg142cMode == 0 && t.reg142cX == 0 && t.reg142cY == 0) {
        Append(list, 0x142C, 0);
        Append(list, 0x1430, 0);
    }
    if (r.I() || (r.P() && r.d->num_ref_idx_l0 == 1)) {
        const int32_t b = r.Vp8() ? 6 : r.Vp9() ? 8 : 4;
        // Packs the lower bound in the low half and the upper bound in the high half, both as
        // 16-bit two's complement. A range of 64 with b = 4 gives -60 and 60, that is 0x003CFFC4.
        const auto window = [b](uint32_t range) {
            const int32_t x = static_cast<int32_t>(range);
            return Low16(b - x) | Low16(x - b) << 16;
        };
        Append(list, 0x1434, window(t.pSearchRangeX));
        Append(list, 0x1438, window(t.pSearchRangeY));
    }
    const uint32_t codecByte = CodecByte(r);
    // The multiplication copies the codec byte into all four bytes: HEVC gives 0x20202020.
    Append(list, 0x143C, codecByte * 0x01010101u);
    if (r.Hevc()) {
        if (t.specialMode == 16 || r.I()) {
            const uint32_t value = t.specialMode == 16 ? t.specialValue : 0x100;
            for (uint32_t reg = 0x1440; reg <= 0x1454; reg += 4) {
                Append(list, reg, value);
            }
        }
    } else {
        Append(list, 0x1440, 0x7FFFFFFF);
        Append(list, 0x1444, 0x7FFFFFFF);
        if (!r.B()) {
            for (uint32_t reg = 0x1448; reg <= 0x1454; reg += 4) {
                Append(list, reg, 0x7FFFFFFF);
            }
        }
    }
    for (uint32_t i = 0; i < p.tileColumns && p.tilesEnable != 0; ++i) {
        Append(list, 0x14A8 + 4 * i, 0);
    }
    // Without mbRcEnable the base is 0x14, or 0x1C when sliceModeLive is 2; with it the base is
    // 0x5E. Bit 3 is therefore conditional in the first case and fixed in the second.
    uint32_t v1460 = t.mbRcEnable == 0 ? (1u << 2 | Bit(p.sliceModeLive == 2, 3) | 1u << 4)
                                       : (1u << 2 | 1u << 3 | 1u << 4 | 1u << 6 | 1u << 1);
    v1460 |= Bit(p.rcFrameMode != 0, 5) | Bit(t.irModeCode != 0, 7) | Bit((t.reg1460Flag & 1) != 0, 10) |
             Bit(t.reg1828Sel > 0, 13);
    if (!r.I()) {
        v1460 |= 1u | (t.reg2404Mode == 3 ? 1u << 12 : t.reg2404Mode > 0 ? 1u << 11 : 0u);
    }
    Append(list, 0x1460, v1460);
}

void QuarnVencSessionScaler(const Records& r, QuarnVencCmdList* list) {
    const VencSharedParam& p = *r.p;
    const VencTuning& t = *r.t;
    const bool ds = p.vpssDsRotation != 0;
    uint32_t sw = ds ? p.dsOutWidth : p.cropWidth;
    uint32_t sh = ds ? p.dsOutHeight : p.cropHeight;
    // An odd rotateCode, or HostRotates90() on the ds path, swaps the source sides before they are
    // compared with the target. Swapping later would give wrong scale flags and steps.
    if (ds ? r.HostRotates90() : (t.rotateCode & 1) != 0) {
        const uint32_t w = sw;
        sw = sh;
        sh = w;
    }
    const uint32_t tw = ds ? p.dsWorkWidth : p.outputWidth;
    const uint32_t th = ds ? p.dsWorkHeight : p.outputHeight;
    uint32_t sx = sw != tw || (t.vpssScaleEnable & 1) != 0 ? 1 : 0;
    uint32_t sy = sh != th || (t.vpssScaleEnable & 2) != 0 ? 1 : 0;
    // On the ds path the scale flags are cleared even if the sizes differ, though the steps are
    // still computed from those sizes.
    if (ds) {
        sx = sy = 0;
    }
    // The sizes decide the decimation flags unless vpssScaleEnable has a bit from 2 upwards set;
    // the ds path uses the sizes in either case.
    const VencScaler s = QuarnVencScalerSteps(sw, sh, tw, th, sx, sy, t.vpssScaleEnable < 4 || ds,
                                              t.vpssScaleEnable, r.Hevc() ? 23 : 22);
    Append(list, 0x2810,
           1u | Field(t.cscMode, 2, 1) | Field((t.ppMode2810 & 0xF) | 0xC, 6, 3) | Bit(s.sx != 0, 7) |
               Bit(s.sy != 0, 8) | Bit(s.d7x != 0, 9) | Bit(s.d7y != 0, 10) |
               Bit((t.rotateCode & 1) != 0, 11) | Bit(sw > 1279, 12));
    // Number of tile columns, rounded up: 1920 with tiles of 640 gives 3, and 1921 gives 4. A tile
    // width of 0 gives 0 rather than a division by zero. With one column, 0x2818 takes the target
    // width in place of the tile width.
    const uint32_t n = p.tileWidth != 0 ? (tw + p.tileWidth - 1) / p.tileWidth : 0;
    Append(list, 0x2818,
           Bit((p.bitDepth10 & 1) != 0, 0) | 1u << 1 | Bit(r.Hevc(), 2) |
               Field(s.d4x != 0 || s.d4y != 0 ? 2 : 1, 5, 4) | Bit(s.d4x != 0, 6) | Bit(s.d4y != 0, 7) |
               Field(n, 11, 8) | Field(n == 1 ? tw : p.tileWidth, 24, 12) | Bit((t.ppFlag2818 & 1) != 0, 25));
    const uint32_t tileSource = p.tileWidth * sw;
    // The tile width mapped back to the source, with 18 fraction bits less the decimation shifts,
    // rounded to nearest. Tiles of 640 at 3840 to 1920 cover 1280 source pixels, so the value is
    // 1280 << 18, or 0x14000000.
    Append(list, 0x28BC,
           tw == 0 ? 0u
                   : static_cast<uint32_t>(((uint64_t{tileSource} << (18 - s.d7x - s.d4x)) + tw / 2) / tw));
    Append(list, 0x28C0, Field(tw, 13, 0) | Field(th, 29, 16));
    Append(list, 0x281C, Size16(sw, sh));
    Append(list, 0x2820, s.stepx & 0x1FFFFFu);
    Append(list, 0x282C, s.stepy & 0x1FFFFFu);
    Append(list, 0x2838, Field(t.ppReg2838[0], 9, 0) | Field(t.ppReg2838[1], 25, 16));
    Append(list, 0x283C, Field(t.ppReg2838[2], 9, 0) | Field(t.ppReg2838[3], 25, 16));
    Append(list, 0x2898, s.finex);
    Append(list, 0x289C, s.finey);
    uint32_t v2814 = p.inputBitDepth10 == 0 && p.bitDepth10 == 1   ? 3u
                     : p.inputBitDepth10 == 0 && p.bitDepth10 == 0 ? 2u
                                                                   : 2u | (p.inputBitDepth10 & 1u);
    bool conversion = t.cscMode != 0 || t.rotateCode != 0 || sw > 2 * tw || sh > 2 * th;
    // This overrides the test above: in ppPhaseMode 1 with equal sizes and no scaling, bit 4 is
    // dropped even when cscMode or rotateCode had asked for it.
    if (t.ppPhaseMode == 1 && ((s.sx == 0 && s.sy == 0) || ds) && sw == tw && sh == th) {
        conversion = false;
    }
    v2814 |= Bit(conversion, 4);
    if (QuarnVencFormatClass(p.inputFormat) != 0) {
        const uint32_t block = r.Hevc() ? 32 : 16;
        // The source side is halved first when its d7 flag is set. The fine and coarse steps
        // passed here must be the ones written to the registers above, so that the flags fit the
        // programmed scaling.
        v2814 |= Field(QuarnVencEdgeBlockEmptyFlags(static_cast<int32_t>(sw >> s.d7x),
                                                    static_cast<int32_t>(p.outputWidth), block, s.d4x, s.sx,
                                                    s.finex, s.stepx),
                       6, 5) |
                 Field(QuarnVencEdgeBlockEmptyFlags(static_cast<int32_t>(sh >> s.d7y),
                                                    static_cast<int32_t>(p.outputHeight), block, s.d4y, s.sy,
                                                    s.finey, s.stepy),
                       8, 7);
    }
    Append(list, 0x2814, v2814);
    // The ds path uses table 0 for both filters and ignores the tuning's selection.
    QuarnVencAppendFilters(list, ds ? 0 : t.ppFilterSel0, ds ? 0 : t.ppFilterSel1);
    if (t.cscMode == 1) {
        QuarnVencAppendCsc(list, t);
    }
    QuarnVencAppendSearchWindows(list, p, true);
}

/*
 * Turns a picture into H.264 slice data made of raw and skipped macroblocks. The first constructor
 * runs analyse(), which leaves the decisions in pcm_, the filter's data in filter_ and the samples
 * before deblocking in recon_; the second takes the decisions ready-made. write_slice() codes a
 * range from pcm_ and the input samples. assign_slices() must come before finish(), whose filter
 * reads the slice numbers and settings it stores. finish() filters recon_ in place, so a second
 * call would filter filtered samples again.
 */
#include "h264_slice_coder.h"

#include <algorithm>
#include <utility>

#include "cabac_encoder.h"

namespace codecsim {

namespace {

// CABAC (m, n) of the contexts the coder uses (H.264 Tables 9-12 to 9-14): ctxIdx 0-10 for every
// slice kind, 11-39 by cabac_init_idc.
constexpr int8_t kIntraInit[11][2] = {{20, -15},  {2, 54},    {3, 74},  {20, -15}, {2, 54}, {3, 74},
                                      {-28, 127}, {-23, 104}, {-6, 53}, {-1, 54},  {7, 51}};
// The first index is cabac_init_idc, and entry i belongs to ctxIdx 11 + i.
constexpr int8_t kInterInit[3][29][2] = {
    {{23, 33},  {23, 2},  {21, 0},   {1, 9},     {0, 49},    {-37, 118}, {5, 57},   {-13, 78},
     {-11, 65}, {1, 62},  {12, 49},  {-4, 73},   {17, 50},   {18, 64},   {9, 43},   {29, 0},
     {26, 67},  {16, 90}, {9, 104},  {-46, 127}, {-20, 104}, {1, 67},    {-13, 78}, {-11, 65},
     {1, 62},   {-6, 86}, {-17, 95}, {-6, 61},   {9, 45}},
    {{22, 25},  {34, 0},  {16, 0},   {-2, 9},    {4, 41},    {-29, 118}, {2, 65},  {-6, 71},
     {-13, 79}, {5, 52},  {9, 50},   {-3, 70},   {10, 54},   {26, 34},   {19, 22}, {40, 0},
     {57, 2},   {41, 36}, {26, 69},  {-45, 127}, {-15, 101}, {-4, 76},   {-6, 71}, {-13, 79},
     {5, 52},   {6, 69},  {-13, 90}, {0, 52},    {8, 43}},
    {{29, 16},   {25, 0},  {14, 0},   {-10, 51},  {-3, 62},   {-27, 99}, {26, 16}, {-4, 85},
     {-24, 102}, {5, 57},  {6, 57},   {-17, 73},  {14, 57},   {20, 40},  {20, 10}, {29, 0},
     {54, 0},    {37, 42}, {12, 97},  {-32, 127}, {-22, 117}, {-2, 74},  {-4, 85}, {-24, 102},
     {5, 57},    {-6, 93}, {-14, 88}, {-6, 44},   {4, 55}}};

// Intra types follow the inter types in P and B numbering, so I_PCM's 25 moves up by 5 and by 23.
constexpr uint32_t kPcmMbType[3] = {25, 30, 48}; // I_PCM in I, P and B slices (ue(v) codes)

} // namespace

// The input is held by reference and must outlive the coder, since write_slice() and finish() read
// it again; the references are read only during construction. Width and height must be multiples
// of 16, as a remainder would be cut off by the divisions. The macroblock dimensions must stay
// declared ahead of the vectors sized from them.
H264SliceCoder::H264SliceCoder(const H264CodingSetup& setup, const Picture420& input, uint32_t visibleWidth,
                               uint32_t visibleHeight, const Picture420* ref0, const Picture420* ref1)
    : setup_(setup), input_(input), visibleWidth_(visibleWidth), visibleHeight_(visibleHeight), ref0_(ref0),
      ref1_(ref1), mbWidth_(input.width / 16), mbHeight_(input.height / 16), pcm_(mbWidth_ * mbHeight_),
      filter_(mbWidth_ * mbHeight_), recon_(input.width, input.height) {
    // Averaging a reference with itself returns it unchanged, so B prediction needs no case for a
    // single reference. This comes before the next test, which handles both being null.
    if (setup_.kind == SliceKind::B && ref1_ == nullptr) {
        ref1_ = ref0_;
    }
    if (setup_.kind != SliceKind::I && ref0_ == nullptr) {
        setup_.kind = SliceKind::I; // nothing to predict from: the caller reports it
    }
    // analyse() increments these per-row counters by index, so they must exist first.
    stats_.pcmPerRow.assign(mbHeight_, 0);
    analyse();
}

// Nothing is analysed here: recon_ and the statistics keep their defaults, so finish() has no
// picture to work on. The slice kind stays as given although the references are null, because
// writing slices never predicts. The samples must outlive the coder.
H264SliceCoder::H264SliceCoder(const H264CodingSetup& setup, const Picture420& samples,
                               std::vector<uint8_t> pcm)
    : setup_(setup), input_(samples), visibleWidth_(samples.width), visibleHeight_(samples.height),
      ref0_(nullptr), ref1_(nullptr), mbWidth_(samples.width / 16), mbHeight_(samples.height / 16),
      pcm_(std::move(pcm)), filter_(mbWidth_ * mbHeight_) {
    // A short flag vector is filled up with 0, meaning skipped, and surplus flags are dropped, so
    // each macroblock has one.
    pcm_.resize(mb_count());
}

void H264SliceCoder::predict(uint32_t mb, uint8_t* luma, uint8_t* cb, uint8_t* cr) const {
    const uint32_t mx = mb % mbWidth_, my = mb / mbWidth_;
    const uint32_t w = input_.width, cw = w / 2;
    auto sample = [](const Picture420* ref, int plane, uint32_t index) -> int {
        return plane < 0 ? ref->y[index] : ref->chroma(plane)[index];
    };
    auto fill = [&](int plane, uint8_t* out, uint32_t size, uint32_t stride, uint32_t x0, uint32_t y0) {
        for (uint32_t y = 0; y < size; ++y) {
            for (uint32_t x = 0; x < size; ++x) {
                const uint32_t index = (y0 + y) * stride + x0 + x;
                int value = 128;
                if (setup_.kind == SliceKind::P) {
                    value = sample(ref0_, plane, index);
                } else if (setup_.kind == SliceKind::B) {
                    value = (sample(ref0_, plane, index) + sample(ref1_, plane, index) + 1) >> 1;
                }
                out[y * size + x] = static_cast<uint8_t>(value);
            }
        }
    };
    fill(-1, luma, 16, w, mx * 16, my * 16);
    fill(0, cb, 8, cw, mx * 8, my * 8);
    fill(1, cr, 8, cw, mx * 8, my * 8);
}

void H264SliceCoder::analyse() {
    const uint32_t w = input_.width, cw = w / 2;
    for (uint32_t mb = 0; mb < mb_count(); ++mb) {
        const uint32_t mx = mb % mbWidth_, my = mb / mbWidth_;
        uint8_t pred[3][256];
        predict(mb, pred[0], pred[1], pred[2]);
        // Holds the largest result over the 24 blocks; -1 lies below any valid QP. At QP 26 a
        // largest result of 26 makes the macroblock PCM, and 25 leaves it skipped.
        int threshold = -1;
        // Sixteen luma blocks, then four blocks of each chroma plane.
        for (int block = 0; block < 24; ++block) {
            const int plane = block < 16 ? -1 : (block - 16) / 4;
            const int local = block < 16 ? block : (block - 16) % 4;
            const uint32_t size = plane < 0 ? 16 : 8;
            // Blocks go in raster order within their plane: luma block 6 starts at x 8, y 4. Block
            // 21 is block 1 of the second chroma plane, at x 4, y 0.
            const uint32_t bx = static_cast<uint32_t>(local % (size / 4)) * 4;
            const uint32_t by = static_cast<uint32_t>(local / (size / 4)) * 4;
            int32_t residual[16];
            for (uint32_t y = 0; y < 4; ++y) {
                for (uint32_t x = 0; x < 4; ++x) {
                    const uint32_t px = (plane < 0 ? mx * 16 : mx * 8) + bx + x;
                    const uint32_t py = (plane < 0 ? my * 16 : my * 8) + by + y;
                    const int in = plane < 0 ? input_.y[py * w + px] : input_.chroma(plane)[py * cw + px];
                    residual[y * 4 + x] = in - pred[plane + 1][(by + y) * size + bx + x];
                }
            }
            threshold = std::max(threshold, MeasureResidualBlock(residual, plane >= 0, setup_.qp, stats_));
        }
        const bool pcm = setup_.kind == SliceKind::I || threshold >= setup_.qp;
        pcm_[mb] = pcm ? 1 : 0;
        // The deblocking filter needs QP 0 for PCM, unlike the QP sum below, which counts the
        // slice QP for both kinds.
        filter_[mb].intra = pcm;
        filter_[mb].qp = pcm ? 0 : setup_.qp;
        // The reconstruction: the input for PCM, the prediction for skipped macroblocks.
        for (uint32_t y = 0; y < 16; ++y) {
            for (uint32_t x = 0; x < 16; ++x) {
                const uint32_t index = (my * 16 + y) * w + mx * 16 + x;
                recon_.y[index] = pcm ? input_.y[index] : pred[0][y * 16 + x];
            }
        }
        for (int plane = 0; plane < 2; ++plane) {
            for (uint32_t y = 0; y < 8; ++y) {
                for (uint32_t x = 0; x < 8; ++x) {
                    const uint32_t index = (my * 8 + y) * cw + mx * 8 + x;
                    recon_.chroma(plane)[index] =
                        pcm ? input_.chroma(plane)[index] : pred[plane + 1][y * 8 + x];
                }
            }
        }
        if (pcm) {
            ++stats_.pcmMbs;
            ++stats_.pcmPerRow[my];
        } else {
            ++stats_.skipMbs;
        }
        // An I_PCM macroblock carries no mb_qp_delta: its QP_Y is the predicted one, the slice's.
        stats_.qpSum += static_cast<uint64_t>(setup_.qp);
    }
}

// A neighbour counts when it lies inside the picture and not before the slice's first macroblock.
// Only left and upper neighbours are asked for, so there is no check for the right border or for
// later macroblocks. At width 10 with a slice from 15, macroblock 22 has its left neighbour 21 but
// not 12 above; macroblock 20 has no left neighbour, though 19 is in the slice.
bool H264SliceCoder::available(uint32_t mb, int dx, int dy, uint32_t firstMb) const {
    const int mx = static_cast<int>(mb % mbWidth_) + dx, my = static_cast<int>(mb / mbWidth_) + dy;
    if (mx < 0 || my < 0) {
        return false;
    }
    return static_cast<uint32_t>(my) * mbWidth_ + static_cast<uint32_t>(mx) >= firstMb;
}

// Appends 384 bytes: luma, then the two chroma planes, each in raster order. The caller must have
// aligned the RBSP to a byte.
void H264SliceCoder::put_pcm_samples(RbspBits& rbsp, uint32_t mb) const {
    const uint32_t mx = mb % mbWidth_, my = mb / mbWidth_;
    const uint32_t w = input_.width, cw = w / 2;
    for (uint32_t y = 0; y < 16; ++y) {
        for (uint32_t x = 0; x < 16; ++x) {
            rbsp.put(input_.y[(my * 16 + y) * w + mx * 16 + x], 8);
        }
    }
    for (int plane = 0; plane < 2; ++plane) {
        for (uint32_t y = 0; y < 8; ++y) {
            for (uint32_t x = 0; x < 8; ++x) {
                rbsp.put(input_.chroma(plane)[(my * 8 + y) * cw + mx * 8 + x], 8);
            }
        }
    }
}

// Ten macroblocks with sliceMbs 4 give first macroblocks 0, 4 and 8, the last slice holding two. A
// picture without macroblocks gives an empty list. The settings are copied into filter_ because
// the filter sees only that vector.
std::vector<uint32_t> H264SliceCoder::assign_slices(uint32_t sliceMbs) {
    std::vector<uint32_t> firsts;
    const uint32_t size = sliceMbs == 0 ? mb_count() : sliceMbs;
    for (uint32_t first = 0; first < mb_count(); first += size) {
        for (uint32_t mb = first; mb < std::min(first + size, mb_count()); ++mb) {
            filter_[mb].slice = static_cast<int>(firsts.size());
            filter_[mb].disableIdc = setup_.disableDeblocking;
            filter_[mb].offsetA = setup_.alphaOffset;
            filter_[mb].offsetB = setup_.betaOffset;
        }
        firsts.push_back(first);
    }
    return firsts;
}

uint64_t H264SliceCoder::write_slice(RbspBits& rbsp, uint32_t firstMb, uint32_t count) {
    const uint64_t before = rbsp.bit_count();
    // Cuts the range at the picture's end. The comparison guards the unsigned subtraction: a
    // firstMb past the end gives 0 instead of a huge count, and an empty slice is still closed.
    count = std::min(count, mb_count() > firstMb ? mb_count() - firstMb : 0u);
    if (setup_.cabac) {
        code_cabac(rbsp, firstMb, count);
    } else {
        code_cavlc(rbsp, firstMb, count);
    }
    return rbsp.bit_count() - before;
}

// Skipped macroblocks are only counted; in P and B slices the count goes out before each PCM
// macroblock, even when it is 0. Skip, skip, PCM, skip in a P slice becomes ue(2), ue(30),
// alignment, samples, ue(1) and the trailing bits.
void H264SliceCoder::code_cavlc(RbspBits& rbsp, uint32_t firstMb, uint32_t count) {
    const uint32_t mbType = kPcmMbType[static_cast<int>(setup_.kind)];
    uint32_t run = 0;
    for (uint32_t mb = firstMb; mb < firstMb + count; ++mb) {
        if (pcm_[mb] == 0) {
            ++run;
            continue;
        }
        if (setup_.kind != SliceKind::I) {
            rbsp.put_ue(run);
            run = 0;
        }
        rbsp.put_ue(mbType);
        rbsp.align_zero(); // pcm_alignment_zero_bit
        put_pcm_samples(rbsp, mb);
    }
    // A slice that ends in PCM must not get a closing zero run, which a decoder would read as more
    // data.
    if (run > 0) {
        rbsp.put_ue(run);
    }
    rbsp.trailing_bits();
}

void H264SliceCoder::code_cabac(RbspBits& rbsp, uint32_t firstMb, uint32_t count) {
    rbsp.align_one(); // cabac_alignment_one_bit
    CabacContext ctx[40];
    for (int i = 0; i < 11; ++i) {
        ctx[i] = CabacContext::from(kIntraInit[i][0], kIntraInit[i][1], setup_.qp);
    }
    if (setup_.kind != SliceKind::I) {
        const int idc = std::clamp(setup_.cabacInitIdc, 0, 2);
        for (int i = 0; i < 29; ++i) {
            ctx[11 + i] = CabacContext::from(kInterInit[idc][i][0], kInterInit[idc][i][1], setup_.qp);
        }
    }
    CabacEncoder coder(rbsp);
    coder.start();
    // condTermFlagN: the neighbour is in the slice and not skipped (every coded macroblock is I_PCM,
    // which counts for the I-slice mb_type too).
    auto term = [&](uint32_t mb, int dx, int dy) -> unsigned {
        if (!available(mb, dx, dy, firstMb)) {
            return 0;
        }
        const uint32_t n = mb + static_cast<uint32_t>(dy * static_cast<int>(mbWidth_) + dx);
        return pcm_[n] != 0 ? 1u : 0u;
    };
    for (uint32_t mb = firstMb; mb < firstMb + count; ++mb) {
        // inc is 0 to 2, the number of PCM neighbours at the left and above, and picks one of
        // three adjacent contexts.
        const unsigned inc = term(mb, -1, 0) + term(mb, 0, -1);
        const bool pcm = pcm_[mb] != 0;
        switch (setup_.kind) {
        case SliceKind::I:
            // Bin 1 says that the type is not I_NxN; the terminate bin below then selects I_PCM.
            coder.encode(ctx[3 + inc], 1);
            break;
        case SliceKind::P:
            coder.encode(ctx[11 + inc], pcm ? 0 : 1); // mb_skip_flag
            if (pcm) {
                coder.encode(ctx[14], 1); // intra prefix
                coder.encode(ctx[17], 1); // suffix bin 0: not I_NxN
            }
            break;
        case SliceKind::B:
            coder.encode(ctx[24 + inc], pcm ? 0 : 1);
            if (pcm) {
                // 111101 is the prefix that announces an intra type in a B slice. Only its first
                // bin depends on the neighbours, so the -1 in kContext is never used as an index.
                static constexpr unsigned kPrefix[6] = {1, 1, 1, 1, 0, 1};
                static constexpr int kContext[6] = {-1, 30, 31, 32, 32, 32};
                for (int i = 0; i < 6; ++i) {
                    coder.encode(ctx[i == 0 ? 27 + static_cast<int>(inc) : kContext[i]], kPrefix[i]);
                }
                coder.encode(ctx[32], 1);
            }
            break;
        }
        if (pcm) {
            coder.terminate(1); // I_PCM: the engine is flushed
            rbsp.align_zero();  // pcm_alignment_zero_bit
            put_pcm_samples(rbsp, mb);
            // Restarts the arithmetic coder after the raw bytes. The contexts are not set up
            // again: their adapted states carry on into the next macroblock.
            coder.start();
        }
        const bool last = mb + 1 == firstMb + count;
        // This flag follows each macroblock, PCM ones included, so the coder must be running again
        // by now.
        coder.terminate(last ? 1 : 0); // end_of_slice_flag
    }
    if (count == 0) {
        // Without macroblocks the loop has sent no final flag, so the flush that supplies the stop
        // bit has to happen here.
        coder.terminate(1);
    }
    // The flush's last bit is the rbsp_stop_one_bit.
    rbsp.align_zero();
}

// The error is measured after deblocking and over the visible area only, so padding does not
// count.
const Picture420& H264SliceCoder::finish() {
    DeblockH264(recon_, filter_, mbWidth_);
    stats_.sse = VisibleSse(input_, recon_, visibleWidth_, visibleHeight_);
    return recon_;
}

} // namespace codecsim

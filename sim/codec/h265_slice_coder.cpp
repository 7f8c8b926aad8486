/*
 * Codes a frame in 32 x 32 blocks that are skipped, PCM or planar intra, without any residual. The
 * first constructor lays out the tile scan and chooses each block's mode; assign_slices then sets
 * the slice starts and reconstructs the blocks in decoding order, and finish deblocks the result
 * and measures the error. write_slice turns the stored modes into CABAC slice data and changes
 * nothing in the coder. Modes, slices and tiles are stored by raster address, whereas slice starts
 * and the loops over a slice use tile-scan addresses.
 */
#include "h265_slice_coder.h"

#include <algorithm>

#include "cabac_encoder.h"

namespace codecsim {

namespace {

// The contexts the coder uses, with their initValue by initType (H.265 Tables 9-5 to 9-37).
enum Ctx : int {
    // The order of these names is the column order of kInit, so the two must change together.
    SaoMerge,
    SaoTypeIdx,
    SplitCu,
    TransquantBypass,
    // Three contexts in a row: the number of skipped neighbours, 0..2, is added to this one.
    CuSkip0,
    CuSkip1,
    CuSkip2,
    MergeIdx,
    PredMode,
    PrevIntraLuma,
    IntraChroma,
    SplitTransform,
    // cbf_luma uses context increment 1 at transform depth 0, the only depth coded here.
    CbfLuma1,
    CbfChroma0,
    CtxCount
};
constexpr uint8_t kInit[3][CtxCount] = {
    {153, 200, 139, 154, 154, 154, 154, 154, 154, 184, 63, 153, 141, 94},
    {153, 185, 107, 154, 197, 185, 201, 122, 149, 154, 152, 124, 111, 149},
    {153, 160, 107, 154, 197, 185, 201, 137, 134, 183, 152, 224, 111, 149},
};

// The high four bits give the slope over QP and the low four the offset. For 154 they are 9 and
// 10, so m is 0 and n is 64: a start that does not depend on the QP.
CabacContext FromInitValue(int initValue, int qp) {
    const int m = (initValue >> 4) * 5 - 45;
    const int n = ((initValue & 15) << 3) - 16;
    return CabacContext::from(m, n, qp);
}

} // namespace

// Prepares a coder for a full encode: when it returns, all modes are fixed, but there are no
// slices and no reconstruction yet.
H265SliceCoder::H265SliceCoder(const H265CodingSetup& setup, const Picture420& input, uint32_t visibleWidth,
                               uint32_t visibleHeight, const Picture420* ref0, const Picture420* ref1)
    : setup_(setup), input_(input), visibleWidth_(visibleWidth), visibleHeight_(visibleHeight), ref0_(ref0),
      ref1_(ref1), ctbWidth_(input.width / CTB), ctbHeight_(input.height / CTB), modes_(ctb_count()),
      sliceOf_(ctb_count()), recon_(input.width, input.height) {
    // A B frame with a single reference predicts from it twice, and the average of two equal
    // samples is that sample.
    if (setup_.kind == SliceKind::B && ref1_ == nullptr) {
        ref1_ = ref0_;
    }
    if (setup_.kind != SliceKind::I && ref0_ == nullptr) {
        setup_.kind = SliceKind::I; // nothing to predict from: the caller reports it
    }
    stats_.pcmPerRow.assign(ctbHeight_, 0);
    build_tile_scan();
    analyse();
}

// Zero-motion prediction: the samples at the same position in the reference, or for B the average
// of both references rounded up, so 100 and 103 give 102. Plane -1 is luma, 0 and 1 are the chroma
// planes, and x, y and size count samples of that plane. ref0_ must not be null.
void H265SliceCoder::inter_prediction(int plane, uint32_t x, uint32_t y, uint32_t size, uint8_t* out) const {
    const uint32_t stride = plane < 0 ? input_.width : input_.width / 2;
    auto sample = [&](const Picture420* ref, uint32_t index) -> int {
        return plane < 0 ? ref->y[index] : ref->chroma(plane)[index];
    };
    for (uint32_t j = 0; j < size; ++j) {
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t index = (y + j) * stride + x + i;
            int value = sample(ref0_, index);
            if (setup_.kind == SliceKind::B) {
                value = (value + sample(ref1_, index) + 1) >> 1;
            }
            out[j * size + i] = static_cast<uint8_t>(value);
        }
    }
}

// Sets up a coder for writing slices from modes that are already decided. It makes no analysis,
// has no references and leaves recon_ without a size, so only use_slices and write_slice are meant
// to follow it.
H265SliceCoder::H265SliceCoder(const H265CodingSetup& setup, const Picture420& samples,
                               std::vector<Mode> modes)
    : setup_(setup), input_(samples), visibleWidth_(samples.width), visibleHeight_(samples.height),
      ref0_(nullptr), ref1_(nullptr), ctbWidth_(samples.width / CTB), ctbHeight_(samples.height / CTB),
      modes_(std::move(modes)), sliceOf_(ctb_count()) {
    // Modes missing at the end become Skip, and surplus ones are dropped.
    modes_.resize(ctb_count(), Mode::Skip);
    build_tile_scan();
}

// Visits the tiles row by row and the blocks inside each tile in raster order, and records the
// mapping both ways. With 4 x 2 blocks and two tile columns of width 2, tsToRs_ becomes 0, 1, 4,
// 5, 2, 3, 6, 7, and rsToTs_[4] is 2.
void H265SliceCoder::build_tile_scan() {
    // Column and row boundaries in blocks (H.265 6.5.1 with explicit spacing).
    auto bounds = [](uint32_t count, uint32_t size, uint32_t total) {
        std::vector<uint32_t> b{0};
        // The last tile takes what remains: count 3, size 4 and total 10 give 0, 4, 8, 10. A size
        // of 0 gives one tile over the whole length.
        for (uint32_t i = 1; i < count && size != 0 && i * size < total; ++i) {
            b.push_back(i * size);
        }
        b.push_back(total);
        return b;
    };
    const std::vector<uint32_t> cols = bounds(setup_.tileColumns, setup_.tileWidth, ctbWidth_);
    const std::vector<uint32_t> rows = bounds(setup_.tileRows, setup_.tileHeight, ctbHeight_);
    tsToRs_.clear();
    tileStart_.clear();
    tileOf_.assign(ctb_count(), 0);
    rsToTs_.assign(ctb_count(), 0);
    uint32_t tile = 0;
    for (std::size_t r = 0; r + 1 < rows.size(); ++r) {
        for (std::size_t c = 0; c + 1 < cols.size(); ++c, ++tile) {
            for (uint32_t y = rows[r]; y < rows[r + 1]; ++y) {
                for (uint32_t x = cols[c]; x < cols[c + 1]; ++x) {
                    const uint32_t rs = y * ctbWidth_ + x;
                    // Indexed by tile-scan address, unlike tileOf_, which is indexed by raster
                    // address.
                    tileStart_.push_back(y == rows[r] && x == cols[c] ? 1 : 0);
                    rsToTs_[rs] = static_cast<uint32_t>(tsToRs_.size());
                    tsToRs_.push_back(rs);
                    tileOf_[rs] = tile;
                }
            }
        }
    }
}

void H265SliceCoder::analyse() {
    const uint32_t w = input_.width, cw = w / 2;
    for (uint32_t ctb = 0; ctb < ctb_count(); ++ctb) {
        const uint32_t cx = ctb % ctbWidth_, cy = ctb / ctbWidth_;
        bool intra = setup_.kind == SliceKind::I;
        if (!intra) {
            // The residual against the merge prediction, in 4x4 blocks of each plane.
            static thread_local uint8_t pred[CTB * CTB];
            for (int plane = -1; plane < 2; ++plane) {
                const uint32_t size = plane < 0 ? CTB : CTB / 2;
                const uint32_t x0 = cx * size, y0 = cy * size;
                inter_prediction(plane, x0, y0, size, pred);
                // Holds the largest value measured in the plane, so a single 4x4 block is enough
                // to make the whole 32 x 32 block intra.
                int threshold = -1;
                for (uint32_t by = 0; by < size; by += 4) {
                    for (uint32_t bx = 0; bx < size; bx += 4) {
                        int32_t residual[16];
                        for (uint32_t j = 0; j < 4; ++j) {
                            for (uint32_t i = 0; i < 4; ++i) {
                                const uint32_t index = (y0 + by + j) * (plane < 0 ? w : cw) + x0 + bx + i;
                                const int in = plane < 0 ? input_.y[index] : input_.chroma(plane)[index];
                                residual[j * 4 + i] = in - pred[(by + j) * size + bx + i];
                            }
                        }
                        // No early exit once a plane has decided: every 4x4 block of all three
                        // planes is measured, with stats_ passed along each time.
                        threshold = std::max(threshold,
                                             MeasureResidualBlock(residual, plane >= 0, setup_.qp, stats_));
                    }
                }
                intra = intra || threshold >= setup_.qp;
            }
        }
        if (!intra) {
            modes_[ctb] = Mode::Skip;
        } else {
            // PCM next to skipped blocks would need the deblocking filter's PCM rule in P and B pictures.
            const bool pcm = setup_.pcm && (setup_.kind == SliceKind::I || !setup_.deblocking);
            modes_[ctb] = pcm ? Mode::Pcm : Mode::Planar;
        }
    }
}

// Tells whether intra prediction of block ctb may use the sample at luma position (x, y). The
// coordinates are signed because neighbours of the first row and column lie at -1.
bool H265SliceCoder::sample_available(uint32_t ctb, int x, int y) const {
    if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= input_.width ||
        static_cast<uint32_t>(y) >= input_.height) {
        return false;
    }
    const uint32_t n = static_cast<uint32_t>(y) / CTB * ctbWidth_ + static_cast<uint32_t>(x) / CTB;
    // Tile-scan order decides what is already decoded, and the comparison also excludes the block
    // itself.
    if (rsToTs_[n] >= rsToTs_[ctb] || !same_slice_and_tile(n, ctb)) {
        return false; // not yet decoded, or in another slice or tile
    }
    // Under constrained intra prediction, samples of skipped blocks count as missing, since they
    // come from inter prediction.
    return !setup_.constrainedIntra || modes_[n] != Mode::Skip;
}

// Predicts one plane of a block from its reconstructed neighbours and writes the result into
// recon_. With no residual coded, the prediction is the final block. The neighbours must be
// reconstructed but not yet deblocked, so this belongs between the slice assignment and finish.
void H265SliceCoder::intra_planar(int plane, uint32_t ctb) {
    const uint32_t n = plane < 0 ? CTB : CTB / 2;
    const int scale = plane < 0 ? 1 : 2; // luma samples per sample of the plane
    const uint32_t stride = plane < 0 ? recon_.width : recon_.width / 2;
    uint8_t* samples = plane < 0 ? recon_.y.data() : recon_.chroma(plane).data();
    const int x0 = static_cast<int>((ctb % ctbWidth_) * n), y0 = static_cast<int>((ctb / ctbWidth_) * n);
    // Reference samples in the order of their substitution: left column bottom up (y = 2n-1 .. -1), then
    // the top row left to right (x = 0 .. 2n-1).
    const int count = static_cast<int>(4 * n + 1);
    std::vector<int> ref(static_cast<std::size_t>(count));
    std::vector<bool> known(static_cast<std::size_t>(count));
    // For n = 32, k 0 is (-1, 63), k 63 is (-1, 0), k 64 the corner (-1, -1), k 65 is (0, -1) and
    // k 128 is (63, -1).
    auto position = [&](int k, int& x, int& y) {
        if (k <= static_cast<int>(2 * n)) {
            x = -1;
            y = static_cast<int>(2 * n) - 1 - k;
        } else {
            x = k - static_cast<int>(2 * n) - 1;
            y = -1;
        }
    };
    bool any = false;
    for (int k = 0; k < count; ++k) {
        int x = 0, y = 0;
        position(k, x, y);
        const int px = x0 + x, py = y0 + y;
        // Availability is judged in luma coordinates, so chroma positions are doubled.
        known[k] = sample_available(ctb, px * scale, py * scale);
        if (known[k]) {
            ref[k] = samples[static_cast<uint32_t>(py) * stride + static_cast<uint32_t>(px)];
            any = true;
        }
    }
    if (!any) {
        // Half of the 8-bit range, used when no neighbour exists, as for the first block of a
        // slice.
        std::fill(ref.begin(), ref.end(), 128);
    } else {
        // The first entry has no predecessor, so it takes the first known sample along the path;
        // every later gap then copies the entry before it.
        if (!known[0]) {
            ref[0] =
                ref[static_cast<std::size_t>(std::find(known.begin(), known.end(), true) - known.begin())];
        }
        for (int k = 1; k < count; ++k) {
            if (!known[k]) {
                ref[k] = ref[k - 1];
            }
        }
    }
    // p(-1, y) and p(x, -1).
    const int corner = static_cast<int>(2 * n);
    auto left = [&](int y) -> int& { return ref[static_cast<std::size_t>(corner - 1 - y)]; };
    auto top = [&](int x) -> int& { return ref[static_cast<std::size_t>(corner + 1 + x)]; };
    if (plane < 0) {
        // Luma of 32 x 32 planar prediction is always filtered: bilinear under strong smoothing when
        // both edges are flat, else [1 2 1].
        const int nn = static_cast<int>(n);
        const int c = ref[static_cast<std::size_t>(corner)];
        // Compares the middle of each edge with the straight line between its ends. A corner of
        // 100, a middle of 108 and an end of 120 give |220 - 216| = 4, which is below 8 and counts
        // as flat.
        const bool flat = std::abs(c + top(2 * nn - 1) - 2 * top(nn - 1)) < 8 &&
                          std::abs(c + left(2 * nn - 1) - 2 * left(nn - 1)) < 8;
        // Works on a copy, so that the three-tap filter reads only unfiltered neighbours; the two
        // outermost samples keep their values.
        std::vector<int> filtered(ref);
        if (setup_.strongIntraSmoothing && flat) {
            const int topEnd = top(2 * nn - 1), leftEnd = left(2 * nn - 1);
            // Interpolates from the corner to each end, both of which stay unchanged. With a
            // corner of 100 and an end of 164, i = 31 gives (3200 + 5248 + 32) >> 6 = 132.
            for (int i = 0; i < 2 * nn - 1; ++i) {
                filtered[static_cast<std::size_t>(corner - 1 - i)] =
                    ((63 - i) * c + (i + 1) * leftEnd + 32) >> 6;
                filtered[static_cast<std::size_t>(corner + 1 + i)] =
                    ((63 - i) * c + (i + 1) * topEnd + 32) >> 6;
            }
        } else {
            for (int k = 1; k + 1 < count; ++k) {
                filtered[static_cast<std::size_t>(k)] =
                    (ref[static_cast<std::size_t>(k - 1)] + 2 * ref[static_cast<std::size_t>(k)] +
                     ref[static_cast<std::size_t>(k + 1)] + 2) >>
                    2;
            }
        }
        // left and top refer to ref itself, so from here on they return the filtered samples.
        ref = std::move(filtered);
    }
    const int nn = static_cast<int>(n);
    // The four weights below add up to 2 x nn, which is 64 for luma and 32 for chroma, and the
    // shift divides by exactly that; the added nn rounds.
    const int shift = plane < 0 ? 6 : 5; // Log2(nTbS) + 1
    for (int y = 0; y < nn; ++y) {
        for (int x = 0; x < nn; ++x) {
            const int v = ((nn - 1 - x) * left(y) + (x + 1) * top(nn) + (nn - 1 - y) * top(x) +
                           (y + 1) * left(nn) + nn) >>
                          shift;
            samples[static_cast<uint32_t>(y0 + y) * stride + static_cast<uint32_t>(x0 + x)] =
                static_cast<uint8_t>(v);
        }
    }
}

// Builds one block in recon_ just as a decoder would before its loop filter, and counts it in the
// statistics.
void H265SliceCoder::reconstruct(uint32_t ctb) {
    const uint32_t cx = ctb % ctbWidth_, cy = ctb / ctbWidth_;
    const uint32_t w = input_.width, cw = w / 2;
    switch (modes_[ctb]) {
    case Mode::Skip: {
        static thread_local uint8_t pred[CTB * CTB];
        for (int plane = -1; plane < 2; ++plane) {
            const uint32_t size = plane < 0 ? CTB : CTB / 2, stride = plane < 0 ? w : cw;
            inter_prediction(plane, cx * size, cy * size, size, pred);
            uint8_t* out = plane < 0 ? recon_.y.data() : recon_.chroma(plane).data();
            for (uint32_t j = 0; j < size; ++j) {
                std::copy_n(pred + j * size, size, out + (cy * size + j) * stride + cx * size);
            }
        }
        ++stats_.skipMbs;
        stats_.qpSum += static_cast<uint64_t>(setup_.qp);
        return;
    }
    case Mode::Pcm:
        for (int plane = -1; plane < 2; ++plane) {
            const uint32_t size = plane < 0 ? CTB : CTB / 2, stride = plane < 0 ? w : cw;
            // The bits that the PCM depth cannot carry are cleared: at depth 5, drop is 3 and 203
            // becomes 25 << 3 = 200, the value a decoder restores.
            const int drop = 8 - (plane < 0 ? setup_.pcmBitsLuma : setup_.pcmBitsChroma);
            const uint8_t* in = plane < 0 ? input_.y.data() : input_.chroma(plane).data();
            uint8_t* out = plane < 0 ? recon_.y.data() : recon_.chroma(plane).data();
            for (uint32_t j = 0; j < size; ++j) {
                for (uint32_t i = 0; i < size; ++i) {
                    const uint32_t index = (cy * size + j) * stride + cx * size + i;
                    out[index] = static_cast<uint8_t>((in[index] >> drop) << drop);
                }
            }
        }
        break;
    case Mode::Planar:
        for (int plane = -1; plane < 2; ++plane) {
            intra_planar(plane, ctb);
        }
        break;
    }
    // Reached by PCM and planar blocks alike, so these two counters cover all intra blocks.
    ++stats_.pcmMbs;
    ++stats_.pcmPerRow[cy];
    stats_.qpSum += static_cast<uint64_t>(setup_.qp); // a PCM block's QpY is the predicted one, the slice's
}

// Splits the picture into slices of ctbsPerSlice blocks, or one slice per tile when that is 0, and
// reconstructs it. A slice also ends at each tile start: 8 blocks in tiles of 4 with size 3 begin
// slices at 0, 3, 4 and 7. The starts returned are tile-scan addresses.
std::vector<uint32_t> H265SliceCoder::assign_slices(uint32_t ctbsPerSlice) {
    std::vector<uint32_t> firsts;
    const uint32_t size = ctbsPerSlice == 0 ? ctb_count() : ctbsPerSlice;
    uint32_t first = 0;
    for (uint32_t ts = 0; ts < ctb_count(); ++ts) {
        if (ts == 0 || ts - first == size || tileStart_[ts] != 0) {
            first = ts;
            firsts.push_back(first);
        }
    }
    // Has to come before the reconstruction, since intra prediction looks up the slice of each
    // neighbour.
    use_slices(firsts);
    // Clears what reconstruct counts, so that a second call does not add to the first; the figures
    // gathered by analyse stay.
    stats_.pcmMbs = stats_.skipMbs = 0;
    stats_.qpSum = 0;
    std::fill(stats_.pcmPerRow.begin(), stats_.pcmPerRow.end(), 0);
    for (uint32_t ts = 0; ts < ctb_count(); ++ts) {
        reconstruct(tsToRs_[ts]); // in decoding order
    }
    return firsts;
}

// Marks every block with the tile-scan address of its slice's first block. The starts must be in
// ascending order, because the walk only ever waits for the next one.
void H265SliceCoder::use_slices(const std::vector<uint32_t>& firsts) {
    std::size_t next = 0;
    uint32_t first = 0;
    for (uint32_t ts = 0; ts < ctb_count(); ++ts) {
        if (next < firsts.size() && firsts[next] == ts) {
            first = ts;
            ++next;
        }
        sliceOf_[tsToRs_[ts]] = first;
    }
}

// Writes the raw samples of a PCM block, luma before the two chroma planes. They come from the
// input, cut to the same upper bits that reconstruct keeps, so both sides agree.
void H265SliceCoder::put_pcm_samples(RbspBits& rbsp, uint32_t ctb) const {
    const uint32_t cx = ctb % ctbWidth_, cy = ctb / ctbWidth_;
    const uint32_t w = input_.width, cw = w / 2;
    for (int plane = -1; plane < 2; ++plane) {
        const uint32_t size = plane < 0 ? CTB : CTB / 2, stride = plane < 0 ? w : cw;
        const int bits = plane < 0 ? setup_.pcmBitsLuma : setup_.pcmBitsChroma;
        const uint8_t* in = plane < 0 ? input_.y.data() : input_.chroma(plane).data();
        for (uint32_t j = 0; j < size; ++j) {
            for (uint32_t i = 0; i < size; ++i) {
                rbsp.put(static_cast<uint32_t>(in[(cy * size + j) * stride + cx * size + i] >> (8 - bits)),
                         static_cast<unsigned>(bits));
            }
        }
    }
}

// Writes the slice data of count blocks from tile-scan address first and returns the number of
// bits added. The slice map must already be set and match this range, because it decides which
// neighbours the contexts and SAO merge flags may use.
uint64_t H265SliceCoder::write_slice(RbspBits& rbsp, uint32_t first, uint32_t count) const {
    const uint64_t before = rbsp.bit_count();
    // Cuts the range at the end of the picture; a start beyond it gives 0 instead of wrapping.
    count = std::min(count, ctb_count() > first ? ctb_count() - first : 0u);
    const bool intraSlice = setup_.kind == SliceKind::I;
    // cabac_init_flag swaps the tables of P and B: P uses 1 and B uses 2 without it, and the
    // reverse with it.
    const int initType = intraSlice                    ? 0
                         : setup_.kind == SliceKind::P ? (setup_.cabacInitFlag ? 2 : 1)
                                                       : (setup_.cabacInitFlag ? 1 : 2);
    // Fresh contexts on each call, so no slice depends on the statistics of another.
    CabacContext ctx[CtxCount];
    for (int i = 0; i < CtxCount; ++i) {
        ctx[i] = FromInitValue(kInit[initType][i], setup_.qp);
    }
    CabacEncoder coder(rbsp);
    coder.start();
    for (uint32_t ts = first; ts < first + count; ++ts) {
        const uint32_t ctb = tsToRs_[ts];
        const uint32_t cx = ctb % ctbWidth_, cy = ctb / ctbWidth_;
        // The column test comes first, as ctb - 1 in column 0 would be the last block of the row
        // above.
        const bool leftInSlice = cx > 0 && same_slice_and_tile(ctb - 1, ctb);
        const bool upInSlice = cy > 0 && same_slice_and_tile(ctb - ctbWidth_, ctb);
        if (setup_.saoLuma || setup_.saoChroma) {
            if (leftInSlice) {
                coder.encode(ctx[SaoMerge], 0); // sao_merge_left_flag
            }
            if (upInSlice) {
                coder.encode(ctx[SaoMerge], 0); // sao_merge_up_flag
            }
            if (setup_.saoLuma) {
                coder.encode(ctx[SaoTypeIdx], 0); // sao_type_idx_luma: not applied
            }
            if (setup_.saoChroma) {
                coder.encode(ctx[SaoTypeIdx], 0);
            }
        }
        coder.encode(ctx[SplitCu], 0); // neighbours are never deeper: context 0
        if (setup_.transquantBypass) {
            coder.encode(ctx[TransquantBypass], 0);
        }
        const Mode mode = modes_[ctb];
        if (!intraSlice) {
            // Counts the skipped neighbours within the slice: none, one or two select the matching
            // context.
            const unsigned inc = (leftInSlice && modes_[ctb - 1] == Mode::Skip ? 1u : 0u) +
                                 (upInSlice && modes_[ctb - ctbWidth_] == Mode::Skip ? 1u : 0u);
            coder.encode(ctx[CuSkip0 + static_cast<int>(inc)], mode == Mode::Skip ? 1 : 0);
            if (mode == Mode::Skip) {
                if (setup_.maxMergeCand > 1) {
                    coder.encode(ctx[MergeIdx], 0); // merge_idx 0
                }
                coder.terminate(ts + 1 == first + count ? 1 : 0); // end_of_slice_segment_flag
                // A skipped block has no further syntax; its merge candidate supplies the whole
                // prediction.
                continue;
            }
            coder.encode(ctx[PredMode], 1); // intra
        }
        if (setup_.pcm) {
            // pcm_flag is a terminate bin: a 1 ends the arithmetic codeword, which is what lets
            // raw bits follow.
            coder.terminate(mode == Mode::Pcm ? 1 : 0); // pcm_flag
        }
        if (mode == Mode::Pcm) {
            rbsp.align_zero(); // pcm_alignment_zero_bit
            put_pcm_samples(rbsp, ctb);
            // The arithmetic coder starts anew after the raw samples, while the contexts in ctx
            // keep their adapted states.
            coder.start();
        } else {
            coder.encode(ctx[PrevIntraLuma], 1); // planar is always the first most probable mode
            coder.encode_bypass(0);              // mpm_idx 0
            coder.encode(ctx[IntraChroma], 0);   // intra_chroma_pred_mode 4: as luma
            if (setup_.splitTransformCoded) {
                coder.encode(ctx[SplitTransform], 0);
            }
            coder.encode(ctx[CbfChroma0], 0); // cbf_cb
            coder.encode(ctx[CbfChroma0], 0); // cbf_cr
            coder.encode(ctx[CbfLuma1], 0);   // cbf_luma: no residual
        }
        coder.terminate(ts + 1 == first + count ? 1 : 0); // end_of_slice_segment_flag
    }
    // An empty range never reaches the terminate bin in the loop, so the codeword is ended here.
    if (count == 0) {
        coder.terminate(1);
    }
    // The flush's last bit is the rbsp_stop_one_bit.
    rbsp.align_zero();
    return rbsp.bit_count() - before;
}

// Completes the picture after assign_slices. The filter works in place on recon_, so this is to be
// called once per reconstruction; the reference returned is to the coder's own picture and ends
// with it.
const Picture420& H265SliceCoder::finish() {
    if (setup_.deblocking) {
        std::vector<H265BlockFilterInfo> blocks(ctb_count());
        for (uint32_t ctb = 0; ctb < ctb_count(); ++ctb) {
            // In raster order, as DeblockH265 expects; PCM blocks count as intra there too.
            blocks[ctb] = {modes_[ctb] != Mode::Skip, modes_[ctb] == Mode::Pcm, sliceOf_[ctb], tileOf_[ctb]};
        }
        DeblockH265(recon_, blocks, ctbWidth_,
                    {CTB, setup_.qp, setup_.betaOffsetDiv2, setup_.tcOffsetDiv2, setup_.acrossSlices,
                     setup_.acrossTiles, setup_.pcmLoopFilterDisabled});
    }
    // Measured after deblocking and given the visible size, since the coded picture is padded to
    // whole blocks.
    stats_.sse = VisibleSse(input_, recon_, visibleWidth_, visibleHeight_);
    return recon_;
}

} // namespace codecsim

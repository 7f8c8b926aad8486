// The encoder units' H.265 slice-data coder. Every coding tree block (32 x 32) is one 2Nx2N coding unit:
// in I slices intra, as PCM when PCM is enabled, else planar (chroma derived from luma) without residual;
// in P and B slices skipped with merge index 0 (every candidate carries zero motion: from the list-0
// reference in P slices, the average of both references in B slices), or intra when a coefficient of
// the 4x4 integer transform of its residual against that prediction stays non-zero at the slice QP
// (PCM then only when the deblocking filter is off). SAO is coded as not applied. The coder rebuilds
// the picture as a decoder does: intra prediction from the reconstructed neighbours (reference sample
// substitution, filtering and strong smoothing, constrained intra prediction) and the deblocking
// filter of the coding-block edges.
//
// What it needs comes from the registers the firmware programmed, never from the slice headers the
// stream processor inserts: a header that disagrees with the registers shows as a decode mismatch.
// The coding geometry is the one the firmware writes into the SPS for these sessions: coding tree
// blocks of 32 with smaller minimum coding blocks (split_cu_flag coded, part_mode of intra units not),
// transform blocks up to 32, PCM blocks of 32.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder_picture.h"
#include "h264_slice_coder.h"
#include "h265_deblocking.h"
#include "rbsp_bits.h"
#include "residual_measure.h"

namespace codecsim {

struct H265CodingSetup {
    SliceKind kind = SliceKind::I;
    int qp = 26;
    bool cabacInitFlag = false;
    bool pcm = false; // pcm_enabled_flag
    int pcmBitsLuma = 8;
    int pcmBitsChroma = 8;
    bool pcmLoopFilterDisabled = false;
    bool transquantBypass = false; // transquant_bypass_enabled_flag: cu_transquant_bypass_flag coded
    bool constrainedIntra = false; // constrained_intra_pred_flag
    bool strongIntraSmoothing = false;
    bool splitTransformCoded = false; // max_transform_hierarchy_depth_intra 1: split_transform_flag coded
    bool saoLuma = false;             // slice_sao_luma_flag, slice_sao_chroma_flag
    bool saoChroma = false;
    int maxMergeCand = 5;
    bool deblocking = true;   // slice_deblocking_filter_disabled_flag clear
    bool acrossSlices = true; // slice_loop_filter_across_slices_enabled_flag
    // Tiles: columns and rows of tileWidth x tileHeight coding tree blocks (the last column and row take
    // what is left); 1 x 1 is a picture without tiles.
    uint32_t tileColumns = 1;
    uint32_t tileRows = 1;
    uint32_t tileWidth = 0;
    uint32_t tileHeight = 0;
    bool acrossTiles = true; // loop_filter_across_tiles_enabled_flag
    int betaOffsetDiv2 = 0;
    int tcOffsetDiv2 = 0;
};

class H265SliceCoder {
public:
    static constexpr uint32_t CTB = 32;
    enum class Mode : uint8_t { Skip, Planar, Pcm };

    // input: the picture to code (a whole number of coding tree blocks); visibleWidth x visibleHeight
    // the part the distortion is measured over; ref0 and ref1 the references (P: ref0; B: both).
    H265SliceCoder(const H265CodingSetup& setup, const Picture420& input, uint32_t visibleWidth,
                   uint32_t visibleHeight, const Picture420* ref0, const Picture420* ref1);
    // A coder that writes the slices of decisions made before (the stream job of the two-job pipeline):
    // samples holds the PCM blocks' samples, modes one decision a block.
    H265SliceCoder(const H265CodingSetup& setup, const Picture420& samples, std::vector<Mode> modes);

    uint32_t ctb_width() const { return ctbWidth_; }
    uint32_t ctb_count() const { return ctbWidth_ * ctbHeight_; }
    const H265CodingSetup& setup() const { return setup_; }
    Mode mode(uint32_t ctb) const { return modes_[ctb]; }

    // Cuts the picture into slices of ctbsPerSlice coding tree blocks (0: one slice) in tile scan, a slice
    // also ending where a tile does (so that no slice needs entry points), and reconstructs it (intra
    // prediction depends on the slices and tiles); their first blocks, in tile scan.
    std::vector<uint32_t> assign_slices(uint32_t ctbsPerSlice);
    // Takes the slices of decisions made before (their first blocks, in tile scan) without reconstructing.
    void use_slices(const std::vector<uint32_t>& firsts);
    // The slice_segment_address (raster scan) of the block at a tile-scan position.
    uint32_t slice_address(uint32_t firstInTileScan) const { return tsToRs_[firstInTileScan]; }
    // Appends the slice data of the blocks at tile-scan positions [first, first + count) to the RBSP
    // (which holds the byte-aligned slice segment header), the trailing bits last; the bits it added.
    uint64_t write_slice(RbspBits& rbsp, uint32_t first, uint32_t count) const;

    // The reconstruction, deblocked; and the distortion against it.
    const Picture420& finish();
    const Picture420& reconstruction() const { return recon_; }
    const FrameStatistics& statistics() const { return stats_; }

private:
    void analyse();
    void inter_prediction(int plane, uint32_t x, uint32_t y, uint32_t size, uint8_t* out) const;
    void reconstruct(uint32_t ctb);
    void intra_planar(int plane, uint32_t ctb);
    bool sample_available(uint32_t ctb, int x, int y) const; // luma coordinates
    void build_tile_scan();
    // Whether block n (raster) is in the slice and tile of block ctb.
    bool same_slice_and_tile(uint32_t n, uint32_t ctb) const {
        return sliceOf_[n] == sliceOf_[ctb] && tileOf_[n] == tileOf_[ctb];
    }
    void put_pcm_samples(RbspBits& rbsp, uint32_t ctb) const;

    H265CodingSetup setup_;
    const Picture420& input_;
    uint32_t visibleWidth_;
    uint32_t visibleHeight_;
    const Picture420* ref0_;
    const Picture420* ref1_;
    uint32_t ctbWidth_;
    uint32_t ctbHeight_;
    std::vector<Mode> modes_;
    std::vector<uint32_t> sliceOf_; // the first block (tile scan) of each block's slice
    std::vector<uint32_t> tsToRs_;  // tile scan to raster scan, and back
    std::vector<uint32_t> rsToTs_;
    std::vector<uint32_t> tileOf_;    // each block's tile
    std::vector<uint32_t> tileStart_; // tile scan: whether a tile starts at each position
    Picture420 recon_;
    FrameStatistics stats_;
};

} // namespace codecsim

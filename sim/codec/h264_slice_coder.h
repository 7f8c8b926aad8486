// The encoder units' H.264 slice-data coder. It codes every macroblock as I_PCM or as skipped (P_Skip:
// zero motion from the list-0 reference; B_Skip: spatial direct, which with these neighbours is zero
// motion from both references, averaged), in CAVLC or CABAC, and reconstructs the picture as a decoder
// does, deblocking included. A macroblock of a P or B slice is PCM when a coefficient of the 4x4 integer
// transform of its residual against that prediction stays non-zero at the slice QP (luma at QPY, chroma
// at QPc); I slices are all PCM.
//
// What it needs comes from the registers the firmware programmed (slice kind, QP, entropy mode,
// cabac_init_idc, deblocking), never from the slice headers the stream processor inserts: a header that
// disagrees with the registers shows as a decode mismatch.
#pragma once

#include <cstdint>
#include <vector>

#include "encoder_picture.h"
#include "h264_deblocking.h"
#include "rbsp_bits.h"
#include "residual_measure.h"

namespace codecsim {

enum class SliceKind { I = 0, P = 1, B = 2 };

struct H264CodingSetup {
    SliceKind kind = SliceKind::I;
    int qp = 26;
    bool cabac = false;
    int cabacInitIdc = 0;
    int disableDeblocking = 0; // disable_deblocking_filter_idc: 0 on, 1 off, 2 off across slice edges
    int alphaOffset = 0;       // FilterOffsetA and FilterOffsetB
    int betaOffset = 0;
};

using H264FrameStatistics = FrameStatistics;

class H264SliceCoder {
public:
    // input: the picture to code (already padded to whole macroblocks); visibleWidth x visibleHeight the
    // part the distortion is measured over; ref0 and ref1 the references (P: ref0; B: both).
    H264SliceCoder(const H264CodingSetup& setup, const Picture420& input, uint32_t visibleWidth,
                   uint32_t visibleHeight, const Picture420* ref0, const Picture420* ref1);

    // A coder of decisions made earlier (the search unit's intermediate record): it only writes slices.
    // samples holds the PCM macroblocks' samples (the others are not read); pcm one flag a macroblock.
    H264SliceCoder(const H264CodingSetup& setup, const Picture420& samples, std::vector<uint8_t> pcm);

    uint32_t mb_width() const { return mbWidth_; }
    uint32_t mb_height() const { return mbHeight_; }
    const H264CodingSetup& setup() const { return setup_; }
    uint32_t mb_count() const { return mbWidth_ * mbHeight_; }
    bool pcm(uint32_t mb) const { return pcm_[mb] != 0; }

    // Cuts the picture into slices of sliceMbs macroblocks (0: one slice); their first macroblocks.
    std::vector<uint32_t> assign_slices(uint32_t sliceMbs);
    // Appends the slice data of macroblocks [firstMb, firstMb + count) to the RBSP (which holds the slice
    // header), with the CABAC alignment bits first and the trailing bits last; the bits it added.
    uint64_t write_slice(RbspBits& rbsp, uint32_t firstMb, uint32_t count);

    // The reconstruction, deblocked by the slices assigned; and the distortion against it.
    const Picture420& finish();
    const Picture420& reconstruction() const { return recon_; }
    const H264FrameStatistics& statistics() const { return stats_; }

private:
    void analyse();
    void predict(uint32_t mb, uint8_t* luma, uint8_t* cb, uint8_t* cr) const;
    void code_cavlc(RbspBits& rbsp, uint32_t firstMb, uint32_t count);
    void code_cabac(RbspBits& rbsp, uint32_t firstMb, uint32_t count);
    void put_pcm_samples(RbspBits& rbsp, uint32_t mb) const;
    bool available(uint32_t mb, int dx, int dy, uint32_t firstMb) const;

    H264CodingSetup setup_;
    const Picture420& input_;
    uint32_t visibleWidth_;
    uint32_t visibleHeight_;
    const Picture420* ref0_;
    const Picture420* ref1_;
    uint32_t mbWidth_;
    uint32_t mbHeight_;
    std::vector<uint8_t> pcm_;
    std::vector<H264MbFilterInfo> filter_;
    Picture420 recon_;
    H264FrameStatistics stats_;
};

} // namespace codecsim

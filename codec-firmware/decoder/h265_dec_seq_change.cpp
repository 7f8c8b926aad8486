// The sequence-changed event of an H.265 session: the requirements of the new active SPS against the host's
// buffers (a change between 8-bit and 10-bit content always asks for new ones), the pools and rings made
// afresh, and the event with the sequence's values.
#include "h265_dec_session.h"
#include "h265_param_sets.h"
#include "h26x_dec_framework.h"
#include "quarn_caps.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"

namespace {

// Beyond what the engines decode: a frame over the hardware's macroblock limit or wider (or taller) than
// its maximum, or a CTB size the engines do not take.
bool Unsupported(const H265Sps* sps) {
    const uint32_t W = sps->pic_width_in_luma_samples;
    const uint32_t H = sps->pic_height_in_luma_samples;
    const uint32_t maxWidth = QuarnCaps_DecoderMaxWidth();
    return QuarnFrameExceedsHwLimit((W + 15) / 16, (H + 15) / 16) || W > maxWidth || H > maxWidth ||
           (sps->CtbSizeY != 16 && sps->CtbSizeY != 32 && sps->CtbSizeY != 64);
}

} // namespace

uint32_t h265DecSendSeqChange(H265DecSession* s) {
    H26xDecSession& c = s->common;
    const H265Sps* sps = s->core.params.activeSps;
    if (sps == nullptr || Unsupported(sps)) {
        vDec_SendUnsupportedStream(&s->control, &c);
        return 0;
    }
    const uint32_t formatClass = sps->bit_depth_luma_minus8 > 0 || sps->bit_depth_chroma_minus8 > 0 ? 2 : 0;
    const uint32_t oldClass = s->needs.formatClass;
    uint32_t result = h265DecCalcBufReq(s, false);
    if (formatClass != oldClass && result != H265_BUFFERS_INSUFFICIENT) {
        // Buffers laid out for the other bit depth do not serve, whatever their size.
        result = H265_BUFFERS_INSUFFICIENT;
        (void)h265DecCalcBufReq(s, true);
    }
    vDec_ResetSequenceRings(&s->pipeline);
    const bool insufficient = result == H265_BUFFERS_INSUFFICIENT;
    if (insufficient) {
        // The host must give new buffers before the sequence goes on.
        c.hostOutputSize = 0;
        c.hostOutput2Size = 0;
        c.scratch1Size = 0;
        c.scratchSize = 0;
    }
    uint32_t profile = 0, level = 0;
    h265DecGetProfileLevel(sps, &profile, &level);
    c.hostProfile = profile;
    c.hostLevel = level;
    const uint32_t W = sps->pic_width_in_luma_samples;
    const uint32_t H = sps->pic_height_in_luma_samples;
    const uint32_t dpb = h265SpsMaxDecPicBuffering(sps);
    const uint32_t reorder = sps->num_reorder_pics[H265_SUB_LAYER_MAXIMUM];
    const H26xSeqChangeValues values{W,
                                     H,
                                     2u * sps->conf_win_left_offset,
                                     2u * sps->conf_win_top_offset,
                                     W - 2u * (sps->conf_win_left_offset + sps->conf_win_right_offset),
                                     H - 2u * (sps->conf_win_top_offset + sps->conf_win_bottom_offset),
                                     sps->bit_depth_luma_minus8,
                                     sps->bit_depth_chroma_minus8,
                                     1,
                                     sps->colour_primaries,
                                     {reorder, dpb, dpb, dpb}};
    vDec_SendSeqChangeEvent(&s->control, &c, insufficient, profile, level, values);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Seq changed event sent! sufficient %d is_cont_transfer %d\n",
                     insufficient ? 0 : 1, 0);
    return 1;
}

// The second (downscaled) output of an H.26x session: its display size from the host's size (aspect-ratio
// correction, no upscaling, at most 8:1), the scaling mode and the downscaler's register image.
#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"
#include "second_output_size.h"

namespace {

// Works out the second output's display size and scaling mode for a given input size, then derives
// what the downscaler needs from them. The steps build on each other: the chosen size feeds the
// scale parameters, and these go into the line-buffer size and the register image. A size that
// cannot be chosen ends the work early and is reported to the host as a session error.
void PostError(const H26xDecControl* control, const H26xDecSession* session, uint32_t code) {
    const uint32_t event[7] = {28, HFI_MSG_EVENT_NOTIFY, session->sessionId, HFI_EVENT_SESSION_ERROR, code, 0,
                               0};
    QuarnHostDriver_SendSessionMsg(control->hostDriver, event);
}

} // namespace

uint32_t vDec_UpdateDownscalingInfo(H26xDecControl* control, H26xDecSession* s, uint32_t inputWidth,
                                    uint32_t inputHeight) {
    if (s->secondOutputEnabled == 0) {
        return 1;
    }
    // Cleared first, so that a refused size leaves 0 by 0 here and not the size of an earlier
    // call.
    s->output2DisplayWidth = 0;
    s->output2DisplayHeight = 0;
    VDecSecondOutputSize size{};
    const uint32_t chosen =
        vDec_ChooseSecondOutputSize({inputWidth, inputHeight, inputWidth, inputHeight, s->output2Width,
                                     s->output2Height, s->keepAspect, s->downscaleEnabled, 0},
                                    &size);
    // Any result other than 1 is itself the error code for the host; the caller gets
    // VDEC_SECOND_OUTPUT_INVALID instead.
    if (chosen != 1) {
        PostError(control, s, chosen);
        return VDEC_SECOND_OUTPUT_INVALID;
    }
    const uint32_t width = size.width;
    const uint32_t height = size.height;
    const uint32_t mode = size.mode;
    s->output2DisplayWidth = width;
    s->output2DisplayHeight = height;
    s->scaleMode = mode;
    vDec_CalcDownscaleParams(&s->scaler, inputWidth, inputHeight, width, height);
    s->downscalerLineBuffer = vDec_CalcVpssBufSize(&s->scaler, inputWidth, inputHeight, width, height);
    vDec_BuildDownscalerImage(&s->scaler, mode, s->scalerOption, s->colorFormat[0].bitDepthClass == 2 ? 1 : 0,
                              s->colorFormat[1].bitDepthClass == 2 ? 1 : 0, inputWidth, inputHeight, width,
                              height, s->downscalerImage);
    return 1;
}

// The second (downscaled) output of an H.26x session: its display size from the host's size (aspect-ratio
// correction, no upscaling, at most 8:1), the scaling mode and the downscaler's register image.
#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"

namespace {

constexpr uint32_t kInvalid = 0x1012;
constexpr uint32_t kAdjusted = 0x1013;
constexpr uint32_t kAspectInvalid = 0x1014;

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
    uint32_t width = s->output2Width;
    uint32_t height = s->output2Height;
    QuarnDiag_Printf(QUARN_DBG_MED,
                     "bDownscalingEnabled %x, Downscaling to : W=%d x H=%d, Aspect W=%d x H=%d",
                     static_cast<unsigned>(s->downscaleEnabled), static_cast<int>(width),
                     static_cast<int>(height), static_cast<int>(inputWidth), static_cast<int>(inputHeight));
    // A size the host left 0 is invalid before any ratio is taken of it.
    s->output2DisplayWidth = 0;
    s->output2DisplayHeight = 0;
    if (width == 0 || height == 0 || inputWidth == 0 || inputHeight == 0) {
        PostError(control, s, kInvalid);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid frame dimensions for output2!", __func__,
                         __LINE__);
        return kInvalid;
    }
    if (s->keepAspect != 0 && width <= inputWidth && height <= inputHeight) {
        const uint64_t ratio = (uint64_t{inputWidth} << 16) / inputHeight;
        if (ratio != (uint64_t{width} << 16) / height) {
            const uint32_t h = static_cast<uint32_t>((uint64_t{width} << 16) / ratio) & ~1u;
            if (h <= height) {
                height = h;
            } else {
                const uint32_t w = static_cast<uint32_t>((uint64_t{height} * ratio) >> 16) & ~1u;
                if (w > width) {
                    PostError(control, s, kAspectInvalid);
                    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid frame dimensions for downscale!",
                                     __func__, __LINE__);
                    return kInvalid;
                }
                width = w;
            }
            QuarnDiag_Printf(QUARN_DBG_MED,
                             "vDec_CalcDisplay2Dimensions: Aspect Ratio Corrected  Width=%d, Height=%d",
                             static_cast<int>(width), static_cast<int>(height));
        }
    }
    uint32_t result = 1;
    uint32_t mode = 0;
    if (width > inputWidth && height > inputHeight) {
        QuarnDiag_Printf(QUARN_DBG_MED,
                         "Output H and W >  input - upscale not supported. going 1:1 : NO_SCALING. ");
        width = inputWidth;
        height = inputHeight;
    } else if (width > inputWidth) {
        width = static_cast<uint32_t>(
                    ((uint64_t{inputWidth} * ((uint64_t{height} << 16) / inputHeight)) >> 16) + 1) &
                ~1u;
        result = kAdjusted;
        mode = 3;
    } else if (height > inputHeight) {
        height = static_cast<uint32_t>(
                     ((uint64_t{inputHeight} * ((uint64_t{width} << 16) / inputWidth)) >> 16) + 1) &
                 ~1u;
        result = kAdjusted;
        mode = 3;
    } else if (width == inputWidth && height == inputHeight) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Output2 Dimensions 1:1 : NO_SCALING");
    } else if (uint64_t{width} * 8 < inputWidth || uint64_t{height} * 8 < inputHeight) {
        result = kInvalid;
    } else {
        mode = width < inputWidth && height < inputHeight ? 3 : height < inputHeight ? 2 : 1;
    }
    if (result == kInvalid || (result == kAdjusted && s->downscaleEnabled != 0)) {
        PostError(control, s, kInvalid);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid frame dimensions for output2!", __func__,
                         __LINE__);
        return kInvalid;
    }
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

/*
 * Works out which rectangle of the input is read and by what steps it is scaled to the coded size.
 * The setup picks the crop from one of three sources, corrects each axis on its own, then fills
 * the hardware record. A corrected crop from a frame source also replaces the configured one, so
 * later frames that use the configuration start from it.
 */
#include "quarn_venc_crop_scale.h"

#include "quarn_debuglog.h"

namespace {

constexpr uint32_t kRefused = 0x1002;

// One axis of the crop: its offset and size, the input and output sizes.
struct Axis {
    uint32_t offset;
    uint32_t size;
    uint32_t input;
    uint32_t output;
};

// Corrects a crop outside the scaler's range; false when the frame cannot be scaled at all.
bool CorrectAxis(Axis& a) {
    if (a.output == 0) {
        return false;
    }
    // For an output of 100, a crop of 801 becomes 100 samples, centred: an input of 1000 gives
    // offset 450.
    if (a.size > QUARN_VENC_MAX_DOWNSCALE * a.output) {
        a.size = a.output;
        a.offset = a.input > a.output ? (a.input - a.output) / 2 : 0;
    } else if (a.size < a.output / QUARN_VENC_MAX_UPSCALE_DIVISOR) {
        if (a.input < a.output) {
            // The whole input, scaled up: only as far as the scaler reaches.
            a.offset = 0;
            a.size = a.input;
            // Output 1920 is reachable from an input of 96 (96 * 20 = 1920) but not from 95.
            if (a.input == 0 || a.output > QUARN_VENC_MAX_UPSCALE_DIVISOR * a.input) {
                return false;
            }
        } else {
            a.size = a.output;
            a.offset = (a.input - a.output) / 2;
        }
    }
    return true;
}

} // namespace

uint32_t QuarnVencScaleStep(uint32_t crop, uint32_t output) {
    if (output == 0) {
        return 0;
    }
    // Adding half the output rounds to nearest. A crop of 1920 to 1280 gives 1.5 * 2^28 =
    // 402653184; the largest ratio, 8, gives 2^31 and still fits 32 bits.
    return static_cast<uint32_t>(((static_cast<uint64_t>(crop) << 28) + output / 2) / output);
}

uint32_t QuarnVencSetupCropScale(const VencInputFrame* input, VencSharedParam* p, QuarnVencHalCtx* r,
                                 VencFrameDecision* d, VencCropSource source) {
    // An odd rotateCode swaps the output sides, because the crop is measured before rotation.
    const bool rotated = p->tuning != nullptr && (p->tuning->rotateCode & 1u) != 0;
    const uint32_t outW = rotated ? p->outputHeight : p->outputWidth;
    const uint32_t outH = rotated ? p->outputWidth : p->outputHeight;
    d->extradataValue = 1;
    r->scaleStepX = r->scaleStepY = 0;
    r->scaleFlags = 0;
    Axis x{p->cropLeft, p->cropWidth, p->inputWidth, outW};
    Axis y{p->cropTop, p->cropHeight, p->inputHeight, outH};
    if (source == VencCropSource::Descriptor) {
        x.offset = input->commandWords16[0];
        y.offset = input->commandWords16[1];
        x.size = input->frameWidth;
        y.size = input->frameHeight;
    } else if (source == VencCropSource::Extradata) {
        x.offset = d->cropRect[0];
        y.offset = d->cropRect[1];
        x.size = d->cropRect[2];
        y.size = d->cropRect[3];
    }
    // Correction works on local copies, so a refusal leaves the configured crop and the record's
    // cropRect as they were.
    if (!CorrectAxis(x) || !CorrectAxis(y)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): crop %dx%d cannot be scaled to %dx%d\n",
                         "QuarnVencSetupCropScale", __LINE__, static_cast<int>(x.size),
                         static_cast<int>(y.size), static_cast<int>(outW), static_cast<int>(outH));
        return kRefused;
    }
    if (source != VencCropSource::Configured) {
        p->cropLeft = x.offset;
        p->cropTop = y.offset;
        p->cropWidth = x.size;
        p->cropHeight = y.size;
    }
    r->cropRect[0] = x.offset;
    r->cropRect[1] = y.offset;
    r->cropRect[2] = x.size;
    r->cropRect[3] = y.size;
    // An unscaled axis keeps its flag clear and its step 0.
    if (x.size != outW) {
        r->scaleFlags |= 1u << 0;
        r->scaleStepX = QuarnVencScaleStep(x.size, outW);
    }
    if (y.size != outH) {
        r->scaleFlags |= 1u << 1;
        r->scaleStepY = QuarnVencScaleStep(y.size, outH);
    }
    return 0;
}

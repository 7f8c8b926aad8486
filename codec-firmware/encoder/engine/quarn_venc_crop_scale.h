// The crop and scaling of an input frame: the source rectangle the pre-processor reads and the Q28 steps
// that scale it to the coded (output) size. The crop comes from a host-parsed frame command or a grid
// partition (the input descriptor), from the frame's index extra data, or from the configuration.
#pragma once

#include <cstdint>

#include "quarn_venc_decision.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_input.h"
#include "quarn_venc_param.h"

// The crop may be at most this many times the output size and at least the output size divided by it
// (per axis; scaling beyond that is corrected to the output size).
inline constexpr uint32_t QUARN_VENC_MAX_UPSCALE_DIVISOR = 20;
inline constexpr uint32_t QUARN_VENC_MAX_DOWNSCALE = 8;

// Where the crop of a frame comes from.
enum class VencCropSource : uint8_t { Configured, Descriptor, Extradata };

// Fills the HAL context's crop-and-scale record for the frame: 0, or 0x1002 when the frame cannot be
// scaled (an input more than twenty times smaller than the output): the frame is refused, not coded.
uint32_t QuarnVencSetupCropScale(const VencInputFrame* input, VencSharedParam* param, QuarnVencHalCtx* record,
                                 VencFrameDecision* decision, VencCropSource source);
// The Q28 step of a crop of `crop` samples scaled to `output` samples.
[[nodiscard]] uint32_t QuarnVencScaleStep(uint32_t crop, uint32_t output);

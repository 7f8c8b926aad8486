// Configuration mappings: host codes for profile and level, rate-control mode, rotation and flip and HEIC
// quality turned into parameter-block values, the temporal-layering test and the packed frame-mode byte
// of a raw configuration. A host code outside a table leaves the fields unchanged and is reported false,
// so that the caller can refuse it.
#pragma once

#include <cstdint>

#include "quarn_venc_param.h"
#include "quarn_venc_settings.h"

// Host rate-control codes (VENC_RATE_CONTROL).
inline constexpr uint32_t QUARN_VENC_RC_CQ = 0x1000008;

// Sets profile, level, tier and the H.264 constraint flags of the live block. False for an H.264 profile
// code outside the table or a codec other than H.264, HEVC and VP8 (nothing changed but the tier).
bool QuarnVencMapProfileLevel(VencSharedParam* param, uint32_t profileCode, uint32_t levelCode,
                              uint32_t tier);
// Sets rcFrameMode, rcType, constantQuality and layer_wise_rc_enable; false (after the message) for a
// code outside the session kind's table.
bool encMappingRCType(VencHostSettings* settings, uint32_t sessionKind, uint32_t code);
// Sets rotationSetting and rotateCode; false for a rotation outside 1 to 4.
bool QuarnVencMapRotationFlip(VencHostSettings* settings, uint32_t rotation, uint32_t flip);
[[nodiscard]] uint32_t QuarnVencHeicQualityToQp(const VencHostSettings* settings);
[[nodiscard]] bool QuarnVencIsLayeredH264(const VencSharedParam* param);
void QuarnVencUnpackRawFrameMode(VencSharedParam* param, VencHostSettings* settings);

// Working-buffer sizes at configuration load: the bitstream buffers, the second output pool, the
// extradata area, the many internal working buffers the hardware layer places in memory windows or
// on-chip slots, and the pre-processing line buffers.
#pragma once

#include <cstdint>

#include "quarn_venc_param.h"

// Steps 1 to 22: sizes and counts. False when the buffer counts cannot be derived (unknown GOP code).
bool QuarnVencCalcWorkingSizes(VencSharedParam* param);
// The pre-processing line buffers without and with the scaler.
void QuarnVencCalcPreprocLineBuffers(VencSharedParam* param);
void QuarnVencCalcPreprocLineBuffersDs(VencSharedParam* param, int16_t inWidth, int16_t inHeight,
                                       int16_t outWidth, int16_t outHeight, int16_t first, int16_t enabled);

struct VencDsRatioFlags {
    bool horizontal;
    bool vertical;
    bool either;
};
[[nodiscard]] VencDsRatioFlags QuarnVencDsRatioFlags(uint32_t inWidth, uint32_t inHeight, uint32_t outWidth,
                                                     uint32_t outHeight);

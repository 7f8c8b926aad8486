// The decoded-picture buffer of the reference layer: which entry a picture is reconstructed into, and the
// temporal scale factor between two picture distances.
#pragma once

#include <cstdint>

#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"

// The entry to reconstruct into: among the entries with a reconstruction buffer that no picture
// references, the first with a free POC, else the one with the smallest POC (the lowest index on ties).
// No candidate stops the firmware.
uint32_t QuarnMEFindRecBuffer_H265(const VencMeContext* me);
// The same, skipping the two reconstruction buffers the pair in flight uses.
uint32_t QuarnMEFindRecBuffer_H265_dualcore(const VencMeContext* me, uint32_t busyA, uint32_t busyB);
// The temporal scale factor of the distance a - b against c - d (256 when they are equal).
[[nodiscard]] int32_t QuarnVencMvScaleFactor(int32_t a, int32_t b, int32_t c, int32_t d);

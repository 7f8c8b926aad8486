// The checksum (MISR) extradata record of the decoder sessions: the container's type and the data bytes
// of the MISR record it holds on this hardware step.
#pragma once

#include <cstdint>

inline constexpr uint32_t VDEC_EXTRADATA_CHECKSUM = 0x7F100002;

// 84, or 316 on the steps with the larger checksums.
[[nodiscard]] uint32_t vDec_ChecksumPayload();

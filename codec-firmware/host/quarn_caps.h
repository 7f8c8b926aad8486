// Capability properties appended to the system-initialisation reply: what the decoders and encoders of
// this hardware support.
#pragma once

#include <cstdint>

#include "quarn_host_driver.h"

inline constexpr uint32_t HFI_PROPERTY_CODEC_MASK_HEADER = 0x100E;
inline constexpr uint32_t HFI_PROPERTY_SUPPORTED_FORMATS = 0x1004;
inline constexpr uint32_t HFI_PROPERTY_PROFILE_LEVELS = 0x1006;
inline constexpr uint32_t HFI_PROPERTY_CAPABILITY_RANGES = 0x1007;
inline constexpr uint32_t HFI_PROPERTY_SUPPORTED_PROPERTIES = 0x1008;

inline constexpr uint32_t HFI_COLOR_FORMAT_NV12 = 0x2;
inline constexpr uint32_t HFI_COLOR_FORMAT_NV21 = 0x3;
inline constexpr uint32_t HFI_COLOR_FORMAT_NV12_KPRS = 0x8002;
inline constexpr uint32_t HFI_COLOR_FORMAT_YUV420_TP10 = 0x4002;
inline constexpr uint32_t HFI_COLOR_FORMAT_YUV420_TP10_KPRS = 0xC002;
inline constexpr uint32_t HFI_COLOR_FORMAT_P010 = 0x4003;

// Writes {0x100E, codec mask, domain} at position and returns the position after it.
uint32_t* QuarnCapRecordHeader(uint32_t* position, uint32_t domain, uint32_t codecMask);

// Append the decoder (and the encoder) capability properties at *position, advance it and return the
// number of properties written. modeFlag: 0 in host mode 1, 1 in host-parsed mode. The decoder builder
// also sets the frame-size limit.
uint32_t QuarnPackCapabilities(uint32_t** position, uint32_t modeFlag);
// The largest decoded width (and height) the decoder capability records announce.
[[nodiscard]] uint32_t QuarnCaps_DecoderMaxWidth();
uint32_t QuarnPackCapabilitiesExt(uint32_t** position, uint32_t modeFlag, QuarnHostDriver* driver);

// Image version strings and the 128-byte version record the host reads as system property 6.
#pragma once

#include <cstdint>

extern const char QUARN_IMAGE_VERSION_STRING[];
extern const char QUARN_IMAGE_VARIANT_STRING[];
extern const char QUARN_OEM_IMAGE_VERSION_STRING[];

inline constexpr uint32_t QUARN_VERSION_RECORD_SIZE = 128;

// Builds the record once, when the host-driver task starts.
void QuarnHostDriver_FillVersionRecord();
[[nodiscard]] const uint8_t* QuarnHostDriver_GetVersionRecord();

// Image version strings and the 128-byte version record the host reads as system property 6.
#pragma once

#include <cstdint>

extern const char QUARN_IMAGE_VERSION_STRING[];
extern const char QUARN_IMAGE_VARIANT_STRING[];
extern const char QUARN_OEM_IMAGE_VERSION_STRING[];

inline constexpr uint32_t QUARN_VERSION_RECORD_SIZE = 128;

// Builds the record once, when the host-driver task starts.
void QuarnHostDriver_FillVersionRecord();
// The record of the given image, variant and OEM strings (each "KEY=value", or a value without a key)
// in QUARN_VERSION_RECORD_SIZE bytes: "14:", the image value (72-byte field), the variant value (20), ':'
// at byte 96 and the OEM value (31), each field cut to its size minus one and zero-terminated.
void QuarnVersion_BuildRecord(uint8_t* record, const char* image, const char* variant, const char* oem);
[[nodiscard]] const uint8_t* QuarnHostDriver_GetVersionRecord();

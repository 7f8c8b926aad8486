/*
 * Holds the image's version strings and lays their values out in a fixed-size record.
 * QuarnHostDriver_FillVersionRecord must run before the record is handed out, because until then
 * the static buffer is all zeros. The getter returns that buffer itself, not a copy.
 */
#include "quarn_version.h"

#include <cstring>

#include "strlcpy.h"

const char QUARN_IMAGE_VERSION_STRING[] = "ZT_IMAGE_VERSION_STRING=quarn-codec-fw-1.0.17";
const char QUARN_IMAGE_VARIANT_STRING[] = "IMAGE_VARIANT_STRING=PROD";
const char QUARN_OEM_IMAGE_VERSION_STRING[] = "OEM_IMAGE_VERSION_STRING=build-17";

namespace {

// Fields of the record: offset and size, each holding at most size - 1 characters and a zero.
constexpr uint32_t kImageField = 3, kImageFieldSize = 72;
constexpr uint32_t kVariantField = 75, kVariantFieldSize = 20;
// The variant field ends at 75 + 20 = 95, so byte 95 stays zero between it and the separator; the
// OEM field then runs from 97 to 128.
constexpr uint32_t kOemSeparator = 96;
constexpr uint32_t kOemField = 97, kOemFieldSize = 31;
static_assert(kImageField + kImageFieldSize == kVariantField);
static_assert(kVariantField + kVariantFieldSize < kOemSeparator);
static_assert(kOemField + kOemFieldSize == QUARN_VERSION_RECORD_SIZE);

uint8_t g_versionRecord[QUARN_VERSION_RECORD_SIZE];

// The text after the first '=', or the whole string when it has none.
const char* ValuePart(const char* keyValue) {
    // "IMAGE_VARIANT_STRING=PROD" gives "PROD"; a further '=' would stay in the value.
    const char* equals = std::strchr(keyValue, '=');
    return equals != nullptr ? equals + 1 : keyValue;
}

void CopyField(uint8_t* record, uint32_t offset, uint32_t size, const char* keyValue) {
    (void)strlcpy(reinterpret_cast<char*>(record + offset), ValuePart(keyValue), size);
}

} // namespace

void QuarnVersion_BuildRecord(uint8_t* record, const char* image, const char* variant, const char* oem) {
    std::memset(record, 0, QUARN_VERSION_RECORD_SIZE);
    // Copied without its terminating zero, so the prefix and the image value at byte 3 read as one
    // string.
    std::memcpy(record, "14:", 3);
    CopyField(record, kImageField, kImageFieldSize, image);
    CopyField(record, kVariantField, kVariantFieldSize, variant);
    record[kOemSeparator] = ':';
    CopyField(record, kOemField, kOemFieldSize, oem);
}

void QuarnHostDriver_FillVersionRecord() {
    QuarnVersion_BuildRecord(g_versionRecord, QUARN_IMAGE_VERSION_STRING, QUARN_IMAGE_VARIANT_STRING,
                             QUARN_OEM_IMAGE_VERSION_STRING);
}

const uint8_t* QuarnHostDriver_GetVersionRecord() {
    return g_versionRecord;
}

#include "quarn_version.h"

#include <cstring>

const char QUARN_IMAGE_VERSION_STRING[] = "ZT_IMAGE_VERSION_STRING=quarn-codec-fw-1.0.17";
const char QUARN_IMAGE_VARIANT_STRING[] = "IMAGE_VARIANT_STRING=PROD";
const char QUARN_OEM_IMAGE_VERSION_STRING[] = "OEM_IMAGE_VERSION_STRING=build-17";

namespace {

uint8_t g_versionRecord[QUARN_VERSION_RECORD_SIZE];

// The text after the first '=', or the whole string when it has none.
const char* ValuePart(const char* keyValue) {
    const char* equals = std::strchr(keyValue, '=');
    return equals != nullptr ? equals + 1 : keyValue;
}

// strlcpy: at most fieldSize - 1 characters, always zero-terminated.
void CopyField(uint8_t* field, uint32_t fieldSize, const char* text) {
    const size_t length = std::strlen(text);
    const size_t copied = length < fieldSize - 1 ? length : fieldSize - 1;
    std::memcpy(field, text, copied);
    field[copied] = 0;
}

} // namespace

void QuarnHostDriver_FillVersionRecord() {
    std::memset(g_versionRecord, 0, sizeof(g_versionRecord));
    std::memcpy(g_versionRecord, "14:", 3);
    CopyField(g_versionRecord + 3, 72, ValuePart(QUARN_IMAGE_VERSION_STRING));
    CopyField(g_versionRecord + 75, 20, ValuePart(QUARN_IMAGE_VARIANT_STRING));
    g_versionRecord[96] = ':';
    CopyField(g_versionRecord + 97, 31, ValuePart(QUARN_OEM_IMAGE_VERSION_STRING));
}

const uint8_t* QuarnHostDriver_GetVersionRecord() {
    return g_versionRecord;
}

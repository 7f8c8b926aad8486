/*
 * Turns a status code into constant text. The top bit selects the error table or the success and
 * warning table, and the remaining bits select the row. Codes outside the tables give NULL, which
 * PrintFormatCore answers by printing hexadecimal digits for %r.
 */
#include "PrintStatusText.h"

namespace {

// Fixed-size entries, looked up by code.
constexpr CHAR8 kWarningTexts[][25] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Warning File System",
    "Warning Reset Required",
};

constexpr CHAR8 kErrorTexts[][25] = {
    "Load Error",           "Invalid Parameter",  "Unsupported",
    "Bad Buffer Size",      "Buffer Too Small",   "Not Ready",
    "Device Error",         "Write Protected",    "Out of Resources",
    "Volume Corrupt",       "Volume Full",        "No Media",
    "Media changed",        "Not Found",          "Access Denied",
    "No Response",          "No mapping",         "Time out",
    "Not started",          "Already started",    "Aborted",
    "ICMP Error",           "TFTP Error",         "Protocol Error",
    "Incompatible Version", "Security Violation", "CRC Error",
    "End of Media",         "Reserved (29)",      "Reserved (30)",
    "End of File",          "Invalid Language",   "Compromised Data",
    "IP Address Conflict",  "HTTP Error",
};
static_assert(sizeof(kWarningTexts) / sizeof(kWarningTexts[0]) == 8);
// Row position is the code, so these counts catch a missing or extra row but not two swapped ones.
static_assert(sizeof(kErrorTexts) / sizeof(kErrorTexts[0]) == 35);

} // namespace

const CHAR8* EFIAPI StatusText(RETURN_STATUS Status) {
    UINT64 Code = Status & ~MAX_BIT;
    if ((Status & MAX_BIT) == 0) {
        return Code < ARRAY_SIZE(kWarningTexts) ? kWarningTexts[Code] : NULL;
    }
    // Error codes start at 1, hence the shift: code 14 reads row 13, "Not Found". The top bit
    // alone gives NULL.
    if (Code >= 1 && Code <= ARRAY_SIZE(kErrorTexts)) {
        return kErrorTexts[Code - 1];
    }
    return NULL;
}

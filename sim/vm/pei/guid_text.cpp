/*
 * Converts GUIDs between their binary structure and the dashed text form, and compares them.
 * ParseGuid accepts exactly 36 characters with hex digits of either case and gives nothing for
 * other input, so braces or surrounding spaces are refused.
 */
#include "guid_text.h"

#include <cstdio>
#include <cstring>

namespace simvm::pei {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The caller must make sure that at + digits lies within the text. Each digit shifts the value by
// four bits: "1F" gives 1, then 1 * 16 + 15 = 31.
std::optional<std::uint64_t> HexField(std::string_view text, std::size_t at, std::size_t digits) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const int digit = HexValue(text[at + i]);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

} // namespace

std::optional<GUID> ParseGuid(std::string_view text) {
    // The length is tested first, which makes the indexing here and in HexField valid.
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    const auto d1 = HexField(text, 0, 8);
    const auto d2 = HexField(text, 9, 4);
    const auto d3 = HexField(text, 14, 4);
    if (!d1 || !d2 || !d3) {
        return std::nullopt;
    }
    GUID guid{static_cast<UINT32>(*d1), static_cast<UINT16>(*d2), static_cast<UINT16>(*d3), {}};
    // The last eight bytes are read in text order, two digits each; the step from 21 to 24 passes
    // over the dash at 23.
    const std::size_t positions[8] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 8; ++i) {
        const auto byte = HexField(text, positions[i], 2);
        if (!byte) {
            return std::nullopt;
        }
        guid.Data4[i] = static_cast<UINT8>(*byte);
    }
    return guid;
}

std::string GuidText(const GUID& guid) {
    // 32 digits, four dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

bool GuidEqual(const GUID& a, const GUID& b) {
    // The fields of a GUID fill its 16 bytes without padding, so comparing the raw bytes is exact.
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

} // namespace simvm::pei

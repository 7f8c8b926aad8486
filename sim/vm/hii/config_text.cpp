/*
 * Turns configuration strings into headers, sections, numbers and byte values, and back again.
 * SplitSections cuts the text into pieces and hands them to ParseConfigHeader, whose length field
 * tells where the rest of a section begins. Two digit orders coexist: GUID and path bytes run in
 * memory order, while element values run from last byte to first. A section's body is a view into
 * the caller's text, so that text must outlive the sections.
 */
#include "hii/config_text.h"

#include <cstring>

namespace simvm::hii {
namespace {

// The -1 for a non-digit must not reach the shifts in the parsers, so they run AllDigits over the
// text first.
int DigitValue(char16_t c) {
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c - u'A' + 10;
    }
    return -1;
}

// True for an empty text as well, so the number and value parsers test for emptiness themselves,
// while a header may have an empty name or path.
bool AllDigits(std::u16string_view text) {
    for (char16_t c : text) {
        if (DigitValue(c) < 0) {
            return false;
        }
    }
    return true;
}

// Bytes written first digit high (GUID and path bytes in memory order).
std::optional<std::vector<std::uint8_t>> BytesInOrder(std::u16string_view digits) {
    if (digits.size() % 2 != 0 || !AllDigits(digits)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(digits.size() / 2);
    for (std::size_t i = 0; i < bytes.size(); i++) {
        // "a01b" gives the bytes A0, 1B.
        bytes[i] = static_cast<std::uint8_t>(DigitValue(digits[2 * i]) << 4 | DigitValue(digits[2 * i + 1]));
    }
    return bytes;
}

constexpr char16_t kDigits[] = u"0123456789abcdef";

// The digits of bytes written first digit high, byte after byte (the reverse of BytesInOrder).
std::u16string TextInOrder(const std::uint8_t* bytes, std::size_t count) {
    std::u16string out;
    for (std::size_t i = 0; i < count; i++) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

} // namespace

std::u16string_view ElementValue(std::u16string_view text, std::size_t at) {
    // substr throws when it starts past the end; a start exactly at the end is fine and gives an
    // empty value.
    if (at > text.size()) {
        return {};
    }
    const std::size_t end = text.find(u'&', at);
    return text.substr(at, (end == std::u16string_view::npos ? text.size() : end) - at);
}

std::optional<ConfigHeader> ParseConfigHeader(std::u16string_view text) {
    ConfigHeader header;
    if (!text.starts_with(u"GUID=")) {
        return std::nullopt;
    }
    std::size_t at = 5;
    auto guid = BytesInOrder(ElementValue(text, at));
    if (!guid || guid->size() != sizeof(EFI_GUID)) {
        return std::nullopt;
    }
    std::memcpy(&header.guid, guid->data(), sizeof(EFI_GUID));
    // The size check above proved that the value has 32 digits, so this index cannot pass the end
    // of the text.
    at += 32;
    if (!text.substr(at).starts_with(u"&NAME=")) {
        return std::nullopt;
    }
    at += 6;
    const std::u16string_view name = ElementValue(text, at);
    // A character takes four digits, high digit first: "00410042" is the name "AB".
    if (name.size() % 4 != 0 || !AllDigits(name)) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < name.size(); i += 4) {
        char16_t c = 0;
        for (std::size_t d = 0; d < 4; d++) {
            c = static_cast<char16_t>(c << 4 | DigitValue(name[i + d]));
        }
        header.name.push_back(c);
    }
    at += name.size();
    if (!text.substr(at).starts_with(u"&PATH=")) {
        return std::nullopt;
    }
    at += 6;
    const std::u16string_view path_digits = ElementValue(text, at);
    auto path = BytesInOrder(path_digits);
    if (!path) {
        return std::nullopt;
    }
    header.path = std::move(*path);
    header.length = at + path_digits.size();
    return header;
}

std::optional<std::vector<ConfigSection>> SplitSections(std::u16string_view text, std::size_t* error_at) {
    std::vector<ConfigSection> sections;
    std::size_t start = 0;
    while (start < text.size()) {
        // start stands on "GUID=" without its "&", so the search finds the following section. If
        // that "&" is at index 100, this section ends at 100 and the next starts at 101.
        std::size_t next = text.find(u"&GUID=", start);
        const std::size_t end = next == std::u16string_view::npos ? text.size() : next;
        ConfigSection section;
        section.start = start;
        section.end = end;
        const std::u16string_view whole = text.substr(start, end - start);
        auto header = ParseConfigHeader(whole);
        if (!header) {
            *error_at = start;
            return std::nullopt;
        }
        section.header = std::move(*header);
        std::u16string_view rest = whole.substr(section.header.length);
        if (rest.starts_with(u"&ALTCFG=")) {
            const std::u16string_view id = ElementValue(rest, 8);
            auto value = ParseHexNumber(id);
            // Exactly four digits are required, so the cast to 16 bits below loses nothing.
            if (id.size() != 4 || !value) {
                *error_at = start;
                return std::nullopt;
            }
            section.alt_id = static_cast<std::uint16_t>(*value);
            rest = rest.substr(8 + id.size());
        }
        if (!rest.empty() && rest[0] != u'&') {
            *error_at = start;
            return std::nullopt;
        }
        section.body = rest;
        sections.push_back(std::move(section));
        start = next == std::u16string_view::npos ? text.size() : next + 1;
    }
    return sections;
}

std::optional<std::uint64_t> ParseHexNumber(std::u16string_view digits) {
    if (digits.empty() || !AllDigits(digits)) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char16_t c : digits) {
        // The test looks at the top nibble, not at the digit count, so leading zeros are free:
        // twenty zeros and a 1 still parse as 1.
        if (value >> 60 != 0) {
            return std::nullopt; // one more digit would not fit in 64 bits
        }
        value = value << 4 | static_cast<std::uint64_t>(DigitValue(c));
    }
    return value;
}

std::optional<std::vector<std::uint8_t>> ParseHexValue(std::u16string_view digits) {
    if (digits.empty() || !AllDigits(digits)) {
        return std::nullopt;
    }
    // An odd digit count is rounded up: "123" gives two bytes, 23 and then 01.
    std::vector<std::uint8_t> bytes((digits.size() + 1) / 2, 0);
    for (std::size_t i = 0; i < digits.size(); i++) {
        const std::size_t from_end = digits.size() - 1 - i;
        bytes[from_end / 2] |= static_cast<std::uint8_t>(DigitValue(digits[i]) << (4 * (from_end % 2)));
    }
    return bytes;
}

std::u16string FormatHexValue(const std::uint8_t* bytes, std::size_t count) {
    std::u16string out;
    for (std::size_t i = count; i-- > 0;) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

std::u16string FormatHexNumber(std::uint64_t value, unsigned width) {
    std::u16string out;
    // The loop body runs once even for zero, which therefore gives "0" before padding. The width
    // pads but does not cut: 0x12345 with width 4 keeps its five digits.
    do {
        out.insert(out.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    while (out.size() < width) {
        out.insert(out.begin(), u'0');
    }
    return out;
}

std::u16string BuildConfigHeader(const EFI_GUID& guid, std::u16string_view name, const std::uint8_t* path,
                                 std::size_t path_size) {
    std::u16string out =
        u"GUID=" + TextInOrder(reinterpret_cast<const std::uint8_t*>(&guid), sizeof(EFI_GUID));
    out += u"&NAME=";
    for (char16_t c : name) {
        out += FormatHexNumber(c, 4);
    }
    // No "&" follows the path, because the elements appended to a header bring their own.
    out += u"&PATH=" + TextInOrder(path, path_size);
    return out;
}

} // namespace simvm::hii

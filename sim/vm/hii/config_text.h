// The configuration-string grammar of the UEFI specification as the routing stand-in reads and writes it:
//   <ConfigHdr>  ::= "GUID=" 32 digits "&NAME=" 4 digits per character "&PATH=" 2 digits per byte
//   <AltResp>    ::= "&" <ConfigHdr> "&ALTCFG=" 4 digits <ConfigBody>
//   <ConfigBody> ::= ("&OFFSET=" number "&WIDTH=" number ["&VALUE=" number] | "&" name "=" value)*
// Numbers are hexadecimal text; a value's last digit is the low nibble of its first byte. The text comes from
// other modules and from storage, so every parser is bounded and reports malformed input.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiBaseType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simvm::hii {

struct ConfigHeader {
    EFI_GUID guid{};
    std::u16string name;
    std::vector<std::uint8_t> path; // the device path bytes, end node included
    std::size_t length = 0; // characters of the header text, from "GUID=" to the end of the path digits
};

// One section of a multi-section string: a header, an optional alternative-configuration id, and the body.
struct ConfigSection {
    std::size_t start = 0; // index of "GUID=" in the whole text
    std::size_t end = 0;   // index just past the section (its "&" separator or the end of the text)
    ConfigHeader header;
    std::optional<std::uint16_t> alt_id;
    std::u16string_view body; // from the "&" of the first element on; empty when there is none
};

// The header at the start of text; nothing when a key is missing or a digit string is malformed.
std::optional<ConfigHeader> ParseConfigHeader(std::u16string_view text);

// Splits text at every "&GUID=" into sections; nothing when a section's header is malformed (error_at then
// gives the index of that section).
std::optional<std::vector<ConfigSection>> SplitSections(std::u16string_view text, std::size_t* error_at);

// A hexadecimal number of at most 64 bits; nothing for an empty text, a non-digit or more bits than fit.
std::optional<std::uint64_t> ParseHexNumber(std::u16string_view digits);
// A value's bytes (first byte from the last two digits); nothing for an empty text or a non-digit.
std::optional<std::vector<std::uint8_t>> ParseHexValue(std::u16string_view digits);
// The digits of a value's bytes in the same order, lower case.
std::u16string FormatHexValue(const std::uint8_t* bytes, std::size_t count);
// A number as at least `width` lower-case digits.
std::u16string FormatHexNumber(std::uint64_t value, unsigned width);

// The header text for a store.
std::u16string BuildConfigHeader(const EFI_GUID& guid, std::u16string_view name, const std::uint8_t* path,
                                 std::size_t path_size);

// The text of an element value: from `at` up to the next '&' or the end.
std::u16string_view ElementValue(std::u16string_view text, std::size_t at);

} // namespace simvm::hii

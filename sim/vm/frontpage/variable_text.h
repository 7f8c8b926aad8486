// Variables as people read them: load options decoded (attributes, description, device path as text,
// optional data), orders as option numbers, languages as text, the rest as bytes. Variables come from a
// store file, so every decoder is bounded and says when a value is malformed.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simvm::frontpage {

struct LoadOptionFields {
    std::uint32_t attributes = 0;
    std::u16string description;
    std::vector<std::uint8_t> path;
    std::vector<std::uint8_t> optional_data;
};

// A load-option variable's fields; nothing when the description is not terminated or the path runs past the
// data.
std::optional<LoadOptionFields> DecodeLoadOption(const std::vector<std::uint8_t>& data);

// "NV,BS,RT" and the other attribute names, comma-separated.
std::string AttributeNames(std::uint32_t attributes);

// One line: "<name>-<guid> <attributes> <value>".
std::string VariableText(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                         const std::vector<std::uint8_t>& data);

// The value part of that line alone.
std::string VariableValueText(const std::u16string& name, const EFI_GUID& guid,
                              const std::vector<std::uint8_t>& data);

// The same as one JSON object: name, guid, attributes (the number), size, value (the text above) and data
// (the bytes in hexadecimal).
std::string VariableJson(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                         const std::vector<std::uint8_t>& data);

std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

} // namespace simvm::frontpage

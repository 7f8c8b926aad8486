/*
 * Renders firmware variables as a line of text or a JSON object, and converts names between UTF-16
 * and UTF-8. VariableText and VariableJson share VariableValueText, which picks the form of the
 * value from the name and GUID: a load option, a list of 16-bit numbers, a language string, or
 * else a byte count with a hex dump. Names are decoded only under the global variable GUID. A load
 * option that does not decode, or a number list of odd size, is still shown as hex.
 */
#include "frontpage/variable_text.h"

#include "devpath/device_path_text.h"
#include "dxe/device_path_size.h"
#include "json_text.h"
#include "text_screen.h"

#include "Library/UefiLib.h"
#include "Uefi/UefiSpec.h"

#include <cstdio>
#include <cstring>

namespace simvm::frontpage {

namespace {

// The prefix must be followed by exactly four hex digits in upper case. Boot001A matches;
// BootOrder fails on its length, and BootNext has the right length but fails on its letters.
bool IsLoadOptionName(const std::u16string& name) {
    for (const char16_t* prefix : {u"Boot", u"Driver", u"SysPrep", u"PlatformRecovery"}) {
        const std::u16string head(prefix);
        if (name.size() == head.size() + 4 && name.compare(0, head.size(), head) == 0) {
            bool hex = true;
            for (std::size_t i = head.size(); i < name.size(); ++i) {
                const char16_t c = name[i];
                hex = hex && ((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'));
            }
            return hex;
        }
    }
    return false;
}

std::string Hex(const std::uint8_t* bytes, std::size_t count) {
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
        out += digits;
    }
    return out;
}

// Escapes the same two characters that a quoted script text unescapes; control characters pass
// through unchanged.
std::string Quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out + "\"";
}

} // namespace

std::string Utf8(const std::u16string& text) {
    return ToUtf8(text);
}

// Takes sequences of one to three bytes and does not check the continuation bytes. C3 A9 becomes
// (3 << 6) | 0x29 = 0xE9. A byte that starts no such sequence, or whose sequence is cut off by the
// end of the text, becomes '?' and the scan moves on by one, so a four-byte character gives four
// question marks.
std::u16string Utf16(const std::string& text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(c);
            i += 1;
        } else if ((c & 0xE0) == 0xC0 && i + 1 < text.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x1F) << 6) | (text[i + 1] & 0x3F)));
            i += 2;
        } else if ((c & 0xF0) == 0xE0 && i + 2 < text.size()) {
            out.push_back(static_cast<char16_t>(((c & 0x0F) << 12) | ((text[i + 1] & 0x3F) << 6) |
                                                (text[i + 2] & 0x3F)));
            i += 3;
        } else {
            out.push_back(u'?'); // outside the 16-bit range the firmware's text uses
            i += 1;
        }
    }
    return out;
}

// The layout is attributes (4 bytes), path length (2), description up to a 16-bit zero, path, and
// then optional data up to the end. In 16 bytes with the description "A" and path length 4, the
// description ends at 10, the path fills 10 to 13 and 2 bytes of optional data remain.
std::optional<LoadOptionFields> DecodeLoadOption(const std::vector<std::uint8_t>& data) {
    if (data.size() < 6) {
        return std::nullopt;
    }
    LoadOptionFields fields;
    std::uint16_t path_length = 0;
    std::memcpy(&fields.attributes, data.data(), 4);
    std::memcpy(&path_length, data.data() + 4, 2);
    std::size_t at = 6;
    bool terminated = false;
    while (at + 2 <= data.size()) {
        char16_t ch;
        std::memcpy(&ch, data.data() + at, 2);
        at += 2;
        if (ch == 0) {
            terminated = true;
            break;
        }
        fields.description.push_back(ch);
    }
    // at never passes data.size(), so the subtraction cannot wrap. This test is what keeps the
    // ranges below inside the data.
    if (!terminated || path_length > data.size() - at) {
        return std::nullopt;
    }
    fields.path.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + path_length));
    fields.optional_data.assign(data.begin() + static_cast<std::ptrdiff_t>(at + path_length), data.end());
    return fields;
}

std::string AttributeNames(std::uint32_t attributes) {
    static const struct {
        std::uint32_t bit;
        const char* name;
    } kNames[] = {{EFI_VARIABLE_NON_VOLATILE, "NV"},
                  {EFI_VARIABLE_BOOTSERVICE_ACCESS, "BS"},
                  {EFI_VARIABLE_RUNTIME_ACCESS, "RT"},
                  {0x08, "HW_ERROR_RECORD"},
                  {0x10, "AUTHENTICATED_WRITE"},
                  {0x20, "TIME_BASED_AUTHENTICATED_WRITE"},
                  {0x40, "APPEND_WRITE"}};
    std::string out;
    for (const auto& name : kNames) {
        if ((attributes & name.bit) != 0) {
            out += (out.empty() ? "" : ",") + std::string(name.name);
        }
    }
    // The dash keeps the field filled, so a line still splits into the same columns when no known
    // bit is set.
    return out.empty() ? "-" : out;
}

std::string VariableText(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                         const std::vector<std::uint8_t>& data) {
    return Utf8(name) + "-" + devpath::GuidText(guid) + " " + AttributeNames(attributes) + " " +
           VariableValueText(name, guid, data);
}

// The raw data goes out in full beside the decoded value, because the value can lose bytes, such
// as those after the zero in a language string.
std::string VariableJson(const std::u16string& name, const EFI_GUID& guid, std::uint32_t attributes,
                         const std::vector<std::uint8_t>& data) {
    return "{\"name\":" + JsonString(Utf8(name)) + ",\"guid\":" + JsonString(devpath::GuidText(guid)) +
           ",\"attributes\":" + std::to_string(attributes) + ",\"size\":" + std::to_string(data.size()) +
           ",\"value\":" + JsonString(VariableValueText(name, guid, data)) +
           ",\"data\":" + JsonString(Hex(data.data(), data.size())) + "}";
}

std::string VariableValueText(const std::u16string& name, const EFI_GUID& guid,
                              const std::vector<std::uint8_t>& data) {
    std::string line;
    const bool global = std::memcmp(&guid, &gEfiGlobalVariableGuid, sizeof(EFI_GUID)) == 0;
    if (global && IsLoadOptionName(name)) {
        auto option = DecodeLoadOption(data);
        if (!option) {
            return line + "malformed load option " + Hex(data.data(), data.size());
        }
        char attribute_text[16];
        std::snprintf(attribute_text, sizeof attribute_text, "0x%08x", option->attributes);
        std::string path = "<malformed path>";
        // PathToText receives a pointer without a length, so the path must first be shown to end
        // within its buffer. A failure here replaces only the path; the attributes and description
        // are still printed.
        if (dxe::BoundedDevicePathSize(option->path.data(), option->path.size())) {
            if (auto text = devpath::PathToText(
                    reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(option->path.data()))) {
                path = *text;
            }
        }
        line += std::string(attribute_text) + " " + Quoted(Utf8(option->description)) + " " + path;
        if (!option->optional_data.empty()) {
            line += " data=" + Hex(option->optional_data.data(), option->optional_data.size());
        }
        return line;
    }
    const bool order = global && (name == u"BootOrder" || name == u"DriverOrder" || name == u"SysPrepOrder");
    const bool number = global && (name == u"BootCurrent" || name == u"BootNext" || name == u"Timeout");
    // Empty data passes this test and prints as "(empty)"; an odd size falls through to the hex
    // dump at the end.
    if ((order || number) && data.size() % 2 == 0) {
        std::string numbers;
        for (std::size_t at = 0; at + 2 <= data.size(); at += 2) {
            std::uint16_t value;
            std::memcpy(&value, data.data() + at, 2);
            char text[8];
            // Hex with four digits matches the digits in the load option names, so 10 in BootOrder
            // reads 000A, as in Boot000A. Timeout is a plain number and prints as 10.
            std::snprintf(text, sizeof text, name == u"Timeout" ? "%u" : "%04X", value);
            numbers += (numbers.empty() ? "" : ",") + std::string(text);
        }
        return line + (numbers.empty() ? "(empty)" : numbers);
    }
    const bool language = global && (name == u"PlatformLang" || name == u"PlatformLangCodes" ||
                                     name == u"Lang" || name == u"LangCodes");
    if (language) {
        std::string text(data.begin(), data.end());
        // Without a zero byte, find returns npos and substr keeps the whole text.
        text = text.substr(0, text.find('\0'));
        return line + Quoted(text);
    }
    return line + std::to_string(data.size()) + " bytes " + Hex(data.data(), data.size());
}

} // namespace simvm::frontpage

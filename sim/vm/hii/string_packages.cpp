// String packages (UEFI specification): a header naming the language, then string blocks. The blocks read
// here are the ones a package built by a compiler or by this system holds: UCS-2 strings (with or without a
// font), runs of skipped ids, and the end block.
#include "hii/hii_database.h"

#include <cstring>

namespace simvm::hii {
namespace {

// The language follows the 4-byte package header, two 4-byte offsets, the 32-byte window and the
// 2-byte language name, so it starts at 46. The name's id is therefore read and written at
// kLanguageAt - 2.
constexpr std::size_t kLanguageAt = offsetof(EFI_HII_STRING_PACKAGE_HDR, Language);
constexpr std::size_t kWindowAt = offsetof(EFI_HII_STRING_PACKAGE_HDR, LanguageWindow);
constexpr std::size_t kWindowChars = 16;

std::uint32_t Read32(const std::uint8_t* at) {
    std::uint32_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}
std::uint16_t Read16(const std::uint8_t* at) {
    std::uint16_t value;
    std::memcpy(&value, at, sizeof(value));
    return value;
}
// Writes the low byte first, the order in which Read16 takes it back on a little-endian host.
void Append16(std::vector<std::uint8_t>& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// A 0-terminated UCS-2 string at `at`, which must end inside the package.
std::optional<std::u16string> ReadUcs2(const std::vector<std::uint8_t>& package, std::size_t* at) {
    std::u16string text;
    for (;;) {
        // Checked for each unit, so a single leftover byte counts as a missing terminator. On
        // success *at stands just past the terminator, where the next block begins.
        if (*at + 2 > package.size()) {
            return std::nullopt;
        }
        const char16_t c = static_cast<char16_t>(Read16(package.data() + *at));
        *at += 2;
        if (c == 0) {
            return text;
        }
        text.push_back(c);
    }
}

} // namespace

// Copies out the packages, headers included, up to the end package. The caller must supply
// PackageLength readable bytes, as nothing else bounds the reads. A list with only an end package
// gives an empty vector, not nullopt.
std::optional<std::vector<std::vector<std::uint8_t>>>
SplitPackageList(const EFI_HII_PACKAGE_LIST_HEADER* list) {
    if (list == nullptr || list->PackageLength < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
        return std::nullopt;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(list);
    const std::size_t total = list->PackageLength;
    std::vector<std::vector<std::uint8_t>> packages;
    std::size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (at + sizeof(EFI_HII_PACKAGE_HEADER) <= total) {
        const std::uint32_t header = Read32(bytes + at);
        const std::size_t length = header & 0xFFFFFF;
        const std::uint8_t type = static_cast<std::uint8_t>(header >> 24);
        // A length below 4 could stop the walk from advancing. The subtraction cannot wrap,
        // because the loop condition keeps `at` below the total.
        if (length < sizeof(EFI_HII_PACKAGE_HEADER) || length > total - at) {
            return std::nullopt;
        }
        if (type == EFI_HII_PACKAGE_END) {
            return packages;
        }
        packages.emplace_back(bytes + at, bytes + at + length);
        at += length;
    }
    return std::nullopt; // no end package inside the list
}

// The position in the resulting list stands for the string id, which UEFI counts from 1, so
// skipped ids must keep their places as empty entries.
std::optional<LanguageStrings> DecodeStringPackage(const std::vector<std::uint8_t>& package) {
    if (package.size() < kLanguageAt + 1) {
        return std::nullopt;
    }
    const std::uint32_t header_size = Read32(package.data() + 4);
    const std::uint32_t info_offset = Read32(package.data() + 8);
    // A header of at least 47 bytes that fits the package makes the window and name reads below
    // valid, and the blocks may not start inside the header.
    if (header_size < kLanguageAt + 1 || header_size > package.size() || info_offset < header_size ||
        info_offset > package.size()) {
        return std::nullopt;
    }
    LanguageStrings out;
    for (std::size_t i = 0; i < kWindowChars; i++) {
        const char16_t c = static_cast<char16_t>(Read16(package.data() + kWindowAt + 2 * i));
        if (c == 0) {
            break;
        }
        out.window.push_back(c);
    }
    out.language_name = Read16(package.data() + kLanguageAt - 2);
    std::size_t at = kLanguageAt;
    for (; at < header_size && package[at] != 0; at++) {
        out.language.push_back(static_cast<char>(package[at]));
    }
    if (at == header_size || out.language.empty()) {
        return std::nullopt; // the language must be terminated inside the header
    }
    at = info_offset;
    for (;;) {
        if (at >= package.size()) {
            return std::nullopt; // no end block
        }
        const std::uint8_t block = package[at++];
        switch (block) {
        case EFI_HII_SIBT_END:
            return out;
        case EFI_HII_SIBT_STRING_UCS2_FONT:
            if (at >= package.size()) {
                return std::nullopt;
            }
            // After this byte the block is laid out like a plain UCS-2 string, hence the fall
            // through.
            at++; // the font id is not kept
            [[fallthrough]];
        case EFI_HII_SIBT_STRING_UCS2: {
            auto text = ReadUcs2(package, &at);
            // String ids have 16 bits and start at 1, so the list may hold 65535 entries at most.
            if (!text || out.strings.size() >= 0xFFFF) {
                return std::nullopt;
            }
            out.strings.emplace_back(std::move(*text));
            break;
        }
        case EFI_HII_SIBT_SKIP1:
        case EFI_HII_SIBT_SKIP2: {
            const std::size_t width = block == EFI_HII_SIBT_SKIP1 ? 1 : 2;
            if (at + width > package.size()) {
                return std::nullopt;
            }
            const std::size_t count = width == 1 ? package[at] : Read16(package.data() + at);
            at += width;
            if (out.strings.size() + count > 0xFFFF) {
                return std::nullopt;
            }
            // Adds entries without a string, so later strings keep their ids: one string, a skip
            // of 3 and another string give 5 entries, the last with id 5.
            out.strings.resize(out.strings.size() + count);
            break;
        }
        default:
            return std::nullopt; // a block kind this database does not keep
        }
    }
}

std::vector<std::uint8_t> EncodeStringPackage(const LanguageStrings& strings) {
    std::vector<std::uint8_t> out(kLanguageAt, 0);
    // Serves as both the header size and the offset of the blocks, which follow directly. For
    // "en-US" it is 46 + 5 + 1 = 52.
    const std::uint32_t header_size = static_cast<std::uint32_t>(kLanguageAt + strings.language.size() + 1);
    std::memcpy(out.data() + 4, &header_size, 4);
    std::memcpy(out.data() + 8, &header_size, 4);
    for (std::size_t i = 0; i < strings.window.size() && i < kWindowChars; i++) {
        const std::uint16_t c = strings.window[i];
        std::memcpy(out.data() + kWindowAt + 2 * i, &c, 2);
    }
    std::memcpy(out.data() + kLanguageAt - 2, &strings.language_name, 2);
    out.insert(out.end(), strings.language.begin(), strings.language.end());
    out.push_back(0);
    std::size_t skipped = 0;
    // Writes the pending empty entries as skip blocks, in the smallest form that fits: 200 become
    // one SKIP1, 300 one SKIP2, and 65790 a SKIP2 of 65535 followed by a SKIP1 of 255.
    auto flush_skips = [&] {
        while (skipped > 0) {
            const std::size_t run = skipped > 0xFFFF ? 0xFFFF : skipped;
            if (run <= 0xFF) {
                out.push_back(EFI_HII_SIBT_SKIP1);
                out.push_back(static_cast<std::uint8_t>(run));
            } else {
                out.push_back(EFI_HII_SIBT_SKIP2);
                Append16(out, static_cast<std::uint16_t>(run));
            }
            skipped -= run;
        }
    };
    for (const auto& text : strings.strings) {
        if (!text) {
            skipped++;
            continue;
        }
        // The skips must precede the string, or it would decode under too low an id. Empty entries
        // after the last string are never flushed, so they leave no block.
        flush_skips();
        out.push_back(EFI_HII_SIBT_STRING_UCS2);
        for (char16_t c : *text) {
            Append16(out, c);
        }
        Append16(out, 0);
    }
    out.push_back(EFI_HII_SIBT_END);
    // Filled in last, because the length in the low 24 bits is known only once the end block is
    // written; the type goes in the top 8.
    const std::uint32_t header =
        static_cast<std::uint32_t>(out.size()) | (std::uint32_t{EFI_HII_PACKAGE_STRINGS} << 24);
    std::memcpy(out.data(), &header, 4);
    return out;
}

} // namespace simvm::hii

// Builds the firmware volumes a manifest describes: FFS2 or FFS3 volumes with their headers, files (pad
// files for alignment, checksums, states) and sections (images rebased to the address they run at, TE made
// from PE32+, nested volumes, encapsulations), then applies the named corruptions.
#pragma once

#include "manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fvbuild {

// The project's GUIDs in volumes: the subtype of the section that wraps one of our shared-object modules.
inline constexpr GUID kModuleWrapperSubtypeGuid = {
    0x3C9F5E2A, 0x6B41, 0x4E8D, {0x9A, 0x17, 0x5D, 0x20, 0xC8, 0x4F, 0x6E, 0x11}};

// One element of a built volume, for listings and tests.
struct LayoutEntry {
    int depth = 0;            // 0 the volume, 1 its files, 2 and more sections
    std::string kind;         // "volume", "file", "pad", "section"
    std::uint64_t offset = 0; // from the start of the top-level volume
    std::uint64_t size = 0;
    std::string detail; // GUID, type and the like, as the listing shows them
};

struct BuiltVolume {
    std::string name;
    std::uint64_t base = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<LayoutEntry> layout;
};

// Builds volume `name` (default: the manifest's single top-level volume) at its base, or at base_override.
// Errors are ManifestErrors naming the statement's line.
BuiltVolume BuildVolume(const Manifest& manifest, const std::string& name = "",
                        std::optional<std::uint64_t> base_override = std::nullopt);

// An NV flash image, built as its plan says.
struct BuiltFlash {
    std::string name;
    std::uint64_t base = 0;
    std::vector<std::uint8_t> bytes;
    std::vector<LayoutEntry> layout;
};
// Builds flash image `name` (default: the manifest's only one). Errors are ManifestErrors naming the line.
BuiltFlash BuildFlash(const Manifest& manifest, const std::string& name = "");
std::string FlashListing(const BuiltFlash& flash);

// The listing of a built volume: one line per element, indented by depth.
std::string VolumeListing(const BuiltVolume& volume);
// The same as one JSON object: name, base, size and the layout entries.
std::string VolumeListingJson(const BuiltVolume& volume);
std::string FlashListingJson(const BuiltFlash& flash);
// One line per layout element, indented by depth.
std::string LayoutListing(const std::vector<LayoutEntry>& layout);
// One JSON object: name, base, size and the layout entries.
std::string LayoutJson(const std::string& name, std::uint64_t base, std::size_t size,
                       const std::vector<LayoutEntry>& layout);

} // namespace fvbuild

// The build-setting database image that pcd-db makes from a manifest, in the layout the PEI and DXE services
// read: header, local token table (plain tokens first, then Ex tokens), Ex map, GUID table, size table (pairs
// in token order), SKU identifier table, name table, string table, the settings' storage, the zero-filled
// tail of the settings whose default is zero, and the SKU delta records (8-byte aligned) behind the image.
#pragma once

#include "pcd_manifest.h"

#include <string>
#include <vector>

namespace pcddb {

struct BuiltToken {
    std::string space, name;
    std::uint16_t number = 0;
    std::uint32_t word = 0;   // the token word
    std::uint32_t offset = 0; // its storage record
    bool placeholder = false;
};

struct BuiltImage {
    std::vector<std::uint8_t> bytes; // the raw section: image and delta records
    std::uint32_t length = 0;        // the image proper
    std::uint32_t tail = 0;
    std::vector<BuiltToken> tokens; // by local token number
};

BuiltImage BuildPcdImage(const PcdManifest& manifest);
// The header for the modules: one definition per named setting, its local token number.
std::string TokenHeader(const BuiltImage& image, const std::string& manifest_name);
// One line per token, for people.
std::string ImageListing(const BuiltImage& image);

} // namespace pcddb

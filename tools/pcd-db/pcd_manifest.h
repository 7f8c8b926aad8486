// The pcd-db manifest: the build settings of one database image, line by line. A bad statement is a
// PcdManifestError naming the manifest file and line.
//
//   names on|off                         the image carries the settings' names (default on)
//   space NAME GUID                      a token space
//   token SPACE.NAME TYPE [number=N] [ex=N] [default=VALUE] [max=BYTES] [string] [vpd=OFFSET]
//         [hii=VARIABLE:GUID:OFFSET] [hii-attributes=BITS] [read-only]
//       TYPE uint8 uint16 uint32 uint64 bool ptr. VALUE: a number; for ptr hex:BYTES, "ASCII", L"UCS-2",
//       guid:GUID. number= pins a plain token's local token number (the holes below it are filled with
//       unnamed 8-bit settings); ex= makes it an Ex setting of its space.
//   sku ID                               the deltas of a SKU follow:
//     delta SPACE.NAME VALUE
//   default-stores SPACE.NAME            the default-store buffer, the value of this pointer setting:
//     variable NAME GUID [attributes=BITS] data=HEX     the first block's variable store
//     info SKU STORE                     a default-info entry of the first block
//     block SKU:STORE[,SKU:STORE...] OFFSET=BYTE...      a further block and its deltas
#pragma once

#include "Base.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pcddb {

class PcdManifestError : public std::runtime_error {
public:
    PcdManifestError(const std::string& file, int line, const std::string& message)
        : std::runtime_error(file + ":" + std::to_string(line) + ": " + message) {}
};

enum class DatumType { Uint8, Uint16, Uint32, Uint64, Bool, Pointer };
enum class Storage { Data, String, Vpd, Hii, HiiString };

struct TokenSpace {
    std::string name;
    GUID guid{};
};

struct TokenPlan {
    int line = 0;
    std::string space;
    std::string name;
    DatumType type = DatumType::Uint8;
    Storage storage = Storage::Data;
    std::optional<std::uint16_t> number;
    std::optional<std::uint32_t> ex;
    std::vector<std::uint8_t> value; // the default, as stored
    std::uint16_t max_size = 0;      // pointer settings
    std::uint32_t vpd_offset = 0;
    std::u16string variable;
    GUID variable_guid{};
    std::uint16_t variable_offset = 0;
    std::uint32_t variable_attributes = 0;
    bool read_only = false;
    bool placeholder = false; // fills a hole below a pinned number
};

struct SkuPlan {
    int line = 0;
    std::uint64_t id = 0;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> deltas; // SPACE.NAME -> value
};

struct DefaultStoreVariable {
    int line = 0;
    std::u16string name;
    GUID guid{};
    std::uint32_t attributes = 7;
    std::vector<std::uint8_t> data;
};
struct DefaultStoreBlock {
    std::vector<std::pair<std::uint64_t, std::uint16_t>> infos; // (SKU, store)
    std::vector<std::pair<std::uint32_t, std::uint8_t>> deltas; // (offset in the store, byte)
};
struct DefaultStorePlan {
    int line = 0;
    std::string token; // SPACE.NAME
    std::vector<DefaultStoreVariable> variables;
    std::vector<std::pair<std::uint64_t, std::uint16_t>> first_infos;
    std::vector<DefaultStoreBlock> blocks;
};

struct PcdManifest {
    std::string file_name;
    bool names = true;
    std::vector<TokenSpace> spaces;
    std::vector<TokenPlan> tokens;
    std::vector<SkuPlan> skus;
    std::optional<DefaultStorePlan> default_stores;
};

PcdManifest ParsePcdManifest(const std::string& text, const std::string& file_name);
PcdManifest ParsePcdManifestFile(const std::filesystem::path& path);

// The size of a setting of the type in bytes; 0 for a pointer setting, whose size is its own.
std::uint32_t DatumSize(DatumType type);

// The value bytes of a VALUE word for a setting of the type (ptr: its form's bytes).
std::vector<std::uint8_t> ValueBytes(DatumType type, const std::string& text, const std::string& file,
                                     int line);

} // namespace pcddb

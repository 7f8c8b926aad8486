// Device-configuration properties: drivers read their settings as named properties from a compact blob
// that is part of the image, and named devices are found through directories.
//
// Blob (little-endian 32-bit words): word 0 the blob's size in bytes, word 1 the offset of the names
// table, words 2 to 4 the offset of the uint32-array area, word 5 the number of devices n, then n pairs
// {device id, offset of the device's property list}; the names table, the array area and the property
// lists follow. A property list is a sequence of records {key word, value} ended by 0xFF00FF00; the key
// word holds the type in bits 24-31, bit 23 when the name is an offset into the names table, and that
// offset in bits 0-22.
#pragma once

#include <cstddef>
#include <cstdint>

struct PmxDriver;

inline constexpr uint32_t PMX_PROP_END = 0xFF00FF00u;
inline constexpr uint32_t PMX_PROP_TYPE_SHIFT = 24;
inline constexpr uint32_t PMX_PROP_NAME_IS_OFFSET = 1u << 23;
inline constexpr uint32_t PMX_PROP_NAME_MASK = (1u << 23) - 1;
inline constexpr uint32_t PMX_BLOB_HEADER_WORDS = 6;

// Record types in the blob.
inline constexpr uint32_t PMX_PROP_UINT32 = 2;
inline constexpr uint32_t PMX_PROP_INLINE_STRING = 8; // a length byte and the characters, padded to 4
inline constexpr uint32_t PMX_PROP_NAME_STRING = 17;  // a string of the names table
inline constexpr uint32_t PMX_PROP_STRUCT = 18;       // an entry of the structure-pointer table
inline constexpr uint32_t PMX_PROP_UINT32_ARRAY = 20; // an array of the array area: its length, then values
inline constexpr uint32_t PMX_PROP_BLOB_STRING = 24;  // a string within the blob
// Types of a looked-up value.
inline constexpr uint32_t PMX_VALUE_STRING = 16;
inline constexpr uint32_t PMX_VALUE_BYTES = 17;

// A versioned property list begins with this array of {platform version << 16 | list offset} words.
inline constexpr const char* PMX_DEVCFG_VERSION_INFO = "DevCfgVersionInfo";

struct PmxStructPointer {
    uint32_t size;
    const void* address;
};

struct PmxNamedDevice {
    const char* name;
    uint32_t hash; // djb2 of the name
    uint32_t propertyOffset;
    const PmxDriver* driver;
    uint32_t aliasCount;
    const uint32_t* aliases; // indices of named devices of the same directory
};

struct PmxDeviceDirectory {
    const uint8_t* blob; // null for the attach directory
    const PmxStructPointer* structures;
    uint32_t count;
    const PmxNamedDevice* devices;
};

// Where a device's property list is.
struct PmxPropHandle {
    const PmxDeviceDirectory* directory;
    uint32_t offset;
};

struct PmxPropValue {
    uint32_t type;
    uint32_t length;
    uint32_t number;     // PMX_PROP_UINT32
    const void* pointer; // the other types
};

// The image's directories (the attach directory holds no blob) and the platform version that selects the
// list of a versioned property list.
const PmxDeviceDirectory& PMX_AttachDirectory();
const PmxDeviceDirectory& PMX_PropertyDirectory();
[[nodiscard]] uint32_t PMX_PlatformVersion();

// The djb2 hash of a name: h = 5381, then h = h * 33 + c for every byte (32-bit arithmetic).
[[nodiscard]] constexpr uint32_t PMX_Djb2(const char* name) {
    uint32_t hash = 5381;
    for (const char* c = name; *c != '\0'; ++c) {
        hash = hash * 33 + static_cast<uint8_t>(*c);
    }
    return hash;
}
// The named device of a directory, following its aliases; null when not found.
[[nodiscard]] const PmxNamedDevice* PMX_FindNamedDevice(const PmxDeviceDirectory& directory,
                                                        const char* name);

// 0, or -1 after a diagnostic (discarded) when the device has no property list.
int PMX_PropDirForId(uint32_t id, PmxPropHandle* out);
int PMX_PropDirForName(const char* name, PmxPropHandle* out);
// The first property whose name matches (or, with a null name, whose record index does): 0, or -1.
int PMX_GetProperty(const PmxPropHandle* handle, const char* name, uint32_t index, PmxPropValue* value);
// The same in a given directory (the image's lookups use the property directory).
int PMX_PropDirForIdIn(const PmxDeviceDirectory& directory, uint32_t id, PmxPropHandle* out);
int PMX_PropDirForNameIn(const PmxDeviceDirectory& directory, const char* name, PmxPropHandle* out);

// Convenience for drivers: a 32-bit property of a device, or false.
[[nodiscard]] bool PMX_GetUint32Property(const PmxPropHandle& handle, const char* name, uint32_t* value);

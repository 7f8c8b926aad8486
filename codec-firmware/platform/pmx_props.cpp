// Reading the device-configuration blob and the named-device directories.
#include "pmx_props.h"

#include <cstring>

namespace {

// The diagnostic hook of the lookups: nothing reads these lines, so they are discarded.
__attribute__((format(printf, 1, 2))) void Diagnostic(const char* /*format*/, ...) {}

// Copies the bytes because an offset need not be word-aligned. It checks no bounds, so callers
// test the range first where the offset comes from blob data.
uint32_t Word(const uint8_t* blob, uint32_t offset) {
    uint32_t word = 0;
    std::memcpy(&word, blob + offset, sizeof(word));
    return word;
}

// The blob states its own size, and the bounds tests in Blob measure against it.
uint32_t BlobSize(const uint8_t* blob) {
    return Word(blob, 0);
}

// The blob's fields, read with their bounds.
struct Blob {
    const uint8_t* bytes;
    uint32_t size;

    // The sum is made in 64 bits so that it cannot wrap: offset 0xFFFFFFFC with length 8 gives
    // 0x100000004 and is refused, where 32 bits would give 4.
    bool Has(uint32_t offset, uint32_t length) const { return uint64_t{offset} + length <= size; }
    // The zero-terminated string at offset, or null when it runs past the blob.
    const char* StringAt(uint32_t offset) const {
        // The search for the terminator stops at the blob's end, so callers can use strcmp and
        // strlen on the result.
        if (offset >= size || std::memchr(bytes + offset, 0, size - offset) == nullptr) {
            return nullptr;
        }
        return reinterpret_cast<const char*>(bytes + offset);
    }
    const char* Name(uint32_t key) const {
        // A key without this bit has no name here, so its record can be found only by index. For
        // example, key 0x02800010 has type 2, the bit set and name offset 0x10.
        if ((key & PMX_PROP_NAME_IS_OFFSET) == 0) {
            return nullptr;
        }
        return StringAt(Word(bytes, 4) + (key & PMX_PROP_NAME_MASK));
    }
    // The array at a word index of the array area: its length word and values.
    const uint8_t* Array(uint32_t index, uint32_t* length) const {
        // Computed in 64 bits, as a large index times 4 would wrap in 32.
        const uint64_t at = uint64_t{Word(bytes, 8)} + uint64_t{index} * 4;
        if (at + 4 > size) {
            return nullptr;
        }
        *length = Word(bytes, static_cast<uint32_t>(at));
        // Covers the length word and all values. The returned pointer is at the length word, so
        // value i, counted from 1, lies at byte i * 4.
        if (at + 4 + uint64_t{*length} * 4 > size) {
            return nullptr;
        }
        return bytes + at;
    }
};

// Bytes of a record's value that follows its key word.
bool ValueBytes(const Blob& blob, uint32_t type, uint32_t valueAt, uint32_t* bytes) {
    switch (type) {
    case PMX_PROP_UINT32:
    case PMX_PROP_NAME_STRING:
    case PMX_PROP_STRUCT:
    case PMX_PROP_UINT32_ARRAY:
    case PMX_PROP_BLOB_STRING:
        *bytes = 4;
        return true;
    case PMX_PROP_INLINE_STRING:
        // The length byte must be readable before it is used. The size adds 2 to the length and
        // rounds up to a word: length 2 takes 4 bytes, length 3 takes 8.
        if (!blob.Has(valueAt, 1)) {
            return false;
        }
        *bytes = (blob.bytes[valueAt] + 2u + 3u) & ~3u;
        return true;
    default:
        return false;
    }
}

bool Fill(const Blob& blob, const PmxDeviceDirectory& directory, uint32_t type, uint32_t valueAt,
          PmxPropValue* value) {
    const uint32_t word = blob.Has(valueAt, 4) ? Word(blob.bytes, valueAt) : 0;
    *value = PmxPropValue{};
    // The value has been cleared by now, so a failure below leaves zeros instead of an earlier
    // result.
    switch (type) {
    case PMX_PROP_UINT32:
        *value = PmxPropValue{PMX_PROP_UINT32, 4, word, nullptr};
        return true;
    case PMX_PROP_INLINE_STRING: {
        // The result points into the blob just past the length byte; no characters are copied.
        const uint32_t length = blob.bytes[valueAt];
        *value = PmxPropValue{PMX_VALUE_BYTES, length, 0, blob.bytes + valueAt + 1};
        return true;
    }
    case PMX_PROP_NAME_STRING: {
        const char* text = blob.StringAt(Word(blob.bytes, 4) + word);
        if (text == nullptr) {
            return false;
        }
        *value = PmxPropValue{PMX_VALUE_STRING, static_cast<uint32_t>(std::strlen(text)), 0, text};
        return true;
    }
    case PMX_PROP_STRUCT: {
        if (directory.structures == nullptr) {
            return false;
        }
        // Here the record's word is an index into the structure table, not a blob offset.
        const PmxStructPointer& entry = directory.structures[word];
        *value = PmxPropValue{PMX_PROP_STRUCT, entry.size, 0, entry.address};
        return true;
    }
    case PMX_PROP_UINT32_ARRAY: {
        uint32_t length = 0;
        const uint8_t* array = blob.Array(word, &length);
        if (array == nullptr) {
            return false;
        }
        // The length counts the length word too: the array's words from its first element on.
        *value = PmxPropValue{PMX_PROP_STRUCT, length + 1, 0, array};
        return true;
    }
    case PMX_PROP_BLOB_STRING: {
        // The length includes the terminator: "abc" gives 4 here but 3 for PMX_PROP_NAME_STRING.
        const char* text = blob.StringAt(word);
        if (text == nullptr) {
            return false;
        }
        *value = PmxPropValue{PMX_VALUE_BYTES, static_cast<uint32_t>(std::strlen(text)) + 1, 0, text};
        return true;
    }
    default:
        return false;
    }
}

// A versioned list names the list of each platform version; the configured version's is searched.
bool SelectVersion(const Blob& blob, uint32_t* listOffset) {
    if (!blob.Has(*listOffset, 8)) {
        return false;
    }
    const uint32_t key = Word(blob.bytes, *listOffset);
    const char* name = blob.Name(key);
    // Only the list's first record is examined; anything but the version array means the offset
    // already points at the properties.
    if ((key >> PMX_PROP_TYPE_SHIFT) != PMX_PROP_UINT32_ARRAY || name == nullptr ||
        std::strcmp(name, PMX_DEVCFG_VERSION_INFO) != 0) {
        return true; // not versioned
    }
    uint32_t length = 0;
    const uint8_t* array = blob.Array(Word(blob.bytes, *listOffset + 4), &length);
    if (array == nullptr) {
        return false;
    }
    // Starts at 1 because word 0 is the length. With platform version 3, entry 0x00030120 selects
    // the list at offset 0x120.
    for (uint32_t i = 1; i <= length; ++i) {
        const uint32_t entry = Word(array, i * 4);
        if ((entry >> 16) == PMX_PlatformVersion()) {
            *listOffset = entry & 0xFFFFu;
            return true;
        }
    }
    // A versioned list without the configured version has no fallback, so PMX_GetProperty fails.
    return false;
}

} // namespace

const PmxNamedDevice* PMX_FindNamedDevice(const PmxDeviceDirectory& directory, const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    const uint32_t hash = PMX_Djb2(name);
    for (uint32_t i = 0; i < directory.count; ++i) {
        const PmxNamedDevice& entry = directory.devices[i];
        if (entry.hash != hash) {
            continue;
        }
        // Without aliases the hash alone decides and the name is not compared.
        if (entry.aliasCount == 0) {
            return &entry;
        }
        // Names that share a hash are told apart by their aliases' exact names.
        for (uint32_t a = 0; a < entry.aliasCount; ++a) {
            const uint32_t alias = entry.aliases[a];
            if (alias < directory.count && std::strcmp(directory.devices[alias].name, name) == 0) {
                return &directory.devices[alias];
            }
        }
        // The search ends at the first entry with this hash; later ones sharing it are reached
        // only through its aliases.
        return nullptr;
    }
    return nullptr;
}

int PMX_PropDirForIdIn(const PmxDeviceDirectory& directory, uint32_t id, PmxPropHandle* out) {
    if (directory.blob != nullptr && out != nullptr) {
        const Blob blob{directory.blob, BlobSize(directory.blob)};
        const uint32_t count = blob.Has(20, 4) ? Word(blob.bytes, 20) : 0;
        // The pairs start at byte 24: for i = 1 the id is at 32 and the list offset at 36. The
        // bounds test ends the loop if the count exceeds the blob.
        for (uint32_t i = 0; i < count && blob.Has(24 + i * 8, 8); ++i) {
            if (Word(blob.bytes, 24 + i * 8) == id) {
                *out = PmxPropHandle{&directory, Word(blob.bytes, 28 + i * 8)};
                return 0;
            }
        }
    }
    Diagnostic("Failed- DeviceId:0x%x", static_cast<unsigned>(id));
    return -1;
}

int PMX_PropDirForNameIn(const PmxDeviceDirectory& directory, const char* name, PmxPropHandle* out) {
    const PmxNamedDevice* device = PMX_FindNamedDevice(directory, name);
    if (device == nullptr || out == nullptr) {
        Diagnostic("Failed- pszDevName:%s pPMXPtr:0x%x", name != nullptr ? name : "",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(device)));
        return -1;
    }
    // A directory without a blob, such as the attach directory, can name a device but has no
    // properties for it.
    if (directory.blob == nullptr) {
        Diagnostic("Failed- pszDevName:%s PMXPROP_PropsInfo:0x%x", name, 0u);
        return -1;
    }
    *out = PmxPropHandle{&directory, device->propertyOffset};
    return 0;
}

int PMX_PropDirForId(uint32_t id, PmxPropHandle* out) {
    return PMX_PropDirForIdIn(PMX_PropertyDirectory(), id, out);
}

int PMX_PropDirForName(const char* name, PmxPropHandle* out) {
    return PMX_PropDirForNameIn(PMX_PropertyDirectory(), name, out);
}

int PMX_GetProperty(const PmxPropHandle* handle, const char* name, uint32_t index, PmxPropValue* value) {
    if (handle == nullptr || handle->directory == nullptr || handle->directory->blob == nullptr ||
        value == nullptr) {
        return -1;
    }
    const PmxDeviceDirectory& directory = *handle->directory;
    const Blob blob{directory.blob, BlobSize(directory.blob)};
    // A local copy, so the handle stays reusable; the version is selected anew on each call.
    uint32_t at = handle->offset;
    if (!SelectVersion(blob, &at)) {
        return -1;
    }
    for (uint32_t record = 0; blob.Has(at, 4); ++record) {
        const uint32_t key = Word(blob.bytes, at);
        if (key == PMX_PROP_END) {
            return -1;
        }
        const uint32_t type = key >> PMX_PROP_TYPE_SHIFT;
        const char* recordName = blob.Name(key);
        // A given name overrides the index, and unnamed records never match it. The index counts
        // from 0 within the selected list.
        const bool match =
            name != nullptr ? recordName != nullptr && std::strcmp(recordName, name) == 0 : record == index;
        if (match) {
            // The first match settles the result, even when its value cannot be read.
            return Fill(blob, directory, type, at + 4, value) ? 0 : -1;
        }
        uint32_t bytes = 0;
        // A record of unknown type has no known size, so the next one cannot be located and the
        // walk stops.
        if (!ValueBytes(blob, type, at + 4, &bytes)) {
            Diagnostic("Unknown prop value- pPropVar:0x%x", static_cast<unsigned>(key));
            Diagnostic("SkipProp error- pszName:%s pPMXPropsDir:0x%x pbDevicePropsPos:0x%x",
                       recordName != nullptr ? recordName : "", 0u, static_cast<unsigned>(at));
            return -1;
        }
        // Steps over the key word and value: 8 bytes for a uint32 record, 12 for an inline string
        // of length 3.
        at += 4 + bytes;
    }
    return -1;
}

bool PMX_GetUint32Property(const PmxPropHandle& handle, const char* name, uint32_t* value) {
    PmxPropValue found{};
    // A property of another type counts as absent, and the caller's value stays untouched, so a
    // default set beforehand survives.
    if (PMX_GetProperty(&handle, name, 0, &found) != 0 || found.type != PMX_PROP_UINT32) {
        return false;
    }
    *value = found.number;
    return true;
}

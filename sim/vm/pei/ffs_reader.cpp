/*
 * Walks a firmware volume held in host memory: header first, then files, then the sections in a
 * file's data. VolumeFiles starts where VolumeHeaderRead says the first file lies, and FileUiName
 * runs Sections over the data of one file. The data spans in the results point into the caller's
 * bytes, which must outlive them. Offsets and sizes are unsigned, so the checks compare before
 * they subtract.
 */
#include "ffs_reader.h"

#include <cstring>

namespace simvm::pei {

namespace {

// Copies the structure out, since a header in the byte span need not be aligned for T. There is no
// bounds check here: the caller must already know that sizeof(T) bytes lie at `at`.
template <typename T> T Load(std::span<const std::uint8_t> bytes, std::uint64_t at) {
    T value;
    std::memcpy(&value, bytes.data() + at, sizeof(T));
    return value;
}

// Little-endian, low byte first: the bytes 34 12 00 give 0x1234.
std::uint32_t Size24(const std::uint8_t* size) {
    return size[0] | (std::uint32_t{size[1]} << 8) | (std::uint32_t{size[2]} << 16);
}

// The state bits of a file are added one after another as it is written, updated and deleted, so
// the highest one set tells its present state: 0x07 gives 0x04, data valid.
std::uint8_t HighestBit(std::uint8_t value) {
    for (std::uint8_t bit = 0x80; bit != 0; bit >>= 1) {
        if (value & bit) {
            return bit;
        }
    }
    return 0;
}

} // namespace

std::optional<VolumeHeaderView> VolumeHeaderRead(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
        return std::nullopt;
    }
    const auto header = Load<EFI_FIRMWARE_VOLUME_HEADER>(bytes, 0);
    // These limits let the code below subtract offsets from FvLength and read up to it without
    // leaving the span.
    if (header.Signature != EFI_FVH_SIGNATURE || header.FvLength > bytes.size() ||
        header.HeaderLength > header.FvLength ||
        header.HeaderLength < offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap)) {
        return std::nullopt;
    }
    VolumeHeaderView view;
    view.file_system = header.FileSystemGuid;
    view.length = header.FvLength;
    view.attributes = header.Attributes;
    view.header_length = header.HeaderLength;
    view.ext_header_offset = header.ExtHeaderOffset;
    view.first_file_offset = header.HeaderLength;
    // An offset of zero means that there is no extended header; files then start right after the
    // block map, and fv_name stays empty.
    if (header.ExtHeaderOffset != 0) {
        // The first comparison keeps the subtraction in the second from wrapping.
        if (header.ExtHeaderOffset > header.FvLength ||
            header.FvLength - header.ExtHeaderOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
            return std::nullopt;
        }
        const auto ext = Load<EFI_FIRMWARE_VOLUME_EXT_HEADER>(bytes, header.ExtHeaderOffset);
        if (ext.ExtHeaderSize > header.FvLength - header.ExtHeaderOffset) {
            return std::nullopt;
        }
        view.fv_name = ext.FvName;
        view.first_file_offset = header.ExtHeaderOffset + std::uint64_t{ext.ExtHeaderSize};
    }
    // Files start on 8-byte boundaries: an extended header at 0x60 of 0x14 bytes ends at 0x74, so
    // the first file is sought at 0x78.
    view.first_file_offset = (view.first_file_offset + 7) & ~std::uint64_t{7};
    return view;
}

std::vector<FfsFile> VolumeFiles(std::span<const std::uint8_t> volume) {
    std::vector<FfsFile> files;
    const auto header = VolumeHeaderRead(volume);
    if (!header) {
        return files;
    }
    std::uint64_t offset = header->first_file_offset;
    // Rounding up can carry the offset past the end of the volume, so it is compared with the
    // length before the subtraction.
    while (offset <= header->length && header->length - offset >= sizeof(EFI_FFS_FILE_HEADER)) {
        const auto file = Load<EFI_FFS_FILE_HEADER>(volume, offset);
        std::uint8_t state = file.State;
        // With erase polarity set, erased flash reads as ones and the state is stored inverted:
        // 0xF8 becomes 0x07. Free space, 0xFF, becomes 0.
        if (header->erase_polarity()) {
            state = static_cast<std::uint8_t>(~state);
        }
        const std::uint8_t bit = HighestBit(state);
        // Zero is free space, the usual end of the walk. A file whose header is valid but whose
        // data is not ends it too.
        if (bit == 0 || bit == EFI_FILE_HEADER_VALID || bit > EFI_FILE_HEADER_INVALID) {
            break;
        }
        const bool large = (file.Attributes & FFS_ATTRIB_LARGE_FILE) != 0;
        const std::uint32_t header_size = large ? sizeof(EFI_FFS_FILE_HEADER2) : sizeof(EFI_FFS_FILE_HEADER);
        if (header->length - offset < header_size) {
            break;
        }
        // In these two states the size field is not used, and only the header is stepped over.
        // Both header sizes, 24 and 32, are multiples of 8, so the alignment holds.
        if (bit == EFI_FILE_HEADER_CONSTRUCTION || bit == EFI_FILE_HEADER_INVALID) {
            offset += header_size;
            continue;
        }
        const std::uint64_t size =
            large ? Load<EFI_FFS_FILE_HEADER2>(volume, offset).ExtendedSize : Size24(file.Size);
        // A size below the header's would make the data length wrap, and a size of zero would keep
        // the walk in place.
        if (size < header_size || size > header->length - offset) {
            break;
        }
        // A deleted file is not listed, but its size still leads to the next one.
        if (bit == EFI_FILE_DATA_VALID || bit == EFI_FILE_MARKED_FOR_UPDATE) {
            FfsFile entry;
            entry.offset = offset;
            entry.name = file.Name;
            entry.type = file.Type;
            entry.attributes = file.Attributes;
            entry.state = file.State;
            entry.header_size = header_size;
            entry.size = size;
            entry.data = volume.subspan(offset + header_size, size - header_size);
            files.push_back(entry);
        }
        offset = (offset + size + 7) & ~std::uint64_t{7};
    }
    return files;
}

std::vector<FfsSection> Sections(std::span<const std::uint8_t> bytes) {
    std::vector<FfsSection> sections;
    std::uint64_t offset = 0;
    while (bytes.size() - offset >= sizeof(EFI_COMMON_SECTION_HEADER)) {
        const auto common = Load<EFI_COMMON_SECTION_HEADER>(bytes, offset);
        std::uint64_t size = Size24(common.Size);
        std::uint32_t header_size = sizeof(EFI_COMMON_SECTION_HEADER);
        // The mark in the 24-bit field says that the real size is in the longer header, which
        // needs its own check of the bytes left.
        if (size == SECTION_SIZE_LARGE_MARK) {
            if (bytes.size() - offset < sizeof(EFI_COMMON_SECTION_HEADER2)) {
                break;
            }
            size = Load<EFI_COMMON_SECTION_HEADER2>(bytes, offset).ExtendedSize;
            header_size = sizeof(EFI_COMMON_SECTION_HEADER2);
        }
        if (size < header_size || size > bytes.size() - offset) {
            break;
        }
        sections.push_back(FfsSection{offset, common.Type, header_size, size,
                                      bytes.subspan(offset + header_size, size - header_size)});
        // Sections are 4-byte aligned. A last section of 0x11 bytes moves the offset to 0x14, past
        // the end when no padding follows; the check below then stops before the loop condition
        // can wrap.
        offset = (offset + size + 3) & ~std::uint64_t{3};
        if (offset > bytes.size()) {
            break;
        }
    }
    return sections;
}

std::string FileUiName(const FfsFile& file) {
    for (const FfsSection& section : Sections(file.data)) {
        if (section.type != EFI_SECTION_USER_INTERFACE) {
            continue;
        }
        std::string name;
        // Reads UCS-2 units, low byte first, up to a null or the end of the data; an odd last byte
        // is ignored.
        for (std::size_t i = 0; i + 1 < section.data.size(); i += 2) {
            const char16_t c = static_cast<char16_t>(section.data[i] | (section.data[i + 1] << 8));
            if (c == 0) {
                break;
            }
            name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        }
        return name;
    }
    return "";
}

} // namespace simvm::pei

/*
 * Reads, loads and builds PE images. ParsePeImage turns the file's headers into a PeImageInfo and
 * rejects ranges that leave the file or the image; LayOutPeImage and PeStubModule then use those
 * offsets without checking them again, so they need the info that was parsed from the very same
 * file. LayOutPeImage copies headers and sections first and relocates afterwards, because it reads
 * the relocation table from the loaded image. ModuleStubImage goes the other way and writes a
 * minimal file whose only section holds a module path, which PeStubModule reads back.
 */
#include "dxe/pe_image.h"

#include <algorithm>
#include <cstring>

namespace simvm::dxe {

namespace {

// The size field is 32 bits wide and comes from the file; the cap of 64 MiB bounds what a header
// can make the loader provide.
constexpr std::uint32_t kMaxImageSize = 64u << 20;
constexpr std::uint16_t kMaxSections = 96;
// Both sizes include 16 data directories of 8 bytes: 112 + 128 = 240 for PE32+ and 96 + 128 = 224
// for PE32.
constexpr std::size_t kOptionalHeaderPlus = 240;
constexpr std::size_t kOptionalHeader32 = 224;
constexpr int kRelocationDirectory = 5;

// Puts the value together from single bytes, so the offset needs no alignment. There is no bounds
// check here; callers test the range first.
std::uint16_t Le16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t Le32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return Le16(bytes, at) | (static_cast<std::uint32_t>(Le16(bytes, at + 2)) << 16);
}

std::uint64_t Le64(std::span<const std::uint8_t> bytes, std::size_t at) {
    return Le32(bytes, at) | (static_cast<std::uint64_t>(Le32(bytes, at + 4)) << 32);
}

void Put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    Put16(bytes, at, static_cast<std::uint16_t>(value));
    Put16(bytes, at + 2, static_cast<std::uint16_t>(value >> 16));
}

void Put64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) {
    Put32(bytes, at, static_cast<std::uint32_t>(value));
    Put32(bytes, at + 4, static_cast<std::uint32_t>(value >> 32));
}

// [start, start + size) inside [0, limit), computed without overflow.
bool Inside(std::uint64_t start, std::uint64_t size, std::uint64_t limit) {
    // The order matters: once start <= limit holds, limit - start cannot wrap. With start 0x10,
    // size 2^64 - 8 and limit 0x100, a plain sum would wrap to 8 and pass, while here the size is
    // compared with 0xF0 and fails.
    return start <= limit && size <= limit - start;
}

} // namespace

std::optional<PeImageInfo> ParsePeImage(std::span<const std::uint8_t> file) {
    if (file.size() < 64 || file[0] != 'M' || file[1] != 'Z') {
        return std::nullopt;
    }
    // The offset of the PE header sits in bytes 60 to 63, which is why a file needs at least 64
    // bytes.
    const std::uint32_t pe = Le32(file, 60);
    if (!Inside(pe, 24, file.size()) || std::memcmp(&file[pe], "PE\0\0", 4) != 0) {
        return std::nullopt;
    }
    PeImageInfo info;
    info.machine = Le16(file, pe + 4);
    const std::uint16_t sections = Le16(file, pe + 6);
    const std::uint16_t optional_size = Le16(file, pe + 20);
    const std::size_t optional = pe + 24;
    if (!Inside(optional, optional_size, file.size()) || optional_size < 2 || sections > kMaxSections) {
        return std::nullopt;
    }
    info.magic = Le16(file, optional);
    const bool plus = info.magic == kPe32PlusMagic;
    // The minimum size covers the fixed fields and all 16 directories, so the reads below stay
    // inside the optional header.
    if ((!plus && info.magic != kPe32Magic) ||
        optional_size < (plus ? kOptionalHeaderPlus : kOptionalHeader32)) {
        return std::nullopt;
    }
    info.entry = Le32(file, optional + 16);
    // PE32 has an extra 4-byte field at offset 24, so its image base is at 28 and only 32 bits
    // wide.
    info.image_base = plus ? Le64(file, optional + 24) : Le32(file, optional + 28);
    info.size_of_image = Le32(file, optional + 56);
    info.size_of_headers = Le32(file, optional + 60);
    info.subsystem = Le16(file, optional + 68);
    const std::size_t directories = optional + (plus ? 112 : 96);
    const std::uint32_t directory_count = Le32(file, optional + (plus ? 108 : 92));
    // Entry 5 exists only when the count is at least 6. Otherwise address and size stay 0 and
    // LayOutPeImage finds nothing to relocate.
    if (directory_count > kRelocationDirectory) {
        info.relocations_rva = Le32(file, directories + 8 * kRelocationDirectory);
        info.relocations_size = Le32(file, directories + 8 * kRelocationDirectory + 4);
    }
    // The relocation table is checked against the image and not the file, because its address is
    // one in the loaded image.
    if (info.size_of_image == 0 || info.size_of_image > kMaxImageSize ||
        info.size_of_headers > info.size_of_image || info.size_of_headers > file.size() ||
        !Inside(info.relocations_rva, info.relocations_size, info.size_of_image)) {
        return std::nullopt;
    }
    // The section table follows the optional header at the size the file declares, which may be
    // larger than the minimum.
    const std::size_t table = optional + optional_size;
    if (!Inside(table, std::size_t{sections} * 40, file.size())) {
        return std::nullopt;
    }
    for (std::uint16_t index = 0; index < sections; ++index) {
        const std::size_t at = table + std::size_t{index} * 40;
        PeSection section;
        // A name of exactly 8 characters has no terminator, so all 8 bytes are taken and then cut
        // at the first NUL.
        section.name.assign(reinterpret_cast<const char*>(&file[at]), 8);
        section.name.resize(std::strlen(section.name.c_str()));
        section.virtual_size = Le32(file, at + 8);
        section.virtual_address = Le32(file, at + 12);
        section.raw_size = Le32(file, at + 16);
        section.raw_offset = Le32(file, at + 20);
        // Taking the larger size covers whichever of the two LayOutPeImage uses for its copy.
        const std::uint32_t loaded = std::max(section.virtual_size, section.raw_size);
        if (!Inside(section.virtual_address, loaded, info.size_of_image) ||
            (section.raw_size != 0 && !Inside(section.raw_offset, section.raw_size, file.size()))) {
            return std::nullopt;
        }
        info.sections.push_back(std::move(section));
    }
    // An entry of 0 means that the image has no entry point, so it is let through.
    if (info.entry != 0 && info.entry >= info.size_of_image) {
        return std::nullopt;
    }
    return info;
}

// On false the memory may already hold a partly loaded or partly relocated image, so its contents
// must not be used.
bool LayOutPeImage(std::span<const std::uint8_t> file, const PeImageInfo& info,
                   std::span<std::uint8_t> memory, std::uint64_t base) {
    if (memory.size() < info.size_of_image) {
        return false;
    }
    std::memcpy(memory.data(), file.data(), info.size_of_headers);
    for (const PeSection& section : info.sections) {
        // Raw data is padded to the file alignment, so the virtual size limits the copy: raw 0x200
        // with virtual 0x12 copies 0x12 bytes. A virtual size of 0 means the raw size counts.
        // Where the virtual size is larger, the rest keeps the zeros the caller supplied.
        const std::uint32_t copied =
            std::min(section.raw_size, section.virtual_size != 0 ? section.virtual_size : section.raw_size);
        if (copied != 0) {
            std::memcpy(memory.data() + section.virtual_address, file.data() + section.raw_offset, copied);
        }
    }
    // Unsigned wrap-around is intended: for a base below image_base, adding the wrapped delta
    // still gives the lower address.
    const std::uint64_t delta = base - info.image_base;
    std::span<const std::uint8_t> relocations(memory.data() + info.relocations_rva, info.relocations_size);
    for (std::size_t at = 0; at + 8 <= relocations.size();) {
        const std::uint32_t page = Le32(relocations, at);
        const std::uint32_t block = Le32(relocations, at + 4);
        // A block's size includes its 8-byte header. A smaller value would stall the outer loop,
        // and a larger one than the remaining bytes would read past the table.
        if (block < 8 || block > relocations.size() - at) {
            return false;
        }
        for (std::size_t entry = at + 8; entry + 2 <= at + block; entry += 2) {
            const std::uint16_t value = Le16(relocations, entry);
            // The top 4 bits of an entry are the kind and the low 12 the offset in the page: value
            // 0xA010 in page 0x1000 is kind 10 at 0x1010.
            const std::uint64_t target = std::uint64_t{page} + (value & 0xFFF);
            switch (value >> 12) {
            case 0: // padding
                break;
            case 3: { // 32-bit
                if (!Inside(target, 4, info.size_of_image)) {
                    return false;
                }
                std::uint32_t word;
                std::memcpy(&word, memory.data() + target, 4);
                word += static_cast<std::uint32_t>(delta);
                std::memcpy(memory.data() + target, &word, 4);
                break;
            }
            case 10: { // 64-bit
                if (!Inside(target, 8, info.size_of_image)) {
                    return false;
                }
                std::uint64_t word;
                std::memcpy(&word, memory.data() + target, 8);
                word += delta;
                std::memcpy(memory.data() + target, &word, 8);
                break;
            }
            default:
                return false;
            }
        }
        at += block;
    }
    return true;
}

std::optional<std::string> PeStubModule(std::span<const std::uint8_t> file, const PeImageInfo& info) {
    for (const PeSection& section : info.sections) {
        if (section.name == ".vmmod" && section.raw_size != 0) {
            const char* text = reinterpret_cast<const char*>(file.data() + section.raw_offset);
            // The text need not be terminated within the section, so the length is bounded by
            // raw_size.
            return std::string(text, strnlen(text, section.raw_size));
        }
    }
    return std::nullopt;
}

std::vector<std::uint8_t> ModuleStubImage(const std::string& module_path, std::uint16_t subsystem) {
    constexpr std::uint32_t kPe = 0x40;
    constexpr std::uint32_t kHeaders = 0x200;
    constexpr std::uint32_t kSectionRva = 0x1000;
    // Adds the terminator and rounds up to the file alignment of 0x200: a path of 511 characters
    // needs 0x200 bytes, one of 512 needs 0x400.
    const std::uint32_t raw_size = static_cast<std::uint32_t>((module_path.size() + 1 + 0x1FF) & ~0x1FFu);
    std::vector<std::uint8_t> image(kHeaders + raw_size, 0);
    image[0] = 'M';
    image[1] = 'Z';
    Put32(image, 60, kPe);
    std::memcpy(&image[kPe], "PE\0\0", 4);
    Put16(image, kPe + 4, kPeMachineX64);
    Put16(image, kPe + 6, 1); // one section
    Put16(image, kPe + 20, kOptionalHeaderPlus);
    Put16(image, kPe + 22, 0x0022); // executable image, large addresses
    const std::size_t optional = kPe + 24;
    Put16(image, optional, kPe32PlusMagic);
    Put32(image, optional + 8, raw_size);              // initialised data
    Put64(image, optional + 24, 0x10000000);           // image base
    Put32(image, optional + 32, 0x1000);               // section alignment
    Put32(image, optional + 36, 0x200);                // file alignment
    // Leaves 0x1000 bytes for the section, enough for a path of up to 4095 characters;
    // ParsePeImage turns down a stub whose section is larger.
    Put32(image, optional + 56, kSectionRva + 0x1000); // size of image
    Put32(image, optional + 60, kHeaders);
    Put16(image, optional + 68, subsystem);
    Put32(image, optional + 108, 16); // data directories
    // The section header starts at 0x148 and takes 40 bytes, so it ends at 0x170, below the
    // section data at 0x200.
    const std::size_t section = optional + kOptionalHeaderPlus;
    std::memcpy(&image[section], ".vmmod", 6);
    Put32(image, section + 8, static_cast<std::uint32_t>(module_path.size() + 1));
    Put32(image, section + 12, kSectionRva);
    Put32(image, section + 16, raw_size);
    Put32(image, section + 20, kHeaders);
    Put32(image, section + 36, 0x40000040); // initialised, readable data
    // The terminator is already there, since the image was filled with zeros.
    std::memcpy(&image[kHeaders], module_path.data(), module_path.size());
    return image;
}

} // namespace simvm::dxe

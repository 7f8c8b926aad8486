// PE32+ images as the DXE core stand-in loads them: the headers parsed and checked against the file (images
// come from disks, volumes and the network, so they are outside input), the sections laid out at their
// addresses and the base relocations applied. A stub image with a ".vmmod" section names one of our modules
// (a shared object) instead of carrying code, so that firmware-volume files can hold our modules as PE32+
// files that every PE reader accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simvm::dxe {

inline constexpr std::uint16_t kPeMachineX64 = 0x8664;
inline constexpr std::uint16_t kPe32Magic = 0x10B;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;

struct PeSection {
    std::string name;
    std::uint32_t virtual_address = 0;
    std::uint32_t virtual_size = 0;
    std::uint32_t raw_offset = 0;
    std::uint32_t raw_size = 0;
};

struct PeImageInfo {
    std::uint16_t machine = 0;
    std::uint16_t magic = 0;
    std::uint16_t subsystem = 0;
    std::uint32_t entry = 0;
    std::uint64_t image_base = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t size_of_headers = 0;
    std::uint32_t relocations_rva = 0;
    std::uint32_t relocations_size = 0;
    std::vector<PeSection> sections;
};

// The headers of a PE32 or PE32+ file; nothing when a header or section lies outside the file or the image.
std::optional<PeImageInfo> ParsePeImage(std::span<const std::uint8_t> file);

// Lays the image out in `memory` (info.size_of_image bytes, zeroed) and applies its base relocations for the
// address `base`; false when a section or relocation lies outside the image or a relocation kind is unknown.
bool LayOutPeImage(std::span<const std::uint8_t> file, const PeImageInfo& info,
                   std::span<std::uint8_t> memory, std::uint64_t base);

// The module a stub names (the text of its ".vmmod" section), or nothing for an image that is no stub.
std::optional<std::string> PeStubModule(std::span<const std::uint8_t> file, const PeImageInfo& info);

// A PE32+ stub of subsystem `subsystem` (10: EFI application) naming the module file `module_path`.
std::vector<std::uint8_t> ModuleStubImage(const std::string& module_path, std::uint16_t subsystem = 10);

} // namespace simvm::dxe

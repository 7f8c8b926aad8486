// A host-side reader of firmware volumes, files and top-level sections, for the stand-ins and the runner
// that must look into a volume before (or beside) the PEI core: SEC finds the core's file, the runner names
// dispatched files. Every length is checked against the bytes it lies in; a malformed element ends the walk.
#pragma once

#include "Pi/PiFirmwareFile.h"
#include "Pi/PiFirmwareVolume.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simvm::pei {

struct FfsFile {
    std::uint64_t offset = 0; // of the header, from the start of the volume
    GUID name{};
    std::uint8_t type = 0;
    std::uint8_t attributes = 0;
    std::uint8_t state = 0; // as stored
    std::uint32_t header_size = 0;
    std::uint64_t size = 0; // header included
    std::span<const std::uint8_t> data;
};

struct FfsSection {
    std::uint64_t offset = 0; // of the header, from the start of the data walked
    std::uint8_t type = 0;
    std::uint32_t header_size = 0;
    std::uint64_t size = 0; // header included
    std::span<const std::uint8_t> data;
};

struct VolumeHeaderView {
    GUID file_system{};
    std::uint64_t length = 0;
    std::uint32_t attributes = 0;
    std::uint16_t header_length = 0;
    std::uint16_t ext_header_offset = 0;
    std::optional<GUID> fv_name;
    std::uint64_t first_file_offset = 0;
    [[nodiscard]] bool erase_polarity() const { return (attributes & EFI_FVB2_ERASE_POLARITY) != 0; }
};

// The header of the volume at the start of bytes, or nothing when it is not a volume that fits them.
std::optional<VolumeHeaderView> VolumeHeaderRead(std::span<const std::uint8_t> bytes);
// The files of a volume with a valid state (data valid or marked for update), in order; pad files included.
std::vector<FfsFile> VolumeFiles(std::span<const std::uint8_t> volume);
// The sections directly in bytes (a file's data or a decoded encapsulation), in order.
std::vector<FfsSection> Sections(std::span<const std::uint8_t> bytes);
// The user-interface name of a file (its first UI section), or "" when it has none.
std::string FileUiName(const FfsFile& file);

} // namespace simvm::pei

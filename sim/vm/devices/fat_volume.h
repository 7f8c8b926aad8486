// A FAT12, FAT16 or FAT32 volume read through block reads: the boot sector's parameters, the allocation
// table, directories with long file names, and file data along cluster chains. Volume images are outside
// input: every parameter is checked against the medium, chains are followed at most as far as there are
// clusters, and a malformed directory ends its listing.
#pragma once

#include "devices/partition_table.h"
#include "devices/volume_source.h"

#include <memory>

namespace simvm::devices {

class FatVolume final : public VolumeSource {
public:
    // The volume on a medium of `block_count` blocks of `block_size` bytes; nullptr when it holds no valid
    // FAT file system.
    static std::unique_ptr<FatVolume> Mount(std::uint32_t block_size, std::uint64_t block_count,
                                            BlockReader read);

    VolumeFile Root() const override;
    std::optional<std::vector<VolumeFile>> List(const VolumeFile& directory) const override;
    std::optional<std::size_t> Read(const VolumeFile& file, std::uint64_t offset, std::size_t size,
                                    std::uint8_t* out) const override;

    unsigned FatBits() const { return fat_bits_; }

private:
    FatVolume() = default;
    bool ReadSectors(std::uint64_t sector, std::uint64_t count, std::uint8_t* out) const;
    std::uint32_t Next(std::uint32_t cluster) const;
    bool IsEnd(std::uint32_t value) const;
    // The clusters of a chain; nothing when the chain is broken or loops.
    std::optional<std::vector<std::uint32_t>> Chain(std::uint32_t first) const;
    std::optional<std::vector<std::uint8_t>> DirectoryBytes(const VolumeFile& directory) const;

    BlockReader read_;
    std::uint32_t block_size_ = 0;
    std::uint32_t sector_size_ = 0;
    std::uint32_t sectors_per_cluster_ = 0;
    std::uint64_t fat_start_ = 0;
    std::uint64_t root_start_ = 0; // FAT12/16: the fixed root directory
    std::uint32_t root_entries_ = 0;
    std::uint64_t data_start_ = 0;
    std::uint32_t cluster_count_ = 0;
    std::uint32_t root_cluster_ = 0; // FAT32
    unsigned fat_bits_ = 0;
    std::vector<std::uint8_t> fat_;
};

} // namespace simvm::devices

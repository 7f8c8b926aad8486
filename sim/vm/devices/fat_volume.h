// A FAT12, FAT16 or FAT32 volume read through block reads: the boot sector's parameters, the allocation
// table, directories with long file names, and file data along cluster chains. Volume images are outside
// input: every parameter is checked against the medium, chains are followed at most as far as there are
// clusters, and a malformed directory ends its listing. Given a block writer the volume also takes new files
// and folders (a long name with its 8.3 alias, or the 8.3 name alone when the name is one) and file writes,
// keeping every copy of the table and the FAT32 free count up to date.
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
                                            BlockReader read, BlockWriter write = {});

    VolumeFile Root() const override;
    std::optional<std::vector<VolumeFile>> List(const VolumeFile& directory) const override;
    std::optional<std::size_t> Read(const VolumeFile& file, std::uint64_t offset, std::size_t size,
                                    std::uint8_t* out) const override;
    bool Writable() const override { return static_cast<bool>(write_); }
    std::optional<VolumeFile> Create(const VolumeFile& directory, const std::u16string& name,
                                     bool folder) override;
    VolumeWrite Write(VolumeFile& file, std::uint64_t offset, const std::uint8_t* data,
                      std::size_t size) override;

    unsigned FatBits() const { return fat_bits_; }

private:
    FatVolume() = default;
    bool ReadSectors(std::uint64_t sector, std::uint64_t count, std::uint8_t* out) const;
    std::uint32_t Next(std::uint32_t cluster) const;
    bool IsEnd(std::uint32_t value) const;
    // The clusters of a chain; nothing when the chain is broken or loops.
    std::optional<std::vector<std::uint32_t>> Chain(std::uint32_t first) const;
    std::optional<std::vector<std::uint8_t>> DirectoryBytes(const VolumeFile& directory) const;
    std::size_t ClusterBytes() const { return std::size_t{sector_size_} * sectors_per_cluster_; }
    std::uint64_t ClusterSector(std::uint32_t cluster) const;

    // Writing.
    bool WriteSectors(std::uint64_t sector, std::uint64_t count, const std::uint8_t* data) const;
    void SetNext(std::uint32_t cluster, std::uint32_t value);
    std::uint32_t EndOfChain() const;
    // `count` free clusters chained behind `last` (0: a chain of their own), in the table held in memory;
    // nothing, and no change, when the volume has fewer free.
    std::optional<std::vector<std::uint32_t>> Allocate(std::size_t count, std::uint32_t last);
    // Gives clusters just allocated back, ending the chain at `last` again.
    void Release(const std::vector<std::uint32_t>& clusters, std::uint32_t last);
    // Writes the table sectors changed since the last flush to every copy, and the FAT32 free count.
    bool FlushFat();
    bool WriteDirectoryBytes(const VolumeFile& directory, const std::vector<std::uint8_t>& bytes) const;
    // Rewrites the first cluster and size of a file in its directory entry.
    bool UpdateEntry(const VolumeFile& file) const;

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
    BlockWriter write_;
    std::uint32_t fat_copies_ = 0;
    std::uint64_t fat_sectors_ = 0;
    std::uint64_t fs_info_sector_ = 0;   // FAT32: the sector with the free count, 0 for none
    std::uint32_t next_free_ = 2;        // where the search for free clusters starts
    std::size_t dirty_first_ = SIZE_MAX; // the bytes of the table changed since the last flush
    std::size_t dirty_last_ = 0;
};

} // namespace simvm::devices

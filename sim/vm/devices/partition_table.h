// The partition tables of a disk image as the partition driver reads them: a legacy MBR with up to four
// primary partitions, or a GUID partition table behind a protective MBR. Disk images are outside input: every
// field is checked against the disk before it is used (header and entry CRCs, entry sizes, counts, ranges).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace simvm::devices {

struct PartitionEntry {
    std::uint32_t number = 0; // 1-based
    std::uint64_t start = 0;  // in blocks
    std::uint64_t blocks = 0;
    std::uint8_t signature[16] = {}; // MBR: the 32-bit disk signature; GPT: the partition's unique GUID
    std::uint8_t mbr_type = 0;       // 1 legacy MBR, 2 GPT
    std::uint8_t signature_type = 0; // 1 MBR signature, 2 GUID
    std::uint8_t os_type = 0;        // MBR partition type
    std::uint8_t type_guid[16] = {}; // GPT partition type
};

// Reads `count` blocks from `lba` into `out`; false when the blocks cannot be read.
using BlockReader = std::function<bool(std::uint64_t lba, std::uint64_t count, std::uint8_t* out)>;
// Writes `count` blocks from `data` at `lba`; false when the blocks cannot be written.
using BlockWriter = std::function<bool(std::uint64_t lba, std::uint64_t count, const std::uint8_t* data)>;

// The partitions of a disk of `block_count` blocks of `block_size` bytes; empty when it has no valid table.
std::vector<PartitionEntry> ReadPartitionTable(std::uint32_t block_size, std::uint64_t block_count,
                                               const BlockReader& read);

// The CRC-32 of the UEFI specification (IEEE 802.3, as GPT headers and entry arrays use it).
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size);

} // namespace simvm::devices

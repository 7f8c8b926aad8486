/*
 * Turns the first blocks of a disk into a list of partitions, reading only through the caller's
 * BlockReader. ReadPartitionTable() looks at block 0 and decides between the four MBR entries
 * found there and ReadGpt(), which starts at block 1. A bad table as a whole gives an empty list,
 * while a single bad entry is skipped and the others are kept. Numbers come from the slot in the
 * table, so skipped entries leave gaps.
 */
#include "devices/partition_table.h"

#include <cstring>

namespace simvm::devices {

namespace {

constexpr std::uint8_t kProtectiveType = 0xEE;
constexpr std::uint32_t kMaxGptEntryBytes = 1u << 20; // far more than the 128 entries tools make

std::uint32_t Le32(const std::uint8_t* at) {
    // The top byte is widened first: shifted as a signed int, a value of 0x80 or more would reach
    // the sign bit.
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

std::uint64_t Le64(const std::uint8_t* at) {
    return Le32(at) | (static_cast<std::uint64_t>(Le32(at + 4)) << 32);
}

bool IsZero(const std::uint8_t* at, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (at[i] != 0) {
            return false;
        }
    }
    return true;
}

std::vector<PartitionEntry> ReadGpt(std::uint32_t block_size, std::uint64_t block_count,
                                    const BlockReader& read) {
    std::vector<std::uint8_t> header(block_size);
    // Block 1 holds the header and the fields read below end at byte 92, so a smaller block is
    // refused before any of them is touched.
    if (block_size < 92 || block_count < 3 || !read(1, 1, header.data()) ||
        std::memcmp(header.data(), "EFI PART", 8) != 0) {
        return {};
    }
    const std::uint32_t header_size = Le32(&header[12]);
    if (header_size < 92 || header_size > block_size) {
        return {};
    }
    const std::uint32_t stored_crc = Le32(&header[16]);
    // The header's CRC is computed with its own field set to zero, so the stored value is saved
    // first and then cleared.
    std::memset(&header[16], 0, 4);
    // The header also names the block it lies in, which has to be block 1 here.
    if (Crc32(header.data(), header_size) != stored_crc || Le64(&header[24]) != 1) {
        return {};
    }
    const std::uint64_t first_usable = Le64(&header[40]);
    const std::uint64_t last_usable = Le64(&header[48]);
    const std::uint64_t entries_lba = Le64(&header[72]);
    const std::uint32_t entry_count = Le32(&header[80]);
    const std::uint32_t entry_size = Le32(&header[84]);
    const std::uint32_t entries_crc = Le32(&header[88]);
    // The product is formed in 64 bits, since two 32-bit factors could wrap and slip under the
    // limit. The limit also bounds the allocation below.
    if (entry_size < 128 || entry_size % 8 != 0 || entry_count == 0 ||
        static_cast<std::uint64_t>(entry_count) * entry_size > kMaxGptEntryBytes ||
        first_usable > last_usable || last_usable >= block_count) {
        return {};
    }
    const std::uint64_t entry_bytes = static_cast<std::uint64_t>(entry_count) * entry_size;
    // Rounded up to whole blocks: 128 entries of 128 bytes are 16384 bytes, which is 32 blocks of
    // 512 or 4 blocks of 4096.
    const std::uint64_t entry_blocks = (entry_bytes + block_size - 1) / block_size;
    // entries_lba is compared with block_count first, so the subtraction cannot wrap below zero.
    if (entries_lba < 2 || entries_lba >= block_count || entry_blocks > block_count - entries_lba) {
        return {};
    }
    std::vector<std::uint8_t> entries(entry_blocks * block_size);
    // The CRC covers entry_bytes only, not the padding that fills the last block.
    if (!read(entries_lba, entry_blocks, entries.data()) ||
        Crc32(entries.data(), entry_bytes) != entries_crc) {
        return {};
    }
    std::vector<PartitionEntry> partitions;
    for (std::uint32_t index = 0; index < entry_count; ++index) {
        const std::uint8_t* entry = &entries[static_cast<std::size_t>(index) * entry_size];
        // An all-zero type GUID marks an unused slot.
        if (IsZero(entry, 16)) {
            continue;
        }
        const std::uint64_t start = Le64(entry + 32);
        const std::uint64_t end = Le64(entry + 40);
        if (start < first_usable || end > last_usable || start > end) {
            continue; // a partition outside the usable blocks is not trusted
        }
        PartitionEntry partition;
        partition.number = index + 1;
        partition.start = start;
        // The end block is inclusive: start 2048 and end 4095 make 2048 blocks.
        partition.blocks = end - start + 1;
        std::memcpy(partition.signature, entry + 16, 16);
        std::memcpy(partition.type_guid, entry, 16);
        partition.mbr_type = 2;
        partition.signature_type = 2;
        partitions.push_back(partition);
    }
    return partitions;
}

} // namespace

std::uint32_t Crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction makes a mask of all ones when the low bit is set and zero otherwise,
            // so the polynomial is applied without a branch. Bits are taken from the low end,
            // which is why the shift goes right.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

std::vector<PartitionEntry> ReadPartitionTable(std::uint32_t block_size, std::uint64_t block_count,
                                               const BlockReader& read) {
    if (block_size < 512 || block_count == 0) {
        return {};
    }
    std::vector<std::uint8_t> mbr(block_size);
    if (!read(0, 1, mbr.data()) || mbr[510] != 0x55 || mbr[511] != 0xAA) {
        return {};
    }
    for (int index = 0; index < 4; ++index) {
        // One protective entry in any slot settles it: if the GPT then proves invalid, the result
        // is empty and the MBR entries are not used instead.
        if (mbr[446 + 16 * index + 4] == kProtectiveType) {
            return ReadGpt(block_size, block_count, read);
        }
    }
    std::vector<PartitionEntry> partitions;
    for (int index = 0; index < 4; ++index) {
        const std::uint8_t* entry = &mbr[446 + 16 * index];
        const std::uint8_t type = entry[4];
        const std::uint64_t start = Le32(entry + 8);
        const std::uint64_t blocks = Le32(entry + 12);
        // Extended partitions hold further tables; only primary partitions are offered.
        if (type == 0 || type == 0x05 || type == 0x0F || type == 0x85 || blocks == 0 || start == 0 ||
            start >= block_count || blocks > block_count - start) {
            continue;
        }
        PartitionEntry partition;
        partition.number = static_cast<std::uint32_t>(index + 1);
        partition.start = start;
        partition.blocks = blocks;
        // An MBR signature has 4 bytes; the other 12 stay zero from the initializer.
        std::memcpy(partition.signature, &mbr[440], 4);
        partition.mbr_type = 1;
        partition.signature_type = 1;
        partition.os_type = type;
        partitions.push_back(partition);
    }
    return partitions;
}

} // namespace simvm::devices

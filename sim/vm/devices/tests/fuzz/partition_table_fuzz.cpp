// The partition table reader on any disk image of 512-byte blocks.
#include "devices/partition_table.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// Serves the input as a disk of whole blocks, a trailing partial block left out, and expects only
// that the reader returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t blocks = size / 512;
    auto read = [&](std::uint64_t lba, std::uint64_t count, std::uint8_t* out) {
        // Subtracting keeps a huge lba plus count from wrapping.
        if (lba > blocks || count > blocks - lba) {
            return false;
        }
        std::memcpy(out, data + lba * 512, count * 512);
        return true;
    };
    (void)simvm::devices::ReadPartitionTable(512, blocks, read);
    return 0;
}

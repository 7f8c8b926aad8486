// The FAT reader on any volume image of 512-byte blocks: mount, then list every directory and read every
// file it finds, a few levels deep.
#include "devices/fat_volume.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Walk(const simvm::devices::FatVolume& volume, const simvm::devices::VolumeFile& directory, int depth) {
    const auto entries = volume.List(directory);
    if (!entries || depth > 3) {
        return;
    }
    for (const auto& entry : *entries) {
        if (entry.directory) {
            Walk(volume, entry, depth + 1);
        } else {
            std::vector<std::uint8_t> buffer(4096);
            (void)volume.Read(entry, 0, buffer.size(), buffer.data());
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t blocks = size / 512;
    auto volume = simvm::devices::FatVolume::Mount(
        512, blocks, [&](std::uint64_t lba, std::uint64_t count, std::uint8_t* out) {
            if (lba > blocks || count > blocks - lba) {
                return false;
            }
            std::memcpy(out, data + lba * 512, count * 512);
            return true;
        });
    if (volume) {
        Walk(*volume, volume->Root(), 0);
    }
    return 0;
}

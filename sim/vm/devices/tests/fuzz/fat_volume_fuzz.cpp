// The FAT reader and writer on any volume image of 512-byte blocks: mount, list every directory and read
// every file it finds, a few levels deep; then make a folder and a long-named file in the root and in the
// first directory found, write into the new file and into the first file found, and read the volume again.
#include "devices/fat_volume.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

namespace dev = simvm::devices;

// Lists and reads, a few levels deep; the first directory and file below the root are kept.
void Walk(const dev::FatVolume& volume, const dev::VolumeFile& directory, int depth,
          std::optional<dev::VolumeFile>* first_directory, std::optional<dev::VolumeFile>* first_file) {
    const auto entries = volume.List(directory);
    if (!entries || depth > 3) {
        return;
    }
    for (const auto& entry : *entries) {
        if (entry.directory) {
            if (!*first_directory) {
                *first_directory = entry;
            }
            Walk(volume, entry, depth + 1, first_directory, first_file);
        } else {
            if (!*first_file) {
                *first_file = entry;
            }
            std::vector<std::uint8_t> buffer(4096);
            (void)volume.Read(entry, 0, buffer.size(), buffer.data());
        }
    }
}

std::unique_ptr<dev::FatVolume> Mount(std::vector<std::uint8_t>& image) {
    const std::uint64_t blocks = image.size() / 512;
    return dev::FatVolume::Mount(
        512, blocks,
        [&image, blocks](std::uint64_t lba, std::uint64_t count, std::uint8_t* out) {
            if (lba > blocks || count > blocks - lba) {
                return false;
            }
            std::memcpy(out, image.data() + lba * 512, count * 512);
            return true;
        },
        [&image, blocks](std::uint64_t lba, std::uint64_t count, const std::uint8_t* data) {
            if (lba > blocks || count > blocks - lba) {
                return false;
            }
            std::memcpy(image.data() + lba * 512, data, count * 512);
            return true;
        });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> image(data, data + size);
    auto volume = Mount(image);
    if (!volume) {
        return 0;
    }
    std::optional<dev::VolumeFile> directory;
    std::optional<dev::VolumeFile> file;
    Walk(*volume, volume->Root(), 0, &directory, &file);
    const std::vector<std::uint8_t> bytes(3000, 0x5A);
    for (const auto& place : {std::optional<dev::VolumeFile>(volume->Root()), directory}) {
        if (!place) {
            continue;
        }
        (void)volume->Create(*place, u"A Folder", true);
        if (auto made = volume->Create(*place, u"a-long-file-name.txt", false)) {
            (void)volume->Write(*made, 100, bytes.data(), bytes.size());
        }
    }
    if (file) {
        (void)volume->Write(*file, 0, bytes.data(), bytes.size());
    }
    volume = Mount(image);
    if (volume) {
        std::optional<dev::VolumeFile> unused_directory;
        std::optional<dev::VolumeFile> unused_file;
        Walk(*volume, volume->Root(), 0, &unused_directory, &unused_file);
    }
    return 0;
}

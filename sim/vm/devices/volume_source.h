// The files of a volume as the simple file system stand-in serves them: directories listed, files read and
// written by offset, new files and folders. FAT volumes over block I/O and host folders implement it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simvm::devices {

struct VolumeFile {
    std::u16string name;
    bool directory = false;
    std::uint64_t size = 0;
    std::uint64_t id = 0;    // the source's own reference (first cluster, index, ...)
    std::uint64_t entry = 0; // where the source records the file (its FAT directory entry), 0 for nowhere
};

enum class VolumeWrite { Done, Full, DeviceError };

class VolumeSource {
public:
    virtual ~VolumeSource() = default;
    virtual VolumeFile Root() const = 0;
    // The entries of a directory without "." and ".."; nothing when it cannot be read.
    virtual std::optional<std::vector<VolumeFile>> List(const VolumeFile& directory) const = 0;
    // Reads up to `size` bytes from `offset`; the count read, or nothing on a read error.
    virtual std::optional<std::size_t> Read(const VolumeFile& file, std::uint64_t offset, std::size_t size,
                                            std::uint8_t* out) const = 0;
    // Sources that take new files and folders say so; the others are read only.
    virtual bool Writable() const { return false; }
    // Adds an empty file or folder to a directory; nothing when it cannot be made.
    virtual std::optional<VolumeFile> Create(const VolumeFile& /*directory*/, const std::u16string& /*name*/,
                                             bool /*folder*/) {
        return std::nullopt;
    }
    // Writes `size` bytes at `offset`, growing the file (bytes between its old end and `offset` read as
    // zeros); `file` then describes the file as it stands. A volume without room changes nothing.
    virtual VolumeWrite Write(VolumeFile& /*file*/, std::uint64_t /*offset*/, const std::uint8_t* /*data*/,
                              std::size_t /*size*/) {
        return VolumeWrite::DeviceError;
    }
};

// Case-insensitive comparison of file names (FAT and UEFI file names ignore case).
bool SameFileName(const std::u16string& a, const std::u16string& b);

} // namespace simvm::devices

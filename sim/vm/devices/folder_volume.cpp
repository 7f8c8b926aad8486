/*
 * Serves a tree of files and folders to the firmware as a simple file system, taken either from a
 * host folder or from a map of paths to bytes. One volume source covers both: its constructor
 * turns the input into a flat vector of entries, and the id in a VolumeFile is the index into that
 * vector, with the root at 0. Listing, reading, creating and writing all go through that id. The
 * outer class puts a vendor device path on a handle, then attaches the file system built on the
 * source to that handle.
 */
#include "devices/folder_volume.h"

#include "devices/driver_binding.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <list>

namespace simvm::devices {

const EFI_GUID FolderVolume::kVendorGuid = {
    0x5C4B2E1A, 0x3D6F, 0x4A70, {0x9B, 0x18, 0xC2, 0x7E, 0x05, 0xD4, 0x61, 0x93}};

namespace {

std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// A tree of entries built once; file contents stay where they are (host files) or in the map.
class TreeSource final : public VolumeSource {
public:
    // Entries are appended and never removed, so an id handed out stays valid. A file with bytes
    // set lives in memory; otherwise host names the file on the host.
    struct Entry {
        VolumeFile file;
        std::vector<std::size_t> children;
        std::filesystem::path host;
        std::vector<std::uint8_t>* bytes = nullptr;
    };

    explicit TreeSource(std::map<std::string, std::vector<std::uint8_t>> files) : memory_(std::move(files)) {
        entries_.push_back(Entry{VolumeFile{u"", true, 0, 0}, {}, {}, nullptr});
        // Each key is split at slashes, and its folders are made on the way. For "a/b", end is 1
        // and "a" becomes a folder, then end is 3, the path's length, so "b" is the file. Folders
        // shared by several keys are made once, since Child returns an entry that already exists.
        for (auto& [path, bytes] : memory_) {
            std::size_t parent = 0;
            std::size_t at = 0;
            while (at <= path.size()) {
                const std::size_t end = std::min(path.find('/', at), path.size());
                const std::string part = path.substr(at, end - at);
                at = end + 1;
                // Leading, doubled and trailing slashes give empty parts, which are skipped. A key
                // such as "a/" therefore leaves just the folder "a", as its end of 1 is not the
                // length 2.
                if (part.empty()) {
                    continue;
                }
                const bool last = end == path.size();
                parent = Child(parent, Wide(part), !last, last ? &bytes : nullptr, {});
            }
        }
    }
    explicit TreeSource(const std::filesystem::path& folder) {
        entries_.push_back(Entry{VolumeFile{u"", true, 0, 0}, {}, folder, nullptr});
        Scan(0, folder);
    }

    VolumeFile Root() const override { return entries_[0].file; }
    // An unknown id or a file gives no value, while an empty folder gives an empty list.
    std::optional<std::vector<VolumeFile>> List(const VolumeFile& directory) const override {
        if (directory.id >= entries_.size() || !entries_[directory.id].file.directory) {
            return std::nullopt;
        }
        std::vector<VolumeFile> out;
        for (std::size_t child : entries_[directory.id].children) {
            out.push_back(entries_[child].file);
        }
        return out;
    }
    std::optional<std::size_t> Read(const VolumeFile& file, std::uint64_t offset, std::size_t size,
                                    std::uint8_t* out) const override {
        // The limit is the size in the caller's copy, so that copy must be current. At or past the
        // end the read succeeds with 0 bytes.
        if (file.id >= entries_.size() || offset >= file.size) {
            return std::size_t{0};
        }
        const Entry& entry = entries_[file.id];
        // Cuts the read at the end of the file: for size 10, offset 8 and a request of 4, count is
        // 2.
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(size, file.size - offset));
        if (entry.bytes != nullptr) {
            std::memcpy(out, entry.bytes->data() + offset, count);
            return count;
        }
        std::ifstream in(entry.host, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
        // A host file that has become shorter than its recorded size ends the read early, which
        // sets the stream's fail state and is reported as a failed read, not as a short one.
        if (!in) {
            return std::nullopt;
        }
        return count;
    }

    bool Writable() const override { return true; }
    // A new empty file or folder: made in the host folder too when the volume serves one.
    std::optional<VolumeFile> Create(const VolumeFile& directory, const std::u16string& name,
                                     bool folder) override {
        if (directory.id >= entries_.size() || !entries_[directory.id].file.directory || name.empty()) {
            return std::nullopt;
        }
        std::filesystem::path host;
        std::vector<std::uint8_t>* bytes = nullptr;
        // In a tree built from a map the host paths are all empty, so this test tells the two
        // kinds of volume apart.
        if (!entries_[directory.id].host.empty()) {
            host = entries_[directory.id].host / std::filesystem::path(name);
            std::error_code error;
            if (folder) {
                std::filesystem::create_directory(host, error);
            } else {
                std::ofstream(host, std::ios::binary);
            }
            // The temporary stream that makes a file reports nothing through error, so the
            // existence check is what catches its failure.
            if (error || !std::filesystem::exists(host)) {
                return std::nullopt;
            }
        } else if (!folder) {
            // The contents need an address that stays put, because the entry keeps a pointer to
            // them.
            bytes = &created_.emplace_back();
        }
        return entries_[Child(directory.id, name, folder, bytes, host)].file;
    }
    // Writes into the host file, or into the file's bytes in memory.
    VolumeWrite Write(VolumeFile& file, std::uint64_t offset, const std::uint8_t* data,
                      std::size_t size) override {
        if (file.id >= entries_.size() || entries_[file.id].file.directory) {
            return VolumeWrite::DeviceError;
        }
        Entry& entry = entries_[file.id];
        const std::uint64_t end = offset + size;
        // The sum wraps around when offset lies near the 64-bit limit; such a write is refused
        // before anything changes.
        if (end < offset) {
            return VolumeWrite::Full;
        }
        if (entry.bytes != nullptr) {
            // Growing fills the gap with zeros: writing 2 bytes at offset 5 of a 3-byte file makes
            // it 7 long, with bytes 3 and 4 zero.
            if (end > entry.bytes->size()) {
                entry.bytes->resize(static_cast<std::size_t>(end), 0);
            }
            std::copy(data, data + size, entry.bytes->begin() + static_cast<std::ptrdiff_t>(offset));
        } else {
            std::error_code error;
            if (end > entry.file.size) {
                std::filesystem::resize_file(entry.host, end, error); // the gap reads as zeros
            }
            // Opening for input as well as output keeps the existing contents; output alone would
            // truncate the file.
            std::fstream out(entry.host, std::ios::binary | std::ios::in | std::ios::out);
            out.seekp(static_cast<std::streamoff>(offset));
            out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
            if (error || !out) {
                return VolumeWrite::DeviceError;
            }
        }
        // A write inside the file must not shrink it: 4 bytes at offset 2 of a 10-byte file end at
        // 6, and the size stays 10. The caller's copy is then refreshed, since Read relies on its
        // size.
        entry.file.size = std::max(entry.file.size, end);
        file = entry.file;
        return VolumeWrite::Done;
    }

private:
    // Returns the index of the child with this name, adding it if there is none. Appending can
    // move the whole vector, so callers keep indexes across this call, not references to entries.
    std::size_t Child(std::size_t parent, const std::u16string& name, bool directory,
                      std::vector<std::uint8_t>* bytes, const std::filesystem::path& host) {
        for (std::size_t child : entries_[parent].children) {
            if (SameFileName(entries_[child].file.name, name)) {
                return child;
            }
        }
        const std::size_t index = entries_.size();
        std::uint64_t size = bytes != nullptr ? bytes->size() : 0;
        if (!directory && bytes == nullptr) {
            std::error_code error;
            size = std::filesystem::file_size(host, error);
        }
        entries_.push_back(Entry{VolumeFile{name, directory, size, index}, {}, host, bytes});
        entries_[parent].children.push_back(index);
        return index;
    }
    void Scan(std::size_t parent, const std::filesystem::path& folder) {
        std::error_code error;
        std::vector<std::filesystem::directory_entry> listing;
        // With the error argument, a folder that cannot be opened yields no items instead of
        // throwing.
        for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
            listing.push_back(item);
        }
        // The iterator's order is unspecified, so sorting by name gives entries the same order and
        // ids for the same contents.
        std::sort(listing.begin(), listing.end(),
                  [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
        for (const auto& item : listing) {
            const bool directory = item.is_directory(error);
            // Anything that is neither a folder nor a regular file is left out of the tree.
            if (!directory && !item.is_regular_file(error)) {
                continue;
            }
            const std::size_t child =
                Child(parent, Wide(item.path().filename().string()), directory, nullptr, item.path());
            if (directory) {
                Scan(child, item.path());
            }
        }
    }

    // Entries point at the vectors in these two containers. Map and list elements keep their
    // addresses as more are added, which a vector of vectors would not guarantee.
    std::map<std::string, std::vector<std::uint8_t>> memory_;
    std::list<std::vector<std::uint8_t>> created_; // contents of files made by the firmware
    std::vector<Entry> entries_;
};

// The index follows the GUID with its low byte first, so 0x0102 is stored as 02 01 00 00.
// Different indexes give volumes different device paths.
Bytes VolumePath(std::uint32_t index) {
    Bytes data = GuidBytes(FolderVolume::kVendorGuid);
    for (int i = 0; i < 4; ++i) {
        data.push_back(static_cast<std::uint8_t>(index >> (8 * i)));
    }
    return Path({Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, data)});
}

} // namespace

FolderVolume::FolderVolume(dxe::DxeCore& core, std::filesystem::path folder, std::uint32_t index)
    : core_(core) {
    Install(std::make_unique<TreeSource>(folder), index);
}

FolderVolume::FolderVolume(dxe::DxeCore& core, std::map<std::string, std::vector<std::uint8_t>> files,
                           std::uint32_t index)
    : core_(core) {
    Install(std::make_unique<TreeSource>(std::move(files)), index);
}

// The device path goes first, because the file system is given the handle it is installed on.
// path_ must not change afterwards, since its buffer is what was installed.
void FolderVolume::Install(std::unique_ptr<VolumeSource> source, std::uint32_t index) {
    path_ = VolumePath(index);
    MustInstall(core_, &handle_, gEfiDevicePathProtocolGuid, path_.data());
    file_system_ = std::make_unique<SimpleFileSystem>(core_, handle_, std::move(source));
}

FolderVolume::~FolderVolume() {
    // The file system goes before the device path, the reverse of Install, while the handle it was
    // given still carries that path.
    file_system_.reset();
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiDevicePathProtocolGuid, path_.data());
    }
}

} // namespace simvm::devices

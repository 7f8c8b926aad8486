/*
 * Serves the UEFI simple file system and file protocols from a VolumeSource. OpenVolume makes a
 * File for the root, Open walks a name from an existing File to make another, and the callbacks
 * get from the protocol pointer to the File and through it to its owner. Files stay in the owner's
 * list until they are closed. Handles of one file share changes through the owner: a write stores
 * the node's new state in a map that Latest consults, and raises a generation counter that makes
 * cached directory listings stale.
 */
#include "devices/simple_file_system.h"

#include "devices/driver_binding.h"

#include <algorithm>
#include <cstring>

namespace simvm::devices {

// Folds only the letters A to Z, so "EFI" matches "efi", but accented letters that differ in case
// stay different.
bool SameFileName(const std::u16string& a, const std::u16string& b) {
    auto lower = [](char16_t ch) { return ch >= u'A' && ch <= u'Z' ? static_cast<char16_t>(ch + 32) : ch; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

// One open handle. It keeps the whole chain of nodes from the root, so ".." and the parent entry
// of a listing need no lookup in the source. The chain is never empty for a handle in use, which
// Node() relies on.
struct SimpleFileSystem::File {
    struct Table {
        EFI_FILE_PROTOCOL protocol;
        File* self;
    } table{};
    SimpleFileSystem* owner = nullptr;
    std::vector<VolumeFile> path; // the root first, the file last
    UINT64 position = 0;          // bytes of a file; entries of a directory
    bool writable = false;        // opened with EFI_FILE_MODE_WRITE
    // A directory's entries as listed at its first read (or rewind), kept until the volume changes, so that
    // reading a directory entry by entry lists the source once.
    std::optional<std::vector<VolumeFile>> listing;
    // The owner's generation_ at the time of listing; a different value now means the listing is
    // out of date.
    std::uint64_t listing_generation = 0;
    const VolumeFile& Node() const { return path.back(); }
};

namespace {

SimpleFileSystem::File& FileOf(EFI_FILE_PROTOCOL* protocol) {
    // Works because the protocol is the first member of File::Table and so shares its address.
    return *reinterpret_cast<SimpleFileSystem::File::Table*>(protocol)->self;
}

} // namespace

SimpleFileSystem& SimpleFileSystem::Of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol) {
    return *reinterpret_cast<Table*>(protocol)->self;
}

SimpleFileSystem::SimpleFileSystem(dxe::DxeCore& core, EFI_HANDLE handle,
                                   std::unique_ptr<VolumeSource> source)
    : core_(core), handle_(handle), source_(std::move(source)) {
    table_.self = this;
    table_.protocol.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
    table_.protocol.OpenVolume = [](EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* This, EFI_FILE_PROTOCOL** root)
                                     EFIAPI -> EFI_STATUS {
        if (root == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        SimpleFileSystem& self = Of(This);
        *root = &self.NewFile({self.source_->Root()})->table.protocol;
        return EFI_SUCCESS;
    };
    // Goes onto the handle passed in, beside whatever protocols it already carries.
    MustInstall(core_, &handle_, gEfiSimpleFileSystemProtocolGuid, &table_.protocol);
}

SimpleFileSystem::~SimpleFileSystem() {
    if (core_.IsHandle(handle_)) {
        core_.UninstallProtocol(handle_, gEfiSimpleFileSystemProtocolGuid, &table_.protocol);
    }
}

// Builds a handle at position 0 and without write permission; Open sets that afterwards. The
// callbacks capture nothing, as they must convert to plain function pointers, and find their File
// through table.self. Holding Files by pointer keeps the protocol addresses given to callers
// stable while the list grows.
SimpleFileSystem::File* SimpleFileSystem::NewFile(std::vector<VolumeFile> path) {
    auto file = std::make_unique<File>();
    file->owner = this;
    file->path = std::move(path);
    file->table.self = file.get();
    EFI_FILE_PROTOCOL& p = file->table.protocol;
    p.Revision = EFI_FILE_PROTOCOL_REVISION;
    p.Open =
        [](EFI_FILE_PROTOCOL* This, EFI_FILE_PROTOCOL** opened, CHAR16* name, UINT64 mode, UINT64 attributes)
            EFIAPI { return FileOf(This).owner->Open(FileOf(This), opened, name, mode, attributes); };
    p.Close = [](EFI_FILE_PROTOCOL* This) EFIAPI -> EFI_STATUS {
        // This destroys the File that holds the protocol, so neither may be touched afterwards.
        FileOf(This).owner->Close(FileOf(This));
        return EFI_SUCCESS;
    };
    p.Delete = [](EFI_FILE_PROTOCOL* This) EFIAPI -> EFI_STATUS {
        // The handle is closed even though nothing is deleted: in UEFI, Delete uses up the handle
        // whatever its result, and reports the failure as a warning.
        FileOf(This).owner->Close(FileOf(This));
        return EFI_WARN_DELETE_FAILURE;
    };
    p.Read = [](EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer)
                 EFIAPI { return FileOf(This).owner->Read(FileOf(This), size, buffer); };
    p.Write = [](EFI_FILE_PROTOCOL* This, UINTN* size, VOID* buffer)
                  EFIAPI { return FileOf(This).owner->Write(FileOf(This), size, buffer); };
    p.GetPosition = [](EFI_FILE_PROTOCOL* This, UINT64* position) EFIAPI -> EFI_STATUS {
        File& file = FileOf(This);
        if (position == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        if (file.Node().directory) {
            return EFI_UNSUPPORTED;
        }
        *position = file.position;
        return EFI_SUCCESS;
    };
    p.SetPosition = [](EFI_FILE_PROTOCOL* This, UINT64 position) EFIAPI -> EFI_STATUS {
        File& file = FileOf(This);
        // A directory can only be rewound, as its position counts entries, not bytes.
        if (file.Node().directory) {
            if (position != 0) {
                return EFI_UNSUPPORTED;
            }
            file.position = 0;
            return EFI_SUCCESS;
        }
        // All ones means the end of the file, taken from its latest size: 512 for a 512-byte file.
        // Other values are stored unchecked, and a later read from beyond the end answers
        // EFI_DEVICE_ERROR.
        file.position = position == ~0ull ? file.owner->Latest(file.Node()).size : position;
        return EFI_SUCCESS;
    };
    p.GetInfo = [](EFI_FILE_PROTOCOL* This, EFI_GUID* type, UINTN* size, VOID* buffer) EFIAPI -> EFI_STATUS {
        if (type == nullptr || size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        SimpleFileSystem& self = *FileOf(This).owner;
        if (dxe::operator==(*type, gEfiFileSystemVolumeLabelInfoIdGuid)) {
            if (!self.label_) {
                return EFI_UNSUPPORTED;
            }
            // The terminator is counted, so an empty label needs 2 bytes and "BOOT" needs 10. With
            // too small a buffer the caller learns this size and can ask again.
            const UINTN needed = (self.label_->size() + 1) * sizeof(CHAR16);
            if (*size < needed || buffer == nullptr) {
                *size = needed;
                return EFI_BUFFER_TOO_SMALL;
            }
            std::memcpy(buffer, self.label_->c_str(), needed);
            *size = needed;
            return EFI_SUCCESS;
        }
        if (!dxe::operator==(*type, gEfiFileInfoGuid)) {
            return EFI_UNSUPPORTED;
        }
        return self.Info(FileOf(This), size, buffer);
    };
    p.SetInfo = [](EFI_FILE_PROTOCOL*, EFI_GUID*, UINTN, VOID*)
                    EFIAPI -> EFI_STATUS { return EFI_WRITE_PROTECTED; };
    p.Flush = [](EFI_FILE_PROTOCOL*) EFIAPI -> EFI_STATUS { return EFI_SUCCESS; };
    files_.push_back(std::move(file));
    return files_.back().get();
}

void SimpleFileSystem::Close(File& file) {
    std::erase_if(files_, [&](const auto& f) { return f.get() == &file; });
}

// Walks the name one component at a time on a copy of the starting handle's chain, so a failure
// leaves that handle unchanged. An empty name or "." yields a second handle to the same node.
EFI_STATUS SimpleFileSystem::Open(File& from, EFI_FILE_PROTOCOL** opened, const CHAR16* name, UINT64 mode,
                                  UINT64 attributes) {
    if (opened == nullptr || name == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Logged before the write check and the walk, so failed opens appear as well.
    opened_.emplace_back(name);
    if ((mode & (EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE)) != 0 && !source_->Writable()) {
        return EFI_WRITE_PROTECTED;
    }
    std::u16string text(name);
    std::vector<VolumeFile> path = from.path;
    std::size_t at = 0;
    if (!text.empty() && text[0] == u'\\') {
        path.resize(1); // from the root
        at = 1;
    }
    // For "\EFI\BOOT" the walk starts at 1, takes "EFI" up to 4, goes on at 5, takes "BOOT" up to
    // 9, and stops with at = 10, past the size of 9. Stepping over the separator each time
    // guarantees an end.
    while (at <= text.size()) {
        const std::size_t end = std::min(text.find(u'\\', at), text.size());
        const std::u16string part = text.substr(at, end - at);
        at = end + 1;
        // Doubled separators give empty parts, which are skipped.
        if (part.empty() || part == u".") {
            continue;
        }
        if (part == u"..") {
            // At the root ".." stays there, which keeps the chain from becoming empty.
            if (path.size() > 1) {
                path.pop_back();
            }
            continue;
        }
        // A file has no children, so a further name below it is not found.
        if (!path.back().directory) {
            return EFI_NOT_FOUND;
        }
        const auto entries = source_->List(path.back());
        if (!entries) {
            return EFI_DEVICE_ERROR;
        }
        auto found = std::find_if(entries->begin(), entries->end(),
                                  [&](const VolumeFile& entry) { return SameFileName(entry.name, part); });
        if (found == entries->end()) {
            // After the last component at is one past the size; a smaller value means that more of
            // the name follows.
            if ((mode & EFI_FILE_MODE_CREATE) == 0 || at <= text.size()) {
                return EFI_NOT_FOUND; // only the last component is created
            }
            auto made = source_->Create(path.back(), part, (attributes & EFI_FILE_DIRECTORY) != 0);
            if (!made) {
                return EFI_ACCESS_DENIED;
            }
            // Makes directory handles that are already open list their entries again.
            ++generation_;
            path.push_back(*made);
            continue;
        }
        path.push_back(*found);
    }
    File* file = NewFile(std::move(path));
    file->writable = (mode & EFI_FILE_MODE_WRITE) != 0;
    *opened = &file->table.protocol;
    return EFI_SUCCESS;
}

// Entry 0 is not used as a key, so a node carrying it comes back as the handle knows it.
VolumeFile SimpleFileSystem::Latest(const VolumeFile& node) const {
    const auto written = written_.find(node.entry);
    return node.entry != 0 && written != written_.end() ? written->second : node;
}

// Fills the fixed part and then the name behind it. With the 80-byte fixed part, "BOOT" needs 80 +
// 10 = 90 bytes. The root reports an empty name. Callers must have ruled out a null size; a null
// buffer just yields the needed size.
EFI_STATUS SimpleFileSystem::Info(const File& file, UINTN* size, void* buffer) const {
    const VolumeFile node = Latest(file.Node());
    const std::u16string name = file.path.size() == 1 ? u"" : node.name;
    const UINTN needed = SIZE_OF_EFI_FILE_INFO + (name.size() + 1) * sizeof(CHAR16);
    if (*size < needed || buffer == nullptr) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    auto* info = static_cast<EFI_FILE_INFO*>(buffer);
    std::memset(info, 0, SIZE_OF_EFI_FILE_INFO);
    info->Size = needed;
    info->FileSize = node.directory ? 0 : node.size;
    info->PhysicalSize = info->FileSize;
    info->Attribute = (node.directory ? EFI_FILE_DIRECTORY : EFI_FILE_ARCHIVE) |
                      (source_->Writable() ? 0 : EFI_FILE_READ_ONLY);
    std::memcpy(reinterpret_cast<std::uint8_t*>(info) + SIZE_OF_EFI_FILE_INFO, name.c_str(),
                (name.size() + 1) * sizeof(CHAR16));
    *size = needed;
    return EFI_SUCCESS;
}

EFI_STATUS SimpleFileSystem::Read(File& file, UINTN* size, void* buffer) {
    if (size == nullptr || (buffer == nullptr && *size != 0)) {
        return EFI_INVALID_PARAMETER;
    }
    // Another handle may have changed the file's size since this one last looked.
    file.path.back() = Latest(file.Node());
    const VolumeFile& node = file.Node();
    if (node.directory) {
        // Position 0 covers both the first read and a rewind. After a change elsewhere the listing
        // is renewed but the position stays, so reading goes on at the same index.
        if (file.position == 0 || !file.listing || file.listing_generation != generation_) {
            file.listing = source_->List(node);
            file.listing_generation = generation_;
            if (file.listing && file.path.size() > 1) {
                // below the root a directory lists itself and its parent first, as FAT directories do
                VolumeFile parent = file.path[file.path.size() - 2];
                VolumeFile self = node;
                self.name = u".";
                parent.name = u"..";
                file.listing->insert(file.listing->begin(), {self, parent});
            }
        }
        const auto& entries = file.listing;
        // The injected limit counts "." and ".." too: with a limit of 2, the entries at 0 and 1
        // are returned and the third read fails.
        if (!entries || (fail_reads_after_ && file.position >= *fail_reads_after_)) {
            return EFI_DEVICE_ERROR;
        }
        if (file.position >= entries->size()) {
            *size = 0;
            return EFI_SUCCESS;
        }
        // A temporary File lets Info describe the entry. Its chain has at least two nodes, so the
        // entry is not mistaken for the root and keeps its name.
        File entry;
        entry.path = file.path;
        entry.path.push_back((*entries)[file.position]);
        const EFI_STATUS status = Info(entry, size, buffer);
        // A buffer that is too small leaves the position alone, so a retry gets the same entry.
        if (status == EFI_SUCCESS) {
            ++file.position;
        }
        return status;
    }
    // Exactly at the end is a normal end of file with zero bytes; beyond it is an error.
    if (file.position >= node.size) {
        *size = 0;
        return file.position > node.size ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    }
    // Limits the read to what is left: at position 900 of 1000 bytes, a request for 512 becomes
    // 100.
    const std::size_t wanted = static_cast<std::size_t>(std::min<UINT64>(*size, node.size - file.position));
    const auto got = source_->Read(node, file.position, wanted, static_cast<std::uint8_t*>(buffer));
    if (!got) {
        return EFI_DEVICE_ERROR;
    }
    // Moves by what the source delivered, which is also what the caller is told.
    file.position += *got;
    *size = *got;
    return EFI_SUCCESS;
}

EFI_STATUS SimpleFileSystem::Write(File& file, UINTN* size, const void* buffer) {
    if (size == nullptr || (buffer == nullptr && *size != 0)) {
        return EFI_INVALID_PARAMETER;
    }
    const UINTN wanted = *size;
    *size = 0; // until the bytes are written
    if (file.Node().directory) {
        return EFI_UNSUPPORTED;
    }
    if (!source_->Writable()) {
        return EFI_WRITE_PROTECTED;
    }
    if (!file.writable) {
        return EFI_ACCESS_DENIED;
    }
    VolumeFile& node = file.path.back();
    node = Latest(node); // another handle of the file may have written it
    switch (source_->Write(node, file.position, static_cast<const std::uint8_t*>(buffer), wanted)) {
    case VolumeWrite::Done:
        // The whole request counts as written; the failure cases leave the position alone and the
        // reported size at 0.
        file.position += wanted;
        *size = wanted;
        if (node.entry != 0) {
            // Saves the node as it stands after the write, so that other handles of the file pick
            // it up through Latest.
            written_[node.entry] = node;
        }
        ++generation_; // listings show the new size
        return EFI_SUCCESS;
    case VolumeWrite::Full:
        return EFI_VOLUME_FULL;
    default:
        return EFI_DEVICE_ERROR;
    }
}

} // namespace simvm::devices

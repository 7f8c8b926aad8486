// The simple file system and file protocols over a VolumeSource: paths with '\' separators, "." and "..",
// directories read one EFI_FILE_INFO at a time (below the root "." and ".." first, as FAT lists them), file
// information and the volume label, positions, and on sources that take them new files and folders and writes
// through handles opened for writing.
// Installed on a handle of a disk, partition or volume.
#pragma once

#include "devices/volume_source.h"
#include "dxe/dxe_core.h"

#include "Protocol/SimpleFileSystem.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace simvm::devices {

class SimpleFileSystem {
public:
    SimpleFileSystem(dxe::DxeCore& core, EFI_HANDLE handle, std::unique_ptr<VolumeSource> source);
    ~SimpleFileSystem();
    SimpleFileSystem(const SimpleFileSystem&) = delete;
    SimpleFileSystem& operator=(const SimpleFileSystem&) = delete;

    EFI_HANDLE Handle() const { return handle_; }
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Protocol() { return &table_.protocol; }
    std::size_t OpenFiles() const { return files_.size(); }
    // Every Open call's file name, in order.
    const std::vector<std::u16string>& Opened() const { return opened_; }
    // The label GetInfo answers (empty by default); nothing makes the volume-label query fail.
    void SetVolumeLabel(std::optional<std::u16string> label) { label_ = std::move(label); }
    // Fault injection: directory reads fail with EFI_DEVICE_ERROR after this many entries.
    void FailDirectoryReadsAfter(std::optional<std::size_t> entries) { fail_reads_after_ = entries; }

    struct File;

private:
    struct Table {
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
        SimpleFileSystem* self;
    };
    static SimpleFileSystem& Of(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* protocol);
    File* NewFile(std::vector<VolumeFile> path);
    EFI_STATUS Open(File& from, EFI_FILE_PROTOCOL** opened, const CHAR16* name, UINT64 mode,
                    UINT64 attributes);
    EFI_STATUS Read(File& file, UINTN* size, void* buffer);
    EFI_STATUS Write(File& file, UINTN* size, const void* buffer);
    EFI_STATUS Info(const File& file, UINTN* size, void* buffer) const;
    // The file as the last write through any handle left it (its size and first cluster).
    VolumeFile Latest(const VolumeFile& node) const;
    void Close(File& file);

    dxe::DxeCore& core_;
    EFI_HANDLE handle_;
    std::unique_ptr<VolumeSource> source_;
    Table table_{};
    std::vector<std::unique_ptr<File>> files_;
    std::vector<std::u16string> opened_;
    std::optional<std::u16string> label_ = std::u16string();
    std::optional<std::size_t> fail_reads_after_;
    std::uint64_t generation_ = 0; // counts the files and folders made and written, which change the listings
    std::map<std::uint64_t, VolumeFile> written_; // files written, by where the source records them
};

} // namespace simvm::devices

// MemoryVolume on the DXE core stand-in, whose memory is guest memory (so that the memory map tells
// reserved pages from boot-services data): the module is loaded from its file in a firmware volume whose raw
// sections are a table of another name and then the SSDT iasl compiled, beside the ACPI table stand-in and
// the HII stand-ins its configuration form registers with.
#pragma once

#include "devices/acpi_tables.h"
#include "devices/firmware_volume.h"
#include "devpath/device_path_utilities.h"
#include "dxe/device_path_size.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Protocol/BlockIo2.h"
#include "Protocol/RamDisk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace memory_volume_test {

inline constexpr EFI_GUID kFileGuid = {
    0x28A03FF4, 0x12B3, 0x4305, {0xA4, 0x17, 0xBB, 0x1A, 0x4F, 0x94, 0x08, 0x1E}};
inline constexpr EFI_GUID kVolumeGuid = {
    0x6A7C1E20, 0x3B55, 0x4D8E, {0x91, 0x0F, 0x2C, 0x4E, 0x6A, 0x8B, 0x10, 0x02}};
inline constexpr EFI_GUID kReadyToBoot = {
    0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
// The guest has 32 MiB of conventional memory from 256 MiB up, ending at 0x12000000. Pages
// allocates from it.
inline constexpr std::uint64_t kRamBase = 0x10000000;
inline constexpr std::uint64_t kRamSize = 0x2000000;

// A file that cannot be opened gives an empty vector and no error, so a wrong path shows up later,
// when the bytes are used.
inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A table of 36 bytes whose OEM Table ID is not "RamDisk ".
inline std::vector<std::uint8_t> OtherTable() {
    // Byte 4 is the low byte of the table's length, equal to the 36 bytes present. The OEM Table
    // ID is the 8 bytes at offset 16, padded with spaces, which is the field that tells this table
    // from the RAM disk's.
    std::vector<std::uint8_t> table(36, 0);
    std::memcpy(table.data(), "SSDT", 4);
    table[4] = 36;
    std::memcpy(table.data() + 16, "Other   ", 8);
    return table;
}

struct VolumeSetup {
    bool with_ssdt = true;
    bool acpi = true;
};

// The order is SetUp, then Start, then Register. SetUp builds the core and what the module needs
// before it is loaded; Start is left to the test so that it can choose the volume's content and
// the build. A test may call TearDown and SetUp itself to begin again with a fresh core, after
// which it must call Start before using ram_disk_ or image_.
class MemoryVolumeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The machine is shared by the whole process, so what an earlier test left in it is
        // cleared before a new core is built.
        simvm::machine().reset();
        // A dead loop in the module is counted here, so that a test can expect assertions_ to be
        // 0. SetUp does not clear the count, so it adds up over restarts within one test.
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++assertions_;
            return true;
        });
        constexpr std::uint64_t kTested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
        simvm::dxe::DxeCoreOptions options;
        options.guest_memory = simvm::dxe::GuestMemoryLayout{
            {{kRamBase, kRamSize, EfiConventionalMemory, EfiGcdMemoryTypeSystemMemory, kTested}}};
        core_ = std::make_unique<simvm::dxe::DxeCore>(options);
        EFI_HANDLE handle = nullptr;
        core_->InstallProtocol(&handle, gEfiDevicePathUtilitiesProtocolGuid,
                               simvm::devpath::DevicePathUtilities());
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(*core_);
    }
    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::printf("%s", simvm::machine().debug_console().output().c_str());
        }
        // These three were built on *core_, so they go before it. Resetting acpi_ also matters to
        // a later Start without ACPI, which expects it to be null.
        acpi_.reset();
        volume_.reset();
        hii_.reset();
        core_.reset();
    }

    // Returns the status of LoadImage if that fails, otherwise the status of StartImage. The build
    // name selects the file: "sev" loads MemoryVolume_sev.so.
    EFI_STATUS Start(const VolumeSetup& setup = {}, const std::string& build = "plain_tdx") {
        simvm::devices::FirmwareVolumeFile file;
        file.name = kFileGuid;
        file.type = EFI_FV_FILETYPE_DRIVER;
        // The order of the sections matters: the other table is the first raw section, so a search
        // that took the first one would install the wrong table.
        file.sections = {{EFI_SECTION_USER_INTERFACE, {'M', 0, 0, 0}}, {EFI_SECTION_RAW, OtherTable()}};
        if (setup.with_ssdt) {
            file.sections.push_back({EFI_SECTION_RAW, ReadFile(MEMORY_VOLUME_SSDT)});
        }
        volume_ = std::make_unique<simvm::devices::FirmwareVolume>(*core_, kVolumeGuid, std::vector{file});
        if (setup.acpi) {
            acpi_ = std::make_unique<simvm::devices::AcpiTablesStandIn>(*core_);
        }
        EFI_HANDLE parent = nullptr;
        core_->InstallProtocol(&parent, kVolumeGuid, &parent_marker_);
        const auto bytes = ReadFile(std::string(MEMORY_VOLUME_DIR) + "/MemoryVolume_" + build + ".so");
        auto path = volume_->FilePath(kFileGuid);
        EFI_STATUS status = core_->BootServices()->LoadImage(
            FALSE, parent, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
            const_cast<std::uint8_t*>(bytes.data()), bytes.size(), &image_);
        if (EFI_ERROR(status)) {
            return status;
        }
        status = core_->BootServices()->StartImage(image_, nullptr, nullptr);
        void* found = nullptr;
        // Looked up whatever StartImage returned, so ram_disk_ is null when the module did not
        // install its protocol.
        ram_disk_ = core_->LocateProtocol(gEfiRamDiskProtocolGuid, nullptr, &found) == EFI_SUCCESS
                        ? static_cast<EFI_RAM_DISK_PROTOCOL*>(found)
                        : nullptr;
        return status;
    }

    // Signals the ready-to-boot event group, as the boot manager does before it boots.
    void ReadyToBoot() {
        EFI_EVENT event = nullptr;
        auto nothing = [](EFI_EVENT, void*) EFIAPI {};
        // An event created in the group is enough to signal the whole group. EVT_NOTIFY_SIGNAL
        // needs a notification function, hence the empty one.
        ASSERT_EQ(core_->BootServices()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nothing, nullptr,
                                                       &kReadyToBoot, &event),
                  EFI_SUCCESS);
        core_->SignalEvent(event);
        core_->CloseEvent(event);
    }

    // Pages of the memory type, filled with a pattern.
    std::uint64_t Pages(EFI_MEMORY_TYPE type, UINTN pages) {
        // The guest address is also a valid pointer here, which lets memset, and the tests, reach
        // the memory directly.
        EFI_PHYSICAL_ADDRESS address = 0;
        EXPECT_EQ(core_->AllocatePages(AllocateAnyPages, type, pages, &address), EFI_SUCCESS);
        std::memset(reinterpret_cast<void*>(address), 0x5A, pages * 4096);
        return address;
    }

    // Registers a disk under no parent; its handle's Block I/O through `block`.
    EFI_STATUS Register(std::uint64_t base, std::uint64_t size, EFI_DEVICE_PATH_PROTOCOL** path,
                        const EFI_GUID& type = gEfiVirtualDiskGuid) {
        // The protocol takes a non-const GUID pointer, hence the cast. The path returned belongs
        // to the caller, who frees it with FreePool.
        return ram_disk_->Register(base, size, const_cast<EFI_GUID*>(&type), nullptr, path);
    }
    // The interface of the disk whose path is given (the handle whose device path has the same bytes).
    template <typename P> P* Interface(EFI_DEVICE_PATH_PROTOCOL* path, const EFI_GUID& guid) {
        // Sizes are compared before bytes, so memcmp does not read past the end of a shorter path.
        // The result is null when no handle with the protocol has this path.
        const std::size_t size = PathSize(path);
        for (EFI_HANDLE handle : core_->HandlesWith(guid)) {
            void* own = nullptr;
            if (core_->HandleProtocol(handle, gEfiDevicePathProtocolGuid, &own) == EFI_SUCCESS &&
                PathSize(static_cast<EFI_DEVICE_PATH_PROTOCOL*>(own)) == size &&
                std::memcmp(own, path, size) == 0) {
                void* interface = nullptr;
                core_->HandleProtocol(handle, guid, &interface);
                return static_cast<P*>(interface);
            }
        }
        return nullptr;
    }
    static std::size_t PathSize(const EFI_DEVICE_PATH_PROTOCOL* path) {
        return simvm::dxe::BoundedDevicePathSize(reinterpret_cast<const std::uint8_t*>(path)).value_or(0);
    }

    // Declared first so that it is destroyed last, after the objects that refer to it, even if
    // TearDown did not run.
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    std::unique_ptr<simvm::devices::FirmwareVolume> volume_;
    std::unique_ptr<simvm::devices::AcpiTablesStandIn> acpi_;
    EFI_RAM_DISK_PROTOCOL* ram_disk_ = nullptr;
    EFI_HANDLE image_ = nullptr;
    unsigned assertions_ = 0;
    // Gives the protocol on the parent handle an address to point to; its value is not used.
    int parent_marker_ = 0;
};

} // namespace memory_volume_test

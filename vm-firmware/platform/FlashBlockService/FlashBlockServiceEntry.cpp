// The image entry and the initialisation: the device is checked to behave as writable flash, the variable
// volume's header is made sound, and the SMM firmware-volume-block protocol is installed with a device
// path.
#include "FlashBlockService.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CcPageTableLib.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/PcdLib.h"
#include "Library/SmmMemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"

// Stays NULL until the flash has been detected. The protocol services read it without a NULL test,
// so the record and its instance must be complete before the protocol is installed.
ESAL_FWB_GLOBAL* mFvbModuleGlobal = NULL;

// Copied to pool for the device record, which then gets its own Instance and DevicePath. The
// signature must survive the copy, because InstanceOf uses it to check that a protocol pointer
// really lies inside such a record.
const EFI_FW_VOL_BLOCK_DEVICE mFvbDeviceTemplate = {
    FVB_DEVICE_SIGNATURE,
    NULL,
    0,
    {FvbProtocolGetAttributes, FvbProtocolSetAttributes, FvbProtocolGetPhysicalAddress,
     FvbProtocolGetBlockSize, FvbProtocolRead, FvbProtocolWrite, FvbProtocolEraseBlocks, NULL}};

namespace {

// 0x84000 / 0x1000 = 132 blocks. This is the erase count when the header is rebuilt, so the
// device's other blocks, up to 1024, are left alone.
constexpr UINT32 kVariableFvBlocks = static_cast<UINT32>(VARIABLE_FV_LENGTH / QEMU_FLASH_BLOCK_SIZE);
// The smallest header with a block map (one entry and its end), and the most the first block can hold.
constexpr UINTN kMinimumHeaderLength = sizeof(EFI_FIRMWARE_VOLUME_HEADER) + sizeof(EFI_FV_BLOCK_MAP_ENTRY);

// Only a low attribute byte of 2 counts here, while SevEsActive in QemuFlash.cpp accepts both 1
// and 2.
BOOLEAN SevSnpGuest() {
    return CcGuestIsSev() && (LibPcdGet64(PCD_CONFIDENTIAL_GUEST_ATTRIBUTE) & 0xFF) == 2 ? TRUE : FALSE;
}

// The volume header at the flash base, read into a pool copy of its HeaderLength bytes. A header length
// the first block cannot hold, or too short for a block map, is a corrupted header.
EFI_STATUS ReadVolumeHeader(EFI_FIRMWARE_VOLUME_HEADER** Copy) {
    *Copy = NULL;
    // The first read fetches just the fixed part, to learn HeaderLength before anything is
    // allocated. It lies wholly in block 0, so it is not cut.
    EFI_FIRMWARE_VOLUME_HEADER Fixed{};
    UINTN Length = sizeof(Fixed);
    QemuFlashRead(0, 0, &Length, reinterpret_cast<UINT8*>(&Fixed));
    // The lower bound is 64 + 8 = 72 bytes; FvBlockMapCount subtracts the block map's offset from
    // HeaderLength and would wrap on a tiny value. The upper bound keeps the second read inside
    // block 0, so that the whole pool copy gets filled.
    if (Fixed.HeaderLength < kMinimumHeaderLength || Fixed.HeaderLength > QEMU_FLASH_BLOCK_SIZE) {
        return EFI_VOLUME_CORRUPTED;
    }
    auto* Header = static_cast<EFI_FIRMWARE_VOLUME_HEADER*>(PoolAllocate(Fixed.HeaderLength));
    if (Header == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Length = Fixed.HeaderLength;
    QemuFlashRead(0, 0, &Length, reinterpret_cast<UINT8*>(Header));
    *Copy = Header;
    return EFI_SUCCESS;
}

// On success the caller owns *Copy and must free it with PoolFree. On failure *Copy is NULL and
// nothing is left to free.
EFI_STATUS CheckVolumeHeader(EFI_FIRMWARE_VOLUME_HEADER** Copy) {
    EFI_STATUS Status = ReadVolumeHeader(Copy);
    if (!EFI_ERROR(Status)) {
        Status = ValidateFvHeader(*Copy);
    }
    if (EFI_ERROR(Status) && *Copy != NULL) {
        PoolFree(*Copy);
        *Copy = NULL;
    }
    return Status;
}

// Erases the variable volume and programs the template header at its start.
EFI_STATUS InitializeVariableFvHeader() {
    EFI_FIRMWARE_VOLUME_HEADER* GoodFwVolHeader = NULL;
    // The result points at the module's own template, not at a copy, so it must not be freed. The
    // lookup matches because the template is for exactly this length.
    EFI_STATUS Status = GetFvbInfo(VARIABLE_FV_LENGTH, &GoodFwVolHeader);
    ASSERT_EFI_ERROR(Status);
    if (!(GoodFwVolHeader->HeaderLength <= QEMU_FLASH_BLOCK_SIZE)) {
        ReportAssert(__FILE__, __LINE__, "GoodFwVolHeader->HeaderLength <= BlockSize");
    }
    // Erase comes first because programming cannot bring flash bits back to the erased state. It
    // covers the whole volume, so whatever was stored behind the header is lost too.
    Status = QemuFlashEraseBlocks(0, kVariableFvBlocks);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINTN WriteLength = GoodFwVolHeader->HeaderLength;
    Status = QemuFlashWrite(0, 0, &WriteLength, reinterpret_cast<const UINT8*>(GoodFwVolHeader));
    ASSERT_EFI_ERROR(Status);
    // QemuFlashWrite cuts WriteLength when the range passes the block's end, so a smaller value
    // would mean a partly written header.
    if (!(WriteLength == GoodFwVolHeader->HeaderLength)) {
        ReportAssert(__FILE__, __LINE__, "WriteLength == GoodFwVolHeader->HeaderLength");
    }
    return Status;
}

// A volume without an extended header is described by its address range, one with an extended
// header by its name GUID. The template has ExtHeaderOffset 0, so a rebuilt volume takes the first
// form. Returns NULL when the pool is exhausted.
EFI_DEVICE_PATH_PROTOCOL* VolumeDevicePath(const EFI_FIRMWARE_VOLUME_HEADER* Header) {
    if (Header->ExtHeaderOffset == 0) {
        auto* Path = static_cast<FV_MEMMAP_DEVICE_PATH*>(PoolAllocateZeroed(sizeof(FV_MEMMAP_DEVICE_PATH)));
        if (Path == NULL) {
            return NULL;
        }
        Path->MemMapDevPath.Header = {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, {sizeof(MEMMAP_DEVICE_PATH), 0}};
        Path->MemMapDevPath.MemoryType = EfiMemoryMappedIO;
        Path->MemMapDevPath.StartingAddress = QEMU_FLASH_BASE;
        // The end address is inclusive: 0xFFC00000 + 0x84000 - 1 = 0xFFC83FFF.
        Path->MemMapDevPath.EndingAddress = QEMU_FLASH_BASE + Header->FvLength - 1;
        DevicePathEndNodeSet(&Path->EndDevPath);
        return &Path->MemMapDevPath.Header;
    }
    auto* Path = static_cast<FV_PIWG_DEVICE_PATH*>(PoolAllocateZeroed(sizeof(FV_PIWG_DEVICE_PATH)));
    if (Path == NULL) {
        return NULL;
    }
    Path->FvDevPath.Header = {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, {sizeof(MEDIA_FW_VOL_DEVICE_PATH), 0}};
    // The extended header begins with the volume's name GUID, so its first 16 bytes are all that
    // is needed.
    UINTN Length = sizeof(EFI_GUID);
    QemuFlashRead(0, Header->ExtHeaderOffset, &Length, reinterpret_cast<UINT8*>(&Path->FvDevPath.FvName));
    DevicePathEndNodeSet(&Path->EndDevPath);
    return &Path->FvDevPath.Header;
}

// The order matters: memory attributes before the first flash access, a checked header before the
// instance, and complete records before the protocol becomes visible. Every error returned from
// here is EFI_WRITE_PROTECTED; failed allocations and installs go to the assert handling instead.
EFI_STATUS FlashBlockServiceInitialize() {
    // 1. No writable flash for an SEV-SNP guest.
    if (SevSnpGuest()) {
        // This has to be decided before the probe: SevEsActive also accepts mode 2, so
        // QemuFlashDetected would skip its write test and could answer TRUE.
        DEBUG((DEBUG_INFO, "QEMU flash was not detected. Writable FVB is not being installed.\n"));
        return EFI_WRITE_PROTECTED;
    }
    // 2. The flash window is shared with the host: no encryption bit over it.
    if (CcGuestIsSev()) {
        // Covers the whole device, 0x400000 bytes ending at 4 GiB, not only the variable volume.
        // It must come before the probe, which is the first access to the window.
        const RETURN_STATUS Decrypted =
            SetMemoryEncDec(0, QEMU_FLASH_BASE, QEMU_FLASH_SIZE, FALSE, FALSE, TRUE);
        ASSERT_RETURN_ERROR(Decrypted);
    }
    // 3.
    if (!QemuFlashDetected()) {
        ReportAssert(__FILE__, __LINE__, "!_gPcd_FixedAtBuild_PcdSmmSmramRequire");
        DEBUG((DEBUG_INFO, "QEMU flash was not detected. Writable FVB is not being installed.\n"));
        return EFI_WRITE_PROTECTED;
    }
    // 4.
    mFvbModuleGlobal = static_cast<ESAL_FWB_GLOBAL*>(PoolAllocateZeroed(sizeof(ESAL_FWB_GLOBAL)));
    ASSERT(mFvbModuleGlobal != NULL);
    // 5.-7. The variable volume's header, made again from the template when it does not pass.
    EFI_FIRMWARE_VOLUME_HEADER* Header = NULL;
    if (EFI_ERROR(CheckVolumeHeader(&Header))) {
        // Fully erased flash arrives here, for example: its HeaderLength reads 0xFFFF, which is
        // above 0x1000.
        DEBUG((DEBUG_INFO, "Variable FV header is not valid. It will be reinitialized.\n"));
        if (EFI_ERROR(InitializeVariableFvHeader())) {
            DEBUG((DEBUG_INFO, "QEMU Flash: Unable to initialize variable FV header\n"));
            return EFI_WRITE_PROTECTED;
        }
        // The header is read back from the flash rather than taken from the template, so the
        // instance describes what the device really holds. There is no third attempt.
        if (EFI_ERROR(CheckVolumeHeader(&Header))) {
            EFI_FIRMWARE_VOLUME_HEADER* Unused = NULL;
            // The template is for 0x84000 bytes, so a lookup with 0x400000 misses and only the
            // debug line follows. The return value does not depend on it.
            if (EFI_ERROR(GetFvbInfo(QEMU_FLASH_SIZE, &Unused))) {
                DEBUG((DEBUG_INFO, "EFI_ERROR (GetFvbInfo (Length, &FwVolHeader))\n"));
            }
            return EFI_WRITE_PROTECTED;
        }
    }
    // 8. The instance.
    mFvbModuleGlobal->FvInstance = static_cast<EFI_FW_VOL_INSTANCE*>(
        PoolAllocateZeroed(offsetof(EFI_FW_VOL_INSTANCE, VolumeHeader) + Header->HeaderLength));
    if (mFvbModuleGlobal->FvInstance == NULL) {
        ReportAssert(__FILE__, __LINE__, "mFvbModuleGlobal->FvInstance != ((void *) 0)");
    }
    EFI_FW_VOL_INSTANCE* Instance = mFvbModuleGlobal->FvInstance;
    Instance->FvBase = QEMU_FLASH_BASE;
    // Copies more than the declared structure when the block map has further entries: 72 bytes
    // against 64 for the template. The allocation is sized by HeaderLength for this reason.
    CopyMem(&Instance->VolumeHeader, Header, Header->HeaderLength);
    // The result needs no test, since ValidateFvHeader already required this walk to succeed. The
    // count, 132 for the template, later bounds reads, writes and erases.
    FvBlockMapCount(Header, &Instance->NumOfBlocks);
    mFvbModuleGlobal->NumFv = 0;
    // 9. The device record and its path.
    auto* FvbDevice = static_cast<EFI_FW_VOL_BLOCK_DEVICE*>(
        PoolAllocateCopy(sizeof(mFvbDeviceTemplate), &mFvbDeviceTemplate));
    if (FvbDevice == NULL) {
        ReportAssert(__FILE__, __LINE__, "FvbDevice != ((void *) 0)");
    }
    // The device takes the old count as its index, 0, and NumFv then becomes 1, which satisfies
    // InstanceOf's check that Instance is below NumFv.
    FvbDevice->Instance = mFvbModuleGlobal->NumFv;
    ++mFvbModuleGlobal->NumFv;
    // Must run before Header is freed, as it reads ExtHeaderOffset and FvLength from it.
    FvbDevice->DevicePath = VolumeDevicePath(Header);
    PoolFree(Header);
    // 10.
    DEBUG((DEBUG_INFO, "Installing QEMU flash SMM FVB\n"));
    // A NULL handle makes the first install create one; the second install then adds the device
    // path to that same handle.
    EFI_HANDLE FvbHandle = NULL;
    EFI_STATUS Status = gSmst->SmmInstallProtocolInterface(
        &FvbHandle, const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid), EFI_NATIVE_INTERFACE,
        &FvbDevice->FwVolBlockInstance);
    ASSERT_EFI_ERROR(Status);
    Status =
        gSmst->SmmInstallProtocolInterface(&FvbHandle, const_cast<EFI_GUID*>(&gEfiDevicePathProtocolGuid),
                                           EFI_NATIVE_INTERFACE, FvbDevice->DevicePath);
    ASSERT_EFI_ERROR(Status);
    // 11. Tells the variable driver that the flash holds its variables.
    Status = PcdServiceLocate()->SetBool(PCD_FLASH_VARIABLES_ENABLE, TRUE);
    ASSERT_RETURN_ERROR(Status);
    return EFI_SUCCESS;
}

VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

// Sets the global table pointers, then runs the library constructors, and only then the
// initialisation, which relies on gSmst and the pool functions. On success the pool records stay
// allocated, because the installed protocol points into them.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
FlashBlockServiceEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    RunConstructor(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(SmmMemoryAllocationLibConstructor(ImageHandle, SystemTable));
    RunConstructor(UefiRuntimeServicesTableLibConstructor(ImageHandle, SystemTable));
    RunConstructor(DevicePathLibConstructor(ImageHandle, SystemTable));
    RunConstructor(DxeServicesTableLibConstructor(ImageHandle, SystemTable));
    const EFI_STATUS Status = FlashBlockServiceInitialize();
    if (EFI_ERROR(Status)) {
        SmmMemoryAllocationLibDestructor(ImageHandle, SystemTable);
    }
    return Status;
}

// LockedRamStage: makes a TSEG region at the top of low RAM into SMRAM on the Q35 host bridge and installs
// the MM access PPI, through which SMRAM is opened, closed and locked (all regions together). The SMRAM
// layout comes from the SMRAM description HOB that the platform's memory initialisation built.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PciAccessLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiPciLib.h"
#include "Library/PeiServicesLib.h"
#include "PlatformBuildSettings.h"
#include "Ppi/MmAccess.h"
#include "Ppi/Pcd.h"

namespace {

// Moves the top slice of low RAM into TSEG at boot and then answers open, close and lock requests
// for it. The entry point checks the host bridge, works out the top of low RAM from CMOS, takes
// the TSEG size from the build settings, programs the bridge and installs mAccess last. Open,
// close and lock change bridge registers and then read them back through SmramStatesRefresh, so
// the flags in mAccess follow what the hardware accepted. SmramRegions bounds the HOB's region
// list, which serves to validate indexes and to answer SmramCapabilities.
constexpr UINT16 kDeviceIdRegister = 0x02;
constexpr UINT16 kQ35DeviceId = 0x29C0;
constexpr UINT16 kPciExBar = 0x52;
constexpr UINT16 kSmbaseRegister = 0x9C;
constexpr UINT16 kSmramControl = 0x9D;
constexpr UINT16 kExtendedSmramControl = 0x9E;
constexpr UINT16 kTopOfLowUsableDram = 0xA4;
constexpr UINT16 kTopOfLowMemory = 0xA8;
constexpr UINT16 kTsegBase = 0xAC;
constexpr UINT16 kTopOfLowUsableDramMb = 0xB0;
constexpr UINT8 kSmramLock = 0x10;
constexpr UINT8 kGlobalSmramEnable = 0x08;
constexpr UINT8 kTsegEnable = 0x01;
constexpr UINT8 kSmramSupported = 0x38;
constexpr UINT8 kDefaultSmbaseOpen = 0x02;
constexpr UINT64 kMiB = 0x00100000;

UINT16 mTsegSizeMb = 0;
BOOLEAN mDefaultSmbase = FALSE;

EFI_STATUS EFIAPI SmramOpen(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MM_ACCESS_PPI* This,
                            IN UINTN Index);
EFI_STATUS EFIAPI SmramClose(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MM_ACCESS_PPI* This,
                             IN UINTN Index);
EFI_STATUS EFIAPI SmramLock(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MM_ACCESS_PPI* This,
                            IN UINTN Index);
EFI_STATUS EFIAPI SmramCapabilities(IN EFI_PEI_SERVICES** PeiServices, IN EFI_PEI_MM_ACCESS_PPI* This,
                                    IN OUT UINTN* SmramMapSize, IN OUT EFI_MMRAM_DESCRIPTOR* SmramMap);

EFI_PEI_MM_ACCESS_PPI mAccess = {SmramOpen, SmramClose, SmramLock, SmramCapabilities, FALSE, FALSE};
EFI_PEI_PPI_DESCRIPTOR mAccessPpiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         const_cast<EFI_GUID*>(&gEfiPeiMmAccessPpiGuid), &mAccess};

UINT8 CmosRead(UINT8 Index) {
    PortWrite8(0x70, Index);
    return PortRead8(0x71);
}

// OpenState is the inverse of the TSEG enable bit: with 0x9E reading 0x05 the region is closed,
// with 0x04 it is open. Both flags come from a fresh register read, so a write that a locked
// bridge ignored cannot show up as done.
VOID SmramStatesRefresh() {
    mAccess.LockState = (PciConfigRead8(kSmramControl) & kSmramLock) != 0 ? TRUE : FALSE;
    mAccess.OpenState = (PciConfigRead8(kExtendedSmramControl) & kTsegEnable) == 0 ? TRUE : FALSE;
}

// The regions of the SMRAM description HOB: as many descriptors as the HOB says and its data holds.
const EFI_MMRAM_DESCRIPTOR* SmramRegions(UINTN* Count) {
    *Count = 0;
    const auto* Hob = static_cast<const EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gSmramDescriptionHobGuid));
    // The length must cover the GUID header and the 8 bytes before the descriptors, because the
    // unsigned subtraction below would otherwise wrap to a huge count.
    if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + 8) {
        return NULL;
    }
    const auto* Data = reinterpret_cast<const UINT8*>(Hob + 1);
    UINT32 Declared = 0;
    CopyMem(&Declared, Data, sizeof(Declared));
    // A HOB that declares 200 regions but carries 64 bytes of 32-byte descriptors gives Fits = 2,
    // and Count becomes 2.
    const UINTN Fits = (Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE) - 8) / sizeof(EFI_MMRAM_DESCRIPTOR);
    *Count = Declared < Fits ? Declared : Fits;
    // Points into the HOB itself. Callers go by Count, which can be 0 even when the pointer is not
    // null.
    return reinterpret_cast<const EFI_MMRAM_DESCRIPTOR*>(Data + 8);
}

// The index picks no region: open, close and lock act on the whole TSEG, and an index only has to
// be below the bounded count. Without a HOB the count is 0 and all three calls are refused.
BOOLEAN IndexValid(UINTN Index) {
    UINTN Count = 0;
    SmramRegions(&Count);
    return Index < Count ? TRUE : FALSE;
}

EFI_STATUS EFIAPI SmramOpen(IN EFI_PEI_SERVICES**, IN EFI_PEI_MM_ACCESS_PPI*, IN UINTN Index) {
    if (!IndexValid(Index)) {
        return EFI_INVALID_PARAMETER;
    }
    PciPortConfigWrite(0, 0, 0, kExtendedSmramControl, 1,
                       static_cast<UINT8>(PciConfigRead8(kExtendedSmramControl) & ~kTsegEnable));
    SmramStatesRefresh();
    return mAccess.OpenState ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SmramClose(IN EFI_PEI_SERVICES**, IN EFI_PEI_MM_ACCESS_PPI*, IN UINTN Index) {
    if (!IndexValid(Index)) {
        return EFI_INVALID_PARAMETER;
    }
    PciConfigOr8(kExtendedSmramControl, kTsegEnable);
    SmramStatesRefresh();
    return mAccess.OpenState ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmramLock(IN EFI_PEI_SERVICES**, IN EFI_PEI_MM_ACCESS_PPI*, IN UINTN Index) {
    if (!IndexValid(Index)) {
        return EFI_INVALID_PARAMETER;
    }
    if (mAccess.OpenState) {
        return EFI_DEVICE_ERROR;
    }
    PciConfigOr8(kExtendedSmramControl, kTsegEnable);
    // The enable bit goes in first: after the lock bit is set the bridge ignores changes to it.
    PciConfigOr8(kSmramControl, kSmramLock);
    if (mDefaultSmbase) {
        PciPortConfigWrite(0, 0, 0, kSmbaseRegister, 1, kDefaultSmbaseOpen);
    }
    SmramStatesRefresh();
    return !mAccess.OpenState && mAccess.LockState ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

EFI_STATUS EFIAPI SmramCapabilities(IN EFI_PEI_SERVICES**, IN EFI_PEI_MM_ACCESS_PPI*,
                                    IN OUT UINTN* SmramMapSize, IN OUT EFI_MMRAM_DESCRIPTOR* SmramMap) {
    UINTN Count = 0;
    const EFI_MMRAM_DESCRIPTOR* Regions = SmramRegions(&Count);
    const UINTN Needed = Count * sizeof(EFI_MMRAM_DESCRIPTOR);
    // The caller's size is saved before the needed size overwrites it; two regions report 64
    // bytes. With no regions the call succeeds with size 0 and does not touch SmramMap.
    const UINTN Given = *SmramMapSize;
    *SmramMapSize = Needed;
    if (Given < Needed) {
        return EFI_BUFFER_TOO_SMALL;
    }
    if (Needed != 0) {
        CopyMem(SmramMap, Regions, Needed);
    }
    return EFI_SUCCESS;
}

// The codes already sit in bits 1 and 2 of register 0x9E, the bits the entry point clears with
// 0xF9, so they can be ORed in unshifted.
UINT8 TsegSizeCode(UINT16 SizeMb) {
    switch (SizeMb) {
    case 8:
        return 0x04;
    case 2:
        return 0x02;
    case 1:
        return 0x00;
    default:
        return 0x06; // extended TSEG, sized by the host
    }
}

[[nodiscard]] EFI_STATUS Unsupported() {
    ASSERT(FALSE);
    PauseLoopForever();
    return EFI_UNSUPPORTED;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
LockedRamStageEntryPoint(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    const auto HostBridgeDevId = static_cast<UINT16>(PciPortConfigRead(0, 0, 0, kDeviceIdRegister, 2));
    if (HostBridgeDevId != kQ35DeviceId) {
        DEBUG((DEBUG_ERROR, "%a: no SMRAM with host bridge DID=0x%04x; only DID=0x%04x (Q35) is supported\n",
               "LockedRamStageEntryPoint", static_cast<UINT32>(HostBridgeDevId),
               static_cast<UINT32>(kQ35DeviceId)));
        return Unsupported();
    }
    if ((PciConfigRead8(kExtendedSmramControl) & kSmramSupported) != kSmramSupported) {
        DEBUG((DEBUG_ERROR, "%a: this Q35 implementation lacks SMRAM\n", "LockedRamStageEntryPoint"));
        return Unsupported();
    }
    // CMOS 0x34 and 0x35 hold the RAM above 16 MiB in 64 KiB units: 0x0700 << 16 is 112 MiB, and
    // 16 MiB more gives 128 MiB (0x08000000).
    const UINT64 TopOfLowRam = ((UINT64{CmosRead(0x35)} << 8 | CmosRead(0x34)) << 16) + 16 * kMiB;
    ASSERT((TopOfLowRam & (0x00100000 - 1)) == 0);
    PciConfigWrite16(kPciExBar, 0x0002);
    // The register holds the MiB count from bit 4 up: 128 MiB becomes 0x80 << 4 = 0x800.
    PciConfigWrite16(kTopOfLowUsableDramMb, static_cast<UINT16>((TopOfLowRam >> 20) << 4));
    PciConfigWrite32(kTopOfLowUsableDram, static_cast<UINT32>(TopOfLowRam));
    PciConfigWrite32(kTopOfLowMemory, static_cast<UINT32>(TopOfLowRam));

    FullPcdPpi* Pcd = NULL;
    const EFI_STATUS PcdStatus = PeiPpiLocate(&gFullPcdPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Pcd));
    ASSERT_EFI_ERROR(PcdStatus);
    mTsegSizeMb = Pcd != NULL ? Pcd->Get16(PCD_TOKEN_PcdSmramTsegSize) : 0;
    // A TSEG that takes all of low RAM (or more) would put its base below zero.
    if (mTsegSizeMb == 0 || (TopOfLowRam >> 20) <= mTsegSizeMb) {
        DEBUG((DEBUG_ERROR, "%a: a TSEG of %u MiB does not fit below the top of low RAM at 0x%lx\n",
               "LockedRamStageEntryPoint", static_cast<UINT32>(mTsegSizeMb), TopOfLowRam));
        DEBUG((DEBUG_ERROR, "%a: this Q35 implementation lacks SMRAM\n", "LockedRamStageEntryPoint"));
        return Unsupported();
    }
    // For 128 MiB of RAM and 8 MiB of TSEG the base is (0x80 - 8) << 20 = 0x07800000.
    PciConfigWrite32(kTsegBase, static_cast<UINT32>(((TopOfLowRam >> 20) - mTsegSizeMb) << 20));
    const UINT8 Extended = PciConfigRead8(kExtendedSmramControl);
    PciPortConfigWrite(0, 0, 0, kExtendedSmramControl, 1,
                       static_cast<UINT8>((Extended & 0xF9) | TsegSizeCode(mTsegSizeMb) | kTsegEnable));
    const UINT8 Control = PciConfigRead8(kSmramControl);
    PciPortConfigWrite(0, 0, 0, kSmramControl, 1, static_cast<UINT8>((Control & 0xEF) | kGlobalSmramEnable));
    SmramStatesRefresh();
    mDefaultSmbase = Pcd != NULL ? Pcd->GetBool(PCD_TOKEN_PcdSmramDefaultSmbase) : FALSE;
    // Installed last, because from here on other modules can call in and rely on the state flags
    // and mDefaultSmbase.
    return PeiPpiInstall(&mAccessPpiList);
}

// The protocol through which tests reach the boot-manager library inside a module of its own: the probe
// module carries the library with its own copy of the base library and globals, and installs this table of
// the library's functions on its image handle.
#pragma once

#include "Library/UefiBootManagerLib.h"

// 3B9E6A71-5C2D-4F80-A1E4-9D7B0C6F2E58
#define BOOT_MANAGER_PROBE_PROTOCOL_GUID_INIT                                                                \
    {                                                                                                        \
        0x3B9E6A71, 0x5C2D, 0x4F80, {                                                                        \
            0xA1, 0xE4, 0x9D, 0x7B, 0x0C, 0x6F, 0x2E, 0x58                                                   \
        }                                                                                                    \
    }

#define BM_PROBE_ENTRY(Name) decltype(&::Name) Name

struct BOOT_MANAGER_PROBE_PROTOCOL {
    UINT64 Revision;
    // Load options.
    BM_PROBE_ENTRY(LoadOptionInit);
    BM_PROBE_ENTRY(LoadOptionFree);
    BM_PROBE_ENTRY(LoadOptionArrayFree);
    BM_PROBE_ENTRY(LoadOptionNameParse);
    BM_PROBE_ENTRY(LoadOptionVariableRead);
    BM_PROBE_ENTRY(LoadOptionVariableWrite);
    BM_PROBE_ENTRY(LoadOptionVariableAdd);
    BM_PROBE_ENTRY(LoadOptionVariableDelete);
    BM_PROBE_ENTRY(LoadOptionIndexFind);
    BM_PROBE_ENTRY(BootOptionsGet);
    BM_PROBE_ENTRY(LoadOptionFreeNumberFind);
    BM_PROBE_ENTRY(FreeOptionNumberGet);
    // Device paths.
    BM_PROBE_ENTRY(BmDevicePathValid);
    BM_PROBE_ENTRY(PathInstancesRemove);
    BM_PROBE_ENTRY(PathInstanceContained);
    // Connecting.
    BM_PROBE_ENTRY(AllControllersConnect);
    BM_PROBE_ENTRY(DevicePathConnect);
    BM_PROBE_ENTRY(UsbShortFormConnect);
    BM_PROBE_ENTRY(ConsoleVariableConnect);
    BM_PROBE_ENTRY(DefaultConsolesConnect);
    BM_PROBE_ENTRY(SystemTableConsoleUpdate);
    // Enumeration and descriptions.
    BM_PROBE_ENTRY(BootOptionsRefresh);
    BM_PROBE_ENTRY(BootDescriptionGet);
    BM_PROBE_ENTRY(DescriptionSpacesCollapse);
    BM_PROBE_ENTRY(SdMmcDescriptionFormat);
    // Booting.
    BM_PROBE_ENTRY(LoadOptionBoot);
    BM_PROBE_ENTRY(NextFullDevicePath);
    BM_PROBE_ENTRY(BootImageCheck);
    BM_PROBE_ENTRY(BootFileRead);
    BM_PROBE_ENTRY(HardDriveNodeMatch);
    BM_PROBE_ENTRY(PartitionPathCacheUpdate);
    BM_PROBE_ENTRY(BootManagerMenuPathCheck);
    BM_PROBE_ENTRY(RamDiskPathGet);
    BM_PROBE_ENTRY(MemoryTypeInformationUpdate);
    // Hot keys: a sequence added to the library's list (the test creates the event it signals).
    VOID(EFIAPI* HotkeyAdd)
    (BOOLEAN ContinueKey, UINT16 OptionNumber, UINT8 KeyCount, CONST EFI_KEY_DATA* Keys);
    LoadOptionRecord*(EFIAPI* HotkeyPendingOption)();
    VOID(EFIAPI* HotkeyEventSet)(EFI_EVENT Event);
    UINTN(EFIAPI* HotkeyCount)();
    BM_PROBE_ENTRY(BmHotkeyCallback);
    BM_PROBE_ENTRY(HotkeyServiceStop);
    // Driver health.
    BM_PROBE_ENTRY(DriverHealthInfoGetAll);
    BM_PROBE_ENTRY(DriverHealthInfoFree);
    BM_PROBE_ENTRY(BmRepairAllControllers);
    BM_PROBE_ENTRY(ControllerNameText);
};

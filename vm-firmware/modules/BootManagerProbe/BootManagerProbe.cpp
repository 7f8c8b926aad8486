// A test module that carries the boot-manager library: tests load it fresh for each case, so that every
// case sees the library with its own globals, and call the library through the probe protocol.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

#include "BootManagerProbeProtocol.h"
#include "FrontMenuBuild.h"

#if BOOT_MANAGER_PROBE_PLAIN_BUILD
// Exposes the boot-manager library's functions, and a few helpers that reach its hotkey globals,
// through one table of function pointers. The loader calls BootManagerProbeEntry, which runs the
// entry frame with its library list and ProbeMain; ProbeMain installs the table as a protocol, and
// tests call the library through it. The calls act on the globals of this loaded image, so state
// left by one call is seen by the next until the module is loaded again.
extern const FRONT_MENU_BUILD gFrontMenuBuild = kFrontMenuPlainBuild;
#else
extern const FRONT_MENU_BUILD gFrontMenuBuild = kFrontMenuPlainTdxBuild;
#endif

namespace {

// Puts a hotkey straight into the library's list. The keys are copied, so the caller keeps its
// array; KeyCount must fit both that array and the record's KeyData. The record stays allocated,
// because the list links to it.
VOID EFIAPI HotkeyAdd(BOOLEAN ContinueKey, UINT16 OptionNumber, UINT8 KeyCount, CONST EFI_KEY_DATA* Keys) {
    auto* Hotkey = static_cast<BM_HOTKEY*>(PoolAllocateZeroed(sizeof(BM_HOTKEY)));
    ASSERT(Hotkey != ((void*)0));
    Hotkey->Signature = BM_HOTKEY_SIGNATURE;
    Hotkey->ContinueKey = ContinueKey;
    Hotkey->OptionNumber = OptionNumber;
    Hotkey->KeyCount = KeyCount;
    CopyMem(Hotkey->KeyData, Keys, KeyCount * sizeof(EFI_KEY_DATA));
    ListInsertTail(&mBmHotkeyList, &Hotkey->Link);
}

// Gives out the library's own record, not a copy, so a test sees later changes through the same
// pointer and must not free it.
LoadOptionRecord* EFIAPI HotkeyPendingOption() {
    return &mBmHotkeyBootOption;
}

VOID EFIAPI HotkeyEventSet(EFI_EVENT Event) {
    mBmHotkeyTriggered = Event;
}

// The list is circular: the walk ends when it is back at the head, which is not counted, so an
// empty list gives 0.
UINTN EFIAPI HotkeyCount() {
    UINTN Count = 0;
    for (ListLink* Link = ListFirstNode(&mBmHotkeyList); !ListIsNull(&mBmHotkeyList, Link);
         Link = ListNextNode(&mBmHotkeyList, Link)) {
        Count++;
    }
    return Count;
}

constexpr EFI_GUID kProbeGuid = BOOT_MANAGER_PROBE_PROTOCOL_GUID_INIT;

// Takes the library function of the same name from the global scope, so member and function names
// have to agree.
#define BM_PROBE_FILL(Name) .Name = ::Name

// Designated initialisers must follow the order in which the protocol declares its members, so a
// new function goes in at the matching place. Clients get a pointer to this object, which lasts
// only while the module is loaded.
BOOT_MANAGER_PROBE_PROTOCOL mProbe = {
    .Revision = 1,
    BM_PROBE_FILL(LoadOptionInit),
    BM_PROBE_FILL(LoadOptionFree),
    BM_PROBE_FILL(LoadOptionArrayFree),
    BM_PROBE_FILL(LoadOptionNameParse),
    BM_PROBE_FILL(LoadOptionVariableRead),
    BM_PROBE_FILL(LoadOptionVariableWrite),
    BM_PROBE_FILL(LoadOptionVariableAdd),
    BM_PROBE_FILL(LoadOptionVariableDelete),
    BM_PROBE_FILL(LoadOptionIndexFind),
    BM_PROBE_FILL(BootOptionsGet),
    BM_PROBE_FILL(LoadOptionFreeNumberFind),
    BM_PROBE_FILL(FreeOptionNumberGet),
    BM_PROBE_FILL(BmDevicePathValid),
    BM_PROBE_FILL(PathInstancesRemove),
    BM_PROBE_FILL(PathInstanceContained),
    BM_PROBE_FILL(AllControllersConnect),
    BM_PROBE_FILL(DevicePathConnect),
    BM_PROBE_FILL(UsbShortFormConnect),
    BM_PROBE_FILL(ConsoleVariableConnect),
    BM_PROBE_FILL(DefaultConsolesConnect),
    BM_PROBE_FILL(SystemTableConsoleUpdate),
    BM_PROBE_FILL(BootOptionsRefresh),
    BM_PROBE_FILL(BootDescriptionGet),
    BM_PROBE_FILL(DescriptionSpacesCollapse),
    BM_PROBE_FILL(SdMmcDescriptionFormat),
    BM_PROBE_FILL(LoadOptionBoot),
    BM_PROBE_FILL(NextFullDevicePath),
    BM_PROBE_FILL(BootImageCheck),
    BM_PROBE_FILL(BootFileRead),
    BM_PROBE_FILL(HardDriveNodeMatch),
    BM_PROBE_FILL(PartitionPathCacheUpdate),
    BM_PROBE_FILL(BootManagerMenuPathCheck),
    BM_PROBE_FILL(RamDiskPathGet),
    BM_PROBE_FILL(MemoryTypeInformationUpdate),
    .HotkeyAdd = HotkeyAdd,
    .HotkeyPendingOption = HotkeyPendingOption,
    .HotkeyEventSet = HotkeyEventSet,
    .HotkeyCount = HotkeyCount,
    BM_PROBE_FILL(BmHotkeyCallback),
    BM_PROBE_FILL(HotkeyServiceStop),
    BM_PROBE_FILL(DriverHealthInfoGetAll),
    BM_PROBE_FILL(DriverHealthInfoFree),
    BM_PROBE_FILL(BmRepairAllControllers),
    BM_PROBE_FILL(ControllerNameText),
};

// Handle is a local copy because the service takes its address. As it is not NULL, the protocol
// goes on the module's own image handle, where a test that loaded the image can find it.
EFI_STATUS EFIAPI ProbeMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    EFI_HANDLE Handle = ImageHandle;
    return gBS->InstallProtocolInterface(&Handle, const_cast<EFI_GUID*>(&kProbeGuid), EFI_NATIVE_INTERFACE,
                                         &mProbe);
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
    ENTRY_FRAME_RUNTIME_SERVICES,
    ENTRY_FRAME_DEVICE_PATHS,
    ENTRY_FRAME_HOB_LIST,
    ENTRY_FRAME_DXE_SERVICES,
    {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
};
// Ties the library list to ProbeMain, so the table is published by the same frame that sets up
// what the library depends on.
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, TRUE, kLibraries, ProbeMain, NULL, {}};

} // namespace

// C linkage and default visibility keep the entry's name plain and exported.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
BootManagerProbeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}

// A test module that carries the boot-manager library: tests load it fresh for each case, so that every
// case sees the library with its own globals, and call the library through the probe protocol.
#include "Library/DebugLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiBootManagerLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

#include "BootManagerProbeProtocol.h"
#include "FrontMenuBuild.h"

extern const FRONT_MENU_BUILD gFrontMenuBuild = kFrontMenuPlainTdxBuild;

namespace {

constexpr EFI_GUID kProbeGuid = BOOT_MANAGER_PROBE_PROTOCOL_GUID_INIT;

#define BM_PROBE_FILL(Name) .Name = ::Name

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
};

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
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, TRUE, kLibraries, ProbeMain, NULL, {}};

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
BootManagerProbeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}

// A small DXE module for tests, started by the DXE core stand-in through the module entry frame. The
// driver build carries the library order of the fw_cfg modules (device paths, runtime services, HOB list
// with the PCI access choice and the ACPI timer, DXE services, fw_cfg) and an unload routine; it publishes
// the test probe protocol on its image handle. The application build carries the front-page order
// (runtime services, device paths, HOB list, DXE services) and two destructors.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/PcdLib.h"
#include "Library/PopUpLib.h"
#include "Library/QemuFwCfgLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

#include "TestProbeProtocol.h"

namespace {

// Lets tests run library services from inside the module: ProbeCommand turns a command number and
// three 64-bit arguments into one library call and gives the result back as a 64-bit number. In
// the driver build ProbeMain installs mProbe on the image handle and ProbeUnload takes it off
// again. The application build installs nothing and shows its course through progress codes. Each
// build fills in its own kFrame, which the entry point hands to EntryFrameRun.
constexpr UINTN kMaxPopUpLines = 32;

// Raised by ProbeUnload alone, so it stays 0 in the application build.
UINT64 mUnloadCalls = 0;

UINT64 GlobalValue(TestProbeGlobal Which) {
    switch (Which) {
    case TestProbeGlobal::ImageHandle:
        return reinterpret_cast<UINTN>(gImageHandle);
    case TestProbeGlobal::SystemTable:
        return reinterpret_cast<UINTN>(gST);
    case TestProbeGlobal::BootServices:
        return reinterpret_cast<UINTN>(gBS);
    case TestProbeGlobal::RuntimeServices:
        return reinterpret_cast<UINTN>(gRT);
    case TestProbeGlobal::DxeServices:
        return reinterpret_cast<UINTN>(gDS);
    case TestProbeGlobal::HobList:
        return reinterpret_cast<UINTN>(HobListGet());
    case TestProbeGlobal::DevicePathUtilities:
        return reinterpret_cast<UINTN>(mDevicePathLibDevicePathUtilities);
    case TestProbeGlobal::UnloadCalls:
        return mUnloadCalls;
    }
    // Reached for a number outside the enum, since ProbeCommand casts A without a range check. The
    // result looks the same as a null global.
    return 0;
}

EFI_STATUS PopUp(CONST CHAR16* CONST* Lines, EFI_INPUT_KEY* Key) {
    // ShowPopUpBox takes its lines as separate arguments, so the array is spread over a fixed
    // list. The extra slot stays NULL and ends the list even with 32 lines; 3 lines fill L[0] to
    // L[2] and leave L[3] to L[32] NULL. A change of kMaxPopUpLines needs the same change in the
    // call below.
    CONST CHAR16* L[kMaxPopUpLines + 1] = {};
    // The bound is tested first, so Lines[32] is not read and a full array of 32 lines needs no
    // NULL at its end.
    for (UINTN Index = 0; Index < kMaxPopUpLines && Lines[Index] != NULL; Index++) {
        L[Index] = Lines[Index];
    }
    return ShowPopUpBox(Key, L[0], L[1], L[2], L[3], L[4], L[5], L[6], L[7], L[8], L[9], L[10], L[11], L[12],
                        L[13], L[14], L[15], L[16], L[17], L[18], L[19], L[20], L[21], L[22], L[23], L[24],
                        L[25], L[26], L[27], L[28], L[29], L[30], L[31], L[32]);
}

// Pointers travel as plain 64-bit numbers and are cast back here unchecked, so the caller must
// pass addresses that are valid in this address space and of the type the command expects.
UINT64 EFIAPI ProbeCommand(UINT64 Command, UINT64 A, UINT64 B, UINT64 C) {
    switch (static_cast<TestProbeCommand>(Command)) {
    case TestProbeCommand::Global:
        return GlobalValue(static_cast<TestProbeGlobal>(A));
    case TestProbeCommand::PciExpressChosen:
        return PciExpressAccessChosen();
    case TestProbeCommand::FwCfgPresent:
        return FwCfgPresent();
    case TestProbeCommand::FwCfgFileFind:
        return FwCfgFileFind(reinterpret_cast<CONST CHAR8*>(A), reinterpret_cast<UINT16*>(B),
                             reinterpret_cast<UINTN*>(C));
    case TestProbeCommand::FwCfgRead:
        // The read call takes no item number and reads from the selected item, so the selection
        // has to come first. The 0 returned afterwards says nothing about the data.
        FwCfgSelectItem(static_cast<UINT16>(A));
        FwCfgReadBytes(B, reinterpret_cast<VOID*>(C));
        return 0;
    case TestProbeCommand::PopUpBox:
        return PopUp(reinterpret_cast<CONST CHAR16 * CONST*>(A), reinterpret_cast<EFI_INPUT_KEY*>(B));
    case TestProbeCommand::StatusCodeProgress:
        return StatusCodeReportProgress(static_cast<EFI_STATUS_CODE_VALUE>(A));
    case TestProbeCommand::StatusCodeEx:
        // The command has the size in B and the data in C, while the library takes the data first,
        // hence C before B.
        return StatusCodeReportEx(static_cast<EFI_STATUS_CODE_TYPE>(A), 0x1234, NULL,
                                  reinterpret_cast<CONST VOID*>(C), B);
    case TestProbeCommand::ReadVariable:
        return ReadVariableAlloc(reinterpret_cast<CONST CHAR16*>(A), &gEfiGlobalVariableGuid,
                                 reinterpret_cast<VOID**>(C), reinterpret_cast<UINTN*>(B));
    case TestProbeCommand::PcdGet32:
        return LibPcdGet32(A);
    case TestProbeCommand::EventGroupSignal:
        EventGroupSignal(reinterpret_cast<CONST EFI_GUID*>(A));
        return 0;
    case TestProbeCommand::PoolFree:
        PoolFree(reinterpret_cast<VOID*>(A));
        return 0;
    case TestProbeCommand::ConsolePrint:
        // The text is an argument of a fixed format, so a percent sign in it is printed as it
        // stands.
        return ConsolePrint(u"%s", reinterpret_cast<CONST CHAR16*>(A));
    case TestProbeCommand::PcdGet64:
        return LibPcdGet64(A);
    case TestProbeCommand::PcdGetPtr:
        return reinterpret_cast<UINTN>(LibPcdGetPtr(A));
    case TestProbeCommand::PcdSet32:
        return LibPcdSet32(A, static_cast<UINT32>(B));
    case TestProbeCommand::DevicePathToText:
        // The caller owns the text and can give it back through the PoolFree command.
        return reinterpret_cast<UINTN>(
            DevicePathToTextString(reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(A)));
    }
    // An unknown command gives all ones, which sets it apart from the 0 of commands that have no
    // result.
    return ~0ull;
}

// Marked as possibly unused because the application build does not refer to it.
[[maybe_unused]] TEST_PROBE_PROTOCOL mProbe = {1, ProbeCommand};

#if TEST_PROBE_APPLICATION

EFI_STATUS EFIAPI ProbeMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    StatusCodeReportProgress(TEST_PROBE_APP_ENTRY_CODE);
    if (LibPcdGet32(TEST_PROBE_APP_EXIT_TOKEN) != 0) {
        // Leave through Exit with exit data, skipping the rest of the frame.
        static constexpr CHAR16 kExitText[] = u"bye";
        // Exit data must be pool memory, because the caller of StartImage frees it, so the static
        // text is copied. The size counts the closing zero: 4 characters of 2 bytes make 8.
        VOID* Data = PoolAllocateCopy(sizeof(kExitText), kExitText);
        gBS->Exit(ImageHandle, EFI_ABORTED, sizeof(kExitText), static_cast<CHAR16*>(Data));
    }
    return EFI_ABORTED; // an application's own status does not become the image's
}

// Each destructor reports a code of its own, so the sequence of codes shows whether both ran and
// in which order.
RETURN_STATUS EFIAPI DestructorA(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    StatusCodeReportProgress(TEST_PROBE_APP_DESTRUCTOR_A_CODE);
    return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI DestructorB(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    StatusCodeReportProgress(TEST_PROBE_APP_DESTRUCTOR_B_CODE);
    return RETURN_SUCCESS;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_RUNTIME_SERVICES, ENTRY_FRAME_DEVICE_PATHS,
                                              ENTRY_FRAME_HOB_LIST, ENTRY_FRAME_DXE_SERVICES};
constexpr LIBRARY_DESTRUCTOR kDestructors[] = {DestructorA, DestructorB};
constexpr ENTRY_FRAME kFrame = {
    ENTRY_FRAME_KIND::Application, TRUE, kLibraries, ProbeMain, NULL, kDestructors};

#else

constexpr EFI_GUID kTestProbeProtocolGuid = TEST_PROBE_PROTOCOL_GUID_INIT;

EFI_STATUS EFIAPI ProbeUnload(IN EFI_HANDLE ImageHandle) {
    // Counted before the protocol is removed, so an attempt that fails counts as well.
    mUnloadCalls++;
    // The interface pointer must be the one given at installation, since the boot service looks
    // for that exact pair of GUID and interface.
    return gBS->UninstallProtocolInterface(ImageHandle, const_cast<EFI_GUID*>(&kTestProbeProtocolGuid),
                                           &mProbe);
}

EFI_STATUS EFIAPI ProbeMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    // The boot service takes the handle by address and would create a new one for NULL. A copy of
    // the image handle puts the protocol on the image itself.
    EFI_HANDLE Handle = ImageHandle;
    return gBS->InstallProtocolInterface(&Handle, const_cast<EFI_GUID*>(&kTestProbeProtocolGuid),
                                         EFI_NATIVE_INTERFACE, &mProbe);
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
    ENTRY_FRAME_DEVICE_PATHS, ENTRY_FRAME_RUNTIME_SERVICES,
    ENTRY_FRAME_HOB_LIST,     ENTRY_FRAME_PCI_ACCESS_CHOICE,
    ENTRY_FRAME_ACPI_TIMER,   ENTRY_FRAME_DXE_SERVICES,
    ENTRY_FRAME_FW_CFG,
};
// The empty braces mean no destructors; the slot before them holds the unload routine, which the
// application build leaves NULL.
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, TRUE, kLibraries, ProbeMain, ProbeUnload, {}};

#endif

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
TestProbeDxeEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}

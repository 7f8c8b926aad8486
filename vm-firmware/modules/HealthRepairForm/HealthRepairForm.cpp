// HealthRepairForm: publishes the driver-health manager form set, which the device manager lists, and the
// configuration form set the boot manager opens when a controller needs configuration. Both list the
// driver-health answers gathered when the form opens; the user repairs, reconnects or reboots from there.
#include "HealthRepairForm.h"
#include "HealthRepairFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

// Registers two form sets and one string list in the HII database, and answers the form browser's
// calls for them. The entry runs through the frame into HealthRepairFormMain, which puts the
// config access protocol on a new handle and then adds the packages under that handle. From then
// on control comes in through HealthFormCallback: opening a form fills in its entries, closing it
// puts the strings back, and choosing an entry acts on the matching health record. The callback,
// the form update and the string restore share the package list handle, the record array and its
// count.
EFI_HII_HANDLE mDriverHealthManagerHiiHandle = NULL;
// The callback uses the count below as the bound for this array, so the two must change together.
DriverHealthInfo* mDriverHealthManagerHealthInfo = NULL;
UINTN mDriverHealthManagerHealthInfoCount = 0;

namespace {

// Starts as NULL so that installing the protocols creates a new handle and stores it here.
EFI_HANDLE mDriverHealthManagerHandle = NULL;

HII_VENDOR_DEVICE_PATH mDriverHealthManagerFormDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gHealthRepairPackageListGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// The forms keep no settings behind this protocol, so a request is refused as not found, with
// Progress left at its start to show that nothing was consumed.
EFI_STATUS EFIAPI HealthExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN CONST EFI_STRING Request,
                                      OUT EFI_STRING* Progress, OUT EFI_STRING* Results) {
    if (Progress == NULL || Results == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Request;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HealthRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*,
                                    IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress) {
    if (Configuration == NULL || Progress == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    *Progress = Configuration;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI HealthFormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN EFI_BROWSER_ACTION Action,
                                     IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                     OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    // The hidden questions carry the open and close events, and their ids tell which form set is
    // concerned: 2 lists configuration entries only, 1 lists them all. Other actions on them
    // succeed without effect.
    if (QuestionId == HEALTH_MANAGER_QUESTION || QuestionId == HEALTH_CONFIGURATION_QUESTION) {
        if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
            HealthFormUpdate(QuestionId == HEALTH_CONFIGURATION_QUESTION ? TRUE : FALSE);
        } else if (Action == EFI_BROWSER_ACTION_FORM_CLOSE) {
            HealthStringsRestore();
        }
        return EFI_SUCCESS;
    }
    if (Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    if (Value == NULL || ActionRequest == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    DEBUG((DEBUG_ERROR, "QuestionId = %x\n", static_cast<UINT32>(QuestionId)));
    // Entry questions are numbered from 3, so question 5 selects record 2. An id below 3 wraps to
    // a huge unsigned index, which the check below rejects even where ASSERT is compiled out.
    const UINTN Index = static_cast<UINTN>(QuestionId) - HEALTH_FIRST_ENTRY_QUESTION;
    ASSERT(Index < mDriverHealthManagerHealthInfoCount);
    if (QuestionId < HEALTH_FIRST_ENTRY_QUESTION || Index >= mDriverHealthManagerHealthInfoCount) {
        return EFI_INVALID_PARAMETER;
    }
    const DriverHealthInfo& Info = mDriverHealthManagerHealthInfo[Index];
    switch (Info.HealthStatus) {
    case EfiDriverHealthStatusConfigurationRequired:
        // This condition is false whenever the case is reached, so the assert marks a status that
        // is not expected to arrive here as a changed question.
        ASSERT(Info.HealthStatus != EfiDriverHealthStatusConfigurationRequired);
        break;
    case EfiDriverHealthStatusRepairRequired:
        Info.DriverHealth->Repair(Info.DriverHealth, Info.ControllerHandle, Info.ChildHandle,
                                  RepairProgressNotify);
        break;
    case EfiDriverHealthStatusReconnectRequired:
        // A controller that cannot be disconnected cannot be reconnected in place, so a warm reset
        // takes over. Otherwise the connect is recursive and brings back the child controllers
        // too.
        if (EFI_ERROR(gBS->DisconnectController(Info.ControllerHandle, NULL, NULL))) {
            gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
        } else {
            gBS->ConnectController(Info.ControllerHandle, NULL, NULL, TRUE);
        }
        break;
    case EfiDriverHealthStatusRebootRequired:
        gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
        break;
    default:
        break;
    }
    // The action may have changed the health state, so the list is built again before returning to
    // the browser.
    HealthFormUpdate(FALSE);
    return EFI_SUCCESS;
}

EFI_HII_CONFIG_ACCESS_PROTOCOL mDriverHealthManagerConfigAccess = {HealthExtractConfig, HealthRouteConfig,
                                                                   HealthFormCallback};

EFI_STATUS EFIAPI HealthRepairFormMain(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    EFI_HII_DATABASE_PROTOCOL* Database = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiHiiDatabaseProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&Database));
    ASSERT_EFI_ERROR(Status);
    // Must come before the packages are added: they are registered under this handle, which is
    // where the browser looks for the callback.
    Status = gBS->InstallMultipleProtocolInterfaces(
        &mDriverHealthManagerHandle, &gEfiDevicePathProtocolGuid, &mDriverHealthManagerFormDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &mDriverHealthManagerConfigAccess, NULL);
    ASSERT_EFI_ERROR(Status);
    mDriverHealthManagerHiiHandle = HiiPackageListAdd(
        &gHealthRepairPackageListGuid, mDriverHealthManagerHandle, kHealthConfigurationForms.data(),
        kHealthManagerForms.data(), kHealthStrings.data(), NULL);
    // clang-format off
    ASSERT(mDriverHealthManagerHiiHandle != ((void *) 0));
    // clang-format on
    return EFI_SUCCESS;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_DEVICE_PATHS,
                                              ENTRY_FRAME_RUNTIME_SERVICES,
                                              ENTRY_FRAME_HOB_LIST,
                                              {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
                                              ENTRY_FRAME_DXE_SERVICES};
constexpr ENTRY_FRAME kFrame = {
    ENTRY_FRAME_KIND::Driver, VMFW_TDX_SUPPORT ? TRUE : FALSE, kLibraries, HealthRepairFormMain, NULL, {}};

} // namespace

EFI_STATUS EFIAPI RepairProgressNotify(IN UINTN Value, IN UINTN Limit) {
    DEBUG((DEBUG_INFO, "[DriverHealthManagement]RepairNotify: %d/%d\n", static_cast<UINT32>(Value),
           static_cast<UINT32>(Limit)));
    return EFI_SUCCESS;
}

// Rebuilds a complete package list around the built string packages. The prefix counts its own 4
// bytes: for a prefix of 1000, 996 package bytes follow, and the list takes 20 + 996 + 4 = 1020
// bytes, with the end package at offset 1016. If the allocation fails, the strings stay as they
// are.
VOID HealthStringsRestore() {
    // The string packages as built follow their 32-bit length prefix.
    UINT32 PackagesSize = 0;
    CopyMem(&PackagesSize, kHealthStrings.data(), sizeof(PackagesSize));
    PackagesSize -= sizeof(UINT32);
    const UINTN Size = sizeof(EFI_HII_PACKAGE_LIST_HEADER) + PackagesSize + sizeof(EFI_HII_PACKAGE_HEADER);
    auto* List = static_cast<UINT8*>(PoolAllocateZeroed(Size));
    // clang-format off
    ASSERT(List != ((void *) 0));
    // clang-format on
    if (List == NULL) {
        return;
    }
    EFI_HII_PACKAGE_LIST_HEADER Header = {gHealthRepairPackageListGuid, static_cast<UINT32>(Size)};
    CopyMem(List, &Header, sizeof(Header));
    CopyMem(List + sizeof(Header), kHealthStrings.data() + sizeof(UINT32), PackagesSize);
    const UINT32 End = 0xDF000004; // the end package: length 4, type 0xDF
    CopyMem(List + sizeof(Header) + PackagesSize, &End, sizeof(End));
    // An update replaces only the package types present in the new list, so the form packages stay
    // registered.
    const EFI_STATUS Status = gHiiDatabase->UpdatePackageList(
        gHiiDatabase, mDriverHealthManagerHiiHandle, reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(List));
    ASSERT_EFI_ERROR(Status);
    PoolFree(List);
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
HealthRepairFormEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}

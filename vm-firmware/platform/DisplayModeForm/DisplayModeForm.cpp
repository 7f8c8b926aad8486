// DisplayModeForm: applies the resolution saved in "PlatformConfig" to the video-resolution build settings at
// start, so that the graphics drivers started later use it, and publishes the form through which the user
// picks the resolution of the next boot.
#include "DisplayModeForm.h"
#include "DisplayModeFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/PcdLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/GraphicsOutput.h"

// The driver works in two steps. DisplayModeFormMain first carries the stored resolution into the
// dynamic settings, then puts the device path, the configuration access and the form packages on
// its image handle and waits for a graphics output through an event. PlatformConfigLoad is the one
// reader of the stored variable, serving both the start and the form, and
// PlatformConfigToFormState turns its result into what the form shows. The globals record how far
// the set-up has come, and DisplayModeFormUnload decides from them what to release.
VOID* mInstalledPackages = NULL;
// An index into this list is the value of the form's resolution question, so the order must not
// change while the form is in use.
GOP_MODE* mGopModes = NULL;
UINTN mNumGopModes = 0;
// Not NULL while the driver still waits for a graphics output. Unloading expects exactly one of
// this event and mGopModes to be set.
EFI_EVENT mGopEvent = NULL;
VOID* mGopTracker = NULL;

namespace {

// The build's token numbers of the horizontal and vertical resolution and of the 8-bit setting.
constexpr UINTN kResolutionTokens[] = {DISPLAY_MODE_FORM_TOKENS};
// ExecutePlatformConfig uses indexes 0 to 2, so a token list of another length must not build.
static_assert(sizeof(kResolutionTokens) / sizeof(kResolutionTokens[0]) == 3);

EFI_HII_CONFIG_ACCESS_PROTOCOL mConfigAccess = {DisplayModeExtractConfig, DisplayModeRouteConfig,
                                                DisplayModeCallback};

// The vendor node carries the GUID of the package list and is followed by the end node that closes
// the path. Each length is given as low and high byte, so 0 as the high byte holds only while the
// structures stay below 256 bytes.
HII_VENDOR_DEVICE_PATH mPackageListDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gDisplayModeFormPackageListGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Reports a failed setting but returns, so the remaining settings are still attempted.
VOID PcdStatusCheck(EFI_STATUS PcdStatus) {
    if (EFI_ERROR(PcdStatus)) {
        ReportAssert(__FILE__, __LINE__, "!(((RETURN_STATUS)(PcdStatus)) >= 0x8000000000000000ULL)");
    }
}

// A missing variable is the normal state before the user has chosen anything, so it is logged only
// as verbose. In every failure case the build's own settings stay in force.
VOID ExecutePlatformConfig() {
    PLATFORM_CONFIG PlatformConfig;
    UINT64 OptionalElements = 0;
    EFI_STATUS Status = PlatformConfigLoad(&PlatformConfig, &OptionalElements);
    if (EFI_ERROR(Status)) {
        DEBUG((Status == EFI_NOT_FOUND ? DEBUG_VERBOSE : DEBUG_ERROR,
               "%a: failed to load platform config: %r\n", "ExecutePlatformConfig", Status));
        return;
    }
    // Without this flag the stored value was too short to hold both dimensions, and the fields may
    // be partly zero.
    if ((OptionalElements & PLATFORM_CONFIG_F_GRAPHICS_RESOLUTION) != 0) {
        PCD_PROTOCOL* Pcd = PcdServiceLocate();
        PcdStatusCheck(Pcd->Set32(kResolutionTokens[0], PlatformConfig.HorizontalResolution));
        PcdStatusCheck(Pcd->Set32(kResolutionTokens[1], PlatformConfig.VerticalResolution));
        PcdStatusCheck(Pcd->Set8(kResolutionTokens[2], 1));
    }
}

// If the event still exists, no mode list was built and the event is closed; otherwise the list is
// freed. Closing the event also ends the protocol notification tied to it. The packages go before
// the protocols, the reverse of the installation.
EFI_STATUS EFIAPI DisplayModeFormUnload(IN EFI_HANDLE ImageHandle) {
    if (mGopEvent != NULL) {
        ASSERT(mGopModes == NULL);
        gBS->CloseEvent(mGopEvent);
        mGopEvent = NULL;
        mGopTracker = NULL;
    } else {
        ASSERT(mGopModes != NULL);
        PoolFree(mGopModes);
        mGopModes = NULL;
        mNumGopModes = 0;
    }
    HiiPackageListRemove(mInstalledPackages);
    mInstalledPackages = NULL;
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDevicePathProtocolGuid,
                                             &mPackageListDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                             &mConfigAccess, NULL);
    return EFI_SUCCESS;
}

// The saved resolution is applied first, so it takes effect even if publishing the form fails.
// Each later failure undoes the steps completed before it and returns the Status of the step that
// failed.
EFI_STATUS EFIAPI DisplayModeFormMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    ExecutePlatformConfig();
    // A copy, because the install call takes the handle by address and could write to it.
    EFI_HANDLE Handle = ImageHandle;
    EFI_STATUS Status =
        gBS->InstallMultipleProtocolInterfaces(&Handle, &gEfiDevicePathProtocolGuid, &mPackageListDevicePath,
                                               &gEfiHiiConfigAccessProtocolGuid, &mConfigAccess, NULL);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    mInstalledPackages = HiiPackageListAdd(&gDisplayModeFormPackageListGuid, ImageHandle,
                                           kDisplayModeForms.data(), kDisplayModeStrings.data(), NULL);
    if (mInstalledPackages == NULL) {
        Status = EFI_OUT_OF_RESOURCES;
    } else {
        Status = gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, GopInstalledNotify, NULL, &mGopEvent);
        if (!EFI_ERROR(Status)) {
            // The notification fires only for installations from now on, which is why the event is
            // also signalled by hand below.
            Status = gBS->RegisterProtocolNotify(const_cast<EFI_GUID*>(&gEfiGraphicsOutputProtocolGuid),
                                                 mGopEvent, &mGopTracker);
            if (!EFI_ERROR(Status)) {
                // A graphics output that exists already is handled at once.
                Status = gBS->SignalEvent(mGopEvent);
                ASSERT_EFI_ERROR(Status);
                return EFI_SUCCESS;
            }
            // Reached only when the event was created but the registration failed; mGopEvent
            // returns to NULL so that it never names a closed event.
            gBS->CloseEvent(mGopEvent);
            mGopEvent = NULL;
        }
        HiiPackageListRemove(mInstalledPackages);
        mInstalledPackages = NULL;
    }
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gEfiDevicePathProtocolGuid,
                                             &mPackageListDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                             &mConfigAccess, NULL);
    return Status;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_RUNTIME_SERVICES,
                                              ENTRY_FRAME_DEVICE_PATHS,
                                              {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None}};
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, VMFW_TDX_SUPPORT ? TRUE : FALSE, kLibraries,
                                DisplayModeFormMain,      DisplayModeFormUnload,           {}};

} // namespace

// OptionalElements tells the caller how much of the structure the variable filled. EFI_NOT_FOUND
// covers both a missing and an empty variable. The outputs are written only on success.
EFI_STATUS PlatformConfigLoad(OUT PLATFORM_CONFIG* PlatformConfig, OUT UINT64* OptionalElements) {
    UINTN Size = 0;
    // With a size of 0 and no buffer, a variable that holds data answers EFI_BUFFER_TOO_SMALL and
    // puts its length into Size; that is the expected result here.
    EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16*>(u"PlatformConfig"),
                                         const_cast<EFI_GUID*>(&gPlatformConfigGuid), NULL, &Size, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status; // an empty variable holds nothing
    }
    VOID* Value = PoolAllocate(Size);
    // clang-format off
    ASSERT(Value != ((void *) 0));
    // clang-format on
    if (Value == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Status = gRT->GetVariable(const_cast<CHAR16*>(u"PlatformConfig"),
                              const_cast<EFI_GUID*>(&gPlatformConfigGuid), NULL, &Size, Value);
    if (EFI_ERROR(Status)) {
        PoolFree(Value);
        return Status;
    }
    ZeroMem(PlatformConfig, sizeof(*PlatformConfig));
    // Copies no more than the structure holds. A shorter variable leaves the rest zero and sets no
    // flag, one of equal size sets the resolution flag, and a longer one sets the downgrade flag
    // as well, its extra bytes being ignored.
    CopyMem(PlatformConfig, Value, Size < sizeof(*PlatformConfig) ? Size : sizeof(*PlatformConfig));
    *OptionalElements = 0;
    if (Size >= sizeof(*PlatformConfig)) {
        *OptionalElements |= PLATFORM_CONFIG_F_GRAPHICS_RESOLUTION;
    }
    if (Size > sizeof(*PlatformConfig)) {
        *OptionalElements |= PLATFORM_CONFIG_F_DOWNGRADE;
    }
    PoolFree(Value);
    return EFI_SUCCESS;
}

// The state is zeroed first, so NextPreferredResolution is 0, the first mode, when nothing is
// stored or the stored resolution is not in the list.
EFI_STATUS PlatformConfigToFormState(OUT MAIN_FORM_STATE* MainFormState) {
    ZeroMem(MainFormState, sizeof(*MainFormState));
    PLATFORM_CONFIG PlatformConfig;
    UINT64 OptionalElements = 0;
    const EFI_STATUS Status = PlatformConfigLoad(&PlatformConfig, &OptionalElements);
    // A variable too short for a resolution is shown like a missing one. Both count as success, so
    // the form still opens.
    if (Status == EFI_NOT_FOUND ||
        (!EFI_ERROR(Status) && (OptionalElements & PLATFORM_CONFIG_F_GRAPHICS_RESOLUTION) == 0)) {
        WideFormat(MainFormState->CurrentPreferredResolution,
                   sizeof(MainFormState->CurrentPreferredResolution), u"Unset");
        return EFI_SUCCESS;
    }
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The casts match %Ld, which takes a 64-bit argument; a stored 1024 by 768 becomes "1024x768".
    WideFormat(MainFormState->CurrentPreferredResolution, sizeof(MainFormState->CurrentPreferredResolution),
               u"%Ldx%Ld", static_cast<INT64>(PlatformConfig.HorizontalResolution),
               static_cast<INT64>(PlatformConfig.VerticalResolution));
    // Turns the stored resolution back into an index: with modes 800x600, 1024x768 and 1280x1024,
    // a stored 1024x768 selects 1. The first match wins if a resolution occurs twice.
    for (UINTN Index = 0; Index < mNumGopModes; Index++) {
        if (mGopModes[Index].X == PlatformConfig.HorizontalResolution &&
            mGopModes[Index].Y == PlatformConfig.VerticalResolution) {
            MainFormState->NextPreferredResolution = static_cast<UINT32>(Index);
            break;
        }
    }
    return EFI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
DisplayModeFormEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}

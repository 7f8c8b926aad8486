// Driver health before a boot: every driver with the driver health protocol is asked about the controllers
// it manages; those that need it are repaired, configured through the driver-health form set, reconnected or
// answered with a warm reset, in nested passes of at most ten.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/ComponentName.h"
#include "Protocol/FormBrowser2.h"

#include "FrontMenuBuild.h"
#include "InternalBm.h"

namespace {

// BmRepairAllControllers works on snapshots of driver health and fetches a new one after each step
// that may have changed it. Its first loop repairs controllers and opens the configuration form
// set until a round does neither. It then reconnects controllers, logs the resulting states, calls
// itself again after a reconnect and resets the machine last if a reboot is needed.
// ControllerNameText and HealthMessagesShow supply the text for this, on the console as well as in
// the debug log.
constexpr const CHAR16* kHealthTexts[] = {u"Healthy", u"Repair Required",    u"Configuration Required",
                                          u"Failed",  u"Reconnect Required", u"Reboot Required"};

// The name of a controller from a component name protocol in the language of `Variable`.
CHAR16* ComponentNameOf(CONST DriverHealthInfo* Info, CONST EFI_GUID& Protocol, CONST CHAR16* Variable,
                        BOOLEAN Iso639) {
    // The two component name protocols have the same member layout and differ in their language
    // codes, so one pointer type serves for both.
    EFI_COMPONENT_NAME_PROTOCOL* Names = NULL;
    if (EFI_ERROR(gBS->HandleProtocol(Info->DriverHealthHandle, const_cast<EFI_GUID*>(&Protocol),
                                      reinterpret_cast<VOID**>(&Names))) ||
        Names->SupportedLanguages == NULL) {
        return NULL;
    }
    VOID* Wanted = NULL;
    ReadGlobalVariableAlloc(Variable, &Wanted, NULL);
    CHAR8 Empty[] = "";
    // The driver's own language list is passed again after the wanted language as a last choice,
    // so a driver that lacks the wanted language can still give a name. NULL ends the arguments.
    CHAR8* Language = BestLanguageMatch(Names->SupportedLanguages, Iso639,
                                        Wanted != NULL ? static_cast<CHAR8*>(Wanted) : Empty,
                                        Names->SupportedLanguages, NULL);
    if (Wanted != NULL) {
        PoolFree(Wanted);
    }
    if (Language == NULL) {
        return NULL;
    }
    CHAR16* Name = NULL;
    CHAR16* Copy = NULL;
    if (!EFI_ERROR(
            Names->GetControllerName(Names, Info->ControllerHandle, Info->ChildHandle, Language, &Name)) &&
        Name != NULL) {
        // The name returned by the driver remains the driver's, while callers here free what they
        // get, so they are handed a pool copy.
        Copy = static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Name), Name));
    }
    PoolFree(Language);
    return Copy;
}

// The console gets the text directly, while the debug copy is bounded by the 320-character line.
// That line is passed as an argument and not as the format, so percent signs in a message are not
// interpreted.
VOID PrintBoth(CONST CHAR16* Format, CONST CHAR16* Text) {
    ConsolePrint(Format, Text);
    CHAR16 Line[320];
    WideFormat(Line, sizeof(Line), Format, Text);
    DEBUG((DEBUG_INFO, "%s", Line));
}

} // namespace

// Drivers call this back during Repair to show progress; the values are narrowed to 32 bits to
// match the %d in both formats.
EFI_STATUS EFIAPI RepairNotify(IN UINTN Value, IN UINTN Limit) {
    DEBUG((DEBUG_INFO, "[BDS]RepairNotify: %d/%d\n", static_cast<UINT32>(Value), static_cast<UINT32>(Limit)));
    ConsolePrint(u"[BDS]RepairNotify: %d/%d\n", static_cast<UINT32>(Value), static_cast<UINT32>(Limit));
    return EFI_SUCCESS;
}

// The name is looked for in four steps: the newer name protocol with "PlatformLang", the older one
// with "Lang", the device path as text, and finally an empty string. The result is pool memory
// that the caller frees. It is NULL only if even the empty string could not be allocated, which is
// why callers still check.
CHAR16* EFIAPI ControllerNameText(IN CONST DriverHealthInfo* Info) {
    CHAR16* Name = ComponentNameOf(Info, gEfiComponentName2ProtocolGuid, u"PlatformLang", FALSE);
    if (Name == NULL) {
        Name = ComponentNameOf(Info, gEfiComponentNameProtocolGuid, u"Lang", TRUE);
    }
    if (Name == NULL) {
        // The child is the more specific device, so its path is preferred when there is one.
        EFI_HANDLE Handle = Info->ChildHandle != NULL ? Info->ChildHandle : Info->ControllerHandle;
        EFI_DEVICE_PATH_PROTOCOL* Path = Handle != NULL ? DevicePathOfHandle(Handle) : NULL;
        Name = Path != NULL ? DevicePathToTextString(Path) : NULL;
    }
    return Name != NULL ? Name : static_cast<CHAR16*>(PoolAllocateCopy(sizeof(u""), u""));
}

VOID EFIAPI HealthMessagesShow(IN CONST DriverHealthInfo* Info) {
    // The list has no count: an entry with a NULL HiiHandle ends it. A list that starts with that
    // entry prints nothing, not even the controller name.
    if (Info->MessageList == NULL || Info->MessageList[0].HiiHandle == NULL) {
        return;
    }
    CHAR16* Name = ControllerNameText(Info);
    PrintBoth(u"Controller: %s\n", Name != NULL ? Name : u"");
    if (Name != NULL) {
        PoolFree(Name);
    }
    for (CONST EFI_DRIVER_HEALTH_HII_MESSAGE* Message = Info->MessageList; Message->HiiHandle != NULL;
         Message++) {
        EFI_STRING Text = HiiStringFetch(Message->HiiHandle, Message->StringId);
        if (Text != NULL) {
            PrintBoth(u"  %s\n", Text);
            PoolFree(Text);
        }
    }
}

VOID EFIAPI BmRepairAllControllers(IN UINTN RetryCount) {
    auto* FormSet = static_cast<EFI_GUID*>(LibPcdGetPtr(gFrontMenuBuild.DriverHealthFormSetToken));
    // Without a configured form set the function does nothing at all, so repairs, reconnects and
    // resets are skipped as well.
    if (FormSet == NULL || IsZeroBuffer(FormSet, sizeof(EFI_GUID))) {
        return;
    }
    EFI_FORM_BROWSER2_PROTOCOL* Browser = NULL;
    EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&Browser));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return;
    }

    BOOLEAN RepairDone;
    BOOLEAN FormSent;
    do {
        RepairDone = FALSE;
        FormSent = FALSE;
        BOOLEAN ConfigurationRequired = FALSE;
        UINTN Count = 0;
        // The snapshot is taken anew in each round, because a repair or a submitted form may have
        // changed the health of any controller.
        DriverHealthInfo* Info = DriverHealthInfoGetAll(&Count);
        for (UINTN Index = 0; Index < Count; Index++) {
            if (Info[Index].HealthStatus == EfiDriverHealthStatusConfigurationRequired) {
                ConfigurationRequired = TRUE;
            } else if (Info[Index].HealthStatus == EfiDriverHealthStatusRepairRequired) {
                HealthMessagesShow(&Info[Index]);
                Status =
                    Info[Index].DriverHealth->Repair(Info[Index].DriverHealth, Info[Index].ControllerHandle,
                                                     Info[Index].ChildHandle, RepairNotify);
                // A successful repair may leave the controller waiting for configuration, so its
                // state is asked for again. Once the flag is set the question is needless, and
                // skipping it also keeps the assignment below from clearing the flag.
                if (!EFI_ERROR(Status) && !ConfigurationRequired) {
                    EFI_DRIVER_HEALTH_STATUS State = EfiDriverHealthStatusHealthy;
                    Status = Info[Index].DriverHealth->GetHealthStatus(
                        Info[Index].DriverHealth, Info[Index].ControllerHandle, Info[Index].ChildHandle,
                        &State, NULL, NULL);
                    ConfigurationRequired =
                        !EFI_ERROR(Status) && State == EfiDriverHealthStatusConfigurationRequired;
                }
                // Set after a failed repair too: any attempt leads to another round with fresh
                // health data.
                RepairDone = TRUE;
            }
        }
        if (ConfigurationRequired) {
            EFI_HII_HANDLE* Handles = HiiHandleListGet();
            // The form set is known only by its GUID and not by the package list that holds it, so
            // each HII handle is offered until one is accepted. The array ends with NULL.
            for (UINTN Index = 0; Handles != NULL && Handles[Index] != NULL && !FormSent; Index++) {
                FormSent = !EFI_ERROR(Browser->SendForm(Browser, &Handles[Index], 1, FormSet, 0, NULL, NULL));
            }
            if (Handles != NULL) {
                PoolFree(Handles);
            }
        }
        DriverHealthInfoFree(Info, Count);
        // A controller that still wants configuration keeps the loop going only while its form set can be
        // sent; with none sent the loop ends instead of asking again without end.
    } while (RepairDone || FormSent);

    BOOLEAN ReconnectDone = FALSE;
    BOOLEAN RebootRequired = FALSE;
    UINTN Count = 0;
    DriverHealthInfo* Info = DriverHealthInfoGetAll(&Count);
    for (UINTN Index = 0; Index < Count; Index++) {
        HealthMessagesShow(&Info[Index]);
        if (Info[Index].HealthStatus == EfiDriverHealthStatusReconnectRequired) {
            // A controller that cannot be disconnected cannot be restarted in place, so a reboot
            // is asked for instead.
            if (EFI_ERROR(gBS->DisconnectController(Info[Index].ControllerHandle, NULL, NULL))) {
                RebootRequired = TRUE;
            } else {
                gBS->ConnectController(Info[Index].ControllerHandle, NULL, NULL, TRUE);
                ReconnectDone = TRUE;
            }
        } else if (Info[Index].HealthStatus == EfiDriverHealthStatusRebootRequired) {
            RebootRequired = TRUE;
        }
    }
    DriverHealthInfoFree(Info, Count);

    // The reconnects above may have changed the states, so the log is written from a new snapshot.
    Info = DriverHealthInfoGetAll(&Count);
    for (UINTN Index = 0; Index < Count; Index++) {
        CHAR16* Name = ControllerNameText(&Info[Index]);
        // The state is used as an index into kHealthTexts, whose order must follow the health
        // status values. Being unsigned, any value outside the table fails the single comparison
        // and prints as "Unknown".
        const UINT32 State = Info[Index].HealthStatus;
        DEBUG((DEBUG_INFO, "%02d: %s - %s\n", static_cast<UINT32>(Index), Name != NULL ? Name : u"",
               State < ARRAY_SIZE(kHealthTexts) ? kHealthTexts[State] : u"Unknown"));
        if (Name != NULL) {
            PoolFree(Name);
        }
    }
    DriverHealthInfoFree(Info, Count);

    // Reconnected drivers may report new problems, so the whole procedure runs again one level
    // deeper. RetryCount grows by one per level, and at BM_REPAIR_RETRY_LIMIT the nesting stops
    // with a message.
    if (ReconnectDone) {
        if (RetryCount == BM_REPAIR_RETRY_LIMIT) {
            DEBUG((DEBUG_ERROR, "[%a:%d] Repair failed after %d retries.\n", "BmRepairAllControllers", 585,
                   static_cast<UINT32>(BM_REPAIR_RETRY_LIMIT)));
        } else {
            BmRepairAllControllers(RetryCount + 1);
        }
    }
    // This comes after the nested call, so the deeper passes finish their repairs before this
    // level resets the machine.
    if (RebootRequired) {
        DEBUG((DEBUG_INFO, "[BDS] One of the Driver Health instances requires rebooting.\n"));
        gRT->ResetSystem(EfiResetWarm, EFI_SUCCESS, 0, NULL);
    }
}

// TpmSetupForm: reports the TPM device the platform detected and the TPM 2.0's capabilities on the TCG2
// configuration form, records the device choice in UEFI variables (the detected device locked against later
// writes), and carries the TPM operations the user asks for to the hypervisor's physical-presence area.
#include "TpmSetupForm.h"
#include "TpmSetupFormBuild.h"
#include "TpmSetupFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/PcdLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/VariableLock.h"

// Brings up the TCG2 form driver when its image starts and takes it down on unload.
// TpmSetupFormEntry hands a constant frame to EntryFrameRun, which names TpmSetupFormMain and
// TpmSetupFormUnload as the start and unload functions. The start function hangs a private record
// on the image handle, fills it from the TCG2 protocol and the detected device, stores the device
// variables and requests the lock. It then installs the form and last of all settles the version
// variable, which needs the handles in the record. Unload finds the same record again through the
// image handle.
const TPM_SETUP_FORM_BUILD gTpmSetupFormBuild = TPM_SETUP_FORM_BUILD_TABLE;

namespace {

struct TPM_INSTANCE_ID {
    EFI_GUID TpmInstanceGuid;
    UINT8 TpmDevice;
};
// Links the instance GUID of the platform setting to the device number that is stored and shown. A
// GUID without an entry here is reported by DetectedTpmDevice as TPM_DEVICE_NULL.
constexpr TPM_INSTANCE_ID kTpmInstanceId[] = {{gEfiTpmDeviceInstanceNoneGuid, TPM_DEVICE_NULL},
                                              {gEfiTpmDeviceInstanceTpm12Guid, TPM_DEVICE_1_2},
                                              {gEfiTpmDeviceInstanceTpm20DtpmGuid, TPM_DEVICE_2_0}};

// TpmSetupFormMain copies this into pool memory for each record. The initializers are positional,
// so they must follow the field order of TCG2_CONFIG_PRIVATE_DATA. The signature has to be right
// from the start, as Tcg2ConfigPrivateFromThis and the unload function check it.
const TCG2_CONFIG_PRIVATE_DATA kPrivateDataTemplate = {TCG2_CONFIG_PRIVATE_DATA_SIGNATURE,
                                                       {Tcg2ExtractConfig, Tcg2RouteConfig, Tcg2Callback},
                                                       NULL,
                                                       NULL,
                                                       0,
                                                       NULL,
                                                       {},
                                                       0};

// All variables written here live under the form set's GUID. A Size of 0 deletes the variable,
// which TpmSetupFormMain uses when a write fails.
EFI_STATUS SetVariable(const CHAR16* Name, UINT32 Attributes, UINTN Size, VOID* Data) {
    return gRT->SetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(&gTcg2ConfigFormSetGuid),
                            Attributes, Size, Data);
}

// Succeeds only if the variable has exactly Size bytes. A longer one fails in the runtime service
// itself; a shorter one is read without error, so the size comparison turns it into EFI_NOT_FOUND.
// An 8-byte TCG2_VERSION, for example, counts as absent because the structure has 16 bytes. Data
// may be partly overwritten on that path, so do not use it after an error.
EFI_STATUS GetVariable(const CHAR16* Name, UINTN Size, VOID* Data) {
    UINTN Read = Size;
    EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16*>(Name),
                                         const_cast<EFI_GUID*>(&gTcg2ConfigFormSetGuid), NULL, &Read, Data);
    return !EFI_ERROR(Status) && Read != Size ? EFI_NOT_FOUND : Status;
}

UINT8 DetectedTpmDevice() {
    PCD_PROTOCOL* Pcd = PcdServiceLocate();
    const VOID* Instance = Pcd->GetPtr(gTpmSetupFormBuild.TpmInstanceToken);
    // CompareGuid reads a full 16-byte GUID, so a missing or shorter setting is answered as no
    // device before the comparison.
    if (Instance == NULL || Pcd->GetSize(gTpmSetupFormBuild.TpmInstanceToken) < sizeof(EFI_GUID)) {
        return TPM_DEVICE_NULL;
    }
    for (const TPM_INSTANCE_ID& Id : kTpmInstanceId) {
        if (CompareGuid(&Id.TpmInstanceGuid, static_cast<const GUID*>(Instance))) {
            DEBUG((DEBUG_INFO, "TpmDevice from DeviceId: %x\n", Id.TpmDevice));
            return Id.TpmDevice;
        }
    }
    return TPM_DEVICE_NULL;
}

// "TCG2_VERSION" made valid: created with the form's defaults when absent, reset to them when its content
// does not fit the form; the warnings say where the settings and the variable disagree.
VOID Tcg2VersionPrepare(TCG2_CONFIG_PRIVATE_DATA* PrivateData) {
    // Both settings are read before the variable is created or reset. A setting that is backed by
    // the variable could give another value afterwards, and the checks further down rely on having
    // the earlier one.
    const UINT64 PpiVersion = Tcg2PpiVersionSetting();
    const UINT8 AcpiRev = PcdServiceLocate()->Get8(gTpmSetupFormBuild.Tpm2AcpiTableRevToken);
    EFI_STRING ConfigRequestHdr =
        HiiConfigHeaderBuild(&gTcg2ConfigFormSetGuid, TCG2_VERSION_NAME, PrivateData->DriverHandle);
    // clang-format off
    ASSERT(ConfigRequestHdr != ((void *) 0));
    // clang-format on
    TCG2_VERSION Tcg2Version;
    EFI_STATUS Status = GetVariable(TCG2_VERSION_NAME, sizeof(Tcg2Version), &Tcg2Version);
    if (EFI_ERROR(Status)) {
        // A zeroed variable is written first, then the form's defaults are applied to it through
        // HII, and reading it back brings them into Tcg2Version. Without the second read the
        // comparisons below would see zeroes.
        ZeroMem(&Tcg2Version, sizeof(Tcg2Version));
        Status = SetVariable(TCG2_VERSION_NAME, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                             sizeof(Tcg2Version), &Tcg2Version);
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Tcg2ConfigDriver: Fail to set TCG2_VERSION_NAME\n"));
            // The header string is pool memory owned by this function, so this early return has to
            // free it as well. The form's two current-value strings are then left unchanged.
            if (ConfigRequestHdr != NULL) {
                PoolFree(ConfigRequestHdr);
            }
            return;
        }
        const BOOLEAN ActionFlag = HiiConfigValueAction(ConfigRequestHdr, EFI_HII_DEFAULT_CLASS_STANDARD,
                                                        HII_VALUE_ACTION_SET_DEFAULTS);
        ASSERT(ActionFlag);
        Status = GetVariable(TCG2_VERSION_NAME, sizeof(Tcg2Version), &Tcg2Version);
        ASSERT_EFI_ERROR(Status);
        // A difference between the setting and the form's default is only logged; the variable
        // keeps the form's default.
        if (PpiVersion != Tcg2Version.PpiVersion) {
            DEBUG((DEBUG_WARN,
                   "WARNING: PcdTcgPhysicalPresenceInterfaceVer default value is not same with the "
                   "default value in VFR\n"));
            DEBUG((DEBUG_WARN, "WARNING: The default value in VFR has be chosen\n"));
        }
        if (AcpiRev != Tcg2Version.Tpm2AcpiTableRev) {
            DEBUG((DEBUG_WARN,
                   "WARNING: PcdTpm2AcpiTableRev default value is not same with the default value in VFR\n"));
            DEBUG((DEBUG_WARN, "WARNING: The default value in VFR has be chosen\n"));
        }
    } else if (!HiiConfigValueAction(ConfigRequestHdr, 0, HII_VALUE_ACTION_CHECK)) {
        const BOOLEAN ActionFlag = HiiConfigValueAction(ConfigRequestHdr, EFI_HII_DEFAULT_CLASS_STANDARD,
                                                        HII_VALUE_ACTION_SET_DEFAULTS);
        ASSERT(ActionFlag);
        Status = GetVariable(TCG2_VERSION_NAME, sizeof(Tcg2Version), &Tcg2Version);
        ASSERT_EFI_ERROR(Status);
    }
    if (ConfigRequestHdr != NULL) {
        PoolFree(ConfigRequestHdr);
    }

    // The setting is read afresh here, not taken from PpiVersion. If it is backed by the variable,
    // it now matches what was just stored; a difference means that a choice made on the setup page
    // does not reach the setting.
    if (Tcg2PpiVersionSetting() != Tcg2Version.PpiVersion) {
        DEBUG((DEBUG_WARN,
               "WARNING: PcdTcgPhysicalPresenceInterfaceVer is not DynamicHii type and does not map "
               "to TCG2_VERSION.PpiVersion\n"));
        DEBUG((DEBUG_WARN, "WARNING: The TCG2 PPI version configuring from setup page will not work\n"));
    }
    // The text shows the value read at the top, before any change to the variable in this
    // function. A value other than the two known ones asserts and leaves the string as it was.
    switch (PpiVersion) {
    case TCG2_PPI_VERSION_1_2:
        HiiStringStore(PrivateData->HiiHandle, STR_CURRENT_PPI_VALUE, const_cast<CHAR16*>(u"1.2"));
        break;
    case TCG2_PPI_VERSION_1_3:
        HiiStringStore(PrivateData->HiiHandle, STR_CURRENT_PPI_VALUE, const_cast<CHAR16*>(u"1.3"));
        break;
    default:
        ASSERT(FALSE);
        break;
    }

    // Same fresh read as for the interface version, while the switch below again shows the
    // revision read at the top.
    if (PcdServiceLocate()->Get8(gTpmSetupFormBuild.Tpm2AcpiTableRevToken) != Tcg2Version.Tpm2AcpiTableRev) {
        DEBUG((DEBUG_WARN, "WARNING: PcdTpm2AcpiTableRev is not DynamicHii type and does not map to "
                           "TCG2_VERSION.Tpm2AcpiTableRev\n"));
        DEBUG((DEBUG_WARN, "WARNING: The Tpm2 ACPI Revision configuring from setup page will not work\n"));
    }
    switch (AcpiRev) {
    case 3:
        HiiStringStore(PrivateData->HiiHandle, STR_CURRENT_REV_VALUE, const_cast<CHAR16*>(u"Rev 3"));
        break;
    case 4:
        HiiStringStore(PrivateData->HiiHandle, STR_CURRENT_REV_VALUE, const_cast<CHAR16*>(u"Rev 4"));
        break;
    default:
        ASSERT(FALSE);
        break;
    }
}

// The record is looked up by its private GUID, so an image handle without one returns the lookup
// error and nothing is torn down. The interface comes off the handle before TpmSetupFormUninstall,
// so that no one can find the record while it is being taken apart.
EFI_STATUS EFIAPI TpmSetupFormUnload(IN EFI_HANDLE ImageHandle) {
    TCG2_CONFIG_PRIVATE_DATA* PrivateData = NULL;
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(&gTcg2ConfigPrivateGuid),
                                            reinterpret_cast<VOID**>(&PrivateData));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // clang-format off
    ASSERT(PrivateData->Signature == ((('T') | ('r' << 8)) | ((('E') | ('D' << 8)) << 16)));
    // clang-format on
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gTcg2ConfigPrivateGuid, PrivateData, NULL);
    TpmSetupFormUninstall(PrivateData);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TpmSetupFormMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    VOID* Existing = NULL;
    // The test attribute only asks whether the interface is present. A record already on this
    // handle means the driver is running, and a second start is refused before anything is
    // allocated or written.
    if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, const_cast<EFI_GUID*>(&gTcg2ConfigPrivateGuid), &Existing,
                                     ImageHandle, NULL, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
        return EFI_ALREADY_STARTED;
    }
    // The record has to outlive this function, because the form's callbacks and the unload
    // function keep using it; hence pool memory and not the stack.
    auto* PrivateData = static_cast<TCG2_CONFIG_PRIVATE_DATA*>(
        PoolAllocateCopy(sizeof(TCG2_CONFIG_PRIVATE_DATA), &kPrivateDataTemplate));
    // clang-format off
    ASSERT(PrivateData != ((void *) 0));
    // clang-format on
    if (PrivateData == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The install call takes a pointer to the handle and would create a new one if it were NULL.
    // Starting from ImageHandle puts the record on the image's own handle, where the unload
    // function looks for it.
    EFI_HANDLE Handle = ImageHandle;
    EFI_STATUS Status =
        gBS->InstallMultipleProtocolInterfaces(&Handle, &gTcg2ConfigPrivateGuid, PrivateData, NULL);
    ASSERT_EFI_ERROR(Status);

    Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiTcg2ProtocolGuid), NULL,
                                 reinterpret_cast<VOID**>(&PrivateData->Tcg2Protocol));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // Size is an input as well: it tells GetCapability how many bytes the structure can take, so
    // it has to be set before the call.
    PrivateData->ProtocolCapability.Size = sizeof(PrivateData->ProtocolCapability);
    Status =
        PrivateData->Tcg2Protocol->GetCapability(PrivateData->Tcg2Protocol, &PrivateData->ProtocolCapability);
    ASSERT_EFI_ERROR(Status);

    TCG2_CONFIGURATION Tcg2Configuration;
    Status = GetVariable(TCG2_STORAGE_NAME, sizeof(Tcg2Configuration), &Tcg2Configuration);
    if (EFI_ERROR(Status) || Tcg2Configuration.TpmDevice == TPM_DEVICE_NULL ||
        Tcg2Configuration.TpmDevice > TPM_DEVICE_2_0) {
        Tcg2Configuration.TpmDevice = TPM_DEVICE_1_2;
    }

    UINT32 ActivePcrBanks = 0;
    Status = PrivateData->Tcg2Protocol->GetActivePcrBanks(PrivateData->Tcg2Protocol, &ActivePcrBanks);
    ASSERT_EFI_ERROR(Status);
    // The desired banks start out equal to the active ones.
    PrivateData->PCRBanksDesired = ActivePcrBanks;

    // The detected device overrides the attempted one at every start.
    PrivateData->TpmDeviceDetected = DetectedTpmDevice();
    Tcg2Configuration.TpmDevice = PrivateData->TpmDeviceDetected;

    UINT8 TpmDeviceDetection = PrivateData->TpmDeviceDetected;
    Status =
        SetVariable(TCG2_DEVICE_DETECTION_NAME, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                    sizeof(TpmDeviceDetection), &TpmDeviceDetection);
    // If the write fails, the variable is deleted, so that a value from an earlier start does not
    // pass for the device detected now.
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Tcg2ConfigDriver: Fail to set TCG2_DEVICE_DETECTION_NAME\n"));
        Status = SetVariable(TCG2_DEVICE_DETECTION_NAME,
                             EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS, 0, NULL);
        ASSERT_EFI_ERROR(Status);
    }
    Status = SetVariable(TCG2_STORAGE_NAME, EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS,
                         sizeof(Tcg2Configuration), &Tcg2Configuration);
    // Failing to store the device choice is only logged, and the driver goes on to install the
    // form.
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Tcg2ConfigDriver: Fail to set TCG2_STORAGE_NAME\n"));
    }

    // The lock request has to follow the write above, since a locked variable refuses further
    // writes. Only the detection result is locked; TCG2_STORAGE_NAME stays writable because it
    // holds the user's choice. Without the lock protocol the driver carries on with the variable
    // unlocked.
    VARIABLE_LOCK_PROTOCOL* VariableLock = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gVariableLockProtocolGuid), NULL,
                                       reinterpret_cast<VOID**>(&VariableLock)))) {
        Status =
            VariableLock->RequestToLock(VariableLock, TCG2_DEVICE_DETECTION_NAME, &gTcg2ConfigFormSetGuid);
        ASSERT_EFI_ERROR(Status);
    }

    Status = TpmSetupFormInstall(PrivateData);
    if (EFI_ERROR(Status)) {
        // On failure the record is first removed from the image handle and then torn down, the
        // same order as in TpmSetupFormUnload. A later start then finds no old record on the
        // handle.
        gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gTcg2ConfigPrivateGuid, PrivateData, NULL);
        TpmSetupFormUninstall(PrivateData);
        return Status;
    }
    // Must come after the form is installed: it builds its request from DriverHandle and stores
    // strings through HiiHandle, and both are NULL in the template. It returns nothing, so trouble
    // with the version variable does not fail the start.
    Tcg2VersionPrepare(PrivateData);
    return EFI_SUCCESS;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_RUNTIME_SERVICES,
                                              ENTRY_FRAME_DEVICE_PATHS,
                                              ENTRY_FRAME_DXE_SERVICES,
                                              ENTRY_FRAME_FW_CFG,
                                              {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None}};
// VMFW_TDX_SUPPORT is a build setting, turned here into a plain TRUE or FALSE for the frame.
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver,
                                VMFW_TDX_SUPPORT ? TRUE : FALSE,
                                kLibraries,
                                TpmSetupFormMain,
                                TpmSetupFormUnload,
                                {}};

} // namespace

// The first 8 bytes of the physical-presence interface version setting, NUL-padded.
UINT64 Tcg2PpiVersionSetting() {
    // Starting from 0 supplies the padding for a setting shorter than 8 bytes, and longer ones are
    // cut. The text "1.3" becomes the bytes 31 2E 33 followed by zeroes, which reads as 0x332E31
    // on a little-endian processor. That lets the version be compared and switched on as one
    // integer.
    UINT64 Version = 0;
    PCD_PROTOCOL* Pcd = PcdServiceLocate();
    const VOID* Setting = Pcd->GetPtr(gTpmSetupFormBuild.PpiVersionToken);
    const UINTN Size = Pcd->GetSize(gTpmSetupFormBuild.PpiVersionToken);
    if (Setting != NULL) {
        CopyMem(&Version, Setting, Size < sizeof(Version) ? Size : sizeof(Version));
    }
    return Version;
}

TCG2_CONFIG_PRIVATE_DATA* Tcg2ConfigPrivateFromThis(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    // CR steps back from the ConfigAccess member to the start of the record that contains it. This
    // must therefore point into a TCG2_CONFIG_PRIVATE_DATA, not to a separate copy of the
    // interface.
    return CR(This, TCG2_CONFIG_PRIVATE_DATA, ConfigAccess, TCG2_CONFIG_PRIVATE_DATA_SIGNATURE);
}

// C linkage and default visibility keep the symbol's plain name exported from the image.
// Everything else runs inside EntryFrameRun, whose status is returned unchanged.
extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
TpmSetupFormEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}

// Installing the TCG2 configuration form: its driver handle and packages, the texts of what the TPM and the
// TCG2 protocol report, and the info bytes ("TCG2_CONFIGURATION_INFO") that the form's conditions read.
#include "Tcg2ConfigTpm.h"
#include "TpmSetupForm.h"
#include "TpmSetupFormBuild.h"
#include "TpmSetupFormData.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/IoLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"

namespace {

#pragma pack(push, 1)
// Packed because a device path is walked by the byte length in each node, so the end node must
// start right where the vendor node stops.
struct TCG2_CONFIG_VENDOR_DEVICE_PATH {
    VENDOR_DEVICE_PATH Vendor;
    EFI_DEVICE_PATH_PROTOCOL End;
};
#pragma pack(pop)

// Each length is a low byte and a high byte; both nodes are far shorter than 256 bytes, so the
// high byte is 0.
TCG2_CONFIG_VENDOR_DEVICE_PATH mTcg2HiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gTcg2ConfigFormSetGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// The form package with the check boxes' defaults patched in at start (the module's own copy).
auto mTcg2ConfigForms = kTcg2ConfigForms;

// Needs a valid HiiHandle, so it can be used only after the package list was added.
VOID TextSet(TCG2_CONFIG_PRIVATE_DATA* PrivateData, EFI_STRING_ID Id, const CHAR16* Text) {
    HiiStringStore(PrivateData->HiiHandle, Id, const_cast<CHAR16*>(Text));
}

// "Current TPM Device Interface", "PTP TPM Device Interface Capability" and info bytes 5 to 7.
VOID InterfaceTexts(TCG2_CONFIG_PRIVATE_DATA* PrivateData, TCG2_CONFIGURATION_INFO* Info) {
    if (PrivateData->TpmDeviceDetected == TPM_DEVICE_2_0) {
        // This becomes info byte 5, the starting value of the "attempt interface" question;
        // without a TPM 2.0 it keeps the zero set by the caller.
        Info->TpmDeviceInterfaceAttempt = PcdServiceLocate()->Get8(gTpmSetupFormBuild.InterfaceTypeToken);
        switch (Info->TpmDeviceInterfaceAttempt) {
        case TPM_DEVICE_INTERFACE_TIS:
            TextSet(PrivateData, STR_INTERFACE_VALUE, u"TIS");
            break;
        case TPM_DEVICE_INTERFACE_PTP_FIFO:
            TextSet(PrivateData, STR_INTERFACE_VALUE, u"PTP FIFO");
            break;
        case TPM_DEVICE_INTERFACE_PTP_CRB:
            TextSet(PrivateData, STR_INTERFACE_VALUE, u"PTP CRB");
            break;
        default:
            TextSet(PrivateData, STR_INTERFACE_VALUE, u"Unknown");
            break;
        }
    }
    // With no known TPM the register is not read, and both capability bytes stay 0, which keeps
    // the interface question hidden.
    if (PrivateData->TpmDeviceDetected != TPM_DEVICE_1_2 &&
        PrivateData->TpmDeviceDetected != TPM_DEVICE_2_0) {
        return;
    }
    const UINT32 InterfaceId = MmioLoad32(TPM_INTERFACE_ID_ADDRESS);
    CHAR16 Text[TCG2_CONFIG_TEXT_MAX];
    // StrCatS needs a terminated string to append to, and the separator test below relies on an
    // empty start.
    Text[0] = 0;
    // Bit 0 is left out of the test, so low four bits of 0 or 1 both lead here. If neither
    // capability bit is set, the text stays empty.
    if ((InterfaceId & 0xE) == 0) {
        Info->TpmDeviceInterfacePtpFifoSupported = (InterfaceId & PTP_CAP_FIFO) != 0;
        Info->TpmDeviceInterfacePtpCrbSupported = (InterfaceId & PTP_CAP_CRB) != 0;
        if (Info->TpmDeviceInterfacePtpFifoSupported) {
            StrCatS(Text, TCG2_CONFIG_TEXT_MAX, u"PTP FIFO");
        }
        if (Info->TpmDeviceInterfacePtpCrbSupported) {
            if (Text[0] != 0) {
                StrCatS(Text, TCG2_CONFIG_TEXT_MAX, u", ");
            }
            StrCatS(Text, TCG2_CONFIG_TEXT_MAX, u"PTP CRB");
        }
    } else if ((InterfaceId & PTP_INTERFACE_TYPE_MASK) == PTP_INTERFACE_TYPE_TIS) {
        StrCpyS(Text, TCG2_CONFIG_TEXT_MAX, u"TIS");
    } else {
        StrCpyS(Text, TCG2_CONFIG_TEXT_MAX, u"Unknown");
    }
    TextSet(PrivateData, STR_INTERFACE_CAPABILITY_VALUE, Text);
}

} // namespace

// Walks the form package opcode by opcode and sets the default of each bank check box from its bit
// in ActivePcrBanks. Package must point at the package header, past the 4-byte array length, and
// must be writable.
VOID Tcg2ConfigFormDefaultsPatch(IN OUT UINT8* Package, IN UINT32 ActivePcrBanks) {
    UINT32 PackageLength = 0;
    // The header keeps its length in 24 bits and the type in the fourth byte, so three bytes are
    // copied into a zeroed integer.
    CopyMem(&PackageLength, Package, 3);
    if (Package[3] != EFI_HII_PACKAGE_FORMS) {
        return;
    }
    UINTN Offset = sizeof(EFI_HII_PACKAGE_HEADER);
    while (Offset + sizeof(EFI_IFR_OP_HEADER) <= PackageLength) {
        UINT8* OpCode = Package + Offset;
        // The top bit of the second byte is the scope flag, not part of the length: 0x8E means a
        // 14-byte opcode that opens a scope.
        const UINTN Length = OpCode[1] & 0x7F;
        // A length of 0 would keep the loop on the same opcode forever.
        if (Length < sizeof(EFI_IFR_OP_HEADER)) {
            break;
        }
        UINT16 QuestionId = 0;
        // The question id follows the 2-byte opcode header and the 2-byte prompt and help ids,
        // hence offset 6 and at least 8 bytes. Other opcodes keep id 0, outside the bank range.
        if (OpCode[0] == EFI_IFR_CHECKBOX_OP && Length >= 8) {
            CopyMem(&QuestionId, OpCode + 6, sizeof(QuestionId));
        }
        if (QuestionId >= KEY_TPM2_PCR_BANKS_REQUEST_0 && QuestionId <= KEY_TPM2_PCR_BANKS_REQUEST_4 &&
            Offset + Length + 6 <= PackageLength) {
            UINT8* IfrDefault = OpCode + Length;
            ASSERT(IfrDefault[0] == 0x5B);
            ASSERT(IfrDefault[4] == 0x04);
            // Byte 5 is the value, after the opcode, length, 2-byte default id and type. With
            // ActivePcrBanks 0x06, question 0x2004 shifts by 1 and gets 1, while 0x2003 gets 0.
            IfrDefault[5] = (ActivePcrBanks >> (QuestionId - KEY_TPM2_PCR_BANKS_REQUEST_0)) & 1 ? 1 : 0;
        }
        Offset += Length;
    }
}

// Expects PrivateData to hold the detected device, the protocol capability and PCRBanksDesired
// already. The defaults are patched before the packages are registered, and the texts are stored
// after, since they need the handle. Only a failure to install the protocols or add the packages
// is returned; later ones are logged.
EFI_STATUS TpmSetupFormInstall(IN OUT TCG2_CONFIG_PRIVATE_DATA* PrivateData) {
    // The check boxes start at the banks active now.
    Tcg2ConfigFormDefaultsPatch(mTcg2ConfigForms.data() + sizeof(UINT32), PrivateData->PCRBanksDesired);

    // A NULL handle makes the boot service create a new one.
    EFI_HANDLE DriverHandle = NULL;
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &DriverHandle, &gEfiDevicePathProtocolGuid, &mTcg2HiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &PrivateData->ConfigAccess, NULL);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    PrivateData->DriverHandle = DriverHandle;
    PrivateData->HiiHandle = HiiPackageListAdd(&gTcg2ConfigFormSetGuid, DriverHandle, mTcg2ConfigForms.data(),
                                               kTcg2ConfigStrings.data(), NULL);
    // Undoes the protocol installation and clears the handle, so that a later
    // TpmSetupFormUninstall does not remove the protocols twice.
    if (PrivateData->HiiHandle == NULL) {
        gBS->UninstallMultipleProtocolInterfaces(DriverHandle, &gEfiDevicePathProtocolGuid,
                                                 &mTcg2HiiVendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                 &PrivateData->ConfigAccess, NULL);
        PrivateData->DriverHandle = NULL;
        return EFI_OUT_OF_RESOURCES;
    }

    switch (PrivateData->TpmDeviceDetected) {
    case TPM_DEVICE_NULL:
        TextSet(PrivateData, STR_CURRENT_DEVICE_VALUE, u"Not Found");
        break;
    case TPM_DEVICE_1_2:
        TextSet(PrivateData, STR_CURRENT_DEVICE_VALUE, u"TPM 1.2");
        break;
    case TPM_DEVICE_2_0:
        TextSet(PrivateData, STR_CURRENT_DEVICE_VALUE, u"TPM 2.0");
        break;
    default:
        TextSet(PrivateData, STR_CURRENT_DEVICE_VALUE, u"Unknown");
        break;
    }

    const UINT32 FirmwareHashBitmap = PcdServiceLocate()->Get32(gTpmSetupFormBuild.HashAlgorithmBitmapToken);
    TCG2_CONFIGURATION_INFO Info;
    // A byte that nothing fills in then reads as "not supported" and hides its question.
    ZeroMem(&Info, sizeof(Info));
    CHAR16 Active[TCG2_CONFIG_TEXT_MAX];
    CHAR16 Supported[TCG2_CONFIG_TEXT_MAX];
    UINT8 HashInfo[5] = {};
    Tcg2ConfigPcrBankTexts(FirmwareHashBitmap, Active, Supported, HashInfo);
    // The five bank bytes are the start of the structure, at offsets 0 to 4, where the hidden bank
    // questions read them.
    CopyMem(&Info, HashInfo, sizeof(HashInfo));
    TextSet(PrivateData, STR_ACTIVE_HASH_VALUE, Active);
    TextSet(PrivateData, STR_SUPPORTED_HASH_VALUE, Supported);

    BOOLEAN ChangeEps = FALSE;
    Status = Tpm2GetCapabilityIsCmdImpl(TPM_CC_ChangeEPS, &ChangeEps);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityIsCmdImpl fails %r\n", Status));
        // A failed query hides the ChangeEPS operation, whatever the call left in the variable.
        ChangeEps = FALSE;
    }
    Info.ChangeEPSSupported = ChangeEps;

    CHAR16 Text[TCG2_CONFIG_TEXT_MAX];
    Tcg2ConfigHashBitmapText(FirmwareHashBitmap, Text);
    TextSet(PrivateData, STR_BIOS_HASH_VALUE, Text);
    Tcg2ConfigEventLogText(PrivateData->ProtocolCapability.SupportedEventLogs, Text);
    TextSet(PrivateData, STR_EVENT_LOG_VALUE, Text);
    Tcg2ConfigHashBitmapText(PrivateData->ProtocolCapability.HashAlgorithmBitmap, Text);
    TextSet(PrivateData, STR_HASH_BITMAP_VALUE, Text);
    Tcg2ConfigHashBitmapText(PrivateData->ProtocolCapability.ActivePcrBanks, Text);
    TextSet(PrivateData, STR_ACTIVE_BANKS_VALUE, Text);
    // The size here is in bytes, unlike the character count given to StrCatS.
    WideFormat(Text, sizeof(Text), u"%d", PrivateData->ProtocolCapability.NumberOfPCRBanks);
    TextSet(PrivateData, STR_BANK_COUNT_VALUE, Text);

    // Must run before the variable is written, as it fills the interface bytes of Info.
    InterfaceTexts(PrivateData, &Info);

    // Name, GUID, size and attributes have to agree with the form's info variable store, through
    // which the browser reads these bytes.
    Status = gRT->SetVariable(const_cast<CHAR16*>(TCG2_STORAGE_INFO_NAME),
                              const_cast<EFI_GUID*>(&gTcg2ConfigFormSetGuid), EFI_VARIABLE_BOOTSERVICE_ACCESS,
                              sizeof(Info), &Info);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Tcg2ConfigDriver: Fail to set TCG2_STORAGE_INFO_NAME\n"));
    }
    return EFI_SUCCESS;
}

// The NULL checks let this also clean up after a failed installation. The form goes first, then
// the protocols, and the memory last, because ConfigAccess lies inside PrivateData.
VOID TpmSetupFormUninstall(IN OUT TCG2_CONFIG_PRIVATE_DATA* PrivateData) {
    if (PrivateData->HiiHandle != NULL) {
        HiiPackageListRemove(PrivateData->HiiHandle);
        PrivateData->HiiHandle = NULL;
    }
    if (PrivateData->DriverHandle != NULL) {
        gBS->UninstallMultipleProtocolInterfaces(PrivateData->DriverHandle, &gEfiDevicePathProtocolGuid,
                                                 &mTcg2HiiVendorDevicePath, &gEfiHiiConfigAccessProtocolGuid,
                                                 &PrivateData->ConfigAccess, NULL);
        PrivateData->DriverHandle = NULL;
    }
    // The caller must not use PrivateData afterwards.
    PoolFree(PrivateData);
}

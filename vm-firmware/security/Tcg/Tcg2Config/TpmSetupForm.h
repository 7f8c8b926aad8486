// TpmSetupForm's private parts: the driver's record, the variables behind the TCG2 configuration form, and
// what the entry, the form installation and the configuration access share.
#pragma once

#include "Protocol/HiiConfigAccess.h"
#include "Protocol/Tcg2Protocol.h"
#include "Uefi/UefiSpec.h"

// The form set; also the vendor GUID of every variable of the form.
inline constexpr EFI_GUID gTcg2ConfigFormSetGuid = {
    0x6339D487, 0x26BA, 0x424B, {0x9A, 0x5D, 0x68, 0x7E, 0x25, 0xD7, 0x40, 0xBC}};
// The protocol that carries the driver's record on its image handle.
inline constexpr EFI_GUID gTcg2ConfigPrivateGuid = {
    0x4D9CBEF0, 0x15A0, 0x4D0C, {0x83, 0xDB, 0x52, 0x13, 0xE7, 0x10, 0xC2, 0x3F}};
// TPM instance GUIDs of the TPM instance build setting.
inline constexpr EFI_GUID gEfiTpmDeviceInstanceNoneGuid = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr EFI_GUID gEfiTpmDeviceInstanceTpm12Guid = {
    0x8B01E5B6, 0x4F19, 0x46E8, {0xAB, 0x93, 0x1C, 0x53, 0x67, 0x1B, 0x90, 0xCC}};
inline constexpr EFI_GUID gEfiTpmDeviceInstanceTpm20DtpmGuid = {
    0x286BF25A, 0xC2C3, 0x408C, {0xB3, 0xB4, 0x25, 0xE6, 0x75, 0x8B, 0x73, 0x17}};

inline constexpr CHAR16 TCG2_STORAGE_NAME[] = u"TCG2_CONFIGURATION";
inline constexpr CHAR16 TCG2_STORAGE_INFO_NAME[] = u"TCG2_CONFIGURATION_INFO";
inline constexpr CHAR16 TCG2_VERSION_NAME[] = u"TCG2_VERSION";
inline constexpr CHAR16 TCG2_DEVICE_DETECTION_NAME[] = u"TCG2_DEVICE_DETECTION";

// Detected and attempted TPM devices.
inline constexpr UINT8 TPM_DEVICE_NULL = 0;
inline constexpr UINT8 TPM_DEVICE_1_2 = 1;
inline constexpr UINT8 TPM_DEVICE_2_0 = 2;

// TPM interface types (the active interface setting and info byte 5).
inline constexpr UINT8 TPM_DEVICE_INTERFACE_TIS = 0;
inline constexpr UINT8 TPM_DEVICE_INTERFACE_PTP_FIFO = 1;
inline constexpr UINT8 TPM_DEVICE_INTERFACE_PTP_CRB = 2;

// The TPM's interface identifier register (locality 0) and its fields.
inline constexpr UINT64 TPM_INTERFACE_ID_ADDRESS = 0xFED40030;
inline constexpr UINT32 PTP_INTERFACE_TYPE_MASK = 0x0000000F;
inline constexpr UINT32 PTP_CAP_FIFO = 1u << 13;
inline constexpr UINT32 PTP_CAP_CRB = 1u << 14;
inline constexpr UINT32 PTP_INTERFACE_SELECTOR_SHIFT = 17;
inline constexpr UINT32 PTP_INTERFACE_SELECTOR_MASK = 3u << 17;
inline constexpr UINT32 PTP_INTERFACE_SELECTOR_LOCK = 1u << 19;
inline constexpr UINT32 PTP_INTERFACE_TYPE_TIS = 0xF;

#pragma pack(push, 1)
struct TCG2_CONFIGURATION {
    UINT8 TpmDevice;
};
static_assert(sizeof(TCG2_CONFIGURATION) == 1);

struct TCG2_CONFIGURATION_INFO {
    UINT8 Sha1Supported;
    UINT8 Sha256Supported;
    UINT8 Sha384Supported;
    UINT8 Sha512Supported;
    UINT8 Sm3Supported;
    UINT8 TpmDeviceInterfaceAttempt;
    BOOLEAN TpmDeviceInterfacePtpFifoSupported;
    BOOLEAN TpmDeviceInterfacePtpCrbSupported;
    BOOLEAN ChangeEPSSupported;
};
static_assert(sizeof(TCG2_CONFIGURATION_INFO) == 9);
static_assert(offsetof(TCG2_CONFIGURATION_INFO, TpmDeviceInterfaceAttempt) == 5);
static_assert(offsetof(TCG2_CONFIGURATION_INFO, ChangeEPSSupported) == 8);

struct TCG2_VERSION {
    UINT64 PpiVersion;      // 8-bit text, NUL-padded
    UINT8 Tpm2AcpiTableRev; // 3 or 4
    UINT8 Reserved[7];
};
static_assert(sizeof(TCG2_VERSION) == 16);
static_assert(offsetof(TCG2_VERSION, Tpm2AcpiTableRev) == 8);
#pragma pack(pop)

// 'TrED'.
inline constexpr UINT64 TCG2_CONFIG_PRIVATE_DATA_SIGNATURE = 0x44457254;

struct TCG2_CONFIG_PRIVATE_DATA {
    UINT64 Signature;
    EFI_HII_CONFIG_ACCESS_PROTOCOL ConfigAccess;
    EFI_HII_HANDLE HiiHandle;
    EFI_HANDLE DriverHandle;
    UINT8 TpmDeviceDetected;
    EFI_TCG2_PROTOCOL* Tcg2Protocol;
    EFI_TCG2_BOOT_SERVICE_CAPABILITY ProtocolCapability;
    UINT32 PCRBanksDesired;
};

// The record from its configuration access interface; a mismatched signature is an assertion.
TCG2_CONFIG_PRIVATE_DATA* Tcg2ConfigPrivateFromThis(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This);

// The first 8 bytes of the physical-presence interface version setting, NUL-padded.
UINT64 Tcg2PpiVersionSetting();

// The operation chosen last through "TPM2 Operation" (the parameter question submits it again).
extern UINT32 mCurrentPpRequest;

// Sets the form's fixed defaults from the active PCR banks and installs it; tears it down again.
EFI_STATUS TpmSetupFormInstall(IN OUT TCG2_CONFIG_PRIVATE_DATA* PrivateData);
VOID TpmSetupFormUninstall(IN OUT TCG2_CONFIG_PRIVATE_DATA* PrivateData);
// Patches the check boxes' defaults (the opcodes after question ids 0x2003-0x2007) in a forms package.
VOID Tcg2ConfigFormDefaultsPatch(IN OUT UINT8* Package, IN UINT32 ActivePcrBanks);

EFI_STATUS EFIAPI Tcg2ExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                    IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                    OUT EFI_STRING* Results);
EFI_STATUS EFIAPI Tcg2RouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                  IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);
EFI_STATUS EFIAPI Tcg2Callback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This, IN EFI_BROWSER_ACTION Action,
                               IN EFI_QUESTION_ID QuestionId, IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                               OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// TpmSetupForm's view of the TPM: TPM2_GetCapability through the TCG2 protocol, and the texts and info bytes
// the TCG2 configuration form shows from its answers (PCR banks, manufacturer and firmware version, whether
// TPM2_ChangeEPS is implemented).
#pragma once

#include "Protocol/Tcg2Protocol.h"
#include "Uefi/UefiSpec.h"

// TPM 2.0 capability selectors and properties used by the form.
inline constexpr UINT32 TPM_CAP_COMMANDS = 0x00000002;
inline constexpr UINT32 TPM_CAP_PCRS = 0x00000005;
inline constexpr UINT32 TPM_CAP_TPM_PROPERTIES = 0x00000006;
inline constexpr UINT32 TPM_PT_MANUFACTURER = 0x00000105;
inline constexpr UINT32 TPM_PT_FIRMWARE_VERSION_1 = 0x0000010B;
inline constexpr UINT32 TPM_PT_FIRMWARE_VERSION_2 = 0x0000010C;
inline constexpr UINT32 TPM_CC_ChangeEPS = 0x00000124;

// The response buffer of every capability command, and the capability data that can follow its 11-byte head
// (header and more-data byte).
inline constexpr UINT32 TPM_CAPABILITY_RESPONSE_SIZE = 1035;
inline constexpr UINT32 TPM_CAPABILITY_DATA_MAX = TPM_CAPABILITY_RESPONSE_SIZE - 11;

// The PCR allocation as far as the form takes it: at most five banks of at most three select bytes.
inline constexpr UINT32 TCG2_CONFIG_MAX_PCR_BANKS = 5;
inline constexpr UINT32 TCG2_CONFIG_MAX_PCR_SELECT = 3;
struct TCG2_CONFIG_PCR_BANK {
    UINT16 HashAlgorithm;
    UINT8 SizeOfSelect;
    UINT8 Select[TCG2_CONFIG_MAX_PCR_SELECT];
};
struct TCG2_CONFIG_PCR_ALLOCATION {
    UINT32 Count;
    TCG2_CONFIG_PCR_BANK Banks[TCG2_CONFIG_MAX_PCR_BANKS];
};

// Texts of the form: at most 1024 characters and the terminator.
inline constexpr UINTN TCG2_CONFIG_TEXT_MAX = 1025;

// The TCG2 protocol, located at the first command and kept (NULL until then).
extern EFI_TCG2_PROTOCOL* mTcg2Protocol;

// TPM2_GetCapability for Count entries from Property. CapabilityData receives the response's bytes from 11
// (the TPMS_CAPABILITY_DATA, as many as the response holds; DataSize tells how many).
EFI_STATUS Tpm2GetCapability(IN UINT32 Capability, IN UINT32 Property, IN UINT32 PropertyCount,
                             OUT UINT8* MoreData, OUT UINT8* CapabilityData, OUT UINT32* DataSize);
EFI_STATUS Tpm2GetCapabilityPcrs(OUT TCG2_CONFIG_PCR_ALLOCATION* Allocation);
// One TPM property's value, host order (the manufacturer's letters stay in wire order: see the form's text).
EFI_STATUS Tpm2GetCapabilityProperty(IN UINT32 Property, OUT UINT32* Value);
EFI_STATUS Tpm2GetCapabilityIsCmdImpl(IN UINT32 CommandCode, OUT BOOLEAN* IsImplemented);

// "TPM2 Active PCR Hash Algorithm" and "TPM2 Hardware Supported Hash Algorithm" from the TPM's allocation
// ("[Unknown]" both when it cannot be read); HashInfo[0..4] (SHA1, SHA256, SHA384, SHA512, SM3_256) is set
// for every bank that the firmware's bitmap supports too.
VOID Tcg2ConfigPcrBankTexts(IN UINT32 FirmwareHashBitmap, OUT CHAR16* Active, OUT CHAR16* Supported,
                            OUT UINT8 HashInfo[5]);
// A hash algorithm bitmap as ", "-joined names.
VOID Tcg2ConfigHashBitmapText(IN UINT32 HashBitmap, OUT CHAR16* Text);
// "Supported Event Log Format" from the capability's bitmap.
VOID Tcg2ConfigEventLogText(IN UINT32 EventLogBitmap, OUT CHAR16* Text);
// "HID from TPM2 ACPI Table": the manufacturer's letters and the firmware version, or "Unknown".
VOID Tcg2ConfigHidText(OUT CHAR16* Text);

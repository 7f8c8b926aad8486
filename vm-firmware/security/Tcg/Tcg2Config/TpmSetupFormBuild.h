// The build settings each TpmSetupForm build reads, by the token numbers its build-setting database gives
// them. The TPM instance and the active interface type are the platform's PEI settings (TpmDetectStage sets
// them); the others are DXE settings of the TCG2 drivers. TpmSetupForm defines gTpmSetupFormBuild for its
// build; the simulator reads the same tables to fill the database of the build it runs.
#pragma once

#include "PlatformBuildSettings.h"
#include "Uefi/UefiBaseType.h"

struct TPM_SETUP_FORM_BUILD {
    const CHAR8* Name;
    UINTN TpmInstanceToken;         // pointer, 16 bytes: the TPM instance GUID
    UINTN InterfaceTypeToken;       // 8-bit: 0 TIS, 1 PTP FIFO, 2 PTP CRB
    UINTN HashAlgorithmBitmapToken; // 32-bit: the hash algorithms the firmware supports
    UINTN PpiVersionToken;          // pointer: the physical-presence interface version as 8-bit text
    UINTN Tpm2AcpiTableRevToken;    // 8-bit
};

// The three builds: plain with the TDX I/O path (the reference build), plain without it, and SEV.
inline constexpr TPM_SETUP_FORM_BUILD kTpmSetupFormPlainTdxBuild = {
    "plain-tdx", PCD_TOKEN_PcdTpmInstance, PCD_TOKEN_PcdTpmInterfaceType, 70, 71, 72};
inline constexpr TPM_SETUP_FORM_BUILD kTpmSetupFormPlainBuild = {
    "plain", PCD_TOKEN_PcdTpmInstance, PCD_TOKEN_PcdTpmInterfaceType, 66, 67, 68};
inline constexpr TPM_SETUP_FORM_BUILD kTpmSetupFormSevBuild = {
    "sev", PCD_TOKEN_PcdTpmInstance, PCD_TOKEN_PcdTpmInterfaceType, 68, 69, 70};

// The build this copy of TpmSetupForm was made for.
extern const TPM_SETUP_FORM_BUILD gTpmSetupFormBuild;

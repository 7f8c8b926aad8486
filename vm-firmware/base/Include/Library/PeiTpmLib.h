// What the PEI TPM modules share: the TPM register window (locality 0), the decision which register
// interface the TPM speaks (kept in two build settings), and delays on the ACPI power-management timer.
#pragma once

#include "Ppi/Pcd.h"

inline constexpr UINT64 TPM_BASE = 0xFED40000;
inline constexpr UINT64 TPM_WINDOW_SIZE = 0x5000;
inline constexpr UINT64 TPM_ACCESS = TPM_BASE + 0x00;
inline constexpr UINT64 TPM_CRB_LOCALITY_CONTROL = TPM_BASE + 0x08;
inline constexpr UINT64 TPM_CRB_LOCALITY_STATUS = TPM_BASE + 0x0C;
inline constexpr UINT64 TPM_INTERFACE_CAPABILITY = TPM_BASE + 0x14;
inline constexpr UINT64 TPM_INTERFACE_ID = TPM_BASE + 0x30;

// The interface type setting.
inline constexpr UINT8 TPM_INTERFACE_TIS = 0;
inline constexpr UINT8 TPM_INTERFACE_FIFO = 1;
inline constexpr UINT8 TPM_INTERFACE_CRB = 2;
inline constexpr UINT8 TPM_INTERFACE_NONE = 3;
inline constexpr UINT8 TPM_SETTING_UNDETERMINED = 0xFF;

// Determines the interface type and the CRB idle-bypass capability when the settings (local token numbers
// TypeToken and IdleBypassToken of the full PCD PPI) still say undetermined; settings already determined are
// not probed. Returns the interface type.
UINT8 EFIAPI TpmInterfaceSettingsDetermine(IN FullPcdPpi* Pcd, IN UINTN TypeToken, IN UINTN IdleBypassToken);

// Waits Microseconds on the ACPI timer (its port found by AcpiTimerLibConstructor): the ticks they take, in a
// first piece of (ticks mod 2^22) and then pieces of 2^22, each ended when bit 23 of (target - now) is set.
VOID EFIAPI TpmMicroSecondDelay(IN UINTN Microseconds);

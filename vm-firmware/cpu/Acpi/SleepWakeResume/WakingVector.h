// How the S3 resume enters the operating system's waking vector, from the ACPI FACS (ACPI specification):
// in 64-bit mode when the FACS is version 2 and both the firmware (Flags bit 1) and the OS (OspmFlags
// bit 0) ask for it, else in 32-bit mode at the low half of the extended vector, else in 16-bit mode at the
// 32-bit vector through the boot-script executor's routine.
#pragma once

#include "Uefi/UefiBaseType.h"

#pragma pack(push, 1)
struct ACPI_FACS_WAKE_FIELDS {
    UINT32 Signature; // "FACS"
    UINT32 Length;
    UINT32 HardwareSignature;
    UINT32 FirmwareWakingVector;
    UINT32 GlobalLock;
    UINT32 Flags;
    UINT64 XFirmwareWakingVector;
    UINT8 Version;
    UINT8 Reserved[3];
    UINT32 OspmFlags;
};
#pragma pack(pop)
static_assert(offsetof(ACPI_FACS_WAKE_FIELDS, FirmwareWakingVector) == 12);
static_assert(offsetof(ACPI_FACS_WAKE_FIELDS, Flags) == 20);
static_assert(offsetof(ACPI_FACS_WAKE_FIELDS, XFirmwareWakingVector) == 24);
static_assert(offsetof(ACPI_FACS_WAKE_FIELDS, Version) == 32);
static_assert(offsetof(ACPI_FACS_WAKE_FIELDS, OspmFlags) == 36);

enum class WAKING_TRANSFER_MODE { None, Real16, Protected32, Long64 };

struct WAKING_TRANSFER {
    WAKING_TRANSFER_MODE Mode;
    UINT64 Vector;
};

// None when Facs is absent, is no FACS or holds no vector.
WAKING_TRANSFER EFIAPI ChooseWakingTransfer(IN CONST ACPI_FACS_WAKE_FIELDS* Facs OPTIONAL);

/*
 * Turns the wake fields of the FACS into a mode and an entry address; a non-zero extended vector
 * wins over the 32-bit one, and the version and flags only choose the mode in which it is entered.
 */
#include "WakingVector.h"

namespace {
constexpr UINT32 kFacsSignature = SIGNATURE_32('F', 'A', 'C', 'S');
constexpr UINT32 k64BitWakeSupported = BIT1;
constexpr UINT32 kOspm64BitWake = BIT0;
constexpr UINT8 kFacsVersion2 = 2;
} // namespace

WAKING_TRANSFER EFIAPI ChooseWakingTransfer(IN CONST ACPI_FACS_WAKE_FIELDS* Facs OPTIONAL) {
    if (Facs == NULL || Facs->Signature != kFacsSignature ||
        (Facs->FirmwareWakingVector == 0 && Facs->XFirmwareWakingVector == 0)) {
        return {WAKING_TRANSFER_MODE::None, 0};
    }
    if (Facs->XFirmwareWakingVector != 0) {
        if (Facs->Version == kFacsVersion2 && (Facs->Flags & k64BitWakeSupported) != 0 &&
            (Facs->OspmFlags & kOspm64BitWake) != 0) {
            return {WAKING_TRANSFER_MODE::Long64, Facs->XFirmwareWakingVector};
        }
        // An extended vector of 0x100001000 would be entered at 0x1000.
        return {WAKING_TRANSFER_MODE::Protected32, Facs->XFirmwareWakingVector & 0xFFFFFFFFu};
    }
    return {WAKING_TRANSFER_MODE::Real16, Facs->FirmwareWakingVector};
}

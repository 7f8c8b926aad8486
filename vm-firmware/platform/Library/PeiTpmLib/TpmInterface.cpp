// Which register interface the TPM at 0xFED40000 speaks, and the timer delays the TPM modules poll with.
#include "Library/IoLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiTpmLib.h"

namespace {
constexpr UINT32 kInterfaceCrb = 0x11;  // identifier bits 0-7 of a CRB interface
constexpr UINT32 kInterfaceFifo = 0x00; // ... and of a PTP FIFO interface
constexpr UINT32 kCapFifo = 1u << 13;
constexpr UINT32 kCapCrb = 1u << 14;
constexpr UINT32 kCapCrbIdleBypass = 1u << 9;
constexpr UINT32 kPtpFifoVersion = 3; // capability bits 28-30
constexpr UINT32 kTimerPiece = 1u << 22;
} // namespace

UINT8 EFIAPI TpmInterfaceSettingsDetermine(IN FullPcdPpi* Pcd, IN UINTN TypeToken, IN UINTN IdleBypassToken) {
    UINT8 Type = Pcd->Get8(TypeToken);
    if (Type == TPM_SETTING_UNDETERMINED) {
        if (MmioLoad8(TPM_ACCESS) == 0xFF) {
            Type = TPM_INTERFACE_NONE;
        } else {
            const UINT32 Id = MmioLoad32(TPM_INTERFACE_ID);
            const UINT32 Capability = MmioLoad32(TPM_INTERFACE_CAPABILITY);
            if ((Id & 0xFF) == kInterfaceCrb) {
                Type = (Id & kCapCrb) != 0 ? TPM_INTERFACE_CRB : TPM_INTERFACE_NONE;
            } else if ((Id & 0xFF) == kInterfaceFifo) {
                Type = (Id & kCapFifo) != 0 && ((Capability >> 28) & 0x7) == kPtpFifoVersion
                           ? TPM_INTERFACE_FIFO
                           : TPM_INTERFACE_NONE;
            } else {
                Type = (Id & 0xF) == 0xF ? TPM_INTERFACE_TIS : TPM_INTERFACE_NONE;
            }
        }
        Pcd->Set8(TypeToken, Type);
    }
    if (Type == TPM_INTERFACE_CRB && Pcd->Get8(IdleBypassToken) == TPM_SETTING_UNDETERMINED) {
        Pcd->Set8(IdleBypassToken, (MmioLoad32(TPM_INTERFACE_ID) & kCapCrbIdleBypass) != 0 ? 1 : 0);
    }
    return Type;
}

VOID EFIAPI TpmMicroSecondDelay(IN UINTN Microseconds) {
    const UINT64 Ticks = Microseconds * ACPI_TIMER_FREQUENCY / 1000000;
    UINT64 Pieces = Ticks / kTimerPiece;
    UINT32 Piece = static_cast<UINT32>(Ticks % kTimerPiece);
    for (;;) {
        // The timer counts 24 bits: the target is taken in 24 bits too, so that the difference keeps its sign
        // in bit 23 across the wrap-around.
        const UINT32 Target = (PmTimerRead() + Piece) & 0xFFFFFFu;
        while (((Target - PmTimerRead()) & 0x800000u) == 0) {
        }
        if (Pieces == 0) {
            return;
        }
        --Pieces;
        Piece = kTimerPiece;
    }
}

// The PEI services pointer slot: the 64-bit word right below the IDT base. The core stores the pointer there
// (and moves the IDT together with the slot at migration); every PEIM reads it back through SIDT.
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"
#include "Platform/CpuInstructions.h"

namespace {
UINT64* ServicesPointerSlot() {
    IA32_DESCRIPTOR Idtr{};
    CpuReadIdtr(&Idtr);
    return reinterpret_cast<UINT64*>(static_cast<UINTN>(Idtr.Base) - sizeof(UINT64));
}
} // namespace

CONST EFI_PEI_SERVICES** EFIAPI PeiServicesPointerGet() {
    auto** PeiServices = reinterpret_cast<CONST EFI_PEI_SERVICES**>(static_cast<UINTN>(*ServicesPointerSlot()));
    // clang-format off
    ASSERT(PeiServices != ((void *) 0));
    // clang-format on
    return PeiServices;
}

VOID EFIAPI PeiServicesPointerSet(IN CONST EFI_PEI_SERVICES** PeiServices) {
    *ServicesPointerSlot() = reinterpret_cast<UINTN>(PeiServices);
}

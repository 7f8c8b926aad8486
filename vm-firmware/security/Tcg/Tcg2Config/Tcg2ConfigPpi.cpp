// Finding the physical-presence area and writing requests into it. The area is hypervisor memory reached
// through MMIO; its address comes from fw_cfg and is used only when the whole area lies in one page of
// memory-mapped I/O (or of address space the GCD map does not describe).
#include "Tcg2ConfigPpi.h"

#include "Library/DebugLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/IoLib.h"
#include "Library/QemuFwCfgLib.h"

UINT64 mPpiAddress = 0;

namespace {

constexpr UINTN kConfigFileSize = 6;
constexpr UINT8 kTpmVersion2 = 2;
// The operations the hypervisor is told it may carry out (flags value 3) for a TPM 2.0.
constexpr UINT8 kTpm2Operations[] = {0, 5, 14, 21, 22, 23, 24, 33, 96, 97};
constexpr UINT8 kOperationAllowed = 3;

// The area's UINT32 fields are not 4-byte aligned: they are written byte by byte, low byte first.
VOID PpiStore32(UINT64 Address, UINT32 Value) {
    for (UINTN Index = 0; Index < 4; ++Index) {
        MmioStore8(Address + Index, static_cast<UINT8>(Value >> (8 * Index)));
    }
}

// The area's address and TPM version from "etc/tpm/config", or FALSE when there is no usable area.
BOOLEAN PpiAreaFind(UINT64* Address, UINT8* Version) {
    UINT16 Item = 0;
    UINTN Size = 0;
    if (!FwCfgPresent() || RETURN_ERROR(FwCfgFileFind("etc/tpm/config", &Item, &Size)) ||
        Size != kConfigFileSize) {
        return FALSE;
    }
    UINT8 Config[kConfigFileSize];
    FwCfgSelectItem(Item);
    FwCfgReadBytes(sizeof(Config), Config);
    *Address = static_cast<UINT64>(Config[0]) | (static_cast<UINT64>(Config[1]) << 8) |
               (static_cast<UINT64>(Config[2]) << 16) | (static_cast<UINT64>(Config[3]) << 24);
    *Version = Config[4];
    if (*Address == 0) {
        return FALSE;
    }
    DEBUG((DEBUG_INFO, "[TPM2PP] mPpi=%p version=%d\n", reinterpret_cast<VOID*>(*Address), *Version));
    if ((*Address & ~static_cast<UINT64>(EFI_PAGE_MASK)) !=
        ((*Address + TCG2_PPI_AREA_SIZE - 1) & ~static_cast<UINT64>(EFI_PAGE_MASK))) {
        DEBUG((DEBUG_ERROR, "[TPM2PP] mPpi crosses a page boundary\n"));
        return FALSE;
    }
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR Descriptor;
    EFI_STATUS Status = gDS->GetMemorySpaceDescriptor(*Address, &Descriptor);
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
        ASSERT_EFI_ERROR(Status);
        return FALSE;
    }
    if (!EFI_ERROR(Status) && Descriptor.GcdMemoryType != EfiGcdMemoryTypeNonExistent &&
        Descriptor.GcdMemoryType != EfiGcdMemoryTypeMemoryMappedIo) {
        DEBUG((DEBUG_ERROR, "[TPM2PP] mPpi has an invalid memory type\n"));
        return FALSE;
    }
    return TRUE;
}

VOID PpiAreaInitialize(UINT64 Address, UINT8 Version) {
    for (UINT32 Operation = 0; Operation < 256; ++Operation) {
        MmioStore8(Address + TCG2_PPI_FUNCTION_FLAGS + Operation, 0);
    }
    if (Version == kTpmVersion2) {
        for (UINT8 Operation : kTpm2Operations) {
            MmioStore8(Address + TCG2_PPI_FUNCTION_FLAGS + Operation, kOperationAllowed);
        }
    }
    if (MmioLoad8(Address + TCG2_PPI_IN_USE) == 0) {
        MmioStore8(Address + TCG2_PPI_IN_USE, 1);
        PpiStore32(Address + TCG2_PPI_PENDING_OPERATION, 0);
        PpiStore32(Address + TCG2_PPI_LAST_OPERATION, 0);
        MmioStore8(Address + TCG2_PPI_NEXT_STEP, 0);
    }
}

} // namespace

UINT32 SubmitRequestToPreOSFunction(IN UINT32 OperationRequest, IN UINT32 RequestParameter) {
    DEBUG((DEBUG_INFO, "[TPM2PP] SubmitRequestToPreOSFunction, Request = %x, %x\n", OperationRequest,
           RequestParameter));
    if (mPpiAddress == 0) {
        UINT64 Address = 0;
        UINT8 Version = 0;
        if (!PpiAreaFind(&Address, &Version)) {
            DEBUG((DEBUG_ERROR, "[TPM2PP] no PPI\n"));
            return TCG_PP_SUBMIT_REQUEST_TO_PREOS_GENERAL_FAILURE;
        }
        PpiAreaInitialize(Address, Version);
        mPpiAddress = Address;
    }
    PpiStore32(mPpiAddress + TCG2_PPI_PENDING_OPERATION, OperationRequest);
    PpiStore32(mPpiAddress + TCG2_PPI_OPERATION_PARAMETER, RequestParameter);
    return TCG_PP_SUBMIT_REQUEST_TO_PREOS_SUCCESS;
}

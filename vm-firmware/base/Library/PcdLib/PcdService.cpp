/*
 * Reads and sets platform configuration values by token number through the PCD protocol. The
 * accessors share one locate function, which asks the boot services for the protocol while its
 * cached pointer is NULL and reuses that pointer afterwards. The first access therefore needs gBS
 * to be set and the protocol to be installed already.
 */
#include "Library/DebugLib.h"
#include "Library/PcdLib.h"
#include "Library/UefiServiceTables.h"

namespace {
PCD_PROTOCOL* mPcd = NULL;
}

PCD_PROTOCOL* EFIAPI PcdServiceLocate() {
    if (mPcd == NULL) {
        const EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gPcdProtocolGuid), NULL,
                                                      reinterpret_cast<VOID**>(&mPcd));
        ASSERT_EFI_ERROR(Status);
        ASSERT(mPcd != ((void*)0));
    }
    return mPcd;
}

BOOLEAN EFIAPI LibPcdGetBool(IN UINTN TokenNumber) {
    return PcdServiceLocate()->GetBool(TokenNumber);
}
UINT16 EFIAPI LibPcdGet16(IN UINTN TokenNumber) {
    return PcdServiceLocate()->Get16(TokenNumber);
}
UINT32 EFIAPI LibPcdGet32(IN UINTN TokenNumber) {
    return PcdServiceLocate()->Get32(TokenNumber);
}
UINT64 EFIAPI LibPcdGet64(IN UINTN TokenNumber) {
    return PcdServiceLocate()->Get64(TokenNumber);
}
VOID* EFIAPI LibPcdGetPtr(IN UINTN TokenNumber) {
    return PcdServiceLocate()->GetPtr(TokenNumber);
}
RETURN_STATUS EFIAPI LibPcdSet32(IN UINTN TokenNumber, IN UINT32 Value) {
    return PcdServiceLocate()->Set32(TokenNumber, Value);
}

// A small module that carries the confidential-guest exception support for its tests (its own copy of the
// library, built with TDX support, so that each load starts with fresh globals). It supplies the two things
// the library takes from the module: the build settings (guest attribute, encryption mask) and the pages
// of new page tables, from a range of guest memory the test names.
#include "Library/CcExitLib.h"
#include "Library/CcExitSev.h"
#include "Library/CcPageTableLib.h"
#include "Library/CcProbeLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Uefi/UefiSpec.h"

#define CC_TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
UINT64 mGuestAttribute = 0;
UINT64 mEncryptionMask = 0;
UINT64 mPagesNext = 0;
UINT64 mPagesEnd = 0;
} // namespace

UINT64 EFIAPI LibPcdGet64(IN UINTN TokenNumber) {
    if (TokenNumber == PCD_CC_GUEST_ATTRIBUTE_TOKEN) {
        return mGuestAttribute;
    }
    return TokenNumber == 5 ? mEncryptionMask : 0;
}

VOID* EFIAPI PagesAllocate(IN UINTN Pages) {
    const UINT64 Size = static_cast<UINT64>(Pages) * EFI_PAGE_SIZE;
    if (Pages == 0 || mPagesEnd - mPagesNext < Size) {
        return NULL;
    }
    VOID* Buffer = reinterpret_cast<VOID*>(mPagesNext);
    mPagesNext += Size;
    return Buffer;
}

VOID EFIAPI PagesFree(IN VOID*, IN UINTN) {}

CC_TEST_EXPORT VOID EFIAPI CcTestSettings(UINT64 GuestAttribute, UINT64 EncryptionMask) {
    mGuestAttribute = GuestAttribute;
    mEncryptionMask = EncryptionMask;
}

CC_TEST_EXPORT VOID EFIAPI CcTestPages(UINT64 Base, UINT64 Pages) {
    mPagesNext = Base;
    mPagesEnd = Base + Pages * EFI_PAGE_SIZE;
}

CC_TEST_EXPORT EFI_STATUS EFIAPI CcTestHandleVc(EFI_EXCEPTION_TYPE* Type, EFI_SYSTEM_CONTEXT_X64* Context) {
    EFI_SYSTEM_CONTEXT System;
    System.SystemContextX64 = Context;
    return CcExitHandleVc(Type, System);
}

CC_TEST_EXPORT EFI_STATUS EFIAPI CcTestHandleVe(EFI_EXCEPTION_TYPE* Type, EFI_SYSTEM_CONTEXT_X64* Context) {
    EFI_SYSTEM_CONTEXT System;
    System.SystemContextX64 = Context;
    return CcExitHandleVe(Type, System);
}

CC_TEST_EXPORT UINT64 EFIAPI CcTestMmioRangeIsShared(UINT64 Address, UINT64 Length) {
    return MmioRangeIsShared(Address, Length);
}

CC_TEST_EXPORT RETURN_STATUS EFIAPI CcTestSetMemoryEncDec(UINT64 Cr3Base, UINT64 Address, UINT64 Length,
                                                          BOOLEAN Encrypt, BOOLEAN Mmio) {
    return SetMemoryEncDec(Cr3Base, Address, Length, Encrypt, FALSE, Mmio);
}

CC_TEST_EXPORT VOID EFIAPI CcTestSetPageState(VOID* Buffer, BOOLEAN Private, UINT64 Pages, UINT64 Base) {
    InternalSetPageState(Buffer, Private, Pages, Base);
}

CC_TEST_EXPORT VOID EFIAPI CcTestPvalidate(SNP_PAGE_STATE_HEADER* Buffer) {
    BasePvalidate(Buffer);
}

CC_TEST_EXPORT EFI_STATUS EFIAPI CcTestTdxMmio(UINT32 Size, BOOLEAN Write, UINT64 Address, UINT64* Value) {
    return TdxMmioReadWrite(Size, Write, Address, Value);
}

CC_TEST_EXPORT BOOLEAN EFIAPI CcTestGuestIs(UINT64 Query) {
    return ConfidentialGuestIs(Query);
}

CC_TEST_EXPORT BOOLEAN EFIAPI CcTestTdxDetect() {
    return TdxGuestDetect();
}

CC_TEST_EXPORT UINT64 EFIAPI CcTestTdxMsrRead(UINT32 Index) {
    return TdxAwareMsrRead(Index);
}

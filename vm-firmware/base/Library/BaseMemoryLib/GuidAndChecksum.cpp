// GUID compare, copy and scan, and the 8-bit checksum.
#include "../BaseLib/BaseDebug.h"
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"

namespace {
// A GUID read and written as two unaligned 64-bit halves.
const UINT64* Half(const GUID* Guid, UINTN Index) {
    return reinterpret_cast<const UINT64*>(reinterpret_cast<const UINT8*>(Guid) + Index * 8);
}
UINT64* Half(GUID* Guid, UINTN Index) {
    return reinterpret_cast<UINT64*>(reinterpret_cast<UINT8*>(Guid) + Index * 8);
}
} // namespace

BOOLEAN EFIAPI CompareGuid(IN CONST GUID* Guid1, IN CONST GUID* Guid2) {
    return LoadUnaligned64(Half(Guid1, 0)) == LoadUnaligned64(Half(Guid2, 0)) &&
                   LoadUnaligned64(Half(Guid1, 1)) == LoadUnaligned64(Half(Guid2, 1))
               ? TRUE
               : FALSE;
}

GUID* EFIAPI GuidCopy(OUT GUID* DestinationGuid, IN CONST GUID* SourceGuid) {
    StoreUnaligned64(Half(DestinationGuid, 0), LoadUnaligned64(Half(SourceGuid, 0)));
    StoreUnaligned64(Half(DestinationGuid, 1), LoadUnaligned64(Half(SourceGuid, 1)));
    return DestinationGuid;
}

VOID* EFIAPI GuidScan(IN CONST VOID* Buffer, IN UINTN Length, IN CONST GUID* Guid) {
    ASSERT(((UINTN)Buffer & (sizeof(UINT32) - 1)) == 0);
    ASSERT((Length & (sizeof(GUID) - 1)) == 0);
    ASSERT(Buffer != NULL);
    if (Buffer == NULL) {
        return NULL;
    }
    // Whole slots only: a Length that is not a multiple of 16 never makes the scan read past it.
    const UINT8* Slot = static_cast<const UINT8*>(Buffer);
    for (UINTN Offset = 0; Offset < Length && Length - Offset >= sizeof(GUID); Offset += sizeof(GUID)) {
        if (CompareGuid(reinterpret_cast<const GUID*>(Slot + Offset), Guid)) {
            return const_cast<UINT8*>(Slot + Offset);
        }
    }
    return NULL;
}

UINT8 EFIAPI CheckSum8Compute(IN CONST UINT8* Buffer, IN UINTN Length) {
    ASSERT(Buffer != NULL);
    if (Buffer == NULL) {
        return 0;
    }
    UINT8 Sum = 0;
    for (UINTN Index = 0; Index < Length; Index++) {
        Sum = static_cast<UINT8>(Sum + Buffer[Index]);
    }
    return static_cast<UINT8>(0x100 - Sum);
}

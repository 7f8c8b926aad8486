// The copy out of a found lock box, the same for the memory lock box and the boxes in SMRAM.
#include "Library/BaseMemoryLib.h"
#include "LockBoxRestore.h"

namespace {
constexpr UINT64 kRestoreInPlace = BIT0;
} // namespace

RETURN_STATUS EFIAPI LockBoxCopyOut(IN UINT64 Attributes, IN UINT64 SavedFrom, IN UINT64 SavedCopy,
                                    IN UINT64 BoxLength, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL) {
    VOID* Destination = Buffer;
    if (Buffer == NULL) {
        if ((Attributes & kRestoreInPlace) == 0) {
            return RETURN_WRITE_PROTECTED;
        }
        Destination = reinterpret_cast<VOID*>(static_cast<UINTN>(SavedFrom));
    } else {
        const UINTN Given = *Length;
        *Length = static_cast<UINTN>(BoxLength);
        if (Given < BoxLength) {
            return RETURN_BUFFER_TOO_SMALL;
        }
    }
    CopyMem(Destination, reinterpret_cast<const VOID*>(static_cast<UINTN>(SavedCopy)),
            static_cast<UINTN>(BoxLength));
    return RETURN_SUCCESS;
}

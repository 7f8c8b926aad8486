// The bounded walk of the CA list's signature lists and the deletion of one certificate from it.
#include "CertList.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"

namespace {

// Reads and edits a packed run of signature lists in which each list's own size leads to the next.
// CertListEntryCount is the single check of those sizes, and the walk and the deletion step only
// over lists that passed it. CertListDelete first walks all the data, then copies it without the
// chosen entry, and last closes the gaps left by empty X.509 lists. Its numbering has to match the
// walk's, because callers get their numbers from there.
constexpr UINTN kListHeaderSize = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN kOwnerSize = sizeof(EFI_GUID);

EFI_SIGNATURE_LIST ListHeaderAt(CONST UINT8* Data) {
    EFI_SIGNATURE_LIST List;
    CopyMem(&List, Data, sizeof(List)); // lists follow one another at any alignment
    return List;
}

BOOLEAN IsX509(CONST EFI_SIGNATURE_LIST& List) {
    return CompareGuid(&List.SignatureType, &gEfiCertX509Guid);
}

} // namespace

UINTN CertListEntryCount(IN CONST UINT8* Data, IN UINTN Remaining) {
    if (Remaining < kListHeaderSize) {
        return MAX_UINTN;
    }
    const EFI_SIGNATURE_LIST List = ListHeaderAt(Data);
    // The order matters: the list size is known to cover the fixed header before that is
    // subtracted, and a signature size of at least 16 rules out a division by zero.
    if (List.SignatureListSize > Remaining || List.SignatureListSize < kListHeaderSize ||
        List.SignatureListSize - kListHeaderSize < List.SignatureHeaderSize ||
        List.SignatureSize < kOwnerSize) {
        return MAX_UINTN;
    }
    // Rounds down: a list of 138 bytes with 50-byte signatures and no optional header gives 110 /
    // 50 = 2, with 10 bytes over.
    return (List.SignatureListSize - kListHeaderSize - List.SignatureHeaderSize) / List.SignatureSize;
}

BOOLEAN CertListWalk(IN CONST UINT8* Data, IN UINTN Size, IN CERT_LIST_VISITOR Visitor OPTIONAL,
                     IN VOID* Context) {
    UINTN Number = 0;
    for (UINTN At = 0; At < Size;) {
        const UINTN Count = CertListEntryCount(Data + At, Size - At);
        // A count of 0 is a well-formed empty list and does not end the walk.
        if (Count == MAX_UINTN) {
            return FALSE;
        }
        const EFI_SIGNATURE_LIST List = ListHeaderAt(Data + At);
        if (IsX509(List)) {
            const UINT8* Entry = Data + At + kListHeaderSize + List.SignatureHeaderSize;
            for (UINTN Index = 0; Index < Count; Index++, Number++, Entry += List.SignatureSize) {
                if (Visitor != NULL) {
                    Visitor(Context, Number, reinterpret_cast<CONST EFI_SIGNATURE_DATA*>(Entry));
                }
            }
        }
        // The checked size is at least a header and at most the bytes left, so the loop moves on
        // and cannot step past Size.
        At += List.SignatureListSize;
    }
    return TRUE;
}

BOOLEAN CertListDelete(IN CONST UINT8* Data, IN UINTN Size, IN UINTN Number, OUT UINT8* Output,
                       OUT UINTN* OutputSize) {
    *OutputSize = 0;
    // Checking everything up front lets the copy loop below use each count and size without
    // testing it again.
    if (!CertListWalk(Data, Size, NULL, NULL)) {
        return FALSE;
    }
    BOOLEAN Removed = FALSE;
    UINTN Seen = 0;
    UINTN Written = 0;
    for (UINTN At = 0; At < Size;) {
        const UINTN Count = CertListEntryCount(Data + At, Size - At);
        const EFI_SIGNATURE_LIST List = ListHeaderAt(Data + At);
        if (!IsX509(List)) {
            CopyMem(Output + Written, Data + At, List.SignatureListSize);
            Written += List.SignatureListSize;
            At += List.SignatureListSize;
            continue;
        }
        const UINTN Head = kListHeaderSize + List.SignatureHeaderSize;
        const UINTN ListStart = Written;
        CopyMem(Output + Written, Data + At, Head);
        Written += Head;
        UINTN Kept = 0;
        for (UINTN Index = 0; Index < Count; Index++, Seen++) {
            const UINT8* Entry = Data + At + Head + Index * List.SignatureSize;
            if (Seen == Number) {
                Removed = TRUE;
                continue;
            }
            CopyMem(Output + Written, Entry, List.SignatureSize);
            Written += List.SignatureSize;
            Kept++;
        }
        // Bytes past the last whole signature stay with the list.
        const UINTN Tail = List.SignatureListSize - Head - Count * List.SignatureSize;
        CopyMem(Output + Written, Data + At + Head + Count * List.SignatureSize, Tail);
        Written += Tail;
        // The copied header still has the old size. Dropping one of two 50-byte signatures from a
        // 128-byte list makes it 78, and the compaction below steps by that value.
        EFI_SIGNATURE_LIST Copy = List;
        Copy.SignatureListSize = static_cast<UINT32>(Written - ListStart);
        CopyMem(Output + ListStart, &Copy, sizeof(Copy));
        At += List.SignatureListSize;
    }
    if (!Removed) {
        return FALSE;
    }
    // Lists left without a certificate go.
    UINTN Compact = 0;
    for (UINTN At = 0; At < Written;) {
        const UINTN Count = CertListEntryCount(Output + At, Written - At);
        const EFI_SIGNATURE_LIST List = ListHeaderAt(Output + At);
        if (IsX509(List)) {
            DEBUG((DEBUG_INFO, "       CertCount = %x\n", static_cast<UINT32>(Count)));
        }
        // Lists of other types stay even when empty. Compact never passes At, so a list moves only
        // towards the front and none is overwritten before it has been examined.
        if (!IsX509(List) || Count != 0) {
            CopyMem(Output + Compact, Output + At, List.SignatureListSize);
            Compact += List.SignatureListSize;
        }
        At += List.SignatureListSize;
    }
    *OutputSize = Compact;
    return TRUE;
}

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiLib.h"

namespace {

// The length of Text up to the first ';' or its end.
UINTN TagLength(CONST CHAR8* Text) {
    UINTN Length = 0;
    while (Text[Length] != 0 && Text[Length] != ';') {
        Length++;
    }
    return Length;
}

// ISO 639-2: candidates are the supported list taken three characters at a time.
CONST CHAR8* MatchIso639(CONST CHAR8* Supported, CONST CHAR8* Requested, UINTN* MatchLength) {
    const UINTN Compared = AsciiStrLength(Requested) < 3 ? AsciiStrLength(Requested) : 3;
    const UINTN SupportedLength = AsciiStrLength(Supported);
    for (UINTN At = 0; At + 3 <= SupportedLength; At += 3) {
        if (CompareMem(Supported + At, Requested, Compared) == 0) {
            *MatchLength = 3;
            return Supported + At;
        }
    }
    return NULL;
}

// RFC 4646: the requested tag, cut back at its last '-' until a supported entry starts with it.
CONST CHAR8* MatchRfc4646(CONST CHAR8* Supported, CONST CHAR8* Requested, UINTN* MatchLength) {
    UINTN Length = TagLength(Requested);
    while (Length != 0) {
        for (CONST CHAR8* Entry = Supported; *Entry != 0;) {
            while (*Entry == ';') {
                Entry++;
            }
            const UINTN EntryLength = TagLength(Entry);
            if (EntryLength != 0 && EntryLength >= Length && CompareMem(Entry, Requested, Length) == 0) {
                *MatchLength = EntryLength;
                return Entry;
            }
            Entry += EntryLength;
        }
        while (Length > 0 && Requested[Length - 1] != '-') {
            Length--;
        }
        if (Length > 0) {
            Length--; // drop the '-' too
        }
    }
    return NULL;
}

} // namespace

CHAR8* EFIAPI BestLanguageMatch(IN CONST CHAR8* SupportedLanguages, IN BOOLEAN Iso639Language, ...) {
    ASSERT(SupportedLanguages != ((void *) 0));
    VA_LIST Args;
    // The interface names a BOOLEAN as the last fixed argument, which C++ promotes. Under the x86-64 UEFI
    // calling convention every argument has its own 8-byte slot, so the list still starts at the slot
    // after it; clang warns about the promotion all the same.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    VA_START(Args, Iso639Language);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    CHAR8* Result = NULL;
    for (;;) {
        CONST CHAR8* Requested = VA_ARG(Args, CONST CHAR8*);
        if (Requested == NULL) {
            break;
        }
        UINTN MatchLength = 0;
        CONST CHAR8* Match = Iso639Language ? MatchIso639(SupportedLanguages, Requested, &MatchLength)
                                            : MatchRfc4646(SupportedLanguages, Requested, &MatchLength);
        if (Match != NULL) {
            Result = static_cast<CHAR8*>(PoolAllocateZeroed(MatchLength + 1));
            if (Result != NULL) {
                CopyMem(Result, Match, MatchLength);
            }
            break;
        }
    }
    VA_END(Args);
    return Result;
}

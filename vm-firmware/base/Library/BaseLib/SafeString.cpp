// Bounded string copies: every size is checked before any character is read or written, and a
// failure leaves the destination as it was.
#include <type_traits>

#include "BaseDebug.h"
#include "Library/BaseLib.h"

namespace {

// Address zero passes this test, so the assertions built on it do not replace the callers'
// separate null checks.
bool Aligned16(const VOID* Pointer) {
    return (reinterpret_cast<UINTN>(Pointer) & 1) == 0;
}

// Characters before the terminator, at most MaxSize; 0 for no string.
template <typename Char> UINTN BoundedLength(const Char* String, UINTN MaxSize) {
    if (String == NULL || MaxSize == 0) {
        return 0;
    }
    UINTN Length = 0;
    // The limit is tested before the character is read, so String[MaxSize] is never touched. A
    // result equal to MaxSize means that no terminator was found in range; the copy functions rely
    // on this to detect a source that does not fit.
    while (Length < MaxSize && String[Length] != 0) {
        Length++;
    }
    return Length;
}

// Writes Length characters of Source and a terminator; 8-bit characters widen as unsigned bytes.
template <typename Char> VOID CopyTerminated(CHAR16* Destination, const Char* Source, UINTN Length) {
    for (UINTN Index = 0; Index < Length; Index++) {
        // The unsigned cast keeps a byte such as 0xE9 as 0x00E9; widened from a signed character
        // it would become 0xFFE9.
        Destination[Index] = static_cast<std::make_unsigned_t<Char>>(Source[Index]);
    }
    // Length excludes the terminator, so the destination must have room for Length + 1 characters.
    // Callers establish this by requiring the room to be strictly greater than the source length.
    Destination[Length] = 0;
}

} // namespace

// Sizes are in bytes. The distance between the two starts is compared with the size of the lower
// range, since only that one can reach the other. With 8 bytes at 0x1000 and a second range at
// 0x1008, the distance 8 is not below 8, so adjacent ranges do not overlap.
BOOLEAN InternalSafeStringIsOverlap(IN CONST VOID* Base1, IN UINTN Size1, IN CONST VOID* Base2,
                                    IN UINTN Size2) {
    UINTN Start1 = reinterpret_cast<UINTN>(Base1);
    UINTN Start2 = reinterpret_cast<UINTN>(Base2);
    // Compare offsets rather than end addresses, so that a range near the top of memory cannot wrap.
    if (Start1 >= Start2) {
        return (Start1 - Start2) < Size2 ? TRUE : FALSE;
    }
    return (Start2 - Start1) < Size1 ? TRUE : FALSE;
}

// Takes sizes in characters and scales them to bytes for the range test. The result is inverted:
// TRUE means the strings are disjoint.
BOOLEAN InternalSafeStringNoStrOverlap(IN CONST CHAR16* Str1, IN UINTN Size1, IN CONST CHAR16* Str2,
                                       IN UINTN Size2) {
    return InternalSafeStringIsOverlap(Str1, Size1 * sizeof(CHAR16), Str2, Size2 * sizeof(CHAR16)) ? FALSE
                                                                                                   : TRUE;
}

UINTN EFIAPI StrnLenS(IN CONST CHAR16* String, IN UINTN MaxSize) {
    ASSERT(Aligned16(String));
    return BoundedLength(String, MaxSize);
}

UINTN EFIAPI AsciiStrnLenS(IN CONST CHAR8* String, IN UINTN MaxSize) {
    return BoundedLength(String, MaxSize);
}

// Copies the whole string or nothing. DestMax counts characters including the terminator: with
// DestMax 4, "abc" fits, while "abcd" is refused with RETURN_BUFFER_TOO_SMALL.
RETURN_STATUS EFIAPI StrCpyS(OUT CHAR16* Destination, IN UINTN DestMax, IN CONST CHAR16* Source) {
    ASSERT(Aligned16(Destination));
    ASSERT(Aligned16(Source));
    SAFE_STRING_CONSTRAINT_CHECK((Destination != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((Source != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax <= PcdMaximumUnicodeStringLength), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax != 0), RETURN_INVALID_PARAMETER);
    // Bounding the scan by DestMax is enough: a longer source gives exactly DestMax, which the
    // next check rejects.
    UINTN SourceLen = StrnLenS(Source, DestMax);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax > SourceLen), RETURN_BUFFER_TOO_SMALL);
    // The whole destination buffer counts here, not just the part to be written, so a source lying
    // in its unused end is refused as well. The + 1 covers the source's terminator.
    SAFE_STRING_CONSTRAINT_CHECK(InternalSafeStringNoStrOverlap(Destination, DestMax, Source, SourceLen + 1),
                                 RETURN_ACCESS_DENIED);
    CopyTerminated(Destination, Source, SourceLen);
    return RETURN_SUCCESS;
}

// Copies at most Length characters and then always terminates on success, so DestMax must exceed
// the number copied. From "abcdef", Length 3 with DestMax 4 stores "abc"; Length 4 with DestMax 4
// fails rather than truncating.
RETURN_STATUS EFIAPI StrnCpyS(OUT CHAR16* Destination, IN UINTN DestMax, IN CONST CHAR16* Source,
                              IN UINTN Length) {
    ASSERT(Aligned16(Destination));
    ASSERT(Aligned16(Source));
    SAFE_STRING_CONSTRAINT_CHECK((Destination != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((Source != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax <= PcdMaximumUnicodeStringLength), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((Length <= PcdMaximumUnicodeStringLength), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax != 0), RETURN_INVALID_PARAMETER);
    // The smaller limit keeps the scan inside both the caller's Length and what the destination
    // could hold, so a source without a terminator is acceptable when Length ends the scan first.
    UINTN SourceLen = StrnLenS(Source, DestMax < Length ? DestMax : Length);
    if (SourceLen > Length) {
        SourceLen = Length;
    }
    SAFE_STRING_CONSTRAINT_CHECK((DestMax > SourceLen), RETURN_BUFFER_TOO_SMALL);
    SAFE_STRING_CONSTRAINT_CHECK(InternalSafeStringNoStrOverlap(Destination, DestMax, Source, SourceLen + 1),
                                 RETURN_ACCESS_DENIED);
    CopyTerminated(Destination, Source, SourceLen);
    return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI StrCatS(IN OUT CHAR16* Destination, IN UINTN DestMax, IN CONST CHAR16* Source) {
    ASSERT(Aligned16(Destination));
    ASSERT(Aligned16(Source));
    SAFE_STRING_CONSTRAINT_CHECK((Destination != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((Source != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax <= PcdMaximumUnicodeStringLength), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax != 0), RETURN_INVALID_PARAMETER);
    // The destination is scanned only once DestMax is known to be a sane size, so that a bad DestMax
    // cannot walk an unterminated destination through memory.
    UINTN DestLen = StrnLenS(Destination, DestMax);
    // The room left includes the place of the present terminator. With DestMax 8 and "abc" already
    // stored, CopyLen is 5, enough for four more characters and a new terminator.
    UINTN CopyLen = DestMax - DestLen;
    // Zero room means the destination has no terminator within DestMax, so there is no valid place
    // to append.
    SAFE_STRING_CONSTRAINT_CHECK((CopyLen != 0), RETURN_BAD_BUFFER_SIZE);
    UINTN SourceLen = StrnLenS(Source, CopyLen);
    SAFE_STRING_CONSTRAINT_CHECK((CopyLen > SourceLen), RETURN_BUFFER_TOO_SMALL);
    // The range starts at Destination, not at the append position, so appending a string to itself
    // is refused.
    SAFE_STRING_CONSTRAINT_CHECK(InternalSafeStringNoStrOverlap(Destination, DestMax, Source, SourceLen + 1),
                                 RETURN_ACCESS_DENIED);
    // Writing starts on the old terminator, which joins the two strings.
    CopyTerminated(Destination + DestLen, Source, SourceLen);
    return RETURN_SUCCESS;
}

RETURN_STATUS EFIAPI AsciiStrToUnicodeStrS(IN CONST CHAR8* Source, OUT CHAR16* Destination,
                                           IN UINTN DestMax) {
    ASSERT(Aligned16(Destination));
    SAFE_STRING_CONSTRAINT_CHECK((Destination != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((Source != NULL), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax <= PcdMaximumUnicodeStringLength), RETURN_INVALID_PARAMETER);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax != 0), RETURN_INVALID_PARAMETER);
    UINTN SourceLen = AsciiStrnLenS(Source, DestMax);
    SAFE_STRING_CONSTRAINT_CHECK((DestMax > SourceLen), RETURN_BUFFER_TOO_SMALL);
    // The source is counted in bytes and the destination in 16-bit characters, so only the
    // destination size is scaled and the byte-based test is called directly.
    SAFE_STRING_CONSTRAINT_CHECK(
        !InternalSafeStringIsOverlap(Destination, DestMax * sizeof(CHAR16), Source, SourceLen + 1),
        RETURN_ACCESS_DENIED);
    CopyTerminated(Destination, Source, SourceLen);
    return RETURN_SUCCESS;
}

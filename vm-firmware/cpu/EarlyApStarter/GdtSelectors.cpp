// The selectors the start-up code, the SEV-ES park and the exception gates take from the boot processor's
// GDT.
#include "MpLib.h"

#include "Library/BaseMemoryLib.h"

namespace {
// Picks segment selectors out of a GDT by walking its 8-byte descriptors in order and returning
// the byte offset of the first whose bits match. Both public lookups share this scan and differ in
// where it starts, what they test and what they return when nothing fits.
constexpr UINT64 kPresent = 1ull << 47;
constexpr UINT64 kCodeOrData = 1ull << 44;
constexpr UINT64 kExecutable = 1ull << 43;
constexpr UINT64 kLongMode = 1ull << 53;
constexpr UINT64 kDefault32 = 1ull << 54;

// The selector of the first descriptor from FirstOffset on that Matches takes, or Fallback.
template <typename Predicate>
UINT16 FirstDescriptor(CONST IA32_DESCRIPTOR& Gdtr, UINTN FirstOffset, UINT16 Fallback, Predicate Matches) {
    if (Gdtr.Base == 0) {
        return Fallback;
    }
    // Limit is the offset of the last valid byte: with 0x17 the table has 24 bytes, so offsets 8
    // and 16 are read and 24 ends the loop.
    for (UINTN Offset = FirstOffset; Offset + 8 <= static_cast<UINTN>(Gdtr.Limit) + 1; Offset += 8) {
        UINT64 Descriptor = 0;
        CopyMem(&Descriptor, reinterpret_cast<CONST VOID*>(Gdtr.Base + Offset), sizeof(Descriptor));
        if (Matches(Descriptor)) {
            return static_cast<UINT16>(Offset);
        }
    }
    return Fallback;
}
} // namespace

UINT16 EFIAPI GdtSelectorFind(IN CONST IA32_DESCRIPTOR& Gdtr, IN BOOLEAN Code, IN BOOLEAN LongMode,
                              IN UINT16 Fallback) {
    return FirstDescriptor(Gdtr, 8, Fallback, [&](UINT64 Descriptor) {
        // LongMode matters for code only; a data request passes the third test whatever the
        // descriptor's long-mode bit.
        return (Descriptor & (kPresent | kCodeOrData)) == (kPresent | kCodeOrData) &&
               ((Descriptor & kExecutable) != 0) == (Code != FALSE) &&
               (!Code || ((Descriptor & kLongMode) != 0) == (LongMode != FALSE));
    });
}

UINT16 EFIAPI GdtLegacyCodeSelectorFind(IN CONST IA32_DESCRIPTOR& Gdtr, IN BOOLEAN DefaultSize32) {
    return FirstDescriptor(Gdtr, 0, 0, [&](UINT64 Descriptor) {
        const UINT64 Type = (Descriptor >> 40) & 0xF;
        return Type > 8 && (Descriptor & kLongMode) == 0 &&
               ((Descriptor & kDefault32) != 0) == (DefaultSize32 != FALSE);
    });
}

// The parts of the commit that work on the varstore and on order arrays alone.
#include "Library/BootMaintenanceManagerUiLib.h"

UINTN BmmFieldStringCopy(IN CONST CHAR16* Field, IN UINTN FieldChars, OUT CHAR16* Destination,
                         IN UINTN DestinationChars) {
    UINTN Length = 0;
    while (Length < FieldChars && Field[Length] != 0) {
        Length++;
    }
    if (Destination == nullptr || DestinationChars <= Length) {
        return 0;
    }
    for (UINTN Index = 0; Index < Length; Index++) {
        Destination[Index] = Field[Index];
    }
    Destination[Length] = 0;
    return Length;
}

namespace {

// The first place of Needle in Haystack, or NULL.
CONST CHAR16* FindText(CONST CHAR16* Haystack, CONST CHAR16* Needle) {
    for (CONST CHAR16* Start = Haystack; *Start != 0; Start++) {
        UINTN Index = 0;
        while (Needle[Index] != 0 && Start[Index] == Needle[Index]) {
            Index++;
        }
        if (Needle[Index] == 0) {
            return Start;
        }
    }
    return nullptr;
}

} // namespace

CONST CHAR16* BmmProgressAtOffset(IN CONST CHAR16* Configuration, IN UINT16 Offset) {
    if (Configuration == nullptr) {
        return nullptr;
    }
    static constexpr CHAR16 kDigits[] = u"0123456789ABCDEF";
    CHAR16 Element[] = u"&OFFSET=0000";
    for (UINTN Index = 0; Index < 4; Index++) {
        Element[8 + Index] = kDigits[(Offset >> (12 - 4 * Index)) & 0xF];
    }
    CONST CHAR16* Found = FindText(Configuration, Element);
    if (Found != nullptr) {
        return Found;
    }
    // the same element with the hexadecimal letters of its value in lower case
    for (UINTN Index = 8; Element[Index] != 0; Index++) {
        if (Element[Index] >= L'A' && Element[Index] <= L'F') {
            Element[Index] = static_cast<CHAR16>(Element[Index] - L'A' + L'a');
        }
    }
    return FindText(Configuration, Element);
}

VOID BmmOrderApply(IN OUT UINT16* Order, IN UINTN Count, IN CONST UINT32* Displayed, IN UINTN Places) {
    if (Places > BMM_MAX_MENU_NUMBER) {
        Places = BMM_MAX_MENU_NUMBER;
    }
    UINTN Next = 0; // the place the next displayed number moves to
    for (UINTN Place = 0; Place < Places && Displayed[Place] != 0 && Next < Count; Place++) {
        UINT32 Number = Displayed[Place] - 1;
        UINTN Found = Next;
        while (Found < Count && Order[Found] != Number) {
            Found++;
        }
        if (Found == Count) {
            continue; // not in the order (or already placed): skipped
        }
        UINT16 Moved = Order[Found];
        for (UINTN Index = Found; Index > Next; Index--) {
            Order[Index] = Order[Index - 1];
        }
        Order[Next] = Moved;
        Next++;
    }
}

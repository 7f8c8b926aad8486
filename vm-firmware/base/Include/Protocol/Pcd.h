// The PCD protocol through which DXE modules read and write dynamic build settings by token number. The
// slots follow the full PCD service's order: SetSku; the by-token getters; the by-GUID getters; the
// by-token setters; the by-GUID setters; callbacks; token enumeration.
#pragma once

#include "Uefi/UefiBaseType.h"

// Forms a table of functions for settings, where a setting is named by a token number alone or, in
// the Ex forms, by a GUID and a token number. Getters return the value itself, so they have no
// status to report a failure with, while setters return an EFI_STATUS. The width in a function's
// name must match the setting's type. Callers reach each function by its slot, so the order is
// part of the interface.
inline constexpr EFI_GUID gPcdProtocolGuid = {
    0x11B34006, 0xD85B, 0x4D0A, {0xA2, 0x90, 0xD5, 0xA5, 0x71, 0x31, 0x0E, 0xF7}};

using PCD_PROTOCOL_CALLBACK = VOID(EFIAPI*)(IN CONST EFI_GUID* CallBackGuid OPTIONAL, IN UINTN CallBackToken,
                                            IN OUT VOID* TokenData, IN UINTN TokenDataSize);

struct PCD_PROTOCOL {
    VOID(EFIAPI* SetSku)(IN UINTN SkuId);

    UINT8(EFIAPI* Get8)(IN UINTN TokenNumber);
    UINT16(EFIAPI* Get16)(IN UINTN TokenNumber);
    UINT32(EFIAPI* Get32)(IN UINTN TokenNumber);
    UINT64(EFIAPI* Get64)(IN UINTN TokenNumber);
    // Returns an address instead of a value; GetSize with the same token tells how many bytes lie
    // there.
    VOID*(EFIAPI* GetPtr)(IN UINTN TokenNumber);
    BOOLEAN(EFIAPI* GetBool)(IN UINTN TokenNumber);
    UINTN(EFIAPI* GetSize)(IN UINTN TokenNumber);

    // Token numbers are counted within the GUID's token space, so the same number under another
    // GUID names another setting.
    UINT8(EFIAPI* Get8Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINT16(EFIAPI* Get16Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINT32(EFIAPI* Get32Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINT64(EFIAPI* Get64Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    VOID*(EFIAPI* GetPtrEx)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    BOOLEAN(EFIAPI* GetBoolEx)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINTN(EFIAPI* GetSizeEx)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);

    EFI_STATUS(EFIAPI* Set8)(IN UINTN TokenNumber, IN UINT8 Value);
    EFI_STATUS(EFIAPI* Set16)(IN UINTN TokenNumber, IN UINT16 Value);
    EFI_STATUS(EFIAPI* Set32)(IN UINTN TokenNumber, IN UINT32 Value);
    EFI_STATUS(EFIAPI* Set64)(IN UINTN TokenNumber, IN UINT64 Value);
    // SizeOfBuffer goes both ways, so pass a variable that may be overwritten, and look at it
    // again after a failure.
    EFI_STATUS(EFIAPI* SetPtr)(IN UINTN TokenNumber, IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer);
    EFI_STATUS(EFIAPI* SetBool)(IN UINTN TokenNumber, IN BOOLEAN Value);

    EFI_STATUS(EFIAPI* Set8Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT8 Value);
    EFI_STATUS(EFIAPI* Set16Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT16 Value);
    EFI_STATUS(EFIAPI* Set32Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT32 Value);
    EFI_STATUS(EFIAPI* Set64Ex)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT64 Value);
    EFI_STATUS(EFIAPI* SetPtrEx)
    (IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer);
    EFI_STATUS(EFIAPI* SetBoolEx)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN BOOLEAN Value);

    // The function runs when the token is set; CancelCallback needs the same GUID, token and
    // function to find the registration.
    EFI_STATUS(EFIAPI* CallbackOnSet)
    (IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PROTOCOL_CALLBACK CallBackFunction);
    EFI_STATUS(EFIAPI* CancelCallback)
    (IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PROTOCOL_CALLBACK CallBackFunction);
    // Start with *TokenNumber at 0 and pass each result back in to walk the tokens of one space.
    EFI_STATUS(EFIAPI* GetNextToken)(IN CONST EFI_GUID* Guid OPTIONAL, IN OUT UINTN* TokenNumber);
    EFI_STATUS(EFIAPI* GetNextTokenSpace)(IN OUT CONST EFI_GUID** Guid);
};
// 1 SetSku, 7 + 7 getters, 6 + 6 setters and 4 others make 31 slots of 8 bytes.
static_assert(sizeof(PCD_PROTOCOL) == 31 * 8);
static_assert(offsetof(PCD_PROTOCOL, Get16) == 2 * 8);
static_assert(offsetof(PCD_PROTOCOL, Get32) == 3 * 8);
static_assert(offsetof(PCD_PROTOCOL, GetPtr) == 5 * 8);
// Slots 0 to 14 hold SetSku and both getter groups, so Set8 is 15, Set16 is 16 and Set32 is 17. A
// slot lost among the getters would show here.
static_assert(offsetof(PCD_PROTOCOL, Set32) == 17 * 8);

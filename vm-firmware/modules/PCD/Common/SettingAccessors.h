// The typed gets and sets both build-setting services publish in their protocols and PPIs (by token number
// and by token-space GUID and number, of 8, 16, 32 and 64 bits, BOOLEAN, pointer and size), written once over
// each service's own workers. `Workers` gives:
//   static VOID* Get(UINTN TokenNumber, UINTN Size);   // the value of that size (0: a pointer), or NULL
//   static UINTN Size(UINTN TokenNumber);
//   static UINTN ExToken(const EFI_GUID* Guid, UINTN ExTokenNumber);   // the token behind a GUID and number
//   static EFI_STATUS Set(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType);
//   static EFI_STATUS ExSet(const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN* Size,
//                           BOOLEAN PtrType);
// A BOOLEAN is read and written as one byte; a token without a value of the asked size reads as 0.
#pragma once

#include "Library/BaseMemoryLib.h"

template <typename Workers> struct SettingAccessors {
    template <typename T> static T EFIAPI Get(IN UINTN TokenNumber) {
        const VOID* Value = Workers::Get(TokenNumber, sizeof(T));
        T Result{};
        if (Value != NULL) {
            CopyMem(&Result, Value, sizeof(T));
        }
        return Result;
    }
    template <typename T> static T EFIAPI GetEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return Get<T>(Workers::ExToken(Guid, ExTokenNumber));
    }
    static BOOLEAN EFIAPI GetBool(IN UINTN TokenNumber) { return Get<UINT8>(TokenNumber); }
    static BOOLEAN EFIAPI GetBoolEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return GetEx<UINT8>(Guid, ExTokenNumber);
    }
    static VOID* EFIAPI GetPtr(IN UINTN TokenNumber) { return Workers::Get(TokenNumber, 0); }
    static VOID* EFIAPI GetPtrEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return Workers::Get(Workers::ExToken(Guid, ExTokenNumber), 0);
    }
    static UINTN EFIAPI GetSize(IN UINTN TokenNumber) { return Workers::Size(TokenNumber); }
    static UINTN EFIAPI GetSizeEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return Workers::Size(Workers::ExToken(Guid, ExTokenNumber));
    }

    template <typename T> static EFI_STATUS EFIAPI Set(IN UINTN TokenNumber, IN T Value) {
        UINTN Size = sizeof(T);
        return Workers::Set(TokenNumber, &Value, &Size, FALSE);
    }
    template <typename T>
    static EFI_STATUS EFIAPI SetEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber, IN T Value) {
        UINTN Size = sizeof(T);
        return Workers::ExSet(Guid, ExTokenNumber, &Value, &Size, FALSE);
    }
    static EFI_STATUS EFIAPI SetBool(IN UINTN TokenNumber, IN BOOLEAN Value) {
        return Set<UINT8>(TokenNumber, Value);
    }
    static EFI_STATUS EFIAPI SetBoolEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber, IN BOOLEAN Value) {
        return SetEx<UINT8>(Guid, ExTokenNumber, Value);
    }
    static EFI_STATUS EFIAPI SetPtr(IN UINTN TokenNumber, IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer) {
        return Workers::Set(TokenNumber, Buffer, SizeOfBuffer, TRUE);
    }
    static EFI_STATUS EFIAPI SetPtrEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber,
                                      IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer) {
        return Workers::ExSet(Guid, ExTokenNumber, Buffer, SizeOfBuffer, TRUE);
    }
};

// The typed gets and sets both build-setting services publish in their protocols and PPIs (by token number
// and by token-space GUID and number, of 8, 16, 32 and 64 bits, BOOLEAN, pointer and size), written once over
// each service's own workers:
//   Worker         the value of a token of that size (0: a pointer), or NULL;
//   SizeOf         the size a get of the token reports;
//   ExToken        the token behind a token-space GUID and number;
//   SetWorker      a set of the token, ExSetWorker one by GUID and number (PtrType: a pointer set).
// A BOOLEAN is read and written as one byte; a token without a value of the asked size reads as 0.
#pragma once

#include "Library/BaseMemoryLib.h"

template <VOID* (*Worker)(UINTN TokenNumber, UINTN Size), UINTN (*SizeOf)(UINTN TokenNumber),
          UINTN (*ExToken)(const EFI_GUID* Guid, UINTN ExTokenNumber),
          EFI_STATUS (*SetWorker)(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType),
          EFI_STATUS (*ExSetWorker)(const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN* Size,
                                    BOOLEAN PtrType)>
struct SettingAccessors {
    template <typename T> static T EFIAPI Get(IN UINTN TokenNumber) {
        const VOID* Value = Worker(TokenNumber, sizeof(T));
        T Result{};
        if (Value != NULL) {
            CopyMem(&Result, Value, sizeof(T));
        }
        return Result;
    }
    template <typename T> static T EFIAPI GetEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return Get<T>(ExToken(Guid, ExTokenNumber));
    }
    static BOOLEAN EFIAPI GetBool(IN UINTN TokenNumber) { return Get<UINT8>(TokenNumber); }
    static BOOLEAN EFIAPI GetBoolEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return GetEx<UINT8>(Guid, ExTokenNumber);
    }
    static VOID* EFIAPI GetPtr(IN UINTN TokenNumber) { return Worker(TokenNumber, 0); }
    static VOID* EFIAPI GetPtrEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return Worker(ExToken(Guid, ExTokenNumber), 0);
    }
    static UINTN EFIAPI GetSize(IN UINTN TokenNumber) { return SizeOf(TokenNumber); }
    static UINTN EFIAPI GetSizeEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber) {
        return SizeOf(ExToken(Guid, ExTokenNumber));
    }

    template <typename T> static EFI_STATUS EFIAPI Set(IN UINTN TokenNumber, IN T Value) {
        UINTN Size = sizeof(T);
        return SetWorker(TokenNumber, &Value, &Size, FALSE);
    }
    template <typename T>
    static EFI_STATUS EFIAPI SetEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber, IN T Value) {
        UINTN Size = sizeof(T);
        return ExSetWorker(Guid, ExTokenNumber, &Value, &Size, FALSE);
    }
    static EFI_STATUS EFIAPI SetBool(IN UINTN TokenNumber, IN BOOLEAN Value) {
        return Set<UINT8>(TokenNumber, Value);
    }
    static EFI_STATUS EFIAPI SetBoolEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber, IN BOOLEAN Value) {
        return SetEx<UINT8>(Guid, ExTokenNumber, Value);
    }
    static EFI_STATUS EFIAPI SetPtr(IN UINTN TokenNumber, IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer) {
        return SetWorker(TokenNumber, Buffer, SizeOfBuffer, TRUE);
    }
    static EFI_STATUS EFIAPI SetPtrEx(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber,
                                      IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer) {
        return ExSetWorker(Guid, ExTokenNumber, Buffer, SizeOfBuffer, TRUE);
    }
};

// SealedBoxService: the SMM lock box. The library part keeps the boxes in SMRAM and publishes their queue;
// the handler serves the communication commands.
#pragma once

#include "Guid/SealedBox.h"
#include "Uefi/UefiSpec.h"

// Set at SMM ready-to-lock by the driver: the boxes can no longer be saved, updated or changed.
extern BOOLEAN mLocked;

// --- The library part (SealedBoxLib.cpp) ---
EFI_STATUS EFIAPI SealedBoxServiceMmConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI SealedBoxServiceMmDestructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
RETURN_STATUS EFIAPI SaveLockBox(IN CONST EFI_GUID* Guid, IN VOID* Buffer, IN UINTN Length);
RETURN_STATUS EFIAPI UpdateLockBox(IN CONST EFI_GUID* Guid, IN UINTN Offset, IN VOID* Buffer,
                                   IN UINTN Length);
// Buffer and Length both NULL: in place.
RETURN_STATUS EFIAPI RestoreLockBox(IN CONST EFI_GUID* Guid, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL);
RETURN_STATUS EFIAPI SetLockBoxAttributes(IN CONST EFI_GUID* Guid, IN UINT64 Attributes);
RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace();

// --- The communication handler (SealedBoxHandler.cpp) ---
EFI_STATUS EFIAPI SealedBoxServiceHandler(IN EFI_HANDLE DispatchHandle, IN CONST VOID* Context OPTIONAL,
                                          IN OUT VOID* CommBuffer OPTIONAL,
                                          IN OUT UINTN* CommBufferSize OPTIONAL);

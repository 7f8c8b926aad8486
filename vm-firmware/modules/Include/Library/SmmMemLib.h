// The check an SMM handler applies to a communication buffer and to every address range a request names:
// never SMRAM, never past the processor's address space, and after SMM ready-to-lock only memory that the
// memory map captured at End of DXE gives to communication. Each SMM driver that links it keeps its own
// captured state.
#pragma once

#include "Uefi/UefiSpec.h"

// Part of the driver's entry: reads the SMRAM ranges and the address limit, and registers the End-of-DXE
// capture and the ready-to-lock notification.
EFI_STATUS EFIAPI SmmMemLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
// Undoes the constructor when the driver's entry fails: frees the captured copies and cancels the
// notifications.
EFI_STATUS EFIAPI SmmMemLibDestructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);

// TRUE when [Buffer, Buffer + Length) may be used for communication with code outside SMM.
BOOLEAN EFIAPI SmmIsBufferOutsideSmmValid(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length);

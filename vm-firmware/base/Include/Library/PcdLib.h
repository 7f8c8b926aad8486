// Build settings read and written by token number through the PCD protocol, located on first use.
#pragma once

#include "Protocol/Pcd.h"

PCD_PROTOCOL* EFIAPI PcdServiceLocate();
BOOLEAN EFIAPI LibPcdGetBool(IN UINTN TokenNumber);
UINT16 EFIAPI LibPcdGet16(IN UINTN TokenNumber);
UINT32 EFIAPI LibPcdGet32(IN UINTN TokenNumber);
UINT64 EFIAPI LibPcdGet64(IN UINTN TokenNumber);
VOID* EFIAPI LibPcdGetPtr(IN UINTN TokenNumber);
RETURN_STATUS EFIAPI LibPcdSet32(IN UINTN TokenNumber, IN UINT32 Value);

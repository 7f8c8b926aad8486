// Memory fill, copy and compare, GUID helpers and the 8-bit checksum.
#pragma once

#include "Uefi/UefiBaseType.h"

VOID* EFIAPI ZeroMem(OUT VOID* Buffer, IN UINTN Length);
VOID* EFIAPI SetMem(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value);
VOID* EFIAPI SetMem16(OUT VOID* Buffer, IN UINTN Length, IN UINT16 Value);
// Handles overlapping ranges in either direction.
VOID* EFIAPI CopyMem(OUT VOID* DestinationBuffer, IN CONST VOID* SourceBuffer, IN UINTN Length);
// Destination byte minus Source byte at the first difference (bytes unsigned), 0 when equal.
INTN EFIAPI CompareMem(IN CONST VOID* DestinationBuffer, IN CONST VOID* SourceBuffer, IN UINTN Length);
BOOLEAN EFIAPI IsZeroBuffer(IN CONST VOID* Buffer, IN UINTN Length);
// Plain byte fill without checks.
VOID* EFIAPI FillBytes(OUT VOID* Buffer, IN UINTN Length, IN UINT8 Value);

BOOLEAN EFIAPI CompareGuid(IN CONST GUID* Guid1, IN CONST GUID* Guid2);
GUID* EFIAPI GuidCopy(OUT GUID* DestinationGuid, IN CONST GUID* SourceGuid);
// The first 16-byte slot of Buffer (counted from Buffer) that holds Guid, or NULL.
VOID* EFIAPI GuidScan(IN CONST VOID* Buffer, IN UINTN Length, IN CONST GUID* Guid);

// The byte that makes the 8-bit sum of the buffer zero.
UINT8 EFIAPI CheckSum8Compute(IN CONST UINT8* Buffer, IN UINTN Length);

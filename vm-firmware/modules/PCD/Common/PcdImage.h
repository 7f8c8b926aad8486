// The build-setting database image as both services read it: the checks an image must pass before it is
// taken, token words and sizes, names, and SKU delta records. Every function works on the database it is
// given, so that the PEI service (one database) and the DXE service (a PEI and a DXE half) share them.
#pragma once

#include "Guid/BuildSettingDatabase.h"
#include "Ppi/Pcd.h"

// Little-endian fields of an image at any alignment.
UINT16 Read16(const UINT8* Bytes, UINT64 Offset);
UINT32 Read32(const UINT8* Bytes, UINT64 Offset);
UINT64 Read64(const UINT8* Bytes, UINT64 Offset);

UINT8* DatabaseBytes(PcdImageHeader* Database);
// The image header and tables lie inside the image, every token's storage inside the database, every Ex map
// entry and string reference inside its table: TRUE when the image can be taken.
BOOLEAN ImageCheck(const UINT8* Image, UINTN SectionSize);

// Token words (local token numbers from 1) and what they say.
UINT32 TokenWordGet(PcdImageHeader* Database, UINTN TokenNumber);
UINTN PlainTokenCount(PcdImageHeader* Database);
// The size-table pair of a pointer-size token.
PcdSizeEntry* SizeEntryGet(PcdImageHeader* Database, UINTN TokenNumber);
// The size a get of the local token reports: its size code, or the size-table pair's current size (the
// maximum for VPD settings).
UINTN TokenSizeGet(PcdImageHeader* Database, UINTN TokenNumber);
// Sets a pointer-size token's current size: FALSE (and *Size the maximum) when the size is above it.
BOOLEAN CurrentSizeSet(PcdImageHeader* Database, UINTN TokenNumber, UINTN* Size);
// "Space.Name" of the local token (or "Space" alone) in new pool memory; NULL when the image has no names.
CHAR8* PcdNameGet(PcdImageHeader* Database, UINTN TokenNumber, BOOLEAN SpaceOnly);

// The data length of the section whose data starts at Data (either header form).
UINTN SectionDataSize(const UINT8* Data);
// Applies the delta record of the SKU (second field 0) found behind the image in Section to the live
// database; FALSE when there is none.
BOOLEAN SkuDeltaApply(PcdImageHeader* Database, const UINT8* Section, UINTN SectionSize, UINT64 SkuId);

// The Ex map and the GUID table of one database.
BOOLEAN GuidIndexGet(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN* Index);
PcdExMapEntry ExMapEntry(PcdImageHeader* Database, UINTN Entry);
// The local token of (GUID table index, Ex token number), or 0.
UINTN ExMapTokenFind(PcdImageHeader* Database, UINTN GuidIndex, UINTN ExTokenNumber);
// The GUID-table index of a token space and the first Ex map entry of it; FALSE when the space has none.
BOOLEAN ExMapFirstOf(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN* GuidIndex, UINTN* First);
// GetNextToken of a token space over one Ex map: 0 gives the space's first Ex token, a listed one the next
// (0 and EFI_NOT_FOUND after the last); a space or token the map does not have gives EFI_NOT_FOUND.
EFI_STATUS ExMapNextToken(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN* TokenNumber);
// The information record of a local token (type, size, full name).
VOID PcdInfoFill(PcdImageHeader* Database, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo);
// GetInfo of a token space over one Ex map: Ex token 0 gives the space's name alone.
EFI_STATUS ExMapInfoGet(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN ExTokenNumber,
                        EFI_PCD_INFO* PcdInfo);

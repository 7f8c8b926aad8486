// EarlySettingStore's private parts: the live database (the first PCD database HOB, found anew at every use),
// the token word decoding, the checks an image must pass before it is taken, and the services behind the
// PPIs.
#pragma once

#include "Guid/BuildSettingDatabase.h"
#include "Ppi/Pcd.h"

// The live database, or NULL (after the assertion) when there is none.
PcdImageHeader* DatabaseGet();
UINT8* DatabaseBytes(PcdImageHeader* Database);
// The image header and tables lie inside the image, every token's storage inside the database, every Ex map
// entry and string reference inside its table: TRUE when the image can be taken.
BOOLEAN ImageCheck(const UINT8* Image, UINTN SectionSize);

// Token words and what they say.
UINT32 TokenWordGet(PcdImageHeader* Database, UINTN TokenNumber);
BOOLEAN TokenNumberValid(PcdImageHeader* Database, UINTN TokenNumber); // asserts when not
UINTN PlainTokenCount(PcdImageHeader* Database);
UINTN PeiPcdGetSize(UINTN TokenNumber);
UINTN ExTokenNumberGet(const EFI_GUID* Guid, UINTN ExTokenNumber);
// The size-table pair of a pointer-size token.
PcdSizeEntry* SizeEntryGet(PcdImageHeader* Database, UINTN TokenNumber);
// Sets a pointer-size token's current size: FALSE (and *Size the maximum) when the size is above it.
BOOLEAN CurrentSizeSet(PcdImageHeader* Database, UINTN TokenNumber, UINTN* Size);
CHAR8* PcdNameGet(PcdImageHeader* Database, UINTN TokenNumber, BOOLEAN SpaceOnly);

// The data length of the section whose data starts at Data (either header form).
UINTN SectionDataSize(const UINT8* Data);
// The module's own file and its first raw section (the image with its SKU delta records).
BOOLEAN OwnSectionFind(VOID** Section, UINTN* Size);
// Applies the delta record of the SKU (second field 0) to the live database; FALSE when there is none.
BOOLEAN SkuDeltaApply(PcdImageHeader* Database, const UINT8* Section, UINTN SectionSize, UINT64 SkuId);

// The services.
VOID* GetWorker(UINTN TokenNumber, UINTN ExpectedSize);
EFI_STATUS SetWorker(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType);
EFI_STATUS ExSetWorker(const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType);
VOID CallbacksRun(UINTN TokenNumber, const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN Size);
// CallbackOnSet (Add) and CancelCallback.
EFI_STATUS CallbackRegistration(const EFI_GUID* Guid, UINTN TokenNumber, PCD_SET_CALLBACK Function,
                                BOOLEAN Add);

extern FullPcdPpi mPcdPpi;
extern EFI_PEI_PCD_PPI mPiPcdPpi;
extern PcdInfoPpi mPcdInfoPpi;
extern EFI_GET_PCD_INFO_PPI mPiPcdInfoPpi;

// EarlySettingStore's private parts: the live database (the first PCD database HOB, found anew at every use),
// the token word decoding, the checks an image must pass before it is taken, and the services behind the
// PPIs.
#pragma once

#include "PcdImage.h"
#include "Ppi/Pcd.h"

// The live database, or NULL (after the assertion) when there is none.
PcdImageHeader* DatabaseGet();

BOOLEAN TokenNumberValid(PcdImageHeader* Database, UINTN TokenNumber); // asserts when not
UINTN PeiPcdGetSize(UINTN TokenNumber);
UINTN ExTokenNumberGet(const EFI_GUID* Guid, UINTN ExTokenNumber);

// The module's own file and its first raw section (the image with its SKU delta records).
BOOLEAN OwnSectionFind(VOID** Section, UINTN* Size);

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

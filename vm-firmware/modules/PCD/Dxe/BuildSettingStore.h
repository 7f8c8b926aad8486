// BuildSettingStore's private parts: the database of two halves (the PEI database the PCD database HOB
// holds, and the module's own DXE image), the global token numbers over both, and the services behind the
// four protocols.
#pragma once

#include "Library/BaseLib.h"
#include "Library/TplLock.h"
#include "PcdImage.h"
#include "Protocol/DxePcd.h"

struct DxePcdDatabase {
    PcdImageHeader* PeiDb; // the first PCD database HOB's data, or an 80-byte zero header
    PcdImageHeader* DxeDb; // the pool copy of the DXE image with its zero-filled tail
    const UINT8* PeiAll;   // the second PCD database HOB's data: the whole PEI section (SKU deltas), or NULL
    UINTN PeiAllSize;
    const UINT8* DxeAll; // the raw section as read: the DXE image and its SKU delta records
    UINTN DxeAllSize;
};

// The counts derived once at entry.
struct DxePcdCounts {
    UINTN PeiLocal, DxeLocal, Total;
    UINTN PeiPlain, DxePlain; // local counts less the Ex counts
    UINTN TotalEx;
    BOOLEAN PeiDatabaseEmpty, PeiExMapEmpty, DxeExMapEmpty;
};

// One setting callback of a global token's list.
struct CallbackEntry {
    ListLink Node;
    PCD_PROTOCOL_CALLBACK CallbackFn;
};

extern DxePcdDatabase mPcdDatabase;
extern DxePcdCounts mPcdCounts;
extern ListLink* mCallbackFnTable; // one list head per global token, index token - 1
extern UINT64 mVpdBaseAddress;
extern TplLock mPcdDatabaseLock;

// A global token's half and local token number: FALSE for 0 and numbers above the total.
BOOLEAN TokenPlace(UINTN TokenNumber, PcdImageHeader** Database, UINTN* LocalToken);
// TRUE when the global token is a plain (non-Ex) token of either half.
BOOLEAN PlainTokenIs(UINTN TokenNumber);

UINTN DxePcdGetSize(UINTN TokenNumber);
VOID* GetWorker(UINTN TokenNumber, UINTN GetSize);
EFI_STATUS SetWorker(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType);
EFI_STATUS ExSetWorker(const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType);
// The global token of (GUID, Ex token number), or 0 (after the error line and the assertion).
UINTN GetExPcdTokenNumber(const EFI_GUID* Guid, UINTN ExTokenNumber);

// The callbacks of a global token, in registration order.
VOID InvokeCallbackOnSet(UINTN TokenNumber, const EFI_GUID* Guid, UINTN CallbackToken, VOID* Data,
                         UINTN Size);
EFI_STATUS CallbackRegistration(const EFI_GUID* Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK Function,
                                BOOLEAN Add);

// Patches the halves with the SKU's delta records (the PEI half only when asked and when the whole PEI
// section is at hand).
EFI_STATUS SkuUpdate(UINT64 SkuId, BOOLEAN IncludePei);
// Locks the variables of the read-only HII settings through the variable-lock protocol, when it is there.
VOID EFIAPI VariableLockNotify(IN EFI_EVENT Event, IN VOID* Context);

extern PCD_PROTOCOL mPcdInstance;
extern EFI_PCD_PROTOCOL mPiPcdInstance;
extern PCD_INFO_PROTOCOL mPcdInfoInstance;
extern EFI_GET_PCD_INFO_PROTOCOL mPiPcdInfoInstance;
VOID TokenSpaceListSet(const EFI_GUID** List);

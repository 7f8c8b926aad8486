// The protocols' functions: gets and sets by token and by GUID, callbacks, token and token-space
// enumeration over both halves, setting information, the one SKU change, and the variable locks.
#include "BuildSettingStore.h"
#include "SettingAccessors.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/VariableLock.h"

namespace {

// The entries point into the GUID tables of the two database halves and are not copies, so they
// stay usable only while those databases stay in place. TokenSpaceListSet supplies the array and
// clears the count and the flag, and TokenSpacesBuild fills it.
const EFI_GUID** mTokenSpaces; // built at the first GetNextTokenSpace
UINTN mTokenSpaceCount;
BOOLEAN mTokenSpacesBuilt;

// The shared typed gets and sets over this service's workers.
using Dxe = SettingAccessors<GetWorker, DxePcdGetSize, GetExPcdTokenNumber, SetWorker, ExSetWorker>;

VOID EFIAPI DxePcdSetSku(IN UINTN SkuId);
// Differs from the shared 16-bit setter only in asserting on the one control token. Where the
// assertion returns, the value still goes through the ordinary set path.
EFI_STATUS EFIAPI DxePcdSet16Ex(IN CONST EFI_GUID* Guid, IN UINTN ExTokenNumber, IN UINT16 Value) {
    if (CompareGuid(Guid, &gBuildSettingControlTokenSpaceGuid) &&
        ExTokenNumber == PCD_CONTROL_DEFAULT_STORE_ID) {
        // The default-store identifier is chosen in PEI; DXE has no default-store callback of its own.
        ASSERT(FALSE);
    }
    return Dxe::SetEx<UINT16>(Guid, ExTokenNumber, Value);
}
// Registering and unregistering share one worker, and the last argument tells it which of the two
// is wanted.
EFI_STATUS EFIAPI DxeRegisterCallBackOnSet(IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber,
                                           IN PCD_PROTOCOL_CALLBACK CallBackFunction) {
    return CallbackRegistration(Guid, TokenNumber, CallBackFunction, TRUE);
}
EFI_STATUS EFIAPI DxeUnRegisterCallBackOnSet(IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber,
                                             IN PCD_PROTOCOL_CALLBACK CallBackFunction) {
    return CallbackRegistration(Guid, TokenNumber, CallBackFunction, FALSE);
}

// With no GUID this walks only the tokens that need none. Numbers run PEI plain, PEI with GUID,
// DXE plain, and the walk jumps the middle range. With PeiPlain 3, PeiLocal 5 and DxePlain 2,
// starting from 0 gives 1, 2, 3, 6, 7, then 0 with EFI_NOT_FOUND.
EFI_STATUS EFIAPI DxePcdGetNextToken(IN CONST EFI_GUID* Guid OPTIONAL, IN OUT UINTN* TokenNumber) {
    const DxePcdCounts& Counts = mPcdCounts;
    if (Guid == NULL) {
        const UINTN Current = *TokenNumber;
        const UINTN DxeLast = Counts.PeiLocal + Counts.DxePlain;
        // A start inside the skipped range or past the last DXE plain token is refused and the
        // caller's number is left as it was. With the counts above, 4, 5 and 8 are refused. This
        // also keeps the increment below from wrapping.
        if ((Current > Counts.PeiPlain && Current <= Counts.PeiLocal) || Current > DxeLast) {
            return EFI_NOT_FOUND;
        }
        UINTN Next = Current + 1;
        if (Next > Counts.PeiPlain && Next <= Counts.PeiLocal) {
            if (Counts.DxePlain == 0) {
                *TokenNumber = 0;
                return EFI_NOT_FOUND;
            }
            Next = Counts.PeiLocal + 1;
        }
        // Reached after the last plain token, and also at once when neither half has a plain
        // token. Writing 0 puts the caller back at the start of the walk.
        if (Next > DxeLast) {
            *TokenNumber = 0;
            return EFI_NOT_FOUND;
        }
        *TokenNumber = Next;
        return EFI_SUCCESS;
    }
    if (Counts.PeiExMapEmpty && Counts.DxeExMapEmpty) {
        return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = EFI_NOT_FOUND;
    if (!Counts.PeiExMapEmpty) {
        Status = ExMapNextToken(mPcdDatabase.PeiDb, Guid, TokenNumber);
        if (Status == EFI_SUCCESS) {
            return Status;
        }
    }
    // A space's PEI tokens are followed by its DXE ones: the PEI search leaves 0 after its last.
    if (!Counts.DxeExMapEmpty) {
        // This search continues from whatever number the PEI search left, and its status replaces
        // the PEI one, so the DXE half has the last word on whether the walk goes on.
        Status = ExMapNextToken(mPcdDatabase.DxeDb, Guid, TokenNumber);
    }
    return Status;
}

// Compares GUID values and not pointers, because the same space can stand in both halves' tables
// at different addresses.
BOOLEAN TokenSpaceListed(const EFI_GUID* Guid) {
    for (UINTN Index = 0; Index < mTokenSpaceCount; ++Index) {
        if (CompareGuid(mTokenSpaces[Index], Guid)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Lists each token space once, in the order it first appears, PEI entries before DXE ones. Map
// entries in spaces A, B, A in PEI and B, C in DXE give A, B, C. The count must be 0 on entry, and
// TotalEx bounds the writes to the array.
VOID TokenSpacesBuild() {
    PcdImageHeader* Halves[] = {mPcdDatabase.PeiDb, mPcdDatabase.DxeDb};
    for (PcdImageHeader* Database : Halves) {
        const auto* Guids =
            reinterpret_cast<const EFI_GUID*>(DatabaseBytes(Database) + Database->GuidTableOffset);
        for (UINTN Entry = 0; Entry < Database->ExTokenCount && mTokenSpaceCount < mPcdCounts.TotalEx;
             ++Entry) {
            const EFI_GUID* Space = &Guids[ExMapEntry(Database, Entry).ExGuidIndex];
            if (!TokenSpaceListed(Space)) {
                mTokenSpaces[mTokenSpaceCount++] = Space;
            }
        }
    }
    mTokenSpacesBuilt = TRUE;
}

// A NULL *Guid starts the walk, and each later call finds the given GUID by value and hands back
// its successor, so a caller may pass its own copy. After the last space *Guid becomes NULL with
// EFI_NOT_FOUND; an unknown GUID gives the same status but leaves *Guid alone.
EFI_STATUS EFIAPI DxePcdGetNextTokenSpace(IN OUT CONST EFI_GUID** Guid) {
    // clang-format off
    ASSERT(Guid != ((void *) 0));
    // clang-format on
    if (Guid == NULL || (mPcdCounts.PeiExMapEmpty && mPcdCounts.DxeExMapEmpty)) {
        return EFI_NOT_FOUND;
    }
    if (!mTokenSpacesBuilt) {
        // clang-format off
        ASSERT(mTokenSpaces != ((void *) 0));
        // clang-format on
        if (mTokenSpaces == NULL) {
            return EFI_NOT_FOUND;
        }
        TokenSpacesBuild();
    }
    if (*Guid == NULL) {
        *Guid = mTokenSpaceCount != 0 ? mTokenSpaces[0] : NULL;
        return mTokenSpaceCount != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
    }
    for (UINTN Index = 0; Index < mTokenSpaceCount; ++Index) {
        if (!CompareGuid(mTokenSpaces[Index], *Guid)) {
            continue;
        }
        if (Index + 1 == mTokenSpaceCount) {
            *Guid = NULL;
            return EFI_NOT_FOUND;
        }
        *Guid = mTokenSpaces[Index + 1];
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeGetPcdInfoGetInfoEx(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber,
                                         OUT EFI_PCD_INFO* PcdInfo) {
    // clang-format off
    ASSERT(PcdInfo != ((void *) 0));
    // clang-format on
    if (PcdInfo == NULL) {
        return EFI_NOT_FOUND;
    }
    if (Guid == NULL) {
        // Token 0 names no setting, yet the query succeeds with a fixed answer of size 0 and no
        // name.
        if (TokenNumber == 0) {
            *PcdInfo = EFI_PCD_INFO{EFI_PCD_TYPE_8, 0, NULL};
            return EFI_SUCCESS;
        }
        PcdImageHeader* Database = NULL;
        UINTN Local = 0;
        // A token that belongs to a GUID space is refused here even when its local number is in
        // range; it has to be asked for by its GUID. The test comes first, so TokenPlace runs only
        // for plain tokens.
        if (!PlainTokenIs(TokenNumber) || !TokenPlace(TokenNumber, &Database, &Local)) {
            return EFI_NOT_FOUND;
        }
        PcdInfoFill(Database, Local, PcdInfo);
        return EFI_SUCCESS;
    }
    if (mPcdCounts.PeiExMapEmpty && mPcdCounts.DxeExMapEmpty) {
        return EFI_NOT_FOUND;
    }
    // The PEI half is asked first, so its answer wins if both halves map the same pair; any
    // failure there passes the question on to DXE.
    if (ExMapInfoGet(mPcdDatabase.PeiDb, Guid, TokenNumber, PcdInfo) == EFI_SUCCESS) {
        return EFI_SUCCESS;
    }
    return ExMapInfoGet(mPcdDatabase.DxeDb, Guid, TokenNumber, PcdInfo);
}
EFI_STATUS EFIAPI DxeGetPcdInfoGetInfo(IN UINTN TokenNumber, OUT EFI_PCD_INFO* PcdInfo) {
    return DxeGetPcdInfoGetInfoEx(NULL, TokenNumber, PcdInfo);
}
UINTN EFIAPI DxeGetPcdInfoGetSku() {
    return static_cast<UINTN>(mPcdDatabase.DxeDb->SystemSkuId);
}

// The identifier can leave 0 once, and only for a value in the DXE half's SKU table. After a
// successful change to 2, asking for 2 again returns quietly, while asking for 1 asserts and keeps
// 2.
VOID EFIAPI DxePcdSetSku(IN UINTN SkuId) {
    // This local hides the accessor alias of the same name for the rest of the function.
    PcdImageHeader* Dxe = mPcdDatabase.DxeDb;
    DEBUG((DEBUG_INFO, "BuildSettingStore - SkuId 0x%lx is to be set.\n", static_cast<UINT64>(SkuId)));
    if (SkuId == Dxe->SystemSkuId) {
        DEBUG((DEBUG_INFO, "BuildSettingStore - SkuId is same to current system Sku.\n"));
        return;
    }
    if (Dxe->SystemSkuId != 0) {
        DEBUG((DEBUG_ERROR, "BuildSettingStore - The SKU Id could be changed only once."));
        DEBUG((
            DEBUG_ERROR,
            "BuildSettingStore - The SKU Id was set to 0x%lx already, it could not be set to 0x%lx any more.",
            Dxe->SystemSkuId, static_cast<UINT64>(SkuId)));
        ASSERT(FALSE);
        return;
    }
    const UINT8* Bytes = DatabaseBytes(Dxe);
    // The table is a 64-bit count followed by that many 64-bit identifiers, so the identifier at
    // index 2 lies 8 + 16 = 24 bytes past the table's offset.
    const UINT64 SkuCount = Read64(Bytes, Dxe->SkuIdTableOffset);
    for (UINT64 Index = 0; Index < SkuCount; ++Index) {
        if (Read64(Bytes, Dxe->SkuIdTableOffset + 8 + Index * 8) != SkuId) {
            continue;
        }
        DEBUG((DEBUG_INFO, "BuildSettingStore - SkuId is found in SkuId table.\n"));
        // The identifier is recorded only after the update succeeds. A failed update leaves it at
        // 0, so a later call is not turned away by the once-only check.
        if (SkuUpdate(SkuId, TRUE) == EFI_SUCCESS) {
            Dxe->SystemSkuId = SkuId;
            DEBUG((DEBUG_INFO, "BuildSettingStore - Set current SKU Id to 0x%lx.\n",
                   static_cast<UINT64>(SkuId)));
            return;
        }
        break;
    }
    DEBUG((DEBUG_ERROR, "BuildSettingStore - Invalid input SkuId, the default SKU Id will be still used.\n"));
}

} // namespace

// Applies the SKU's differences to the PEI half, if asked for and if its full data is at hand, and
// then to the DXE half. A PEI failure returns before the DXE half is touched.
EFI_STATUS SkuUpdate(UINT64 SkuId, BOOLEAN IncludePei) {
    if (IncludePei && mPcdDatabase.PeiAll != NULL &&
        !SkuDeltaApply(mPcdDatabase.PeiDb, mPcdDatabase.PeiAll, mPcdDatabase.PeiAllSize, SkuId)) {
        return EFI_NOT_FOUND;
    }
    PcdImageHeader* Dxe = mPcdDatabase.DxeDb;
    // If the full DXE data ends where the image ends, rounded up to 8 bytes, no SKU data follows
    // it and there is nothing to apply. A Length of 0x105 rounds up to 0x108.
    if (mPcdDatabase.DxeAllSize == ((UINTN{Dxe->Length} + 7) & ~UINTN{7})) {
        return EFI_SUCCESS;
    }
    return SkuDeltaApply(Dxe, mPcdDatabase.DxeAll, mPcdDatabase.DxeAllSize, SkuId) ? EFI_SUCCESS
                                                                                   : EFI_NOT_FOUND;
}

// Walks every token of both halves and asks for a lock on each variable whose record calls for
// one. A call that comes before the protocol is installed returns without locking anything.
VOID EFIAPI VariableLockNotify(IN EFI_EVENT Event, IN VOID* Context) {
    (void)Event;
    (void)Context;
    VARIABLE_LOCK_PROTOCOL* VariableLock = NULL;
    if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gVariableLockProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&VariableLock)))) {
        return;
    }
    // Token numbers start at 1 and Total is itself a valid token, hence the inclusive bound.
    for (UINTN Token = 1; Token <= mPcdCounts.Total; ++Token) {
        PcdImageHeader* Database = NULL;
        UINTN Local = 0;
        TokenPlace(Token, &Database, &Local);
        const UINT32 Word = TokenWordGet(Database, Local);
        // The token word carries storage flags along with the record's offset. Only
        // variable-backed tokens have a PcdVariableRef at that offset, so the others must be
        // skipped before the copy.
        if ((Word & PCD_STORAGE_HII) == 0) {
            continue;
        }
        const UINT8* Bytes = DatabaseBytes(Database);
        PcdVariableRef Ref{};
        // Reserved is left out of the copy and keeps its zero from the initialiser. Copying bytes
        // also avoids relying on the record's alignment in the database.
        CopyMem(&Ref, Bytes + (Word & PCD_RECORD_OFFSET_MASK), sizeof(Ref) - sizeof(Ref.Reserved));
        // Bit 0 of Property marks the variables to be locked.
        if ((Ref.Property & 1) == 0) {
            continue;
        }
        // StringIndex is a byte offset into the string table, added before the cast, whereas
        // GuidTableIndex counts whole GUIDs and is added after it: index 2 lies 32 bytes into the
        // GUID table.
        const auto* Name =
            reinterpret_cast<const CHAR16*>(Bytes + Database->StringTableOffset + Ref.StringIndex);
        const auto* Guid =
            reinterpret_cast<const EFI_GUID*>(Bytes + Database->GuidTableOffset) + Ref.GuidTableIndex;
        // Tokens that share one variable each send their own request, since nothing here remembers
        // which names have been locked.
        const EFI_STATUS Status = VariableLock->RequestToLock(VariableLock, Name, Guid);
        ASSERT_EFI_ERROR(Status);
    }
}

// The token-space list's storage, allocated at entry.
VOID TokenSpaceListSet(const EFI_GUID** List) {
    // Clearing the count and the flag makes the next DxePcdGetNextTokenSpace fill the new array
    // from its start. The previous array is not freed here.
    mTokenSpaces = List;
    mTokenSpaceCount = 0;
    mTokenSpacesBuilt = FALSE;
}

// The initialisers are positional and must follow the protocol's member order. Entries of the same
// signature, such as the register and unregister pair, could be swapped without a compile error.
// DxePcdSet16Ex takes the place of the shared 16-bit setter.
PCD_PROTOCOL mPcdInstance = {DxePcdSetSku,
                             Dxe::Get<UINT8>,
                             Dxe::Get<UINT16>,
                             Dxe::Get<UINT32>,
                             Dxe::Get<UINT64>,
                             Dxe::GetPtr,
                             Dxe::GetBool,
                             Dxe::GetSize,
                             Dxe::GetEx<UINT8>,
                             Dxe::GetEx<UINT16>,
                             Dxe::GetEx<UINT32>,
                             Dxe::GetEx<UINT64>,
                             Dxe::GetPtrEx,
                             Dxe::GetBoolEx,
                             Dxe::GetSizeEx,
                             Dxe::Set<UINT8>,
                             Dxe::Set<UINT16>,
                             Dxe::Set<UINT32>,
                             Dxe::Set<UINT64>,
                             Dxe::SetPtr,
                             Dxe::SetBool,
                             Dxe::SetEx<UINT8>,
                             DxePcdSet16Ex,
                             Dxe::SetEx<UINT32>,
                             Dxe::SetEx<UINT64>,
                             Dxe::SetPtrEx,
                             Dxe::SetBoolEx,
                             DxeRegisterCallBackOnSet,
                             DxeUnRegisterCallBackOnSet,
                             DxePcdGetNextToken,
                             DxePcdGetNextTokenSpace};
// Here the typed gets and sets are the GUID forms only. They are the same functions as in the
// table above, so both protocols work on the same databases and callbacks.
EFI_PCD_PROTOCOL mPiPcdInstance = {
    DxePcdSetSku,       Dxe::GetEx<UINT8>,      Dxe::GetEx<UINT16>,       Dxe::GetEx<UINT32>,
    Dxe::GetEx<UINT64>, Dxe::GetPtrEx,          Dxe::GetBoolEx,           Dxe::GetSizeEx,
    Dxe::SetEx<UINT8>,  DxePcdSet16Ex,          Dxe::SetEx<UINT32>,       Dxe::SetEx<UINT64>,
    Dxe::SetPtrEx,      Dxe::SetBoolEx,         DxeRegisterCallBackOnSet, DxeUnRegisterCallBackOnSet,
    DxePcdGetNextToken, DxePcdGetNextTokenSpace};
// Both information tables share the GUID-taking query; only this one adds the form that takes a
// token number alone.
PCD_INFO_PROTOCOL mPcdInfoInstance = {DxeGetPcdInfoGetInfo, DxeGetPcdInfoGetInfoEx, DxeGetPcdInfoGetSku};
EFI_GET_PCD_INFO_PROTOCOL mPiPcdInfoInstance = {DxeGetPcdInfoGetInfoEx, DxeGetPcdInfoGetSku};

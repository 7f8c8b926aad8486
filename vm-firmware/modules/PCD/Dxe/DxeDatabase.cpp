// Getting and setting settings of both halves: the global token numbers, the storage kinds, the variables
// behind HII settings, the Ex look-up over both Ex maps, and the setting callbacks.
#include "BuildSettingStore.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiServiceTables.h"

DxePcdDatabase mPcdDatabase;
DxePcdCounts mPcdCounts;
ListLink* mCallbackFnTable;
UINT64 mVpdBaseAddress;
// Guards the live database and the callback lists. SetWorker and ExSetWorker run the callbacks
// before it is taken, because a callback may get or set settings and so take it itself.
TplLock mPcdDatabaseLock = TplLockInit(TPL_NOTIFY);

namespace {

constexpr UINT32 kNonVolatileBootRuntime = 7; // NV, BS and RT
constexpr UINTN kHiiRecordBytes = 17;         // the fields of an HII record the service reads

// What an HII setting's token word names: the variable, its vendor GUID, the default's place and the
// setting's reference record.
struct HiiSetting {
    // The three pointers lead into the database itself, while Ref is a copy of the record.
    const CHAR16* Name;
    const EFI_GUID* Guid;
    UINT8* Default;
    PcdVariableRef Ref;
};

// The record is copied out because it may lie at any alignment, and fields past the bytes read
// stay zero. With a string table at 0x400 and StringIndex 0x20 the name is at 0x420; with a GUID
// table at 0x300 and index 2 the GUID is at 0x320, 16 bytes an entry.
HiiSetting HiiSettingGet(PcdImageHeader* Database, UINT32 Word) {
    UINT8* Bytes = DatabaseBytes(Database);
    HiiSetting Setting{};
    CopyMem(&Setting.Ref, Bytes + (Word & PCD_RECORD_OFFSET_MASK), kHiiRecordBytes);
    Setting.Name =
        reinterpret_cast<const CHAR16*>(Bytes + Database->StringTableOffset + Setting.Ref.StringIndex);
    Setting.Guid =
        reinterpret_cast<const EFI_GUID*>(Bytes + Database->GuidTableOffset) + Setting.Ref.GuidTableIndex;
    // A string default takes one more step: DefaultValueOffset leads to a 32-bit string-table
    // offset, not to the value. If the field is 0x180, the word there is 0x40 and the table is at
    // 0x400, the default is at 0x440. Without the string bit it is at 0x180 directly.
    Setting.Default = (Word & PCD_STORAGE_STRING) != 0 ? Bytes + Database->StringTableOffset +
                                                             Read32(Bytes, Setting.Ref.DefaultValueOffset)
                                                       : Bytes + Setting.Ref.DefaultValueOffset;
    return Setting;
}

BOOLEAN HiiStorageIs(UINT32 Word) {
    return (Word & PCD_STORAGE_HII) != 0 ? TRUE : FALSE;
}

// An HII setting's value: the variable's bytes at the setting's offset copied over the default, when the
// variable is there and long enough. The variable is never created by a get.
VOID* HiiGet(PcdImageHeader* Database, UINTN LocalToken, UINT32 Word, UINTN GetSize) {
    const HiiSetting Setting = HiiSettingGet(Database, Word);
    // A first call with size 0 only asks for the length: an existing variable answers
    // EFI_BUFFER_TOO_SMALL and sets VariableSize.
    UINTN VariableSize = 0;
    EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16*>(Setting.Name),
                                         const_cast<EFI_GUID*>(Setting.Guid), NULL, &VariableSize, NULL);
    // A missing variable is an ordinary case. The default's place then serves as the value; it may
    // also hold what an earlier get copied there.
    if (Status == EFI_NOT_FOUND) {
        return Setting.Default;
    }
    if (Status != EFI_BUFFER_TOO_SMALL) {
        ASSERT(FALSE);
        return Setting.Default;
    }
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(VariableSize));
    // clang-format off
    ASSERT(Buffer != ((void *) 0));
    // clang-format on
    if (Buffer == NULL) {
        return Setting.Default;
    }
    Status = gRT->GetVariable(const_cast<CHAR16*>(Setting.Name), const_cast<EFI_GUID*>(Setting.Guid), NULL,
                              &VariableSize, Buffer);
    ASSERT_EFI_ERROR(Status);
    // The variable must reach the end of the setting: for Offset 4 and GetSize 4 it needs 8 bytes,
    // and with 6 the default's place stays untouched.
    if (!EFI_ERROR(Status) && Setting.Ref.Offset + GetSize <= VariableSize) {
        UINTN CopySize = GetSize;
        // Size 0 means a pointer get, which takes what there is up to the maximum. For Offset 8,
        // MaxSize 32 and a variable of 24 bytes, 16 bytes are copied. The test above has shown
        // that Offset is not past the end, so the subtraction cannot wrap.
        if (GetSize == 0) {
            CopySize = SizeEntryGet(Database, LocalToken)->MaxSize;
            if (CopySize > VariableSize - Setting.Ref.Offset) {
                CopySize = VariableSize - Setting.Ref.Offset;
            }
        }
        // The value goes into the database so that the returned pointer outlives Buffer; the next
        // get of this setting writes to the same place.
        CopyMem(Setting.Default, Buffer + Setting.Ref.Offset, CopySize);
    }
    PoolFree(Buffer);
    return Setting.Default;
}

// The variable a new HII setting value goes into. An existing variable grows to hold the setting; a new one
// takes the defaults of every HII setting of both halves that names it, then this value.
EFI_STATUS HiiVariableWrite(const HiiSetting& Setting, const VOID* Data, UINTN DataSize) {
    CHAR16* Name = const_cast<CHAR16*>(Setting.Name);
    EFI_GUID* Guid = const_cast<EFI_GUID*>(Setting.Guid);
    const UINTN Offset = Setting.Ref.Offset;
    UINTN Size = 0;
    EFI_STATUS Status = gRT->GetVariable(Name, Guid, NULL, &Size, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL) {
        // The variable never shrinks here. A setting of 8 bytes at offset 12 makes a 16-byte
        // variable 20 bytes long and leaves one of 64 bytes at 64. A gap opened by growing reads
        // as zero.
        const UINTN NewSize = Size > Offset + DataSize ? Size : Offset + DataSize;
        auto* Buffer = static_cast<UINT8*>(PoolAllocateZeroed(NewSize));
        // clang-format off
        ASSERT(Buffer != ((void *) 0));
        // clang-format on
        if (Buffer == NULL) {
            return EFI_OUT_OF_RESOURCES;
        }
        UINT32 Attributes = 0;
        // The current contents are read first so that the other settings sharing the variable keep
        // their bytes when the whole of it is written back.
        Status = gRT->GetVariable(Name, Guid, &Attributes, &Size, Buffer);
        ASSERT_EFI_ERROR(Status);
        CopyMem(Buffer + Offset, Data, DataSize);
        // Attributes in the setting's record win over those the variable has now; 0 in the record
        // keeps the variable's own.
        if (Setting.Ref.Attributes != 0) {
            Attributes = Setting.Ref.Attributes;
        }
        Status = gRT->SetVariable(Name, Guid, Attributes, NewSize, Buffer);
        PoolFree(Buffer);
        return Status;
    }
    // Only a variable that is known to be missing is created; any other error goes back to the
    // caller.
    if (Status != EFI_NOT_FOUND) {
        return Status;
    }
    // Every global token, each in its own half: the settings that share the variable.
    UINTN VariableSize = 0;
    // The first pass measures and the second allocates and fills. Settings of 4 bytes at offset 0
    // and 2 bytes at offset 8 make a variable of 10 bytes, with bytes 4 to 7 left zero.
    for (UINTN Pass = 0; Pass < 2; ++Pass) {
        UINT8* Buffer = NULL;
        if (Pass == 1) {
            Buffer = static_cast<UINT8*>(PoolAllocateZeroed(VariableSize));
            // clang-format off
            ASSERT(Buffer != ((void *) 0));
            // clang-format on
            if (Buffer == NULL) {
                return EFI_OUT_OF_RESOURCES;
            }
        }
        for (UINTN Token = 1; Token <= mPcdCounts.Total; ++Token) {
            PcdImageHeader* Database = NULL;
            UINTN Local = 0;
            // The result needs no test, as the loop stays within 1 to Total.
            TokenPlace(Token, &Database, &Local);
            const UINT32 Word = TokenWordGet(Database, Local);
            if (!HiiStorageIs(Word)) {
                continue;
            }
            const HiiSetting Other = HiiSettingGet(Database, Word);
            // The variable is the same only when both vendor GUID and name match. They are
            // compared by content, since each half has its own GUID and string tables and equal
            // entries lie at different addresses.
            if (!CompareGuid(Other.Guid, Setting.Guid) || WideStrCompare(Other.Name, Setting.Name) != 0) {
                continue;
            }
            const UINTN OtherSize = TokenSizeGet(Database, Local);
            if (Pass == 0) {
                VariableSize =
                    Other.Ref.Offset + OtherSize > VariableSize ? Other.Ref.Offset + OtherSize : VariableSize;
            } else {
                CopyMem(Buffer + Other.Ref.Offset, Other.Default, OtherSize);
            }
        }
        if (Pass == 1) {
            // The value set may be longer than the size the walk found (a pointer set of its maximum).
            if (Offset + DataSize > VariableSize) {
                Buffer = static_cast<UINT8*>(PoolReallocate(VariableSize, Offset + DataSize, Buffer));
                if (Buffer == NULL) {
                    return EFI_OUT_OF_RESOURCES;
                }
                VariableSize = Offset + DataSize;
            }
            // Must follow the walk, which has just put this setting's own default at the same
            // offset.
            CopyMem(Buffer + Offset, Data, DataSize);
            const UINT32 Attributes =
                Setting.Ref.Attributes != 0 ? Setting.Ref.Attributes : kNonVolatileBootRuntime;
            Status = gRT->SetVariable(Name, Guid, Attributes, VariableSize, Buffer);
            PoolFree(Buffer);
        }
    }
    return Status;
}

// The global token of a local token found in a half's Ex map, or 0.
UINTN HalfExLookup(PcdImageHeader* Database, UINTN FirstGlobal, const EFI_GUID* Guid, UINTN ExTokenNumber,
                   BOOLEAN* GuidKnown) {
    // ExMapTokenFind numbers tokens within its half, and FirstGlobal shifts that to a global
    // number: local token 3 of a half that starts at 11 becomes 13. GuidKnown lets the caller tell
    // an unknown token space from an unknown token, as both return 0.
    UINTN GuidIndex = 0;
    *GuidKnown = GuidIndexGet(Database, Guid, &GuidIndex);
    if (!*GuidKnown) {
        return 0;
    }
    const UINTN Local = ExMapTokenFind(Database, GuidIndex, ExTokenNumber);
    return Local != 0 ? Local + FirstGlobal - 1 : 0;
}

} // namespace

// With 10 PEI tokens, global token 10 is PEI token 10 and global token 11 is DXE token 1. On FALSE
// the two outputs are left as they were.
BOOLEAN TokenPlace(UINTN TokenNumber, PcdImageHeader** Database, UINTN* LocalToken) {
    if (TokenNumber == 0 || TokenNumber > mPcdCounts.Total) {
        return FALSE;
    }
    if (TokenNumber <= mPcdCounts.PeiLocal) {
        *Database = mPcdDatabase.PeiDb;
        *LocalToken = TokenNumber;
    } else {
        *Database = mPcdDatabase.DxeDb;
        *LocalToken = TokenNumber - mPcdCounts.PeiLocal;
    }
    return TRUE;
}

// In each half the plain tokens come first and the Ex tokens after them. With PeiLocal 10,
// PeiPlain 7 and DxePlain 15, the plain ones are 1 to 7 and 11 to 25, while 8 to 10 and those from
// 26 on are Ex.
BOOLEAN PlainTokenIs(UINTN TokenNumber) {
    return (TokenNumber >= 1 && TokenNumber <= mPcdCounts.PeiPlain) ||
                   (TokenNumber > mPcdCounts.PeiLocal &&
                    TokenNumber <= mPcdCounts.PeiLocal + mPcdCounts.DxePlain)
               ? TRUE
               : FALSE;
}

UINTN DxePcdGetSize(UINTN TokenNumber) {
    PcdImageHeader* Database = NULL;
    UINTN Local = 0;
    if (!TokenPlace(TokenNumber, &Database, &Local)) {
        ReportAssert(__FILE__, __LINE__, "TokenNumber + 1 < mPcdTotalTokenCount + 1");
        return 0;
    }
    return TokenSizeGet(Database, Local);
}

// Returns a pointer to the value where it is stored, not a copy, so a later set can change what
// the caller sees through it. GetSize is the token's exact size, or 0 for a pointer get. NULL
// means a token out of range or no value to point at.
VOID* GetWorker(UINTN TokenNumber, UINTN GetSize) {
    LockTake(&mPcdDatabaseLock);
    ASSERT(TokenNumber > 0);
    PcdImageHeader* Database = NULL;
    UINTN Local = 0;
    if (!TokenPlace(TokenNumber, &Database, &Local)) {
        ReportAssert(__FILE__, __LINE__, "TokenNumber + 1 < mPcdTotalTokenCount + 1");
        LockGive(&mPcdDatabaseLock);
        return NULL;
    }
    ASSERT(GetSize == TokenSizeGet(Database, Local) || GetSize == 0);
    UINT8* Bytes = DatabaseBytes(Database);
    const UINT32 Word = TokenWordGet(Database, Local);
    const UINT32 Offset = Word & PCD_RECORD_OFFSET_MASK;
    VOID* Value = NULL;
    switch (Word & PCD_STORAGE_MASK) {
    // The database holds only the setting's offset in the VPD region: 0x120 with a base of
    // 0xFF000000 gives 0xFF000120.
    case PCD_STORAGE_VPD:
        // clang-format off
        ASSERT(mVpdBaseAddress != 0);
        // clang-format on
        // Without a VPD region there is no value to point at.
        if (mVpdBaseAddress != 0) {
            Value = reinterpret_cast<VOID*>(static_cast<UINTN>(mVpdBaseAddress + Read32(Bytes, Offset)));
        }
        break;
    case PCD_STORAGE_HII:
    case PCD_STORAGE_HII | PCD_STORAGE_STRING:
        Value = HiiGet(Database, Local, Word, GetSize);
        break;
    // The token's place holds an offset into the string table, not the string.
    case PCD_STORAGE_STRING:
        Value = Bytes + Database->StringTableOffset + Read32(Bytes, Offset);
        break;
    case PCD_STORAGE_DATA:
        Value = Bytes + Offset;
        break;
    default:
        ASSERT(FALSE);
        break;
    }
    LockGive(&mPcdDatabaseLock);
    return Value;
}

// The size is checked first, then the callbacks of a plain token run, and only then is the lock
// taken and the value stored.
EFI_STATUS SetWorker(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType) {
    PcdImageHeader* Database = NULL;
    UINTN Local = 0;
    if (!TokenPlace(TokenNumber, &Database, &Local)) {
        ReportAssert(__FILE__, __LINE__, "TokenNumber + 1 < mPcdTotalTokenCount + 1");
        return EFI_NOT_FOUND;
    }
    const UINT32 Word = TokenWordGet(Database, Local);
    const BOOLEAN PointerToken = (Word & PCD_SIZE_CODE_MASK) == 0 ? TRUE : FALSE;
    if (PtrType) {
        // A pointer set may be shorter than the maximum. A longer one is refused and the caller
        // learns the limit: 100 bytes for a maximum of 64 returns with *Size 64 and nothing
        // stored.
        const UINTN MaxSize =
            PointerToken ? SizeEntryGet(Database, Local)->MaxSize : TokenSizeGet(Database, Local);
        if (*Size > MaxSize) {
            *Size = MaxSize;
            return EFI_INVALID_PARAMETER;
        }
    } else if (*Size != TokenSizeGet(Database, Local)) {
        // A typed set must match the size exactly, so a 2-byte set of a 4-byte setting is refused
        // rather than widened.
        return EFI_INVALID_PARAMETER;
    }
    // Ex tokens are left out because ExSetWorker has already called their callbacks, with the GUID
    // and Ex number; without this test they would run twice.
    if (PlainTokenIs(TokenNumber)) {
        InvokeCallbackOnSet(TokenNumber, NULL, TokenNumber, Data, *Size);
    }
    LockTake(&mPcdDatabaseLock);
    UINT8* Bytes = DatabaseBytes(Database);
    const UINT32 Offset = Word & PCD_RECORD_OFFSET_MASK;
    EFI_STATUS Status = EFI_SUCCESS;
    switch (Word & PCD_STORAGE_MASK) {
    case PCD_STORAGE_VPD:
        ASSERT(FALSE);
        Status = EFI_INVALID_PARAMETER;
        break;
    case PCD_STORAGE_STRING:
        // The new current size is recorded before the copy, so that a later size query agrees with
        // the bytes stored.
        if (PointerToken && !CurrentSizeSet(Database, Local, Size)) {
            Status = EFI_INVALID_PARAMETER;
        } else {
            CopyMem(Bytes + Database->StringTableOffset + Read32(Bytes, Offset), Data, *Size);
        }
        break;
    case PCD_STORAGE_HII:
    case PCD_STORAGE_HII | PCD_STORAGE_STRING:
        if (PointerToken && !CurrentSizeSet(Database, Local, Size)) {
            Status = EFI_INVALID_PARAMETER;
        } else {
            // The value goes to the variable only. The default's place in the database is not
            // written here; the next get refreshes it from the variable.
            Status = HiiVariableWrite(HiiSettingGet(Database, Word), Data, *Size);
        }
        break;
    case PCD_STORAGE_DATA:
        if (PointerToken) {
            if (!CurrentSizeSet(Database, Local, Size)) {
                Status = EFI_INVALID_PARAMETER;
            } else {
                CopyMem(Bytes + Offset, Data, *Size);
            }
        } else if (*Size == 1 || *Size == 2 || *Size == 4 || *Size == 8) {
            CopyMem(Bytes + Offset, Data, *Size);
        } else {
            ASSERT(FALSE);
            Status = EFI_NOT_FOUND;
        }
        break;
    default:
        ASSERT(FALSE);
        Status = EFI_NOT_FOUND;
        break;
    }
    LockGive(&mPcdDatabaseLock);
    return Status;
}

// The callbacks get the caller's own GUID and Ex number, not the global token, which is why they
// are called here and not left to SetWorker.
EFI_STATUS ExSetWorker(const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType) {
    const UINTN TokenNumber = GetExPcdTokenNumber(Guid, ExTokenNumber);
    if (TokenNumber == 0) {
        return EFI_NOT_FOUND;
    }
    InvokeCallbackOnSet(TokenNumber, Guid, ExTokenNumber, Data, *Size);
    return SetWorker(TokenNumber, Data, Size, PtrType);
}

// The PEI half is asked first, so a setting listed in both halves resolves to its PEI token. DXE
// results are shifted by PeiLocal.
UINTN GetExPcdTokenNumber(const EFI_GUID* Guid, UINTN ExTokenNumber) {
    BOOLEAN GuidKnown = FALSE;
    if (!mPcdCounts.PeiDatabaseEmpty) {
        const UINTN Token = HalfExLookup(mPcdDatabase.PeiDb, 1, Guid, ExTokenNumber, &GuidKnown);
        if (Token != 0) {
            return Token;
        }
    }
    const UINTN Token =
        HalfExLookup(mPcdDatabase.DxeDb, mPcdCounts.PeiLocal + 1, Guid, ExTokenNumber, &GuidKnown);
    if (!GuidKnown) {
        ReportAssert(__FILE__, __LINE__, "MatchGuid != ((void *) 0)");
    }
    if (Token != 0) {
        return Token;
    }
    DEBUG((DEBUG_ERROR, "%a: Failed to find PCD with GUID: %g and token number: %d\n", "GetExPcdTokenNumber",
           Guid, ExTokenNumber));
    ASSERT(FALSE);
    return 0;
}

// Runs before the value is stored, so a callback that gets the setting still reads the old one.
// Data is the setter's own buffer: what a callback changes in it is what gets stored.
VOID InvokeCallbackOnSet(UINTN TokenNumber, const EFI_GUID* Guid, UINTN CallbackToken, VOID* Data,
                         UINTN Size) {
    // Lists exist for the global tokens 1 .. total only.
    if (TokenNumber == 0 || TokenNumber > mPcdCounts.Total) {
        return;
    }
    ListLink* Head = &mCallbackFnTable[TokenNumber - 1];
    for (ListLink* Node = ListFirstNode(Head); !ListIsNull(Head, Node); Node = ListNextNode(Head, Node)) {
        // The list links the Node members; BASE_CR steps back from the link to the entry around
        // it.
        const auto* Entry = BASE_CR(Node, CallbackEntry, Node);
        Entry->CallbackFn(Guid, CallbackToken, Data, Size);
    }
}

// Without a GUID the number is already a global token; with one it is an Ex number and is
// translated first. Adding a function twice keeps a single entry and succeeds, while removing one
// that is not listed gives EFI_INVALID_PARAMETER.
EFI_STATUS CallbackRegistration(const EFI_GUID* Guid, UINTN TokenNumber, PCD_PROTOCOL_CALLBACK Function,
                                BOOLEAN Add) {
    if (Function == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    LockTake(&mPcdDatabaseLock);
    if (Guid != NULL) {
        TokenNumber = GetExPcdTokenNumber(Guid, TokenNumber);
    }
    // The table holds the global tokens 1 .. total: any other token has no list.
    if (TokenNumber == 0 || TokenNumber > mPcdCounts.Total) {
        LockGive(&mPcdDatabaseLock);
        return EFI_NOT_FOUND;
    }
    ListLink* Head = &mCallbackFnTable[TokenNumber - 1];
    CallbackEntry* Found = NULL;
    // Stops at the first match, which is the only one, as a function is added only when it is not
    // yet listed.
    for (ListLink* Node = ListFirstNode(Head); !ListIsNull(Head, Node) && Found == NULL;
         Node = ListNextNode(Head, Node)) {
        auto* Entry = BASE_CR(Node, CallbackEntry, Node);
        Found = Entry->CallbackFn == Function ? Entry : NULL;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    if (Add && Found == NULL) {
        auto* Entry = static_cast<CallbackEntry*>(PoolAllocate(sizeof(CallbackEntry)));
        // clang-format off
        ASSERT(Entry != ((void *) 0));
        // clang-format on
        if (Entry == NULL) {
            Status = EFI_OUT_OF_RESOURCES;
        } else {
            Entry->CallbackFn = Function;
            ListInsertTail(Head, &Entry->Node);
        }
    } else if (!Add) {
        if (Found == NULL) {
            Status = EFI_INVALID_PARAMETER;
        } else {
            // The entry is unlinked before it is freed, since unlinking uses the links stored
            // inside it.
            ListRemoveEntry(&Found->Node);
            PoolFree(Found);
        }
    }
    LockGive(&mPcdDatabaseLock);
    return Status;
}

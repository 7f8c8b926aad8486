// Getting and setting build settings in the live database, and the setting callbacks.
#include "EarlySettingStore.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiMemoryAllocationLib.h"
#include "Library/PeiServicesLib.h"
#include "Ppi/ReadOnlyVariable2.h"

namespace {

// Turns a token number into the address of its value, or writes a new value there, with the token
// word choosing the storage kind. A set checks the size, runs the callbacks, then stores; an Ex
// set first maps its GUID and number to a local token, runs the callbacks under the Ex identity
// and then joins the plain path. Callback slots live in a HOB of their own, eight per token, so a
// registration does not change the database.
constexpr UINTN kCallbackSlots = 8;

// An HII setting: the variable's bytes at the setting's offset over the default, when the variable is there
// and long enough; the default otherwise.
VOID* HiiGet(PcdImageHeader* Database, UINT32 Word, UINTN TokenNumber, UINTN ExpectedSize) {
    UINT8* Bytes = DatabaseBytes(Database);
    PcdVariableRef Ref{};
    CopyMem(&Ref, Bytes + (Word & PCD_RECORD_OFFSET_MASK), 17);
    const auto* Name = reinterpret_cast<const CHAR16*>(Bytes + Database->StringTableOffset + Ref.StringIndex);
    const auto* Guid =
        reinterpret_cast<const EFI_GUID*>(Bytes + Database->GuidTableOffset) + Ref.GuidTableIndex;
    // For a string the default's offset leads to a 32-bit offset into the string table; for data
    // it leads to the value itself.
    UINT8* Default = (Word & PCD_STORAGE_STRING) != 0
                         ? Bytes + Database->StringTableOffset + Read32(Bytes, Ref.DefaultValueOffset)
                         : Bytes + Ref.DefaultValueOffset;
    EFI_PEI_READ_ONLY_VARIABLE2_PPI* Variables = NULL;
    EFI_STATUS Status =
        PeiPpiLocate(&gEfiPeiReadOnlyVariable2PpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Variables));
    ASSERT_EFI_ERROR(Status);
    if (EFI_ERROR(Status)) {
        return Default;
    }
    UINTN VariableSize = 0;
    // Asks for the size only: with a zero size and no buffer, an existing variable answers
    // EFI_BUFFER_TOO_SMALL, and another answer means the default is used.
    Status = Variables->GetVariable(Variables, Name, Guid, NULL, &VariableSize, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return Default;
    }
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(VariableSize));
    ASSERT_EFI_ERROR(Buffer != NULL ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
    if (Buffer == NULL) {
        return Default;
    }
    Status = Variables->GetVariable(Variables, Name, Guid, NULL, &VariableSize, Buffer);
    ASSERT_EFI_ERROR(Status);
    // Offset 2 and size 2 need a variable of at least 4 bytes. With ExpectedSize 0 this still
    // ensures that the offset is not past the end, so the subtractions below cannot wrap.
    if (EFI_ERROR(Status) || Ref.Offset + ExpectedSize > VariableSize) {
        return Default;
    }
    UINTN CopySize = ExpectedSize;
    // Zero means the caller gave no size: the copy is then bounded by the setting's maximum and by
    // what the variable has after the offset.
    if (ExpectedSize == 0) {
        CopySize = SizeEntryGet(Database, TokenNumber)->MaxSize;
        if (CopySize > VariableSize - Ref.Offset) {
            CopySize = VariableSize - Ref.Offset;
        }
    }
    CopyMem(Default, Buffer + Ref.Offset, CopySize);
    return Default;
}

// Slots are laid out token by token, so token 3 starts at slot 16. TokenNumber must be at least 1,
// or the index wraps.
UINT64* CallbackSlots(UINTN TokenNumber) {
    auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gEarlySettingStoreFileGuid));
    ASSERT(Hob != NULL);
    return Hob != NULL ? reinterpret_cast<UINT64*>(Hob + 1) + (TokenNumber - 1) * kCallbackSlots : NULL;
}

} // namespace

VOID* GetWorker(UINTN TokenNumber, UINTN ExpectedSize) {
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL || !TokenNumberValid(Database, TokenNumber)) {
        return NULL;
    }
    ASSERT(ExpectedSize == PeiPcdGetSize(TokenNumber) || ExpectedSize == 0);
    UINT8* Bytes = DatabaseBytes(Database);
    const UINT32 Word = TokenWordGet(Database, TokenNumber);
    const UINT32 Offset = Word & PCD_RECORD_OFFSET_MASK;
    switch (Word & PCD_STORAGE_MASK) {
    case PCD_STORAGE_DATA:
        return Bytes + Offset;
    case PCD_STORAGE_STRING:
        return Bytes + Database->StringTableOffset + Read32(Bytes, Offset);
    case PCD_STORAGE_VPD: {
        // The VPD base is a setting too, so this calls itself for it; that setting must not be
        // stored as VPD, or the calls would not end. With a base of 0x900000 an offset of 0x10
        // gives 0x900010.
        const UINTN VpdToken = ExTokenNumberGet(&gBuildSettingControlTokenSpaceGuid, PCD_CONTROL_VPD_BASE);
        UINT64 VpdBaseAddress = 0;
        if (VpdToken != 0) {
            const auto* Base = static_cast<const UINT8*>(GetWorker(VpdToken, sizeof(UINT64)));
            if (Base != NULL) {
                CopyMem(&VpdBaseAddress, Base, sizeof(VpdBaseAddress));
            }
        }
        ASSERT(VpdBaseAddress != 0);
        return VpdBaseAddress != 0 ? reinterpret_cast<VOID*>(VpdBaseAddress + Read32(Bytes, Offset)) : NULL;
    }
    case PCD_STORAGE_HII:
    case PCD_STORAGE_HII | PCD_STORAGE_STRING:
        return HiiGet(Database, Word, TokenNumber, ExpectedSize);
    default:
        ASSERT(FALSE);
        return NULL;
    }
}

VOID CallbacksRun(UINTN TokenNumber, const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN Size) {
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL) {
        return;
    }
    if (Guid == NULL && !TokenNumberValid(Database, TokenNumber)) {
        return;
    }
    UINT64* Slots = CallbackSlots(TokenNumber);
    if (Slots == NULL) {
        return;
    }
    for (UINTN Slot = 0; Slot < kCallbackSlots; ++Slot) {
        // Cancelling leaves gaps, so an empty slot is skipped and does not end the loop. Each slot
        // is read just before its call, which lets a callback cancel itself.
        if (Slots[Slot] != 0) {
            reinterpret_cast<PCD_SET_CALLBACK>(Slots[Slot])(Guid, Guid != NULL ? ExTokenNumber : TokenNumber,
                                                            Data, Size);
        }
    }
}

EFI_STATUS SetWorker(UINTN TokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType) {
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL || !TokenNumberValid(Database, TokenNumber)) {
        return EFI_INVALID_PARAMETER;
    }
    const UINT32 Word = TokenWordGet(Database, TokenNumber);
    if (PtrType) {
        // A size code of 0 marks a setting with a size table entry; others get a maximum of 0.
        // With a maximum of 8, a request for 9 is refused and *Size comes back as 8.
        const UINTN Max = (Word & PCD_SIZE_CODE_MASK) == 0 ? SizeEntryGet(Database, TokenNumber)->MaxSize : 0;
        if (*Size > Max) {
            *Size = Max;
            return EFI_INVALID_PARAMETER;
        }
    } else if (*Size != PeiPcdGetSize(TokenNumber)) {
        return EFI_INVALID_PARAMETER;
    }
    // Callbacks of a plain setting run before the value is stored, even when storing then fails.
    if (TokenNumber <= PlainTokenCount(Database)) {
        // Ex settings are numbered after the plain ones and are left out here: ExSetWorker runs
        // theirs, and a second run would call them twice.
        CallbacksRun(TokenNumber, NULL, TokenNumber, Data, *Size);
    }
    UINT8* Bytes = DatabaseBytes(Database);
    const UINT32 Offset = Word & PCD_RECORD_OFFSET_MASK;
    switch (Word & PCD_STORAGE_MASK) {
    case PCD_STORAGE_STRING:
        // The size is recorded before the copy, so a refusal leaves the old bytes in place.
        if (!CurrentSizeSet(Database, TokenNumber, Size)) {
            return EFI_INVALID_PARAMETER;
        }
        CopyMem(Bytes + Database->StringTableOffset + Read32(Bytes, Offset), Data, *Size);
        break;
    case PCD_STORAGE_DATA:
        if (PtrType) {
            if (!CurrentSizeSet(Database, TokenNumber, Size)) {
                return EFI_INVALID_PARAMETER;
            }
            CopyMem(Bytes + Offset, Data, *Size);
            break;
        }
        switch (*Size) {
        case 1:
        case 2:
        case 4:
        case 8:
            CopyMem(Bytes + Offset, Data, *Size);
            break;
        default:
            ASSERT(FALSE);
            return EFI_NOT_FOUND;
        }
        break;
    case PCD_STORAGE_HII:
    case PCD_STORAGE_HII | PCD_STORAGE_STRING:
    case PCD_STORAGE_VPD:
        ASSERT(FALSE);
        return EFI_INVALID_PARAMETER;
    default:
        ASSERT(FALSE);
        return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
}

EFI_STATUS ExSetWorker(const EFI_GUID* Guid, UINTN ExTokenNumber, VOID* Data, UINTN* Size, BOOLEAN PtrType) {
    const UINTN TokenNumber = ExTokenNumberGet(Guid, ExTokenNumber);
    if (TokenNumber == 0) {
        return EFI_NOT_FOUND;
    }
    // Runs before SetWorker checks the size, so unlike a plain set, one with a wrong size still
    // reaches the callbacks.
    CallbacksRun(TokenNumber, Guid, ExTokenNumber, Data, *Size);
    return SetWorker(TokenNumber, Data, Size, PtrType);
}

EFI_STATUS CallbackRegistration(const EFI_GUID* Guid, UINTN TokenNumber, PCD_SET_CALLBACK Function,
                                BOOLEAN Add) {
    if (Function == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    PcdImageHeader* Database = DatabaseGet();
    if (Database == NULL) {
        return EFI_NOT_FOUND;
    }
    if (Guid != NULL) {
        TokenNumber = ExTokenNumberGet(Guid, TokenNumber);
        if (TokenNumber == 0) {
            return EFI_NOT_FOUND;
        }
    } else if (TokenNumber == 0 || TokenNumber > PlainTokenCount(Database)) {
        ReportAssert(__FILE__, __LINE__, "TokenNumber + 1 < (PeiNexTokenNumber + 1)");
        return EFI_INVALID_PARAMETER;
    }
    const UINT32 LocalTokenNumber = TokenWordGet(Database, TokenNumber);
    ASSERT((LocalTokenNumber & (0x8U << 28)) == 0);
    ASSERT((LocalTokenNumber & (0x4U << 28)) == 0);
    UINT64* Slots = CallbackSlots(TokenNumber);
    if (Slots == NULL) {
        return EFI_NOT_FOUND;
    }
    const UINT64 Wanted = reinterpret_cast<UINT64>(Function);
    for (UINTN Slot = 0; Slot < kCallbackSlots; ++Slot) {
        // One scan does both jobs: adding takes the first empty slot, cancelling clears the first
        // that holds Function. Adding does not look for duplicates, so a function added twice
        // needs two cancels.
        if (Slots[Slot] == (Add ? 0 : Wanted)) {
            Slots[Slot] = Add ? Wanted : 0;
            return EFI_SUCCESS;
        }
    }
    return Add ? EFI_OUT_OF_RESOURCES : EFI_INVALID_PARAMETER;
}

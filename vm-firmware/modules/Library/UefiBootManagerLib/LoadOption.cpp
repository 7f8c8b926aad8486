// Load options: the in-memory record, the EFI_LOAD_OPTION variables of the UEFI specification, the order
// variables, and numbering.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/VariablePolicy.h"

#include "InternalBm.h"

// Converts load options between LoadOptionRecord and their packed UEFI variables, and keeps the
// order variables in step with them. Reading goes from the name through VariableReadRaw and the
// layout checks to LoadOptionInit, which makes deep copies, so a record outlives the buffer it
// came from and is released with LoadOptionFree. Adding picks a number if needed, extends the
// order and then writes the option; deleting takes the number out of the order first. This table
// is indexed by option type, so its rows must follow the order of the LOAD_OPTION_TYPE values.
const BM_LOAD_OPTION_NAMES mBmLoadOptionNames[LoadOptionTypeMax] = {
    {u"Driver", u"DriverOrder"},
    {u"SysPrep", u"SysPrepOrder"},
    {u"Boot", u"BootOrder"},
    {u"PlatformRecovery", NULL},
};

namespace {

// Lowercase letters are refused, so "Boot001A" can name a load option and "Boot001a" cannot.
BOOLEAN IsUpperHexDigit(CHAR16 Character) {
    return (Character >= u'0' && Character <= u'9') || (Character >= u'A' && Character <= u'F');
}

// The description's size with its terminator, or 0 when the terminator does not lie inside the variable.
UINTN DescriptionSizeOf(CONST UINT8* Variable, UINTN VariableSize) {
    // The pointer serves only the alignment assertion; the characters are copied out one at a time
    // below.
    CONST CHAR16* String = reinterpret_cast<CONST CHAR16*>(Variable + LOAD_OPTION_HEADER_SIZE);
    // clang-format off
    ASSERT(((UINTN)String & 0x00000001) == 0);
    // clang-format on
    for (UINTN At = LOAD_OPTION_HEADER_SIZE; At + sizeof(CHAR16) <= VariableSize; At += sizeof(CHAR16)) {
        CHAR16 Character;
        CopyMem(&Character, Variable + At, sizeof(Character));
        if (Character == 0) {
            // For the text "Hi" after a 6-byte header the terminator is found at offset 10, and 10
            // + 2 - 6 gives 6 bytes: two characters and the terminator.
            return At + sizeof(CHAR16) - LOAD_OPTION_HEADER_SIZE;
        }
    }
    return 0;
}

// Reads a whole variable into new pool memory. Unlike ReadVariableAlloc, a failed allocation is reported
// as EFI_OUT_OF_RESOURCES instead of stopping the module, so that a caller tells a missing variable from
// one that could not be read for want of memory.
EFI_STATUS VariableReadRaw(CONST CHAR16* Name, CONST EFI_GUID* Guid, UINT8** Data, UINTN* Size) {
    *Data = NULL;
    *Size = 0;
    // A first call with size 0 makes GetVariable report the needed size through
    // EFI_BUFFER_TOO_SMALL.
    UINTN DataSize = 0;
    EFI_STATUS Status =
        gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), NULL, &DataSize, NULL);
    // Success with no buffer would mean there is no data, so it is reported as not found; other
    // failures pass through unchanged.
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return Status == EFI_SUCCESS ? EFI_NOT_FOUND : Status;
    }
    auto* Buffer = static_cast<UINT8*>(PoolAllocate(DataSize));
    if (Buffer == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // DataSize is passed again and updated by the call, so the size handed back is that of the
    // data read here.
    Status =
        gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), NULL, &DataSize, Buffer);
    if (EFI_ERROR(Status)) {
        PoolFree(Buffer);
        return Status;
    }
    *Data = Buffer;
    *Size = DataSize;
    return EFI_SUCCESS;
}

// Registers the lock-now policy of a platform-recovery option when the variable-policy protocol exists.
VOID PlatformRecoveryPolicyRegister(CONST CHAR16* Name) {
    VARIABLE_POLICY_PROTOCOL* Policy = NULL;
    // Without the protocol there is nothing to register with, and the option is still written by
    // the caller.
    if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gVariablePolicyProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&Policy))) ||
        Policy == NULL) {
        return;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    const UINTN NameSize = StrSize(Name);
    const UINTN TotalSize = sizeof(VARIABLE_POLICY_ENTRY) + NameSize;
    VARIABLE_POLICY_ENTRY* Entry = NULL;
    // The entry stores its total size in 16 bits, so a longer one cannot be described.
    if (TotalSize > 0xFFFF) {
        // clang-format off
        ASSERT(TotalSize <= ((UINT16)0xFFFF));
        // clang-format on
        Status = EFI_BUFFER_TOO_SMALL;
    } else {
        Entry = static_cast<VARIABLE_POLICY_ENTRY*>(PoolAllocateZeroed(TotalSize));
        if (Entry == NULL) {
            Status = EFI_OUT_OF_RESOURCES;
        }
    }
    if (Entry != NULL) {
        // The entry is one block: the fixed header, then the variable name with its terminator,
        // which OffsetToName points to. The size limits from 0 to MAX_UINT32 leave the variable's
        // size unrestricted.
        Entry->Version = VARIABLE_POLICY_ENTRY_REVISION;
        Entry->Size = static_cast<UINT16>(TotalSize);
        Entry->OffsetToName = sizeof(VARIABLE_POLICY_ENTRY);
        GuidCopy(&Entry->Namespace, &gEfiGlobalVariableGuid);
        Entry->MinSize = 0;
        Entry->MaxSize = MAX_UINT32;
        Entry->LockPolicyType = VARIABLE_POLICY_TYPE_LOCK_NOW;
        CopyMem(reinterpret_cast<UINT8*>(Entry) + sizeof(VARIABLE_POLICY_ENTRY), Name, NameSize);
        Status = Policy->RegisterVariablePolicy(Entry);
        PoolFree(Entry);
    }
    ASSERT_EFI_ERROR(Status);
}

} // namespace

// A variable that cannot be read becomes an empty list, so callers can search it without a special
// case and free it only when it is not NULL. The count is in numbers, not bytes: a 6-byte variable
// gives 3.
VOID BmOrderRead(IN CONST CHAR16* OrderName, OUT UINT16** Order, OUT UINTN* Count) {
    VOID* OptionOrder = NULL;
    UINTN OptionOrderSize = 0;
    if (EFI_ERROR(ReadGlobalVariableAlloc(OrderName, &OptionOrder, &OptionOrderSize))) {
        OptionOrder = NULL;
        OptionOrderSize = 0;
    }
    // clang-format off
    ASSERT((OptionOrder != ((void *) 0) && OptionOrderSize != 0) || (OptionOrder == ((void *) 0) && OptionOrderSize == 0));
    // clang-format on
    *Order = static_cast<UINT16*>(OptionOrder);
    *Count = OptionOrderSize / sizeof(UINT16);
}

// Number is wider than the entries, so a value above 0xFFFF is never found. An empty list may be
// NULL, as the loop then does not run.
BOOLEAN BmOrderContains(IN CONST UINT16* Order, IN UINTN Count, IN UINTN Number) {
    for (UINTN Index = 0; Index < Count; Index++) {
        if (Order[Index] == Number) {
            return TRUE;
        }
    }
    return FALSE;
}

// NameSize is in bytes, not characters. The number is padded to four digits: a boot option with
// number 0x12 becomes "Boot0012", the form that LoadOptionNameParse expects.
VOID EFIAPI LoadOptionVariableName(IN LOAD_OPTION_TYPE OptionType, IN UINTN OptionNumber, OUT CHAR16* Name,
                                   IN UINTN NameSize) {
    ASSERT(OptionType < LoadOptionTypeMax);
    WideFormat(Name, NameSize, u"%s%04x", mBmLoadOptionNames[OptionType].Prefix,
               static_cast<UINT32>(OptionNumber));
}

// Fills the record with its own copies of the description, path and optional data, so the caller
// keeps its buffers. The record is overwritten without being freed, so it must not still own
// memory from earlier use.
EFI_STATUS EFIAPI LoadOptionInit(OUT LoadOptionRecord* Option, IN UINTN OptionNumber,
                                 IN LOAD_OPTION_TYPE OptionType, IN UINT32 Attributes,
                                 IN CONST CHAR16* Description, IN CONST EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                 IN CONST UINT8* OptionalData OPTIONAL, IN UINT32 OptionalDataSize) {
    if (Option == NULL || Description == NULL || FilePath == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // Data and size must come together: a pointer with size 0 is refused just like a size without
    // a pointer.
    if ((OptionalData != NULL && OptionalDataSize == 0) || (OptionalData == NULL && OptionalDataSize != 0)) {
        return EFI_INVALID_PARAMETER;
    }
    if (static_cast<UINT32>(OptionType) >= LoadOptionTypeMax) {
        return EFI_INVALID_PARAMETER;
    }
    // Clearing first leaves pointers that are not yet set as NULL, which lets LoadOptionFree clean
    // up after a partial failure.
    ZeroMem(Option, sizeof(*Option));
    Option->OptionNumber = OptionNumber;
    Option->OptionType = OptionType;
    Option->Attributes = Attributes;
    Option->Description = static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Description), Description));
    Option->FilePath = DevicePathDuplicate(FilePath);
    if (OptionalData != NULL) {
        Option->OptionalData = static_cast<UINT8*>(PoolAllocateCopy(OptionalDataSize, OptionalData));
        Option->OptionalDataSize = OptionalDataSize;
    }
    if (Option->Description == NULL || Option->FilePath == NULL ||
        (OptionalData != NULL && Option->OptionalData == NULL)) {
        LoadOptionFree(Option);
        // LoadOptionFree leaves the freed pointers in place, so they are cleared here before the
        // caller gets the record back.
        ZeroMem(Option, sizeof(*Option));
        return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
}

// Frees what the record points to, not the record itself, which may be a global or an array
// element. The pointers are not reset, so the record must be cleared or refilled before it is
// freed again.
EFI_STATUS EFIAPI LoadOptionFree(IN LoadOptionRecord* Option) {
    if (Option == NULL) {
        return EFI_NOT_FOUND;
    }
    if (Option->Description != NULL) {
        PoolFree(Option->Description);
    }
    if (Option->FilePath != NULL) {
        PoolFree(Option->FilePath);
    }
    if (Option->OptionalData != NULL) {
        PoolFree(Option->OptionalData);
    }
    return EFI_SUCCESS;
}

// The array must be a pool block of its own, such as the one BootOptionsGet returns, since it is
// freed after its records.
EFI_STATUS EFIAPI LoadOptionArrayFree(IN LoadOptionRecord* Array, IN UINTN Count) {
    if (Array == NULL) {
        return EFI_NOT_FOUND;
    }
    for (UINTN Index = 0; Index < Count; Index++) {
        LoadOptionFree(&Array[Index]);
    }
    PoolFree(Array);
    return EFI_SUCCESS;
}

// Accepts a known prefix followed by exactly four uppercase hex digits and nothing more. Type and
// Number are written only on success.
BOOLEAN EFIAPI LoadOptionNameParse(IN CONST CHAR16* Name, OUT LOAD_OPTION_TYPE* Type OPTIONAL,
                                   OUT UINT16* Number OPTIONAL) {
    if (Name == NULL) {
        return FALSE;
    }
    for (UINT32 Kind = 0; Kind < LoadOptionTypeMax; Kind++) {
        CONST CHAR16* Prefix = mBmLoadOptionNames[Kind].Prefix;
        const UINTN PrefixLength = WideStrLength(Prefix);
        if (WideStrCompareN(Name, Prefix, PrefixLength) != 0) {
            continue;
        }
        CONST CHAR16* Digits = Name + PrefixLength;
        UINT16 Value = 0;
        UINTN Count = 0;
        // The terminator is not a hex digit, so a short name ends the loop before anything past
        // its end is read. For "001A" the value goes 0, 0, 1, 0x1A.
        for (; Count < 4 && IsUpperHexDigit(Digits[Count]); Count++) {
            Value = static_cast<UINT16>((Value << 4) | HexDigitValue(Digits[Count]));
        }
        // "BootOrder" fits the prefix "Boot" but stops at the O with no digits, and "Boot00012"
        // has a fifth character, so both are refused. Digits[4] is looked at only after four
        // digits were found.
        if (Count != 4 || Digits[4] != 0) {
            continue;
        }
        if (Type != NULL) {
            *Type = static_cast<LOAD_OPTION_TYPE>(Kind);
        }
        if (Number != NULL) {
            *Number = Value;
        }
        return TRUE;
    }
    return FALSE;
}

// Type and number are taken from the variable's name, as the stored data holds neither. On success
// the caller owns the record's allocations. A malformed variable gives EFI_INVALID_PARAMETER and
// an absent one EFI_NOT_FOUND, a difference BootOptionsGet depends on.
EFI_STATUS EFIAPI LoadOptionVariableRead(IN CONST CHAR16* VariableName, IN CONST EFI_GUID* VendorGuid,
                                         OUT LoadOptionRecord* Option) {
    LOAD_OPTION_TYPE Type = LoadOptionTypeBoot;
    UINT16 Number = 0;
    if (VariableName == NULL || VendorGuid == NULL || Option == NULL ||
        !LoadOptionNameParse(VariableName, &Type, &Number)) {
        return EFI_INVALID_PARAMETER;
    }
    UINT8* Variable = NULL;
    UINTN VariableSize = 0;
    EFI_STATUS Status = VariableReadRaw(VariableName, VendorGuid, &Variable, &VariableSize);
    if (EFI_ERROR(Status)) {
        return Status;
    }

    // The layout checks: every field, and every node of the path, must lie inside the variable.
    UINTN DescriptionSize = 0;
    UINT16 FilePathListLength = 0;
    // The checks build on each other: each one reads only what the previous ones have shown to lie
    // inside the variable.
    BOOLEAN Valid = VariableSize > LOAD_OPTION_HEADER_SIZE;
    if (Valid) {
        DescriptionSize = DescriptionSizeOf(Variable, VariableSize);
        Valid = DescriptionSize != 0;
    }
    if (Valid) {
        CopyMem(&FilePathListLength, Variable + 4, sizeof(FilePathListLength));
        // The subtraction cannot wrap, because the description was found to end inside the
        // variable. With 40 bytes, a 6-byte header and a 10-byte description, the path may take up
        // to 24 bytes.
        Valid = FilePathListLength != 0 &&
                FilePathListLength <= VariableSize - LOAD_OPTION_HEADER_SIZE - DescriptionSize;
    }
    // When an earlier check failed this address means nothing, and it is not used.
    CONST UINT8* Path = Variable + LOAD_OPTION_HEADER_SIZE + DescriptionSize;
    if (Valid) {
        Valid =
            BmDevicePathValid(reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(Path), FilePathListLength);
    }
    if (!Valid) {
        PoolFree(Variable);
        return EFI_INVALID_PARAMETER;
    }

    UINT32 Attributes = 0;
    CopyMem(&Attributes, Variable, sizeof(Attributes));
    // What follows the path is optional data. In a 40-byte variable with a 6-byte header, 10 bytes
    // of description and 20 of path, the offset is 36 and 4 bytes remain.
    const UINTN OptionalOffset = LOAD_OPTION_HEADER_SIZE + DescriptionSize + FilePathListLength;
    const UINT32 OptionalDataSize = static_cast<UINT32>(VariableSize - OptionalOffset);
    // An empty remainder is passed as NULL, because LoadOptionInit refuses a pointer with size 0.
    Status = LoadOptionInit(Option, Number, Type, Attributes,
                            reinterpret_cast<CONST CHAR16*>(Variable + LOAD_OPTION_HEADER_SIZE),
                            reinterpret_cast<CONST EFI_DEVICE_PATH_PROTOCOL*>(Path),
                            OptionalDataSize != 0 ? Variable + OptionalOffset : NULL, OptionalDataSize);
    // A record that cannot be copied for want of memory is reported as such; the variable itself is sound.
    if (Status != EFI_OUT_OF_RESOURCES) {
        ASSERT_EFI_ERROR(Status);
    }
    if (!EFI_ERROR(Status)) {
        // This has to follow LoadOptionInit, which clears the whole record.
        GuidCopy(&Option->VendorGuid, VendorGuid);
    }
    PoolFree(Variable);
    return Status;
}

// Writes only the option's own variable; the order variable is the business of
// LoadOptionVariableAdd. The number must already be assigned, and an existing variable of the same
// name is replaced.
EFI_STATUS EFIAPI LoadOptionVariableWrite(IN CONST LoadOptionRecord* Option) {
    if (Option == NULL || Option->OptionNumber >= LOAD_OPTION_NUMBER_UNASSIGNED || Option->FilePath == NULL ||
        static_cast<UINT32>(Option->OptionType) >= LoadOptionTypeMax) {
        return EFI_INVALID_PARAMETER;
    }
    // A missing description is stored as an empty string, which still takes the two bytes of its
    // terminator, as DescriptionSizeOf needs one to find.
    CONST CHAR16* Description = Option->Description != NULL ? Option->Description : u"";
    const UINTN DescriptionSize = StrSize(Description);
    const UINTN PathSize = DevicePathGetSize(Option->FilePath);
    // FilePathListLength has 16 bits: a longer path cannot be stored.
    if (PathSize == 0 || PathSize > MAX_UINT16) {
        return EFI_INVALID_PARAMETER;
    }
    const UINTN VariableSize =
        DescriptionSize + PathSize + Option->OptionalDataSize + LOAD_OPTION_HEADER_SIZE;
    auto* Variable = static_cast<UINT8*>(PoolAllocate(VariableSize));
    // clang-format off
    ASSERT(Variable != ((void *) 0));
    // clang-format on
    if (Variable == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    const UINT16 FilePathListLength = static_cast<UINT16>(PathSize);
    // The fields are packed without padding: 4 bytes of attributes, 2 bytes of path length, the
    // description, the path, then the optional data. LoadOptionVariableRead uses the same offsets.
    CopyMem(Variable, &Option->Attributes, sizeof(UINT32));
    CopyMem(Variable + 4, &FilePathListLength, sizeof(UINT16));
    CopyMem(Variable + LOAD_OPTION_HEADER_SIZE, Description, DescriptionSize);
    CopyMem(Variable + LOAD_OPTION_HEADER_SIZE + DescriptionSize, Option->FilePath, PathSize);
    if (Option->OptionalDataSize != 0) {
        CopyMem(Variable + LOAD_OPTION_HEADER_SIZE + DescriptionSize + PathSize, Option->OptionalData,
                Option->OptionalDataSize);
    }

    CHAR16 Name[BM_OPTION_NAME_SIZE / sizeof(CHAR16)];
    LoadOptionVariableName(Option->OptionType, Option->OptionNumber, Name, sizeof(Name));
    UINT32 Attributes = LOAD_OPTION_VARIABLE_ATTRIBUTES;
    if (Option->OptionType == LoadOptionTypePlatformRecovery) {
        PlatformRecoveryPolicyRegister(Name);
        Attributes = PLATFORM_RECOVERY_VARIABLE_ATTRIBUTES;
    }
    EFI_STATUS Status = gRT->SetVariable(Name, const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), Attributes,
                                         VariableSize, Variable);
    PoolFree(Variable);
    return Status;
}

// Appends the option's number to the end of its order variable and writes the option. Types after
// Boot are refused because platform recovery has no order variable.
EFI_STATUS EFIAPI LoadOptionVariableAdd(IN OUT LoadOptionRecord* Option) {
    if (Option == NULL || static_cast<UINT32>(Option->OptionType) > LoadOptionTypeBoot) {
        return EFI_INVALID_PARAMETER;
    }
    if (Option->OptionNumber == LOAD_OPTION_NUMBER_UNASSIGNED) {
        UINT16 Number = 0;
        EFI_STATUS Status = LoadOptionFreeNumberFind(Option->OptionType, &Number);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        // The chosen number is stored in the caller's record and stays there even if a later step
        // fails.
        Option->OptionNumber = Number;
    }
    // Order entries have 16 bits, so a larger number could not be stored in them.
    if (Option->OptionNumber > 0xFFFF) {
        return EFI_INVALID_PARAMETER;
    }
    CONST CHAR16* OrderName = mBmLoadOptionNames[Option->OptionType].Order;
    UINT16* Order = NULL;
    UINTN Count = 0;
    BmOrderRead(OrderName, &Order, &Count);
    // An option already in the order is left as it is: neither the order nor its own variable is
    // written.
    if (BmOrderContains(Order, Count, Option->OptionNumber)) {
        if (Order != NULL) {
            PoolFree(Order);
        }
        return EFI_ALREADY_STARTED;
    }
    auto* NewOrder = static_cast<UINT16*>(PoolAllocate((Count + 1) * sizeof(UINT16)));
    // clang-format off
    ASSERT(NewOrder != ((void *) 0));
    // clang-format on
    if (NewOrder == NULL) {
        if (Order != NULL) {
            PoolFree(Order);
        }
        return EFI_OUT_OF_RESOURCES;
    }
    if (Count != 0) {
        CopyMem(NewOrder, Order, Count * sizeof(UINT16));
    }
    // With the order {0, 2} and number 1, the new order is {0, 2, 1}, written as 6 bytes.
    NewOrder[Count] = static_cast<UINT16>(Option->OptionNumber);
    EFI_STATUS Status =
        gRT->SetVariable(const_cast<CHAR16*>(OrderName), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                         LOAD_OPTION_VARIABLE_ATTRIBUTES, (Count + 1) * sizeof(UINT16), NewOrder);
    PoolFree(NewOrder);
    if (Order != NULL) {
        PoolFree(Order);
    }
    if (!EFI_ERROR(Status)) {
        Status = LoadOptionVariableWrite(Option);
        // The order already names the option at this point, so a failed write is undone by taking
        // the number out again.
        if (EFI_ERROR(Status)) {
            LoadOptionVariableDelete(Option->OptionNumber, Option->OptionType);
        }
    }
    return Status;
}

// Drops the number from the order variable, if the type has one, and then deletes the option's
// variable. An option that is not in the order is still deleted.
EFI_STATUS EFIAPI LoadOptionVariableDelete(IN UINTN OptionNumber, IN LOAD_OPTION_TYPE OptionType) {
    if (static_cast<UINT32>(OptionType) >= LoadOptionTypeMax || OptionNumber > 0xFFFF) {
        return EFI_INVALID_PARAMETER;
    }
    if (OptionType != LoadOptionTypePlatformRecovery) {
        CONST CHAR16* OrderName = mBmLoadOptionNames[OptionType].Order;
        UINT16* Order = NULL;
        UINTN Count = 0;
        BmOrderRead(OrderName, &Order, &Count);
        for (UINTN Index = 0; Index < Count; Index++) {
            if (Order[Index] == OptionNumber) {
                // Closes the gap by moving the later entries down one place. Deleting 1 from {3,
                // 1, 4} moves one entry and writes {3, 4}; for the last entry nothing is moved.
                CopyMem(&Order[Index], &Order[Index + 1], (Count - Index - 1) * sizeof(UINT16));
                // When the only entry is removed the size is 0, which deletes the order variable.
                gRT->SetVariable(const_cast<CHAR16*>(OrderName),
                                 const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                                 LOAD_OPTION_VARIABLE_ATTRIBUTES, (Count - 1) * sizeof(UINT16), Order);
                break;
            }
        }
        if (Order != NULL) {
            PoolFree(Order);
        }
    }
    CHAR16 Name[BM_OPTION_NAME_SIZE / sizeof(CHAR16)];
    LoadOptionVariableName(OptionType, OptionNumber, Name, sizeof(Name));
    // Setting a variable with size 0 deletes it, and the status returned is that of this call.
    return gRT->SetVariable(Name, const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), 0, 0, NULL);
}

// Finds the first entry with the same type, attributes, description, path and optional data. The
// option number is not compared, so the same option stored under another number is found. The
// result is -1 when nothing matches.
INTN EFIAPI LoadOptionIndexFind(IN CONST LoadOptionRecord* Key, IN CONST LoadOptionRecord* Array,
                                IN UINTN Count) {
    if (Key == NULL || Array == NULL) {
        return -1;
    }
    const UINTN KeyPathSize = DevicePathGetSize(Key->FilePath);
    for (UINTN Index = 0; Index < Count; Index++) {
        CONST LoadOptionRecord* Entry = &Array[Index];
        if (Entry->OptionType != Key->OptionType || Entry->Attributes != Key->Attributes) {
            continue;
        }
        // Two missing descriptions count as equal, while one missing and one present do not; the
        // text is compared only when both exist.
        if ((Entry->Description == NULL) != (Key->Description == NULL) ||
            (Key->Description != NULL && WideStrCompare(Entry->Description, Key->Description) != 0)) {
            continue;
        }
        // The key's path is compared over its own size: an entry whose path is shorter is simply another
        // path (reading it over the key's size would run past its end).
        if (DevicePathGetSize(Entry->FilePath) < KeyPathSize ||
            CompareMem(Entry->FilePath, Key->FilePath, KeyPathSize) != 0) {
            continue;
        }
        // The sizes are compared first, so that the byte comparison stays inside both buffers.
        if (Entry->OptionalDataSize != Key->OptionalDataSize ||
            (Key->OptionalDataSize != 0 &&
             CompareMem(Entry->OptionalData, Key->OptionalData, Key->OptionalDataSize) != 0)) {
            continue;
        }
        return static_cast<INTN>(Index);
    }
    return -1;
}

// Returns the readable boot options in "BootOrder" sequence as one pool array, to be released with
// LoadOptionArrayFree. As a side effect, references to absent or malformed options are removed
// from the variable. NULL with a count of 0 means there are none or memory ran out.
LoadOptionRecord* EFIAPI BootOptionsGet(OUT UINTN* Count) {
    *Count = 0;
    UINT16* Order = NULL;
    UINTN OrderCount = 0;
    BmOrderRead(u"BootOrder", &Order, &OrderCount);
    if (Order == NULL) {
        return NULL;
    }
    auto* Options = static_cast<LoadOptionRecord*>(PoolAllocateZeroed(OrderCount * sizeof(LoadOptionRecord)));
    // clang-format off
    ASSERT(Options != ((void *) 0));
    // clang-format on
    if (Options == NULL) {
        PoolFree(Order);
        return NULL;
    }
    // Counts the filled records separately from the position in the order, so a failed read leaves
    // its slot for the next option and the result has no gaps.
    UINTN OptionIndex = 0;
    for (UINTN Index = 0; Index < OrderCount; Index++) {
        const UINT16 OptionNumber = Order[Index];
        CHAR16 Name[BM_OPTION_NAME_SIZE / sizeof(CHAR16)];
        LoadOptionVariableName(LoadOptionTypeBoot, OptionNumber, Name, sizeof(Name));
        EFI_STATUS Status = LoadOptionVariableRead(Name, &gEfiGlobalVariableGuid, &Options[OptionIndex]);
        if (!EFI_ERROR(Status)) {
            ASSERT(Options[OptionIndex].OptionNumber == OptionNumber);
            OptionIndex++;
        } else if (Status == EFI_NOT_FOUND || Status == EFI_INVALID_PARAMETER) {
            // Only an option that is absent or not a load option is dropped; one that could not be read
            // (short of memory) stays in "BootOrder" and is left out of this list only.
            DEBUG((DEBUG_INFO, "[Bds] %s doesn't exist - Update ****Order variable to remove the reference!!",
                   Name));
            // The deletion rewrites "BootOrder", but this loop walks its own copy, so its
            // positions do not shift.
            LoadOptionVariableDelete(OptionNumber, LoadOptionTypeBoot);
        } else {
            DEBUG((DEBUG_ERROR, "[Bds] %s cannot be read now - %r\n", Name, Status));
        }
    }
    PoolFree(Order);
    if (OptionIndex == 0) {
        PoolFree(Options);
        return NULL;
    }
    if (OptionIndex < OrderCount) {
        // Gives back the unused tail: with four numbers in the order and one option missing, the
        // array shrinks from four records to three.
        Options = static_cast<LoadOptionRecord*>(PoolReallocate(
            OrderCount * sizeof(LoadOptionRecord), OptionIndex * sizeof(LoadOptionRecord), Options));
        // clang-format off
        ASSERT(Options != ((void *) 0));
        // clang-format on
        if (Options == NULL) {
            return NULL;
        }
    }
    *Count = OptionIndex;
    return Options;
}

// Picks the lowest number that is not in the type's order variable and, for boot options, is not
// named by "BootNext". It does not look for an existing option variable with that number;
// FreeOptionNumberGet does.
EFI_STATUS EFIAPI LoadOptionFreeNumberFind(IN LOAD_OPTION_TYPE OptionType, OUT UINT16* Number) {
    ASSERT(OptionType == LoadOptionTypeDriver || OptionType == LoadOptionTypeBoot ||
           OptionType == LoadOptionTypeSysPrep);
    if (OptionType > LoadOptionTypeBoot || Number == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    UINT16* Order = NULL;
    UINTN Count = 0;
    BmOrderRead(mBmLoadOptionNames[OptionType].Order, &Order, &Count);
    BOOLEAN HasBootNext = FALSE;
    UINT16 BootNext = 0;
    if (OptionType == LoadOptionTypeBoot) {
        UINTN Size = sizeof(BootNext);
        // The value counts only when it has exactly the size of one number; otherwise it is
        // treated as not set.
        HasBootNext =
            gRT->GetVariable(const_cast<CHAR16*>(u"BootNext"), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                             NULL, &Size, &BootNext) == EFI_SUCCESS &&
            Size == sizeof(BootNext);
    }
    // Among count + 1 candidates (count + 2 with BootNext) one is always free; numbers end at 0x10000.
    UINTN Last = Count + (HasBootNext ? 1 : 0);
    // The cap keeps the search within the 16-bit numbers even for a very long order.
    if (Last > LOAD_OPTION_NUMBER_UNASSIGNED) {
        Last = LOAD_OPTION_NUMBER_UNASSIGNED;
    }
    UINTN OptionNumber = 0;
    for (; OptionNumber <= Last; OptionNumber++) {
        // With the order {0, 1, 3} and "BootNext" 2, Last is 4 and the candidates 0 to 3 are all
        // taken, so 4 is chosen.
        if (!BmOrderContains(Order, Count, OptionNumber) && !(HasBootNext && OptionNumber == BootNext)) {
            break;
        }
    }
    if (Order != NULL) {
        PoolFree(Order);
    }
    ASSERT(OptionNumber <= 0x10000);
    // Reaching the unassigned value means every usable number is taken, and Number is left
    // unwritten.
    if (OptionNumber >= LOAD_OPTION_NUMBER_UNASSIGNED) {
        return EFI_OUT_OF_RESOURCES;
    }
    *Number = static_cast<UINT16>(OptionNumber);
    return EFI_SUCCESS;
}

// Finds the lowest number that is neither in the type's order variable nor used by an existing
// option variable, so an option that was left out of the order is not overwritten. Returns
// LOAD_OPTION_NUMBER_UNASSIGNED when there is none.
UINTN EFIAPI FreeOptionNumberGet(IN CONST CHAR16* TypeName) {
    // Holds 20 characters with the terminator, so the type name may have up to 14 for "Order" to
    // fit behind it. The buffer is reused for each candidate's name.
    CHAR16 Name[40 / sizeof(CHAR16)];
    WideFormat(Name, sizeof(Name), u"%sOrder", TypeName);
    UINT16* Order = NULL;
    UINTN Count = 0;
    BmOrderRead(Name, &Order, &Count);
    UINTN Result = LOAD_OPTION_NUMBER_UNASSIGNED;
    for (UINTN Candidate = 0; Candidate <= 0xFFFF; Candidate++) {
        if (BmOrderContains(Order, Count, Candidate)) {
            continue;
        }
        WideFormat(Name, sizeof(Name), u"%s%04x", TypeName, static_cast<UINT32>(Candidate));
        DEBUG((DEBUG_ERROR, "Option = %s\n", Name));
        UINTN Size = 0;
        // Only the name's existence is asked for, so no buffer is given. An existing variable
        // answers with EFI_BUFFER_TOO_SMALL, and anything other than EFI_NOT_FOUND counts as
        // taken.
        if (gRT->GetVariable(Name, const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), NULL, &Size, NULL) ==
            EFI_NOT_FOUND) {
            Result = Candidate;
            break;
        }
    }
    if (Order != NULL) {
        PoolFree(Order);
    }
    return Result;
}

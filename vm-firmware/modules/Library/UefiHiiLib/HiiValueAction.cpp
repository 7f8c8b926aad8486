// The engine that checks the current settings of a driver's variable store against the questions of its form
// (check mode) or makes the store's defaults current (defaults mode). The configuration text and the IFR come
// from other modules, so every length and offset is checked before memory is touched.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

namespace {

// Both the first size of the store image and the spare room added whenever it has to grow, so that
// a run of small blocks does not reallocate each time.
constexpr UINTN StoreBufferIncrement = 512;
// A buffer store's size is a 16-bit IFR field, so no block of it ends past 0xFFFF; anything beyond is
// malformed (and a wider block would not fit the 16-bit width of the block list).
constexpr UINT64 StoreSpaceLimit = 0xFFFF;

// The variable store as rebuilt from configuration text. Buffer is indexed by store offset, and
// Blocks tells which of its bytes the text really supplied; the others carry no setting and must
// not be checked.
struct StoreImage {
    UINT8* Buffer;
    // The allocated bytes, not the size of the variable store: that one comes from the IFR, and
    // reads are checked against both.
    UINTN Size;
    ListLink Blocks;
};

VOID BlocksFree(ListLink* Head) {
    while (!IsListEmpty(Head)) {
        ListLink* Link = ListFirstNode(Head);
        // The node must leave the list before its memory is freed, because unlinking reads and
        // writes its links.
        ListRemoveEntry(Link);
        PoolFree(BASE_CR(Link, HII_BLOCK_DATA, Link));
    }
}

// Records (Offset, Width) in the list sorted by offset; the same offset keeps the larger width.
EFI_STATUS BlockRecord(ListLink* Head, UINT16 Offset, UINT16 Width) {
    ListLink* Link = ListFirstNode(Head);
    for (; !ListIsNull(Head, Link); Link = ListNextNode(Head, Link)) {
        auto* Block = BASE_CR(Link, HII_BLOCK_DATA, Link);
        // The same offset never gets a second node. Recording (4, 2) and then (4, 4) leaves a
        // single block of width 4.
        if (Block->Offset == Offset) {
            if (Width > Block->Width) {
                Block->Width = Width;
            }
            return EFI_SUCCESS;
        }
        // The first block with a larger offset is the place to insert before, which keeps the list
        // sorted as BlocksMerge needs it.
        if (Block->Offset > Offset) {
            break;
        }
    }
    auto* New = static_cast<HII_BLOCK_DATA*>(PoolAllocateZeroed(sizeof(HII_BLOCK_DATA)));
    if (New == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    New->Offset = Offset;
    New->Width = Width;
    // Insert before Link (the tail when the walk ended at the head).
    New->Link.ForwardLink = Link;
    // The new node takes over Link's back link before that is overwritten two lines below; in the
    // other order the predecessor would be lost. In an empty list Link is the head itself, and the
    // same four assignments work.
    New->Link.BackLink = Link->BackLink;
    Link->BackLink->ForwardLink = &New->Link;
    Link->BackLink = &New->Link;
    return EFI_SUCCESS;
}

// A block that starts inside or right at the end of its predecessor extends it and is removed.
VOID BlocksMerge(ListLink* Head) {
    ListLink* Link = ListFirstNode(Head);
    if (ListIsNull(Head, Link)) {
        return;
    }
    ListLink* Next = ListNextNode(Head, Link);
    while (!ListIsNull(Head, Next)) {
        auto* Block = BASE_CR(Link, HII_BLOCK_DATA, Link);
        auto* Following = BASE_CR(Next, HII_BLOCK_DATA, Link);
        UINT32 End = static_cast<UINT32>(Block->Offset) + Block->Width;
        // Blocks (0, 4) and (4, 2) touch and become (0, 6), so a question lying across both finds
        // its bytes in one block. With (0, 8) and (2, 2) the second lies inside the first and
        // simply disappears.
        if (Following->Offset <= End) {
            UINT32 FollowingEnd = static_cast<UINT32>(Following->Offset) + Following->Width;
            if (FollowingEnd > End) {
                Block->Width = static_cast<UINT16>(FollowingEnd - Block->Offset);
            }
            ListRemoveEntry(Next);
            PoolFree(Following);
            // Link stays where it is, because the widened block may now reach the next one too.
            Next = ListNextNode(Head, Link);
        } else {
            Link = Next;
            Next = ListNextNode(Head, Link);
        }
    }
}

// Rebuilds a buffer store from every "&OFFSET=o&WIDTH=w&VALUE=v" triple of Config.
EFI_STATUS StoreImageBuild(EFI_STRING Config, StoreImage* Image) {
    Image->Size = StoreBufferIncrement;
    Image->Buffer = static_cast<UINT8*>(PoolAllocateZeroed(Image->Size));
    if (Image->Buffer == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The search restarts one character behind the last hit, so the same element is not found
    // twice.
    for (CHAR16* Cursor = WideStrFind(Config, u"&OFFSET="); Cursor != NULL;
         Cursor = WideStrFind(Cursor + 1, u"&OFFSET=")) {
        UINT64 Offset = 0;
        UINT64 Width = 0;
        CHAR16* WidthText = WideStrFind(Cursor, u"&WIDTH=");
        CHAR16* ValueText = WideStrFind(Cursor, u"&VALUE=");
        // The width must come before the value, and both numbers must parse. Errors return with
        // the image partly built; FormCheck releases its buffer and blocks in either case.
        if (WidthText == NULL || ValueText == NULL || ValueText < WidthText ||
            EFI_ERROR(HiiConfigElementValueGet(u"&OFFSET=", Cursor, &Offset)) ||
            EFI_ERROR(HiiConfigElementValueGet(u"&WIDTH=", WidthText, &Width))) {
            return EFI_INVALID_PARAMETER;
        }
        // Both numbers come from outside: bound each before adding them, so the sum cannot wrap.
        if (Width == 0 || Offset >= StoreSpaceLimit || Width > StoreSpaceLimit - Offset) {
            return EFI_INVALID_PARAMETER;
        }
        ValueText += WideStrLength(u"&VALUE=");
        if (*ValueText == 0 || *ValueText == u'&') {
            return EFI_INVALID_PARAMETER;
        }
        UINT8* Value = NULL;
        UINTN Digits = 0;
        if (EFI_ERROR(HiiConfigNumberParse(ValueText, &Value, &Digits))) {
            return EFI_INVALID_PARAMETER;
        }
        UINTN End = static_cast<UINTN>(Offset + Width);
        // The image grows to the end of this block plus one increment: a block ending at 600 makes
        // it 1112 bytes.
        if (End > Image->Size) {
            UINTN NewSize = End + StoreBufferIncrement;
            auto* Grown = static_cast<UINT8*>(PoolReallocate(Image->Size, NewSize, Image->Buffer));
            if (Grown == NULL) {
                PoolFree(Value);
                return EFI_OUT_OF_RESOURCES;
            }
            Image->Buffer = Grown;
            Image->Size = NewSize;
        }
        // Two hex digits make a byte and an odd digit counts as a whole one, so three digits give
        // two bytes. The copy is limited to Width, which keeps a longer value from spilling into
        // the neighbouring setting.
        UINTN ValueBytes = (Digits + 1) / 2;
        CopyMem(Image->Buffer + Offset, Value, ValueBytes < Width ? ValueBytes : static_cast<UINTN>(Width));
        PoolFree(Value);
        // The limit check above keeps both numbers within 16 bits, so the casts lose nothing.
        EFI_STATUS Status =
            BlockRecord(&Image->Blocks, static_cast<UINT16>(Offset), static_cast<UINT16>(Width));
        if (EFI_ERROR(Status)) {
            return Status;
        }
    }
    // Merging waits until all elements are recorded, since they may come in any order in the text.
    BlocksMerge(&Image->Blocks);
    return EFI_SUCCESS;
}

// ASCII name of an IFR store against the 16-bit name of the configuration.
BOOLEAN StoreNameEquals(const UINT8* AsciiName, UINTN Available, const CHAR16* Name) {
    UINTN Index = 0;
    for (; Index < Available && AsciiName[Index] != 0; Index++) {
        if (Name[Index] != AsciiName[Index]) {
            return FALSE;
        }
    }
    // The names are equal only if both end at the same place and the ASCII name has its terminator
    // within Available. "Setup" needs Available to be at least 6; without a terminator in range it
    // counts as different.
    return Index < Available && Name[Index] == 0;
}

// IFR fields are packed without alignment, so they are copied out byte by byte and not read
// through a typed pointer. The caller checks the opcode length first.
template <typename T> T FieldRead(const UINT8* OpCode, UINTN Offset) {
    T Value;
    CopyMem(&Value, OpCode + Offset, sizeof(T));
    return Value;
}

// Reads a question's value out of the store image, or reports that the question is to be skipped.
enum class ValueRead { Ok, Skip, Fail };

ValueRead BufferValueRead(StoreImage* Image, UINTN StoreSize, UINT16 Offset, UINTN Width, BOOLEAN BitField,
                          UINT64* Value) {
    *Value = 0;
    // For a bit field both Offset and Width count bits. Offset 13 with width 6 covers bits 13 to
    // 18, so FirstByte is 1, LastByte is 2, two bytes are read and the field starts at bit 5 of
    // them.
    if (BitField) {
        if (Width == 0 || Width > 32) {
            return ValueRead::Fail;
        }
        UINTN FirstByte = Offset / 8;
        UINTN LastByte = (Offset + Width - 1) / 8;
        UINTN Bytes = LastByte - FirstByte + 1;
        // Bytes that the configuration did not supply mean there is no setting to judge. This is
        // asked before the size checks, so such a question is skipped and not failed.
        if (!HiiBlockRangeFind(static_cast<UINT16>(FirstByte), static_cast<UINT16>(Bytes), &Image->Blocks)) {
            return ValueRead::Skip;
        }
        // A question that reaches past its declared store or past the image is malformed and fails
        // the check.
        if (LastByte >= StoreSize || LastByte >= Image->Size) {
            return ValueRead::Fail;
        }
        UINTN Start = Offset % 8;
        if (Start + Width <= 32) {
            UINT32 Raw = 0;
            CopyMem(&Raw, Image->Buffer + FirstByte, Bytes);
            *Value = BitFieldGet32(Raw, Start, Start + Width - 1);
            return ValueRead::Ok;
        }
        // A field that reaches into a fifth byte does not fit one 32-bit read (BitFieldGet32 would assert and
        // stop the module); read it from 64 bits instead.
        UINT64 Raw = 0;
        // The largest case is a start bit of 7 with a width of 32, which takes 39 bits in five
        // bytes. As Width is at most 32, the shift in the mask stays below 64.
        CopyMem(&Raw, Image->Buffer + FirstByte, Bytes);
        *Value = (Raw >> Start) & ((UINT64{1} << Width) - 1);
        return ValueRead::Ok;
    }
    if (!HiiBlockRangeFind(Offset, static_cast<UINT16>(Width), &Image->Blocks)) {
        return ValueRead::Skip;
    }
    if (Offset + Width > StoreSize || Offset + Width > Image->Size) {
        return ValueRead::Fail;
    }
    // Value was cleared on entry, so a field narrower than eight bytes is zero-extended. FormCheck
    // passes widths of 1, 2, 4 or 8 bytes here.
    CopyMem(Value, Image->Buffer + Offset, Width);
    return ValueRead::Ok;
}

// A name/value store has no offsets: the question refers to a string, and that string is the key
// of its setting in the configuration text.
ValueRead NameValueRead(EFI_HII_HANDLE HiiHandle, EFI_STRING Config, EFI_STRING_ID NameId, UINT64* Value) {
    EFI_STRING QuestionName = HiiStringFetch(HiiHandle, NameId);
    // clang-format off
    ASSERT(QuestionName != ((void *) 0));
    // clang-format on
    if (QuestionName == NULL) {
        return ValueRead::Fail;
    }
    // The name/value pair is "&<name>=<value>".
    UINTN Length = WideStrLength(QuestionName);
    // The three extra characters are the ampersand, the equals sign and the terminator, which the
    // zeroed allocation already provides.
    auto* Key = static_cast<CHAR16*>(PoolAllocateZeroed((Length + 3) * sizeof(CHAR16)));
    if (Key == NULL) {
        PoolFree(QuestionName);
        return ValueRead::Fail;
    }
    Key[0] = u'&';
    CopyMem(Key + 1, QuestionName, Length * sizeof(CHAR16));
    Key[Length + 1] = u'=';
    PoolFree(QuestionName);
    ValueRead Result = ValueRead::Skip;
    // A missing key means that the configuration holds no value for this question, which is a
    // skip. A key that is there but whose value cannot be read is a failure.
    if (WideStrFind(Config, Key) != NULL) {
        Result = EFI_ERROR(HiiConfigElementValueGet(Key, Config, Value)) ? ValueRead::Fail : ValueRead::Ok;
    }
    PoolFree(Key);
    return Result;
}

BOOLEAN NumericInRange(const UINT8* OpCode, UINTN Length, UINT8 Flags, BOOLEAN BitField, UINT64 Value,
                       UINTN ValueBits) {
    // Bit field questions store minimum and maximum as 32-bit values whatever their width in bits,
    // at offsets 14 and 18, hence the 22 bytes needed. Flags of 0x40 and above compare unsigned,
    // smaller ones signed.
    if (BitField) {
        if (Length < 22) {
            return FALSE;
        }
        UINT32 Min = FieldRead<UINT32>(OpCode, 14);
        UINT32 Max = FieldRead<UINT32>(OpCode, 18);
        if (Flags >= 0x40) {
            return Value >= Min && Value <= Max;
        }
        auto Signed = static_cast<INT32>(static_cast<UINT32>(Value));
        return Signed >= static_cast<INT32>(Min) && Signed <= static_cast<INT32>(Max);
    }
    // The size code in the flags selects 1, 2, 4 or 8 bytes, and the limits are stored in that
    // same width. A code of 2 means four bytes, so the opcode must be at least 14 + 2 * 4 = 22
    // bytes long.
    UINTN Width = 1u << (Flags & EFI_IFR_NUMERIC_SIZE);
    if (Length < 14 + 2 * Width) {
        return FALSE;
    }
    UINT64 Min = 0;
    UINT64 Max = 0;
    CopyMem(&Min, OpCode + 14, Width);
    CopyMem(&Max, OpCode + 14 + Width, Width);
    if ((Flags & EFI_IFR_DISPLAY) != 0) {
        return Value >= Min && Value <= Max;
    }
    // Signed display: sign-extend the stored width.
    UINTN Shift = 64 - ValueBits;
    auto Extend = [Shift](UINT64 V) { return static_cast<INT64>(V << Shift) >> Shift; };
    return Extend(Value) >= Extend(Min) && Extend(Value) <= Extend(Max);
}

// Walks the IFR of one forms package (Package points at its header) and checks every question of the store.
EFI_STATUS FormCheck(EFI_HII_HANDLE HiiHandle, const UINT8* Package, UINTN PackageLength,
                     const EFI_GUID* Guid, const CHAR16* Name, EFI_STRING Config) {
    StoreImage Image = {NULL, 0, {NULL, NULL}};
    // The list head has to be valid even when no block is recorded, because BlocksFree walks it on
    // every path.
    ListHeadInit(&Image.Blocks);
    // Offsets in the text mean a buffer store, which is rebuilt in memory first. Without them each
    // question is looked up by name in the text.
    BOOLEAN BufferStore = WideStrFind(Config, u"&OFFSET=") != NULL;
    EFI_STATUS Status = EFI_SUCCESS;
    if (BufferStore) {
        Status = StoreImageBuild(Config, &Image);
    }
    BOOLEAN StoreFound = FALSE;
    EFI_VARSTORE_ID StoreId = 0;
    UINTN StoreSize = 0;
    BOOLEAN BitField = FALSE;
    UINTN Offset = sizeof(EFI_HII_PACKAGE_HEADER);
    while (!EFI_ERROR(Status) && Offset + sizeof(EFI_IFR_OP_HEADER) <= PackageLength) {
        const UINT8* OpCode = Package + Offset;
        UINTN Length = OpCode[1] & 0x7F;
        // A length below the header would never advance the walk; one past the package would read beyond it.
        if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > PackageLength - Offset) {
            Status = EFI_INVALID_PARAMETER;
            break;
        }
        switch (OpCode[0]) {
        case EFI_IFR_VARSTORE_OP:
            // The first store whose GUID and name both match is kept, and later ones are ignored.
            // The fixed part of the opcode is 22 bytes with the ID at 18 and the size at 20, and
            // the name fills the rest.
            if (!StoreFound && Length >= 22 && CompareGuid(reinterpret_cast<const GUID*>(OpCode + 2), Guid) &&
                StoreNameEquals(OpCode + 22, Length - 22, Name)) {
                StoreFound = TRUE;
                StoreId = FieldRead<UINT16>(OpCode, 18);
                StoreSize = FieldRead<UINT16>(OpCode, 20);
            }
            break;
        case EFI_IFR_VARSTORE_NAME_VALUE_OP:
            // This kind of store has no name or size to compare, so the GUID alone decides and
            // StoreSize stays zero. It is not used when values are read by name.
            if (!StoreFound && Length >= 20 && CompareGuid(reinterpret_cast<const GUID*>(OpCode + 4), Guid)) {
                StoreFound = TRUE;
                StoreId = FieldRead<UINT16>(OpCode, 2);
            }
            break;
        case EFI_IFR_VARSTORE_EFI_OP:
            // The name starts at offset 26, so 27 bytes is the least that can hold its terminator.
            // The ID is at offset 2 and the size at 24.
            if (!StoreFound && Length >= 27 && CompareGuid(reinterpret_cast<const GUID*>(OpCode + 4), Guid) &&
                StoreNameEquals(OpCode + 26, Length - 26, Name)) {
                StoreFound = TRUE;
                StoreId = FieldRead<UINT16>(OpCode, 2);
                StoreSize = FieldRead<UINT16>(OpCode, 24);
            }
            break;
        case EFI_IFR_FORM_OP:
        case EFI_IFR_FORM_MAP_OP:
            if (!StoreFound) {
                // No store of this section in the form set: nothing to check.
                Offset = PackageLength;
                // Moving Offset to the end finishes the walk with a success status. The continue
                // skips the advance below the switch, which would push Offset past the package.
                continue;
            }
            break;
        case EFI_IFR_GUID_OP:
            // This GUID opcode marks the questions that follow as bit fields, whose offsets and
            // widths count bits. The next end opcode returns to byte units.
            if (Length >= sizeof(EFI_IFR_GUID) &&
                CompareGuid(reinterpret_cast<const GUID*>(OpCode + 2), &gHiiBitFieldVarStoreGuid)) {
                BitField = TRUE;
            }
            break;
        case EFI_IFR_END_OP:
            BitField = FALSE;
            break;
        case EFI_IFR_ONE_OF_OP:
        case EFI_IFR_CHECKBOX_OP:
        case EFI_IFR_NUMERIC_OP: {
            // A break here leaves only the switch. The error status then ends the walk when the
            // loop condition is tested again.
            if (Length < 14) {
                Status = EFI_INVALID_PARAMETER;
                break;
            }
            if (!StoreFound) {
                Status = EFI_INVALID_PARAMETER;
                break;
            }
            // The question names its store by ID at offset 8. Questions of other stores are not
            // part of this configuration section and are passed over.
            if (FieldRead<UINT16>(OpCode, 8) != StoreId) {
                break;
            }
            UINT8 Flags = OpCode[13];
            // A checkbox is always one unit wide, and its flags byte has no size code. For the
            // others a size code of 1 gives a width of two bytes and 16 value bits.
            UINTN Width = OpCode[0] == EFI_IFR_CHECKBOX_OP ? 1 : (1u << (Flags & EFI_IFR_NUMERIC_SIZE));
            UINTN ValueBits = 8 * Width;
            if (BitField) {
                // In bit mode the flags hold the width itself as a number of bits, and not a
                // power-of-two code. The limits are 32-bit values then, whatever the field's
                // width.
                Width = OpCode[0] == EFI_IFR_CHECKBOX_OP ? 1 : (Flags & HII_IFR_NUMERIC_SIZE_BIT);
                ValueBits = 32;
            }
            UINT64 Value = 0;
            // The two bytes at offset 10 have two meanings: a position in a buffer store, or the
            // string ID of the name in a name/value store.
            ValueRead Read = BufferStore
                                 ? BufferValueRead(&Image, StoreSize, FieldRead<UINT16>(OpCode, 10), Width,
                                                   BitField, &Value)
                                 : NameValueRead(HiiHandle, Config, FieldRead<UINT16>(OpCode, 10), &Value);
            if (Read == ValueRead::Fail) {
                Status = EFI_INVALID_PARAMETER;
                break;
            }
            if (Read == ValueRead::Skip) {
                break;
            }
            if (OpCode[0] == EFI_IFR_CHECKBOX_OP) {
                // A checkbox knows only 0 and 1, so a stored byte of 2 fails the whole check.
                if (Value > 1) {
                    Status = EFI_INVALID_PARAMETER;
                }
            } else if (OpCode[0] == EFI_IFR_NUMERIC_OP) {
                if (!NumericInRange(OpCode, Length, Flags, BitField, Value, ValueBits)) {
                    Status = EFI_INVALID_PARAMETER;
                }
            } else {
                // One-of: the value must equal one of the options inside its scope.
                UINTN Depth = 0;
                BOOLEAN Matched = FALSE;
                // The options follow the one-of opcode as separate opcodes. This inner walk only
                // looks ahead: Offset does not move, and the outer loop passes over the same
                // options afterwards.
                UINTN Inner = Offset + Length;
                while (Inner + sizeof(EFI_IFR_OP_HEADER) <= PackageLength) {
                    const UINT8* Option = Package + Inner;
                    UINTN OptionLength = Option[1] & 0x7F;
                    if (OptionLength < sizeof(EFI_IFR_OP_HEADER) || OptionLength > PackageLength - Inner) {
                        break;
                    }
                    // An end opcode at depth 0 closes the one-of itself. At a greater depth it
                    // closes a scope nested inside, so options wrapped in a nested scope are still
                    // considered.
                    if (Option[0] == EFI_IFR_END_OP) {
                        if (Depth == 0) {
                            break;
                        }
                        Depth--;
                    } else if ((Option[1] & 0x80) != 0) {
                        Depth++;
                    }
                    if (Option[0] == EFI_IFR_ONE_OF_OPTION_OP && OptionLength >= 6) {
                        const auto* IfrOneOfOption = reinterpret_cast<const EFI_IFR_ONE_OF_OPTION*>(Option);
                        UINT8 Type = IfrOneOfOption->Type;
                        ASSERT(IfrOneOfOption->Type <= 0x03);
                        UINTN OptionWidth = HiiValueWidthOfType(Type);
                        UINT64 OptionValue = 0;
                        // Options of types 0 to 3 take part if the opcode is long enough for the
                        // value at offset 6. The value is copied into a zeroed 64-bit variable, as
                        // the question's value was, so both compare at full width.
                        if (Type <= 0x03 && OptionLength >= 6 + OptionWidth) {
                            CopyMem(&OptionValue, Option + 6, OptionWidth);
                            if (OptionValue == Value) {
                                Matched = TRUE;
                                break;
                            }
                        }
                    }
                    Inner += OptionLength;
                }
                // A value that equals none of the options fails the check, and so does a one-of
                // without any usable option.
                if (!Matched) {
                    Status = EFI_INVALID_PARAMETER;
                }
            }
            break;
        }
        default:
            break;
        }
        Offset += Length;
    }
    // Every path through the walk arrives here, with or without an error, so the blocks and the
    // buffer are released in one place.
    BlocksFree(&Image.Blocks);
    if (Image.Buffer != NULL) {
        PoolFree(Image.Buffer);
    }
    return Status;
}

// Decodes "GUID=", "&NAME=" and "&PATH=" of the section at Section into new pool buffers.
EFI_STATUS SectionHeaderDecode(EFI_STRING Section, EFI_GUID* Guid, CHAR16** Name,
                               EFI_DEVICE_PATH_PROTOCOL** DevicePath) {
    *Name = NULL;
    *DevicePath = NULL;
    CHAR16* NameText = WideStrFind(Section, u"&NAME=");
    CHAR16* PathText = WideStrFind(Section, u"&PATH=");
    // The three parts must come in the order GUID, name, path. Both outputs were set to NULL
    // beforehand, so the caller can free whatever was allocated even after a failure.
    if (WideStrCompareN(Section, u"GUID=", 5) != 0 || NameText == NULL || PathText == NULL ||
        PathText < NameText) {
        return EFI_INVALID_PARAMETER;
    }
    // Exactly 32 digits before "&NAME=": any other count would not fill, or would run past, the 16-byte GUID.
    if (NameText - (Section + 5) != 32 || WideStrFind(Section + 5, u"&") != NameText ||
        EFI_ERROR(HiiConfigStringToBuffer(reinterpret_cast<UINT8*>(Guid), 0, Section + 5))) {
        return EFI_INVALID_PARAMETER;
    }
    // Steps over the six characters of "&NAME=" and "&PATH=", so that both pointers stand on their
    // first digit.
    NameText += 6;
    PathText += 6;
    // The digits are counted up to the next element to size the buffers. Four hex digits make one
    // 16-bit character, plus one for the terminator: 20 digits give a name of five characters in
    // room for six. Path bytes take two digits each.
    UINTN NameDigits = 0;
    while (NameText[NameDigits] != 0 && NameText[NameDigits] != u'&') {
        NameDigits++;
    }
    UINTN PathDigits = 0;
    while (PathText[PathDigits] != 0 && PathText[PathDigits] != u'&') {
        PathDigits++;
    }
    *Name = static_cast<CHAR16*>(PoolAllocateZeroed((NameDigits / 4 + 1) * sizeof(CHAR16)));
    *DevicePath = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(PoolAllocateZeroed(PathDigits / 2 + 1));
    if (*Name == NULL || *DevicePath == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    if (EFI_ERROR(HiiConfigStringToBuffer(reinterpret_cast<UINT8*>(*Name), 1, NameText)) ||
        EFI_ERROR(HiiConfigStringToBuffer(reinterpret_cast<UINT8*>(*DevicePath), 2, PathText))) {
        return EFI_INVALID_PARAMETER;
    }
    // The path must be a complete device path inside the bytes given.
    UINTN Size = PathDigits / 2;
    UINTN Walk = 0;
    for (;;) {
        // Even the fixed node header must lie within the decoded bytes before its length is read.
        // A path that runs out before its end node is rejected here.
        if (Walk + sizeof(EFI_DEVICE_PATH_PROTOCOL) > Size) {
            return EFI_INVALID_PARAMETER;
        }
        auto* Node = reinterpret_cast<UINT8*>(*DevicePath) + Walk;
        UINTN NodeLength = DevicePathNodeLengthOf(Node);
        // A node shorter than its header would stall the walk, and a longer one than the remaining
        // bytes would leave the buffer. As each step moves on by at least a header, the loop must
        // end.
        if (NodeLength < sizeof(EFI_DEVICE_PATH_PROTOCOL) || NodeLength > Size - Walk) {
            return EFI_INVALID_PARAMETER;
        }
        if (IsDevicePathEnd(Node)) {
            return EFI_SUCCESS;
        }
        Walk += NodeLength;
    }
}

// The HII handle whose package list the driver handle registered, or NULL.
EFI_HII_HANDLE HiiHandleOfDriver(EFI_HANDLE DriverHandle, EFI_STATUS* Status) {
    EFI_HII_HANDLE* Handles = HiiHandleListGet();
    if (Handles == NULL) {
        *Status = EFI_NOT_FOUND;
        return NULL;
    }
    EFI_HII_HANDLE Found = NULL;
    // The array from HiiHandleListGet carries no count; its NULL entry ends the loop.
    for (UINTN Index = 0; Handles[Index] != NULL; Index++) {
        EFI_HANDLE Owner = NULL;
        if (!EFI_ERROR(gHiiDatabase->GetPackageListHandle(gHiiDatabase, Handles[Index], &Owner)) &&
            Owner == DriverHandle) {
            Found = Handles[Index];
            break;
        }
    }
    PoolFree(Handles);
    // If handles exist but none belongs to the driver, the result is NULL and *Status stays as it
    // was. SectionProcess then treats the section as having nothing to check.
    return Found;
}

// The start of the next section, skipping the alternative configurations that repeat this section's header.
EFI_STRING NextSection(EFI_STRING Section) {
    CHAR16* PathText = WideStrFind(Section, u"&PATH=");
    if (PathText == NULL) {
        return NULL;
    }
    // The header runs through the path's digits: two stores that differ only in their driver's path are two
    // sections, not one section and its alternative.
    CHAR16* HeaderEnd = PathText + WideStrLength(u"&PATH=");
    while (*HeaderEnd != 0 && *HeaderEnd != u'&') {
        HeaderEnd++;
    }
    // The length runs from "GUID=" through the last path digit, so a candidate has to repeat all
    // three header parts.
    UINTN HeaderLength = static_cast<UINTN>(HeaderEnd - Section);
    for (CHAR16* Next = WideStrFind(HeaderEnd, u"&GUID="); Next != NULL;
         Next = WideStrFind(Next + 1, u"&GUID=")) {
        // The match begins at the ampersand, while a section begins at "GUID=", so the candidate
        // is one character further on.
        CHAR16* Candidate = Next + 1;
        // A repeated header directly followed by "&ALTCFG=" is an alternative configuration of
        // this same section and is skipped. The same header without that marker starts a new
        // section.
        BOOLEAN Alternative = WideStrCompareN(Candidate, Section, HeaderLength) == 0 &&
                              WideStrCompareN(Candidate + HeaderLength, u"&ALTCFG=", 8) == 0;
        if (!Alternative) {
            return Candidate;
        }
    }
    return NULL;
}

EFI_STATUS SectionProcess(EFI_STRING Section, EFI_STRING Results, UINT16 DefaultId, UINT8 ActionType) {
    EFI_GUID Guid;
    CHAR16* Name = NULL;
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    EFI_STATUS Status = SectionHeaderDecode(Section, &Guid, &Name, &DevicePath);
    EFI_HANDLE DriverHandle = NULL;
    EFI_HII_HANDLE HiiHandle = NULL;
    EFI_HII_PACKAGE_LIST_HEADER* PackageList = NULL;
    EFI_STRING Config = NULL;
    if (!EFI_ERROR(Status)) {
        EFI_GUID PathGuid = gEfiDevicePathProtocolGuid;
        // LocateDevicePath moves the path pointer it is given to the part it could not match. It
        // works on a second pointer, because DevicePath is still needed for GetAltConfig and for
        // freeing.
        EFI_DEVICE_PATH_PROTOCOL* Remaining = DevicePath;
        Status = gBS->LocateDevicePath(&PathGuid, &Remaining, &DriverHandle);
    }
    if (!EFI_ERROR(Status)) {
        HiiHandle = HiiHandleOfDriver(DriverHandle, &Status);
    }
    // A driver without a package list leaves nothing to compare with, so the section ends with
    // success.
    if (!EFI_ERROR(Status) && HiiHandle != NULL) {
        UINTN Size = 0;
        EFI_STATUS Export = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &Size, NULL);
        // The size query has to answer with a too small buffer. The status is kept apart in Export
        // because that expected answer is an error code and must not end up in Status.
        if (Export != EFI_BUFFER_TOO_SMALL) {
            Status = EFI_INVALID_PARAMETER;
        } else if ((PackageList = static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(PoolAllocate(Size))) == NULL) {
            Status = EFI_OUT_OF_RESOURCES;
        } else {
            Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, &Size, PackageList);
        }
        // Results is passed whole, because the alternative configurations stand in it next to the
        // current ones. With a default ID the call returns the settings of that default, with NULL
        // the current ones. If it fails, Status is unchanged and the section counts as passed.
        if (!EFI_ERROR(Status) &&
            !EFI_ERROR(gHiiConfigRouting->GetAltConfig(
                gHiiConfigRouting, Results, &Guid, Name, DevicePath,
                ActionType == HII_VALUE_ACTION_SET_DEFAULTS ? &DefaultId : NULL, &Config))) {
            if (ActionType == HII_VALUE_ACTION_SET_DEFAULTS) {
                EFI_STRING Progress = NULL;
                // In defaults mode the settings obtained for the default are routed back to the
                // driver, which makes them the current ones.
                Status = gHiiConfigRouting->RouteConfig(gHiiConfigRouting, Config, &Progress);
            } else {
                CHAR16* PathText = WideStrFind(Config, u"&PATH=");
                // The search starts one character behind "&PATH=", so it finds only an element
                // after the path. A section that is just a header has no values to check.
                BOOLEAN HasElements = PathText != NULL && WideStrFind(PathText + 1, u"&") != NULL;
                if (HasElements) {
                    // Walk the first forms package of the list.
                    UINTN ListLength = PackageList->PackageLength;
                    UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
                    while (At + sizeof(EFI_HII_PACKAGE_HEADER) <= ListLength) {
                        auto* Package = reinterpret_cast<const UINT8*>(PackageList) + At;
                        UINT32 Header = FieldRead<UINT32>(Package, 0);
                        UINTN PackageLength = Header & 0xFFFFFF;
                        UINT8 Type = static_cast<UINT8>(Header >> 24);
                        if (PackageLength < sizeof(EFI_HII_PACKAGE_HEADER) ||
                            PackageLength > ListLength - At || Type == EFI_HII_PACKAGE_END) {
                            break;
                        }
                        if (Type == EFI_HII_PACKAGE_FORMS) {
                            Status = FormCheck(HiiHandle, Package, PackageLength, &Guid, Name, Config);
                            // Only the first forms package is checked, and its result becomes the
                            // result of the section.
                            break;
                        }
                        At += PackageLength;
                    }
                }
            }
        }
    }
    // All four buffers start as NULL, so this cleanup fits every way of getting here, including a
    // header that was only partly decoded.
    if (Config != NULL) {
        PoolFree(Config);
    }
    if (PackageList != NULL) {
        PoolFree(PackageList);
    }
    if (Name != NULL) {
        PoolFree(Name);
    }
    if (DevicePath != NULL) {
        PoolFree(DevicePath);
    }
    return Status;
}

} // namespace

BOOLEAN EFIAPI HiiConfigValueAction(IN CONST EFI_STRING Request OPTIONAL, IN UINT16 DefaultId,
                                    IN UINT8 ActionType) {
    EFI_STRING Results = NULL;
    EFI_STATUS Status;
    // A request limits the work to the settings it names; without one the current configuration of
    // the whole system is exported and processed. Either way Results is pool memory that this
    // function frees.
    if (Request != NULL) {
        EFI_STRING Progress = NULL;
        Status = gHiiConfigRouting->ExtractConfig(gHiiConfigRouting, Request, &Progress, &Results);
    } else {
        Status = gHiiConfigRouting->ExportConfig(gHiiConfigRouting, &Results);
    }
    if (EFI_ERROR(Status)) {
        return FALSE;
    }
    // clang-format off
    ASSERT(Results != ((void *) 0));
    // clang-format on
    EFI_STRING Section = Results;
    // Sections are handled one by one and the first error stops the loop, so TRUE means that every
    // section passed. In defaults mode, sections handled before a failure have already been
    // routed.
    while (Section != NULL && !EFI_ERROR(Status)) {
        // Both the header decoder and the alternative test count characters from "GUID=", so a
        // section that starts with anything else is refused.
        if (WideStrCompareN(Section, u"GUID=", 5) != 0) {
            Status = EFI_INVALID_PARAMETER;
            break;
        }
        Status = SectionProcess(Section, Results, DefaultId, ActionType);
        Section = NextSection(Section);
    }
    PoolFree(Results);
    return !EFI_ERROR(Status);
}

// The build-setting database image: the checks at entry, token words, sizes, names, and SKU delta records.
#include "PcdImage.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
// Both phases' allocators have this form (the PEI one through the PEI services).
#include "Library/MemoryAllocationLib.h"
#include "Pi/PiFirmwareFile.h"

// Validates a build-setting database, then reads and edits the live copy through offsets in its
// header. ImageCheck is the gate: the accessors do little checking of their own and rely on an
// image it has accepted. Each token has a 32-bit word that packs a record offset, a size code and
// a storage kind; size code 0 leads to a pair in the size table, found by counting earlier such
// tokens. External numbers are turned into local ones, counted from 1, through a map keyed by GUID
// index. SKU deltas patch single bytes. The read helpers copy, so an offset need not be aligned.
UINT16 Read16(const UINT8* Bytes, UINT64 Offset) {
    UINT16 Value = 0;
    CopyMem(&Value, Bytes + Offset, sizeof(Value));
    return Value;
}
UINT32 Read32(const UINT8* Bytes, UINT64 Offset) {
    UINT32 Value = 0;
    CopyMem(&Value, Bytes + Offset, sizeof(Value));
    return Value;
}
UINT64 Read64(const UINT8* Bytes, UINT64 Offset) {
    UINT64 Value = 0;
    CopyMem(&Value, Bytes + Offset, sizeof(Value));
    return Value;
}

namespace {

// Less than the whole structure may be copied, so the receiving PcdVariableRef is zeroed first.
constexpr UINT32 kHiiRecordBytes = 17; // the fields of an HII record that the services read

// Compares by subtraction, so that Offset + Size is never formed and cannot wrap. For limit 100,
// offset 90 and size 20, the room left is 10 and the answer is FALSE. An empty range at the very
// end is accepted.
BOOLEAN Inside(UINT64 Limit, UINT64 Offset, UINT64 Size) {
    return Offset <= Limit && Size <= Limit - Offset ? TRUE : FALSE;
}

// A NUL-terminated string (of 8 or 16-bit characters) that starts inside the string table and ends there.
BOOLEAN StringInside(const UINT8* Strings, UINT64 Extent, UINT64 Offset, UINTN CharSize) {
    // Steps by whole characters, so for 16-bit text a zero byte counts only when both bytes of the
    // same character are zero.
    for (UINT64 At = Offset; At + CharSize <= Extent; At += CharSize) {
        if (Strings[At] == 0 && (CharSize == 1 || Strings[At + 1] == 0)) {
            return TRUE;
        }
    }
    return FALSE;
}

// TRUE when Offset lies in the header or one of the tables: a delta there would change where the database
// is read, not a setting's value.
BOOLEAN OffsetInTables(PcdImageHeader* Database, UINT64 Offset) {
    UINT64 Pointers = 0;
    // The image does not store the length of the size table; it has one pair for each token with
    // size code 0, so those are counted.
    for (UINTN Token = 1; Token <= Database->LocalTokenCount; ++Token) {
        Pointers += (TokenWordGet(Database, Token) & PCD_SIZE_CODE_MASK) == 0 ? 1 : 0;
    }
    const UINT64 SkuCount = Read32(DatabaseBytes(Database), Database->SkuIdTableOffset);
    const struct {
        UINT64 Start, Size;
    } Tables[] = {
        {0, sizeof(PcdImageHeader)},
        {Database->LocalTokenNumberTableOffset, UINT64{Database->LocalTokenCount} * 4},
        {Database->ExMapTableOffset, UINT64{Database->ExTokenCount} * sizeof(PcdExMapEntry)},
        {Database->GuidTableOffset, UINT64{Database->GuidTableCount} * sizeof(EFI_GUID)},
        {Database->SizeTableOffset, Pointers * sizeof(PcdSizeEntry)},
        {Database->SkuIdTableOffset, 8 + SkuCount * 8},
        {Database->PcdNameTableOffset,
         Database->PcdNameTableOffset != 0 ? UINT64{Database->LocalTokenCount} * 8 : 0},
    };
    // The subtraction is reached only when Offset is not below the start, so it cannot wrap. An
    // absent name table has size 0 and matches nothing.
    for (const auto& Table : Tables) {
        if (Offset >= Table.Start && Offset - Table.Start < Table.Size) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

// Data must point just past the section header, because the size is read from the bytes before it.
// The 24-bit size is little-endian and includes the header: bytes 24 01 00 mean 0x124, which
// leaves 0x120 of data. The value 0xFFFFFF marks the larger header, whose 32-bit size is used
// instead. A size smaller than its header gives 0 rather than wrapping.
UINTN SectionDataSize(const UINT8* Data) {
    EFI_COMMON_SECTION_HEADER Common{};
    CopyMem(&Common, Data - sizeof(Common), sizeof(Common));
    const UINT32 Size = Common.Size[0] | (Common.Size[1] << 8) | (Common.Size[2] << 16);
    if (Size != 0xFFFFFF) {
        return Size >= sizeof(Common) ? Size - sizeof(Common) : 0;
    }
    EFI_COMMON_SECTION_HEADER2 Large{};
    CopyMem(&Large, Data - sizeof(Large), sizeof(Large));
    return Large.ExtendedSize >= sizeof(Large) ? Large.ExtendedSize - sizeof(Large) : 0;
}

UINT8* DatabaseBytes(PcdImageHeader* Database) {
    return reinterpret_cast<UINT8*>(Database);
}

// Accepts an image only if its tables and the records of its tokens stay in bounds, which lets the
// accessors below index without tests. The steps build on each other: the section must hold a
// header before it is copied, and the tables must fit before their entries are read.
BOOLEAN ImageCheck(const UINT8* Image, UINTN SectionSize) {
    if (SectionSize < sizeof(PcdImageHeader)) {
        return FALSE;
    }
    PcdImageHeader Header{};
    CopyMem(&Header, Image, sizeof(Header));
    const UINT64 Length = Header.Length;
    // Values may also lie in the uninitialised part that follows the stored bytes, so data records
    // are checked against this larger limit. Tables and strings must fit in Length.
    const UINT64 Database = Length + Header.UninitDataBaseSize;
    const UINT64 Count = Header.LocalTokenCount;
    if (Length < sizeof(PcdImageHeader) || Length > SectionSize || Header.LengthForAllSkus < Length ||
        Header.LengthForAllSkus > SectionSize || Header.ExTokenCount > Count ||
        !Inside(Length, Header.LocalTokenNumberTableOffset, Count * 4) ||
        !Inside(Length, Header.ExMapTableOffset, UINT64{Header.ExTokenCount} * sizeof(PcdExMapEntry)) ||
        !Inside(Length, Header.GuidTableOffset, UINT64{Header.GuidTableCount} * sizeof(EFI_GUID)) ||
        !Inside(Length, Header.SkuIdTableOffset, 8) || Header.StringTableOffset > Length ||
        (Header.PcdNameTableOffset != 0 && !Inside(Length, Header.PcdNameTableOffset, Count * 8))) {
        return FALSE;
    }
    // GUIDs and size-table pairs are handed out and read in place: their tables must be aligned for them.
    if ((Header.GuidTableOffset % alignof(EFI_GUID)) != 0 ||
        (Header.SizeTableOffset % alignof(PcdSizeEntry)) != 0) {
        return FALSE;
    }
    // The first eight bytes of the table were checked above, so the count can be read here to size
    // the rest. The word after the count must be zero.
    if (!Inside(Length, Header.SkuIdTableOffset + 8, Read32(Image, Header.SkuIdTableOffset) * UINT64{8}) ||
        Read32(Image, Header.SkuIdTableOffset + 4) != 0) {
        return FALSE;
    }
    const UINT8* Strings = Image + Header.StringTableOffset;
    const UINT64 StringExtent = Length - Header.StringTableOffset;
    // Counts the size-code-0 tokens seen so far, which is the index of the next size pair. With
    // size codes 4, 0, 1, 0, token 2 uses pair 0 and token 4 uses pair 1; SizeEntryGet counts the
    // same way.
    UINT64 Pointers = 0;
    for (UINT64 Token = 0; Token < Count; ++Token) {
        const UINT32 Word = Read32(Image, Header.LocalTokenNumberTableOffset + Token * 4);
        const UINT32 Offset = Word & PCD_RECORD_OFFSET_MASK;
        const UINT32 SizeCode = (Word & PCD_SIZE_CODE_MASK) >> PCD_SIZE_CODE_SHIFT;
        if (SizeCode != 0 && SizeCode != 1 && SizeCode != 2 && SizeCode != 4 && SizeCode != 8) {
            return FALSE;
        }
        UINT64 ValueSize = SizeCode;
        if (SizeCode == 0) {
            if (!Inside(Length, Header.SizeTableOffset, (Pointers + 1) * sizeof(PcdSizeEntry))) {
                return FALSE;
            }
            const UINT16 Max = Read16(Image, Header.SizeTableOffset + Pointers * sizeof(PcdSizeEntry));
            const UINT16 Current =
                Read16(Image, Header.SizeTableOffset + Pointers * sizeof(PcdSizeEntry) + 2);
            if (Current > Max) {
                return FALSE;
            }
            // The maximum is checked, not the current size, because CurrentSizeSet may later raise
            // the current size up to it.
            ValueSize = Max;
            ++Pointers;
        }
        switch (Word & PCD_STORAGE_MASK) {
        case PCD_STORAGE_DATA:
            if (!Inside(Database, Offset, ValueSize)) {
                return FALSE;
            }
            break;
        case PCD_STORAGE_STRING:
            // The record is a 4-byte offset into the string table, so the record has to be in
            // range before the value it names can be checked.
            if (!Inside(Length, Offset, 4) || !Inside(StringExtent, Read32(Image, Offset), ValueSize)) {
                return FALSE;
            }
            break;
        case PCD_STORAGE_VPD:
            if (!Inside(Length, Offset, 4)) {
                return FALSE;
            }
            break;
        case PCD_STORAGE_HII:
        case PCD_STORAGE_HII | PCD_STORAGE_STRING: {
            if (!Inside(Length, Offset, kHiiRecordBytes)) {
                return FALSE;
            }
            PcdVariableRef Ref{};
            CopyMem(&Ref, Image + Offset, kHiiRecordBytes);
            // The variable name is read as 16-bit characters: it must start on an even address.
            if (Ref.GuidTableIndex >= Header.GuidTableCount ||
                !StringInside(Strings, StringExtent, Ref.StringIndex, 2) ||
                ((UINT64{Header.StringTableOffset} + Ref.StringIndex) & 1) != 0) {
                return FALSE;
            }
            // With the string flag, the default is reached through one more step: its offset leads
            // to a 4-byte string-table offset. Without the flag, the default value lies directly
            // in the database.
            if ((Word & PCD_STORAGE_STRING) != 0) {
                if (!Inside(Length, Ref.DefaultValueOffset, 4) ||
                    !Inside(StringExtent, Read32(Image, Ref.DefaultValueOffset), ValueSize)) {
                    return FALSE;
                }
            } else if (!Inside(Database, Ref.DefaultValueOffset, ValueSize)) {
                return FALSE;
            }
            break;
        }
        // Other combinations of storage bits are refused, so later code meets only the kinds
        // handled above.
        default:
            return FALSE;
        }
        if (Header.PcdNameTableOffset != 0) {
            const UINT64 Entry = Header.PcdNameTableOffset + Token * 8;
            if (!StringInside(Strings, StringExtent, Read32(Image, Entry), 1) ||
                !StringInside(Strings, StringExtent, Read32(Image, Entry + 4), 1)) {
                return FALSE;
            }
        }
    }
    for (UINT64 Entry = 0; Entry < Header.ExTokenCount; ++Entry) {
        PcdExMapEntry Map{};
        CopyMem(&Map, Image + Header.ExMapTableOffset + Entry * sizeof(Map), sizeof(Map));
        // Local numbers start at 1, so 0 is refused along with numbers past the last token.
        // ExMapTokenFind can therefore use 0 for "not found".
        if (Map.TokenNumber == 0 || Map.TokenNumber > Count || Map.ExGuidIndex >= Header.GuidTableCount) {
            return FALSE;
        }
    }
    return TRUE;
}

// TokenNumber must lie between 1 and the local token count; there is no check, and 0 would read in
// front of the table.
UINT32 TokenWordGet(PcdImageHeader* Database, UINTN TokenNumber) {
    return Read32(DatabaseBytes(Database), Database->LocalTokenNumberTableOffset + (TokenNumber - 1) * 4);
}

// Cannot go below zero, because ImageCheck refuses an image with more external than local tokens.
UINTN PlainTokenCount(PcdImageHeader* Database) {
    return Database->LocalTokenCount - Database->ExTokenCount;
}

// Meaningful only for a token with size code 0; for another token it gives the pair of the next
// one that has code 0. The pointer leads into the live database, so writes through it last. Each
// call walks the earlier tokens.
PcdSizeEntry* SizeEntryGet(PcdImageHeader* Database, UINTN TokenNumber) {
    UINTN Index = 0;
    for (UINTN Token = 1; Token < TokenNumber; ++Token) {
        if ((TokenWordGet(Database, Token) & PCD_SIZE_CODE_MASK) == 0) {
            ++Index;
        }
    }
    return reinterpret_cast<PcdSizeEntry*>(DatabaseBytes(Database) + Database->SizeTableOffset +
                                           Index * sizeof(PcdSizeEntry));
}

UINTN TokenSizeGet(PcdImageHeader* Database, UINTN TokenNumber) {
    const UINT32 Word = TokenWordGet(Database, TokenNumber);
    const UINT32 SizeCode = (Word & PCD_SIZE_CODE_MASK) >> PCD_SIZE_CODE_SHIFT;
    if (SizeCode != 0) {
        return SizeCode;
    }
    const PcdSizeEntry* Entry = SizeEntryGet(Database, TokenNumber);
    // VPD settings report the maximum, since CurrentSizeSet does not change the current size for
    // them.
    return (Word & PCD_STORAGE_MASK) == PCD_STORAGE_VPD ? Entry->MaxSize : Entry->CurrentSize;
}

BOOLEAN CurrentSizeSet(PcdImageHeader* Database, UINTN TokenNumber, UINTN* Size) {
    PcdSizeEntry* Entry = SizeEntryGet(Database, TokenNumber);
    if ((TokenWordGet(Database, TokenNumber) & PCD_STORAGE_MASK) == PCD_STORAGE_VPD) {
        ASSERT(FALSE);
        return *Size == Entry->MaxSize ? TRUE : FALSE;
    }
    if (*Size > Entry->MaxSize) {
        *Size = Entry->MaxSize;
        return FALSE;
    }
    Entry->CurrentSize = static_cast<UINT16>(*Size);
    return TRUE;
}

// Returns a newly allocated string that the caller owns, or NULL when the image has no name table
// or the allocation fails.
CHAR8* PcdNameGet(PcdImageHeader* Database, UINTN TokenNumber, BOOLEAN SpaceOnly) {
    if (Database->PcdNameTableOffset == 0) {
        return NULL;
    }
    const UINT8* Bytes = DatabaseBytes(Database);
    const UINT64 Entry = Database->PcdNameTableOffset + (TokenNumber - 1) * 8;
    const auto* Space =
        reinterpret_cast<const CHAR8*>(Bytes + Database->StringTableOffset + Read32(Bytes, Entry));
    const auto* Setting =
        reinterpret_cast<const CHAR8*>(Bytes + Database->StringTableOffset + Read32(Bytes, Entry + 4));
    const UINTN SpaceSize = AsciiStrSize(Space);
    // Both sizes include their terminators, and the first one's place is taken by the dot. "Tok"
    // and "Abc" need 4 + 4 = 8 bytes, exactly enough for "Tok.Abc" and its terminator.
    const UINTN NameSize = SpaceOnly ? SpaceSize : SpaceSize + AsciiStrSize(Setting);
    auto* Name = static_cast<CHAR8*>(PoolAllocate(NameSize));
    // clang-format off
    ASSERT(Name != ((void *) 0));
    // clang-format on
    if (Name == NULL) {
        return NULL;
    }
    CopyMem(Name, Space, SpaceSize);
    if (!SpaceOnly) {
        Name[SpaceSize - 1] = '.';
        CopyMem(Name + SpaceSize, Setting, AsciiStrSize(Setting));
    }
    return Name;
}

// Looks through the records stored after the default image for the first one made for SkuId
// against SKU 0, and applies it. Records are read from Section, because in the live copy the bytes
// past Length belong to the uninitialised part. TRUE means a record was found, even if none of its
// deltas changed anything.
BOOLEAN SkuDeltaApply(PcdImageHeader* Database, const UINT8* Section, UINTN SectionSize, UINT64 SkuId) {
    const UINT64 Limit = Database->LengthForAllSkus < SectionSize ? Database->LengthForAllSkus : SectionSize;
    const UINT64 Live = UINT64{Database->Length} + Database->UninitDataBaseSize;
    // Records start on 8-byte boundaries: a Length of 0x123 puts the first at 0x128.
    UINT64 At = (UINT64{Database->Length} + 7) & ~UINT64{7};
    // A record shorter than its header would never advance, and one that passes the section is not there.
    while (Inside(Limit, At, sizeof(PcdSkuDeltaHeader))) {
        PcdSkuDeltaHeader Record{};
        CopyMem(&Record, Section + At, sizeof(Record));
        if (Record.Length < sizeof(Record) || !Inside(Limit, At, Record.Length)) {
            break;
        }
        if (Record.SkuId == SkuId && Record.SkuIdCompared == 0) {
            for (UINT64 Entry = At + sizeof(Record); Entry + 4 <= At + Record.Length; Entry += 4) {
                const UINT32 Delta = Read32(Section, Entry);
                // The low 24 bits are the offset and the top 8 the new byte: 0x5A000120 writes
                // 0x5A at offset 0x120.
                const UINT32 Offset = Delta & 0xFFFFFF;
                // A delta outside the live database, or into its header and tables, changes nothing.
                if (Offset < Live && !OffsetInTables(Database, Offset)) {
                    DatabaseBytes(Database)[Offset] = static_cast<UINT8>(Delta >> 24);
                }
            }
            return TRUE;
        }
        At = (At + Record.Length + 7) & ~UINT64{7};
    }
    return FALSE;
}

// Index is left untouched when the GUID is not found. Reading the GUIDs in place relies on the
// alignment that ImageCheck requires of this table.
BOOLEAN GuidIndexGet(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN* Index) {
    const auto* Guids =
        reinterpret_cast<const EFI_GUID*>(DatabaseBytes(Database) + Database->GuidTableOffset);
    for (UINTN Entry = 0; Entry < Database->GuidTableCount; ++Entry) {
        if (CompareGuid(&Guids[Entry], Guid)) {
            *Index = Entry;
            return TRUE;
        }
    }
    return FALSE;
}

// Returns a copy because ImageCheck does not demand alignment of the map, unlike the GUID and size
// tables.
PcdExMapEntry ExMapEntry(PcdImageHeader* Database, UINTN Entry) {
    PcdExMapEntry Map{};
    CopyMem(&Map, DatabaseBytes(Database) + Database->ExMapTableOffset + Entry * sizeof(Map), sizeof(Map));
    return Map;
}

UINTN ExMapTokenFind(PcdImageHeader* Database, UINTN GuidIndex, UINTN ExTokenNumber) {
    for (UINTN Entry = 0; Entry < Database->ExTokenCount; ++Entry) {
        const PcdExMapEntry Map = ExMapEntry(Database, Entry);
        if (Map.ExTokenNumber == ExTokenNumber && Map.ExGuidIndex == GuidIndex) {
            return Map.TokenNumber;
        }
    }
    return 0;
}

// Finds the GUID's index and its first map entry. If the GUID is listed but has no entry, First
// ends at the entry count and the result is FALSE.
BOOLEAN ExMapFirstOf(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN* GuidIndex, UINTN* First) {
    if (!GuidIndexGet(Database, Guid, GuidIndex)) {
        return FALSE;
    }
    *First = 0;
    while (*First < Database->ExTokenCount && ExMapEntry(Database, *First).ExGuidIndex != *GuidIndex) {
        ++*First;
    }
    return *First < Database->ExTokenCount ? TRUE : FALSE;
}

// Steps through one GUID's external numbers in map order, starting from 0. If they are 5 and 9,
// successive calls give 5, then 9, then EFI_NOT_FOUND with the number back at 0. A number that the
// GUID does not have also gives EFI_NOT_FOUND, but is left as it was.
EFI_STATUS ExMapNextToken(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN* TokenNumber) {
    UINTN GuidIndex = 0;
    UINTN First = 0;
    if (Database->ExTokenCount == 0 || !ExMapFirstOf(Database, Guid, &GuidIndex, &First)) {
        return EFI_NOT_FOUND;
    }
    if (*TokenNumber == 0) {
        *TokenNumber = ExMapEntry(Database, First).ExTokenNumber;
        return EFI_SUCCESS;
    }
    for (UINTN Entry = First; Entry < Database->ExTokenCount; ++Entry) {
        const PcdExMapEntry Map = ExMapEntry(Database, Entry);
        if (Map.ExTokenNumber != *TokenNumber || Map.ExGuidIndex != GuidIndex) {
            continue;
        }
        // Entries of other GUIDs may lie in between, so the search goes on to the next one with
        // the same index.
        for (UINTN Next = Entry + 1; Next < Database->ExTokenCount; ++Next) {
            if (ExMapEntry(Database, Next).ExGuidIndex == GuidIndex) {
                *TokenNumber = ExMapEntry(Database, Next).ExTokenNumber;
                return EFI_SUCCESS;
            }
        }
        *TokenNumber = 0;
        return EFI_NOT_FOUND;
    }
    return EFI_NOT_FOUND;
}

VOID PcdInfoFill(PcdImageHeader* Database, UINTN TokenNumber, EFI_PCD_INFO* PcdInfo) {
    const UINT32 Word = TokenWordGet(Database, TokenNumber);
    const UINT32 SizeCode = (Word & PCD_SIZE_CODE_MASK) >> PCD_SIZE_CODE_SHIFT;
    switch (SizeCode) {
    case 1:
        // Booleans and bytes share size code 1, and only the flag in the token word tells them
        // apart.
        PcdInfo->PcdType = (Word & PCD_BOOLEAN_FLAG) != 0 ? EFI_PCD_TYPE_BOOL : EFI_PCD_TYPE_8;
        break;
    case 2:
        PcdInfo->PcdType = EFI_PCD_TYPE_16;
        break;
    case 4:
        PcdInfo->PcdType = EFI_PCD_TYPE_32;
        break;
    case 8:
        PcdInfo->PcdType = EFI_PCD_TYPE_64;
        break;
    default:
        PcdInfo->PcdType = EFI_PCD_TYPE_PTR;
        break;
    }
    PcdInfo->PcdSize = TokenSizeGet(Database, TokenNumber);
    // The name is allocated on each call and is NULL when the image carries no names.
    PcdInfo->PcdName = PcdNameGet(Database, TokenNumber, FALSE);
}

EFI_STATUS ExMapInfoGet(PcdImageHeader* Database, const EFI_GUID* Guid, UINTN ExTokenNumber,
                        EFI_PCD_INFO* PcdInfo) {
    UINTN GuidIndex = 0;
    if (Database->ExTokenCount == 0 || !GuidIndexGet(Database, Guid, &GuidIndex)) {
        return EFI_NOT_FOUND;
    }
    for (UINTN Entry = 0; Entry < Database->ExTokenCount; ++Entry) {
        const PcdExMapEntry Map = ExMapEntry(Database, Entry);
        if (Map.ExGuidIndex != GuidIndex) {
            continue;
        }
        // Number 0 asks about the token space itself: the answer is size 0 and the space name
        // alone, taken from the GUID's first entry.
        if (ExTokenNumber == 0) {
            *PcdInfo = EFI_PCD_INFO{EFI_PCD_TYPE_8, 0, PcdNameGet(Database, Map.TokenNumber, TRUE)};
            return EFI_SUCCESS;
        }
        if (Map.ExTokenNumber == ExTokenNumber) {
            PcdInfoFill(Database, Map.TokenNumber, PcdInfo);
            return EFI_SUCCESS;
        }
    }
    return EFI_NOT_FOUND;
}

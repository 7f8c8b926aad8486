// TPM2_GetCapability through the TCG2 protocol, and the form's TPM texts built from its answers. Every field
// of a response is read inside the bytes the response's header gives (and inside the response buffer).
#include "Tcg2ConfigTpm.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"

// Packs TPM2_GetCapability commands as big-endian bytes, sends them through the TCG2 protocol and
// unpacks the answers, then turns those answers into strings. Tpm2GetCapability does the exchange
// and strips the response head; the PCR, property and command queries decode the remaining bytes,
// each in its own layout. The text builders either run those queries or translate a bitmap they
// are given. Calls share the protocol pointer below, which the first command fills, and a constant
// table that links TPM algorithm ids, firmware bitmap bits and names.
EFI_TCG2_PROTOCOL* mTcg2Protocol = NULL;

namespace {

constexpr UINT16 TPM_ST_NO_SESSIONS = 0x8001;
constexpr UINT32 TPM_CC_GetCapability = 0x0000017A;
// Tag 2, size 4, command code 4, capability 4, property 4 and count 4 bytes make 22.
constexpr UINT32 kCommandSize = 22;
// Tag 2, size 4, response code 4 and the more-data byte 1 make 11. TPM_CAPABILITY_DATA_MAX
// subtracts the same 11, so the two have to change together.
constexpr UINT32 kResponseHeadSize = 11;

UINT16 Be16(const UINT8* Bytes) {
    return static_cast<UINT16>((Bytes[0] << 8) | Bytes[1]);
}
UINT32 Be32(const UINT8* Bytes) {
    // The bytes are widened before the shift because a first byte of 0x80 or more, moved up by 24,
    // would not fit a signed int. 00 00 01 7A gives 0x17A.
    return (static_cast<UINT32>(Bytes[0]) << 24) | (static_cast<UINT32>(Bytes[1]) << 16) |
           (static_cast<UINT32>(Bytes[2]) << 8) | Bytes[3];
}
VOID PutBe16(UINT8* Bytes, UINT16 Value) {
    Bytes[0] = static_cast<UINT8>(Value >> 8);
    Bytes[1] = static_cast<UINT8>(Value);
}
VOID PutBe32(UINT8* Bytes, UINT32 Value) {
    for (UINTN Index = 0; Index < 4; ++Index) {
        Bytes[Index] = static_cast<UINT8>(Value >> (24 - 8 * Index));
    }
}

EFI_STATUS Tpm2SubmitCommand(UINT32 CommandSize, UINT8* Command, UINT32 ResponseSize, UINT8* Response) {
    if (mTcg2Protocol == NULL) {
        EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiTcg2ProtocolGuid), NULL,
                                                reinterpret_cast<VOID**>(&mTcg2Protocol));
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "Tpm2SubmitCommand - Tcg2 - %r\n", Status));
            // A failed lookup leaves the pointer NULL, so the next command searches again instead
            // of calling through it.
            mTcg2Protocol = NULL;
            return EFI_NOT_FOUND;
        }
    }
    return mTcg2Protocol->SubmitCommand(mTcg2Protocol, CommandSize, Command, ResponseSize, Response);
}

struct HashName {
    UINT16 Algorithm;
    UINT32 Bit;
    const CHAR16* Name;
};
// The order matters: Tcg2ConfigPcrBankTexts uses an entry's position as its HashInfo index, so
// SM3_256 at position 4 sets HashInfo[4]. A sixth entry would need a larger HashInfo. The order
// also decides how Tcg2ConfigHashBitmapText lists the names.
constexpr HashName kHashNames[] = {{0x0004, EFI_TCG2_BOOT_HASH_ALG_SHA1, u"SHA1"},
                                   {0x000B, EFI_TCG2_BOOT_HASH_ALG_SHA256, u"SHA256"},
                                   {0x000C, EFI_TCG2_BOOT_HASH_ALG_SHA384, u"SHA384"},
                                   {0x000D, EFI_TCG2_BOOT_HASH_ALG_SHA512, u"SHA512"},
                                   {0x0012, EFI_TCG2_BOOT_HASH_ALG_SM3_256, u"SM3_256"}};

// Appends Name to a ", "-joined list, as long as the whole stays within the form's text size.
VOID AppendName(CHAR16* Text, const CHAR16* Name) {
    // Text must already be terminated, which is why the text builders store a 0 in its first
    // character before the first append.
    const UINTN Length = StrnLenS(Text, TCG2_CONFIG_TEXT_MAX);
    const UINTN Needed = (Length == 0 ? 0 : 2) + StrnLenS(Name, TCG2_CONFIG_TEXT_MAX);
    // The >= keeps one character for the terminator, and a name that does not fit is dropped
    // whole, not cut. With "SHA1" in Text, "SHA256" needs 2 + 6 characters and the list grows from
    // 4 to 12.
    if (Length + Needed >= TCG2_CONFIG_TEXT_MAX) {
        return;
    }
    if (Length != 0) {
        StrCatS(Text, TCG2_CONFIG_TEXT_MAX, u", ");
    }
    StrCatS(Text, TCG2_CONFIG_TEXT_MAX, Name);
}

const HashName* HashByAlgorithm(UINT16 Algorithm) {
    for (const HashName& Hash : kHashNames) {
        if (Hash.Algorithm == Algorithm) {
            return &Hash;
        }
    }
    return NULL;
}

} // namespace

// CapabilityData needs room for TPM_CAPABILITY_DATA_MAX (1024) bytes, since no buffer size is
// passed in. The outputs are written on success only. The queries below ask for a single entry and
// do not look at MoreData.
EFI_STATUS Tpm2GetCapability(IN UINT32 Capability, IN UINT32 Property, IN UINT32 PropertyCount,
                             OUT UINT8* MoreData, OUT UINT8* CapabilityData, OUT UINT32* DataSize) {
    UINT8 Command[kCommandSize];
    PutBe16(Command, TPM_ST_NO_SESSIONS);
    PutBe32(Command + 2, kCommandSize);
    PutBe32(Command + 6, TPM_CC_GetCapability);
    PutBe32(Command + 10, Capability);
    PutBe32(Command + 14, Property);
    PutBe32(Command + 18, PropertyCount);

    UINT8 Response[TPM_CAPABILITY_RESPONSE_SIZE];
    // Should a call succeed without filling the buffer, the size field reads as 0 and is refused
    // below.
    ZeroMem(Response, sizeof(Response));
    EFI_STATUS Status = Tpm2SubmitCommand(kCommandSize, Command, sizeof(Response), Response);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINT32 ResponseSize = Be32(Response + 2);
    // At least one byte of capability data must follow the head; this also keeps the subtraction
    // for DataSize from wrapping.
    if (ResponseSize <= kResponseHeadSize) {
        return EFI_DEVICE_ERROR;
    }
    const UINT32 Code = Be32(Response + 6);
    if (Code != 0) {
        DEBUG((DEBUG_ERROR, "Tpm2GetCapability: Response Code error! 0x%08x\r\n", Code));
        return EFI_DEVICE_ERROR;
    }
    // The size is the response's own claim, so it is cut to what the buffer holds: 2000 becomes
    // 1035, and DataSize 1024.
    if (ResponseSize > sizeof(Response)) {
        ResponseSize = sizeof(Response);
    }
    *MoreData = Response[10];
    *DataSize = ResponseSize - kResponseHeadSize;
    CopyMem(CapabilityData, Response + kResponseHeadSize, *DataSize);
    return EFI_SUCCESS;
}

EFI_STATUS Tpm2GetCapabilityPcrs(OUT TCG2_CONFIG_PCR_ALLOCATION* Allocation) {
    UINT8 Data[TPM_CAPABILITY_DATA_MAX];
    UINT8 MoreData = 0;
    UINT32 Size = 0;
    EFI_STATUS Status = Tpm2GetCapability(TPM_CAP_PCRS, 0, 1, &MoreData, Data, &Size);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // TPMS_CAPABILITY_DATA: the capability, then the TPML_PCR_SELECTION (count, selections).
    if (Size < 8) {
        return EFI_DEVICE_ERROR;
    }
    ZeroMem(Allocation, sizeof(*Allocation));
    Allocation->Count = Be32(Data + 4);
    // The count bounds an index into the fixed Banks array, so it is checked before the loop. A
    // larger allocation fails as a whole rather than being cut to five banks. Allocation is
    // already partly written on this and later errors, so read it only after success.
    if (Allocation->Count > TCG2_CONFIG_MAX_PCR_BANKS) {
        DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityPcrs - Pcrs->count error %x\n", Allocation->Count));
        return EFI_DEVICE_ERROR;
    }
    UINT32 At = 8;
    // At never passes Size, because each advance follows a check that the bytes are there; that
    // keeps the unsigned Size - At from wrapping. A bank of 00 0B 03 FF FF FF at offset 8 gives
    // algorithm 0x000B with three select bytes, and At moves to 11, then to 14.
    for (UINT32 Index = 0; Index < Allocation->Count; ++Index) {
        if (Size - At < 3) {
            return EFI_DEVICE_ERROR;
        }
        TCG2_CONFIG_PCR_BANK& Bank = Allocation->Banks[Index];
        Bank.HashAlgorithm = Be16(Data + At);
        Bank.SizeOfSelect = Data[At + 2];
        At += 3;
        if (Bank.SizeOfSelect > TCG2_CONFIG_MAX_PCR_SELECT) {
            DEBUG((DEBUG_ERROR, "Tpm2GetCapabilityPcrs - sizeofSelect error %x\n", Bank.SizeOfSelect));
            return EFI_DEVICE_ERROR;
        }
        if (Size - At < Bank.SizeOfSelect) {
            return EFI_DEVICE_ERROR;
        }
        CopyMem(Bank.Select, Data + At, Bank.SizeOfSelect);
        At += Bank.SizeOfSelect;
    }
    return EFI_SUCCESS;
}

// Capability, count, property and value take 4 bytes each, hence the minimum of 16 and the value
// at offset 12. Value stays untouched on failure.
EFI_STATUS Tpm2GetCapabilityProperty(IN UINT32 Property, OUT UINT32* Value) {
    UINT8 Data[TPM_CAPABILITY_DATA_MAX];
    UINT8 MoreData = 0;
    UINT32 Size = 0;
    EFI_STATUS Status = Tpm2GetCapability(TPM_CAP_TPM_PROPERTIES, Property, 1, &MoreData, Data, &Size);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // Capability, count, then the first {property, value}.
    if (Size < 16 || Be32(Data + 4) == 0) {
        return EFI_DEVICE_ERROR;
    }
    *Value = Be32(Data + 12);
    return EFI_SUCCESS;
}

// The TPM lists commands from the requested code upwards, so a missing command can be answered
// with the next higher one; comparing the returned code tells them apart. Asking for 0x124 and
// getting 0x125 gives FALSE. A payload under 12 bytes or an empty list also means FALSE with
// EFI_SUCCESS, not an error.
EFI_STATUS Tpm2GetCapabilityIsCmdImpl(IN UINT32 CommandCode, OUT BOOLEAN* IsImplemented) {
    UINT8 Data[TPM_CAPABILITY_DATA_MAX];
    UINT8 MoreData = 0;
    UINT32 Size = 0;
    EFI_STATUS Status = Tpm2GetCapability(TPM_CAP_COMMANDS, CommandCode, 1, &MoreData, Data, &Size);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // Capability, count, then the first command's attributes (its code in the low 16 bits, bit 29 vendor).
    *IsImplemented = Size >= 12 && Be32(Data + 4) != 0 && (Be32(Data + 8) & 0x2000FFFF) == CommandCode;
    return EFI_SUCCESS;
}

// HashInfo entries are set to 1 but not cleared here, and none is touched when the query fails, so
// the caller has to zero the array first.
VOID Tcg2ConfigPcrBankTexts(IN UINT32 FirmwareHashBitmap, OUT CHAR16* Active, OUT CHAR16* Supported,
                            OUT UINT8 HashInfo[5]) {
    Active[0] = 0;
    Supported[0] = 0;
    TCG2_CONFIG_PCR_ALLOCATION Allocation;
    if (EFI_ERROR(Tpm2GetCapabilityPcrs(&Allocation))) {
        StrCpyS(Active, TCG2_CONFIG_TEXT_MAX, u"[Unknown]");
        StrCpyS(Supported, TCG2_CONFIG_TEXT_MAX, u"[Unknown]");
        return;
    }
    for (UINT32 Index = 0; Index < Allocation.Count; ++Index) {
        const TCG2_CONFIG_PCR_BANK& Bank = Allocation.Banks[Index];
        const HashName* Hash = HashByAlgorithm(Bank.HashAlgorithm);
        // A bank whose algorithm is not in the table has neither a name nor a HashInfo slot, so it
        // appears in neither list.
        if (Hash == NULL) {
            continue;
        }
        // One selected PCR makes a bank active: select bytes 00 00 00 leave it in the supported
        // list alone, 01 00 00 puts it in both.
        BOOLEAN Selected = FALSE;
        for (UINT8 Byte = 0; Byte < Bank.SizeOfSelect; ++Byte) {
            Selected = Selected || Bank.Select[Byte] != 0;
        }
        if (Selected) {
            AppendName(Active, Hash->Name);
        }
        AppendName(Supported, Hash->Name);
        if ((FirmwareHashBitmap & Hash->Bit) != 0) {
            HashInfo[Hash - kHashNames] = 1;
        }
    }
}

// Bits without a table entry add nothing, so a bitmap of 0 gives an empty text.
VOID Tcg2ConfigHashBitmapText(IN UINT32 HashBitmap, OUT CHAR16* Text) {
    Text[0] = 0;
    for (const HashName& Hash : kHashNames) {
        if ((HashBitmap & Hash.Bit) != 0) {
            AppendName(Text, Hash.Name);
        }
    }
}

VOID Tcg2ConfigEventLogText(IN UINT32 EventLogBitmap, OUT CHAR16* Text) {
    Text[0] = 0;
    if ((EventLogBitmap & EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2) != 0) {
        AppendName(Text, u"TCG_1_2");
    }
    if ((EventLogBitmap & EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) != 0) {
        AppendName(Text, u"TCG_2");
    }
    // However many other bits are set, they add a single UNKNOWN.
    if ((EventLogBitmap & ~(EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 | EFI_TCG2_EVENT_LOG_FORMAT_TCG_2)) != 0) {
        AppendName(Text, u"UNKNOWN");
    }
}

// Joins the manufacturer's letters and version 1 without a separator: 0x41424300 and 0x00070055
// give "ABC0785", as 0x55 is 85 in decimal. Text must hold TCG2_CONFIG_TEXT_MAX characters, the
// size the error paths pass on.
VOID Tcg2ConfigHidText(OUT CHAR16* Text) {
    UINT32 Manufacturer = 0;
    EFI_STATUS Status = Tpm2GetCapabilityProperty(TPM_PT_MANUFACTURER, &Manufacturer);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Get TPM_PT_MANUFACTURER failed %x!\n", Status));
        ASSERT(FALSE);
        StrCpyS(Text, TCG2_CONFIG_TEXT_MAX, u"Unknown");
        return;
    }
    DEBUG((DEBUG_INFO, "TPM_PT_MANUFACTURER 0x%08x\n", Manufacturer));
    // The value's bytes in wire order are the letters: the first is the highest byte.
    UINTN Length = 0;
    for (UINTN Index = 0; Index < 4; ++Index) {
        const CHAR16 Letter = static_cast<CHAR16>((Manufacturer >> (24 - 8 * Index)) & 0xFF);
        // Three-letter manufacturers pad the fourth byte with 0 or a space; dropping it lets the
        // version follow directly, with Length at 3.
        if (Index == 3 && (Letter == 0 || Letter == u' ')) {
            break;
        }
        Text[Length++] = Letter;
    }
    Text[Length] = 0;
    UINT32 Version1 = 0;
    UINT32 Version2 = 0;
    Status = Tpm2GetCapabilityProperty(TPM_PT_FIRMWARE_VERSION_1, &Version1);
    if (!EFI_ERROR(Status)) {
        // Version 2 is only logged, yet failing to read it also replaces the letters already
        // written with "Unknown".
        Status = Tpm2GetCapabilityProperty(TPM_PT_FIRMWARE_VERSION_2, &Version2);
    }
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Get TPM_PT_FIRMWARE_VERSION_X failed %x!\n", Status));
        ASSERT(FALSE);
        StrCpyS(Text, TCG2_CONFIG_TEXT_MAX, u"Unknown");
        return;
    }
    DEBUG((DEBUG_INFO, "TPM_PT_FIRMWARE_VERSION_1 0x%x\n", Version1));
    DEBUG((DEBUG_INFO, "TPM_PT_FIRMWARE_VERSION_2 0x%x\n", Version2));
    // At most four more characters: the two halves of version 1, two digits each.
    WideFormat(Text + Length, 5 * sizeof(CHAR16), u"%02d%02d", Version1 >> 16, Version1 & 0xFFFF);
}

// The front page's banner: the machine's product name, processor, speed, firmware version and memory size
// from its SMBIOS records, and the test-key warning.
#include "FrontMenu.h"
#include "FrontPageData.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PcdLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"

#include "FrontMenuBuild.h"

namespace {

// The firmware version the banner shows (the build's own, not the firmware record's).
const CHAR16 kFirmwareVersion[] = u"Virtual machine firmware 1.0";

// Room for the longest speed text, terminator included: a 16-bit megahertz value gives at most
// "65.53 GHz", 9 characters.
constexpr UINTN kSpeedCharacters = 16;
// " MB RAM" and the terminator take 8 of these characters, which leaves 10 for the digits.
constexpr UINTN kMemoryCharacters = 18;
constexpr UINT8 kProcessorPopulated = 0x40;

// The formatted part of a record holds the field when its length covers it.
BOOLEAN Covers(CONST EFI_SMBIOS_TABLE_HEADER* Record, UINTN Offset, UINTN Size) {
    return Record->Length >= Offset + Size;
}

UINT8 Field8(CONST EFI_SMBIOS_TABLE_HEADER* Record, UINTN Offset) {
    return reinterpret_cast<CONST UINT8*>(Record)[Offset];
}

UINT16 Field16(CONST EFI_SMBIOS_TABLE_HEADER* Record, UINTN Offset) {
    // Fields may sit at odd offsets, as in the 64-bit addresses at 15 and 23, so the wider readers
    // use unaligned loads. They do not check the length; callers ask Covers first.
    return LoadUnaligned16(reinterpret_cast<CONST UINT16*>(reinterpret_cast<CONST UINT8*>(Record) + Offset));
}

UINT32 Field32(CONST EFI_SMBIOS_TABLE_HEADER* Record, UINTN Offset) {
    return LoadUnaligned32(reinterpret_cast<CONST UINT32*>(reinterpret_cast<CONST UINT8*>(Record) + Offset));
}

UINT64 Field64(CONST EFI_SMBIOS_TABLE_HEADER* Record, UINTN Offset) {
    return LoadUnaligned64(reinterpret_cast<CONST UINT64*>(reinterpret_cast<CONST UINT8*>(Record) + Offset));
}

// Customises a text and stores it as the front page's string.
VOID BannerStore(EFI_STRING_ID Id, CHAR16* Text, BOOLEAN Left, UINT16 Line) {
    // Takes ownership of Text: the customising step may free it and put another in its place, and
    // whatever is left is freed here. A NULL text leaves the stored string as it was.
    BannerStringCustomize(&Text, Left, Line);
    if (Text != NULL) {
        HiiStringStore(gFrontPagePrivate.HiiHandle, Id, Text);
        PoolFree(Text);
    }
}

// The front page's string as it is, customised and stored back.
VOID BannerRestore(EFI_STRING_ID Id, BOOLEAN Left, UINT16 Line) {
    // Looks like a plain round trip, but it gives BannerStringCustomize its chance to replace the
    // text.
    BannerStore(Id, HiiStringFetch(gFrontPagePrivate.HiiHandle, Id), Left, Line);
}

} // namespace

VOID EFIAPI BannerStringCustomize(IN OUT CHAR16** String, IN BOOLEAN Left, IN UINT16 Line) {
    if (Line != 5 || !Left || !LibPcdGetBool(gFrontMenuBuild.TestKeyToken)) {
        return;
    }
    CHAR16* Warning = HiiStringFetch(gFrontPagePrivate.HiiHandle, STR_TEST_KEY_DETECTED);
    if (Warning != NULL) {
        if (*String != NULL) {
            PoolFree(*String);
        }
        *String = Warning;
    }
}

// Returns a pool string that the caller frees. The strings follow the formatted part of the
// record, numbered from 1, and an empty one closes the set. With "A" and "B" stored, number 2
// steps over two bytes and finds "B", while number 3 meets the closing empty string and gives the
// missing-string text.
CHAR16* EFIAPI SmbiosStringGet(IN CONST EFI_SMBIOS_TABLE_HEADER* Record, IN UINTN StringNumber) {
    // Number 0 means that the field has no string, so the result is an empty text and not the
    // missing-string text.
    if (StringNumber == 0) {
        return static_cast<CHAR16*>(PoolAllocateZeroed(sizeof(CHAR16)));
    }
    CONST CHAR8* String = reinterpret_cast<CONST CHAR8*>(Record) + Record->Length;
    // The test for an empty string keeps a number that is too high from walking on into the next
    // record.
    for (UINTN Number = 1; Number < StringNumber && *String != 0; Number++) {
        String += AsciiStrSize(String);
    }
    if (*String == 0) {
        // The strings ended first, or the one asked for is empty.
        return HiiStringFetch(gStringPackHandle, STR_MISSING_STRING);
    }
    const UINTN Size = AsciiStrSize(String) * sizeof(CHAR16);
    auto* Text = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
    if (Text != NULL) {
        AsciiStrToUnicodeStrS(String, Text, Size / sizeof(CHAR16));
    }
    return Text;
}

VOID EFIAPI BannerStringsUpdate() {
    BannerRestore(STR_BANNER_LINE4_LEFT, TRUE, 4);
    BannerRestore(STR_BANNER_LINE4_RIGHT, FALSE, 4);
    BannerRestore(STR_BANNER_LINE5_LEFT, TRUE, 5);
    BannerRestore(STR_BANNER_LINE5_RIGHT, FALSE, 5);

    CHAR16* MemoryText = NULL;
    EFI_SMBIOS_PROTOCOL* Smbios = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiSmbiosProtocolGuid), NULL,
                                       reinterpret_cast<VOID**>(&Smbios)))) {
        UINT64 InstalledMegabytes = 0;
        BOOLEAN ProcessorFound = FALSE;
        // This reserved handle asks GetNext for the first record. Each call then moves Handle on,
        // and the error after the last record ends the loop.
        EFI_SMBIOS_HANDLE Handle = SMBIOS_HANDLE_PI_RESERVED;
        EFI_SMBIOS_TABLE_HEADER* Record = NULL;
        while (!EFI_ERROR(Smbios->GetNext(Smbios, &Handle, NULL, &Record, NULL))) {
            switch (Record->Type) {
            case SMBIOS_TYPE_BIOS_INFORMATION: {
                CHAR16* Text =
                    static_cast<CHAR16*>(PoolAllocateCopy(sizeof(kFirmwareVersion), kFirmwareVersion));
                BannerStore(STR_FIRMWARE_VERSION, Text, TRUE, 3);
                break;
            }
            case SMBIOS_TYPE_SYSTEM_INFORMATION:
                if (Covers(Record, 5, 1)) {
                    BannerStore(STR_PRODUCT_NAME, SmbiosStringGet(Record, Field8(Record, 5)), TRUE, 1);
                }
                break;
            case SMBIOS_TYPE_PROCESSOR_INFORMATION: {
                // The first populated processor wins; an empty socket is passed over without
                // setting ProcessorFound. Covering offset 24 also covers the string number at 16
                // and the speed at 22, which are read without further checks.
                if (ProcessorFound || !Covers(Record, 24, 1) ||
                    (Field8(Record, 24) & kProcessorPopulated) == 0) {
                    break;
                }
                ProcessorFound = TRUE;
                BannerStore(STR_PROCESSOR_VERSION, SmbiosStringGet(Record, Field8(Record, 16)), TRUE, 2);
                // The hundredths are cut off, not rounded: 2893 MHz gives 2 and 893 / 10 = 89,
                // shown as "2.89 GHz".
                const UINT16 Megahertz = Field16(Record, 22);
                auto* Speed = static_cast<CHAR16*>(PoolAllocateZeroed(kSpeedCharacters * sizeof(CHAR16)));
                // clang-format off
                ASSERT(Speed != ((void *) 0));
                // clang-format on
                WideFormat(Speed, kSpeedCharacters * sizeof(CHAR16), u"%d.%02d GHz", Megahertz / 1000,
                           (Megahertz % 1000) / 10);
                BannerStore(STR_PROCESSOR_SPEED, Speed, FALSE, 2);
                break;
            }
            case SMBIOS_TYPE_MEMORY_ARRAY_MAPPED_ADDRESS:
                if (!Covers(Record, 4, 8)) {
                    break;
                }
                // An all-ones start address means that the range is given in the 64-bit fields
                // further on; those are read only if the record is long enough to have them.
                if (Field32(Record, 4) != 0xFFFFFFFF) {
                    // Addresses here count kilobytes and the end is inclusive, hence the + 1: 0 to
                    // 0xFFFFF is 0x100000 KB, or 1024 MB. Widening before the arithmetic keeps a
                    // range that reaches 0xFFFFFFFF from wrapping to 0.
                    InstalledMegabytes +=
                        (static_cast<UINT64>(Field32(Record, 8)) - Field32(Record, 4) + 1) / 1024;
                } else if (Covers(Record, 15, 16)) {
                    // The extended addresses count bytes, so the shift by 20 gives megabytes:
                    // 0x100000000 to 0x1FFFFFFFF adds 4096.
                    InstalledMegabytes += (Field64(Record, 23) - Field64(Record, 15) + 1) >> 20;
                }
                break;
            default:
                break;
            }
        }
        MemoryText = static_cast<CHAR16*>(PoolAllocateZeroed(kMemoryCharacters * sizeof(CHAR16)));
        // clang-format off
        ASSERT(MemoryText != ((void *) 0));
        // clang-format on
        WideFormat(MemoryText, kMemoryCharacters * sizeof(CHAR16), u"%ld MB RAM", InstalledMegabytes);
    } else {
        BannerRestore(STR_PRODUCT_NAME, TRUE, 1);
        BannerRestore(STR_PROCESSOR_VERSION, TRUE, 2);
        BannerRestore(STR_PROCESSOR_SPEED, FALSE, 2);
        BannerRestore(STR_FIRMWARE_VERSION, TRUE, 3);
        MemoryText = HiiStringFetch(gFrontPagePrivate.HiiHandle, STR_MEMORY_SIZE);
    }
    // Stored after the loop because the size is a sum over all mapped ranges.
    BannerStore(STR_MEMORY_SIZE, MemoryText, FALSE, 3);
}

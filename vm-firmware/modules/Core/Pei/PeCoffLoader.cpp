// The PE/COFF and TE loader behind the core's load-file PPI: header checks, section loading and base
// relocation. The image comes from a section of a firmware volume, so every read goes through the read
// callback, which stops at the end of that section, and every write into the loaded image is checked
// against the image's size.
#include "PhaseOneKernel.h"

namespace {

constexpr UINTN kNtHeaderReadSize = sizeof(EFI_IMAGE_NT_HEADERS64); // 264 bytes

// One read fills the buffer and the signature then decides which view applies. Up to the Magic
// field, PE32 and PE32+ have the same layout, so Pe32Plus serves for the signature, file header
// and Magic of both.
union ImageHeaders {
    EFI_IMAGE_NT_HEADERS32 Pe32;
    EFI_IMAGE_NT_HEADERS64 Pe32Plus;
    EFI_TE_IMAGE_HEADER Te;
    UINT8 Bytes[kNtHeaderReadSize];
};

// Reads exactly Size bytes at Offset; a failed or short read is LoadFailure 1.
RETURN_STATUS ReadExact(ImageLoaderRecord* Record, UINTN Offset, UINTN Size, VOID* Buffer) {
    UINTN Read = Size;
    // The callback may shorten Read at the end of its data and still report success, so the count
    // is compared as well as the status.
    const EFI_STATUS Status = Record->ImageRead(Record->Handle, Offset, &Read, Buffer);
    if (EFI_ERROR(Status)) {
        Record->LoadFailure = IMAGE_ERROR_IMAGE_READ;
        return Status;
    }
    if (Read != Size) {
        Record->LoadFailure = IMAGE_ERROR_IMAGE_READ;
        return RETURN_LOAD_ERROR;
    }
    return RETURN_SUCCESS;
}

RETURN_STATUS Unsupported(ImageLoaderRecord* Record) {
    Record->LoadFailure = IMAGE_ERROR_UNSUPPORTED;
    return RETURN_UNSUPPORTED;
}

// The parts of the optional header the loader reads, from either width.
struct OptionalFields {
    UINT32 NumberOfRvaAndSizes;
    UINT32 SizeOfImage;
    UINT32 SizeOfHeaders;
    UINT32 SectionAlignment;
    UINT32 AddressOfEntryPoint;
    UINT16 Subsystem;
    UINT64 ImageBase;
    // Points into the ImageHeaders the fields were taken from, so it is valid no longer than that
    // buffer.
    const EFI_IMAGE_DATA_DIRECTORY* Directories;
    // Size of the optional header without its data directories, used to check
    // SizeOfOptionalHeader.
    UINT32 FixedSize;
};

// The fields of either optional header (PE32 or PE32+), which differ only in their widths and places.
template <typename OptionalHeader>
OptionalFields OptionalFieldsOf(const OptionalHeader& Optional, UINT32 FixedSize) {
    return {Optional.NumberOfRvaAndSizes, Optional.SizeOfImage,         Optional.SizeOfHeaders,
            Optional.SectionAlignment,    Optional.AddressOfEntryPoint, Optional.Subsystem,
            Optional.ImageBase,           Optional.DataDirectory,       FixedSize};
}

BOOLEAN OptionalFieldsGet(const ImageHeaders& Hdr, OptionalFields* Fields) {
    // Magic lies at the same offset in both widths, so it can be read before the width is known.
    // With any other value, Fields is left unset.
    const UINT16 Magic = Hdr.Pe32Plus.OptionalHeader.Magic;
    if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        *Fields = OptionalFieldsOf(Hdr.Pe32.OptionalHeader, EFI_IMAGE_OPTIONAL_HEADER32_FIXED_SIZE);
        return TRUE;
    }
    if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        *Fields = OptionalFieldsOf(Hdr.Pe32Plus.OptionalHeader, EFI_IMAGE_OPTIONAL_HEADER64_FIXED_SIZE);
        return TRUE;
    }
    return FALSE;
}

// Where the section table of an image starts, from the start of the image (TE: right after its header).
UINTN SectionTableOffset(const ImageLoaderRecord* Record, const ImageHeaders& Hdr) {
    if (Record->IsTeImage) {
        return sizeof(EFI_TE_IMAGE_HEADER);
    }
    // The PE signature takes 4 bytes and the file header 20: a header at 0x80 with an optional
    // header of 240 bytes puts the table at 0x188.
    return Record->PeCoffHeaderOffset + sizeof(UINT32) + sizeof(EFI_IMAGE_FILE_HEADER) +
           Hdr.Pe32Plus.FileHeader.SizeOfOptionalHeader;
}

UINTN SectionCount(const ImageLoaderRecord* Record, const ImageHeaders& Hdr) {
    return Record->IsTeImage ? Hdr.Te.NumberOfSections : Hdr.Pe32Plus.FileHeader.NumberOfSections;
}

// The base relocation or debug directory of the headers (NULL when the image has none).
const EFI_IMAGE_DATA_DIRECTORY* DirectoryOf(const ImageLoaderRecord* Record, const ImageHeaders& Hdr,
                                            UINT32 Pe, UINT32 Te) {
    // A TE header has both directories in fixed places, so the result is not NULL here; an absent
    // one has to be told by its zero size or address. Either way the pointer leads into Hdr, which
    // must outlive it.
    if (Record->IsTeImage) {
        return &Hdr.Te.DataDirectory[Te];
    }
    OptionalFields Fields;
    // A PE header may carry fewer directories than the array has room for; an index at or above
    // the stored count is treated as absent.
    if (!OptionalFieldsGet(Hdr, &Fields) || Fields.NumberOfRvaAndSizes <= Pe) {
        return NULL;
    }
    return &Fields.Directories[Pe];
}

// An RVA range [Rva, Rva + Size) inside the loaded image; Rva already adjusted for TE.
BOOLEAN InsideImage(UINT64 Rva, UINT64 Size, UINT64 ImageSize) {
    // Size is compared with the room left after Rva, so no sum can wrap. In an image of 0x3000
    // bytes, Rva 0x2FF0 takes a Size of 0x10 but not 0x11, and an empty range at the very end is
    // accepted.
    return Rva <= ImageSize && Size <= ImageSize - Rva ? TRUE : FALSE;
}

// The headers of a loaded image (or one in place) read from memory; false when the DOS header points them
// outside the ImageSize bytes of the image (its sections may have overwritten the headers' bytes).
BOOLEAN MemoryHeadersRead(CONST VOID* Image, UINT64 ImageSize, ImageHeaders* Hdr, UINT32* PeOffset,
                          BOOLEAN* IsTe) {
    // Needs at least a DOS header's worth of readable bytes at Image, which the caller has to
    // ensure; ImageSize is applied after this copy. Copying also spares the fields any alignment
    // demand on the image.
    EFI_IMAGE_DOS_HEADER Dos;
    CopyMem(&Dos, Image, sizeof(Dos));
    *PeOffset = Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;
    if (!InsideImage(*PeOffset, sizeof(*Hdr), ImageSize)) {
        return FALSE;
    }
    CopyMem(Hdr, static_cast<const UINT8*>(Image) + *PeOffset, sizeof(*Hdr));
    *IsTe = Hdr->Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE ? TRUE : FALSE;
    return *IsTe || Hdr->Pe32Plus.Signature == EFI_IMAGE_NT_SIGNATURE ? TRUE : FALSE;
}

} // namespace

// The read callback for an image held in memory. It reports a read past the end as success with
// fewer bytes, or 0, and leaves it to ReadExact to make an error of that.
EFI_STATUS ImageReadFromSource(VOID* Handle, UINTN Offset, UINTN* Size, VOID* Buffer) {
    const auto* Source = static_cast<const ImageSource*>(Handle);
    if (Offset >= Source->Size) {
        *Size = 0;
        return EFI_SUCCESS;
    }
    if (*Size > Source->Size - Offset) {
        *Size = Source->Size - Offset;
    }
    // An image loaded in place is read where it lies.
    if (Buffer != Source->Data + Offset) {
        CopyMem(Buffer, Source->Data + Offset, *Size);
    }
    return EFI_SUCCESS;
}

// Checks the headers and fills the record with what the load needs, without writing to the image's
// destination. Failures also leave a code in LoadFailure. ImageSectionsLoad calls it again on a
// copy of the record.
RETURN_STATUS ImageInfoRead(ImageLoaderRecord* Record) {
    Record->LoadFailure = IMAGE_ERROR_SUCCESS;
    EFI_IMAGE_DOS_HEADER Dos;
    RETURN_STATUS Status = ReadExact(Record, 0, sizeof(Dos), &Dos);
    if (RETURN_ERROR(Status)) {
        return Status;
    }
    // Without a DOS header the image is taken to begin directly with its TE or PE header.
    Record->PeCoffHeaderOffset = Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;
    ImageHeaders Hdr;
    Status = ReadExact(Record, Record->PeCoffHeaderOffset, sizeof(Hdr), &Hdr);
    if (RETURN_ERROR(Status)) {
        return Status;
    }
    UINT8 Byte = 0;
    if (Hdr.Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE) {
        Record->IsTeImage = TRUE;
        Record->Machine = Hdr.Te.Machine;
        Record->ImageType = Hdr.Te.Subsystem;
        // A TE header stores no section alignment, and ImageSectionsLoad leaves out the alignment
        // test for such images.
        Record->SectionAlignment = 0;
        Record->StrippedSize = Hdr.Te.StrippedSize;
        // These bounds keep the next subtraction positive, and they must hold before TeAdjust is
        // used on the record.
        if (Hdr.Te.StrippedSize <= sizeof(EFI_TE_IMAGE_HEADER) || Hdr.Te.StrippedSize >= Hdr.Te.BaseOfCode) {
            return Unsupported(Record);
        }
        // BaseOfCode counts from the start of the image before stripping, while the TE header
        // replaces the stripped bytes. BaseOfCode 0x240 and StrippedSize 0x1B8 give 0x88 + 0x28 =
        // 0xB0.
        Record->SizeOfHeaders = Hdr.Te.BaseOfCode - Hdr.Te.StrippedSize + sizeof(EFI_TE_IMAGE_HEADER);
        Record->LinkAddress = Hdr.Te.ImageBase;
        Record->RelocationsStripped = Hdr.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0;
        Record->DebugDirectoryEntryRva =
            Hdr.Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress;
        // Reading the last header byte proves that the source holds the headers to their end,
        // since a short read is an error.
        Status = ReadExact(Record, Record->SizeOfHeaders - 1, 1, &Byte);
        if (RETURN_ERROR(Status)) {
            return Status;
        }
        // The image spans from the TE header to the end of its last section.
        UINT64 End = Record->SizeOfHeaders;
        for (UINTN Index = 0; Index < Hdr.Te.NumberOfSections; ++Index) {
            EFI_IMAGE_SECTION_HEADER Section;
            Status = ReadExact(Record, sizeof(EFI_TE_IMAGE_HEADER) + Index * sizeof(Section), sizeof(Section),
                               &Section);
            if (RETURN_ERROR(Status)) {
                return Status;
            }
            // Takes the larger of the two sizes, in 64 bits so that the sum cannot wrap. A section
            // at 0x2000 with virtual size 0x300 and raw size 0x400 ends at 0x2400, before the TE
            // adjustment.
            const UINT64 SectionEnd =
                static_cast<UINT64>(Section.VirtualAddress) +
                (Section.VirtualSize > Section.SizeOfRawData ? Section.VirtualSize : Section.SizeOfRawData);
            if (SectionEnd < TeAdjust(Record)) {
                return Unsupported(Record);
            }
            if (SectionEnd - TeAdjust(Record) > End) {
                End = SectionEnd - TeAdjust(Record);
            }
        }
        Record->ImageSize = End;
        return RETURN_SUCCESS;
    }
    if (Hdr.Pe32Plus.Signature != EFI_IMAGE_NT_SIGNATURE) {
        Record->LoadFailure = IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE;
        return RETURN_UNSUPPORTED;
    }
    Record->IsTeImage = FALSE;
    OptionalFields Fields;
    // The optional header must be exactly its fixed part plus its directories; for PE32+ with 16
    // entries that is 112 + 16 * 8 = 240. The section table's place is computed from this size,
    // and the limit on the count keeps directory lookups inside the array.
    if (!OptionalFieldsGet(Hdr, &Fields) ||
        Fields.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
        Hdr.Pe32Plus.FileHeader.SizeOfOptionalHeader !=
            Fields.FixedSize + sizeof(EFI_IMAGE_DATA_DIRECTORY) * Fields.NumberOfRvaAndSizes) {
        return Unsupported(Record);
    }
    // The whole section table must lie within the headers, because ImageSectionsLoad reads it from
    // the loaded headers. A table at 0x188 with 5 sections of 40 bytes ends at 0x250. As the end
    // is above 0, passing this test also means that SizeOfHeaders - 1 does not wrap.
    const UINT64 TableEnd =
        static_cast<UINT64>(SectionTableOffset(Record, Hdr)) +
        static_cast<UINT64>(Hdr.Pe32Plus.FileHeader.NumberOfSections) * sizeof(EFI_IMAGE_SECTION_HEADER);
    if (TableEnd > Fields.SizeOfHeaders || Fields.SizeOfHeaders >= Fields.SizeOfImage) {
        return Unsupported(Record);
    }
    Status = ReadExact(Record, Fields.SizeOfHeaders - 1, 1, &Byte);
    if (RETURN_ERROR(Status)) {
        return Status;
    }
    // Shows that each section header can be read; the contents are tested when the sections are
    // loaded.
    for (UINTN Index = 0; Index < Hdr.Pe32Plus.FileHeader.NumberOfSections; ++Index) {
        EFI_IMAGE_SECTION_HEADER Section;
        Status = ReadExact(Record, SectionTableOffset(Record, Hdr) + Index * sizeof(Section), sizeof(Section),
                           &Section);
        if (RETURN_ERROR(Status)) {
            return Status;
        }
    }
    Record->SectionAlignment = Fields.SectionAlignment;
    Record->ImageSize = Fields.SizeOfImage;
    Record->LinkAddress = Fields.ImageBase;
    Record->SizeOfHeaders = Fields.SizeOfHeaders;
    Record->ImageType = Fields.Subsystem;
    Record->Machine = Hdr.Pe32Plus.FileHeader.Machine;
    Record->RelocationsStripped =
        (Hdr.Pe32Plus.FileHeader.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0 ? TRUE : FALSE;
    // DirectoryOf chooses the layout by IsTeImage, which was therefore set before this call. The
    // last argument is for TE images and plays no part here.
    const EFI_IMAGE_DATA_DIRECTORY* Debug = DirectoryOf(Record, Hdr, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, 0);
    Record->DebugDirectoryEntryRva = Debug != NULL ? Debug->VirtualAddress : 0;
    return RETURN_SUCCESS;
}

RETURN_STATUS ImageSectionsLoad(ImageLoaderRecord* Record) {
    // The headers are read again into a copy, so the load goes by what the source holds now rather
    // than by what the caller left in the record. From the caller come the address, the room
    // available and the read callback.
    ImageLoaderRecord Check = *Record;
    RETURN_STATUS Status = ImageInfoRead(&Check);
    if (RETURN_ERROR(Status)) {
        Record->LoadFailure = Check.LoadFailure;
        return Status;
    }
    // Record->ImageSize is the room at ImageAddress, which the caller may have made larger than
    // the image but not smaller.
    if (Record->ImageSize < Check.ImageSize) {
        Record->LoadFailure = IMAGE_ERROR_INVALID_IMAGE_SIZE;
        return RETURN_BUFFER_TOO_SMALL;
    }
    if (Record->ImageAddress == 0) {
        Record->LoadFailure = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
        return RETURN_INVALID_PARAMETER;
    }
    if (Check.RelocationsStripped) {
        // A runtime driver has to be relocated again when the system switches to virtual
        // addresses, so one without relocations is refused even at its link address.
        if (Check.ImageType == EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER) {
            Record->LoadFailure = IMAGE_ERROR_INVALID_SUBSYSTEM;
            return RETURN_LOAD_ERROR;
        }
        // Other images without relocations can run at their link address alone. For TE, that
        // address refers to the start before stripping, hence the adjustment.
        if (Record->ImageAddress - TeAdjust(&Check) != Check.LinkAddress) {
            Record->LoadFailure = IMAGE_ERROR_INVALID_IMAGE_ADDRESS;
            return RETURN_INVALID_PARAMETER;
        }
    }
    if (!Check.IsTeImage && Check.SectionAlignment != 0 &&
        (Record->ImageAddress % Check.SectionAlignment) != 0) {
        Record->LoadFailure = IMAGE_ERROR_INVALID_SECTION_ALIGNMENT;
        return RETURN_INVALID_PARAMETER;
    }
    // An image that runs where it lies must lie wholly inside its section.
    const auto* Source = static_cast<const ImageSource*>(Record->Handle);
    auto* Image = reinterpret_cast<UINT8*>(static_cast<UINTN>(Record->ImageAddress));
    if (Record->ImageRead == ImageReadFromSource && Source->Data == Image && Check.ImageSize > Source->Size) {
        Record->LoadFailure = IMAGE_ERROR_IMAGE_READ;
        return RETURN_LOAD_ERROR;
    }
    // The headers fit the destination: ImageInfoRead made sure that SizeOfHeaders does not exceed
    // the image size, and that size was compared with the room above.
    Status = ReadExact(Record, 0, Check.SizeOfHeaders, Image);
    if (RETURN_ERROR(Status)) {
        return Status;
    }
    ImageHeaders Hdr;
    CopyMem(&Hdr, Image + Check.PeCoffHeaderOffset, sizeof(Hdr));
    // Section addresses and file offsets in a TE image still count the stripped bytes, so this
    // amount is taken off both.
    const UINT64 Adjust = TeAdjust(&Check);
    const UINTN Sections = SectionCount(&Check, Hdr);
    for (UINTN Index = 0; Index < Sections; ++Index) {
        EFI_IMAGE_SECTION_HEADER Section;
        CopyMem(&Section, Image + SectionTableOffset(&Check, Hdr) + Index * sizeof(Section), sizeof(Section));
        // Copies the smaller of the raw and virtual sizes, except that a virtual size of 0 means
        // the raw size counts. Virtual 0x1234 with raw 0x1400 copies 0x1234; virtual 0x3000 with
        // raw 0x200 copies 0x200 and leaves 0x2E00 to be zeroed.
        const UINT32 Copy = Section.VirtualSize == 0 || Section.SizeOfRawData < Section.VirtualSize
                                ? Section.SizeOfRawData
                                : Section.VirtualSize;
        const UINT32 Span = Copy > Section.VirtualSize ? Copy : Section.VirtualSize;
        // The destination is tested over the full span, zeroed tail included. The file offset
        // matters just when there are bytes to copy: a section of uninitialized data may well have
        // 0 there.
        if (Section.VirtualAddress < Adjust ||
            !InsideImage(Section.VirtualAddress - Adjust, Span, Check.ImageSize) ||
            (Copy != 0 && Section.PointerToRawData < Adjust)) {
            Record->LoadFailure = IMAGE_ERROR_SECTION_NOT_LOADED;
            return RETURN_LOAD_ERROR;
        }
        UINT8* Base = Image + Section.VirtualAddress - Adjust;
        if (Copy != 0) {
            Status = ReadExact(Record, Section.PointerToRawData - Adjust, Copy, Base);
            if (RETURN_ERROR(Status)) {
                return Status;
            }
        }
        // Memory beyond the raw data must read as zero, and the destination may hold old contents.
        if (Section.VirtualSize > Copy) {
            ZeroMem(Base + Copy, Section.VirtualSize - Copy);
        }
    }
    OptionalFields Fields{};
    const UINT32 Entry = Check.IsTeImage ? Hdr.Te.AddressOfEntryPoint
                                         : (OptionalFieldsGet(Hdr, &Fields) ? Fields.AddressOfEntryPoint : 0);
    Record->EntryPoint = Record->ImageAddress + Entry - Adjust;
    const EFI_IMAGE_DATA_DIRECTORY* Relocations =
        DirectoryOf(&Check, Hdr, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC);
    // Allows 8 bytes, the widest fixup, for every 16-bit unit of the directory. A directory of
    // 0x100 bytes gives 128 units and 1024 bytes; block headers are counted too, which makes the
    // figure generous.
    Record->FixupDataSize = Relocations != NULL ? (Relocations->Size / sizeof(UINT16)) * sizeof(UINT64) : 0;
    Record->PdbPointer = ImagePdbPointer(Image, Check.ImageSize, &Record->PdbNameLimit);
    Record->CodeView = Record->PdbPointer;
    return RETURN_SUCCESS;
}

// Adjusts a loaded image to the address it will run at, which is DestinationAddress when set and
// ImageAddress otherwise; the bytes are patched where they lie now. Expects a record filled by
// ImageInfoRead and an EntryPoint set by ImageSectionsLoad.
RETURN_STATUS ImageRelocate(ImageLoaderRecord* Record) {
    if (Record->RelocationsStripped) {
        return RETURN_SUCCESS;
    }
    auto* Image = reinterpret_cast<UINT8*>(static_cast<UINTN>(Record->ImageAddress));
    const UINT64 Adjust = TeAdjust(Record);
    const EFI_PHYSICAL_ADDRESS NewAddress =
        (Record->DestinationAddress != 0 ? Record->DestinationAddress : Record->ImageAddress) - Adjust;
    // Unsigned arithmetic covers moves in both directions. With link address 0x10000 and new
    // address 0x8000, Delta is 0xFFFFFFFFFFFF8000, and adding it to 0x11000 wraps to 0x9000.
    const UINT64 Delta = NewAddress - Record->LinkAddress;
    ImageHeaders Hdr;
    // The directory lookup below works on this copy, so neither the new base nor a fixup written
    // to the image can change it halfway.
    CopyMem(&Hdr, Image + Record->PeCoffHeaderOffset, sizeof(Hdr));
    // The headers name the image's new base.
    if (Record->IsTeImage) {
        StoreUnaligned64(reinterpret_cast<UINT64*>(Image + offsetof(EFI_TE_IMAGE_HEADER, ImageBase)),
                         NewAddress);
    } else if (Hdr.Pe32Plus.OptionalHeader.Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        StoreUnaligned64(
            reinterpret_cast<UINT64*>(Image + Record->PeCoffHeaderOffset +
                                      offsetof(EFI_IMAGE_NT_HEADERS64, OptionalHeader.ImageBase)),
            NewAddress);
    } else {
        StoreUnaligned32(
            reinterpret_cast<UINT32*>(Image + Record->PeCoffHeaderOffset +
                                      offsetof(EFI_IMAGE_NT_HEADERS32, OptionalHeader.ImageBase)),
            static_cast<UINT32>(NewAddress));
    }
    const EFI_IMAGE_DATA_DIRECTORY* Directory =
        DirectoryOf(Record, Hdr, EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC, EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC);
    if (Directory != NULL && Directory->Size != 0) {
        // The directory, every block and every fixup must lie inside the image.
        if (Directory->VirtualAddress < Adjust ||
            !InsideImage(Directory->VirtualAddress - Adjust, Directory->Size, Record->ImageSize)) {
            Record->LoadFailure = IMAGE_ERROR_FAILED_RELOCATION;
            return RETURN_LOAD_ERROR;
        }
        const UINT8* Block = Image + Directory->VirtualAddress - Adjust;
        const UINT8* End = Block + Directory->Size;
        auto* Fixup = static_cast<UINT8*>(Record->FixupData);
        while (Block < End) {
            // A remainder too small for a block header means that the block sizes do not add up to
            // the directory's size.
            if (static_cast<UINTN>(End - Block) < sizeof(EFI_IMAGE_BASE_RELOCATION)) {
                Record->LoadFailure = IMAGE_ERROR_FAILED_RELOCATION;
                return RETURN_LOAD_ERROR;
            }
            const UINT32 PageRva = LoadUnaligned32(reinterpret_cast<const UINT32*>(Block));
            const UINT32 SizeOfBlock = LoadUnaligned32(reinterpret_cast<const UINT32*>(Block + 4));
            // The minimum size guarantees that the loop advances and that the entry count does not
            // wrap; the maximum keeps the block within the directory.
            if (SizeOfBlock < sizeof(EFI_IMAGE_BASE_RELOCATION) ||
                SizeOfBlock > static_cast<UINTN>(End - Block) || PageRva < Adjust ||
                PageRva - Adjust >= Record->ImageSize) {
                Record->LoadFailure = IMAGE_ERROR_FAILED_RELOCATION;
                return RETURN_LOAD_ERROR;
            }
            // A block of 12 bytes has an 8-byte header and so 2 entries.
            const UINTN Entries = (SizeOfBlock - sizeof(EFI_IMAGE_BASE_RELOCATION)) / sizeof(UINT16);
            for (UINTN Index = 0; Index < Entries; ++Index) {
                const UINT16 Entry = LoadUnaligned16(
                    reinterpret_cast<const UINT16*>(Block + sizeof(EFI_IMAGE_BASE_RELOCATION)) + Index);
                // The top 4 bits are the type and the low 12 the offset in the page: 0xA123 on
                // page 0x2000 is type 10, a 64-bit fixup, at RVA 0x2123 before the TE adjustment.
                const UINT16 Type = static_cast<UINT16>(Entry >> 12);
                const UINT64 Rva = static_cast<UINT64>(PageRva) - Adjust + (Entry & 0xFFF);
                UINTN Width = 0;
                switch (Type) {
                // Padding that fills a block up to its alignment; the continue moves on to the
                // next entry of the loop.
                case EFI_IMAGE_REL_BASED_ABSOLUTE:
                    continue;
                case EFI_IMAGE_REL_BASED_HIGH:
                case EFI_IMAGE_REL_BASED_LOW:
                    Width = sizeof(UINT16);
                    break;
                case EFI_IMAGE_REL_BASED_HIGHLOW:
                    Width = sizeof(UINT32);
                    break;
                case EFI_IMAGE_REL_BASED_DIR64:
                    Width = sizeof(UINT64);
                    break;
                default:
                    Record->LoadFailure = IMAGE_ERROR_FAILED_RELOCATION;
                    return RETURN_UNSUPPORTED;
                }
                // The width is settled by the first switch so that the whole target can be tested
                // before it is read or written. A 64-bit fixup 4 bytes before the image's end
                // fails here.
                if (!InsideImage(Rva, Width, Record->ImageSize)) {
                    Record->LoadFailure = IMAGE_ERROR_FAILED_RELOCATION;
                    return RETURN_LOAD_ERROR;
                }
                UINT8* Target = Image + Rva;
                UINT64 Written = 0;
                switch (Type) {
                case EFI_IMAGE_REL_BASED_HIGH:
                    // Adds bits 16 to 31 of Delta to the 16-bit word: a Delta of 0x230000 adds
                    // 0x23.
                    Written = StoreUnaligned16(
                        reinterpret_cast<UINT16*>(Target),
                        static_cast<UINT16>(LoadUnaligned16(reinterpret_cast<UINT16*>(Target)) +
                                            static_cast<UINT16>(static_cast<UINT32>(Delta) >> 16)));
                    break;
                case EFI_IMAGE_REL_BASED_LOW:
                    Written = StoreUnaligned16(
                        reinterpret_cast<UINT16*>(Target),
                        static_cast<UINT16>(LoadUnaligned16(reinterpret_cast<UINT16*>(Target)) +
                                            static_cast<UINT16>(Delta)));
                    break;
                case EFI_IMAGE_REL_BASED_HIGHLOW:
                    Written = StoreUnaligned32(reinterpret_cast<UINT32*>(Target),
                                               LoadUnaligned32(reinterpret_cast<UINT32*>(Target)) +
                                                   static_cast<UINT32>(Delta));
                    break;
                // Just the 64-bit type arrives here, as the first switch has turned away or
                // skipped the others.
                default:
                    Written = StoreUnaligned64(reinterpret_cast<UINT64*>(Target),
                                               LoadUnaligned64(reinterpret_cast<UINT64*>(Target)) + Delta);
                    break;
                }
                // When the caller supplies a buffer, the value written by each fixup is logged in
                // order. Entries are aligned to their width: after a 2-byte value at offset 0, an
                // 8-byte one goes to offset 8. Anything that reads the log must apply the same
                // alignment.
                if (Fixup != NULL) {
                    Fixup = reinterpret_cast<UINT8*>(ALIGN_VALUE(reinterpret_cast<UINTN>(Fixup), Width));
                    CopyMem(Fixup, &Written, Width);
                    Fixup += Width;
                    ASSERT((UINTN)Fixup <= (UINTN)Record->FixupData + Record->FixupDataSize);
                }
            }
            Block += SizeOfBlock;
        }
    }
    if (Record->DestinationAddress != 0) {
        // Keeps the entry point's offset and changes its base: 0x800400 in an image at 0x800000
        // becomes 0x100400 for destination 0x100000. A second call on the same record would shift
        // it again.
        Record->EntryPoint = Record->EntryPoint - Record->ImageAddress + Record->DestinationAddress;
    }
    return RETURN_SUCCESS;
}

UINT16 PeCoffLoaderGetMachineType(CONST VOID* Image) {
    ImageHeaders Hdr;
    UINT32 PeOffset = 0;
    BOOLEAN IsTe = FALSE;
    // No image size is known here, so the limit is the largest value and the caller must pass an
    // address where complete headers can be read. An unknown signature gives 0.
    if (!MemoryHeadersRead(Image, MAX_UINT64, &Hdr, &PeOffset, &IsTe)) {
        return 0;
    }
    return IsTe ? Hdr.Te.Machine : Hdr.Pe32Plus.FileHeader.Machine;
}

CHAR8* ImagePdbPointer(CONST VOID* Image, UINT64 ImageSize, UINTN* NameLimit) {
    *NameLimit = 0;
    ImageHeaders Hdr;
    // A record with no more than DirectoryOf and TeAdjust need, so that both can be used on an
    // image that has no loader record at hand.
    ImageLoaderRecord Shape{};
    BOOLEAN IsTe = FALSE;
    if (ImageSize < sizeof(EFI_IMAGE_DOS_HEADER) ||
        !MemoryHeadersRead(Image, ImageSize, &Hdr, &Shape.PeCoffHeaderOffset, &IsTe)) {
        return NULL;
    }
    Shape.IsTeImage = IsTe;
    Shape.StrippedSize = IsTe ? Hdr.Te.StrippedSize : 0;
    const UINT64 Adjust = TeAdjust(&Shape);
    const EFI_IMAGE_DATA_DIRECTORY* Debug =
        DirectoryOf(&Shape, Hdr, EFI_IMAGE_DIRECTORY_ENTRY_DEBUG, EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG);
    // An address of 0 means that the image has no debug directory. The lower bound comes before
    // the subtraction, which would otherwise wrap.
    if (Debug == NULL || Debug->VirtualAddress == 0 || Debug->VirtualAddress < Adjust ||
        !InsideImage(Debug->VirtualAddress - Adjust, Debug->Size, ImageSize)) {
        return NULL;
    }
    const auto* Base = static_cast<const UINT8*>(Image);
    // The remainder is compared instead of an end offset. It cannot wrap, because Offset grows by
    // one entry just after a whole entry was seen to fit: a Size of 56 yields entries at 0 and 28
    // and then stops.
    for (UINTN Offset = 0; Debug->Size - Offset >= sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY);
         Offset += sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY)) {
        EFI_IMAGE_DEBUG_DIRECTORY_ENTRY Entry;
        CopyMem(&Entry, Base + Debug->VirtualAddress - Adjust + Offset, sizeof(Entry));
        // Other kinds of debug entry are passed over. The first CodeView entry with data decides
        // the result: if it turns out malformed, the search ends with NULL.
        if (Entry.Type != EFI_IMAGE_DEBUG_TYPE_CODEVIEW || Entry.SizeOfData == 0) {
            continue;
        }
        // The record must lie in the image and hold at least the 4-byte signature that is read
        // next.
        if (Entry.RVA < Adjust || !InsideImage(Entry.RVA - Adjust, Entry.SizeOfData, ImageSize) ||
            Entry.SizeOfData < sizeof(UINT32)) {
            return NULL;
        }
        const UINT8* CodeView = Base + Entry.RVA - Adjust;
        UINTN NameOffset = 0;
        // The signature tells how many bytes precede the name. For a record of 64 bytes with the
        // name at offset 24, NameLimit becomes 40. No terminator is looked for, so a reader of the
        // name has to stop at that limit.
        switch (LoadUnaligned32(reinterpret_cast<const UINT32*>(CodeView))) {
        case CODEVIEW_SIGNATURE_NB10:
            NameOffset = CODEVIEW_NB10_NAME_OFFSET;
            break;
        case CODEVIEW_SIGNATURE_RSDS:
            NameOffset = CODEVIEW_RSDS_NAME_OFFSET;
            break;
        case CODEVIEW_SIGNATURE_MTOC:
            NameOffset = CODEVIEW_MTOC_NAME_OFFSET;
            break;
        default:
            return NULL;
        }
        // The name belongs to its record: it is read no further than the record's end.
        if (NameOffset >= Entry.SizeOfData) {
            return NULL;
        }
        *NameLimit = Entry.SizeOfData - NameOffset;
        return reinterpret_cast<CHAR8*>(const_cast<UINT8*>(CodeView + NameOffset));
    }
    return NULL;
}

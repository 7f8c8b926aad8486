// PEIM images: the core's load-file PPI runs a PEIM's TE or PE32 image in place before permanent memory and
// copies and relocates it into pages afterwards (except PEI modules on an S3 resume); the load asks every
// installed load-file PPI in turn, and images that cannot be shadowed are refused.
#include "PhaseOneKernel.h"

namespace {

constexpr UINT64 kPageSize = 0x1000;
constexpr UINTN kEfiFileNameSize = 512;

CONST EFI_PEI_LOAD_FILE_PPI gLoadFilePpi = {PeimLoadFileEntry};

// The x64 instruction cache follows stores by itself; only the range is checked.
VOID InstructionCacheFlush(EFI_PHYSICAL_ADDRESS Address, UINT64 Length) {
    // Comparing against the room left above Address avoids a sum that could overflow. A zero
    // Length wraps to the largest value and fails the check for a nonzero Address.
    ASSERT(Length - 1 <= MAX_ADDRESS - Address);
}

// Prints the image's module name: the last component of its PDB path up to its first dot, then "efi"; the
// name is cut at 508 characters and read no further than its code-view record.
VOID ModuleNamePrint(const ImageLoaderRecord& Record) {
    // The four bytes held back take "efi" and the terminator: a dot at index 507 puts the letters
    // at 508 to 510 and the terminator at 511, the last byte of the buffer.
    constexpr UINTN kNameLimit = kEfiFileNameSize - 4;
    CHAR8 EfiFileName[kEfiFileNameSize];
    UINTN Length = 0;
    // Without a PDB path Length stays 0, and an empty name with its newline is printed.
    if (Record.PdbPointer != NULL) {
        const CHAR8* Path = Record.PdbPointer;
        UINTN Start = 0;
        UINTN End = 0;
        for (; End < Record.PdbNameLimit && Path[End] != '\0'; ++End) {
            // Both separators count, and Start ends up just past the last one. A path that ends in
            // a separator leaves Start equal to End and prints ".efi".
            if (Path[End] == '\\' || Path[End] == '/') {
                Start = End + 1;
            }
        }
        for (Length = 0; Length < kNameLimit; ++Length) {
            // Past the end of the path a dot is supplied, so a name without an extension also gets
            // its "efi": "b\Foo.pdb" and "b/Foo" both print as "Foo.efi".
            const CHAR8 Character = Start + Length < End ? Path[Start + Length] : '.';
            EfiFileName[Length] = Character;
            if (Character == '.') {
                EfiFileName[Length + 1] = 'e';
                EfiFileName[Length + 2] = 'f';
                EfiFileName[Length + 3] = 'i';
                Length += 4;
                break;
            }
        }
    }
    EfiFileName[Length] = '\0';
    DEBUG((DEBUG_BOOT_INFO, "%a", EfiFileName));
    DEBUG((DEBUG_BOOT_INFO, "\n"));
}

// Whether a loaded image carries no relocations: a TE image without its relocation directory, or a PE image
// marked stripped.
BOOLEAN ImageIsStripped(EFI_PHYSICAL_ADDRESS ImageAddress) {
    const auto* Image = reinterpret_cast<const UINT8*>(static_cast<UINTN>(ImageAddress));
    EFI_IMAGE_DOS_HEADER Dos;
    CopyMem(&Dos, Image, sizeof(Dos));
    // Without a DOS header the TE or PE header is expected at offset 0.
    const UINT32 PeOffset = Dos.e_magic == EFI_IMAGE_DOS_SIGNATURE ? Dos.e_lfanew : 0;
    EFI_TE_IMAGE_HEADER Te;
    CopyMem(&Te, Image + PeOffset, sizeof(Te));
    if (Te.Signature == EFI_TE_IMAGE_HEADER_SIGNATURE) {
        return Te.DataDirectory[EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC].Size == 0;
    }
    EFI_IMAGE_FILE_HEADER File;
    // The file header follows the 4-byte PE signature, hence the extra UINT32.
    CopyMem(&File, Image + PeOffset + sizeof(UINT32), sizeof(File));
    return (File.Characteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0 ? TRUE : FALSE;
}

// Finds the image section, reads its headers, decides between running in place and shadowing, then
// loads and relocates. The address, size and entry point stay zero until all checks have passed,
// so a failed load leaves no half-filled result. EFI_WARN_BUFFER_TOO_SMALL is a warning and not an
// error: the outputs are valid, but the image was not moved.
EFI_STATUS PeimImageLoadFile(EFI_PEI_FILE_HANDLE FileHandle, EFI_PHYSICAL_ADDRESS* ImageAddressOut,
                             UINT64* ImageSizeOut, EFI_PHYSICAL_ADDRESS* EntryPointOut,
                             UINT32* AuthenticationState) {
    *ImageAddressOut = 0;
    *ImageSizeOut = 0;
    *EntryPointOut = 0;
    *AuthenticationState = 0;
    CONST EFI_PEI_SERVICES** PeiServices = PeiServicesPointerGet();
    CoreInstance* Private = CORE_INSTANCE_FROM_SERVICES(PeiServices);

    VOID* Pe32Data = NULL;
    EFI_SECTION_TYPE SectionType = EFI_SECTION_TE;
    // The TE section is preferred and PE32 is the fallback. SectionType records which one was
    // found, because the data length below is worked out from it.
    EFI_STATUS Status =
        PeiFfsFindSectionData3(PeiServices, EFI_SECTION_TE, 0, FileHandle, &Pe32Data, AuthenticationState);
    if (EFI_ERROR(Status)) {
        SectionType = EFI_SECTION_PE32;
        Status = PeiFfsFindSectionData3(PeiServices, EFI_SECTION_PE32, 0, FileHandle, &Pe32Data,
                                        AuthenticationState);
        if (EFI_ERROR(Status)) {
            return Status;
        }
    }
    EFI_GUID FileName;
    // The handle points at the file's header, which begins with the file name GUID.
    CopyMem(&FileName, FileHandle, sizeof(FileName));
    DEBUG((DEBUG_INFO, "Loading PEIM %g\n", &FileName));

    // Source is a local that Record.Handle points to, so Record must not outlive this call. Its
    // length goes along with the data for ImageReadFromSource.
    ImageSource Source{static_cast<const UINT8*>(Pe32Data), SectionDataLength(Pe32Data, SectionType)};
    ImageLoaderRecord Record{};
    Record.Handle = &Source;
    Record.ImageRead = ImageReadFromSource;
    Status = ImageInfoRead(&Record);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    const EFI_BOOT_MODE BootMode = CoreBootMode(Private);
    EFI_FV_FILE_INFO FileInfo;
    Status = PeiFfsGetFileInfo(FileHandle, &FileInfo);
    ASSERT_EFI_ERROR(Status);
    // The status is tested first, so FileInfo is not read when the query failed; such a file
    // counts as no PEI module and may be shadowed.
    const BOOLEAN IsPeiModule =
        !EFI_ERROR(Status) &&
        (FileInfo.FileType == EFI_FV_FILETYPE_PEI_CORE || FileInfo.FileType == EFI_FV_FILETYPE_PEIM ||
         FileInfo.FileType == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER);
    // On an S3 resume PEI modules stay in place even when permanent memory is installed, while
    // other file types are still shadowed.
    const BOOLEAN Shadowable = !IsPeiModule || BootMode != BOOT_ON_S3_RESUME;
    // This just logs. The shadowing branch below also asks for relocations, so a stripped image
    // goes on with its in-place address.
    if (Record.RelocationsStripped && Private->PeiMemoryInstalled && Shadowable) {
        DEBUG((DEBUG_BOOT_INFO, "The image at 0x%08x without reloc section can't be loaded into memory\n",
               (UINT32) reinterpret_cast<UINTN>(Pe32Data)));
    }

    // The section's own data is the load address unless pages are allocated below.
    Record.ImageAddress = reinterpret_cast<UINTN>(Pe32Data);
    EFI_STATUS Result = EFI_SUCCESS;
    const UINT64 Adjust = TeAdjust(&Record);
    if (!Record.RelocationsStripped && Private->PeiMemoryInstalled && Shadowable) {
        UINT64 AlignImageSize = Record.ImageSize + Adjust;
        // Pages come aligned to 0x1000 only, so a larger section alignment needs one extra
        // alignment of slack for rounding the start up. With alignment 0x2000, size 0x3000 and no
        // Adjust, 5 pages are asked for; if they start at 0x5000, the image starts at 0x6000 and
        // ends at 0x9000, inside the block that ends at 0xA000.
        if (Record.SectionAlignment > kPageSize) {
            AlignImageSize += Record.SectionAlignment;
        }
        EFI_PHYSICAL_ADDRESS Pages = 0;
        Status =
            PeiAllocatePagesService(PeiServices, EfiBootServicesCode,
                                    static_cast<UINTN>((AlignImageSize + kPageSize - 1) / kPageSize), &Pages);
        if (!EFI_ERROR(Status)) {
            if (Record.SectionAlignment > kPageSize) {
                // The mask rounds up correctly only for an alignment that is a power of two.
                Pages =
                    (Pages + Record.SectionAlignment - 1) & ~static_cast<UINT64>(Record.SectionAlignment - 1);
            }
            // Adjust is added to the base here and taken off the section address in the link
            // address test below, so both cases compare the same kind of base.
            Record.ImageAddress = Pages + Adjust;
        } else if (Record.LinkAddress == reinterpret_cast<UINTN>(Pe32Data) - Adjust) {
            // It can run where it lies: not an error, but the caller learns that it was not moved.
            Result = EFI_WARN_BUFFER_TOO_SMALL;
        } else {
            // There are no pages, and the image is linked for another address, so it can neither
            // be moved nor run where it lies.
            ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
            return EFI_OUT_OF_RESOURCES;
        }
    }
    // Loading comes before relocating, because the fixups are applied to the image at
    // Record.ImageAddress.
    Status = ImageSectionsLoad(&Record);
    if (EFI_ERROR(Status)) {
        if (Record.LoadFailure == IMAGE_ERROR_INVALID_SECTION_ALIGNMENT) {
            DEBUG((DEBUG_ERROR, "PEIM Image Address 0x%11p doesn't meet with section alignment 0x%x.\n",
                   reinterpret_cast<VOID*>(static_cast<UINTN>(Record.ImageAddress)),
                   Record.SectionAlignment));
        }
        return Status;
    }
    Status = ImageRelocate(&Record);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // An image that stayed in its section was not copied, so there is no new code range to check.
    if (Record.ImageAddress != reinterpret_cast<UINTN>(Pe32Data)) {
        InstructionCacheFlush(Record.ImageAddress, Record.ImageSize);
    }
    // IA32 images pass here, but PeimImageLoad accepts x64 alone, so a direct caller of the PPI
    // sees a wider choice than a caller of that function.
    if (Record.Machine != IMAGE_FILE_MACHINE_I386 && Record.Machine != IMAGE_FILE_MACHINE_X64) {
        return EFI_UNSUPPORTED;
    }
    *ImageAddressOut = Record.ImageAddress;
    *ImageSizeOut = Record.ImageSize;
    *EntryPointOut = Record.EntryPoint;
    DEBUG((DEBUG_BOOT_INFO, "Loading PEIM at 0x%11p EntryPoint=0x%11p ",
           reinterpret_cast<VOID*>(static_cast<UINTN>(Record.ImageAddress)),
           reinterpret_cast<VOID*>(static_cast<UINTN>(Record.EntryPoint))));
    ModuleNamePrint(Record);
    return Result;
}

} // namespace

// The terminate flag makes this single descriptor a complete PPI list.
const EFI_PEI_PPI_DESCRIPTOR gLoadFilePpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiLoadFilePpiGuid), const_cast<EFI_PEI_LOAD_FILE_PPI*>(&gLoadFilePpi)};

EFI_STATUS EFIAPI PeimLoadFileEntry(IN CONST EFI_PEI_LOAD_FILE_PPI*, IN EFI_PEI_FILE_HANDLE FileHandle,
                                    OUT EFI_PHYSICAL_ADDRESS* ImageAddress, OUT UINT64* ImageSize,
                                    OUT EFI_PHYSICAL_ADDRESS* EntryPoint, OUT UINT32* AuthenticationState) {
    return PeimImageLoadFile(FileHandle, ImageAddress, ImageSize, EntryPoint, AuthenticationState);
}

// Wraps the load-file PPIs and then checks what they delivered. Success means an x64 image; the
// checks after the loop can still fail with *EntryPoint already filled in, so the caller must go
// by the status.
EFI_STATUS PeimImageLoad(CONST EFI_PEI_SERVICES** PeiServices, EFI_PEI_FILE_HANDLE FileHandle,
                         UINT8 PeimState, EFI_PHYSICAL_ADDRESS* EntryPoint, UINT32* AuthenticationState) {
    EFI_PHYSICAL_ADDRESS ImageAddress = 0;
    UINT64 ImageSize = 0;
    // Starts as success so that, when no load-file PPI is installed at all, the lookup's own error
    // is returned.
    EFI_STATUS LastLoadStatus = EFI_SUCCESS;
    BOOLEAN Loaded = FALSE;
    // Ends at the first PPI that loads the file, or when PeiLocatePpi has no further instance to
    // give.
    for (UINTN Instance = 0; !Loaded; ++Instance) {
        EFI_PEI_LOAD_FILE_PPI* LoadFile = NULL;
        const EFI_STATUS Status = PeiLocatePpi(PeiServices, &gEfiPeiLoadFilePpiGuid, Instance, NULL,
                                               reinterpret_cast<VOID**>(&LoadFile));
        if (EFI_ERROR(Status)) {
            // Every load-file PPI was asked: the last one's answer counts.
            return EFI_ERROR(LastLoadStatus) ? LastLoadStatus : Status;
        }
        LastLoadStatus = LoadFile->LoadFile(LoadFile, FileHandle, &ImageAddress, &ImageSize, EntryPoint,
                                            AuthenticationState);
        // Warnings count as loaded, so an image left in place for want of pages does not send the
        // file on to the next PPI.
        Loaded = !EFI_ERROR(LastLoadStatus) ? TRUE : FALSE;
    }
    // A PEIM that registered for shadow is meant to run from permanent memory. A stripped image
    // would have been left in place by PeimImageLoadFile, so it is refused here.
    if (PeimState == PEIM_STATE_REGISTER_FOR_SHADOW) {
        if (ImageAddress == 0) {
            ReportAssert(__FILE__, __LINE__, "Pe32Data != ((void *) 0)");
            return EFI_UNSUPPORTED;
        }
        if (ImageIsStripped(ImageAddress)) {
            ReportAssert(__FILE__, __LINE__, "!IsStrip");
            return EFI_UNSUPPORTED;
        }
    }
    // Checked for all PEIM states, and last, because it reads the headers of the loaded image.
    if (PeCoffLoaderGetMachineType(reinterpret_cast<VOID*>(static_cast<UINTN>(ImageAddress))) !=
        IMAGE_FILE_MACHINE_X64) {
        ReportAssert(__FILE__, __LINE__,
                     "((PeCoffLoaderGetMachineType ((void *)(UINTN)ImageAddress)) == 0x8664)");
        return EFI_UNSUPPORTED;
    }
    return EFI_SUCCESS;
}

// The core's firmware volume PPI (one implementation, installed for the FFS2 and the FFS3 file systems),
// the file search behind it, and the PEI services that forward to the PPI of the volume that owns a handle.
// Volumes come from outside (flash, other volumes, PEIMs), so every header, file and length is checked
// against the volume before it is used.
#include "PhaseOneKernel.h"

namespace {

// Both tables hold powers of two and are indexed by the three alignment bits of a file's
// attributes. FileInfoFill picks the second one when FFS_ATTRIB_DATA_ALIGNMENT_2 is set.
constexpr UINT32 kFileAlignmentExponent[8] = {0, 4, 7, 9, 10, 12, 15, 16};
constexpr UINT32 kFileAlignmentExponent2[8] = {17, 18, 19, 20, 21, 22, 23, 24};
// The header without its block map is the least that HeaderLength may claim in VolumeHeaderValid.
constexpr UINTN kVolumeFixedHeaderLength = offsetof(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);

// Steps back from the embedded PPI to the structure around it, which holds the FFS3 flag. This
// works only for a PPI that is the Ppi member of an FvPpiInstance; CR compares the signature when
// debug asserts are enabled.
#define FV_PPI_INSTANCE_FROM_THIS(This)                                                                      \
    CR(const_cast<EFI_PEI_FIRMWARE_VOLUME_PPI*>(This), FvPpiInstance, Ppi, PEI_FV_PPI_INSTANCE_SIGNATURE)

// Rounds up to a multiple of 8: 21 becomes 24, and 24 stays 24. The search applies it to offsets
// from the volume start, so files are aligned relative to their volume and not to memory.
UINTN Align8(UINTN Value) {
    return (Value + 7) & ~static_cast<UINTN>(7);
}

// Copies the header byte by byte into an aligned local, because a volume can lie at any address.
// The caller must know that a whole header can be read there.
EFI_FIRMWARE_VOLUME_HEADER VolumeHeaderCopy(CONST VOID* Volume) {
    EFI_FIRMWARE_VOLUME_HEADER Header;
    CopyMem(&Header, Volume, sizeof(Header));
    return Header;
}

// The state byte as the file system means it, and its highest set bit (0 when none is set).
UINT8 FileStateBit(UINT8 State, BOOLEAN ErasePolarity) {
    if (ErasePolarity) {
        // With erase polarity 1, erased bits read as 1 and a state is set by clearing its bit, so
        // the byte is inverted first.
        State = static_cast<UINT8>(~State);
    }
    // State bits add up during a file's life, and the highest one tells the latest state. With
    // polarity 1, a byte of 0xF8 inverts to 0x07 and gives 0x04, while an erased 0xFF gives 0.
    for (UINT8 Bit = 0x80; Bit != 0; Bit = static_cast<UINT8>(Bit >> 1)) {
        if ((State & Bit) != 0) {
            return Bit;
        }
    }
    return 0;
}

// Decides between the two header forms. The flag only describes the file; whether the volume's
// file system allows large files is tested separately by the callers.
BOOLEAN FileIsLarge(const EFI_FFS_FILE_HEADER2& Header) {
    return (Header.Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? TRUE : FALSE;
}

// The length of a file from its copied header (the low 32 bits of ExtendedSize in the large form).
UINT32 HeaderFileLength(const EFI_FFS_FILE_HEADER2& Header) {
    if (FileIsLarge(Header)) {
        const UINT32 Length = static_cast<UINT32>(Header.ExtendedSize);
        // The large form is meant for sizes that do not fit the 24-bit field, whose highest value
        // is 0x00FFFFFF.
        ASSERT(Length > 0x00FFFFFF);
        return Length;
    }
    return FfsSize24(Header.Size);
}

// The 8-bit sum of a file header, taken with State and IntegrityCheck.File as zero.
UINT8 FileHeaderSum(EFI_FFS_FILE_HEADER2 Header, UINT32 HeaderLength) {
    // The header is passed by value, so clearing the two fields does not change the caller's copy.
    // A header with a correct checksum adds up to 0, which is what VolumeFileSearch tests.
    Header.State = 0;
    Header.IntegrityCheckFile = 0;
    const auto* Bytes = reinterpret_cast<const UINT8*>(&Header);
    UINT8 Sum = 0;
    // HeaderLength is the size of one of the two header forms, so the loop stays inside the local
    // structure.
    for (UINT32 Index = 0; Index < HeaderLength; ++Index) {
        Sum = static_cast<UINT8>(Sum + Bytes[Index]);
    }
    return Sum;
}

// The header of the file at Offset, in its large form when it has one and the volume holds it.
UINT32 FileHeaderRead(const UINT8* Base, UINT64 Offset, UINT64 FvLength, EFI_FFS_FILE_HEADER2* Header) {
    // For the small form the clearing leaves the extended size at 0. The caller must have checked
    // that a small header fits at Offset.
    ZeroMem(Header, sizeof(*Header));
    CopyMem(Header, Base + Offset, sizeof(EFI_FFS_FILE_HEADER));
    if ((Header->Attributes & FFS_ATTRIB_LARGE_FILE) == 0) {
        return sizeof(EFI_FFS_FILE_HEADER);
    }
    // A large header that does not fit is not read in full, yet its full length is still returned.
    // Callers compare that length with the space left, and so refuse the file.
    if (FvLength - Offset >= sizeof(EFI_FFS_FILE_HEADER2)) {
        CopyMem(Header, Base + Offset, sizeof(EFI_FFS_FILE_HEADER2));
    }
    return sizeof(EFI_FFS_FILE_HEADER2);
}

BOOLEAN FileMatches(const EFI_FFS_FILE_HEADER2& Header, CONST EFI_GUID* FileName,
                    EFI_FV_FILETYPE SearchType) {
    // A given name decides alone, and the search type is then ignored. That is why the name
    // searches can pass EFI_FV_FILETYPE_ALL.
    if (FileName != NULL) {
        return CompareGuid(&Header.Name, FileName);
    }
    // This search value stands for a group of types instead of one: the file kinds listed below,
    // including volume image files.
    if (SearchType == PEI_DISPATCH_SEARCH_TYPE) {
        return Header.Type == EFI_FV_FILETYPE_PEIM || Header.Type == EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER ||
                       Header.Type == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE
                   ? TRUE
                   : FALSE;
    }
    // Pad files are never returned by a search by type, even one for all types or for the pad type
    // itself.
    return (Header.Type == SearchType || SearchType == EFI_FV_FILETYPE_ALL) &&
                   Header.Type != EFI_FV_FILETYPE_FFS_PAD
               ? TRUE
               : FALSE;
}

// A file whose length is below its header or reaches past its volume ends the search: skipping it would
// loop for ever or leave the volume.
BOOLEAN FileLengthFits(CONST EFI_FIRMWARE_VOLUME_HEADER* FvHeader, const EFI_FFS_FILE_HEADER2& Header,
                       UINT64 Offset, UINT32 Length, UINT32 HeaderLength, UINT64 FvLength) {
    // The caller guarantees that Offset is not above FvLength, so the subtraction cannot wrap.
    // Comparing with the remaining space also avoids adding two numbers that could overflow.
    if (Length >= HeaderLength && Length <= FvLength - Offset) {
        return TRUE;
    }
    DEBUG((DEBUG_ERROR, "ERROR: File %g at offset 0x%lx of FV %p has the size 0x%x, outside its volume\n",
           &Header.Name, Offset, FvHeader, Length));
    return FALSE;
}

// The calls ending in 2 may be used only on a PPI that passes this test; the services answer
// EFI_UNSUPPORTED otherwise.
BOOLEAN FvPpiIsCurrent(CONST EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi) {
    return Ppi->Signature == EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE &&
                   Ppi->Revision == EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION
               ? TRUE
               : FALSE;
}

// The file's header and data range inside its owning volume; FALSE for a file that does not fit.
struct FileView {
    // A copy in the large form. For a small file the extended size is 0.
    EFI_FFS_FILE_HEADER2 Header;
    UINT32 HeaderLength;
    // The length of header and data together, so the data takes up Length - HeaderLength bytes.
    UINT32 Length;
    UINT8 StateBit;
};

BOOLEAN FileViewRead(const FvRecord* Owner, EFI_PEI_FILE_HANDLE FileHandle, FileView* View) {
    const EFI_FIRMWARE_VOLUME_HEADER Volume = VolumeHeaderCopy(Owner->VolumeHeader);
    // The owner comes from FvOwnerOfFile, which guarantees that the handle lies above the volume
    // start and inside the volume. The offset and the remaining space can therefore not wrap.
    const UINT64 Offset = reinterpret_cast<UINTN>(FileHandle) - reinterpret_cast<UINTN>(Owner->VolumeHeader);
    if (Volume.FvLength - Offset < sizeof(EFI_FFS_FILE_HEADER)) {
        return FALSE;
    }
    View->HeaderLength = FileHeaderRead(reinterpret_cast<const UINT8*>(Owner->VolumeHeader), Offset,
                                        Volume.FvLength, &View->Header);
    // A file marked as large needs more room than the small header tested above.
    if (Volume.FvLength - Offset < View->HeaderLength) {
        return FALSE;
    }
    View->StateBit = FileStateBit(View->Header.State, (Volume.Attributes & EFI_FVB2_ERASE_POLARITY) != 0);
    // The length is worked out here instead of through HeaderFileLength, whose assert would fire
    // on a bad size before this function could answer FALSE.
    View->Length = FileIsLarge(View->Header) ? static_cast<UINT32>(View->Header.ExtendedSize)
                                             : FfsSize24(View->Header.Size);
    return View->Length >= View->HeaderLength && View->Length <= Volume.FvLength - Offset ? TRUE : FALSE;
}

// One body serves both info structures, as it touches only the fields that they share. FileInfo
// and OwnerOut are written only after all checks have passed, so a refused file leaves them as
// they were.
template <typename InfoType>
EFI_STATUS FileInfoFill(CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, EFI_PEI_FILE_HANDLE FileHandle,
                        InfoType* FileInfo, FvRecord** OwnerOut) {
    FvPpiInstance* Fv = FV_PPI_INSTANCE_FROM_THIS(This);
    if (FileHandle == NULL || FileInfo == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES_POINTER();
    // The volume is found from the file's address, so no volume handle is needed.
    FvRecord* Owner = FvOwnerOfFile(Instance, FileHandle);
    FileView View;
    if (Owner == NULL || !FileViewRead(Owner, FileHandle, &View)) {
        return EFI_INVALID_PARAMETER;
    }
    // Only finished files are described. One that is marked for update still counts, because its
    // data remains valid until the replacement is in place.
    if (View.StateBit != EFI_FILE_DATA_VALID && View.StateBit != EFI_FILE_MARKED_FOR_UPDATE) {
        return EFI_INVALID_PARAMETER;
    }
    if (FileIsLarge(View.Header)) {
        // The flag belongs to the PPI instance through which the call came, so a large file is
        // accepted only through the FFS3 instance.
        if (!Fv->Ffs3Volume) {
            DEBUG((DEBUG_ERROR, "It is a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n",
                   &View.Header.Name));
            return EFI_INVALID_PARAMETER;
        }
        ASSERT(View.Length > 0x00FFFFFF);
    }
    const UINT8 Attributes = View.Header.Attributes;
    // The three alignment bits start at bit 3. Attributes of 0x18 give index 3, which is exponent
    // 9 or 512 bytes in the first table and exponent 20 or 1 MiB in the second.
    const UINT32 AlignmentIndex = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> 3;
    UINT32 FileAttributes = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0
                                ? kFileAlignmentExponent2[AlignmentIndex]
                                : kFileAlignmentExponent[AlignmentIndex];
    if ((Attributes & FFS_ATTRIB_FIXED) != 0) {
        FileAttributes |= EFI_FV_FILE_ATTRIB_FIXED;
    }
    // Being memory mapped is a property of the volume, which is passed on to each file in it.
    if ((VolumeHeaderCopy(Owner->VolumeHeader).Attributes & EFI_FVB2_MEMORY_MAPPED) != 0) {
        FileAttributes |= EFI_FV_FILE_ATTRIB_MEMORY_MAPPED;
    }
    CopyMem(&FileInfo->FileName, &View.Header.Name, sizeof(EFI_GUID));
    FileInfo->FileType = View.Header.Type;
    FileInfo->FileAttributes = FileAttributes;
    // The buffer starts behind the header actually in use, and its size is reduced by the same
    // amount. FileViewRead has made sure that this cannot go below 0.
    FileInfo->Buffer = static_cast<UINT8*>(FileHandle) + View.HeaderLength;
    FileInfo->BufferSize = View.Length - View.HeaderLength;
    *OwnerOut = Owner;
    return EFI_SUCCESS;
}

} // namespace

// The two instances share their functions and differ only in the flag that permits large files.
// The functions are listed by position, so their order has to follow the members of the PPI
// structure.
FvPpiInstance gFfs2FvPpiInstance = {PEI_FV_PPI_INSTANCE_SIGNATURE,
                                    FALSE,
                                    {ProcessVolume, FindFileByType, FindFileByName, GetFileInfo,
                                     GetVolumeInfo, FindSectionByType, GetFileInfo2, FindSectionByType2,
                                     EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE,
                                     EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION}};
FvPpiInstance gFfs3FvPpiInstance = {PEI_FV_PPI_INSTANCE_SIGNATURE,
                                    TRUE,
                                    {ProcessVolume, FindFileByType, FindFileByName, GetFileInfo,
                                     GetVolumeInfo, FindSectionByType, GetFileInfo2, FindSectionByType2,
                                     EFI_PEI_FIRMWARE_VOLUME_PPI_SIGNATURE,
                                     EFI_PEI_FIRMWARE_VOLUME_PPI_REVISION}};

// The descriptor is installed under the file system GUID itself. That lets BootFvInstall and
// FvInfoArrival find the right PPI with the GUID from a volume header or an announcement.
EFI_PEI_PPI_DESCRIPTOR gFfs2FvPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiFirmwareFileSystem2Guid), &gFfs2FvPpiInstance.Ppi};
EFI_PEI_PPI_DESCRIPTOR gFfs3FvPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiFirmwareFileSystem3Guid), &gFfs3FvPpiInstance.Ppi};

// Reads the attributes in place and checks nothing, so the caller must pass a file whose header is
// known to be readable.
UINT32 FfsFileHeaderLength(CONST EFI_FFS_FILE_HEADER* File) {
    return (File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0 ? sizeof(EFI_FFS_FILE_HEADER2)
                                                           : sizeof(EFI_FFS_FILE_HEADER);
}

UINT32 FfsFileLength(CONST EFI_FFS_FILE_HEADER* File) {
    if ((File->Attributes & FFS_ATTRIB_LARGE_FILE) != 0) {
        // The 64-bit field may lie unaligned in the volume, so it is loaded with the unaligned
        // helper. Only its low 32 bits are returned.
        return static_cast<UINT32>(
            LoadUnaligned64(&reinterpret_cast<const EFI_FFS_FILE_HEADER2*>(File)->ExtendedSize));
    }
    return FfsSize24(File->Size);
}

// Checks that the volume's lengths and offsets agree with each other and with Size, the number of
// bytes available at Buffer. File contents are not looked at; VolumeFileSearch checks each file as
// it reaches it.
BOOLEAN VolumeHeaderValid(CONST VOID* Buffer, UINTN Size) {
    if (Buffer == NULL || Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) {
        return FALSE;
    }
    const EFI_FIRMWARE_VOLUME_HEADER Header = VolumeHeaderCopy(Buffer);
    // The volume must hold its own header and fit the given memory. The last comparison refuses a
    // volume whose end address would wrap past the top of the address space.
    if (Header.Signature != EFI_FVH_SIGNATURE || Header.HeaderLength < kVolumeFixedHeaderLength ||
        Header.FvLength < Header.HeaderLength || Header.FvLength > Size ||
        Header.FvLength > MAX_UINT64 - reinterpret_cast<UINTN>(Buffer)) {
        return FALSE;
    }
    if (Header.ExtHeaderOffset != 0) {
        // The first subtraction wraps when the offset is beyond the volume, and the second test
        // catches that case. With a length of 100 and an offset of 200 the difference is huge and
        // passes, but 200 > 100 refuses the volume.
        if (Header.FvLength - Header.ExtHeaderOffset < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
            Header.ExtHeaderOffset > Header.FvLength) {
            return FALSE;
        }
        EFI_FIRMWARE_VOLUME_EXT_HEADER Extended;
        CopyMem(&Extended, static_cast<const UINT8*>(Buffer) + Header.ExtHeaderOffset, sizeof(Extended));
        // The declared size must cover the fixed part and end inside the volume. VolumeFileSearch
        // adds it to the offset to find the first file, and VolumeUsedSize walks the entries up to
        // it.
        if (Extended.ExtHeaderSize < sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) ||
            Extended.ExtHeaderSize > Header.FvLength - Header.ExtHeaderOffset) {
            return FALSE;
        }
    }
    return TRUE;
}

EFI_STATUS EFIAPI ProcessVolume(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN VOID* Buffer,
                                IN UINTN BufferSize, OUT EFI_PEI_FV_HANDLE* FvHandle) {
    // The result is not needed here; the macro is used only for its signature check on This.
    FV_PPI_INSTANCE_FROM_THIS(This);
    if (Buffer == NULL) {
        return EFI_VOLUME_CORRUPTED;
    }
    // clang-format off
    ASSERT(FvHandle != ((void *) 0));
    // clang-format on
    if (FvHandle == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // A volume is trusted no further than its header holds: signature, header and extended header inside the
    // volume, and the volume inside the memory it was announced with.
    if (!VolumeHeaderValid(Buffer, BufferSize)) {
        DEBUG((DEBUG_ERROR, "ERROR: FV at 0x%p (0x%lx bytes) has no valid volume header\n", Buffer,
               (UINT64)BufferSize));
        return EFI_VOLUME_CORRUPTED;
    }
    *FvHandle = Buffer;
    return EFI_SUCCESS;
}

// Walks the files of one volume from header to header. Given a name or a NULL handle it starts at
// the first file, otherwise behind the file in *FileHandle. A match is returned through the same
// pointer, which is set to NULL when the search ends without one.
EFI_STATUS VolumeFileSearch(CONST EFI_FIRMWARE_VOLUME_HEADER* FvHeader, CONST EFI_GUID* FileName,
                            EFI_FV_FILETYPE SearchType, EFI_PEI_FILE_HANDLE* FileHandle) {
    const EFI_FIRMWARE_VOLUME_HEADER Volume = VolumeHeaderCopy(FvHeader);
    const UINT64 FvLength = Volume.FvLength;
    const auto* Base = reinterpret_cast<const UINT8*>(FvHeader);
    // The volume's own length serves as the limit, so this tests only that the header agrees with
    // itself. The check against the announced memory was made in ProcessVolume.
    if (!VolumeHeaderValid(FvHeader, FvLength)) {
        *FileHandle = NULL;
        return EFI_NOT_FOUND;
    }
    const BOOLEAN Ffs3 = CompareGuid(&Volume.FileSystemGuid, &gEfiFirmwareFileSystem3Guid);
    const BOOLEAN ErasePolarity = (Volume.Attributes & EFI_FVB2_ERASE_POLARITY) != 0 ? TRUE : FALSE;
    EFI_FFS_FILE_HEADER2 Header;

    UINT64 Offset = 0;
    // A search by name ignores an incoming handle, so it finds the first file of that name each
    // time.
    if (FileName != NULL || *FileHandle == NULL) {
        Offset = Volume.HeaderLength;
        if (Volume.ExtHeaderOffset != 0) {
            EFI_FIRMWARE_VOLUME_EXT_HEADER Extended;
            CopyMem(&Extended, Base + Volume.ExtHeaderOffset, sizeof(Extended));
            // With an extended header the files begin behind it. An offset of 96 and a size of 20
            // give 116, which is rounded up to 120.
            Offset = static_cast<UINT64>(Volume.ExtHeaderOffset) + Extended.ExtHeaderSize;
        }
        Offset = Align8(Offset);
    } else {
        // A handle below the volume start makes this difference wrap to a very large number, which
        // the next test refuses together with handles beyond the end.
        Offset = reinterpret_cast<UINTN>(*FileHandle) - reinterpret_cast<UINTN>(FvHeader);
        if (Offset > FvLength || FvLength - Offset < sizeof(EFI_FFS_FILE_HEADER)) {
            *FileHandle = NULL;
            return EFI_NOT_FOUND;
        }
        const UINT32 HeaderLength = FileHeaderRead(Base, Offset, FvLength, &Header);
        if (FileIsLarge(Header) && !Ffs3) {
            DEBUG(
                (DEBUG_ERROR, "It is a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n", &Header.Name));
        }
        // Only the length of the previous file is needed to step over it. Its checksums are not
        // computed again.
        const UINT32 Length = HeaderFileLength(Header);
        if (!FileLengthFits(FvHeader, Header, Offset, Length, HeaderLength, FvLength)) {
            *FileHandle = NULL;
            return EFI_NOT_FOUND;
        }
        Offset = Align8(Offset + Length);
    }

    // The first condition protects the subtraction in the second, since rounding up after the last
    // file can put Offset beyond the volume. Too little room for a small header is the normal end
    // of the walk.
    while (Offset <= FvLength && FvLength - Offset >= sizeof(EFI_FFS_FILE_HEADER)) {
        const UINT8* File = Base + Offset;
        const UINT32 HeaderLength = FileHeaderRead(Base, Offset, FvLength, &Header);
        const BOOLEAN Large = FileIsLarge(Header);
        // The loop condition covers only the small header, so a large one at the very end has to
        // be caught here.
        if (FvLength - Offset < HeaderLength) {
            break;
        }
        switch (FileStateBit(Header.State, ErasePolarity)) {
        // No state bit is set, so this is erased space, and no files follow it.
        case 0:
            *FileHandle = NULL;
            return EFI_NOT_FOUND;
        case EFI_FILE_HEADER_CONSTRUCTION:
        // The size field cannot be relied on in these states, so only the header is skipped. The
        // headers are 24 or 32 bytes long, both multiples of 8, so Offset stays aligned without
        // rounding.
        case EFI_FILE_HEADER_INVALID:
            if (Large && !Ffs3) {
                DEBUG((DEBUG_ERROR, "Found a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n",
                       &Header.Name));
            }
            Offset += HeaderLength;
            continue;
        // A deleted file still has a usable length and is skipped as a whole, without checking its
        // checksums.
        case EFI_FILE_DELETED: {
            if (Large && !Ffs3) {
                DEBUG((DEBUG_ERROR, "It is a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n",
                       &Header.Name));
            }
            const UINT32 Length = HeaderFileLength(Header);
            if (!FileLengthFits(FvHeader, Header, Offset, Length, HeaderLength, FvLength)) {
                *FileHandle = NULL;
                return EFI_NOT_FOUND;
            }
            Offset = Align8(Offset + Length);
            continue;
        }
        case EFI_FILE_DATA_VALID:
        case EFI_FILE_MARKED_FOR_UPDATE: {
            const UINT32 Length = HeaderFileLength(Header);
            // The length must be bounded before the data checksum below reads that many bytes, and
            // Length - HeaderLength must not wrap.
            if (!FileLengthFits(FvHeader, Header, Offset, Length, HeaderLength, FvLength)) {
                *FileHandle = NULL;
                return EFI_NOT_FOUND;
            }
            // A wrong header sum ends the search instead of skipping the file, because the length
            // needed to reach the next file is part of that header.
            if (FileHeaderSum(Header, HeaderLength) != 0) {
                ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
                *FileHandle = NULL;
                return EFI_NOT_FOUND;
            }
            // A large file in a volume that is not FFS3 is stepped over by its length, so the
            // files behind it can still be found.
            if (Large && !Ffs3) {
                DEBUG((DEBUG_ERROR, "Found a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n",
                       &Header.Name));
                Offset = Align8(Offset + Length);
                continue;
            }
            // The data is summed only when the file asks for it. Otherwise the field must hold the
            // fixed value, and the data is not read.
            const UINT8 Expected = (Header.Attributes & FFS_ATTRIB_CHECKSUM) != 0
                                       ? CheckSum8Compute(File + HeaderLength, Length - HeaderLength)
                                       : FFS_FIXED_CHECKSUM;
            if (Header.IntegrityCheckFile != Expected) {
                ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
                *FileHandle = NULL;
                return EFI_NOT_FOUND;
            }
            if (FileMatches(Header, FileName, SearchType)) {
                *FileHandle = const_cast<UINT8*>(File);
                return EFI_SUCCESS;
            }
            Offset = Align8(Offset + Length);
            continue;
        }
        // Any other highest bit, such as a valid header whose data is not yet complete, gives no
        // dependable way to go on.
        default:
            *FileHandle = NULL;
            return EFI_NOT_FOUND;
        }
    }
    *FileHandle = NULL;
    return EFI_NOT_FOUND;
}

// Needs the exact handle of a recorded volume, unlike FvOwnerOfFile, which accepts any address
// inside one. The pointer leads into the record table and goes stale when FvRecordAppend replaces
// that table.
FvRecord* FvOwnerOfHandle(CoreInstance* Instance, EFI_PEI_FV_HANDLE FvHandle) {
    for (UINTN Index = 0; Index < Instance->FvCount; ++Index) {
        if (Instance->Fv[Index].FvHandle == FvHandle) {
            return &Instance->Fv[Index];
        }
    }
    return NULL;
}

FvRecord* FvOwnerOfFile(CoreInstance* Instance, EFI_PEI_FILE_HANDLE FileHandle) {
    const UINTN File = reinterpret_cast<UINTN>(FileHandle);
    FvRecord* Owner = NULL;
    for (UINTN Index = 0; Index < Instance->FvCount; ++Index) {
        FvRecord& Record = Instance->Fv[Index];
        const UINTN Base = reinterpret_cast<UINTN>(Record.VolumeHeader);
        if (Record.VolumeHeader == NULL) {
            continue;
        }
        const UINT64 Length = VolumeHeaderCopy(Record.VolumeHeader).FvLength;
        // The volume's own start is not a file, hence the strict comparison. Comparing distances
        // avoids an end address that could overflow.
        if (File > Base && File - Base <= Length - 1 &&
            (Owner == NULL || Base > reinterpret_cast<UINTN>(Owner->VolumeHeader))) {
            Owner = &Record;
        }
    }
    return Owner;
}

EFI_STATUS EFIAPI FindFileByType(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_FV_FILETYPE SearchType,
                                 IN EFI_PEI_FV_HANDLE FvHandle, IN OUT EFI_PEI_FILE_HANDLE* FileHandle) {
    FV_PPI_INSTANCE_FROM_THIS(This);
    if (FvHandle == NULL || FileHandle == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // A NULL name selects the search by type, so *FileHandle matters: NULL starts at the first
    // file, and an earlier result continues behind it.
    return VolumeFileSearch(static_cast<CONST EFI_FIRMWARE_VOLUME_HEADER*>(FvHandle), NULL, SearchType,
                            FileHandle);
}

EFI_STATUS EFIAPI FindFileByName(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN CONST EFI_GUID* FileName,
                                 IN EFI_PEI_FV_HANDLE* VolumeHandle, OUT EFI_PEI_FILE_HANDLE* FileHandle) {
    FV_PPI_INSTANCE_FROM_THIS(This);
    if (FileName == NULL || VolumeHandle == NULL || FileHandle == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // A given volume is the only one searched. With a NULL volume handle the known volumes are
    // searched in the order of their records, starting with the boot volume.
    if (*VolumeHandle != NULL) {
        *FileHandle = NULL;
        const EFI_STATUS Status =
            VolumeFileSearch(static_cast<CONST EFI_FIRMWARE_VOLUME_HEADER*>(*VolumeHandle), FileName,
                             EFI_FV_FILETYPE_ALL, FileHandle);
        if (Status == EFI_NOT_FOUND) {
            *FileHandle = NULL;
        }
        return Status;
    }
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES_POINTER();
    for (UINTN Index = 0; Index < Instance->FvCount; ++Index) {
        const FvRecord& Record = Instance->Fv[Index];
        // A record without a PPI has no file system the core can use, so it is left out.
        if (Record.VolumePpi == NULL) {
            continue;
        }
        *FileHandle = NULL;
        if (!EFI_ERROR(VolumeFileSearch(static_cast<CONST EFI_FIRMWARE_VOLUME_HEADER*>(Record.FvHandle),
                                        FileName, EFI_FV_FILETYPE_ALL, FileHandle))) {
            *VolumeHandle = Record.FvHandle;
            return EFI_SUCCESS;
        }
    }
    *FileHandle = NULL;
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI GetFileInfo(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_PEI_FILE_HANDLE FileHandle,
                              OUT EFI_FV_FILE_INFO* FileInfo) {
    // The owner is required by the shared function but not used here, as this older structure has
    // no status field.
    FvRecord* Owner = NULL;
    return FileInfoFill(This, FileHandle, FileInfo, &Owner);
}

EFI_STATUS EFIAPI GetFileInfo2(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_PEI_FILE_HANDLE FileHandle,
                               OUT EFI_FV_FILE_INFO2* FileInfo) {
    FvRecord* Owner = NULL;
    const EFI_STATUS Status = FileInfoFill(This, FileHandle, FileInfo, &Owner);
    if (!EFI_ERROR(Status)) {
        // A file inherits the status recorded for its volume. It is read only on success, because
        // Owner stays NULL otherwise.
        FileInfo->AuthenticationStatus = Owner->AuthenticationStatus;
    }
    return Status;
}

EFI_STATUS EFIAPI GetVolumeInfo(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This, IN EFI_PEI_FV_HANDLE FvHandle,
                                OUT EFI_FV_INFO* VolumeInfo) {
    FV_PPI_INSTANCE_FROM_THIS(This);
    if (FvHandle == NULL || VolumeInfo == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // The header may lie unaligned: read it from a copy.
    const EFI_FIRMWARE_VOLUME_HEADER Header = VolumeHeaderCopy(FvHandle);
    // The handle comes directly from the caller and is not looked up in the records, so the
    // signature is tested before the header is used.
    if (Header.Signature != EFI_FVH_SIGNATURE) {
        return EFI_INVALID_PARAMETER;
    }
    // Clearing the structure also sets the volume name to zero, which is what the caller gets when
    // there is no usable extended header.
    ZeroMem(VolumeInfo, sizeof(*VolumeInfo));
    VolumeInfo->FvAttributes = Header.Attributes;
    VolumeInfo->FvStart = FvHandle;
    VolumeInfo->FvSize = Header.FvLength;
    CopyMem(&VolumeInfo->FvFormat, &Header.FileSystemGuid, sizeof(EFI_GUID));
    // The offset is compared with the length first, so the subtraction in the second line cannot
    // wrap.
    if (Header.ExtHeaderOffset != 0 && Header.ExtHeaderOffset <= Header.FvLength &&
        Header.FvLength - Header.ExtHeaderOffset >= sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER)) {
        // The name GUID is the first field of the extended header, so it can be copied from the
        // header's start.
        CopyMem(&VolumeInfo->FvName, static_cast<const UINT8*>(FvHandle) + Header.ExtHeaderOffset,
                sizeof(EFI_GUID));
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FindSectionByType2(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                     IN EFI_SECTION_TYPE SearchType, IN UINTN SearchInstance,
                                     IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData,
                                     OUT UINT32* AuthenticationStatus) {
    FvPpiInstance* Fv = FV_PPI_INSTANCE_FROM_THIS(This);
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES_POINTER();
    // The NULL test comes before the lookup, so a missing handle ends in the same EFI_NOT_FOUND as
    // a file outside the known volumes.
    FvRecord* Owner = FileHandle != NULL ? FvOwnerOfFile(Instance, FileHandle) : NULL;
    if (SectionData == NULL || Owner == NULL) {
        return EFI_NOT_FOUND;
    }
    FileView View;
    if (!FileViewRead(Owner, FileHandle, &View)) {
        return EFI_NOT_FOUND;
    }
    if (FileIsLarge(View.Header) && !Fv->Ffs3Volume) {
        DEBUG((DEBUG_ERROR, "It is a FFS3 formatted file: %g in a non-FFS3 formatted FV.\n",
               &View.Header.Name));
        return EFI_NOT_FOUND;
    }
    // Callers count instances from 0, while the section search gets a count from 1: instance 0 is
    // passed as 1.
    UINTN Counter = SearchInstance + 1;
    UINT32 Gathered = 0;
    // The search is limited to the file's data behind its header, with the length that
    // FileViewRead has bounded by the volume.
    const EFI_STATUS Status = SectionSearch(
        Instance, SearchType, &Counter, static_cast<const UINT8*>(FileHandle) + View.HeaderLength,
        View.Length - View.HeaderLength, SectionData, &Gathered, Fv->Ffs3Volume, 0);
    // The status is optional. It joins the bits recorded for the volume with those gathered on the
    // way to the section, and it is left alone when the search fails.
    if (!EFI_ERROR(Status) && AuthenticationStatus != NULL) {
        *AuthenticationStatus = Owner->AuthenticationStatus | Gathered;
    }
    return Status;
}

EFI_STATUS EFIAPI FindSectionByType(IN CONST EFI_PEI_FIRMWARE_VOLUME_PPI* This,
                                    IN EFI_SECTION_TYPE SearchType, IN EFI_PEI_FILE_HANDLE FileHandle,
                                    OUT VOID** SectionData) {
    UINT32 AuthenticationStatus = 0;
    // Asks for the first matching section and drops the status, which this older call has no way
    // to return.
    return FindSectionByType2(This, SearchType, 0, FileHandle, SectionData, &AuthenticationStatus);
}

// ---------------------------------------------------------------------------------------------------------
// The PEI services: each forwards to the PPI of the volume that owns the handle.

EFI_STATUS EFIAPI PeiFfsFindNextVolume(IN CONST EFI_PEI_SERVICES** PeiServices, IN UINTN Instance,
                                       OUT EFI_PEI_FV_HANDLE* VolumeHandle) {
    CoreInstance* Private = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (VolumeHandle == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // The instance is simply an index into the records, so a caller can list the volumes by
    // counting up from 0 until it gets EFI_NOT_FOUND. Index 0 is the boot volume.
    if (Instance >= Private->FvCount) {
        *VolumeHandle = NULL;
        return EFI_NOT_FOUND;
    }
    *VolumeHandle = Private->Fv[Instance].FvHandle;
    return EFI_SUCCESS;
}

namespace {

// The FV PPI of the volume that holds a file, or of a volume (null when no known volume matches or it has
// no PPI).
EFI_PEI_FIRMWARE_VOLUME_PPI* FilePpi(CoreInstance* Instance, EFI_PEI_FILE_HANDLE FileHandle) {
    // The result depends on the innermost volume around the file, so a file in a nested volume is
    // served by that volume's PPI and not by its parent's.
    const FvRecord* Owner = FvOwnerOfFile(Instance, FileHandle);
    return Owner != NULL ? Owner->VolumePpi : NULL;
}
// Takes only a handle that was recorded; an address somewhere inside a volume gives NULL.
EFI_PEI_FIRMWARE_VOLUME_PPI* VolumePpi(CoreInstance* Instance, EFI_PEI_FV_HANDLE VolumeHandle) {
    const FvRecord* Owner = FvOwnerOfHandle(Instance, VolumeHandle);
    return Owner != NULL ? Owner->VolumePpi : NULL;
}

} // namespace

EFI_STATUS EFIAPI PeiFfsFindNextFile(IN CONST EFI_PEI_SERVICES** PeiServices, IN EFI_FV_FILETYPE SearchType,
                                     IN CONST EFI_PEI_FV_HANDLE FvHandle,
                                     IN OUT EFI_PEI_FILE_HANDLE* FileHandle) {
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = VolumePpi(CORE_INSTANCE_FROM_SERVICES(PeiServices), FvHandle);
    // An unknown volume ends here, so the PPI is called only with handles from the records. The
    // file handle is left for the PPI to check.
    if (Ppi == NULL) {
        return EFI_NOT_FOUND;
    }
    return Ppi->FindFileByType(Ppi, SearchType, FvHandle, FileHandle);
}

EFI_STATUS EFIAPI PeiFfsFindSectionData(IN CONST EFI_PEI_SERVICES** PeiServices,
                                        IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle,
                                        OUT VOID** SectionData) {
    // The section call carries no volume handle, so the PPI has to be found from the file's
    // address.
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = FilePpi(CORE_INSTANCE_FROM_SERVICES(PeiServices), FileHandle);
    if (Ppi == NULL) {
        return EFI_NOT_FOUND;
    }
    return Ppi->FindSectionByType(Ppi, SectionType, FileHandle, SectionData);
}

EFI_STATUS EFIAPI PeiFfsFindSectionData3(IN CONST EFI_PEI_SERVICES** PeiServices,
                                         IN EFI_SECTION_TYPE SectionType, IN UINTN SectionInstance,
                                         IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID** SectionData,
                                         OUT UINT32* AuthenticationStatus) {
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = FilePpi(CORE_INSTANCE_FROM_SERVICES(PeiServices), FileHandle);
    if (Ppi == NULL) {
        return EFI_NOT_FOUND;
    }
    // The PPI may come from another module with an older layout that does not have
    // FindSectionByType2, so the revision is tested before that member is used.
    if (!FvPpiIsCurrent(Ppi)) {
        return EFI_UNSUPPORTED;
    }
    return Ppi->FindSectionByType2(Ppi, SectionType, SectionInstance, FileHandle, SectionData,
                                   AuthenticationStatus);
}

EFI_STATUS EFIAPI PeiFfsFindFileByName(IN CONST EFI_GUID* FileName, IN EFI_PEI_FV_HANDLE VolumeHandle,
                                       OUT EFI_PEI_FILE_HANDLE* FileHandle) {
    // A NULL volume handle is refused here, so the search over all volumes in FindFileByName
    // cannot be reached through this service.
    if (FileName == NULL || VolumeHandle == NULL || FileHandle == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = VolumePpi(CORE_INSTANCE_FROM_SERVICES_POINTER(), VolumeHandle);
    if (Ppi == NULL) {
        return EFI_NOT_FOUND;
    }
    // The PPI takes the handle by address and may write to it. Here that is the address of this
    // function's own parameter, so the caller's handle does not change.
    return Ppi->FindFileByName(Ppi, FileName, &VolumeHandle, FileHandle);
}

EFI_STATUS EFIAPI PeiFfsGetFileInfo(IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO* FileInfo) {
    // The arguments are tested before the lookup. A missing argument and a file outside the known
    // volumes both give EFI_INVALID_PARAMETER, where the search services answer EFI_NOT_FOUND for
    // an unknown handle.
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = FileHandle != NULL && FileInfo != NULL
                                           ? FilePpi(CORE_INSTANCE_FROM_SERVICES_POINTER(), FileHandle)
                                           : NULL;
    if (Ppi == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    return Ppi->GetFileInfo(Ppi, FileHandle, FileInfo);
}

EFI_STATUS EFIAPI PeiFfsGetFileInfo2(IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO2* FileInfo) {
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = FileHandle != NULL && FileInfo != NULL
                                           ? FilePpi(CORE_INSTANCE_FROM_SERVICES_POINTER(), FileHandle)
                                           : NULL;
    if (Ppi == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // GetFileInfo2 belongs to the current revision of the PPI, so an older one is answered with
    // EFI_UNSUPPORTED before that member is read.
    if (!FvPpiIsCurrent(Ppi)) {
        return EFI_UNSUPPORTED;
    }
    return Ppi->GetFileInfo2(Ppi, FileHandle, FileInfo);
}

EFI_STATUS EFIAPI PeiFfsGetVolumeInfo(IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_FV_INFO* VolumeInfo) {
    // Unlike a direct call to GetVolumeInfo of the PPI, this service accepts only a recorded
    // volume, and an unknown handle is an invalid parameter.
    EFI_PEI_FIRMWARE_VOLUME_PPI* Ppi = VolumeHandle != NULL && VolumeInfo != NULL
                                           ? VolumePpi(CORE_INSTANCE_FROM_SERVICES_POINTER(), VolumeHandle)
                                           : NULL;
    if (Ppi == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    return Ppi->GetVolumeInfo(Ppi, VolumeHandle, VolumeInfo);
}

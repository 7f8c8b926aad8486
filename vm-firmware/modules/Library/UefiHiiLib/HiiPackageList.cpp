// Package lists: registering and removing them, listing HII handles, the form set opcodes of a list, and the
// splice of generated opcodes between two labels of a registered form.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/UefiHiiServicesLib.h"

namespace {

// The copy avoids an aligned 32-bit load, because packages follow one another at whatever byte
// offset the previous length leaves. The low 24 bits of the word are the package length including
// this header, and the top 8 bits are the type: 0x02000150 is a package of type 2 that is 0x150
// bytes long.
UINT32 PackageHeaderRead(const UINT8* Package) {
    UINT32 Header;
    CopyMem(&Header, Package, sizeof(Header));
    return Header;
}
UINTN PackageLengthOf(const UINT8* Package) {
    return PackageHeaderRead(Package) & 0xFFFFFF;
}
UINT8 PackageTypeOf(const UINT8* Package) {
    return static_cast<UINT8>(PackageHeaderRead(Package) >> 24);
}

// The exported package list of HiiHandle in new pool memory.
EFI_STATUS PackageListExport(EFI_HII_HANDLE HiiHandle, EFI_HII_PACKAGE_LIST_HEADER** List, UINTN* Size) {
    *Size = 0;
    // Asking with a size of zero and no buffer makes the database report the size it needs.
    // EFI_BUFFER_TOO_SMALL is therefore the expected answer here, and any other status goes
    // straight back to the caller without an allocation.
    EFI_STATUS Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, Size, NULL);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return Status;
    }
    *List = static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(PoolAllocate(*Size));
    if (*List == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The second call fills the buffer. On success the list belongs to the caller, who releases it
    // with PoolFree.
    Status = gHiiDatabase->ExportPackageLists(gHiiDatabase, HiiHandle, Size, *List);
    ASSERT_EFI_ERROR(Status);
    return Status;
}

// The forms packages among the well-formed packages of an exported list of ListLength bytes.
UINTN FormsPackageCount(const EFI_HII_PACKAGE_LIST_HEADER* List, UINTN ListLength) {
    UINTN Count = 0;
    // The bound asks for room for a whole package header at At before that header is read, so a
    // few trailing bytes end the walk.
    for (UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + sizeof(EFI_HII_PACKAGE_HEADER) <= ListLength;) {
        const UINT8* Package = reinterpret_cast<const UINT8*>(List) + At;
        const UINTN PackageLength = PackageLengthOf(Package);
        // A length below the header size would keep the walk from moving on, and one beyond the
        // remaining bytes would take it out of the list. The subtraction cannot wrap, since the
        // loop condition keeps At below ListLength.
        if (PackageLength < sizeof(EFI_HII_PACKAGE_HEADER) || PackageLength > ListLength - At) {
            break;
        }
        Count += PackageTypeOf(Package) == EFI_HII_PACKAGE_FORMS ? 1 : 0;
        At += PackageLength;
    }
    return Count;
}

} // namespace

EFI_HII_HANDLE EFIAPI HiiPackageListAdd(IN CONST EFI_GUID* PackageListGuid,
                                        IN EFI_HANDLE DeviceHandle OPTIONAL, ...) {
    // Each variable argument points to an array that starts with a 32-bit length counting itself,
    // followed by the package bytes, and a NULL argument closes the list. The arguments are walked
    // twice, first to size the list and then to copy, so VA_START and VA_END must pair up around
    // each walk.
    VA_LIST Args;
    UINTN Total = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    VA_START(Args, DeviceHandle);
    for (auto* Package = VA_ARG(Args, UINT32*); Package != NULL; Package = VA_ARG(Args, UINT32*)) {
        // Only the package bytes go into the list, not the length word in front: an array whose
        // length word says 0x54 adds 0x50 bytes.
        Total += LoadUnaligned32(Package) - sizeof(UINT32);
    }
    VA_END(Args);
    // An unchanged total means that no package was passed, so nothing is registered.
    if (Total == sizeof(EFI_HII_PACKAGE_LIST_HEADER)) {
        return NULL;
    }
    // Room for the closing end package, which consists of a header alone.
    Total += sizeof(EFI_HII_PACKAGE_HEADER);
    auto* List = static_cast<EFI_HII_PACKAGE_LIST_HEADER*>(PoolAllocateZeroed(Total));
    if (List == NULL) {
        return NULL;
    }
    CopyMem(&List->PackageListGuid, PackageListGuid, sizeof(EFI_GUID));
    List->PackageLength = static_cast<UINT32>(Total);
    UINT8* Out = reinterpret_cast<UINT8*>(List) + sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    VA_START(Args, DeviceHandle);
    for (auto* Package = VA_ARG(Args, UINT32*); Package != NULL; Package = VA_ARG(Args, UINT32*)) {
        UINTN Length = LoadUnaligned32(Package) - sizeof(UINT32);
        // Package is a UINT32 pointer, so adding 1 steps over the four bytes of the length word.
        // Length must be computed exactly as in the sizing walk, or Out would run past the
        // allocation.
        CopyMem(Out, Package + 1, Length);
        Out += Length;
    }
    VA_END(Args);
    // The end package carries its own header size as length and the end type in the top byte. It
    // lands on the bytes reserved above, directly behind the last copied package.
    const UINT32 EndPackage =
        sizeof(EFI_HII_PACKAGE_HEADER) | (static_cast<UINT32>(EFI_HII_PACKAGE_END) << 24);
    CopyMem(Out, &EndPackage, sizeof(EndPackage));
    EFI_HII_HANDLE HiiHandle = NULL;
    EFI_STATUS Status = gHiiDatabase->NewPackageList(gHiiDatabase, List, DeviceHandle, &HiiHandle);
    // The list is only the input of the registration and is released whether or not that
    // succeeded. Callers see a failure as a NULL handle, without the status behind it.
    PoolFree(List);
    return EFI_ERROR(Status) ? NULL : HiiHandle;
}

VOID EFIAPI HiiPackageListRemove(IN EFI_HII_HANDLE HiiHandle) {
    // clang-format off
    ASSERT(HiiHandle != ((void *) 0));
    // clang-format on
    EFI_STATUS Status = gHiiDatabase->RemovePackageList(gHiiDatabase, HiiHandle);
    // The function returns nothing, so a failed removal shows up only through this assertion.
    ASSERT_EFI_ERROR(Status);
}

EFI_HII_HANDLE* EFIAPI HiiHandleListGet() {
    UINTN Size = 0;
    // The size of zero makes the first call a pure size query; Probe merely gives it a valid
    // address. A database without package lists does not answer EFI_BUFFER_TOO_SMALL, so the
    // caller gets NULL and not an empty array.
    EFI_HII_HANDLE Probe = NULL;
    EFI_STATUS Status =
        gHiiDatabase->ListPackageLists(gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, &Probe);
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return NULL;
    }
    // One extra zeroed slot becomes the NULL that ends the array, because no count is returned:
    // three handles take four slots. HiiHandleOfDriver relies on this terminator, and the caller
    // frees the array.
    auto* Handles = static_cast<EFI_HII_HANDLE*>(PoolAllocateZeroed(Size + sizeof(EFI_HII_HANDLE)));
    if (Handles == NULL) {
        return NULL;
    }
    if (EFI_ERROR(
            gHiiDatabase->ListPackageLists(gHiiDatabase, EFI_HII_PACKAGE_TYPE_ALL, NULL, &Size, Handles))) {
        PoolFree(Handles);
        return NULL;
    }
    return Handles;
}

EFI_STATUS EFIAPI HiiFormSetOpCodesGet(IN EFI_HII_HANDLE HiiHandle, OUT UINT8** Buffer,
                                       OUT UINTN* BufferSize) {
    *Buffer = NULL;
    *BufferSize = 0;
    EFI_HII_PACKAGE_LIST_HEADER* List = NULL;
    UINTN Size = 0;
    EFI_STATUS Status = PackageListExport(HiiHandle, &List, &Size);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The status stays EFI_NOT_FOUND until the first form set opcode has been copied, so a list
    // without any form set reports that and leaves the caller's buffer NULL and its size zero.
    Status = EFI_NOT_FOUND;
    // The walk is held to the smaller of the length the list states and the size that was really
    // exported.
    UINTN ListLength = List->PackageLength < Size ? List->PackageLength : Size;
    for (UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER); At + sizeof(EFI_HII_PACKAGE_HEADER) <= ListLength;) {
        const UINT8* Package = reinterpret_cast<const UINT8*>(List) + At;
        UINTN PackageLength = PackageLengthOf(Package);
        if (PackageLength < sizeof(EFI_HII_PACKAGE_HEADER) || PackageLength > ListLength - At ||
            PackageTypeOf(Package) == EFI_HII_PACKAGE_END) {
            break;
        }
        if (PackageTypeOf(Package) == EFI_HII_PACKAGE_FORMS) {
            // Opcodes start right behind the package header. Only the first form set opcode of
            // each forms package is taken, and results from several packages are put one after
            // another in a single buffer.
            for (UINTN Op = sizeof(EFI_HII_PACKAGE_HEADER);
                 Op + sizeof(EFI_IFR_OP_HEADER) <= PackageLength;) {
                // The second opcode byte holds the length in its low seven bits and the scope flag
                // in bit 7. A stored 0xA7 is thus an opcode of 0x27 bytes that opens a scope.
                UINTN Length = Package[Op + 1] & 0x7F;
                if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > PackageLength - Op) {
                    break;
                }
                if (Package[Op] == EFI_IFR_FORM_SET_OP) {
                    // The buffer grows by exactly one opcode. *Buffer and *BufferSize change only
                    // after the growth succeeded, so the two keep describing the same memory.
                    auto* Grown =
                        static_cast<UINT8*>(PoolReallocate(*BufferSize, *BufferSize + Length, *Buffer));
                    if (Grown == NULL) {
                        Status = EFI_OUT_OF_RESOURCES;
                        break;
                    }
                    CopyMem(Grown + *BufferSize, Package + Op, Length);
                    *Buffer = Grown;
                    *BufferSize += Length;
                    Status = EFI_SUCCESS;
                    break;
                }
                Op += Length;
            }
        }
        // The break above left only the opcode loop; this one ends the package walk as well.
        if (Status == EFI_OUT_OF_RESOURCES) {
            break;
        }
        At += PackageLength;
    }
    PoolFree(List);
    return Status;
}

BOOLEAN EFIAPI HiiFormSetLookup(IN EFI_HII_HANDLE HiiHandle, IN CONST EFI_GUID* ClassGuid,
                                OUT EFI_GUID* FormSetGuid, OUT EFI_STRING_ID* FormSetTitle,
                                OUT EFI_STRING_ID* FormSetHelp) {
    UINT8* OpCodes = NULL;
    UINTN Size = 0;
    if (EFI_ERROR(HiiFormSetOpCodesGet(HiiHandle, &OpCodes, &Size))) {
        return FALSE;
    }
    BOOLEAN Found = FALSE;
    // The buffer is a plain run of form set opcodes without package headers, so the walk starts at
    // zero. HiiFormSetOpCodesGet copied each opcode whole, which leaves only a length too small to
    // advance to be caught here.
    for (UINTN At = 0; At + sizeof(EFI_IFR_OP_HEADER) <= Size;) {
        const UINT8* FormSet = OpCodes + At;
        UINTN Length = FormSet[1] & 0x7F;
        if (Length < sizeof(EFI_IFR_OP_HEADER)) {
            break;
        }
        if (Length >= sizeof(EFI_IFR_FORM_SET)) {
            // The low two bits of the flags byte at offset 22 give the number of class GUIDs,
            // which follow from offset 23. The loop also checks that each GUID fits: with one
            // class GUID the opcode needs 23 + 16 = 39 bytes, and a larger count in a 39-byte
            // opcode still reads just one.
            UINTN Count = FormSet[22] & 0x3;
            for (UINTN Index = 0; Index < Count && 23 + 16 * (Index + 1) <= Length; Index++) {
                if (CompareGuid(reinterpret_cast<const GUID*>(FormSet + 23 + 16 * Index), ClassGuid)) {
                    // The form set's own GUID is at offset 2, its title at 18 and its help at 20.
                    // The outputs are written only on a match, and since the search goes on, a
                    // later match replaces an earlier one.
                    CopyMem(FormSetGuid, FormSet + 2, sizeof(EFI_GUID));
                    CopyMem(FormSetTitle, FormSet + 18, sizeof(EFI_STRING_ID));
                    CopyMem(FormSetHelp, FormSet + 20, sizeof(EFI_STRING_ID));
                    Found = TRUE;
                }
            }
        }
        At += Length;
    }
    PoolFree(OpCodes);
    return Found;
}

EFI_STATUS EFIAPI HiiFormUpdate(IN EFI_HII_HANDLE HiiHandle, IN CONST EFI_GUID* FormSetGuid OPTIONAL,
                                IN EFI_FORM_ID FormId, IN VOID* StartOpCodeHandle,
                                IN VOID* EndOpCodeHandle OPTIONAL) {
    // clang-format off
    ASSERT(HiiHandle != ((void *) 0));
    ASSERT(StartOpCodeHandle != ((void *) 0));
    // clang-format on
    auto* Start = static_cast<OpCodeBuffer*>(StartOpCodeHandle);
    auto* End = static_cast<OpCodeBuffer*>(EndOpCodeHandle);
    // Both builders must hold at least one opcode header, because their first opcode is the label
    // that gets searched for and its length byte is read next.
    if (Start->Position < sizeof(EFI_IFR_OP_HEADER) ||
        (End != NULL && End->Position < sizeof(EFI_IFR_OP_HEADER))) {
        return EFI_INVALID_PARAMETER;
    }
    UINTN StartLabelLength = Start->Buffer[1] & 0x7F;
    UINTN EndLabelLength = End != NULL ? (End->Buffer[1] & 0x7F) : 0;

    EFI_HII_PACKAGE_LIST_HEADER* List = NULL;
    UINTN Size = 0;
    EFI_STATUS Status = PackageListExport(HiiHandle, &List, &Size);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    UINTN ListLength = List->PackageLength < Size ? List->PackageLength : Size;
    // Every forms package may receive the new opcodes: the new list has room for each splice.
    const UINTN FormsPackages = FormsPackageCount(List, ListLength);
    // The worst case is one splice in every forms package with nothing removed. For an exported
    // list of 1000 bytes, two forms packages and 60 bytes of new opcodes, this reserves 1120
    // bytes.
    auto* NewList = static_cast<UINT8*>(PoolAllocateZeroed(Size + Start->Position * FormsPackages));
    // Scratch holds one rebuilt package at a time, so the room for a single splice is enough. It
    // is reused for each package.
    auto* Scratch = static_cast<UINT8*>(PoolAllocateZeroed(Size + Start->Position));
    if (NewList == NULL || Scratch == NULL) {
        // There is no early return from here on: the status switches off the later steps, and the
        // shared cleanup at the end releases whichever buffers were allocated.
        Status = EFI_OUT_OF_RESOURCES;
    }
    BOOLEAN Updated = FALSE;
    UINTN Out = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    if (!EFI_ERROR(Status)) {
        CopyMem(NewList, List, sizeof(EFI_HII_PACKAGE_LIST_HEADER));
    }
    for (UINTN At = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
         !EFI_ERROR(Status) && At + sizeof(EFI_HII_PACKAGE_HEADER) <= ListLength;) {
        const UINT8* Package = reinterpret_cast<const UINT8*>(List) + At;
        UINTN PackageLength = PackageLengthOf(Package);
        // A malformed package gives up the whole update, unlike the lookups above, which just
        // stop. Going on would hand the database a list with its tail cut off.
        if (PackageLength < sizeof(EFI_HII_PACKAGE_HEADER) || PackageLength > ListLength - At) {
            Status = EFI_INVALID_PARAMETER;
            break;
        }
        BOOLEAN PackageUpdated = FALSE;
        if (PackageTypeOf(Package) == EFI_HII_PACKAGE_FORMS) {
            // Without a form set GUID every form set qualifies from the start. Otherwise matching
            // waits for a form set opcode carrying the wanted GUID.
            BOOLEAN InFormSet = FormSetGuid == NULL;
            BOOLEAN InForm = FALSE;
            UINTN Copied = sizeof(EFI_HII_PACKAGE_HEADER);
            for (UINTN Op = sizeof(EFI_HII_PACKAGE_HEADER);
                 Op + sizeof(EFI_IFR_OP_HEADER) <= PackageLength;) {
                const UINT8* OpCode = Package + Op;
                UINTN Length = OpCode[1] & 0x7F;
                if (Length < sizeof(EFI_IFR_OP_HEADER) || Length > PackageLength - Op) {
                    break;
                }
                if (OpCode[0] == EFI_IFR_FORM_SET_OP && Length >= 18) {
                    InFormSet = FormSetGuid == NULL ||
                                CompareGuid(reinterpret_cast<const GUID*>(OpCode + 2), FormSetGuid);
                } else if ((OpCode[0] == EFI_IFR_FORM_OP || OpCode[0] == EFI_IFR_FORM_MAP_OP) &&
                           Length >= 4) {
                    EFI_FORM_ID Id;
                    CopyMem(&Id, OpCode + 2, sizeof(Id));
                    // Each form opcode sets this anew, so InForm holds from the wanted form up to
                    // the next form opcode. The form ID sits at offset 2 in both kinds of form
                    // opcode.
                    InForm = Id == FormId;
                }
                // The whole label opcode is compared, label number included, so a label with
                // another number in the same form does not match.
                if (InFormSet && InForm && Length == StartLabelLength &&
                    CompareMem(OpCode, Start->Buffer, Length) == 0) {
                    // The anchor: find the end label when one is given.
                    UINTN Resume = Op + Length;
                    // Without an end label the new opcodes are inserted behind the start label and
                    // the old ones stay. With one, the old opcodes between the two labels are
                    // dropped.
                    if (End != NULL) {
                        UINTN Search = Resume;
                        BOOLEAN FoundEnd = FALSE;
                        while (Search + sizeof(EFI_IFR_OP_HEADER) <= PackageLength) {
                            UINTN SearchLength = Package[Search + 1] & 0x7F;
                            if (SearchLength < sizeof(EFI_IFR_OP_HEADER) ||
                                SearchLength > PackageLength - Search) {
                                break;
                            }
                            if (SearchLength == EndLabelLength &&
                                CompareMem(Package + Search, End->Buffer, SearchLength) == 0) {
                                FoundEnd = TRUE;
                                break;
                            }
                            Search += SearchLength;
                        }
                        // A start label without its end label leaves this package unchanged. The
                        // partial copy in Scratch is ignored and the package is copied as it was.
                        if (!FoundEnd) {
                            break;
                        }
                        Resume = Search; // the end label itself is kept
                    }
                    // The builder's contents begin with the start label, so the label survives and
                    // a later update can find it again. Take a 200-byte package with the start
                    // label at 80, the end label at 120 and 51 bytes of builder contents: 80 bytes
                    // are already copied, 51 and then 80 more follow, and the package becomes 211
                    // bytes.
                    CopyMem(Scratch + Copied, Start->Buffer, Start->Position);
                    Copied += Start->Position;
                    CopyMem(Scratch + Copied, Package + Resume, PackageLength - Resume);
                    Copied += PackageLength - Resume;
                    PackageUpdated = TRUE;
                    break;
                }
                CopyMem(Scratch + Copied, OpCode, Length);
                Copied += Length;
                Op += Length;
            }
            if (PackageUpdated) {
                // The header can be built only now that the new length is known. Copying started
                // behind the header, which left these four bytes free.
                UINT32 Header =
                    static_cast<UINT32>(Copied) | (static_cast<UINT32>(EFI_HII_PACKAGE_FORMS) << 24);
                CopyMem(Scratch, &Header, sizeof(Header));
                CopyMem(NewList + Out, Scratch, Copied);
                Out += Copied;
                Updated = TRUE;
            }
        }
        // Packages of other types, and forms packages without a match, pass through byte for byte,
        // so the list keeps its order and contents, the end package included.
        if (!PackageUpdated) {
            CopyMem(NewList + Out, Package, PackageLength);
            Out += PackageLength;
        }
        At += PackageLength;
    }
    if (!EFI_ERROR(Status)) {
        // If no package held the labels in the wanted form, the database is not touched.
        if (!Updated) {
            Status = EFI_NOT_FOUND;
        } else {
            // The header was copied from the old list, so its length must be set to the bytes
            // really written before the database reads it.
            reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(NewList)->PackageLength = static_cast<UINT32>(Out);
            Status = gHiiDatabase->UpdatePackageList(gHiiDatabase, HiiHandle,
                                                     reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(NewList));
        }
    }
    PoolFree(List);
    if (NewList != NULL) {
        PoolFree(NewList);
    }
    if (Scratch != NULL) {
        PoolFree(Scratch);
    }
    return Status;
}

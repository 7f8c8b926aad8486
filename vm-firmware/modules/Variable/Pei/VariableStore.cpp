// Finding the variable stores and reading their bytes: the HOB store, the NV store in flash (all of it from
// the spare area, or the part above an interrupted write's target), and variable headers with their extent.
#include "EarlyVariableReader.h"

#include "Guid/NvFlashInfo.h"
#include "Guid/NvVariableFileSystem.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Pi/PiFirmwareVolume.h"

namespace {

constexpr UINT32 kFvSignature = SIGNATURE_32('_', 'F', 'V', 'H');
constexpr UINT64 kNvLengthLimit = 0x100000000ull;

// Rounds addresses, not offsets into the store: 0x1001 becomes 0x1004, and 0x1004 stays.
UINT64 AlignUp4(UINT64 Value) {
    return (Value + 3) & ~UINT64{3};
}

// Starts behind After by its own length, so After itself is not found again and a result other
// than NULL means a duplicate.
const EFI_HOB_GUID_TYPE* NextNamed(const EFI_GUID* Guid, const EFI_HOB_GUID_TYPE* After) {
    return static_cast<const EFI_HOB_GUID_TYPE*>(
        NextGuidHobFind(Guid, reinterpret_cast<const UINT8*>(After) + After->Header.HobLength));
}

// The caller must have set Start, the region bounds and any Displacement or SpareRedirect, because
// the header is read through StoreBytesRead. A failed read leaves the header zeroed, and
// VariableStoreCheck turns that down, at the latest for its Size of 0.
VOID StoreHeaderTake(VariableStoreInfo* StoreInfo) {
    StoreBytesRead(StoreInfo, StoreInfo->Start, sizeof(NvVarStoreHeader), &StoreInfo->Header);
    StoreInfo->AuthFlag = CompareGuid(&StoreInfo->Header.Signature, &gNvVarStoreAuthGuid);
    StoreInfo->VariablesStart = AlignUp4(StoreInfo->Start + sizeof(NvVarStoreHeader));
    // Size is still unchecked here, so the end is clipped to the region; VariableStoreCheck judges
    // the value itself later.
    const UINT64 End = AlignUp4(StoreInfo->Start + StoreInfo->Header.Size);
    StoreInfo->VariablesEnd = End < StoreInfo->RegionEnd ? End : StoreInfo->RegionEnd;
}

VOID HobStoreFind(VariableStoreInfo* StoreInfo) {
    const auto* Auth = static_cast<const EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gNvVarStoreAuthGuid));
    const auto* Normal = static_cast<const EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gNvVarStoreNormalGuid));
    // One store HOB is expected, whichever its format. Where ASSERT is compiled out, the first
    // authenticated one is used, else the first normal one.
    if (Auth != NULL) {
        if (NextNamed(&gNvVarStoreAuthGuid, Auth) != NULL) {
            DEBUG((DEBUG_ERROR, "ERROR: Found two Auth Variable HOBs\n"));
            ASSERT(FALSE);
        }
        if (Normal != NULL) {
            DEBUG((DEBUG_ERROR, "ERROR: Found one Auth + one Normal Variable HOBs\n"));
            ASSERT(FALSE);
        }
    } else if (Normal != NULL && NextNamed(&gNvVarStoreNormalGuid, Normal) != NULL) {
        DEBUG((DEBUG_ERROR, "ERROR: Found two Normal Variable HOBs\n"));
        ASSERT(FALSE);
    }
    const EFI_HOB_GUID_TYPE* Hob = Auth != NULL ? Auth : Normal;
    // HobLength includes the HOB's own header, so this makes sure that a whole store header
    // follows it. Otherwise Found stays FALSE and the search reports EFI_INVALID_PARAMETER.
    if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(NvVarStoreHeader)) {
        return;
    }
    StoreInfo->Found = TRUE;
    // The store begins right behind the GUID HOB header. Displacement stays 0 and SpareRedirect
    // NULL, so logical and physical addresses are the same here.
    StoreInfo->Start = reinterpret_cast<UINTN>(Hob + 1);
    StoreInfo->RegionStart = StoreInfo->Start;
    StoreInfo->RegionEnd = StoreInfo->Start + Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE);
    StoreHeaderTake(StoreInfo);
}

VOID FlashInfoGet(UINT64* Base, UINT64* Length) {
    *Base = NV_STORAGE_DEFAULT_BASE;
    *Length = NV_STORAGE_DEFAULT_LENGTH;
    const auto* Hob = static_cast<const EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gNvFlashInfoHobGuid));
    if (Hob == NULL) {
        return;
    }
    if (NextNamed(&gNvFlashInfoHobGuid, Hob) != NULL) {
        DEBUG((DEBUG_ERROR, "ERROR: Found two variable flash information HOBs\n"));
        ASSERT(FALSE);
    }
    const auto* Info = reinterpret_cast<const NvFlashInfo*>(Hob + 1);
    *Base = Info->NvVariableBaseAddress;
    *Length = Info->NvVariableLength;
}

// The order matters: region bounds first, then the redirection to the spare area, and only then
// the volume and store headers, since both are read through that redirection.
VOID NvStoreFind(VariableStoreInfo* StoreInfo) {
    UINT64 Base = 0;
    UINT64 Length = 0;
    FlashInfoGet(&Base, &Length);
    if (Length >= kNvLengthLimit) {
        ASSERT_EFI_ERROR(EFI_BUFFER_TOO_SMALL);
        Length = MAX_UINT32;
    }
    ASSERT(Base != 0);
    StoreInfo->RegionStart = Base;
    StoreInfo->RegionEnd = Base + Length;
    const auto* LastWrite = static_cast<const EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gFtwLastWriteGuid));
    if (LastWrite != NULL) {
        const auto* Data = reinterpret_cast<const FtwLastWriteHob*>(LastWrite + 1);
        // With Base 0xFFC00000 and a spare copy at 0xFFC42000, Displacement is 0x42000 and the
        // byte at 0xFFC00048 is read from 0xFFC42048. A spare area below Base works too: the
        // unsigned difference wraps, and adding it wraps back.
        if (Data->TargetAddress == Base) {
            // The whole volume is in the spare area, and only as far as the spare copy goes.
            StoreInfo->Displacement = Data->SpareAddress - Base;
            if (Data->Length < Length) {
                StoreInfo->RegionEnd = Base + Data->Length;
            }
            DEBUG((DEBUG_INFO, "EarlyVariableReader: NV storage is backed up in spare block: 0x%x\n",
                   static_cast<UINT32>(Data->SpareAddress)));
        } else if (Data->TargetAddress > Base && Data->TargetAddress < Base + Length) {
            // StoreInfo keeps a pointer into the HOB, not a copy. With a target of Base + 0x10000,
            // the byte at Base + 0x10020 comes from SpareAddress + 0x20, while Base + 0xFFFF is
            // read in place.
            StoreInfo->SpareRedirect = Data;
            DEBUG((DEBUG_INFO,
                   "EarlyVariableReader: High partial NV storage from offset: %x is backed up in spare "
                   "block: 0x%x\n",
                   static_cast<UINT32>(Data->TargetAddress - Base), static_cast<UINT32>(Data->SpareAddress)));
        }
    }
    EFI_FIRMWARE_VOLUME_HEADER Volume{};
    // HeaderLength is used only after the signature and file system match, and must leave room for
    // a store header. On failure Found stays FALSE and no index is created.
    if (!StoreBytesRead(StoreInfo, Base, sizeof(Volume), &Volume) || Volume.Signature != kFvSignature ||
        !CompareGuid(&Volume.FileSystemGuid, &gNvVariableFileSystemGuid) ||
        Volume.HeaderLength + sizeof(NvVarStoreHeader) > StoreInfo->RegionEnd - Base) {
        DEBUG((DEBUG_ERROR, "Firmware Volume for Variable Store is corrupted\n"));
        return;
    }
    StoreInfo->Found = TRUE;
    // A HeaderLength of 0x48 puts the store at Base + 0x48 and, after its 28-byte header, the
    // variables at Base + 0x64.
    StoreInfo->Start = Base + Volume.HeaderLength;
    StoreHeaderTake(StoreInfo);
    VariableIndexTable* Table = NULL;
    // An index built by an earlier call is taken up as it is, which is what carries the recorded
    // variables from one search to the next. FirstGuidHobFind yields the HOB, hence the + 1;
    // GuidHobBuild yields the data behind the header.
    if (const auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gVariableIndexTableGuid));
        Hob != NULL) {
        Table = reinterpret_cast<VariableIndexTable*>(const_cast<EFI_HOB_GUID_TYPE*>(Hob) + 1);
    } else {
        Table = static_cast<VariableIndexTable*>(GuidHobBuild(&gVariableIndexTableGuid, sizeof(*Table)));
        // Without room for the HOB the table stays NULL and the search walks the store unaided.
        // Index needs no clearing, because entries are read only below IndexedCount.
        if (Table != NULL) {
            Table->IndexedCount = 0;
            Table->WalkComplete = 0;
            Table->StoreStart = reinterpret_cast<VOID*>(StoreInfo->VariablesStart);
            Table->StoreEnd = reinterpret_cast<VOID*>(StoreInfo->VariablesEnd);
        }
    }
    StoreInfo->IndexTable = Table;
}

} // namespace

VOID VariableStoreFind(VariableStoreType Type, VariableStoreInfo* StoreInfo) {
    // The finders rely on this: they leave Found, Displacement, SpareRedirect and IndexTable alone
    // where these do not apply, and zero then means none.
    ZeroMem(StoreInfo, sizeof(*StoreInfo));
    switch (Type) {
    case VariableStoreTypeHob:
        HobStoreFind(StoreInfo);
        break;
    case VariableStoreTypeNv:
        NvStoreFind(StoreInfo);
        break;
    default:
        ASSERT(FALSE);
        break;
    }
}

EFI_STATUS VariableStoreCheck(const VariableStoreInfo* StoreInfo) {
    if (!StoreInfo->Found) {
        return EFI_INVALID_PARAMETER;
    }
    const NvVarStoreHeader& Header = StoreInfo->Header;
    if ((!CompareGuid(&Header.Signature, &gNvVarStoreAuthGuid) &&
         !CompareGuid(&Header.Signature, &gNvVarStoreNormalGuid)) ||
        Header.Format != NV_VAR_STORE_FORMATTED || Header.State != NV_VAR_STORE_HEALTHY) {
        return EFI_UNSUPPORTED;
    }
    // An all-ones size is what erased flash holds, so the store counts as empty rather than
    // damaged.
    if (Header.Size == MAX_UINT32) {
        return EFI_NOT_FOUND;
    }
    // The size counts from the store header, not from the region: in a region of 0x40000 bytes
    // with the store at 0x48, the largest Size accepted is 0x3FFB8.
    if (Header.Size < sizeof(NvVarStoreHeader) || Header.Size > StoreInfo->RegionEnd - StoreInfo->Start) {
        DEBUG((DEBUG_ERROR,
               "EarlyVariableReader: the variable store at 0x%lx (0x%x bytes) does not fit its region\n",
               StoreInfo->Start, Header.Size));
        return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
}

// All bounds are checked before the first copy, so Buffer is untouched when FALSE is returned.
BOOLEAN StoreBytesRead(const VariableStoreInfo* StoreInfo, UINT64 Address, UINT64 Size, VOID* Buffer) {
    UINT64 End = 0;
    // The overflow test keeps an Address + Size that wraps round from passing as a small End.
    if (Address < StoreInfo->RegionStart || __builtin_add_overflow(Address, Size, &End) ||
        End > StoreInfo->RegionEnd) {
        return FALSE;
    }
    auto* Out = static_cast<UINT8*>(Buffer);
    const FtwLastWriteHob* Redirect = StoreInfo->SpareRedirect;
    UINT64 Below = Size;
    if (Redirect != NULL && End > Redirect->TargetAddress) {
        // Below counts the bytes that are read in place. For a target of 0x1000, a read of 0x20
        // bytes at 0xFF8 takes 8 in place and 0x18 from SpareAddress on; a read at 0x1010 has
        // Below 0 and starts at SpareAddress + 0x10.
        Below = Address < Redirect->TargetAddress ? Redirect->TargetAddress - Address : 0;
        // The part in the spare area must lie inside the spare copy.
        if (End - Redirect->TargetAddress > Redirect->Length) {
            return FALSE;
        }
    }
    if (Below != 0) {
        CopyMem(Out, reinterpret_cast<const VOID*>(Address + StoreInfo->Displacement), Below);
    }
    // Below differs from Size only when a redirect was found above, so Redirect is not NULL here.
    if (Below != Size) {
        const UINT64 From = Redirect->SpareAddress + (Address + Below - Redirect->TargetAddress);
        CopyMem(Out + Below, reinterpret_cast<const VOID*>(From), Size - Below);
    }
    return TRUE;
}

// Variable may be partly overwritten when FALSE is returned, so callers must not use it then. Both
// the walk and the index replay take FALSE as the end of the variables.
BOOLEAN VariableHeaderGet(const VariableStoreInfo* StoreInfo, UINT64 Address, VariableRef* Variable) {
    const UINT64 HeaderSize = StoreInfo->AuthFlag ? sizeof(NvVarAuthHeader) : sizeof(NvVarHeader);
    // The room left is compared with HeaderSize by subtraction, after Address is known to lie
    // below VariablesEnd, so nothing can wrap.
    if (Address == 0 || Address < StoreInfo->VariablesStart || Address >= StoreInfo->VariablesEnd ||
        HeaderSize > StoreInfo->VariablesEnd - Address) {
        return FALSE;
    }
    NvVarAuthHeader Auth{};
    NvVarHeader Normal{};
    VOID* Header = StoreInfo->AuthFlag ? static_cast<VOID*>(&Auth) : static_cast<VOID*>(&Normal);
    const FtwLastWriteHob* Redirect = StoreInfo->SpareRedirect;
    if (Redirect != NULL && Address < Redirect->TargetAddress &&
        Address + HeaderSize > Redirect->TargetAddress) {
        // Only one header can straddle the target: it is assembled once, in its own HOB, and read from there.
        auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gVariableHeaderBufferGuid));
        VOID* Buffer = Hob != NULL ? static_cast<VOID*>(Hob + 1) : NULL;
        if (Buffer == NULL) {
            // Sized for the larger authenticated header, so that either format fits.
            Buffer = GuidHobBuild(&gVariableHeaderBufferGuid, sizeof(NvVarAuthHeader));
            if (Buffer == NULL || !StoreBytesRead(StoreInfo, Address, HeaderSize, Buffer)) {
                return FALSE;
            }
        }
        CopyMem(Header, Buffer, HeaderSize);
    } else if (!StoreBytesRead(StoreInfo, Address, HeaderSize, Header)) {
        return FALSE;
    }
    const BOOLEAN IsAuth = StoreInfo->AuthFlag;
    const UINT16 StartId = IsAuth ? Auth.StartId : Normal.StartId;
    if (StartId != NV_VAR_START_MARKER) {
        return FALSE;
    }
    Variable->Address = Address;
    Variable->State = IsAuth ? Auth.State : Normal.State;
    Variable->Attributes = IsAuth ? Auth.Attributes : Normal.Attributes;
    const UINT32 NameSize = IsAuth ? Auth.NameSize : Normal.NameSize;
    const UINT32 DataSize = IsAuth ? Auth.DataSize : Normal.DataSize;
    Variable->VendorGuid = IsAuth ? Auth.VendorGuid : Normal.VendorGuid;
    // An erased or half-written header (state or a field all ones) has no name and no data.
    const BOOLEAN Blank = Variable->State == 0xFF || Variable->Attributes == MAX_UINT32 ||
                          NameSize == MAX_UINT32 || DataSize == MAX_UINT32;
    // With both sizes 0, Next falls right behind the header, so the walk steps over a blank header
    // instead of ending at it.
    Variable->NameSize = Blank ? 0 : NameSize;
    Variable->DataSize = Blank ? 0 : DataSize;
    Variable->NameAddress = Address + HeaderSize;
    // Data begins at the next multiple of 4: a name of 0xE bytes at 0x1084 ends at 0x1092, so data
    // starts at 0x1094; 5 bytes of data end at 0x1099, and Next is 0x109C.
    Variable->DataAddress = AlignUp4(Variable->NameAddress + Variable->NameSize);
    const UINT64 End = Variable->DataAddress + Variable->DataSize;
    // The variable counts only when all of it lies in the store, and can be read.
    if (End > StoreInfo->VariablesEnd) {
        return FALSE;
    }
    // StoreBytesRead has vouched for the header only; this makes sure that the spare copy also
    // reaches to the end of the name and data, which are read later.
    if (StoreInfo->SpareRedirect != NULL && End > Redirect->TargetAddress &&
        End - Redirect->TargetAddress > Redirect->Length) {
        return FALSE;
    }
    Variable->Next = AlignUp4(End);
    return TRUE;
}

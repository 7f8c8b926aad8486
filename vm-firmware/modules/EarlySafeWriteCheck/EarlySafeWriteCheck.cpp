// EarlySafeWriteCheck: reads the fault-tolerant-write work space in flash and, when a reset stopped a write
// after its spare copy was complete but before the target was rewritten, publishes where the good data is
// (the last-write HOB), so that readers of the variable store take that range from the spare area. When the
// work space itself was being rewritten, its copy in the spare area tells the same. Flash is never written.
// Every size comes from flash and is checked against the work space it describes.
#include "Guid/FtwLastWrite.h"
#include "Guid/NvFlashInfo.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FtwWorkBlockLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"

namespace {

constexpr UINT64 kSpareSearchStep = 16;

EFI_PEI_PPI_DESCRIPTOR mCheckDonePpi = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                        const_cast<EFI_GUID*>(&gFtwLastWriteGuid), NULL};

struct FlashAreas {
    UINT64 WorkSpaceAddress;
    UINT64 WorkSpaceLength;
    UINT64 SpareAreaAddress;
    UINT64 SpareAreaLength;
};

FlashAreas FlashAreasGet() {
    FlashAreas Areas = {FTW_WORKING_DEFAULT_BASE, FTW_WORKING_DEFAULT_LENGTH, FTW_SPARE_DEFAULT_BASE,
                        FTW_SPARE_DEFAULT_LENGTH};
    const auto* Hob = static_cast<const EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gNvFlashInfoHobGuid));
    if (Hob == NULL) {
        return Areas;
    }
    if (NextGuidHobFind(&gNvFlashInfoHobGuid, reinterpret_cast<const UINT8*>(Hob) + Hob->Header.HobLength) !=
        NULL) {
        DEBUG((DEBUG_ERROR, "ERROR: Found two variable flash information HOBs\n"));
        ASSERT(FALSE);
    }
    const auto* Info = reinterpret_cast<const NvFlashInfo*>(Hob + 1);
    Areas.WorkSpaceAddress = Info->FtwWorkingBaseAddress;
    Areas.WorkSpaceLength = Info->FtwWorkingLength;
    Areas.SpareAreaAddress = Info->FtwSpareBaseAddress;
    Areas.SpareAreaLength = Info->FtwSpareLength;
    return Areas;
}

BOOLEAN WorkSpaceValid(const FtwWorkBlockHeader* Header, UINT64 WorkSpaceLength) {
    if (!FtwWorkBlockStateValid(Header)) {
        DEBUG((DEBUG_ERROR, "SafeWriteProbe: Work block header valid bit check error\n"));
        return FALSE;
    }
    if (!FtwWorkBlockSizeValid(Header, WorkSpaceLength)) {
        DEBUG((DEBUG_ERROR, "SafeWriteProbe: Work block header WriteQueueSize check error\n"));
        return FALSE;
    }
    if (CompareGuid(&Header->Signature, &gMervoWorkingBlockSignatureGuid)) {
        return TRUE;
    }
    DEBUG((DEBUG_ERROR, "SafeWriteProbe: Work block header signature check error, it should be "
                        "gMervoWorkingBlockSignatureGuid\n"));
    if (CompareGuid(&Header->Signature, &gNvVariableFileSystemGuid)) {
        // The older format: only a work space without any recorded write can be taken as it is.
        const UINT8* FirstWrite = reinterpret_cast<const UINT8*>(Header) + FTW_WORK_BLOCK_HEADER_BYTES;
        if (WorkSpaceLength > FTW_WORK_BLOCK_HEADER_BYTES && *FirstWrite == 0xFF) {
            return TRUE;
        }
        DEBUG((DEBUG_ERROR, "SafeWriteProbe: Old format FTW structure can't be handled\n"));
        ASSERT(FALSE);
    }
    return FALSE;
}

VOID LastWriteHobBuild(const FtwLastWriteHob& Data) {
    DEBUG((DEBUG_INFO,
           "SafeWriteProbe last write data: TargetAddress - 0x%x SpareAddress - 0x%x Length - 0x%x\n",
           static_cast<UINT32>(Data.TargetAddress), static_cast<UINT32>(Data.SpareAddress),
           static_cast<UINT32>(Data.Length)));
    VOID* Hob = GuidHobBuild(&gFtwLastWriteGuid, sizeof(Data));
    if (Hob != NULL) {
        CopyMem(Hob, &Data, sizeof(Data));
    }
}

// The record of the unfinished write, or NULL when the work space holds none (or what it holds does not
// fit the work space).
const FtwWriteRecord* LastWriteRecordFind(UINT8* WorkSpace, UINT64 Length) {
    UINT64 Offset = FTW_WORK_BLOCK_HEADER_BYTES;
    const FtwWriteHeader* Header = NULL;
    for (;;) {
        Header = FtwWriteHeaderAt(WorkSpace, Length, Offset);
        if (Header == NULL) {
            return NULL;
        }
        if (!FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK)) {
            break;
        }
        UINT64 Next = 0;
        if (!FtwNextWriteHeaderOffset(WorkSpace, Length, Offset, &Next) || Next >= Length) {
            return NULL;
        }
        Offset = Next;
    }
    const FtwWriteRecord* LastRecord = NULL;
    for (UINT64 Index = 0; Index < Header->WriteCount; ++Index) {
        const FtwWriteRecord* Record = FtwWriteRecordAt(WorkSpace, Length, Offset, Index);
        if (Record == NULL) {
            return NULL;
        }
        LastRecord = Record;
        if (!FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK)) {
            break;
        }
    }
    // clang-format off
    ASSERT(LastRecord != ((void *) 0));
    // clang-format on
    return LastRecord;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
EarlySafeWriteCheckEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    const FlashAreas Areas = FlashAreasGet();
    ASSERT((Areas.WorkSpaceAddress != 0) && (Areas.SpareAreaAddress != 0));
    auto* WorkSpace = reinterpret_cast<UINT8*>(static_cast<UINTN>(Areas.WorkSpaceAddress));
    if (Areas.WorkSpaceLength >= FTW_WORK_BLOCK_HEADER_BYTES &&
        WorkSpaceValid(reinterpret_cast<const FtwWorkBlockHeader*>(WorkSpace), Areas.WorkSpaceLength)) {
        const FtwWriteRecord* Record = LastWriteRecordFind(WorkSpace, Areas.WorkSpaceLength);
        if (Record != NULL &&
            (Record->State & (FTW_SPARE_WRITTEN_MARK | FTW_TARGET_WRITTEN_MARK)) == FTW_TARGET_WRITTEN_MARK) {
            LastWriteHobBuild({Areas.SpareAreaAddress + static_cast<UINT64>(Record->RelativeOffset),
                               Areas.SpareAreaAddress, Areas.SpareAreaLength});
        }
    } else {
        // The work space was being rewritten through the spare area: look for its copy there, from the
        // highest place it can start downwards.
        BOOLEAN Found = FALSE;
        if (Areas.WorkSpaceLength >= FTW_WORK_BLOCK_HEADER_BYTES &&
            Areas.SpareAreaLength >= Areas.WorkSpaceLength) {
            for (UINT64 Offset = Areas.SpareAreaLength - Areas.WorkSpaceLength;; Offset -= kSpareSearchStep) {
                const UINT64 Copy = Areas.SpareAreaAddress + Offset;
                const auto* Header = reinterpret_cast<const FtwWorkBlockHeader*>(static_cast<UINTN>(Copy));
                if (CompareGuid(&Header->Signature, &gMervoWorkingBlockSignatureGuid)) {
                    DEBUG((DEBUG_INFO, "SafeWriteProbe: workspace in spare block is at 0x%x.\n",
                           static_cast<UINT32>(Copy)));
                    if (WorkSpaceValid(Header, Areas.WorkSpaceLength)) {
                        LastWriteHobBuild(
                            {Areas.WorkSpaceAddress - Offset, Areas.SpareAreaAddress, Areas.SpareAreaLength});
                        Found = TRUE;
                    }
                    break;
                }
                if (Offset < kSpareSearchStep) {
                    break;
                }
            }
        }
        if (!Found) {
            DEBUG((DEBUG_ERROR, "SafeWriteProbe: Both working and spare block are invalid.\n"));
        }
    }
    return PeiPpiInstall(&mCheckDonePpi);
}

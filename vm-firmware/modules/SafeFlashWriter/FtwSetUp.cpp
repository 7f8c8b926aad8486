// The start-up: the regions from the variable flash information HOB or the build settings, their SMM
// firmware-volume-block devices, the working block region, and the repair of the work space and of a write
// a reset cut short.
#include "Guid/NvFlashInfo.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Platform/CpuInstructions.h"
#include "SafeFlashWriter.h"

const FtwWorkBlockHeader* FtwReferenceHeader(UINT64 WorkSpaceBytes);

namespace {

// Set by FtwDriverSetUp before it registers the notification, because FtwInitProtocol receives no
// context of its own and takes the device from here.
FtwDevice* mFtwDevice = NULL;
// The halt after a spare area that is not block aligned: nothing releases it.
volatile UINT64 mHaltWord = 0;

// B <= Address and Address + Bytes <= B + S x N, without wrap.
BOOLEAN RangeInDevice(UINT64 Base, UINT64 BlockSize, UINT64 Blocks, UINT64 Address, UINT64 Bytes) {
    UINT64 DeviceBytes = 0;
    UINT64 DeviceEnd = 0;
    UINT64 End = 0;
    // Both ends are exclusive, so a range may finish exactly at the device's end. For a base of
    // 0xFF000000 and 16 blocks of 0x1000, 0x1000 bytes at 0xFF00F000 fit and 0x1001 do not.
    return Base <= Address && !__builtin_mul_overflow(BlockSize, Blocks, &DeviceBytes) &&
                   !__builtin_add_overflow(Base, DeviceBytes, &DeviceEnd) &&
                   !__builtin_add_overflow(Address, Bytes, &End) && End <= DeviceEnd
               ? TRUE
               : FALSE;
}

// Takes the device for the work space; EFI_NOT_FOUND on a region fault.
EFI_STATUS TakeWorkDevice(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 Base,
                          UINT64 BlockSize, UINT64 Blocks) {
    Dev->WorkBlockFvb = Fvb;
    // Finds the block that holds the first byte of the work space. With Base 0xFFC00000,
    // 0x1000-byte blocks and the work space at 0xFFC41800, this is block 0x41, and
    // FtwWorkSpaceBase below becomes 0x800.
    for (UINT64 Lba = 0; Lba < Blocks; ++Lba) {
        if (Base + BlockSize * Lba <= Dev->WorkSpaceAddress &&
            Dev->WorkSpaceAddress < Base + BlockSize * (Lba + 1)) {
            Dev->FtwWorkSpaceLba = Lba;
            break;
        }
    }
    Dev->WorkBlockSize = BlockSize;
    Dev->FtwWorkSpaceBase = Dev->WorkSpaceAddress - (Base + BlockSize * Dev->FtwWorkSpaceLba);
    Dev->FtwWorkSpaceSize = Dev->WorkSpaceBytes;
    const UINT64 End = Dev->FtwWorkSpaceBase + Dev->WorkSpaceBytes;
    // Blocks the work space touches, counted from its first block: 0x800 bytes at offset 0x800 of
    // a 0x1000-byte block end at 0x1000 and touch 1.
    Dev->WorkSpaceBlockCount = End / BlockSize + (End % BlockSize != 0 ? 1 : 0);
    // A work space smaller than a block must stay within one: 0x800 bytes at offset 0xC00 end at
    // 0x1400 and are refused.
    if (Dev->WorkSpaceBytes < BlockSize && End > BlockSize) {
        DEBUG((DEBUG_ERROR,
               "Ftw: The work space range should not span blocks when work space size is less than "
               "one block size\n"));
        ASSERT(FALSE);
        return EFI_NOT_FOUND;
    }
    // A work space of a block or more must start and end on block borders, so that its blocks hold
    // nothing else.
    if (Dev->WorkSpaceBytes >= BlockSize &&
        (Dev->WorkSpaceAddress % BlockSize != 0 || Dev->WorkSpaceBytes % BlockSize != 0)) {
        DEBUG((DEBUG_ERROR,
               "Ftw: Work space address or length is not block size aligned when work space size is "
               "larger than one block size\n"));
        ASSERT(FALSE);
        return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
}

// Binds the spare area to this device, finds its first block and checks its extent. The spare area
// is erased in whole blocks, which is why its alignment is enforced more strictly than by an error
// return.
EFI_STATUS TakeSpareDevice(FtwDevice* Dev, EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb, UINT64 Base,
                           UINT64 BlockSize, UINT64 Blocks) {
    Dev->SpareFvb = Fvb;
    for (UINT64 Lba = 0; Lba < Blocks; ++Lba) {
        if (Base + BlockSize * Lba <= Dev->SpareAreaAddress &&
            Dev->SpareAreaAddress < Base + BlockSize * (Lba + 1)) {
            Dev->FtwSpareLba = Lba;
            break;
        }
    }
    // Success here does not mean the block was found; FindDevices checks for the leftover marker
    // value and reports EFI_NOT_FOUND.
    if (Dev->FtwSpareLba == FTW_NOT_FOUND_LBA) {
        return EFI_SUCCESS;
    }
    Dev->SpareBlockSize = BlockSize;
    Dev->NumberOfSpareBlock = Dev->SpareAreaBytes / BlockSize;
    if (Blocks < Dev->FtwSpareLba + Dev->NumberOfSpareBlock) {
        DEBUG((DEBUG_ERROR, "Ftw: Spare area is out of FV range\n"));
        ASSERT(FALSE);
        return EFI_NOT_FOUND;
    }
    // Spare bytes outside whole blocks would make an erase reach into neighbouring data, so
    // start-up halts here.
    if (Dev->SpareAreaAddress % BlockSize != 0 || Dev->SpareAreaBytes % BlockSize != 0) {
        DEBUG((DEBUG_ERROR, "Ftw: Spare area address or length is not block size aligned\n"));
        ASSERT(FALSE);
        CpuDeadLoopEnter(&mHaltWord);
    }
    return EFI_SUCCESS;
}

// Binds the regions to the first devices that hold them.
EFI_STATUS FindDevices(FtwDevice* Dev) {
    EFI_HANDLE* Handles = NULL;
    UINTN Count = 0;
    if (EFI_ERROR(FtwListFvbHandles(&Handles, &Count))) {
        return EFI_NOT_FOUND;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    // A region fault from either Take function ends the search, so no later device is tried for
    // that region.
    for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = NULL;
        if (EFI_ERROR(gSmst->SmmHandleProtocol(Handles[Index],
                                               const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid),
                                               reinterpret_cast<VOID**>(&Fvb)))) {
            break;
        }
        EFI_FVB_ATTRIBUTES_2 Attributes = 0;
        EFI_PHYSICAL_ADDRESS Base = 0;
        UINTN BlockSize = 0;
        UINTN Blocks = 0;
        // Devices that are not write enabled, do not answer or report a block size of 0 are passed
        // over; the last would also break the divisions in the Take functions.
        if (EFI_ERROR(Fvb->GetAttributes(Fvb, &Attributes)) || (Attributes & EFI_FVB2_WRITE_STATUS) == 0 ||
            EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Base)) ||
            EFI_ERROR(Fvb->GetBlockSize(Fvb, 0, &BlockSize, &Blocks)) || BlockSize == 0) {
            continue;
        }
        // The NULL test keeps the first match. It also keeps a binding from an earlier call, so
        // the work device may be found in one notification and the spare device in a later one.
        if (Dev->WorkBlockFvb == NULL &&
            RangeInDevice(Base, BlockSize, Blocks, Dev->WorkSpaceAddress, Dev->WorkSpaceBytes)) {
            Status = TakeWorkDevice(Dev, Fvb, Base, BlockSize, Blocks);
        }
        // Tested separately from the work space, since one device may hold both regions.
        if (!EFI_ERROR(Status) && Dev->SpareFvb == NULL &&
            RangeInDevice(Base, BlockSize, Blocks, Dev->SpareAreaAddress, Dev->SpareAreaBytes)) {
            Status = TakeSpareDevice(Dev, Fvb, Base, BlockSize, Blocks);
        }
    }
    PoolFree(Handles);
    if (EFI_ERROR(Status) || Dev->WorkBlockFvb == NULL || Dev->SpareFvb == NULL ||
        Dev->FtwWorkSpaceLba == FTW_NOT_FOUND_LBA || Dev->FtwSpareLba == FTW_NOT_FOUND_LBA) {
        return EFI_NOT_FOUND;
    }
    return EFI_SUCCESS;
}

// The working block region: the blocks up to the last one the work space touches, never larger than the
// spare area; EFI_NOT_FOUND when even the blocks of the work space do not fit it.
EFI_STATUS ChooseWorkBlockRegion(FtwDevice* Dev) {
    // A small work space shares its block with other data, so the region starts out as all blocks
    // from 0 to the work space's last and is cut to what the spare area can hold. With 0x1000-byte
    // blocks, the work space in block 0x10 and a 0x10000-byte spare area, 0x11 blocks shrink to
    // 0x10.
    if (Dev->WorkSpaceBytes < Dev->WorkBlockSize) {
        Dev->NumberOfWorkBlock = Dev->FtwWorkSpaceLba + Dev->WorkSpaceBlockCount;
        while (Dev->NumberOfWorkBlock > 0 &&
               Dev->NumberOfWorkBlock * Dev->WorkBlockSize > Dev->SpareAreaBytes) {
            --Dev->NumberOfWorkBlock;
        }
    } else {
        Dev->NumberOfWorkBlock = Dev->WorkSpaceBlockCount;
    }
    // The cut may go below the blocks of the work space itself, and the branch for large work
    // spaces has not compared with the spare area at all, so both limits are checked here.
    if (Dev->NumberOfWorkBlock < Dev->WorkSpaceBlockCount ||
        Dev->NumberOfWorkBlock > Dev->SpareAreaBytes / Dev->WorkBlockSize) {
        DEBUG((DEBUG_ERROR, "Ftw: The working block region does not fit the spare area\n"));
        ASSERT(FALSE);
        return EFI_NOT_FOUND;
    }
    // The region ends with the work space's last block and extends backwards from there: in the
    // example above 0x10 + 1 - 0x10 gives a start at block 1.
    Dev->FtwWorkBlockLba = Dev->FtwWorkSpaceLba + Dev->WorkSpaceBlockCount - Dev->NumberOfWorkBlock;
    DEBUG((DEBUG_INFO, "Ftw: NumberOfWorkBlock - 0x%x, FtwWorkBlockLba - 0x%lx\n", Dev->NumberOfWorkBlock,
           Dev->FtwWorkBlockLba));
    // Offset of the work space from the start of the region, which is also its place in the
    // region's image in the spare area.
    const UINT64 InRegion =
        (Dev->FtwWorkSpaceLba - Dev->FtwWorkBlockLba) * Dev->WorkBlockSize + Dev->FtwWorkSpaceBase;
    // Split again by the spare block size, which may differ from the work block size. An offset of
    // 0xF800 with 0x2000-byte spare blocks is block 7, base 0x1800.
    Dev->WorkSpaceLbaInSpare = InRegion / Dev->SpareBlockSize;
    Dev->WorkSpaceBaseInSpare = InRegion % Dev->SpareBlockSize;
    DEBUG((DEBUG_INFO, "Ftw: WorkSpaceLbaInSpare - 0x%lx, WorkSpaceBaseInSpare - 0x%x\n",
           Dev->WorkSpaceLbaInSpare, Dev->WorkSpaceBaseInSpare));
    return EFI_SUCCESS;
}

// Steps 11 to 15: the work space made sound and an interrupted write finished or dropped.
VOID RepairAtStart(FtwDevice* Dev) {
    EFI_STATUS Status = EFI_SUCCESS;
    // An invalid header may mean that a reset hit while the working block was being replaced, so
    // the image in the spare area is tried before the journal is given up.
    if (!FtwIsWorkSpaceHeaderValid(Dev->WorkSpaceHeaderCopy)) {
        Status = FtwReadRange(Dev->SpareFvb, Dev->SpareBlockSize, Dev->FtwSpareLba + Dev->WorkSpaceLbaInSpare,
                              Dev->WorkSpaceBaseInSpare, Dev->WorkSpaceBytes, Dev->WorkSpaceCopy);
        ASSERT_EFI_ERROR(Status);
        if (FtwIsWorkSpaceHeaderValid(Dev->WorkSpaceHeaderCopy)) {
            // The spare area holds a valid work space, so the working block is rewritten from it.
            // The open sequence, if any, is then closed, and the reload brings the memory copy
            // back in line with flash.
            Status = FtwRestoreWorkBlockFromSpare(Dev);
            DEBUG(
                (DEBUG_INFO, "Ftw: Restart working block update in %a() - %r\n", "InitFtwProtocol", Status));
            (void)FtwAbort(&Dev->Protocol);
            Status = FtwReloadWorkSpace(Dev);
            ASSERT_EFI_ERROR(Status);
        } else {
            DEBUG((DEBUG_INFO, "Ftw: Both working and spare blocks are invalid, init workspace\n"));
            // Builds an empty work space in memory, erased bytes behind a fresh reference header,
            // and hands it to the compaction. The former journal is given up.
            SetMem(Dev->WorkSpaceCopy, static_cast<UINTN>(Dev->WorkSpaceBytes), 0xFF);
            CopyMem(Dev->WorkSpaceCopy, FtwReferenceHeader(Dev->WorkSpaceBytes), sizeof(FtwWorkBlockHeader));
            Status = FtwCompactWorkSpace(Dev, FALSE);
            ASSERT_EFI_ERROR(Status);
        }
    }
    const FtwWriteHeader* Header = Dev->CurrentWriteHeader;
    const FtwWriteRecord* Record = Dev->CurrentWriteRecord;
    // The first write was journaled at most, and its target was not touched, so there is nothing
    // to resume and the sequence is dropped.
    if (FtwMarkIsSet(Header->State, FTW_ALLOCATED_MARK) &&
        !FtwMarkIsSet(Record->State, FTW_SPARE_WRITTEN_MARK) && FtwRecordIsFirst(Dev)) {
        DEBUG((DEBUG_ERROR, "Ftw: Init.. find first record not SpareCompleted, abort()\n"));
        (void)FtwAbort(&Dev->Protocol);
    }
    // Fetched again because FtwAbort reloads the work space and may change which header and record
    // are current.
    Header = Dev->CurrentWriteHeader;
    Record = Dev->CurrentWriteRecord;
    // This state arises when a reset falls between the record's target mark and the header's
    // completed mark in WriteRecordToTarget.
    if (!FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK) &&
        FtwMarkIsSet(Record->State, FTW_TARGET_WRITTEN_MARK) && FtwRecordIsLast(Dev)) {
        DEBUG((DEBUG_ERROR, "Ftw: Init.. find last record completed but header not, abort()\n"));
        (void)FtwAbort(&Dev->Protocol);
    }
    // Free space must be erased from the current header (or the end of its records) on; a header whose
    // records do not fit the work space is itself not erased space.
    UINT64 From = FtwCurrentHeaderOffset(Dev);
    // A byte other than 0xFF means the header is in use, so the scan starts behind its records.
    // The sizes come from flash and are checked before they move the start.
    if (Dev->WorkSpaceCopy[From] != 0xFF) {
        UINT64 Size = 0;
        if (FtwWriteSize(Dev->CurrentWriteHeader->WriteCount, Dev->CurrentWriteHeader->PrivateSize, &Size) &&
            Size <= Dev->WorkSpaceBytes - From) {
            From += Size;
        }
    }
    // New headers and records are programmed without an erase of their own, which needs erased
    // bytes. One stray byte is enough to have the work space compacted.
    for (UINT64 Offset = From; Offset < Dev->WorkSpaceBytes; ++Offset) {
        if (Dev->WorkSpaceCopy[Offset] != 0xFF) {
            Status = FtwCompactWorkSpace(Dev, TRUE);
            ASSERT_EFI_ERROR(Status);
            break;
        }
    }
    // The compaction above may have moved the current header and record.
    Header = Dev->CurrentWriteHeader;
    Record = Dev->CurrentWriteRecord;
    // The sequence is open and the current record's contents are whole in the spare area, so the
    // write can be carried through to its target.
    if (!FtwMarkIsSet(Header->State, FTW_COMPLETED_MARK) &&
        FtwMarkIsSet(Record->State, FTW_SPARE_WRITTEN_MARK)) {
        // Undoes the subtraction in FtwWrite. A negative distance becomes a large unsigned value
        // and the sum wraps back: 0xFFE10000 with -0x10000 gives 0xFFE00000.
        const EFI_PHYSICAL_ADDRESS Target =
            Dev->SpareAreaAddress + static_cast<UINT64>(Record->RelativeOffset);
        EFI_HANDLE Handle = NULL;
        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = NULL;
        // The boot block path needs no device lookup, because the copy works from the device state
        // alone.
        if (FtwMarkIsSet(Record->State, FTW_BOOT_BLOCK_MARK)) {
            Status = FtwCopySpareToBootBlock(Dev);
            DEBUG((DEBUG_ERROR, "Ftw: Restart boot block update - %r\n", Status));
            ASSERT_EFI_ERROR(Status);
        } else if (!EFI_ERROR(FtwFindFvbByAddress(Target, &Handle, &Fvb)) && Handle != NULL) {
            // A failure is logged and not retried: the abort below is called whatever the outcome,
            // which also gives up any writes the sequence still had to come.
            Status = FtwRestartOn(Dev, Fvb);
            DEBUG((DEBUG_ERROR, "Ftw: Restart last write - %r\n", Status));
        }
        (void)FtwAbort(&Dev->Protocol);
    }
}

} // namespace

// Lists the handles that carry the SMM firmware volume block protocol. On success the caller owns
// the array and must release it with PoolFree; on failure the array is NULL and the count 0.
EFI_STATUS FtwListFvbHandles(EFI_HANDLE** Handles, UINTN* Count) {
    *Handles = NULL;
    *Count = 0;
    UINTN Size = 0;
    EFI_STATUS Status = gSmst->SmmLocateHandle(
        ByProtocol, const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid), NULL, &Size, NULL);
    // A query with no buffer answers EFI_BUFFER_TOO_SMALL when there are handles, and Size then
    // holds the bytes needed. Any other status is treated as no devices.
    if (Status != EFI_BUFFER_TOO_SMALL) {
        return EFI_NOT_FOUND;
    }
    *Handles = static_cast<EFI_HANDLE*>(PoolAllocate(Size));
    if (*Handles == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Status = gSmst->SmmLocateHandle(
        ByProtocol, const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid), NULL, &Size, *Handles);
    if (EFI_ERROR(Status)) {
        PoolFree(*Handles);
        *Handles = NULL;
        return Status;
    }
    *Count = Size / sizeof(EFI_HANDLE);
    return EFI_SUCCESS;
}

// Finds the first device whose range holds Address. A miss still returns EFI_SUCCESS with Handle
// NULL and Fvb unwritten, so callers must test Handle before they use Fvb. Write status is not
// checked here, unlike in FindDevices.
EFI_STATUS FtwFindFvbByAddress(EFI_PHYSICAL_ADDRESS Address, EFI_HANDLE* Handle,
                               EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL** Fvb) {
    *Handle = NULL;
    EFI_HANDLE* Handles = NULL;
    UINTN Count = 0;
    EFI_STATUS Status = FtwListFvbHandles(&Handles, &Count);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    for (UINTN Index = 0; Index < Count; ++Index) {
        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Candidate = NULL;
        EFI_PHYSICAL_ADDRESS Base = 0;
        UINTN BlockSize = 0;
        UINTN Blocks = 0;
        if (EFI_ERROR(gSmst->SmmHandleProtocol(Handles[Index],
                                               const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid),
                                               reinterpret_cast<VOID**>(&Candidate))) ||
            EFI_ERROR(Candidate->GetPhysicalAddress(Candidate, &Base)) ||
            EFI_ERROR(Candidate->GetBlockSize(Candidate, 0, &BlockSize, &Blocks))) {
            continue;
        }
        // A length of 1 turns the range test into a test for a single address.
        if (RangeInDevice(Base, BlockSize, Blocks, Address, 1)) {
            *Handle = Handles[Index];
            *Fvb = Candidate;
            break;
        }
    }
    // Frees the array alone; the handle stored for the caller was copied out of it.
    PoolFree(Handles);
    return EFI_SUCCESS;
}

// Runs once directly from FtwDriverSetUp and again for each block device protocol that is
// installed later. It returns EFI_NOT_FOUND until both regions have a device, then repairs the
// journal and publishes the protocol.
EFI_STATUS EFIAPI FtwInitProtocol(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    FtwDevice* Dev = mFtwDevice;
    VOID* Existing = NULL;
    // Once the protocol is installed, later notifications end here, so the repair does not run
    // again over a journal in use.
    if (!EFI_ERROR(gSmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gEfiSmmFaultTolerantWriteProtocolGuid),
                                            NULL, &Existing))) {
        return EFI_SUCCESS;
    }
    if (EFI_ERROR(FindDevices(Dev))) {
        return EFI_NOT_FOUND;
    }
    DEBUG((DEBUG_INFO, "Ftw: FtwWorkSpaceLba - 0x%lx, WorkBlockSize  - 0x%x, FtwWorkSpaceBase - 0x%x\n",
           Dev->FtwWorkSpaceLba, Dev->WorkBlockSize, Dev->FtwWorkSpaceBase));
    DEBUG((DEBUG_INFO, "Ftw: FtwSpareLba     - 0x%lx, SpareBlockSize - 0x%x\n", Dev->FtwSpareLba,
           Dev->SpareBlockSize));
    if (EFI_ERROR(ChooseWorkBlockRegion(Dev))) {
        return EFI_NOT_FOUND;
    }
    // The memory copy lies directly behind the device structure; FtwDriverSetUp allocated both in
    // one block.
    Dev->WorkSpaceCopy = reinterpret_cast<UINT8*>(Dev + 1);
    Dev->WorkSpaceHeaderCopy = reinterpret_cast<FtwWorkBlockHeader*>(Dev->WorkSpaceCopy);
    (void)FtwReferenceHeader(Dev->WorkSpaceBytes);
    EFI_STATUS Status = FtwReloadWorkSpace(Dev);
    ASSERT_EFI_ERROR(Status);
    // Runs before the protocol is installed, so no caller can open a sequence while an interrupted
    // one is being finished or dropped.
    RepairAtStart(Dev);

    // The values are positional and must keep the order of the protocol's members. The repair
    // above could already pass the address of this member to FtwAbort, which uses it just to find
    // the device.
    Dev->Protocol = {FtwGetMaxBlockSize, FtwAllocate, FtwWrite, FtwRestart, FtwAbort, FtwGetLastWrite};
    Status = gSmst->SmmInstallProtocolInterface(&Dev->Handle,
                                                const_cast<EFI_GUID*>(&gEfiSmmFaultTolerantWriteProtocolGuid),
                                                EFI_NATIVE_INTERFACE, &Dev->Protocol);
    ASSERT_EFI_ERROR(Status);
    Status = FtwHandlerRegister(Dev);
    ASSERT_EFI_ERROR(Status);
    EFI_HANDLE Ready = NULL;
    // Installed in the boot services database with no interface, so outside SMM it serves as a
    // sign that the service is ready. It comes after the SMM protocol and the handler are
    // registered.
    Status = gBS->InstallProtocolInterface(
        &Ready, const_cast<EFI_GUID*>(&gEfiSmmFaultTolerantWriteProtocolGuid), EFI_NATIVE_INTERFACE, NULL);
    ASSERT_EFI_ERROR(Status);
    return EFI_SUCCESS;
}

// Chooses the two regions, allocates the device and tries to start the service. Failures up to the
// size checks free the device and leave mFtwDevice unset.
EFI_STATUS FtwDriverSetUp(FtwDevice** Out) {
    UINT64 WorkBase = FTW_WORKING_DEFAULT_BASE;
    UINT64 WorkBytes = FTW_WORKING_DEFAULT_LENGTH;
    UINT64 SpareBase = FTW_SPARE_DEFAULT_BASE;
    UINT64 SpareBytes = FTW_SPARE_DEFAULT_LENGTH;
    const VOID* Hob = NextGuidHobFind(&gNvFlashInfoHobGuid, HobListGet());
    if (Hob != NULL) {
        // The payload of a GUID HOB starts 24 bytes in, behind its 8-byte generic header and
        // 16-byte GUID.
        const auto* Info = reinterpret_cast<const NvFlashInfo*>(static_cast<const UINT8*>(Hob) + 24);
        WorkBase = Info->FtwWorkingBaseAddress;
        WorkBytes = Info->FtwWorkingLength;
        SpareBase = Info->FtwSpareBaseAddress;
        SpareBytes = Info->FtwSpareLength;
        const auto* Header = static_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
        // The search resumes right behind the first HOB. If the assertion returns, the values of
        // the first one stay in use.
        if (NextGuidHobFind(&gNvFlashInfoHobGuid, static_cast<const UINT8*>(Hob) + Header->HobLength) !=
            NULL) {
            DEBUG((DEBUG_ERROR, "ERROR: Found two variable flash information HOBs\n"));
            ASSERT(FALSE);
        }
    }
    UINT64 AllocationBytes = 0;
    // The length may come from the HOB, so the sum is checked; a wrapped size would give a buffer
    // too small for the copy of the work space.
    if (__builtin_add_overflow(sizeof(FtwDevice), WorkBytes, &AllocationBytes)) {
        return EFI_OUT_OF_RESOURCES;
    }
    // FindDevices relies on the zeroing: a NULL device pointer means that the region is not bound
    // yet.
    auto* Dev = static_cast<FtwDevice*>(PoolAllocateZeroed(static_cast<UINTN>(AllocationBytes)));
    if (Dev == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Dev->WorkSpaceAddress = WorkBase;
    Dev->WorkSpaceBytes = WorkBytes;
    Dev->SpareAreaAddress = SpareBase;
    Dev->SpareAreaBytes = SpareBytes;
    if (WorkBytes == 0 || SpareBytes == 0) {
        DEBUG((DEBUG_ERROR, "Ftw: Workspace or Spare block does not exist!\n"));
        PoolFree(Dev);
        return EFI_INVALID_PARAMETER;
    }
    // The work space must at least hold its header and one free write header.
    if (WorkBytes < FTW_WORK_BLOCK_HEADER_BYTES + FTW_WRITE_HEADER_BYTES) {
        DEBUG((DEBUG_ERROR, "Ftw: Workspace or Spare block does not exist!\n"));
        PoolFree(Dev);
        return EFI_INVALID_PARAMETER;
    }
    Dev->Signature = FTW_DEVICE_SIGNATURE;
    // Block 0 is a valid place for either region, so the zeroed fields get an explicit marker for
    // not found.
    Dev->FtwWorkSpaceLba = FTW_NOT_FOUND_LBA;
    Dev->FtwSpareLba = FTW_NOT_FOUND_LBA;
    mFtwDevice = Dev;
    VOID* Registration = NULL;
    // Registered before the direct call below, which covers devices that are already present;
    // those that arrive later come through the notification.
    const EFI_STATUS Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmFirmwareVolumeBlockProtocolGuid,
                                                               FtwInitProtocol, &Registration);
    ASSERT_EFI_ERROR(Status);
    (void)FtwInitProtocol(NULL, NULL, NULL);
    *Out = Dev;
    // Success means the device is set up, not that the protocol is installed: the result of the
    // direct call is dropped, as the block devices may still be to come.
    return EFI_SUCCESS;
}

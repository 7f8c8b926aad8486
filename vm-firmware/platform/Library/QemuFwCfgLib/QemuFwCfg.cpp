// fw_cfg access for DXE modules. Everything the device returns comes from the hypervisor, so the file
// directory is bounded before it is walked, names are compared only within their 56-byte field, and a DMA
// transfer that never completes ends in an assertion instead of a spin for ever.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/QemuFwCfgLib.h"
#include "Library/StackCheckLib.h"
#include "Library/UefiServiceTables.h"
#include "Platform/CpuInstructions.h"
#include "Protocol/IoMmu.h"

namespace {

// QemuFwCfgInitialize sets these three. The first decides whether FwCfgReadBytes asks the device
// or returns zeros, the second selects DMA over the data port, and a non-NULL mIoMmu makes each
// DMA transfer go through mappings.
BOOLEAN mFwCfgAvailable = FALSE;
BOOLEAN mFwCfgDma = FALSE;
IOMMU_PROTOCOL* mIoMmu = NULL;

// Item keys are 14 bits wide (bit 14 marks writes, bit 15 architecture-local items) and files start at key
// 0x20, so no directory can hold more entries than this; a larger count is not believed.
constexpr UINT32 kMaxDirectoryEntries = 0x4000 - 0x20;
// Polls of the DMA control word before the transfer is declared lost.
constexpr UINTN kMaxDmaPolls = 100000;

BOOLEAN GuestNeedsIoMmu() {
    return CcGuestIsSev() || CcGuestIsTdx();
}

// Each read of the data port yields the next byte of the selected item, so all three ways read the
// same port Size times and fill Buffer in order.
VOID ReadDataPort(UINTN Size, UINT8* Buffer) {
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        for (UINTN Index = 0; Index < Size; Index++) {
            Buffer[Index] = TdxPortRead8(FW_CFG_IO_DATA);
        }
        return;
    }
#endif
    if (StringIoUnrollNeeded()) {
        for (UINTN Index = 0; Index < Size; Index++) {
            Buffer[Index] = CpuIoIn8(FW_CFG_IO_DATA);
        }
        return;
    }
    CpuIoRepIns8(FW_CFG_IO_DATA, Size, Buffer);
}

// Every IOMMU failure stops the module. Should an outside agent release it, the transfer is abandoned:
// what was mapped is given back and the caller's buffer reads as zeros.
VOID IoMmuFailed() {
    ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
}

// The shared access record and the device address of the data buffer for one transfer.
struct DmaMappings {
    FW_CFG_DMA_ACCESS* Access = NULL;
    VOID* AccessMapping = NULL;
    VOID* DataMapping = NULL;
    EFI_PHYSICAL_ADDRESS DataAddress = 0;
};

// Prepares one transfer in two steps, first the shared control record and then the caller's
// buffer. Out is filled only on success; on each failure path what was obtained so far is given
// back, so the caller must not call DmaUnmap after FALSE.
BOOLEAN DmaMap(UINTN Size, VOID* Buffer, DmaMappings* Out) {
    VOID* Page = NULL;
    EFI_STATUS Status = mIoMmu->AllocateBuffer(mIoMmu, AllocateAnyPages, EfiBootServicesData, 1, &Page,
                                               IOMMU_ATTRIBUTE_DUAL_ADDRESS_CYCLE);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a:%a failed to allocate FW_CFG_DMA_ACCESS\n", gEfiCallerBaseName,
               "AllocFwCfgDmaAccessBuffer"));
        IoMmuFailed();
        return FALSE;
    }
    // The record must start zeroed because the page comes from the allocator with unspecified
    // content.
    ZeroMem(Page, sizeof(FW_CFG_DMA_ACCESS));
    UINTN Mapped = sizeof(FW_CFG_DMA_ACCESS);
    EFI_PHYSICAL_ADDRESS AccessDevice = 0;
    VOID* AccessMapping = NULL;
    Status = mIoMmu->Map(mIoMmu, IoMmuOperationBusMasterCommonBuffer64, Page, &Mapped, &AccessDevice,
                         &AccessMapping);
    if (EFI_ERROR(Status)) {
        mIoMmu->FreeBuffer(mIoMmu, 1, Page);
        DEBUG((DEBUG_ERROR, "%a:%a failed to Map() FW_CFG_DMA_ACCESS\n", gEfiCallerBaseName,
               "AllocFwCfgDmaAccessBuffer"));
        IoMmuFailed();
        return FALSE;
    }
    // Map may cover less than was asked for and reports the length in Mapped. Neither the record
    // nor the data can be split over several mappings here, so a short one counts as a failure.
    if (Mapped < sizeof(FW_CFG_DMA_ACCESS)) {
        mIoMmu->Unmap(mIoMmu, AccessMapping);
        mIoMmu->FreeBuffer(mIoMmu, 1, Page);
        DEBUG((DEBUG_ERROR, "%a:%a failed to Map() - requested 0x%Lx got 0x%Lx\n", gEfiCallerBaseName,
               "AllocFwCfgDmaAccessBuffer", (UINT64)sizeof(FW_CFG_DMA_ACCESS), (UINT64)Mapped));
        IoMmuFailed();
        return FALSE;
    }
    Mapped = Size;
    EFI_PHYSICAL_ADDRESS DataAddress = 0;
    VOID* DataMapping = NULL;
    // The operation is named from the device's side: reading a fw_cfg item means that the device
    // writes to memory.
    Status = mIoMmu->Map(mIoMmu, IoMmuOperationBusMasterWrite64, Buffer, &Mapped, &DataAddress, &DataMapping);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a:%a failed to Map() Address 0x%Lx Size 0x%Lx\n", gEfiCallerBaseName,
               "MapFwCfgDmaDataBuffer", (UINT64)(UINTN)Buffer, (UINT64)Size));
        IoMmuFailed();
        mIoMmu->Unmap(mIoMmu, AccessMapping);
        mIoMmu->FreeBuffer(mIoMmu, 1, Page);
        return FALSE;
    }
    if (Mapped < Size) {
        mIoMmu->Unmap(mIoMmu, DataMapping);
        DEBUG((DEBUG_ERROR, "%a:%a failed to Map() - requested 0x%x got 0x%Lx\n", gEfiCallerBaseName,
               "MapFwCfgDmaDataBuffer", (UINT32)Size, (UINT64)Mapped));
        IoMmuFailed();
        mIoMmu->Unmap(mIoMmu, AccessMapping);
        mIoMmu->FreeBuffer(mIoMmu, 1, Page);
        return FALSE;
    }
    Out->Access = static_cast<FW_CFG_DMA_ACCESS*>(Page);
    Out->AccessMapping = AccessMapping;
    Out->DataMapping = DataMapping;
    Out->DataAddress = DataAddress;
    return TRUE;
}

// Ends a transfer that DmaMap prepared. The record is unmapped before its page is freed, and the
// data mapping must be ended before the caller uses the buffer, since an IOMMU implementation may
// deliver the data only at Unmap.
VOID DmaUnmap(const DmaMappings& Mappings) {
    if (EFI_ERROR(mIoMmu->Unmap(mIoMmu, Mappings.AccessMapping))) {
        DEBUG((DEBUG_ERROR, "%a:%a failed to UnMap() Mapping 0x%Lx\n", gEfiCallerBaseName,
               "FreeFwCfgDmaAccessBuffer", (UINT64)(UINTN)Mappings.AccessMapping));
        IoMmuFailed();
    }
    if (EFI_ERROR(mIoMmu->FreeBuffer(mIoMmu, 1, Mappings.Access))) {
        DEBUG((DEBUG_ERROR, "%a:%a failed to Free() 0x%Lx\n", gEfiCallerBaseName, "FreeFwCfgDmaAccessBuffer",
               (UINT64)(UINTN)Mappings.Access));
        IoMmuFailed();
    }
    if (EFI_ERROR(mIoMmu->Unmap(mIoMmu, Mappings.DataMapping))) {
        DEBUG((DEBUG_ERROR, "%a:%a failed to UnMap() Mapping 0x%Lx\n", gEfiCallerBaseName,
               "UnmapFwCfgDmaDataBuffer", (UINT64)(UINTN)Mappings.DataMapping));
        IoMmuFailed();
    }
}

} // namespace

BOOLEAN EFIAPI FwCfgPresent() {
    return mFwCfgAvailable;
}

// Selecting an item also puts the device's read position back to its first byte, so the reads that
// follow continue from there until the next selection.
VOID EFIAPI FwCfgSelectItem(IN UINT16 Key) {
    DEBUG((DEBUG_INFO, "Select Item: 0x%x\n", (UINT32)Key));
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        // A refused host call leaves the selector unset, and later reads would return some other
        // item's bytes; the guest therefore asks to be halted.
        if (TdxHostCall(TDVMCALL_IO, 2, TDVMCALL_WRITE, FW_CFG_IO_SELECTOR, Key, NULL) != 0) {
            TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
        }
        return;
    }
#endif
    CpuIoOut16(FW_CFG_IO_SELECTOR, Key);
}

// Reads the next Size bytes of the selected item without looking at mFwCfgAvailable;
// FwCfgReadBytes makes that check.
VOID EFIAPI FwCfgTransfer(IN UINTN Size, IN OUT VOID* Buffer) {
    if (Size == 0) {
        return;
    }
    // The record's length field has 32 bits, so a transfer of 4 GiB or more takes the data port
    // even when DMA is available.
    if (!mFwCfgDma || Size >= 0x100000000ull) {
        ReadDataPort(Size, static_cast<UINT8*>(Buffer));
        return;
    }
    FW_CFG_DMA_ACCESS LocalAccess;
    FW_CFG_DMA_ACCESS* Access = &LocalAccess;
    EFI_PHYSICAL_ADDRESS DataAddress = reinterpret_cast<UINTN>(Buffer);
    DmaMappings Mappings;
    if (mIoMmu != NULL) {
        if (!DmaMap(Size, Buffer, &Mappings)) {
            ZeroMem(Buffer, Size);
            return;
        }
        Access = Mappings.Access;
        DataAddress = Mappings.DataAddress;
    }
    Access->Control = ByteSwap32(FW_CFG_DMA_CTL_READ);
    Access->Length = ByteSwap32(static_cast<UINT32>(Size));
    // The device expects big-endian fields. For the address 0x112345000 the swapped low half
    // 0x00503412 goes to the upper 32 bits and the swapped high half 0x01000000 to the lower ones,
    // which puts the bytes 00 00 00 01 12 34 50 00 in memory.
    Access->Address = (static_cast<UINT64>(ByteSwap32(static_cast<UINT32>(DataAddress))) << 32) |
                      ByteSwap32(static_cast<UINT32>(DataAddress >> 32));
    const UINT64 AccessAddress = reinterpret_cast<UINTN>(Access);
    // Writing the low half starts the transfer, so the high half goes first and the record must be
    // complete before either write.
    PortWrite32(FW_CFG_IO_DMA_ADDRESS_HIGH, ByteSwap32(static_cast<UINT32>(AccessAddress >> 32)));
    PortWrite32(FW_CFG_IO_DMA_ADDRESS_LOW, ByteSwap32(static_cast<UINT32>(AccessAddress)));

    UINT32 Status = 0;
    UINTN Polls = 0;
    for (;;) {
        // The device clears the control word when it has finished. The volatile access makes every
        // poll read memory again instead of reusing the value stored above.
        Status = ByteSwap32(*reinterpret_cast<volatile UINT32*>(&Access->Control));
        ASSERT((Status & 0x00000001) == 0);
        if (Status == 0 || (Status & FW_CFG_DMA_CTL_ERROR) != 0) {
            break;
        }
        // The device is the hypervisor's: a transfer that never completes must not hang the module.
        if (++Polls == kMaxDmaPolls) {
            ReportAssert(__FILE__, __LINE__, "FwCfgDmaTransferCompleted");
            break;
        }
        CpuPause();
    }
    if (mIoMmu != NULL) {
        DmaUnmap(Mappings);
    }
}

VOID EFIAPI FwCfgReadBytes(IN UINTN Size, OUT VOID* Buffer) {
    if (mFwCfgAvailable) {
        FwCfgTransfer(Size, Buffer);
    } else {
        ZeroMem(Buffer, Size);
    }
}

// The four bytes are returned as they lie in memory. Callers swap them where the item is
// big-endian, as the file directory is, and use them directly for the signature and the revision.
UINT32 EFIAPI FwCfgRead32() {
    UINT32 Value = 0;
    FwCfgReadBytes(sizeof(Value), &Value);
    return Value;
}

RETURN_STATUS EFIAPI QemuFwCfgInitialize() {
    // Availability is assumed before it is known, because FwCfgReadBytes would otherwise return
    // zeros for the signature itself. DMA stays off, so both probing reads use the data port.
    mFwCfgAvailable = TRUE;
    mFwCfgDma = FALSE;
    FwCfgSelectItem(FW_CFG_ITEM_SIGNATURE);
    const UINT32 Signature = FwCfgRead32();
    DEBUG((DEBUG_INFO, "FW CFG Signature: 0x%x\n", Signature));
    FwCfgSelectItem(FW_CFG_ITEM_INTERFACE_VERSION);
    const UINT32 Revision = FwCfgRead32();
    DEBUG((DEBUG_INFO, "FW CFG Revision: 0x%x\n", Revision));
    if (Signature != FW_CFG_SIGNATURE_QEMU || Revision == 0) {
        DEBUG((DEBUG_INFO, "QemuFwCfg interface not supported.\n"));
        mFwCfgAvailable = FALSE;
        return RETURN_SUCCESS;
    }
    if (Revision & FW_CFG_F_DMA) {
        mFwCfgDma = TRUE;
        DEBUG((DEBUG_INFO, "QemuFwCfg interface (DMA) is supported.\n"));
    } else {
        DEBUG((DEBUG_INFO, "QemuFwCfg interface (IO Port) is supported.\n"));
    }
    // The hypervisor cannot usefully access the private memory of an SEV or TDX guest, so DMA
    // there needs buffers that the IOMMU protocol shares. Other guests leave mIoMmu NULL and pass
    // plain addresses.
    if (mFwCfgDma && GuestNeedsIoMmu()) {
        const EFI_STATUS Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gIoMmuProtocolGuid), NULL,
                                                      reinterpret_cast<VOID**>(&mIoMmu));
        if (EFI_ERROR(Status)) {
            DEBUG((DEBUG_ERROR, "QemuFwCfgDma %a:%a Failed to locate IOMMU protocol.\n", gEfiCallerBaseName,
                   "QemuFwCfgInitialize"));
            ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        }
    }
    return RETURN_SUCCESS;
}

// Walks the directory from its start and stops at the first match. Item and Size are written only
// then. The directory is still the selected item afterwards, so a caller selects *Item before
// reading the file.
RETURN_STATUS EFIAPI FwCfgFileFind(IN CONST CHAR8* Name, OUT UINT16* Item, OUT UINTN* Size) {
    // The name buffer lives on the stack: the guard copy is compared when the walk ends.
    const UINT64 StackGuard = StackGuardValue();
    FwCfgSelectItem(FW_CFG_ITEM_FILE_DIR);
    // The count is big-endian: three files read as 0x03000000 and become 3. Without fw_cfg the
    // read gives 0, the loop does not run and the result is RETURN_NOT_FOUND.
    UINT32 Count = ByteSwap32(FwCfgRead32());
    if (Count > kMaxDirectoryEntries) {
        Count = kMaxDirectoryEntries;
    }
    RETURN_STATUS Status = RETURN_NOT_FOUND;
    for (UINT32 Index = 0; Index < Count; Index++) {
        UINT32 FileSize = 0;
        UINT16 FileSelect = 0;
        UINT16 Reserved = 0;
        CHAR8 FileName[FW_CFG_FILE_NAME_SIZE + 1];
        // All four fields are read before an entry is judged, because the stream has to stand at
        // the next entry when this one is skipped.
        FwCfgReadBytes(sizeof(FileSize), &FileSize);
        FwCfgReadBytes(sizeof(FileSelect), &FileSelect);
        FwCfgReadBytes(sizeof(Reserved), &Reserved);
        FwCfgReadBytes(FW_CFG_FILE_NAME_SIZE, FileName);
        // The field holds at most 56 characters and a terminator; a field without one names no file.
        FileName[FW_CFG_FILE_NAME_SIZE] = 0;
        if (AsciiStrnLenS(FileName, FW_CFG_FILE_NAME_SIZE) == FW_CFG_FILE_NAME_SIZE) {
            continue;
        }
        // The length includes the terminator, so a name that is only a prefix of the other does
        // not match. The selector is swapped by hand as a 16-bit value: 0x2100 becomes key 0x0021.
        if (AsciiStrCompareN(FileName, Name, FW_CFG_FILE_NAME_SIZE + 1) == 0) {
            *Item = static_cast<UINT16>((FileSelect >> 8) | (FileSelect << 8));
            *Size = ByteSwap32(FileSize);
            Status = RETURN_SUCCESS;
            break;
        }
    }
    StackGuardCheck(StackGuard);
    return Status;
}

// The page-fault handler of SMM: every page fault is fatal; it says what kind of access it was and who
// made it, and stops.
#include "Guid/MemoryAttributesTable.h"
#include "Library/CpuExceptionHandlerLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Pi/PiDxeServices.h"
#include "Platform/CpuInstructions.h"
#include "SmmPaging.h"
#include "SmmRendezvous.h"

// Reports a page fault taken in SMM and then halts the processor for good. The handler takes a
// lock, reads the faulting address, and sorts the fault by address range and by whether it was an
// instruction fetch. Where the cause is neither an unsupported address nor a stack overflow, it
// also looks up the image that made the access. The memory map, GCD and attribute table globals
// feed one extra check, which adds a message for data accesses outside SMRAM and changes nothing
// else.
extern EFI_MEMORY_DESCRIPTOR* mUefiMemoryMap;
extern UINTN mUefiMemoryMapSize;
extern UINTN mUefiDescriptorSize;
extern EFI_GCD_MEMORY_SPACE_DESCRIPTOR* mGcdMemSpace;
extern UINTN mGcdMemNumberOfDesc;
extern EFI_MEMORY_ATTRIBUTES_TABLE* mUefiMemoryAttributesTable;

namespace {

BOOLEAN IsNotPresentType(UINT32 Type) {
    return Type == EfiLoaderCode || Type == EfiLoaderData || Type == EfiBootServicesCode ||
                   Type == EfiBootServicesData || Type == EfiConventionalMemory ||
                   Type == EfiUnusableMemory || Type == EfiACPIReclaimMemory
               ? TRUE
               : FALSE;
}

// Tests the address against three sources in turn and returns TRUE at the first match. A null
// table or a GCD count of zero matches nothing. Ends are exclusive: a descriptor at 0x1000 with 2
// pages covers 0x1000 to 0x2FFF.
BOOLEAN IsSmmCommBufferForbiddenAddress(UINT64 Address) {
    if (mUefiMemoryMap != NULL) {
        const auto* End = reinterpret_cast<const UINT8*>(mUefiMemoryMap) + mUefiMemoryMapSize;
        // The stride is mUefiDescriptorSize, not sizeof, because UEFI firmware may use descriptors
        // larger than the structure; mUefiMemoryMapSize is in bytes.
        for (const auto* D = reinterpret_cast<const UINT8*>(mUefiMemoryMap); D < End;
             D += mUefiDescriptorSize) {
            const auto* Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(D);
            if (IsNotPresentType(Descriptor->Type) && Address >= Descriptor->PhysicalStart &&
                Address < Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE) {
                return TRUE;
            }
        }
    }
    for (UINTN Index = 0; Index < mGcdMemNumberOfDesc; ++Index) {
        if (Address >= mGcdMemSpace[Index].BaseAddress &&
            Address < mGcdMemSpace[Index].BaseAddress + mGcdMemSpace[Index].Length) {
            return TRUE;
        }
    }
    if (mUefiMemoryAttributesTable != NULL) {
        // The entries start right after the table header. A runtime range counts here if it is
        // marked read-only; a writable one doesn't.
        const auto* D = reinterpret_cast<const UINT8*>(mUefiMemoryAttributesTable + 1);
        for (UINT32 Index = 0; Index < mUefiMemoryAttributesTable->NumberOfEntries; ++Index) {
            const auto* Descriptor = reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(D);
            if ((Descriptor->Type == EfiRuntimeServicesCode || Descriptor->Type == EfiRuntimeServicesData) &&
                (Descriptor->Attribute & EFI_MEMORY_RO) != 0 && Address >= Descriptor->PhysicalStart &&
                Address < Descriptor->PhysicalStart + Descriptor->NumberOfPages * EFI_PAGE_SIZE) {
                return TRUE;
            }
            D += mUefiMemoryAttributesTable->DescriptorSize;
        }
    }
    return FALSE;
}

// Who made the access: the image around the address, found by a search that reads only what the tables
// map present.
VOID DumpModuleInfoByIp(UINTN CallerIpAddress) {
    UINTN ImageBase = 0;
    UINTN EntryPoint = 0;
    const CHAR8* Pdb = NULL;
    if (!FindImageContaining(CallerIpAddress, &ImageBase, &EntryPoint, &Pdb)) {
        DEBUG((DEBUG_ERROR, "!!!! Can't find image information. !!!!\n"));
        return;
    }
    DEBUG((DEBUG_ERROR, "It is invoked from the instruction before IP(0x%p)", (VOID*)CallerIpAddress));
    if (Pdb != NULL) {
        DEBUG((DEBUG_ERROR, " in module (%a)\n", Pdb));
    } else {
        DEBUG((DEBUG_ERROR, "\n"));
    }
}

// On a fetch fault the saved Rip is the bad target, so the caller has to come from the return
// address that a call left on top of the stack. The mapping is checked first: a second fault here
// would wait for ever on PFLock, which this processor already holds. 0 means no address could be
// read.
UINTN ReturnAddressOnStack(const EFI_SYSTEM_CONTEXT_X64& Context) {
    return AddressIsMappedPresent(Context.Rsp) ? *reinterpret_cast<const UINTN*>(Context.Rsp) : 0;
}

} // namespace

VOID EFIAPI PageFaultInSmm(IN EFI_EXCEPTION_TYPE InterruptType, IN EFI_SYSTEM_CONTEXT SystemContext) {
    if (!(InterruptType == EXCEPT_X64_PAGE_FAULT)) {
        ReportAssert(__FILE__, __LINE__, "InterruptType == 14");
    }
    const EFI_SYSTEM_CONTEXT_X64& Context = *SystemContext.SystemContextX64;
    // Taken before any output and not released, so a second faulting processor waits here and the
    // first report stays whole.
    SpinLockAcquire(mSmmCpuSemaphores.PFLock);
    const UINT64 PFAddress = CpuReadCr2();
    const UINT64 ErrorCode = Context.ExceptionData;
    const BOOLEAN Fetch = (ErrorCode & BIT4) != 0 ? TRUE : FALSE;
    if (PFAddress >= (1ull << (mPhysicalAddressBits - 1))) {
        DumpCpuContext(InterruptType, SystemContext);
        DEBUG((DEBUG_ERROR, "Do not support address 0x%lx by processor!\n", PFAddress));
    } else if (PFAddress >= mCpuHotPlugData.SmrrBase &&
               PFAddress < static_cast<UINT64>(mCpuHotPlugData.SmrrBase) + mCpuHotPlugData.SmrrSize) {
        DumpCpuContext(InterruptType, SystemContext);
        UINTN CpuIndex = 0;
        if (!CpuIndexOfCaller(&CpuIndex)) {
            ReportAssert(__FILE__, __LINE__, "CpuIndex < mMaxNumberOfCpus");
        }
        // The guard is the second page of this processor's stack area, the page BuildSmmPageTable
        // makes not present. The two formulas must stay equal, or an overflow is reported as a
        // plain access.
        const UINTN Guard = mSmmStackArrayBase + CpuIndex * SMM_STACK_SIZE + EFI_PAGE_SIZE;
        if (PFAddress >= Guard && PFAddress < Guard + EFI_PAGE_SIZE) {
            DEBUG((DEBUG_ERROR, "SMM stack overflow!\n"));
        } else if (Fetch) {
            DEBUG((DEBUG_ERROR, "SMM exception at execution (0x%lx)\n", PFAddress));
            DumpModuleInfoByIp(ReturnAddressOnStack(Context));
        } else {
            DEBUG((DEBUG_ERROR, "SMM exception at access (0x%lx)\n", PFAddress));
            // On a data access the saved Rip is the accessing instruction itself, so no stack read
            // is needed.
            DumpModuleInfoByIp(Context.Rip);
        }
    } else if (Fetch) {
        DumpCpuContext(InterruptType, SystemContext);
        DEBUG((DEBUG_ERROR, "Code executed on IP(0x%lx) out of SMM range after SMM is locked!\n", PFAddress));
        DumpModuleInfoByIp(ReturnAddressOnStack(Context));
    } else {
        if (IsSmmCommBufferForbiddenAddress(PFAddress)) {
            DEBUG((DEBUG_ERROR, "Access SMM communication forbidden address (0x%lx)!\n", PFAddress));
        }
        DumpCpuContext(InterruptType, SystemContext);
        DumpModuleInfoByIp(Context.Rip);
    }
    // Every page fault in SMM is fatal; the lock stays taken.
    PauseLoopForever();
}

/*
 * Starts the APs of an SEV-SNP guest by describing their first register state in a save area
 * (VMSA) and asking the hypervisor to run it. For each chosen AP, SevSnpStartAps finds the APIC
 * ID, and SevSnpPrepareVmsa withdraws an earlier save area or allocates one, fills it in and
 * requests the creation. A page must be an ordinary one while it is written and a VMSA when the
 * hypervisor is to run it, which fixes the order of destroy, fill and create. Page changes go
 * through the SVSM when one is present, else through RMPADJUST.
 */
#include "SevSnpApCreation.h"

#include "Library/BaseMemoryLib.h"
#include "Library/CcExitSev.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"

namespace {
constexpr UINT64 kSvsmCoreCreateVcpu = 2, kSvsmCoreDeleteVcpu = 3;
constexpr UINT64 kRmpVmsaAttributes = 0x10001, kRmpTargetVmpl1 = 0x00001;
constexpr UINTN kSize2M = 0x200000;
constexpr UINT32 kDebugInfo = 0x40;
constexpr UINT64 kCr0CacheBits = (1ull << 29) | (1ull << 30); // NW, CD

// The type of the value decides how many bytes are written, so the explicit types at the calls
// matter: UINT32{0xFFFF} fills a 4-byte limit.
template <typename T> VOID Put(UINT8* Vmsa, UINT32 Offset, T Value) {
    CopyMem(Vmsa + Offset, &Value, sizeof(T));
}

// A segment register of the save area: selector, attributes, limit, base.
VOID PutSegment(UINT8* Vmsa, UINT32 Offset, UINT16 Selector, UINT16 Attributes, UINT32 Limit, UINT64 Base) {
    Put(Vmsa, Offset, Selector);
    Put(Vmsa, Offset + 2, Attributes);
    Put(Vmsa, Offset + 4, Limit);
    Put(Vmsa, Offset + 8, Base);
}

// Builds the state of a processor about to run 16-bit code at the wake-up buffer. Fields not set
// below stay 0 from the clearing, which must therefore come first.
VOID VmsaInitialise(UINT8* Vmsa, UINTN Pages, UINT64 WakeupBuffer) {
    ZeroMem(Vmsa, Pages * EFI_PAGE_SIZE);
    static constexpr UINT32 kDataSegments[] = {VMSA_ES, VMSA_SS, VMSA_DS, VMSA_FS, VMSA_GS};
    for (const UINT32 Offset : kDataSegments) {
        PutSegment(Vmsa, Offset, 0, 0x92, 0xFFFF, 0);
    }
    // For a buffer at 0x9F000 the selector is 0x9F00, the base 0x9F000 and RIP 0, so the AP starts
    // on the buffer's first byte.
    PutSegment(Vmsa, VMSA_CS, static_cast<UINT16>(WakeupBuffer >> 4), 0x9A, 0xFFFF, WakeupBuffer & 0xFF000);
    Put(Vmsa, VMSA_RIP, static_cast<UINT64>(WakeupBuffer & 0xFFF));
    Put(Vmsa, VMSA_GDTR + 4, UINT32{0xFFFF});
    Put(Vmsa, VMSA_IDTR + 4, UINT32{0xFFFF});
    Put(Vmsa, VMSA_LDTR + 2, UINT16{0x83});
    Put(Vmsa, VMSA_LDTR + 4, UINT32{0xFFFF});
    Put(Vmsa, VMSA_TR + 4, UINT32{0xFFFF});
    Put(Vmsa, VMSA_EFER, UINT64{0x1000});
    // The cache bits are copied from the processor running this, so the AP starts with the same
    // cache setting.
    Put(Vmsa, VMSA_CR0, static_cast<UINT64>(0x10 | (CpuReadCr0() & kCr0CacheBits)));
    Put(Vmsa, VMSA_CR4, static_cast<UINT64>(CpuReadCr4() & BIT6));
    Put(Vmsa, VMSA_DR7, UINT64{0x400});
    Put(Vmsa, VMSA_DR6, UINT64{0xFFFF0FF0});
    Put(Vmsa, VMSA_RFLAGS, UINT64{2});
    Put(Vmsa, VMSA_G_PAT, UINT64{0x0007040600070406});
    Put(Vmsa, VMSA_XCR0, UINT64{1});
    Put(Vmsa, VMSA_MXCSR, UINT32{0x1F80});
    Put(Vmsa, VMSA_X87_FTW, UINT16{0x5555});
    Put(Vmsa, VMSA_X87_FCW, UINT16{0x40});
    Put(Vmsa, VMSA_VMPL,
        static_cast<UINT8>(SvsmIsPresent() ? *reinterpret_cast<volatile const UINT8*>(SVSM_INFORMATION_VMPL)
                                           : 0));
    // The shift drops the two lowest bits of the SEV status MSR, so its SEV-SNP bit, bit 2, lands
    // in bit 0 of the feature field.
    Put(Vmsa, VMSA_SEV_FEATURES, static_cast<UINT64>(CpuReadMsr(0xC0010131) >> 2));
}

EFI_STATUS SvsmVcpuCall(UINT64 Call, UINT64 Page, UINT32 ApicId) {
    volatile UINT8 Pending = 0;
    // A creation also passes the page after the save area and the APIC ID, which is why two pages
    // are allocated under an SVSM. A deletion passes just the page.
    SVSM_CALL_DATA Data{reinterpret_cast<UINT8*>(SvsmCallingArea()),
                        Call,
                        Page,
                        Call == kSvsmCoreCreateVcpu ? Page + EFI_PAGE_SIZE : 0,
                        Call == kSvsmCoreCreateVcpu ? ApicId : 0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        0,
                        &Pending};
    return SvsmCallWithRetry(&Data) == 0 ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}
} // namespace

CONST UINT32* EFIAPI SevSnpApicIds(OUT UINT32* Count) {
    *Count = 0;
    auto* Hob = static_cast<CONST EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gSevSnpApicIdsGuid));
    // Ensures that the count word is there, and keeps the subtraction for Room from going below 0.
    if (Hob == NULL || Hob->Header.HobLength < sizeof(EFI_HOB_GUID_TYPE) + sizeof(UINT32)) {
        return NULL;
    }
    // The count word comes first, then the IDs. A 48-byte HOB has 24 bytes after its 24-byte
    // header, six words, so Room is 5.
    const auto* Data = reinterpret_cast<CONST UINT32*>(Hob + 1);
    // The count is bounded by what the HOB holds.
    const UINT32 Room = static_cast<UINT32>((Hob->Header.HobLength - sizeof(EFI_HOB_GUID_TYPE)) / 4 - 1);
    *Count = Data[0] < Room ? Data[0] : Room;
    return Data + 1;
}

EFI_STATUS EFIAPI VmsaPageSetAttribute(IN UINT64 Page, IN UINT32 ApicId, IN BOOLEAN MakeVmsa) {
    if (SvsmIsPresent()) {
        return SvsmVcpuCall(MakeVmsa ? kSvsmCoreCreateVcpu : kSvsmCoreDeleteVcpu, Page, ApicId);
    }
    return CpuRmpAdjust(Page, MakeVmsa ? kRmpVmsaAttributes : kRmpTargetVmpl1) == 0 ? EFI_SUCCESS
                                                                                    : EFI_INVALID_PARAMETER;
}

BOOLEAN EFIAPI SevSnpApCreationRequest(IN UINT64 Vmsa, IN UINT32 ApicId, IN UINT64 Request) {
    // On creation the page becomes a VMSA before the hypervisor hears of it; on destruction it
    // turns back only after the hypervisor has given it up.
    if (Request == SNP_AP_CREATE && VmsaPageSetAttribute(Vmsa, ApicId, TRUE) != EFI_SUCCESS) {
        DEBUG((kDebugInfo, "SEV-SNP: RMPADJUST failed for VMSA creation\n"));
        ASSERT(FALSE);
        return FALSE;
    }
    const UINT8 Vmpl = *reinterpret_cast<volatile const UINT8*>(Vmsa + VMSA_VMPL);
    // APIC ID 3 at VMPL 1 gives 0x0000000300010000 plus the request code.
    const UINT64 ExitInfo1 = (UINT64{ApicId} << 32) | (UINT64{Vmpl} << 16) | Request;
    auto* Ghcb = reinterpret_cast<UINT8*>(CpuReadMsr(MSR_SEV_ES_GHCB));
    const BOOLEAN Interrupts = CpuInterruptsEnabled();
    CpuInterruptsDisable();
    ZeroMem(Ghcb, GHCB_CLEARED_BYTES);
    if (Request == SNP_AP_CREATE) {
        // Creation alone passes the feature bits, in RAX, and they must match those in the save
        // area, so they are read from there.
        GhcbSetField(Ghcb, GHCB_RAX, *reinterpret_cast<volatile const UINT64*>(Vmsa + VMSA_SEV_FEATURES));
    }
    const UINT64 Result = GhcbExitCall(Ghcb, SVM_EXIT_SNP_AP_CREATION, ExitInfo1, Vmsa);
    if (Interrupts) {
        CpuInterruptsEnable();
    }
    if (Result != 0) {
        if (Request == SNP_AP_DESTROY) {
            DEBUG((kDebugInfo, "SEV-SNP: AP Destroy failed\n"));
        }
        ASSERT(FALSE);
        return FALSE;
    }
    if (Request == SNP_AP_DESTROY && VmsaPageSetAttribute(Vmsa, ApicId, FALSE) != EFI_SUCCESS) {
        DEBUG((kDebugInfo, "SEV-SNP: RMPADJUST failed for VMSA reset\n"));
        ASSERT(FALSE);
        return FALSE;
    }
    return TRUE;
}

BOOLEAN EFIAPI SevSnpPrepareVmsa(IN CPU_AP_DATA* ApData, IN UINT32 ApicId, IN CPU_MP_DATA* CpuMpData) {
    const UINTN Pages = SvsmIsPresent() ? 2 : 1;
    // A save area from an earlier start is reused, but it must be destroyed first because
    // VmsaInitialise writes to the page.
    if (ApData->SevEsSaveArea != 0) {
        if (!SevSnpApCreationRequest(ApData->SevEsSaveArea, ApicId, SNP_AP_DESTROY)) {
            return FALSE;
        }
    } else {
        EFI_PHYSICAL_ADDRESS Base = 0;
        // One page more than needed leaves a choice of where to begin, and the reserved type keeps
        // later users of memory off the save area.
        if (PeiPagesAllocate(EfiReservedMemoryType, Pages + 1, &Base) != EFI_SUCCESS) {
            return FALSE;
        }
        // A VMSA must not lie on a 2 MiB boundary: the second page unless that one does.
        const UINT64 Second = Base + EFI_PAGE_SIZE;
        // With one page needed, Base 0x100000 keeps 0x101000 and frees the first page; Base
        // 0x1FF000 would put the second at 0x200000, so the first is kept and the last freed.
        if ((Second & (kSize2M - 1)) != 0) {
            PeiPagesFree(Base, 1);
            ApData->SevEsSaveArea = Second;
        } else {
            PeiPagesFree(Base + Pages * EFI_PAGE_SIZE, 1);
            ApData->SevEsSaveArea = Base;
        }
    }
    VmsaInitialise(reinterpret_cast<UINT8*>(ApData->SevEsSaveArea), Pages, CpuMpData->WakeupBuffer);
    return SevSnpApCreationRequest(ApData->SevEsSaveArea, ApicId, SNP_AP_CREATE);
}

VOID EFIAPI SevSnpStartAps(IN CPU_MP_DATA* CpuMpData, IN UINTN ProcessorNumber) {
    ASSERT(reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(CpuMpData->MpCpuExchangeInfo)->BufferStart < 0x100000);
    const BOOLEAN Counting = CpuMpData->InitFlag == ApInitConfig;
    UINT32 HobCount = 0;
    // During the counting start the processor table is not yet filled, so the IDs come from the
    // HOB. Without a HOB the count stays 0 and the NULL pointer is not read.
    CONST UINT32* HobApicIds = Counting ? SevSnpApicIds(&HobCount) : NULL;
    const UINTN Count =
        Counting ? (HobCount < CpuMpData->MaxLogicalProcessorNumber ? HobCount
                                                                    : CpuMpData->MaxLogicalProcessorNumber)
                 : CpuMpData->CpuCount;
    for (UINTN Index = 0; Index < Count; ++Index) {
        // MAX_UINTN selects the whole range; other values select one AP. The boot processor is
        // left out either way, since it is running this code.
        if (Index == CpuMpData->BspNumber || (ProcessorNumber != MAX_UINTN && Index != ProcessorNumber)) {
            continue;
        }
        const UINT32 ApicId = Counting ? HobApicIds[Index] : MpCpuInfo(CpuMpData, Index)->ApicId;
        SevSnpPrepareVmsa(MpApData(CpuMpData, Index), ApicId, CpuMpData);
    }
}

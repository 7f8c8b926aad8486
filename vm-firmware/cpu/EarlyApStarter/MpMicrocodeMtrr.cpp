// What every processor takes over from the boot processor once the processors are counted: its microcode
// update (from the region the patch-cache HOB names) and the boot processor's MTRRs.
#include "MpInit.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/MicrocodeLib.h"
#include "Library/PeiHobLib.h"

namespace {
constexpr UINT32 kDebugInfo = 0x00000040;
constexpr UINT32 kMsrMtrrCap = 0xFE;
constexpr UINT32 kMsrMtrrDefType = 0x2FF;
constexpr UINT32 kMsrMtrrPhysBase0 = 0x200;
constexpr UINT64 kMtrrCapFixedSupported = 1ull << 8;
constexpr UINT64 kMtrrDefTypeFixedEnable = 1ull << 10;
// Equals the length of the Variables array in MTRR_SETTINGS, so raising it alone would let the
// register loops run past that array.
constexpr UINT32 kMaxVariableMtrrs = 32;
// The position in this table is also the index into MTRR_SETTINGS::Fixed. MtrrGetAll and
// MtrrSetAll both walk it, so its order has to stay the same for both.
constexpr UINT32 kFixedMtrrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                    0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr UINT64 kCr0CacheDisable = 1ull << 30;
constexpr UINT64 kCr0NotWriteThrough = 1ull << 29;

// CPUID leaf 1 reports MTRR support in EDX bit 12. MtrrGetAll and MtrrSetAll access the MTRR
// registers without asking, so their callers here check this first.
bool MtrrsSupported() {
    CPUID_REGISTERS R{};
    CpuCpuid(1, 0, &R);
    return (R.Edx & (1u << 12)) != 0;
}

// The count is the low byte of the capability register. It is clamped so that the loops stay
// inside Variables even if execution continues after the ASSERT: a reported 40 would give 32.
UINT32 VariableMtrrCount() {
    const auto Count = static_cast<UINT32>(CpuReadMsr(kMsrMtrrCap) & 0xFF);
    ASSERT(Count <= kMaxVariableMtrrs);
    return Count > kMaxVariableMtrrs ? kMaxVariableMtrrs : Count;
}

// Caching is disabled before the write-back, so that no new lines are filled once the caches have
// been emptied.
VOID CachesOff() {
    CpuWriteCr0((CpuReadCr0() | kCr0CacheDisable) & ~kCr0NotWriteThrough);
    CpuWriteBackInvalidate();
}

// The caches are emptied again before caching resumes, so no line survives that was cached under
// the previous memory types.
VOID CachesOn() {
    CpuWriteBackInvalidate();
    CpuWriteCr0(CpuReadCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));
}

// The synchronisation procedure every AP runs: its microcode, then the boot processor's MTRRs.
VOID EFIAPI ApMtrrSync(IN OUT VOID* Buffer) {
    auto* CpuMpData = static_cast<CPU_MP_DATA*>(Buffer);
    UINTN Number = 0;
    // Each AP looks up its own number, since all of them receive the same Buffer. An AP that fails
    // the lookup leaves with neither microcode nor MTRRs applied.
    if (GetProcessorNumberByApicId(CpuMpData, &Number) != EFI_SUCCESS) {
        return;
    }
    LoadMicrocodeForProcessor(CpuMpData, Number);
    if (MtrrsSupported()) {
        MtrrSetAll(&CpuMpData->MtrrTable);
    }
}
} // namespace

VOID EFIAPI MtrrGetAll(OUT MTRR_SETTINGS* Mtrrs) {
    // Zeroing first gives a defined value to the fixed entries when they are not read, and to
    // variable entries beyond the processor's count.
    ZeroMem(Mtrrs, sizeof(*Mtrrs));
    Mtrrs->MtrrDefType = CpuReadMsr(kMsrMtrrDefType);
    const bool FixedSupported = (CpuReadMsr(kMsrMtrrCap) & kMtrrCapFixedSupported) != 0;
    if ((Mtrrs->MtrrDefType & kMtrrDefTypeFixedEnable) != 0) {
        if (!FixedSupported) {
            ReportAssert(__FILE__, __LINE__, "FixedMtrrSupported || (MtrrDefType->Bits.FE == 0)");
        } else {
            for (UINTN Index = 0; Index < 11; ++Index) {
                Mtrrs->Fixed[Index] = CpuReadMsr(kFixedMtrrs[Index]);
            }
        }
    }
    const UINT32 Count = VariableMtrrCount();
    for (UINT32 Index = 0; Index < Count; ++Index) {
        // Base and mask registers alternate, so Index 3 reads 0x206 and 0x207.
        Mtrrs->Variables[Index].Base = CpuReadMsr(kMsrMtrrPhysBase0 + 2 * Index);
        Mtrrs->Variables[Index].Mask = CpuReadMsr(kMsrMtrrPhysBase0 + 2 * Index + 1);
    }
}

VOID EFIAPI MtrrSetAll(IN CONST MTRR_SETTINGS* Mtrrs) {
    CachesOff();
    CpuWriteMsr(kMsrMtrrDefType, 0); // MTRRs off while they change
    // This depends on the capability bit, not on the saved enable bit. If the fixed ranges were
    // disabled when read, zeros are written here and the restored default-type register keeps them
    // disabled.
    if ((CpuReadMsr(kMsrMtrrCap) & kMtrrCapFixedSupported) != 0) {
        for (UINTN Index = 0; Index < 11; ++Index) {
            CpuWriteMsr(kFixedMtrrs[Index], Mtrrs->Fixed[Index]);
        }
    }
    const UINT32 Count = VariableMtrrCount();
    for (UINT32 Index = 0; Index < Count; ++Index) {
        CpuWriteMsr(kMsrMtrrPhysBase0 + 2 * Index, Mtrrs->Variables[Index].Base);
        CpuWriteMsr(kMsrMtrrPhysBase0 + 2 * Index + 1, Mtrrs->Variables[Index].Mask);
    }
    // Written last, because it carries the enable bits: the ranges take effect only once the whole
    // set is in place, and before caching resumes.
    CpuWriteMsr(kMsrMtrrDefType, Mtrrs->MtrrDefType);
    CachesOn();
}

VOID EFIAPI GetMicrocodePatchInfoFromHob(IN OUT CPU_MP_DATA* CpuMpData) {
    VOID* Hob = FirstGuidHobFind(&gMicrocodePatchHobGuid);
    // HobLength includes the 24-byte GUID HOB header, so a length of 40 leaves 16 data bytes, just
    // enough for the address and size read below.
    const UINTN DataLength =
        Hob == NULL ? 0 : static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength - sizeof(EFI_HOB_GUID_TYPE);
    if (Hob == NULL || DataLength < 2 * sizeof(UINT64)) {
        DEBUG((kDebugInfo, "%a: Microcode patch cache HOB is not found.\n", "GetMicrocodePatchInfoFromHob"));
        return;
    }
    const auto* Data = static_cast<UINT8*>(Hob) + sizeof(EFI_HOB_GUID_TYPE);
    CopyMem(&CpuMpData->MicrocodePatchAddress, Data, sizeof(UINT64));
    CopyMem(&CpuMpData->MicrocodePatchRegionSize, Data + sizeof(UINT64), sizeof(UINT64));
    DEBUG((kDebugInfo, "%a: MicrocodeBase = 0x%lx, MicrocodeSize = 0x%lx\n", "GetMicrocodePatchInfoFromHob",
           CpuMpData->MicrocodePatchAddress, CpuMpData->MicrocodePatchRegionSize));
}

VOID EFIAPI LoadMicrocodeForProcessor(IN CPU_MP_DATA* CpuMpData, IN UINTN ProcessorNumber) {
    if (CpuMpData->MicrocodePatchAddress == 0 || CpuMpData->MicrocodePatchRegionSize == 0) {
        return;
    }
    // Threads of one core share its microcode: only thread 0 loads.
    UINT32 Thread = 0;
    GetProcessorLocationByApicId(MpCpuInfo(CpuMpData, ProcessorNumber)->InitialApicId, NULL, NULL, &Thread);
    if (Thread != 0) {
        return;
    }
    CPU_AP_DATA* ApData = MpApData(CpuMpData, ProcessorNumber);
    const MICROCODE_CPU_ID Id = MicrocodeGetCpuId();
    ApData->ProcessorSignature = Id.ProcessorSignature;
    ApData->PlatformId = Id.PlatformId;
    // An AP with the boot processor's signature and platform reuses its search result, including a
    // 0 for no patch. This relies on the boot processor having run this function first.
    const CPU_AP_DATA* Bsp = MpApData(CpuMpData, CpuMpData->BspNumber);
    UINTN Patch = 0;
    if (ProcessorNumber != CpuMpData->BspNumber && Bsp->ProcessorSignature == Id.ProcessorSignature &&
        Bsp->PlatformId == Id.PlatformId) {
        Patch = Bsp->MicrocodeEntryAddr;
    } else {
        Patch =
            MicrocodeFindPatch(CpuMpData->MicrocodePatchAddress, CpuMpData->MicrocodePatchRegionSize, &Id);
    }
    ApData->MicrocodeEntryAddr = Patch;
    if (Patch == 0) {
        return;
    }
    const UINT32 Best = reinterpret_cast<const CPU_MICROCODE_HEADER*>(Patch)->UpdateRevision;
    // Only a strictly newer update is loaded; an equal or higher current revision is kept.
    if (MicrocodeGetCurrentRevision() < Best) {
        MicrocodeLoadPatch(Patch);
    }
    // Read back from the processor rather than copied from Best, so it records the revision
    // actually running, whether or not a load took place.
    ApData->MicrocodeRevision = MicrocodeGetCurrentRevision();
}

VOID EFIAPI SyncMicrocodeAndMtrrs(IN CPU_MP_DATA* CpuMpData) {
    // The boot processor goes first because the APs compare against its recorded signature,
    // platform and patch address.
    LoadMicrocodeForProcessor(CpuMpData, CpuMpData->BspNumber);
    if (MtrrsSupported()) {
        // The table must be filled before the wake-up, as ApMtrrSync reads it on every AP that
        // gets that far.
        MtrrGetAll(&CpuMpData->MtrrTable);
    }
    if (CpuMpData->CpuCount > 1) {
        WakeProcessors(CpuMpData, TRUE, 0, ApMtrrSync, CpuMpData, TRUE);
        // The boot processor does not run the procedure, so with 4 processors the wait is for 3.
        // The limit of 0 means waiting without a timeout.
        TimedWaitForApFinish(CpuMpData, CpuMpData->CpuCount - 1, 0);
        // States are reset only after the wait, when the APs have finished; the loop covers the
        // boot processor's entry too.
        for (UINTN Index = 0; Index < CpuMpData->CpuCount; ++Index) {
            SetProcessorState(MpApData(CpuMpData, Index), CpuStateIdle);
        }
    }
}

// The MTRR restore every processor runs on the SMM road of the S3 resume.
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"
#include "S3Resume.h"

namespace {
// Loads a saved set of memory-type registers into the processor it runs on, following the usual
// sequence: caching off, caches and TLB flushed, MTRRs disabled, registers written, then
// everything undone in reverse. The table is only read, so several processors can share one copy.
constexpr UINT32 kMsrMtrrCap = 0xFE;
constexpr UINT32 kMsrMtrrDefType = 0x2FF;
constexpr UINT32 kMsrMtrrPhysBase0 = 0x200;
constexpr UINT64 kMtrrCapFixed = 1ull << 8;
constexpr UINT64 kMtrrDefTypeEnable = 1ull << 11;
constexpr UINT64 kMtrrDefTypeFixedEnable = 1ull << 10;
constexpr UINT32 kCpuidMtrr = 1u << 12;
constexpr UINTN kCr0CacheDisable = 1ull << 30;
constexpr UINTN kCr0NotWriteThrough = 1ull << 29;
constexpr UINTN kCr4GlobalPages = 1ull << 7;
constexpr UINT32 kFixedMtrrs[11] = {0x250, 0x258, 0x259, 0x268, 0x269, 0x26A,
                                    0x26B, 0x26C, 0x26D, 0x26E, 0x26F};
constexpr UINT32 kMaxVariableMtrrs = 32;
} // namespace

VOID EFIAPI MtrrRestore(IN OUT VOID* MtrrTable) {
    const auto* Table = static_cast<CONST S3_MTRR_TABLE*>(MtrrTable);
#if VMFW_TDX_SUPPORT
    if (IsTdxGuest()) {
        return;
    }
#endif
    CPUID_REGISTERS Cpuid{};
    CpuCpuid(1, 0, &Cpuid);
    // Reading the capability MSR on a processor without MTRRs would fault, so CPUID is asked
    // first.
    const UINT64 Capabilities = (Cpuid.Edx & kCpuidMtrr) != 0 ? CpuReadMsr(kMsrMtrrCap) : 0;
    const bool FixedSupported = (Capabilities & kMtrrCapFixed) != 0;
    UINT32 VariableCount = static_cast<UINT32>(Capabilities & 0xFF);
    if ((Cpuid.Edx & kCpuidMtrr) == 0 || (!FixedSupported && VariableCount == 0)) {
        return;
    }
    ASSERT(VariableCount <= kMaxVariableMtrrs);
    if (VariableCount > kMaxVariableMtrrs) {
        // The clamp keeps the loop's index into the saved table below 32 even where the assertion
        // is compiled out.
        VariableCount = kMaxVariableMtrrs;
    }
    const BOOLEAN Interrupts = CpuInterruptsEnabled();
    CpuInterruptsDisable();
    const UINTN Cr4 = CpuReadCr4();
    CpuWriteCr0((CpuReadCr0() | kCr0CacheDisable) & ~kCr0NotWriteThrough);
    CpuWriteBackInvalidate();
    // Clearing the global-page bit drops the global TLB entries, which the CR3 reload that follows
    // would leave in place.
    CpuWriteCr4(Cr4 & ~kCr4GlobalPages);
    CpuWriteCr3(CpuReadCr3());
    CpuWriteMsr(kMsrMtrrDefType, CpuReadMsr(kMsrMtrrDefType) & ~kMtrrDefTypeEnable);
    if (FixedSupported) {
        for (UINTN Index = 0; Index < 11; ++Index) {
            CpuWriteMsr(kFixedMtrrs[Index], Table->Fixed[Index]);
        }
    } else if ((Table->MtrrDefType & kMtrrDefTypeFixedEnable) != 0) {
        ReportAssert(__FILE__, __LINE__, "FixedMtrrSupported || (MtrrDefType->Bits.FE == 0)");
    }
    for (UINT32 Index = 0; Index < VariableCount; ++Index) {
        // Base and mask registers alternate: Index 3 writes 0x206 and 0x207.
        CpuWriteMsr(kMsrMtrrPhysBase0 + 2 * Index, Table->Variables[Index].Base);
        CpuWriteMsr(kMsrMtrrPhysBase0 + 2 * Index + 1, Table->Variables[Index].Mask);
    }
    // Written last, because the saved value brings back the enable bit cleared above and must not
    // take effect over half-written ranges.
    CpuWriteMsr(kMsrMtrrDefType, Table->MtrrDefType);
    CpuWriteCr3(CpuReadCr3());
    CpuWriteBackInvalidate();
    CpuWriteCr0(CpuReadCr0() & ~(kCr0CacheDisable | kCr0NotWriteThrough));
    // Cr4 was read before the change, so global pages return only if they were on at entry.
    CpuWriteCr4(Cr4);
    if (Interrupts) {
        CpuInterruptsEnable();
    }
}

// Local APIC access of the SMM processor driver: xAPIC registers through MMIO, x2APIC through MSRs.
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/LocalApicLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Platform/CpuInstructions.h"

namespace {

constexpr UINT64 kApicBaseEnable = 1ull << 11;
constexpr UINT64 kApicBaseX2Apic = 1ull << 10;
constexpr UINTN kDefaultApicBase = 0xFEE00000;

// Family 4 and 5 processors have no APIC base MSR.
BOOLEAN HasApicBaseMsr() {
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    const UINT32 Family = (Leaf1.Eax >> 8) & 0xF;
    return Family != 4 && Family != 5 ? TRUE : FALSE;
}

UINT32 InitialApicIdFromCpuid() {
    CPUID_REGISTERS Leaf0{};
    CpuCpuid(0, 0, &Leaf0);
    if (Leaf0.Eax >= 0xB) {
        CPUID_REGISTERS LeafB{};
        CpuCpuid(0xB, 0, &LeafB);
        if (LeafB.Ebx != 0) {
            return LeafB.Edx; // leaf 0xB reports a level: its x2APIC ID
        }
    }
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    return Leaf1.Ebx >> 24;
}

UINT32 MaxBasicLeaf() {
    CPUID_REGISTERS Leaf0{};
    CpuCpuid(0, 0, &Leaf0);
    return Leaf0.Eax;
}

} // namespace

UINTN EFIAPI GetLocalApicMode() {
    if (!HasApicBaseMsr()) {
        return LOCAL_APIC_MODE_XAPIC;
    }
    const UINT64 ApicBaseMsr = CpuReadMsr(MSR_IA32_APIC_BASE);
    if ((ApicBaseMsr & kApicBaseEnable) == 0) {
        ReportAssert(__FILE__, __LINE__, "ApicBaseMsr.Bits.EN != 0");
    }
    return (ApicBaseMsr & kApicBaseX2Apic) != 0 ? LOCAL_APIC_MODE_X2APIC : LOCAL_APIC_MODE_XAPIC;
}

UINTN EFIAPI GetLocalApicBaseAddress() {
    if (!HasApicBaseMsr()) {
        return kDefaultApicBase;
    }
    const UINT64 ApicBaseMsr = CpuReadMsr(MSR_IA32_APIC_BASE);
    return ((ApicBaseMsr >> 32) << 32) + (ApicBaseMsr & 0xFFFFF000u);
}

UINT32 EFIAPI ReadApicId() {
    if (GetLocalApicMode() == LOCAL_APIC_MODE_X2APIC) {
        return static_cast<UINT32>(CpuReadMsr(MSR_X2APIC_ID));
    }
    const UINT32 InitialApicId = InitialApicIdFromCpuid();
    if (InitialApicId > 255) {
        return InitialApicId; // an xAPIC ID register holds eight bits only
    }
    return MmioLoad32(GetLocalApicBaseAddress() + XAPIC_ID_OFFSET) >> 24;
}

VOID EFIAPI LocalApicIpiSend(IN UINT32 ApicId, IN UINT32 IcrLow) {
    if (GetLocalApicMode() == LOCAL_APIC_MODE_X2APIC) {
        CpuWriteMsr(MSR_X2APIC_ICR, (static_cast<UINT64>(ApicId) << 32) + IcrLow);
        return;
    }
    if (!(ApicId <= 0xff)) {
        ReportAssert(__FILE__, __LINE__, "ApicId <= 0xff");
    }
    const UINTN Base = GetLocalApicBaseAddress();
    const BOOLEAN InterruptState = SaveAndDisableInterrupts();
    const UINT32 SavedIcrHigh = MmioLoad32(Base + XAPIC_ICR_HIGH_OFFSET);
    while ((MmioLoad32(Base + XAPIC_ICR_LOW_OFFSET) & XAPIC_ICR_DELIVERY_STATUS) != 0) {
        CpuPause();
    }
    MmioStore32(Base + XAPIC_ICR_HIGH_OFFSET, ApicId << 24);
    MmioStore32(Base + XAPIC_ICR_LOW_OFFSET, IcrLow);
    while ((MmioLoad32(Base + XAPIC_ICR_LOW_OFFSET) & XAPIC_ICR_DELIVERY_STATUS) != 0) {
        CpuPause();
    }
    MmioStore32(Base + XAPIC_ICR_HIGH_OFFSET, SavedIcrHigh);
    SetInterruptState(InterruptState);
}

VOID EFIAPI GetProcessorLocationByApicId(IN UINT32 InitialApicId, OUT UINT32* Package OPTIONAL,
                                         OUT UINT32* Core OPTIONAL, OUT UINT32* Thread OPTIONAL) {
    UINT32 ThreadBits = 0;
    UINT32 CoreBits = 0;
    BOOLEAN TopologyLeaf = FALSE;
    if (MaxBasicLeaf() >= 0xB) {
        CPUID_REGISTERS Level0{};
        CpuCpuid(0xB, 0, &Level0);
        if (Level0.Ebx != 0) {
            TopologyLeaf = TRUE;
            const UINT32 LevelType = (Level0.Ecx >> 8) & 0xFF;
            if (!(LevelType == 0x01)) {
                ReportAssert(__FILE__, __LINE__, "LevelType == 0x01");
            }
            ThreadBits = Level0.Eax & 0x1F;
            CPUID_REGISTERS Level1{};
            CpuCpuid(0xB, 1, &Level1);
            const UINT32 PackageShift = Level1.Ebx != 0 ? (Level1.Eax & 0x1F) : ThreadBits;
            CoreBits = PackageShift - ThreadBits;
        }
    }
    if (!TopologyLeaf) {
        // Legacy leaves: logical processors per package (leaf 1) and cores per package (leaf 4, or the
        // extended leaves on "AuthenticAMD").
        CPUID_REGISTERS Leaf1{};
        CpuCpuid(1, 0, &Leaf1);
        if ((Leaf1.Edx & (1u << 28)) != 0) {
            const UINT32 LogicalPerPackage = (Leaf1.Ebx >> 16) & 0xFF;
            UINT32 CoresPerPackage = 1;
            if (StandardSignatureIsAuthenticAMD()) {
                CPUID_REGISTERS Leaf88{};
                CpuCpuid(0x80000008, 0, &Leaf88);
                CoresPerPackage = (Leaf88.Ecx & 0xFF) + 1;
                CPUID_REGISTERS Leaf1E{};
                CpuCpuid(0x8000001E, 0, &Leaf1E);
                const UINT32 ThreadsPerCore = ((Leaf1E.Ebx >> 8) & 0xFF) + 1;
                CoresPerPackage = CoresPerPackage / (ThreadsPerCore == 0 ? 1 : ThreadsPerCore);
            } else if (MaxBasicLeaf() >= 4) {
                CPUID_REGISTERS Leaf4{};
                CpuCpuid(4, 0, &Leaf4);
                CoresPerPackage = (Leaf4.Eax >> 26) + 1;
            }
            if (CoresPerPackage == 0) {
                CoresPerPackage = 1;
            }
            const UINT32 ThreadsPerCore = LogicalPerPackage / CoresPerPackage;
            ThreadBits = ThreadsPerCore > 1 ? static_cast<UINT32>(HighBitSet32(ThreadsPerCore - 1) + 1) : 0;
            CoreBits = CoresPerPackage > 1 ? static_cast<UINT32>(HighBitSet32(CoresPerPackage - 1) + 1) : 0;
        }
    }
    if (Thread != NULL) {
        *Thread = InitialApicId & ((1u << ThreadBits) - 1);
    }
    if (Core != NULL) {
        *Core = (InitialApicId >> ThreadBits) & ((1u << CoreBits) - 1);
    }
    if (Package != NULL) {
        *Package = InitialApicId >> (ThreadBits + CoreBits);
    }
}

VOID EFIAPI GetProcessorLocation2ByApicId(IN UINT32 InitialApicId, OUT UINT32* Package OPTIONAL,
                                          OUT UINT32* Die OPTIONAL, OUT UINT32* Tile OPTIONAL,
                                          OUT UINT32* Module OPTIONAL, OUT UINT32* Core OPTIONAL,
                                          OUT UINT32* Thread OPTIONAL) {
    // Shift of the APIC ID bits above each level: thread, core, module, tile, die.
    UINT32 Bits[7] = {};
    BOOLEAN Found = FALSE;
    if (StandardSignatureIsAuthenticAMD()) {
        CPUID_REGISTERS MaxExtended{};
        CpuCpuid(0x80000000, 0, &MaxExtended);
        if (MaxExtended.Eax >= 0x80000026) {
            // Level types 1 (core), 2 (complex), 3 (die), 4 (socket); the package is above the last.
            for (UINT32 Index = 0; Index < 4; ++Index) {
                CPUID_REGISTERS Level{};
                CpuCpuid(0x80000026, Index, &Level);
                const UINT32 LevelType = (Level.Ecx >> 8) & 0xFF;
                if (LevelType == 0 || LevelType > 4) {
                    break;
                }
                Bits[LevelType] = Level.Eax & 0x1F;
                Found = TRUE;
            }
        }
    }
    if (!Found && MaxBasicLeaf() >= 0x1F) {
        for (UINT32 Index = 0;; ++Index) {
            CPUID_REGISTERS Level{};
            CpuCpuid(0x1F, Index, &Level);
            const UINT32 LevelType = (Level.Ecx >> 8) & 0xFF;
            if (LevelType == 0) {
                break;
            }
            if (!((Index != 0) || (LevelType == 0x01))) {
                ReportAssert(__FILE__, __LINE__, "(Index != 0) || (LevelType == 0x01)");
            }
            if (!(LevelType < (sizeof(Bits) / sizeof((Bits)[0])))) {
                ReportAssert(__FILE__, __LINE__, "LevelType < (sizeof (Bits) / sizeof ((Bits)[0]))");
                break;
            }
            Bits[LevelType] = Level.Eax & 0x1F;
            Found = TRUE;
        }
    }
    if (!Found) {
        UINT32 LegacyPackage = 0, LegacyCore = 0, LegacyThread = 0;
        GetProcessorLocationByApicId(InitialApicId, &LegacyPackage, &LegacyCore, &LegacyThread);
        const UINT32 Zero = 0;
        if (Package != NULL)
            *Package = LegacyPackage;
        if (Die != NULL)
            *Die = Zero;
        if (Tile != NULL)
            *Tile = Zero;
        if (Module != NULL)
            *Module = Zero;
        if (Core != NULL)
            *Core = LegacyCore;
        if (Thread != NULL)
            *Thread = LegacyThread;
        return;
    }
    // A level the leaf does not list is as wide as the level below it.
    for (UINT32 Level = 2; Level < 7; ++Level) {
        if (Bits[Level] == 0) {
            Bits[Level] = Bits[Level - 1];
        }
    }
    auto Field = [&](UINT32 Level) {
        const UINT32 Low = Level == 1 ? 0 : Bits[Level - 1];
        const UINT32 Width = Bits[Level] - Low;
        return (InitialApicId >> Low) & ((1u << Width) - 1);
    };
    if (Thread != NULL)
        *Thread = Field(1);
    if (Core != NULL)
        *Core = Field(2);
    if (Module != NULL)
        *Module = Field(3);
    if (Tile != NULL)
        *Tile = Field(4);
    if (Die != NULL)
        *Die = Field(5);
    if (Package != NULL)
        *Package = InitialApicId >> Bits[6];
}

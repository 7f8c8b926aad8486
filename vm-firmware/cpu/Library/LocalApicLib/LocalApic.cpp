// Local APIC access: xAPIC registers through MMIO, x2APIC through MSRs. Both are TDX-aware in the builds
// that can run as a trust domain: the MMIO through the guest I/O back ends (the host's MMIO request, the
// plain access when it fails), the x2APIC MSRs that the TDX module does not virtualise through the host's
// MSR requests.
#include "Library/AcpiTimerLib.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/LocalApicLib.h"
#include "Library/SmmCpuBaseLib.h"
#include "Platform/CpuInstructions.h"

namespace {

// Drives the local APIC of the processor it runs on: mode changes, register access, IPIs,
// virtual-wire set-up and the timer. It also splits APIC IDs into topology fields.
// ReadLocalApicReg and WriteLocalApicReg look up the mode on each call and pick MMIO or an MSR, so
// no mode is cached and a switch by SetApicMode takes effect at once. LocalApicIpiSend and
// ReadApicId choose the road themselves, because the ICR and ID layouts differ between the modes.
// The topology functions work from CPUID and the ID passed in, not from APIC registers.
constexpr UINT64 kApicBaseEnable = 1ull << 11;
constexpr UINT64 kApicBaseX2Apic = 1ull << 10;
constexpr UINTN kDefaultApicBase = 0xFEE00000;

// Family 4 and 5 processors have no APIC base MSR.
BOOLEAN HasApicBaseMsr() {
    CPUID_REGISTERS Leaf1{};
    CpuCpuid(1, 0, &Leaf1);
    // Base family, EAX bits 11:8. Later processors that use the extended family field report 0xF
    // here, so they count as having the MSR.
    const UINT32 Family = (Leaf1.Eax >> 8) & 0xF;
    return Family != 4 && Family != 5 ? TRUE : FALSE;
}

constexpr UINT32 kSoftwareEnable = 1u << 8;
// The low four bits are all ones because older processors hardwire them that way in the spurious
// vector.
constexpr UINT32 kSpuriousVector = 0x0F;
constexpr UINT32 kLvtMasked = 1u << 16;
constexpr UINT32 kLvtTimerPeriodic = 1u << 17;
constexpr UINT32 kDeliveryModeExtInt = 0x700;
constexpr UINT32 kDeliveryModeNmi = 0x400;
// Bits 10:8 of an LVT entry. ExtINT is all three bits set, so its value equals this mask; NMI is
// binary 100.
constexpr UINT32 kLvtDeliveryModeMask = 0x700;
constexpr UINTN kInitDelayMicroseconds = 10000;
constexpr UINTN kStartupDelayMicroseconds = 200;

// Prefers the 32-bit ID of leaf 0xB and falls back to the eight bits in leaf 1. EBX must be tested
// as well as the maximum leaf, since a processor can accept leaf 0xB and still report no levels
// there.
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

UINT64 X2ApicMsrRead(UINT32 Index) {
#if VMFW_TDX_SUPPORT
    return TdxAwareMsrRead(Index);
#else
    return CpuReadMsr(Index);
#endif
}

VOID X2ApicMsrWrite(UINT32 Index, UINT64 Value) {
#if VMFW_TDX_SUPPORT
    TdxAwareMsrWrite(Index, Value);
#else
    CpuWriteMsr(Index, Value);
#endif
}

// Callers compare against this before using a newer leaf, because Intel processors answer a basic
// leaf above the maximum with the data of the highest one, which would look like valid topology.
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
    // With the enable bit clear the APIC is in neither mode, so the x2APIC bit alone would not
    // give a meaningful answer.
    if ((ApicBaseMsr & kApicBaseEnable) == 0) {
        ReportAssert(__FILE__, __LINE__, "ApicBaseMsr.Bits.EN != 0");
    }
    return (ApicBaseMsr & kApicBaseX2Apic) != 0 ? LOCAL_APIC_MODE_X2APIC : LOCAL_APIC_MODE_XAPIC;
}

// Does nothing when the mode is already the requested one or when there is no base MSR to switch
// it with. The base address and the other bits of the MSR are carried over from the value read.
VOID EFIAPI SetApicMode(IN UINTN ApicMode) {
    if (!HasApicBaseMsr()) {
        return;
    }
    const UINTN Current = GetLocalApicMode();
    if (Current == ApicMode) {
        return;
    }
    UINT64 ApicBaseMsr = CpuReadMsr(MSR_IA32_APIC_BASE);
    if (ApicMode == LOCAL_APIC_MODE_X2APIC) {
        CpuWriteMsr(MSR_IA32_APIC_BASE, ApicBaseMsr | kApicBaseX2Apic);
        return;
    }
    // Leaving x2APIC mode goes through the disabled state.
    ApicBaseMsr &= ~(kApicBaseX2Apic | kApicBaseEnable);
    // Clearing only the x2APIC bit would raise a general-protection fault, so two writes are
    // needed. For a base MSR of 0xFEE00C00 they are 0xFEE00000 and then 0xFEE00800.
    CpuWriteMsr(MSR_IA32_APIC_BASE, ApicBaseMsr);
    CpuWriteMsr(MSR_IA32_APIC_BASE, ApicBaseMsr | kApicBaseEnable);
}

// Takes the xAPIC offset in both modes. Registers lie 16 bytes apart in MMIO but one MSR apart in
// x2APIC mode, so the offset is divided by 16 and added to 0x800: the LVT timer at 0x320 becomes
// MSR 0x832.
UINT32 EFIAPI ReadLocalApicReg(IN UINTN MmioOffset) {
    ASSERT((MmioOffset & 0xF) == 0);
    if (GetLocalApicMode() == LOCAL_APIC_MODE_XAPIC) {
        return MmioLoad32(GetLocalApicBaseAddress() + MmioOffset);
    }
    // The logical destination and ICR high registers do not exist in x2APIC mode.
    ASSERT(MmioOffset != 0x0E0 && MmioOffset != XAPIC_ICR_HIGH_OFFSET);
    return static_cast<UINT32>(X2ApicMsrRead(static_cast<UINT32>(0x800 + (MmioOffset >> 4))));
}

VOID EFIAPI WriteLocalApicReg(IN UINTN MmioOffset, IN UINT32 Value) {
    ASSERT((MmioOffset & 0xF) == 0);
    if (GetLocalApicMode() == LOCAL_APIC_MODE_XAPIC) {
        // The base is looked up again for each access, so a relocated APIC page is followed.
        MmioStore32(GetLocalApicBaseAddress() + MmioOffset, Value);
        return;
    }
    // The ICR is written as one 64-bit MSR (LocalApicIpiSend); ICR high does not exist.
    ASSERT(MmioOffset != XAPIC_ICR_LOW_OFFSET && MmioOffset != XAPIC_ICR_HIGH_OFFSET);
    X2ApicMsrWrite(static_cast<UINT32>(0x800 + (MmioOffset >> 4)), Value);
}

UINT32 EFIAPI GetInitialApicId() {
    if (GetLocalApicMode() == LOCAL_APIC_MODE_X2APIC) {
        return ReadApicId();
    }
    return InitialApicIdFromCpuid();
}

UINTN EFIAPI GetLocalApicBaseAddress() {
    if (!HasApicBaseMsr()) {
        return kDefaultApicBase;
    }
    const UINT64 ApicBaseMsr = CpuReadMsr(MSR_IA32_APIC_BASE);
    // Drops the low 12 bits, which hold flags and not address: 0xFEE00900 gives 0xFEE00000. The
    // upper half is kept for a base above 4 GB.
    return ((ApicBaseMsr >> 32) << 32) + (ApicBaseMsr & 0xFFFFF000u);
}

UINT32 EFIAPI ReadApicId() {
    if (GetLocalApicMode() == LOCAL_APIC_MODE_X2APIC) {
        return static_cast<UINT32>(X2ApicMsrRead(MSR_X2APIC_ID));
    }
    const UINT32 InitialApicId = InitialApicIdFromCpuid();
    // Checked before the register read, which would return just the low eight bits of such an ID.
    if (InitialApicId > 255) {
        return InitialApicId; // an xAPIC ID register holds eight bits only
    }
    // In xAPIC mode the ID sits in bits 31:24 of its register; in x2APIC mode the whole register
    // is the ID.
    return MmioLoad32(GetLocalApicBaseAddress() + XAPIC_ID_OFFSET) >> 24;
}

// Sends one IPI; IcrLow carries vector, delivery mode and shorthand. In xAPIC mode it returns only
// after the delivery status has cleared, so consecutive calls do not overwrite a pending IPI.
VOID EFIAPI LocalApicIpiSend(IN UINT32 ApicId, IN UINT32 IcrLow) {
    if (GetLocalApicMode() == LOCAL_APIC_MODE_X2APIC) {
        // Destination and command go out in a single write, so nothing can come between them. This
        // form of the ICR has no delivery status bit, hence no polling.
        X2ApicMsrWrite(MSR_X2APIC_ICR, (static_cast<UINT64>(ApicId) << 32) + IcrLow);
        return;
    }
    // The xAPIC destination field has eight bits. An ID of 256 shifted left by 24 is 0 in 32 bits
    // and would address APIC ID 0.
    if (!(ApicId <= 0xff)) {
        ReportAssert(__FILE__, __LINE__, "ApicId <= 0xff");
    }
    const UINTN Base = GetLocalApicBaseAddress();
    // An interrupt handler that sends its own IPI between the two ICR writes would replace the
    // destination, so interrupts stay off until the ICR is restored.
    const BOOLEAN InterruptState = SaveAndDisableInterrupts();
    const UINT32 SavedIcrHigh = MmioLoad32(Base + XAPIC_ICR_HIGH_OFFSET);
    while ((MmioLoad32(Base + XAPIC_ICR_LOW_OFFSET) & XAPIC_ICR_DELIVERY_STATUS) != 0) {
        CpuPause();
    }
    // The high half must come first, because the write to the low half is what sends the IPI.
    MmioStore32(Base + XAPIC_ICR_HIGH_OFFSET, ApicId << 24);
    MmioStore32(Base + XAPIC_ICR_LOW_OFFSET, IcrLow);
    while ((MmioLoad32(Base + XAPIC_ICR_LOW_OFFSET) & XAPIC_ICR_DELIVERY_STATUS) != 0) {
        CpuPause();
    }
    // Puts back the destination found on entry, for code that was interrupted between its own two
    // ICR writes.
    MmioStore32(Base + XAPIC_ICR_HIGH_OFFSET, SavedIcrHigh);
    SetInterruptState(InterruptState);
}

namespace {

// Starts processors with INIT, a 10 ms wait, then one or two startup IPIs. The startup vector is
// the page number of the routine: 0x9F000 gives 0x9F. This is why the address must be page aligned
// and below 1 MB.
VOID SendInitSipiSipiWith(UINT32 ApicId, UINT32 Shorthand, UINT32 StartupRoutine) {
    ASSERT(StartupRoutine < 0x100000);
    ASSERT((StartupRoutine & 0xfff) == 0);
    LocalApicIpiSend(ApicId, ICR_LOW_INIT | Shorthand);
    MicroSecondDelay(kInitDelayMicroseconds);
    const UINT32 Startup = ICR_LOW_STARTUP | Shorthand | (StartupRoutine >> 12);
    LocalApicIpiSend(ApicId, Startup);
    // "AuthenticAMD" processors get a single startup IPI; others get a second after 200
    // microseconds in case the first was missed.
    if (!StandardSignatureIsAuthenticAMD()) {
        MicroSecondDelay(kStartupDelayMicroseconds);
        LocalApicIpiSend(ApicId, Startup);
    }
}

// The divide configuration register: bits 1:0 and 3 hold (exponent - 1) mod 8.
UINTN DivideValueFromRegister(UINT32 Register) {
    // Bit 3 moves down to bit 2 to form a three-bit number, and the sum wraps at 8. 0xB gives 7,
    // then 0, so divide by 1; 0x8 gives 4, then 5, so divide by 32.
    const UINT32 Exponent = (((Register & 0x3) | ((Register >> 3) & 1) << 2) + 1) & 0x7;
    return UINTN{1} << Exponent;
}

// Inverse of DivideValueFromRegister for powers of two from 1 to 128. For 128 the high bit is 7,
// encoded as 6, which becomes 0xA; for 1 the subtraction wraps to 7, which becomes 0xB.
UINT32 DivideRegisterFromValue(UINTN DivideValue) {
    const UINT32 Encoded = (static_cast<UINT32>(HighBitSet32(static_cast<UINT32>(DivideValue))) - 1) & 0x7;
    return (Encoded & 0x3) | ((Encoded >> 2) << 3);
}

} // namespace

VOID EFIAPI SendInitSipiSipi(IN UINT32 ApicId, IN UINT32 StartupRoutine) {
    SendInitSipiSipiWith(ApicId, 0, StartupRoutine);
}

VOID EFIAPI SendInitSipiSipiAllExcludingSelf(IN UINT32 StartupRoutine) {
    // The destination field is ignored with this shorthand, so 0 is just a filler.
    SendInitSipiSipiWith(0, ICR_ALL_EXCLUDING_SELF, StartupRoutine);
}

VOID EFIAPI ProgramVirtualWireMode() {
    UINT32 Svr = ReadLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET);
    Svr = (Svr & ~0xFFu) | kSpuriousVector | kSoftwareEnable;
    // The software enable must be written before the LVT entries: while the APIC is
    // software-disabled their mask bits are forced on and attempts to clear them are ignored.
    WriteLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET, Svr);
    UINT32 Lint0 = ReadLocalApicReg(XAPIC_LVT_LINT0_OFFSET);
    // Delivery mode and mask are replaced and the remaining bits kept: 0x10000 becomes 0x700.
    // ExtINT takes the vector from the external interrupt controller.
    Lint0 = (Lint0 & ~(kLvtDeliveryModeMask | kLvtMasked)) | kDeliveryModeExtInt;
    WriteLocalApicReg(XAPIC_LVT_LINT0_OFFSET, Lint0);
    UINT32 Lint1 = ReadLocalApicReg(XAPIC_LVT_LINT1_OFFSET);
    Lint1 = (Lint1 & ~(kLvtDeliveryModeMask | kLvtMasked)) | kDeliveryModeNmi;
    WriteLocalApicReg(XAPIC_LVT_LINT1_OFFSET, Lint1);
}

// Sets just the mask bits, so the delivery modes chosen by ProgramVirtualWireMode survive.
VOID EFIAPI DisableLvtInterrupts() {
    WriteLocalApicReg(XAPIC_LVT_LINT0_OFFSET, ReadLocalApicReg(XAPIC_LVT_LINT0_OFFSET) | kLvtMasked);
    WriteLocalApicReg(XAPIC_LVT_LINT1_OFFSET, ReadLocalApicReg(XAPIC_LVT_LINT1_OFFSET) | kLvtMasked);
}

UINT32 EFIAPI GetApicTimerInitCount() {
    return ReadLocalApicReg(XAPIC_TIMER_INIT_COUNT_OFFSET);
}

VOID EFIAPI GetApicTimerState(OUT UINTN* DivideValue OPTIONAL, OUT BOOLEAN* PeriodicMode OPTIONAL,
                              OUT UINT8* Vector OPTIONAL) {
    if (DivideValue != NULL) {
        *DivideValue = DivideValueFromRegister(ReadLocalApicReg(XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET));
    }
    const UINT32 Lvt = ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET);
    if (PeriodicMode != NULL) {
        *PeriodicMode = (Lvt & kLvtTimerPeriodic) != 0 ? TRUE : FALSE;
    }
    if (Vector != NULL) {
        *Vector = static_cast<UINT8>(Lvt & 0xFF);
    }
}

// TRUE means unmasked; it does not tell whether the timer is counting.
BOOLEAN EFIAPI GetApicTimerInterruptState() {
    return (ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET) & kLvtMasked) == 0 ? TRUE : FALSE;
}

// Leaves the timer running but masked; EnableApicTimerInterrupt has to follow before interrupts
// arrive.
VOID EFIAPI InitializeApicTimer(IN UINTN DivideValue, IN UINT32 InitCount, IN BOOLEAN PeriodicMode,
                                IN UINT8 Vector) {
    // The timer needs the APIC software-enabled.
    const UINT32 Svr = ReadLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET);
    if ((Svr & kSoftwareEnable) == 0) {
        WriteLocalApicReg(XAPIC_SPURIOUS_VECTOR_OFFSET, Svr | kSoftwareEnable);
    }
    if (!(DivideValue <= 128)) {
        ReportAssert(__FILE__, __LINE__, "DivideValue <= 128");
    }
    if (!(DivideValue != 0 && (DivideValue & (DivideValue - 1)) == 0)) {
        ReportAssert(__FILE__, __LINE__, "DivideValue == GetPowerOfTwo32 ((UINT32)DivideValue)");
    }
    // Clears bits 0, 1 and 3, the divide field, and preserves the others.
    const UINT32 Divide = ReadLocalApicReg(XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET) & ~0xBu;
    WriteLocalApicReg(XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET, Divide | DivideRegisterFromValue(DivideValue));
    UINT32 Lvt = ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET);
    Lvt = (Lvt & ~(0xFFu | kLvtTimerPeriodic)) | Vector | kLvtMasked | (PeriodicMode ? kLvtTimerPeriodic : 0);
    WriteLocalApicReg(XAPIC_LVT_TIMER_OFFSET, Lvt);
    // Written last because a non-zero initial count starts the countdown, which should already use
    // the new divisor and mode. A count of 0 stops the timer.
    WriteLocalApicReg(XAPIC_TIMER_INIT_COUNT_OFFSET, InitCount);
}

VOID EFIAPI DisableApicTimerInterrupt() {
    WriteLocalApicReg(XAPIC_LVT_TIMER_OFFSET, ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET) | kLvtMasked);
}

VOID EFIAPI EnableApicTimerInterrupt() {
    WriteLocalApicReg(XAPIC_LVT_TIMER_OFFSET, ReadLocalApicReg(XAPIC_LVT_TIMER_OFFSET) & ~kLvtMasked);
}

// Cuts the ID into package, core and thread from the top down. With a thread shift of 1 and a
// package shift of 4, ID 0x13 is thread 1, core 1, package 1.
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
            // Shifts count from bit 0, so the core width is the difference. If no second level is
            // reported, the package starts right above the thread bits and the core width is 0.
            const UINT32 PackageShift = Level1.Ebx != 0 ? (Level1.Eax & 0x1F) : ThreadBits;
            CoreBits = PackageShift - ThreadBits;
        }
    }
    if (!TopologyLeaf) {
        // Legacy leaves: logical processors per package (leaf 1) and cores per package (leaf 4, or the
        // extended leaves on "AuthenticAMD").
        CPUID_REGISTERS Leaf1{};
        CpuCpuid(1, 0, &Leaf1);
        // Without this flag the package has one logical processor; both widths stay 0 and the
        // whole ID becomes the package number.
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
            // Rounds up to the bits needed to number the items: 6 cores give the high bit of 5,
            // which is 2, plus 1, so 3 bits. A single item needs none.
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
            // Level type 0 ends the enumeration. If it comes at once, Found stays FALSE and the
            // older method below is used.
            if (LevelType == 0) {
                break;
            }
            if (!((Index != 0) || (LevelType == 0x01))) {
                ReportAssert(__FILE__, __LINE__, "(Index != 0) || (LevelType == 0x01)");
            }
            // The level type is an index into Bits, so an unknown larger type must stop the loop
            // before the store.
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

// One simulated x86-64 processor: the state that firmware reads and changes through the platform boundary
// (control and descriptor-table registers, MSRs, RFLAGS.IF, the initial APIC ID that CPUID reports), the
// state of its local APIC, and its System Management Mode state (SMBASE, the latched SMI, in SMM or not).
// Every processor but the boot processor runs in a host thread of its own; the processor whose state a
// boundary instruction uses is the one of the calling thread (thread-local), and a thread that is no
// processor's acts as processor 0.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace simvm {

// The processor registers that firmware reads and loads through the boundary, besides MSRs and RFLAGS.IF.
struct ProcessorRegisters {
    std::uint64_t Cr0 = 0;
    std::uint64_t Cr2 = 0;
    std::uint64_t Cr3 = 0;
    std::uint64_t Cr4 = 0;
    std::uint16_t GdtLimit = 0;
    std::uint64_t GdtBase = 0;
    std::uint16_t IdtLimit = 0;
    std::uint64_t IdtBase = 0;
    std::uint16_t Tr = 0;
    // The code segment and the data segments DS, ES, FS, GS and SS (one selector): the 64-bit firmware
    // phases run in the 64-bit code segment 0x38 with data segment 0x18.
    std::uint16_t Cs = 0x38;
    std::uint16_t DataSegment = 0x18;
};

// The general registers of the code a processor is running, as far as the simulation knows them: the
// values an SMI saves into the save-state map and RSM loads back. Native firmware code keeps its own
// registers; tests and the instructions that define registers (an OUT's port and value) set these.
struct GeneralRegisters {
    std::uint64_t Rax = 0, Rbx = 0, Rcx = 0, Rdx = 0, Rsi = 0, Rdi = 0, Rbp = 0, Rsp = 0;
    std::uint64_t R8 = 0, R9 = 0, R10 = 0, R11 = 0, R12 = 0, R13 = 0, R14 = 0, R15 = 0;
    std::uint64_t Rip = 0, Rflags = 0x2;
    std::uint64_t Dr6 = 0xFFFF0FF0, Dr7 = 0x400;
};

// The I/O instruction an SMI interrupted, for the save-state map's I/O trap word.
struct IoTrap {
    bool Valid = false;
    bool Input = false;
    unsigned Width = 1; // bytes
    std::uint16_t Port = 0;
};

// The #VE information that TDG.VP.VEINFO.GET (TDCALL leaf 3) gives once after a #VE.
struct VeInfo {
    bool Valid = false;
    std::uint32_t ExitReason = 0;
    std::uint64_t Qualification = 0;
    std::uint64_t GuestLinearAddress = 0;
    std::uint64_t GuestPhysicalAddress = 0;
    std::uint32_t InstructionLength = 0;
    std::uint32_t InstructionInformation = 0;
};

inline constexpr std::uint32_t kMsrApicBase = 0x1B;
inline constexpr std::uint32_t kMsrEfer = 0xC0000080;
inline constexpr std::uint64_t kApicBaseAddress = 0xFEE00000;
inline constexpr std::uint64_t kApicBaseEnable = 1ull << 11;
inline constexpr std::uint64_t kApicBaseX2Apic = 1ull << 10;
inline constexpr std::uint64_t kApicBaseBsp = 1ull << 8;

class Processor {
public:
    Processor(unsigned index, std::uint32_t apic_id, const std::map<std::uint32_t, std::uint64_t>& msrs);
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    [[nodiscard]] unsigned index() const { return Index; }
    [[nodiscard]] std::uint32_t apic_id() const { return ApicId; }

    ProcessorRegisters& registers() { return Registers; }
    GeneralRegisters& general() { return General; }
    std::uint64_t read_msr(std::uint32_t index) const;
    void write_msr(std::uint32_t index, std::uint64_t value);
    [[nodiscard]] bool interrupts_enabled() const { return InterruptFlag; }
    void set_interrupts_enabled(bool enabled) { InterruptFlag = enabled; }

    // XCR0, the enabled XSAVE state components (x87 only until a test sets more).
    std::uint64_t Xcr0 = 1;
    // TDX guests: the #VE information of the last #VE (injected with the #VE).
    VeInfo PendingVeInfo;

    // The microcode revision the processor runs (MSR 0x8B after a CPUID leaf 1), and a fault for tests: a
    // processor that rejects every update it is given.
    std::uint32_t MicrocodeRevision = 0;
    bool RejectsMicrocode = false;

    // Local APIC registers that are per processor: ICR low and high (xAPIC layout).
    std::uint32_t IcrLow = 0;
    std::uint32_t IcrHigh = 0;
    // The other local APIC registers (spurious-interrupt vector, LVT timer, LINT0, LINT1, timer initial
    // count and divide, ...), one word per 16-byte xAPIC slot; x2APIC MSR 0x800 + n is slot n.
    std::array<std::uint32_t, 256> ApicRegisters{};

    // --- System Management Mode ---
    std::uint64_t SmBase = 0x30000;
    std::atomic<bool> InSmm{false};
    std::atomic<bool> Halted{false};
    // The SMI latch: an SMI that arrives while one is pending or while the processor is in SMM is kept
    // (one only) and taken at the next delivery point outside SMM.
    std::atomic<bool> SmiPending{false};
    // Set from the moment a latched SMI is taken off the latch until its SMM entries are over, so that
    // an observer never sees the processor between latch and SMM as idle (nor between the two entries of
    // an SMI that DeliverTwice makes it take twice).
    std::atomic<bool> Delivering{false};
    // What the SMI that is pending interrupted, when it was raised by this processor's own OUT.
    IoTrap PendingIoTrap;
    // Faults injected for tests: the processor holds before it enters SMM while Held is set; an SMI for
    // it is dropped while NeverDeliver is set; each SMI is taken twice while DeliverTwice is set.
    std::atomic<bool> Held{false};
    std::atomic<bool> NeverDeliver{false};
    std::atomic<bool> DeliverTwice{false};
    // Page fault injected for the next delivery point inside SMM (CR2, error code).
    std::atomic<bool> FaultPending{false};
    std::uint64_t FaultAddress = 0;
    std::uint64_t FaultErrorCode = 0;
    std::uint64_t FaultRip = 0;
    // Exception injected for the next delivery point (vector 29 #VC or 20 #VE) with its error code.
    std::atomic<int> ExceptionPending{-1};
    std::uint64_t ExceptionErrorCode = 0;

    // --- Start-up by INIT and start-up IPIs ---
    // The built-in self-test result the processor reports in EAX when a start-up IPI starts it.
    std::uint32_t Bist = 0;
    // An INIT was taken: the next start-up IPI starts the processor (a start-up IPI without one is
    // ignored, as a processor that is not waiting for one ignores it).
    std::atomic<bool> InitReceived{false};
    // Running code a start-up IPI started (it takes part in the clock's rounds until it halts).
    std::atomic<bool> Running{false};
    // Faults for tests: the processor ignores INIT, ignores start-up IPIs.
    std::atomic<bool> IgnoresInit{false};
    std::atomic<bool> IgnoresSipi{false};
    // Start-up IPIs that named a page where no announced code lies (the processor would triple-fault).
    std::atomic<std::uint64_t> TripleFaults{0};
    // SEV-ES: the processor sits in the hypervisor's AP reset hold (exit 0x80000004) until an INIT and a
    // start-up IPI resume it (its VMGEXIT returns; it does not restart), and how often it asked.
    std::atomic<bool> InResetHold{false};
    std::atomic<std::uint64_t> ResetHolds{0};
    // SMIs sent to the processor while the machine had no SMM.
    std::atomic<std::uint64_t> SmisWithoutSmm{0};
    // MONITOR and MWAIT: the monitored address, the last hint and how often MWAIT was entered.
    std::atomic<std::uint64_t> MonitoredAddress{0};
    // The 8 bytes at the monitored address when MONITOR armed it (disarmed by the MWAIT that follows).
    std::atomic<bool> MonitorArmed{false};
    std::atomic<std::uint64_t> MonitoredValue{0};
    std::atomic<std::uint32_t> MwaitHint{0};
    std::atomic<std::uint64_t> MwaitEntries{0};

    // --- Hot plug ---
    // A processor added at run time waits for a start-up IPI; SMIs meanwhile stay latched. StartVector is
    // the page number the start-up IPI named.
    std::atomic<bool> WaitingForSipi{false};
    std::atomic<int> StartVector{-1};
    // Halted with interrupts disabled inside SMM: only a reset or an eject ends that.
    std::atomic<bool> HaltedForGood{false};
    // Ejected by the hot-plug register block: the processor leaves the machine at its next halt and takes
    // no more SMIs.
    std::atomic<bool> Ejected{false};

    // Counters for tests and the hang report.
    std::atomic<std::uint64_t> SmiCount{0};
    std::atomic<std::uint64_t> Instructions{0};
    std::atomic<std::uint64_t> Pauses{0};
    std::atomic<const std::string*> LastModule{nullptr};
    // The RIP that the last RSM resumed at.
    std::uint64_t LastResumeRip = 0;

private:
    unsigned Index;
    std::uint32_t ApicId;
    ProcessorRegisters Registers;
    GeneralRegisters General;
    bool InterruptFlag = true;
    std::map<std::uint32_t, std::uint64_t> Msrs;
};

} // namespace simvm

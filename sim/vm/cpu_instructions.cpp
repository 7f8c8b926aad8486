// The processor instructions of the firmware's platform boundary, executed against the simulated machine
// by the calling thread's processor. Each is recorded in the access trace together with the module that
// executed it, which is the module whose code called the function, and each ends at a delivery point where
// a pending SMI or injected event is taken.
#include "Platform/CpuInstructions.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "guest_code.h"
#include "local_apic.h"
#include "machine.h"
#include "microcode_update.h"

#if defined(__SANITIZE_ADDRESS__)
#define VMSIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in an inner #if of its own, because a preprocessor without __has_feature
// could not parse the call, even behind a defined() check in the same expression.
#define VMSIM_ASAN 1
#endif
#endif
#ifndef VMSIM_ASAN
// Given the value 0 rather than left undefined, so that the plain #if tests of it further down
// have a definite value in both builds.
#define VMSIM_ASAN 0
#endif

using simvm::Access;
using simvm::AccessContext;
using simvm::AccessKind;
using simvm::machine;

// Must be expanded in the instruction function itself, so that the return address is the firmware's.
#define CALLER_MODULE() (machine().modules().module_at(__builtin_return_address(0)))

namespace {

// The end of every instruction: progress for the hang watchdog, then the delivery point.
struct Executed {
    // With progress false the instruction still ends at a delivery point but does not count as
    // progress: pause, halt, mwait and reads of the idle port pass it, so a loop made of nothing
    // else stays visible to the watchdog as a hang.
    explicit Executed(const std::string& module, bool progress = true) {
        if (progress) {
            machine().note_progress(module);
        }
    }
    // Functions declare this object before their bus lock and before an IoInstruction. Locals are
    // destroyed in reverse order, so by the time pending work is delivered here the bus lock is
    // free, the I/O trap word is in place and the return value has been computed. Moving the
    // declaration down would change that order.
    ~Executed() { machine().processors().deliver_pending(); }
};

// An SMI that the instruction itself raised (an OUT to the APM port) interrupts it with the I/O trap word
// of this instruction in the save-state map.
struct IoInstruction {
    // Puts the operands where the real instruction has them: the port in the low 16 bits of RDX
    // and, for an OUT, the value in the low bytes of RAX, leaving the higher bits alone. An 8-bit
    // OUT of 0x5A with RAX 0x1234 gives 0x125A. For an input the value is not known yet; port_in
    // fills RAX itself.
    IoInstruction(UINT16 port, unsigned width, bool input, UINT64 value)
        : Port(port), Width(width), Input(input) {
        simvm::Processor& self = machine().processor();
        HadSmi = self.SmiPending.load();
        self.general().Rdx = (self.general().Rdx & ~0xFFFFull) | port;
        if (!input) {
            // Width 1 gives 0xFF and width 4 gives 0xFFFFFFFF. A shift by the full 64 bits is
            // undefined in C++, hence the separate all-ones case.
            const UINT64 mask = width >= 8 ? ~0ull : (1ull << (width * 8)) - 1;
            self.general().Rax = (self.general().Rax & ~mask) | (value & mask);
        }
    }
    // Compares the pending SMI with the state before the access: one that was already waiting is
    // not blamed on this instruction and leaves no trap word. This has to run after the device
    // access and before the delivery in ~Executed, which the declaration order in port_in and
    // port_out ensures.
    ~IoInstruction() {
        simvm::Processor& self = machine().processor();
        if (!HadSmi && self.SmiPending.load()) {
            self.PendingIoTrap = simvm::IoTrap{true, Input, Width, Port};
        }
    }
    UINT16 Port;
    unsigned Width;
    bool Input;
    // Whether an SMI was already pending when the instruction began.
    bool HadSmi;
};

// Returned in RAX when CpuTdCall refuses the call itself, as opposed to the two codes below, which
// the host reports in R10 of a call that went through.
constexpr UINT64 kTdxOperandInvalid = 0xC000010000000000ull;
constexpr UINT64 kVmcallInvalidOperand = 0x8000000000000000ull;
constexpr UINT64 kVmcallHostFailure = 0x0000000000000001ull;
// The RCX a leaf 0 call must carry. CpuTdCall compares it for equality, so a mask with more or
// fewer bits is refused as well.
constexpr UINT64 kVmcallRegisterMask = 0xFFCC;

// Reads the device under the bus lock, then records the access and updates RAX after the lock is
// released. On the way out ~IoInstruction looks for a new SMI first and ~Executed delivers it
// second, so RAX already holds the value that was read when the delivery point is reached.
template <typename T> T port_in(UINT16 port, const std::string& module) {
    // Reads of the idle port are neither progress nor traced, so a loop polling it cannot flood
    // the trace or keep the watchdog quiet. The device is still read.
    const bool idle = port == machine().idle_port();
    Executed executed(module, !idle);
    IoInstruction io(port, sizeof(T), true, 0);
    T value;
    {
        std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
        value = static_cast<T>(machine().ports().read(port, sizeof(T), AccessContext{module}));
    }
    if (!idle) {
        machine().trace().add(Access{AccessKind::PortIn, sizeof(T), port, value, 1, 0, {}, module});
    }
    // Replaces just the bytes the instruction read: an 8-bit read of 0x12 with RAX 0xAABB leaves
    // 0xAA12.
    const UINT64 mask = sizeof(T) >= 8 ? ~0ull : (1ull << (sizeof(T) * 8)) - 1;
    machine().processor().general().Rax = (machine().processor().general().Rax & ~mask) | value;
    return value;
}

// Records the access before the write, so whatever the device does in response comes later in the
// trace. The lock is declared last and therefore released first; then ~IoInstruction checks
// whether the write raised an SMI, and ~Executed delivers it.
template <typename T> void port_out(UINT16 port, T value, const std::string& module) {
    Executed executed(module);
    IoInstruction io(port, sizeof(T), false, value);
    machine().trace().add(Access{AccessKind::PortOut, sizeof(T), port, value, 1, 0, {}, module});
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    machine().ports().write(port, sizeof(T), value, AccessContext{module});
}

// The whole string operation holds the bus lock once, so no other holder of that lock gets between
// its elements, and it makes one trace entry with the first value and the count. A count of zero
// reads no port and leaves the buffer alone, but is still traced, with value 0. There is no
// IoInstruction, so RAX, RDX and the trap word stay as they were.
template <typename T> void rep_ins(UINT16 port, UINTN count, VOID* buffer, const std::string& module) {
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    auto* out = static_cast<std::uint8_t*>(buffer);
    UINT64 first = 0;
    for (UINTN i = 0; i < count; ++i) {
        const auto value = static_cast<T>(machine().ports().read(port, sizeof(T), AccessContext{module}));
        // Copied bytewise, since the firmware's buffer need not be aligned for T.
        std::memcpy(out + i * sizeof(T), &value, sizeof(T));
        if (i == 0) {
            first = value;
        }
    }
    machine().trace().add(Access{AccessKind::RepIns, sizeof(T), port, first, count, 0, {}, module});
}

// The counterpart of rep_ins, except that the entry goes into the trace before the writes. That
// needs the first element ahead of the loop.
template <typename T> void rep_outs(UINT16 port, UINTN count, const VOID* buffer, const std::string& module) {
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    T first{};
    // With a count of zero the buffer may not be readable at all, so it is not touched and the
    // trace shows 0.
    if (count != 0) {
        std::memcpy(&first, in, sizeof(T));
    }
    machine().trace().add(Access{AccessKind::RepOuts, sizeof(T), port, first, count, 0, {}, module});
    for (UINTN i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, in + i * sizeof(T), sizeof(T));
        machine().ports().write(port, sizeof(T), value, AccessContext{module});
    }
}

// MMIO goes to the device that claims the address; an unclaimed address inside guest RAM is RAM.
bool mmio_reaches_device(UINT64 address, std::size_t size) {
    // An unclaimed address outside guest RAM also goes to the MMIO bus, which decides the answer.
    // The direct copies in mmio_load and mmio_store therefore run after contains() has accepted
    // the address and size, which is what makes the use of pointer() valid there.
    return machine().mmio().claimed(address) || !simvm::GuestMemory::contains(address, size);
}

template <typename T> T mmio_load(UINT64 address, const std::string& module) {
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    T value;
    if (mmio_reaches_device(address, sizeof(T))) {
        value = static_cast<T>(machine().mmio().read(address, sizeof(T), AccessContext{module}));
    } else {
        std::memcpy(&value, simvm::GuestMemory::pointer(address), sizeof(T));
    }
    // Leaving an address out affects just the trace; the access itself, the progress note and the
    // delivery point happen all the same.
    if (!machine().trace().left_out_mmio(address)) {
        machine().trace().add(Access{AccessKind::MmioLoad, sizeof(T), address, value, 1, 0, {}, module});
    }
    return value;
}

// Records the store before making it, so its effects on a device follow it in the trace, whereas
// mmio_load has to read first to know the value.
template <typename T> void mmio_store(UINT64 address, T value, const std::string& module) {
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    if (!machine().trace().left_out_mmio(address)) {
        machine().trace().add(Access{AccessKind::MmioStore, sizeof(T), address, value, 1, 0, {}, module});
    }
    if (mmio_reaches_device(address, sizeof(T))) {
        machine().mmio().write(address, sizeof(T), value, AccessContext{module});
    } else {
        std::memcpy(simvm::GuestMemory::pointer(address), &value, sizeof(T));
    }
}

// Checked before a size given by the guest becomes an access width; 0 and 3, for example, are
// refused.
bool valid_access_size(UINT64 size) {
    return size == 1 || size == 2 || size == 4 || size == 8;
}

// TDG.VP.VMCALL: the host serves port I/O (30), MMIO (48) and halt (12).
void host_call(TDCALL_REGISTERS& r, const std::string& module) {
    // RAX 0 says that the TDCALL itself worked. What the host made of the request goes into R10,
    // so a caller has to check both.
    r.Rax = 0;
    const UINT64 sub_function = r.R11;
    // The inputs are copied out because R11 to R15 also carry results. R11 above must be saved
    // before it is cleared below.
    const UINT64 size = r.R12, write = r.R13, target = r.R14, value = r.R15;
    // Cleared so that calls without a result do not hand the sub-function number back as one;
    // reads store their value here later.
    r.R11 = 0;
    switch (sub_function) {
    // Reports success at once: the processor does not wait here, and a caller that needs to wait
    // has to loop.
    case 12:
        r.R10 = 0;
        return;
    case 10: { // CPUID
        // Leaf and subleaf arrive in R12 and R13, which are also result registers, so the answer
        // is collected in full before they are overwritten.
        const simvm::CpuidResult c =
            machine().cpuid(static_cast<std::uint32_t>(r.R12), static_cast<std::uint32_t>(r.R13));
        r.R12 = c.Eax;
        r.R13 = c.Ebx;
        r.R14 = c.Ecx;
        r.R15 = c.Edx;
        r.R10 = 0;
        return;
    }
    case 31: // RDMSR
        r.R11 = machine().read_msr(static_cast<std::uint32_t>(r.R12));
        r.R10 = machine().take_host_call_failure() ? kVmcallHostFailure : 0;
        return;
    case 32: // WRMSR
        // The failure is taken before the write, so a call reported as failed leaves the MSR
        // unchanged.
        if (machine().take_host_call_failure()) {
            r.R10 = kVmcallHostFailure;
            return;
        }
        machine().write_msr(static_cast<std::uint32_t>(r.R12), r.R13);
        r.R10 = 0;
        return;
    case 30:
    case 48: {
        // Direction must be 0 (read) or 1 (write). Ports allow sizes 1, 2 and 4 and addresses up
        // to 0xFFFF, while MMIO also allows 8: a size of 8 passes for sub-function 48 and is
        // refused for 30. Requests refused here do not reach the check for a host failure.
        if (!valid_access_size(size) || write > 1 || (sub_function == 30 && (size == 8 || target > 0xFFFF))) {
            r.R10 = kVmcallInvalidOperand;
            return;
        }
        // Comes before the device access, so a failed call has no side effect on the device.
        if (machine().take_host_call_failure()) {
            r.R10 = kVmcallHostFailure;
            return;
        }
        const unsigned width = static_cast<unsigned>(size);
        const AccessContext context{module};
        if (sub_function == 30) {
            if (write) {
                machine().ports().write(target, width, value, context);
            } else {
                r.R11 = machine().ports().read(target, width, context);
            }
        } else {
            // The host sees the guest-physical address without the shared bit.
            const unsigned gpa_width = machine().config().TdGpaWidth;
            // The shared bit is the topmost bit of the guest-physical width. With a width of 48 it
            // is bit 47, so target 0x8000FEC00000 becomes address 0xFEC00000. A width outside 1 to
            // 64 gives no shared bit and leaves the target as it is; the range test also keeps the
            // shift below 64.
            const UINT64 shared = gpa_width >= 1 && gpa_width <= 64 ? 1ull << (gpa_width - 1) : 0;
            const UINT64 address = target & ~shared;
            if (write) {
                // Goes straight to the MMIO bus, without the fallback to guest RAM that mmio_store
                // has.
                machine().mmio().write(address, width, value, context);
            } else {
                r.R11 = machine().mmio().read(address, width, context);
            }
        }
        r.R10 = 0;
        return;
    }
    default:
        r.R10 = kVmcallInvalidOperand;
        return;
    }
}

} // namespace

extern "C" {

UINT8 CpuIoIn8(UINT16 Port) {
    return port_in<UINT8>(Port, CALLER_MODULE());
}
UINT16 CpuIoIn16(UINT16 Port) {
    return port_in<UINT16>(Port, CALLER_MODULE());
}
UINT32 CpuIoIn32(UINT16 Port) {
    return port_in<UINT32>(Port, CALLER_MODULE());
}
// For the OUT functions the access width is deduced from the type of Value, so changing that
// parameter's type would change the width on the bus, in the trace and in RAX.
VOID CpuIoOut8(UINT16 Port, UINT8 Value) {
    port_out(Port, Value, CALLER_MODULE());
}
VOID CpuIoOut16(UINT16 Port, UINT16 Value) {
    port_out(Port, Value, CALLER_MODULE());
}
VOID CpuIoOut32(UINT16 Port, UINT32 Value) {
    port_out(Port, Value, CALLER_MODULE());
}

// Count is in elements, not bytes, in all six string functions: a Count of 4 in the 16-bit form
// moves 8 bytes.
VOID CpuIoRepIns8(UINT16 Port, UINTN Count, VOID* Buffer) {
    rep_ins<UINT8>(Port, Count, Buffer, CALLER_MODULE());
}
VOID CpuIoRepIns16(UINT16 Port, UINTN Count, VOID* Buffer) {
    rep_ins<UINT16>(Port, Count, Buffer, CALLER_MODULE());
}
VOID CpuIoRepIns32(UINT16 Port, UINTN Count, VOID* Buffer) {
    rep_ins<UINT32>(Port, Count, Buffer, CALLER_MODULE());
}
VOID CpuIoRepOuts8(UINT16 Port, UINTN Count, const VOID* Buffer) {
    rep_outs<UINT8>(Port, Count, Buffer, CALLER_MODULE());
}
VOID CpuIoRepOuts16(UINT16 Port, UINTN Count, const VOID* Buffer) {
    rep_outs<UINT16>(Port, Count, Buffer, CALLER_MODULE());
}
VOID CpuIoRepOuts32(UINT16 Port, UINTN Count, const VOID* Buffer) {
    rep_outs<UINT32>(Port, Count, Buffer, CALLER_MODULE());
}

VOID CpuCpuid(UINT32 Leaf, UINT32 SubLeaf, CPUID_REGISTERS* Registers) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    const simvm::CpuidResult r = machine().cpuid(Leaf, SubLeaf);
    // Leaf 1 has a side effect beyond its result: as on real processors, executing it is what
    // makes the current microcode revision readable afterwards.
    if (Leaf == 1) {
        simvm::LatchMicrocodeRevision(machine().processor());
    }
    *Registers = CPUID_REGISTERS{r.Eax, r.Ebx, r.Ecx, r.Edx};
    // The entry holds the leaf as its address and the subleaf as its value; the four result
    // registers are not recorded.
    machine().trace().add(Access{AccessKind::Cpuid, 4, Leaf, SubLeaf, 1, 0, {}, module});
}

// RDRAND: a guest whose CPUID leaf 1 reports it (ECX bit 30) gets numbers of a fixed sequence, so that runs
// repeat; without it the instruction gives nothing.
BOOLEAN CpuRdRand64(UINT64* Value) {
    static UINT64 state = 0x9E3779B97F4A7C15ull;
    // Asked on each call, so a changed CPUID answer takes effect at once. Without the feature the
    // sequence does not advance and *Value is left untouched, so callers must check the result
    // before using it.
    const bool present = (machine().cpuid(1, 0).Ecx & (1u << 30)) != 0;
    if (present) {
        // A linear congruential step; the unsigned arithmetic wraps modulo 2^64 by design. The
        // numbers are repeatable, not random.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        *Value = state;
    }
    return present ? TRUE : FALSE;
}

UINT64 CpuReadMsr(UINT32 Index) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    const UINT64 value = machine().read_msr(Index);
    machine().trace().add(Access{AccessKind::ReadMsr, 8, Index, value, 1, 0, {}, module});
    return value;
}

VOID CpuWriteMsr(UINT32 Index, UINT64 Value) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    // Recorded first, so what the write sets off, such as an IPI, comes after it in the trace.
    machine().trace().add(Access{AccessKind::WriteMsr, 8, Index, Value, 1, 0, {}, module});
    // The two registers handled here are commands, not storage: each acts and returns without
    // reaching write_msr.
    if (Index == simvm::kMsrX2ApicIcr) {
        // The upper half of the value is the destination and the lower half the command:
        // 0x0000000300004500 sends command 0x4500 to destination 3.
        simvm::SendIpi(machine().processor(), static_cast<std::uint32_t>(Value >> 32),
                       static_cast<std::uint32_t>(Value));
        return;
    }
    if (Index == simvm::kMsrBiosUpdateTrigger) {
        simvm::LoadMicrocodeUpdate(machine().processor(), Value);
        return;
    }
    machine().write_msr(Index, Value);
}

VOID CpuTdCall(TDCALL_REGISTERS* Registers) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    TDCALL_REGISTERS& r = *Registers;
    // Takes the inputs now, because the call below overwrites the caller's register block in
    // place. The value is filled in at the end.
    Access access{AccessKind::TdCall, 8, r.Rax, 0, 1, r.R11, {r.R12, r.R13, r.R14, r.R15}, module};
    if (!machine().config().TdCallAvailable) {
        r.Rax = kTdxOperandInvalid;
    } else if (r.Rax == 0) {
        // Leaf 0 passes a request to the host. R10 must be 0 on entry; host_call then uses the
        // same register for the host's status.
        if (r.Rcx != kVmcallRegisterMask || r.R10 != 0) {
            r.Rax = kTdxOperandInvalid;
        } else {
            host_call(r, module);
        }
    } else if (r.Rax == 1) {
        if (machine().td_info_fails()) {
            r.Rax = kTdxOperandInvalid;
        } else {
            // Clearing the block also sets RAX to 0, which means success, and keeps input values
            // from looking like results in the registers not set here.
            r = TDCALL_REGISTERS{};
            // The width occupies the low six bits: 48 stays 48, but 64 would come out as 0.
            r.Rcx = machine().config().TdGpaWidth & 0x3F;
            r.R8 = machine().processors().count();
        }
    } else if (r.Rax == 3) {
        // TDG.VP.VEINFO.GET: the information of the #VE the processor took, once.
        simvm::VeInfo& info = machine().processor().PendingVeInfo;
        if (!info.Valid) {
            r.Rax = kTdxOperandInvalid;
        } else {
            r = TDCALL_REGISTERS{};
            r.Rcx = info.ExitReason;
            r.Rdx = info.Qualification;
            r.R8 = info.GuestLinearAddress;
            r.R9 = info.GuestPhysicalAddress;
            // Two 32-bit fields in one register: instruction length 3 and information 0x10 give
            // 0x1000000003.
            r.R10 = info.InstructionLength | (UINT64{info.InstructionInformation} << 32);
            info.Valid = false;
        }
    } else {
        r.Rax = kTdxOperandInvalid;
    }
    // Shows R11 for a call that went through and the status in RAX for a refused one. A failure
    // the host reports in R10 still counts as gone through here.
    access.Value = r.Rax == 0 ? r.R11 : r.Rax;
    machine().trace().add(std::move(access));
}

UINT8 CpuMmioLoad8(UINT64 Address) {
    return mmio_load<UINT8>(Address, CALLER_MODULE());
}
UINT16 CpuMmioLoad16(UINT64 Address) {
    return mmio_load<UINT16>(Address, CALLER_MODULE());
}
UINT32 CpuMmioLoad32(UINT64 Address) {
    return mmio_load<UINT32>(Address, CALLER_MODULE());
}
UINT64 CpuMmioLoad64(UINT64 Address) {
    return mmio_load<UINT64>(Address, CALLER_MODULE());
}
VOID CpuMmioStore8(UINT64 Address, UINT8 Value) {
    mmio_store(Address, Value, CALLER_MODULE());
}
VOID CpuMmioStore16(UINT64 Address, UINT16 Value) {
    mmio_store(Address, Value, CALLER_MODULE());
}
VOID CpuMmioStore32(UINT64 Address, UINT32 Value) {
    mmio_store(Address, Value, CALLER_MODULE());
}
VOID CpuMmioStore64(UINT64 Address, UINT64 Value) {
    mmio_store(Address, Value, CALLER_MODULE());
}

VOID CpuInterruptsDisable() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    // The trace keeps the state before the change, which tells a real switch from a redundant one.
    const bool before = machine().interrupts_enabled();
    machine().trace().add(Access{AccessKind::InterruptsDisable, 0, 0, before, 1, 0, {}, module});
    machine().set_interrupts_enabled(false);
}

VOID CpuInterruptsEnable() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    const bool before = machine().interrupts_enabled();
    machine().trace().add(Access{AccessKind::InterruptsEnable, 0, 0, before, 1, 0, {}, module});
    // Set before the function ends, so the delivery point of this same instruction already sees
    // interrupts enabled.
    machine().set_interrupts_enabled(true);
}

// A plain query without an Executed: it is not traced, is no progress and is not a delivery point.
BOOLEAN CpuInterruptsEnabled() {
    return machine().interrupts_enabled() ? TRUE : FALSE;
}

// Pastes the number into both the function names and the register field. Being a macro, it expands
// CALLER_MODULE inside the generated functions, where the return address is the firmware's. A
// write is traced, then stored, and control_register_written runs last so that it finds the new
// value in place.
#define CONTROL_REGISTER(number)                                                                             \
    UINTN CpuReadCr##number() {                                                                              \
        const std::string& module = CALLER_MODULE();                                                         \
        Executed executed(module);                                                                           \
        const UINTN value = machine().registers().Cr##number;                                                \
        machine().trace().add(Access{AccessKind::ReadCr, 8, number, value, 1, 0, {}, module});               \
        return value;                                                                                        \
    }                                                                                                        \
    VOID CpuWriteCr##number(UINTN Value) {                                                                   \
        const std::string& module = CALLER_MODULE();                                                         \
        Executed executed(module);                                                                           \
        machine().trace().add(Access{AccessKind::WriteCr, 8, number, Value, 1, 0, {}, module});              \
        machine().registers().Cr##number = Value;                                                            \
        machine().control_register_written(number);                                                          \
    }
CONTROL_REGISTER(0)
CONTROL_REGISTER(2)
CONTROL_REGISTER(3)
CONTROL_REGISTER(4)
#undef CONTROL_REGISTER

VOID CpuReadGdtr(IA32_DESCRIPTOR* Gdtr) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    const simvm::ProcessorRegisters& r = machine().registers();
    Gdtr->Limit = r.GdtLimit;
    Gdtr->Base = r.GdtBase;
    // The address field tells the tables apart, 0 for the GDT and 1 for the IDT. The size of 10 is
    // the 2-byte limit plus the 8-byte base.
    machine().trace().add(Access{AccessKind::ReadDescriptor, 10, 0, r.GdtBase, 1, r.GdtLimit, {}, module});
}

VOID CpuWriteGdtr(const IA32_DESCRIPTOR* Gdtr) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    simvm::ProcessorRegisters& r = machine().registers();
    r.GdtLimit = Gdtr->Limit;
    r.GdtBase = Gdtr->Base;
    machine().trace().add(Access{AccessKind::WriteDescriptor, 10, 0, r.GdtBase, 1, r.GdtLimit, {}, module});
}

VOID CpuReadIdtr(IA32_DESCRIPTOR* Idtr) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    const simvm::ProcessorRegisters& r = machine().registers();
    Idtr->Limit = r.IdtLimit;
    Idtr->Base = r.IdtBase;
    machine().trace().add(Access{AccessKind::ReadDescriptor, 10, 1, r.IdtBase, 1, r.IdtLimit, {}, module});
}

VOID CpuWriteIdtr(const IA32_DESCRIPTOR* Idtr) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    simvm::ProcessorRegisters& r = machine().registers();
    r.IdtLimit = Idtr->Limit;
    r.IdtBase = Idtr->Base;
    machine().trace().add(Access{AccessKind::WriteDescriptor, 10, 1, r.IdtBase, 1, r.IdtLimit, {}, module});
}

// Counts as progress and ends at a delivery point, but leaves no trace entry.
UINT16 CpuReadTr() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    return machine().registers().Tr;
}

// Plain memory, nothing a device sees: the instructions themselves, except under AddressSanitizer, which
// checks the ranges of the C library's copies and fills but cannot see into a string instruction.
VOID CpuRepStos64(VOID* Destination, UINT64 Value, UINTN Count) {
#if VMSIM_ASAN
    auto* out = static_cast<std::uint8_t*>(Destination);
    for (UINTN index = 0; index < Count; ++index) {
        std::memcpy(out + index * sizeof(Value), &Value, sizeof(Value));
    }
#else
    // RDI and RCX are in-out operands because the instruction changes both, and the memory clobber
    // tells the compiler about stores it cannot see. The direction flag is cleared so that the
    // fill goes upwards. Count is in 8-byte elements; zero stores nothing.
    asm volatile("cld\n\trep stosq" : "+D"(Destination), "+c"(Count) : "a"(Value) : "memory", "cc");
#endif
}

VOID CpuRepMovs64(VOID* Destination, const VOID* Source, UINTN Count) {
#if VMSIM_ASAN
    // Ascending element by element, as the instruction: a source above an overlapping destination is fine.
    std::memmove(Destination, Source, Count * sizeof(UINT64));
#else
    // The destination must not start inside the source range, since elements already overwritten
    // would be read again: 1, 2, 3 copied one element up would end as 1, 1, 1, 1.
    asm volatile("cld\n\trep movsq" : "+D"(Destination), "+S"(Source), "+c"(Count) : : "memory", "cc");
#endif
}

VOID CpuPause() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module, false);
    machine().pause(module);
    // A processor that a start-up IPI started leaves its spin loop when the machine is torn down.
    simvm::Processor& self = machine().processor();
    // Running marks the processors this test concerns; others pass by and keep spinning.
    if (self.Running.load() && machine().processors().stopping(self)) {
        machine().processors().retire_current();
    }
    // An INIT and start-up IPI reset a processor that spins (an AP whose job ran out of time).
    machine().processors().restart_when_started_again(self);
    // A spin loop on one simulated processor must let the others (host threads) run.
    std::this_thread::yield();
}

VOID CpuHalt() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module, false);
    machine().trace().add(Access{AccessKind::Halt, 0, 0, 0, 1, 0, {}, module});
    simvm::Processor& self = machine().processor();
    // Tested ahead of the waits below, so an ejected processor that executes another halt is
    // retired instead of waiting again.
    if (self.Ejected.load()) {
        machine().processors().retire_current();
    }
    // A processor a start-up IPI started halts with interrupts disabled until INIT and start-up IPIs start it
    // again.
    if (!self.InSmm.load() && !self.interrupts_enabled() && self.Running.load()) {
        machine().processors().halt_until_started(self);
    }
    // In SMM with interrupts disabled nothing but an eject (or a reset) ends a halt.
    if (self.InSmm.load() && !self.interrupts_enabled()) {
        // Set before the wait begins, so that other host threads can see that this processor has
        // halted; once it is inside the wait it could no longer tell them.
        self.HaltedForGood.store(true);
        machine().processors().halt_for_good(self);
    }
    // Reached with interrupts enabled, or outside SMM by a processor without Running. The halt
    // then acts as a pause and returns, so the caller needs a loop around it.
    machine().pause(module);
    std::this_thread::yield();
}

VOID CpuMonitor(UINT64 Address) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    simvm::Processor& self = machine().processor();
    std::uint64_t value = 0;
    // An address outside guest RAM is still armed, with value 0. CpuMwait repeats this range test
    // and then waits as a halt does.
    if (simvm::GuestMemory::contains(Address, sizeof(value))) {
        std::memcpy(&value, simvm::GuestMemory::pointer(Address), sizeof(value));
    }
    // Address and value are stored before the armed flag, so whoever sees the flag set finds both.
    // The value read here goes to the wait later, which lets a store made between MONITOR and
    // MWAIT be noticed.
    self.MonitoredAddress.store(Address);
    self.MonitoredValue.store(value);
    self.MonitorArmed.store(true);
}

VOID CpuMwait(UINT32 Hint) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module, false);
    simvm::Processor& self = machine().processor();
    self.MwaitHint.store(Hint);
    self.MwaitEntries.fetch_add(1);
    // As a halt: a processor a start-up IPI started waits, with interrupts disabled, for a store to the line
    // MONITOR armed, or for the next INIT and start-up IPI.
    const bool armed = self.MonitorArmed.exchange(false);
    // In SMM, with interrupts enabled or without Running, the function returns after a pause.
    // Callers must therefore recheck their condition after each MWAIT, as on real hardware, where
    // it may also wake early.
    if (!self.InSmm.load() && !self.interrupts_enabled() && self.Running.load()) {
        if (armed && simvm::GuestMemory::contains(self.MonitoredAddress.load(), 8)) {
            machine().processors().mwait(self, self.MonitoredAddress.load(), self.MonitoredValue.load());
        } else {
            machine().processors().halt_until_started(self);
        }
    }
    machine().pause(module);
    std::this_thread::yield();
}

VOID CpuLoadFence() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    // A real fence on the host, since the simulated processors are host threads sharing guest
    // memory.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    machine().trace().add(Access{AccessKind::LoadFence, 0, 0, 0, 1, 0, {}, module});
}

VOID CpuWriteBackInvalidate() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    // Recording it is the whole effect here; no memory contents are changed.
    machine().trace().add(Access{AccessKind::WriteBackInvalidate, 0, 0, 0, 1, 0, {}, module});
}

VOID CpuCacheLineFlush(const volatile VOID* Address) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    // The pointer is recorded as a number and not dereferenced.
    machine().trace().add(
        Access{AccessKind::CacheLineFlush, 0, reinterpret_cast<UINT64>(Address), 0, 1, 0, {}, module});
}

UINT64 CpuReadXcr(UINT32 Index) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    // XCR0 is the one register modelled; other indexes read as 0 without a fault.
    const UINT64 value = Index == 0 ? machine().processor().Xcr0 : 0;
    machine().trace().add(Access{AccessKind::ReadXcr, 8, Index, value, 1, 0, {}, module});
    return value;
}

VOID CpuVmgExit() {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    {
        // The lock ends with this block, before the reset hold below. Holding it while waiting
        // would block every other processor that needs the bus, including one that has to start
        // this one.
        std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
        machine().vmg_exit(module);
    }
    // An AP reset hold keeps the processor in the hypervisor until a start-up resumes it.
    simvm::Processor& self = machine().processor();
    if (self.InResetHold.load()) {
        machine().processors().hold_in_reset(self);
        // Cleared after the hold ends, so the next exit does not hold the processor again unless
        // the hypervisor asks for it.
        self.InResetHold.store(false);
    }
}

VOID CpuVmgExitRegisters(VMGEXIT_REGISTERS* Registers) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    // The caller's values go through the processor's simulated registers, where the exit can read
    // and change them, and are copied back afterwards. The bus lock covers the whole exchange.
    simvm::GeneralRegisters& g = machine().processor().general();
    g.Rax = Registers->Rax;
    g.Rcx = Registers->Rcx;
    g.Rdx = Registers->Rdx;
    g.R8 = Registers->R8;
    g.R9 = Registers->R9;
    machine().vmg_exit(module);
    *Registers = VMGEXIT_REGISTERS{g.Rax, g.Rcx, g.Rdx, g.R8, g.R9};
}

UINT32 CpuPvalidate(UINT64 Address, UINT32 PageSize, BOOLEAN Validate, BOOLEAN* Unchanged) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    // Collected in a local, so callers that do not need the answer can pass null.
    bool unchanged = false;
    const UINT32 result = machine().pvalidate(Address, PageSize, Validate != 0, unchanged);
    if (Unchanged != nullptr) {
        *Unchanged = unchanged ? TRUE : FALSE;
    }
    // The last number packs the page size and, in bit 1, the direction: page size 1 with Validate
    // gives 3.
    machine().trace().add(
        Access{AccessKind::Pvalidate, 8, Address, result, 1, PageSize | (Validate ? 2u : 0u), {}, module});
    return result;
}

UINT32 CpuRmpAdjust(UINT64 Address, UINT64 Attributes) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module);
    std::lock_guard<std::recursive_mutex> bus(machine().bus_lock());
    return machine().rmpadjust(Address, Attributes);
}

VOID CpuAnnounceCode(UINT64 Address, UINT64 Size, CPU_ANNOUNCED_CODE_STEPS Steps) {
    const std::string& module = CALLER_MODULE();
    Executed executed(module, true);
    // Registers the range that CpuLeaveLongModeJump later looks up through enter_announced. The
    // cast hides any mismatch between the two types of Steps from the compiler, so they have to be
    // changed together.
    machine().processors().announce_code(Address, Size,
                                         reinterpret_cast<simvm::ProcessorSet::AnnouncedSteps>(Steps));
}

VOID CpuDeadLoopEnter(const volatile UINT64* Word) {
    machine().enter_dead_loop(CALLER_MODULE(), Word);
}

} // extern "C"

// The segment registers and the jump out of long mode. The jump lands in guest code the simulation stands in
// for (guest_code.h); anything else there is a triple fault, which stops the processor for good.
namespace {

constexpr std::uint64_t kCr0Paging = 1ull << 31;
constexpr std::uint64_t kEferLongModeEnable = 1ull << 8;
constexpr std::uint64_t kEferLongModeActive = 1ull << 10;

// Takes the address as an argument, because __builtin_return_address(0) evaluated in here would
// name the function below that called it, not the firmware.
const std::string& Caller(void* return_address) {
    return simvm::machine().modules().module_at(return_address);
}

} // namespace

extern "C" UINT16 CpuReadCs() {
    simvm::machine().note_progress(Caller(__builtin_return_address(0)));
    return simvm::machine().registers().Cs;
}

extern "C" VOID CpuWriteDataSegments(UINT16 Selector) {
    simvm::machine().note_progress(Caller(__builtin_return_address(0)));
    // One field stands for all the data segment registers, which are loaded together.
    simvm::machine().registers().DataSegment = Selector;
}

extern "C" VOID CpuLeaveLongModeJump(UINT16 CodeSegment, UINT32 Entry, UINT32 StackPointer) {
    simvm::Machine& machine = simvm::machine();
    const std::string& module = Caller(__builtin_return_address(0));
    machine.note_progress(module);
    machine.trace().add(
        simvm::Access{simvm::AccessKind::ModeJump, 4, Entry, StackPointer, 1, CodeSegment, {}, module});
    simvm::ProcessorRegisters& registers = machine.registers();
    registers.Cs = CodeSegment;
    // Paging goes off before the long mode bits in EFER, the order the architecture demands:
    // changing the enable bit with paging on would fault.
    registers.Cr0 &= ~kCr0Paging;
    machine.write_msr(simvm::kMsrEfer,
                      machine.read_msr(simvm::kMsrEfer) & ~(kEferLongModeEnable | kEferLongModeActive));
    if (const simvm::GuestCodeStandIn* stand_in = simvm::GuestCodeAt(Entry)) {
        (*stand_in)(simvm::CodeTransfer{32, Entry, StackPointer, CodeSegment, false, 0, 0});
    }
    // An AP that leaves for a copy the firmware announced (its start-up code) runs that copy's steps.
    machine.processors().enter_announced(machine.processor(), Entry);
    machine.processor().TripleFaults.fetch_add(1);
    machine.trace().add(simvm::Access{simvm::AccessKind::Halt, 8, Entry, 0, 1, 0, {}, "triple fault"});
    // A constant zero that nothing can write, so a dead loop waiting on this word is not released
    // by it.
    static const volatile std::uint64_t kNeverReleased = 0;
    machine.enter_dead_loop(module, &kNeverReleased);
    // Keeps the function from returning into code that assumes long mode. Going through CpuPause
    // lets the stopped processor still notice a teardown or a new INIT and start-up IPI.
    for (;;) {
        CpuPause();
    }
}

// The record of every processor instruction that reached the simulated machine, in order, with the
// processor that executed it; tests count instructions of a kind with it. Safe to add to from every
// processor's thread; ports can be left out (a timer that polling loops read would flood it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace simvm {

enum class AccessKind {
    PortIn,              // single IN
    PortOut,             // single OUT
    RepIns,              // one REP INS (Count elements)
    RepOuts,             // one REP OUTS (Count elements)
    Cpuid,               // Target = leaf, Value = sub-leaf
    ReadMsr,             // Target = index
    WriteMsr,            // Target = index
    TdCall,              // Target = leaf (RAX); for a VMCALL SubFunction and Args are the host call's
    MmioLoad,            // Target = address
    MmioStore,           // Target = address
    InterruptsDisable,   // CLI; Value = the interrupt flag before
    InterruptsEnable,    // STI; Value = the interrupt flag before
    ReadCr,              // Target = control register number, Value = the value read
    WriteCr,             // Target = control register number, Value = the value written
    ReadDescriptor,      // SGDT (Target 0) or SIDT (Target 1); Value = base, SubFunction = limit
    WriteDescriptor,     // LGDT (Target 0) or LIDT (Target 1); Value = base, SubFunction = limit
    Halt,                // HLT
    LoadFence,           // LFENCE
    WriteBackInvalidate, // WBINVD
    CacheLineFlush,      // CLFLUSH; Target = address
    ReadXcr,             // XGETBV; Target = XCR index, Value = the value read
    VmgExit,             // VMGEXIT; Target = the GHCB MSR, Value = SwExitCode (GHCB protocol) or 0
    Pvalidate,   // PVALIDATE; Target = address, Value = result, SubFunction = page size | validate << 1
    StackSwitch, // Target = the new stack pointer, Value = the entry point
    IpiSend,     // local APIC ICR write; Target = destination APIC ID, Value = ICR low
    SmiEntry,    // the processor entered SMM; Target = SMBASE
    Rsm,         // RSM; Target = SMBASE after it, Value = the RIP it resumed at
    Exception,   // an exception delivered through the IDT; Target = vector, Value = error code
    ModeJump,    // a jump that leaves long mode; Target = the entry, Value = the stack, SubFunction = CS
};

struct Access {
    AccessKind Kind;
    unsigned Width = 0;       // bytes of one element
    std::uint64_t Target = 0; // port, address, MSR index or leaf
    std::uint64_t Value = 0;  // value moved; first element of a string access
    std::uint64_t Count = 1;  // elements of a string access
    std::uint64_t SubFunction = 0;
    std::uint64_t Args[4] = {}; // R12 to R15 of a TDVMCALL
    std::string Module;         // who executed it
    unsigned Processor = 0;     // which processor executed it
};

class AccessTrace {
public:
    void clear();
    // Stamps the calling thread's processor into the record.
    void add(Access access);
    // Port accesses to the port are not recorded until clear().
    void leave_out_port(std::uint64_t port);
    // MMIO accesses inside [Base, Base + Size) are not recorded until clear() (a flash array that the
    // firmware reads and programs byte by byte has a write log of its own).
    void leave_out_mmio(std::uint64_t base, std::uint64_t size);
    [[nodiscard]] bool left_out_mmio(std::uint64_t address) const;
    // Read while no processor adds to it (between runs).
    [[nodiscard]] const std::vector<Access>& all() const { return Accesses; }
    [[nodiscard]] std::size_t count(AccessKind kind) const;
    // TDCALL VMCALLs with the given host sub-function.
    [[nodiscard]] std::size_t count_vmcalls(std::uint64_t sub_function) const;
    [[nodiscard]] std::vector<Access> of(AccessKind kind) const;

private:
    mutable std::mutex Lock;
    std::vector<Access> Accesses;
    std::set<std::uint64_t> LeftOutPorts;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> LeftOutMmio;
};

} // namespace simvm

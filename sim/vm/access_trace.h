// The record of every processor instruction that reached the simulated machine, in order; tests count
// instructions of a kind with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace simvm {

enum class AccessKind {
    PortIn,            // single IN
    PortOut,           // single OUT
    RepIns,            // one REP INS (Count elements)
    RepOuts,           // one REP OUTS (Count elements)
    Cpuid,             // Target = leaf, Value = sub-leaf
    ReadMsr,           // Target = index
    WriteMsr,          // Target = index
    TdCall,            // Target = leaf (RAX); for a VMCALL SubFunction and Args are the host call's
    MmioLoad,          // Target = address
    MmioStore,         // Target = address
    InterruptsDisable, // CLI; Value = the interrupt flag before
    InterruptsEnable,  // STI; Value = the interrupt flag before
    ReadCr,            // Target = control register number, Value = the value read
    WriteCr,           // Target = control register number, Value = the value written
    ReadDescriptor,    // SGDT (Target 0) or SIDT (Target 1); Value = base, SubFunction = limit
    WriteDescriptor,   // LGDT (Target 0) or LIDT (Target 1); Value = base, SubFunction = limit
    StackSwitch,       // Target = the new stack pointer, Value = the entry point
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
};

class AccessTrace {
public:
    void clear() { Accesses.clear(); }
    void add(Access access) { Accesses.push_back(std::move(access)); }
    [[nodiscard]] const std::vector<Access>& all() const { return Accesses; }
    [[nodiscard]] std::size_t count(AccessKind kind) const;
    // TDCALL VMCALLs with the given host sub-function.
    [[nodiscard]] std::size_t count_vmcalls(std::uint64_t sub_function) const;
    [[nodiscard]] std::vector<Access> of(AccessKind kind) const;

private:
    std::vector<Access> Accesses;
};

} // namespace simvm

// Code of the guest that the simulation stands in for at a guest address (an operating system's waking
// vector): a jump or call into its range runs the stand-in, which sees how the processor arrived. Firmware
// reaches such code only through the boundary's transfers (a stack switch in 64-bit mode, the jump that
// leaves long mode); an address with neither module code nor a stand-in is a triple fault.
#pragma once

#include <cstdint>
#include <functional>

namespace simvm {

// How the processor entered the code.
struct CodeTransfer {
    unsigned Bits = 64; // 16, 32 or 64
    std::uint64_t Entry = 0;
    std::uint64_t Stack = 0;
    std::uint16_t CodeSegment = 0;
    bool Paging = true; // CR0.PG at the entry
    std::uint64_t Context1 = 0;
    std::uint64_t Context2 = 0;
};

// Runs for a transfer into its range; must not return (it ends the run or spins).
using GuestCodeStandIn = std::function<void(const CodeTransfer&)>;

// Stand-ins by guest range (one table per process, cleared by the machine's reset).
void GuestCodeAdd(std::uint64_t address, std::uint64_t size, GuestCodeStandIn stand_in);
void GuestCodeClear();
// The stand-in whose range holds Address, or nullptr.
const GuestCodeStandIn* GuestCodeAt(std::uint64_t address);

} // namespace simvm

// An independent check of x86-64 page tables: an emulator with its own MMU (unicorn) runs on the guest
// memory of the simulated machine, with CR3 at the tables under test, and probes single accesses. Its
// result is what a processor would do: the access passes, or raises #PF with CR2 and an error code.
//
// The probe code, its IDT, GDT and stack live in memory of the emulator's own at 512 GiB, mapped through
// the second entry of a copy of the top-level table; every other top-level entry is the tables' own, so
// the first 512 GiB are translated exactly as the tables say. Limits of the emulator (its x86-64 model):
// four levels only (no LA57), EFER.NXE stays clear whatever is written to it (so bit 63 of an entry is a
// reserved bit there: tables probed must not set it), and only linear addresses inside guest memory can
// be probed (it refuses others before it translates them).
#pragma once

#include <cstdint>
#include <memory>

namespace cpu_tests {

enum class ProbeAccess { Read, Write, Fetch };

struct ProbeResult {
    bool Faulted = false;
    std::uint64_t Cr2 = 0;
    std::uint64_t ErrorCode = 0;
    std::uint64_t Value = 0; // what a read that passed loaded
};

struct PagingControl {
    std::uint64_t Cr3 = 0;
    bool FiveLevels = false;  // CR4.LA57 (refused: the emulator has no 5-level paging)
    bool WriteProtect = true; // CR0.WP
};

class PagingOracle {
public:
    explicit PagingOracle(const PagingControl& control);
    ~PagingOracle();
    PagingOracle(const PagingOracle&) = delete;
    PagingOracle& operator=(const PagingOracle&) = delete;

    // One access of 8 bytes (a fetch: one instruction) at the linear address, in ring 0.
    ProbeResult Probe(std::uint64_t linear, ProbeAccess access);
    // TRUE when the emulator's processor model has 5-level paging.
    static bool HasFiveLevelPaging();

private:
    ProbeResult Run(std::uint64_t linear, ProbeAccess access);
    void Open();
    void Close();
    struct State;
    std::unique_ptr<State> S;
};

} // namespace cpu_tests

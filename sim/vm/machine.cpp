#include "machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simvm {

namespace {
constexpr std::uint64_t kLongModeCr0 = 0x80010033; // PG, WP, NE, ET, PE
} // namespace

Machine::Machine() {
    GuestMemory::instance();
    reset();
}

Machine& machine() {
    static Machine instance;
    return instance;
}

void Machine::reset(const GuestConfig& config) {
    GuestMemory::instance().reset();
    Config = config;
    Msrs = config.Msrs;
    InterruptFlag = true;
    Registers = ProcessorRegisters{};
    Registers.Cr0 = kLongModeCr0;
    Trace.clear();
    Ports.release_all();
    Mmio.release_all();
    Console.reset();
    Ports.claim(kDebugConsolePort, 1, Console);
    FailHostCalls = 0;
    FailTdInfo = false;
    DeadLoop = nullptr;
    DeadLoopEntries = 0;
    LastStopped.clear();
    StoppedWord = nullptr;
    StoppedPauses = 0;
    *GuestMemory::pointer(kWorkAreaAddress) = config.WorkAreaGuestType;
    *GuestMemory::pointer(kWorkAreaAddress + 4) = config.WorkAreaSevStatus;
    std::memcpy(GuestMemory::pointer(kWorkAreaAddress + 0x14), &config.WorkAreaEncryptionMask, 8);
}

CpuidResult Machine::cpuid(std::uint32_t leaf, std::uint32_t sub_leaf) const {
    auto it = Config.Cpuid.find({leaf, sub_leaf});
    return it == Config.Cpuid.end() ? CpuidResult{} : it->second;
}

std::uint64_t Machine::read_msr(std::uint32_t index) const {
    auto it = Msrs.find(index);
    return it == Msrs.end() ? 0 : it->second;
}

bool Machine::take_host_call_failure() {
    if (FailHostCalls == 0) {
        return false;
    }
    --FailHostCalls;
    return true;
}

void Machine::enter_dead_loop(const std::string& module, const volatile std::uint64_t* word) {
    ++DeadLoopEntries;
    LastStopped = module;
    // The word is the module's own writable global; only the pause loop's reads see it as const.
    StoppedWord = const_cast<volatile std::uint64_t*>(word);
    StoppedPauses = 0;
    if (!DeadLoop) {
        std::fprintf(stderr, "sim/vm: module %s stopped in its dead loop\n", module.c_str());
        std::fflush(stderr);
        std::abort();
    }
}

void Machine::pause(const std::string& module) {
    if (StoppedWord == nullptr || !DeadLoop) {
        return;
    }
    ++StoppedPauses;
    if (DeadLoop(DeadLoopStop{module, StoppedPauses})) {
        *StoppedWord = *StoppedWord + 1;
        StoppedWord = nullptr;
    }
}

} // namespace simvm

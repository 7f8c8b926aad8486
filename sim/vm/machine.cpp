/*
 * Runs the state that all simulated processors share: what a boot starts with, how virtual time
 * moves, and when a run counts as stuck. Instructions report through note_progress, which clears
 * the count of idle pauses, while pause adds to it and polls the clock. The clock steps once per
 * round, after every processor taking part has been marked in RoundMask. A module that stops
 * enters through enter_dead_loop, and later calls of pause then consult the dead-loop handler
 * until it releases the module. Instruction models installed by a test are called with the calling
 * thread's processor.
 */
#include "machine.h"
#include "guest_code.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simvm {

namespace {
constexpr std::uint64_t kLongModeCr0 = 0x80010033; // PG, WP, NE, ET, PE
constexpr std::size_t kStopReportTail = 4096;
} // namespace

Machine::Machine() {
    GuestMemory::instance();
    reset();
}

// The static is built on the first call, and C++ makes that safe when several threads arrive
// together.
Machine& machine() {
    static Machine instance;
    return instance;
}

// Memory is cleared first because the work area is written into it at the end. HangPauses and the
// module registry are not touched and carry over to the next boot.
void Machine::reset(const GuestConfig& config) {
    GuestMemory::instance().reset();
    GuestCodeClear();
    Config = config;
    Processors.reset(config);
    Processors.at(0).registers().Cr0 = kLongModeCr0;
    Clock.reset();
    IdlePort = -1;
    PausesSinceProgress.store(0);
    RoundMask.store(0);
    Trace.clear();
    // Everything is released before the console and the APIC window are claimed; the other way
    // round they would be dropped too.
    Ports.release_all();
    Mmio.release_all();
    Console.reset();
    Ports.claim(kDebugConsolePort, 1, Console);
    Mmio.claim(kApicBaseAddress, LocalApicWindow::kSize, LocalApics);
    VmgExit = nullptr;
    Pvalidate = nullptr;
    RmpAdjust = nullptr;
    CrObserver = nullptr;
    FailHostCalls = 0;
    FailTdInfo = false;
    DeadLoop = nullptr;
    StopReport = nullptr;
    DeadLoopEntries = 0;
    LastStopped.clear();
    StoppedWord = nullptr;
    StoppedPauses = 0;
    *GuestMemory::pointer(kWorkAreaAddress) = config.WorkAreaGuestType;
    *GuestMemory::pointer(kWorkAreaAddress + 4) = config.WorkAreaSevStatus;
    std::memcpy(GuestMemory::pointer(kWorkAreaAddress + 0x14), &config.WorkAreaEncryptionMask, 8);
}

CpuidResult Machine::cpuid(std::uint32_t leaf, std::uint32_t sub_leaf) {
    // A leaf that is not configured reads as zeros and gets no APIC ID either. With ID 3, a
    // configured leaf 1 EBX of 0x00010800 becomes 0x03010800.
    auto it = Config.Cpuid.find({leaf, sub_leaf});
    CpuidResult result = it == Config.Cpuid.end() ? CpuidResult{} : it->second;
    // The leaves that name the processor: the initial APIC ID (leaf 1 EBX bits 31:24) and the x2APIC ID
    // (leaf 0xB EDX) are the calling processor's own.
    const std::uint32_t apic_id = processor().apic_id();
    if (leaf == 1 && it != Config.Cpuid.end()) {
        result.Ebx = (result.Ebx & 0x00FFFFFFu) | ((apic_id & 0xFFu) << 24);
    } else if (leaf == 0xB && it != Config.Cpuid.end()) {
        result.Edx = apic_id;
    }
    return result;
}

void Machine::vmg_exit(const std::string& module) {
    // The MSR is recorded before the model runs, since the model may change it with its answer.
    Trace.add(Access{AccessKind::VmgExit, 8, read_msr(0xC0010130), 0, 1, 0, {}, module});
    if (VmgExit) {
        VmgExit(processor(), module);
    }
}

std::uint32_t Machine::pvalidate(std::uint64_t address, std::uint32_t page_size, bool validate,
                                 bool& unchanged) {
    // Set before the model is called, so the caller finds a defined value even when there is no
    // model.
    unchanged = false;
    return Pvalidate ? Pvalidate(processor(), address, page_size, validate, unchanged) : 1;
}

std::uint32_t Machine::rmpadjust(std::uint64_t address, std::uint64_t attributes) {
    return RmpAdjust ? RmpAdjust(processor(), address, attributes) : 1;
}

void Machine::control_register_written(int number) {
    if (CrObserver) {
        CrObserver(processor(), number);
    }
}

// Uses up one injected failure per call: after fail_next_host_calls(2) it returns true, true, then
// false.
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
    LastStoppedProcessor = processor().index();
    // The word is the module's own writable global; only the pause loop's reads see it as const.
    StoppedWord = const_cast<volatile std::uint64_t*>(word);
    StoppedPauses = 0;
    // With a handler this returns, and the module's own loop reaches the handler through pause.
    // Without one the process ends here.
    if (!DeadLoop) {
        // What the firmware said last, so that a test that expects the stop can match its report.
        const std::string& said = Console.output();
        // Output of 5000 characters is printed from position 904, which leaves the last 4096.
        const std::size_t tail = said.size() > kStopReportTail ? said.size() - kStopReportTail : 0;
        std::fprintf(stderr, "%s", said.c_str() + tail);
        if (StopReport) {
            std::fprintf(stderr, "%s", StopReport().c_str());
        }
        std::fprintf(stderr, "sim/vm: module %s stopped in its dead loop on CPU %u\n", module.c_str(),
                     processor().index());
        // abort need not flush streams, so the report is pushed out first.
        std::fflush(stderr);
        std::abort();
    }
}

void Machine::note_progress(const std::string& module) {
    Processor& current = processor();
    // Just the address is kept and report_hang reads it later, so the string must outlive the
    // call.
    current.LastModule.store(&module, std::memory_order_relaxed);
    current.Instructions.fetch_add(1, std::memory_order_relaxed);
    PausesSinceProgress.store(0, std::memory_order_relaxed);
    mark_round();
}

void Machine::mark_round() {
    const unsigned index = processor().index();
    // The mask has 64 bits, and shifting by 64 or more is undefined.
    if (index < 64) {
        RoundMask.fetch_or(1ull << index, std::memory_order_relaxed);
    }
}

void Machine::tick_clock() {
    // A step of 0 means polls do not move the clock, so no round is kept.
    if (Clock.step_ns() == 0) {
        return;
    }
    mark_round();
    std::uint64_t taking_part = 0;
    for (unsigned i = 0; i < Processors.count() && i < 64; ++i) {
        const Processor& p = Processors.at(i);
        // A held processor, one halted for good, one that waits for its start-up IPI and one that has left
        // the machine execute nothing; one that a start-up IPI started takes part until it halts.
        const bool held =
            p.Held.load(std::memory_order_relaxed) || p.HaltedForGood.load(std::memory_order_relaxed) ||
            p.WaitingForSipi.load(std::memory_order_relaxed) || p.Ejected.load(std::memory_order_relaxed);
        const bool active =
            p.InSmm.load(std::memory_order_relaxed) || p.SmiPending.load(std::memory_order_relaxed) ||
            (p.Running.load(std::memory_order_relaxed) && !p.Halted.load(std::memory_order_relaxed));
        if (active && !held) {
            taking_part |= 1ull << i;
        }
    }
    // The caller is executing right now, so it counts whatever its flags say; this also keeps the
    // set from being empty.
    taking_part |= 1ull << (processor().index() & 63);
    std::uint64_t round = RoundMask.load(std::memory_order_relaxed);
    // The last processor of a round steps the clock and opens the next round.
    while ((round & taking_part) == taking_part) {
        // Marks are compared with the set of those taking part: with processors 0 and 2 in it
        // (binary 101), a round of 001 waits and 101 steps. Of several threads that see a full
        // round, the one whose exchange succeeds ticks. A failed exchange reloads round and the
        // condition is tested again.
        if (RoundMask.compare_exchange_weak(round, 0, std::memory_order_relaxed)) {
            Clock.tick();
            return;
        }
    }
}

void Machine::pause(const std::string& module) {
    tick_clock();
    processor().LastModule.store(&module, std::memory_order_relaxed);
    processor().Pauses.fetch_add(1, std::memory_order_relaxed);
    // A lone processor with a resting clock is not counted, so its pauses never raise a hang.
    if (Processors.count() > 1 || Clock.step_ns() != 0) {
        const std::uint64_t pauses = PausesSinceProgress.fetch_add(1, std::memory_order_relaxed) + 1;
        // Testing for equality lets just the one thread that reaches the limit report. With two
        // processors and the default setting that is pause 8000000.
        if (pauses == HangPauses * Processors.count()) {
            report_hang();
        }
    }
    volatile std::uint64_t* word = StoppedWord.load();
    if (word == nullptr || !DeadLoop) {
        return;
    }
    ++StoppedPauses;
    // On release the watched word is changed first, which is what the stopped loop waits for, and
    // then forgotten so that later pauses skip the handler.
    if (DeadLoop(DeadLoopStop{module, StoppedPauses})) {
        *word = *word + 1;
        StoppedWord.store(nullptr);
    }
}

void Machine::report_hang() {
    std::fprintf(stderr, "sim/vm: no processor made progress for %llu pauses; where each one is:\n",
                 static_cast<unsigned long long>(HangPauses * Processors.count()));
    for (unsigned i = 0; i < Processors.count(); ++i) {
        Processor& p = Processors.at(i);
        // Null until the processor has executed its first reported instruction or pause; it is
        // then printed as "-".
        const std::string* module = p.LastModule.load();
        std::fprintf(stderr, "  CPU %u (APIC ID %u): %s%s%s, %llu SMIs, %llu instructions, last in %s\n", i,
                     p.apic_id(), p.InSmm.load() ? "in SMM" : "outside SMM",
                     p.Halted.load() ? ", halted" : "", p.Held.load() ? ", held" : "",
                     static_cast<unsigned long long>(p.SmiCount.load()),
                     static_cast<unsigned long long>(p.Instructions.load()), module ? module->c_str() : "-");
    }
    std::fflush(stderr);
    std::abort();
}

} // namespace simvm

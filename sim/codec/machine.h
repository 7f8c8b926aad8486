// The simulated video subsystem's control processor as tests and tools drive it: memory, register bus,
// interrupt controller, virtual clock, cache model and the virtual processor that runs the firmware.
// Only one Machine exists at a time, because the firmware's platform calls reach it through a global.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "address_space.h"
#include "arrival_stamp.h"
#include "cache_model.h"
#include "device.h"
#include "interrupt_controller.h"
#include "register_bus.h"
#include "trace.h"
#include "virtual_clock.h"

namespace codecsim {

enum class RunResult {
    Idle,      // the processor waits for an interrupt, no line is pending and no event is due
    Halted,    // the firmware halted (or the simulator stopped it on an error); it never runs again
    TimeLimit, // the time limit was reached
    NotBooted, // nothing to run
};
const char* to_string(RunResult result);

struct HaltReport {
    uint64_t time = 0;
    std::string task;   // name of the task that was running
    std::string reason; // "hal_halt" or a simulator error
};

class Processor;
class TranslationGuard;

class Machine {
public:
    // Virtual time of one register access or spin-loop step.
    static constexpr uint64_t ACCESS_TIME_NS = 10;
    // Default limit of run_until_idle.
    static constexpr uint64_t DEFAULT_LIMIT_NS = 10'000'000'000ull;
    // Host stack of each firmware context.
    static constexpr std::size_t CONTEXT_STACK_SIZE = 1024 * 1024;

    // Backs the firmware RAM (0 .. FW_RAM_END) and attaches the interrupt controller. Starts a new boot
    // generation, so that the firmware's once-only initialisations run again.
    Machine();
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine that exists now; aborts when there is none. Inline: every platform call goes through it.
    static Machine& current() {
        if (current_ == nullptr) [[unlikely]] {
            no_current_machine();
        }
        return *current_;
    }
    static bool exists();

    // Memory.
    AddressSpace& memory() { return memory_; }
    bool back_region(uint32_t base, uint64_t size, const std::string& name) {
        return memory_.back(base, size, name);
    }
    void* pointer(uint32_t address); // aborts on an unbacked address
    // Host-side accesses: the host is not subject to the firmware's translation table.
    void write32(uint32_t address, uint32_t value);
    uint32_t read32(uint32_t address);
    void preset(uint32_t address, std::span<const std::uint8_t> bytes);

    // Devices and registers.
    bool attach(Device& device) { return bus_.attach(device); }
    RegisterBus& bus() { return bus_; }
    InterruptController& interrupts() { return intc_; }
    void raise_line(uint32_t line) { intc_.raise(line); }
    void lower_line(uint32_t line) { intc_.lower(line); }

    // Time.
    VirtualClock& clock() { return clock_; }
    uint64_t now() const { return clock_.now(); }
    void schedule_at(uint64_t time, std::function<void()> action) {
        clock_.schedule_at(time, std::move(action));
    }
    void schedule_after(uint64_t delay, std::function<void()> action) {
        clock_.schedule_at(clock_.now() + delay, std::move(action));
    }
    // A stamp for a record revealed now (the host peer's packets, a capture device's records): the time
    // and the next number of a sequence shared by every source of this machine.
    ArrivalStamp arrival_stamp() { return {clock_.now(), ++arrivals_}; }

    // Boot and run. boot() prepares the reset context (supervisor mode, IRQ and FIQ masked, translation
    // off) that runs entry; nothing runs until a run call. run_until_idle returns Idle when the processor
    // waits with nothing to wake it; run_for lets the given time pass (idle waits skip to its end).
    void boot(std::function<void()> entry);
    // A reload of the image by the host: the firmware's static state belongs to a new boot generation
    // (its once-only initialisations run again and its flags start clear), as in a fresh machine. RAM
    // and devices are left as they are.
    void reload_image();
    RunResult run_until_idle(uint64_t limit_ns = DEFAULT_LIMIT_NS);
    RunResult run_for(uint64_t duration_ns);
    // Power collapse while the firmware sleeps in hal_wait_for_interrupt: RAM is kept, every device and
    // the system control registers return to their power-on state, and the processor restarts at entry
    // (its reset vector) in a new reset context. The sleeping context is kept; the reset vector's warm
    // path resumes it with hal_warm_resume. False (nothing changed) when the firmware does not sleep.
    bool power_collapse(std::function<void()> entry);

    // Observation.
    CacheModel& cache() { return cache_; }
    const Trace& trace() const { return trace_; }
    void clear_trace() { trace_.clear(); }
    void note(const std::string& text);
    bool halted() const;
    const HaltReport& halt_report() const { return halt_; }
    uint32_t psr() const;
    // Name of the running firmware context ("reset" before the kernel names one).
    std::string current_task() const;
    // Firmware contexts whose host stacks are still held (running, suspended or awaiting reclaim).
    std::size_t live_contexts() const;

    // Stops the run: the firmware never runs again. Used by hal_halt and by simulator errors.
    // Texts are C strings: a halted context never unwinds, so nothing it holds may own heap memory.
    [[noreturn]] void halt(const char* reason);
    // A fault of the firmware's use of the platform (bad address, resume of a frame that holds nothing):
    // halts the run with the text when firmware is running, aborts with it otherwise.
    [[noreturn]] __attribute__((format(printf, 2, 3))) void simulator_error(const char* format, ...);

    Processor& processor() { return *processor_; }
    // The translation table's protections on the backed memory (see translation_guard.h).
    TranslationGuard& translation() { return *translation_; }

private:
    friend class Processor;

    [[noreturn]] static void no_current_machine();
    static inline Machine* current_ = nullptr;

    AddressSpace memory_;
    RegisterBus bus_;
    InterruptController intc_;
    VirtualClock clock_;
    CacheModel cache_;
    Trace trace_;
    uint64_t arrivals_ = 0;
    HaltReport halt_;
    std::unique_ptr<Processor> processor_;
    std::unique_ptr<TranslationGuard> translation_;
};

} // namespace codecsim

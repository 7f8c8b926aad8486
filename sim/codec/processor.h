// The virtual control processor: status word, firmware contexts as coroutines identified by the address of
// their saved frame, interrupt delivery at delivery points, waiting for interrupts and run control.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coroutine.h"
#include "hal_cpu.h"
#include "machine.h"

namespace codecsim {

class Processor {
public:
    explicit Processor(Machine& machine);
    ~Processor();
    Processor(const Processor&) = delete;
    Processor& operator=(const Processor&) = delete;

    // Run control (host side).
    void boot(std::function<void()> entry);
    RunResult run(uint64_t stop_time, bool idle_skips_to_stop);
    bool halted() const { return halted_; }
    bool in_firmware() const { return running_; }
    std::string current_name() const;
    std::size_t live_contexts() const { return contexts_.size() + retired_.size(); }
    // Power collapse (host side): possible while the current context sleeps waiting for an interrupt.
    bool can_collapse() const { return !running_ && !halted_ && current_ != nullptr && sleeping_; }
    void collapse(std::function<void()> entry);

    // The platform calls (firmware side).
    uint32_t psr() const { return psr_; }
    void set_psr(uint32_t psr);
    void context_switch(hal_reg_t* save_sp, hal_reg_t resume_sp);
    void irq_exit_switch(hal_reg_t* save_sp, hal_reg_t resume_sp);
    [[noreturn]] void context_start(hal_reg_t resume_sp);
    void set_vector(HalVector vector, HalVectorHandler handler);
    uint32_t interrupted_address() const { return interrupted_address_; }
    uint32_t stack_pointer() const;
    void delivery_point();
    void wait_for_interrupt();
    void relax();
    // Ends a register access or cache operation: time, due events, time limit, delivery.
    void after_access(uint64_t cost_ns);
    void trace_task_switch(const char* name) { next_name_ = name == nullptr ? "" : name; }
    [[noreturn]] void halt(const char* reason);
    // A data abort (the translation guard took a firmware access that the table forbids): enters abort
    // mode with both masks set and runs the data-abort vector, which does not return.
    [[noreturn]] void data_abort();
    // A branch to firmware memory: the image's code cannot be run here (the simulator runs no instructions
    // from memory), anything else takes the prefetch-abort vector, which does not return.
    [[noreturn]] void branch_to(uint32_t address);
    uint32_t prefetch_abort_address() const { return prefetch_abort_address_; }
    // Warm path: abandons the calling context and resumes the one that slept when power collapsed.
    [[noreturn]] void warm_resume();

private:
    struct Context {
        hal_reg_t frame = 0; // address of the context's frame slot: its identity
        std::unique_ptr<Coroutine> coroutine;
        std::string name;
        // While the context runs an interrupt: the status word to restore when the vector returns.
        uint32_t* interrupted_psr = nullptr;
    };

    static hal_reg_t token(const Context& context) { return reinterpret_cast<hal_reg_t>(&context); }
    void write_frame(const Context& context, uint32_t psr);
    void resume(hal_reg_t resume_sp, bool from_dies);
    Context* start_context(hal_reg_t frame, std::function<void()> body);
    // Makes a reset context on frame current, in supervisor mode with both masks set, running entry; if
    // entry returns, the processor sleeps for good.
    void start_reset_context(hal_reg_t frame, std::function<void()> entry);
    void after_switch();
    TraceEvent& new_trace_event(TraceKind kind);
    void trace_switch(const std::string& from, const std::string& to);
    void take_irq();
    void yield_to_host(RunResult reason);

    Machine& machine_;
    Coroutine host_;
    std::map<hal_reg_t, std::unique_ptr<Context>> contexts_;
    std::vector<std::unique_ptr<Context>> retired_;
    Context* current_ = nullptr;
    bool running_ = false;
    bool halted_ = false;
    RunResult stop_reason_ = RunResult::Idle;
    uint64_t stop_time_ = 0;
    bool idle_skips_to_stop_ = false;
    uint32_t psr_ = HAL_PSR_MODE_SVC | HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
    HalVectorHandler vectors_[8] = {};
    uint32_t interrupted_address_ = 0;
    uint32_t prefetch_abort_address_ = 0;
    std::string next_name_;
    bool sleeping_ = false;
    // The context that slept when power collapsed, its status word, and the flag that ends its wait.
    Context* collapsed_ = nullptr;
    uint32_t collapsed_psr_ = 0;
    bool warm_wake_ = false;
    // Frame slot of the reset context after a power collapse: outside firmware memory, so that it never
    // takes the slot of a context that survived the collapse.
    HalContextFrame warm_reset_frame_{};
};

} // namespace codecsim

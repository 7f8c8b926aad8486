/*
 * Runs the firmware's execution contexts as coroutines against a virtual clock, with the host as
 * one more coroutine. The host boots an entry function and then calls run, which switches into the
 * current context and returns once a context yields with a reason. A context is looked up in
 * contexts_ by the address of its frame slot; one that is replaced or abandoned moves to retired_
 * until its stack can be freed. Register accesses and waits advance the clock and run due events,
 * and pending interrupts are then taken on the current context's stack if psr_ leaves them
 * unmasked.
 */
#include "processor.h"

#include <cstdio>
#include <cstring>

#include "memory_map.h"

namespace codecsim {

Processor::Processor(Machine& machine) : machine_(machine) {}

Processor::~Processor() = default;

std::string Processor::current_name() const {
    return current_ == nullptr ? std::string() : current_->name;
}

void Processor::boot(std::function<void()> entry) {
    for (auto& [frame, context] : contexts_) {
        retired_.push_back(std::move(context));
    }
    contexts_.clear();
    retired_.clear();
    collapsed_ = nullptr;
    warm_wake_ = false;
    sleeping_ = false;
    halted_ = false;
    // The reset context runs on the supervisor stack; its frame slot lies just below the stack's top.
    start_reset_context(
        reinterpret_cast<hal_reg_t>(machine_.pointer(FW_SVC_STACK_TOP - sizeof(HalContextFrame))),
        std::move(entry));
}

void Processor::start_reset_context(hal_reg_t frame, std::function<void()> entry) {
    psr_ = HAL_PSR_MODE_SVC | HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
    // The new context becomes current without being entered; the switch into it happens in the
    // next run.
    current_ = start_context(frame, [this, entry = std::move(entry)] {
        entry();
        // Nothing more to run: the processor sleeps for good.
        machine_.note("reset context returned");
        // The loop is needed because the host may call run again, and each such call must get Idle
        // back instead of falling off the end of the coroutine.
        for (;;) {
            yield_to_host(RunResult::Idle);
        }
    });
    current_->name = "reset";
}

void Processor::collapse(std::function<void()> entry) {
    // Both values are saved first because start_reset_context overwrites current_ and psr_. The
    // sleeping context stays in contexts_ under its own frame address, which keeps it alive for
    // warm_resume.
    collapsed_ = current_;
    collapsed_psr_ = psr_;
    start_reset_context(reinterpret_cast<hal_reg_t>(&warm_reset_frame_), std::move(entry));
    trace_switch(collapsed_->name, current_->name);
}

void Processor::warm_resume() {
    if (!running_ || collapsed_ == nullptr || current_ == collapsed_) {
        machine_.simulator_error("hal_warm_resume with no context kept over a power collapse");
    }
    Context* from = current_;
    Context* to = collapsed_;
    collapsed_ = nullptr;
    // The slot is given up only if it still belongs to the caller, so that a context which took
    // over the same address is not removed. The caller is still executing on its stack, hence the
    // move to retired_ instead of destruction.
    auto it = contexts_.find(from->frame);
    if (it != contexts_.end() && it->second.get() == from) {
        retired_.push_back(std::move(it->second));
        contexts_.erase(it);
    }
    psr_ = collapsed_psr_;
    warm_wake_ = true;
    trace_switch(from->name, to->name);
    current_ = to;
    // The kept context continues inside yield_to_host, called from wait_for_interrupt, where
    // warm_wake_ ends its loop. That path does not pass through after_switch, so the caller stays
    // in retired_ until a later switch or the end of the run.
    Coroutine::switch_to(*from->coroutine, *to->coroutine, true);
    machine_.simulator_error("an abandoned context was resumed");
}

Processor::Context* Processor::start_context(hal_reg_t frame, std::function<void()> body) {
    auto context = std::make_unique<Context>();
    context->frame = frame;
    context->name = "unnamed";
    context->coroutine = std::make_unique<Coroutine>(
        [this, body = std::move(body)] {
            // A coroutine entered for the first time does not return from the switch_to in resume,
            // so the cleanup that follows that call has to be done here as well.
            after_switch();
            body();
        },
        Machine::CONTEXT_STACK_SIZE);
    Context* raw = context.get();
    // One slot holds one context: if the address is already taken, the earlier owner is retired
    // and the new context replaces it in the map.
    auto [it, inserted] = contexts_.try_emplace(frame);
    if (!inserted) {
        retired_.push_back(std::move(it->second));
    }
    it->second = std::move(context);
    return raw;
}

RunResult Processor::run(uint64_t stop_time, bool idle_skips_to_stop) {
    if (halted_) {
        return RunResult::Halted;
    }
    if (current_ == nullptr) {
        return RunResult::NotBooted;
    }
    stop_time_ = stop_time;
    idle_skips_to_stop_ = idle_skips_to_stop;
    running_ = true;
    Coroutine::switch_to(host_, *current_->coroutine);
    running_ = false;
    // The host stack is executing again, so the list is emptied whole, whereas after_switch has to
    // spare the current context.
    retired_.clear();
    return stop_reason_;
}

// Must be called on the current context's own stack, since that is the coroutine being suspended.
// The reason is left in stop_reason_ for run to return.
void Processor::yield_to_host(RunResult reason) {
    stop_reason_ = reason;
    Coroutine::switch_to(*current_->coroutine, host_);
    // The host resumed the run.
}

TraceEvent& Processor::new_trace_event(TraceKind kind) {
    // Filled in place: a switch records one of these, and a whole temporary event would be cleared and
    // moved each time.
    TraceEvent& event = machine_.trace_.emplace_back();
    event.time = machine_.now();
    event.kind = kind;
    return event;
}

void Processor::trace_switch(const std::string& from, const std::string& to) {
    TraceEvent& event = new_trace_event(TraceKind::TaskSwitch);
    event.from = from;
    event.to = to;
}

void Processor::after_switch() {
    // Contexts retired while they were still on the host stack in use are reclaimed once another runs.
    std::erase_if(retired_,
                  [this](const std::unique_ptr<Context>& context) { return context.get() != current_; });
}

void Processor::set_psr(uint32_t psr) {
    psr_ = psr;
    // Unmasking takes interrupts that are already pending before this call returns to the
    // firmware.
    if ((psr & HAL_PSR_IRQ_MASK) == 0) {
        delivery_point();
    }
}

void Processor::write_frame(const Context& context, uint32_t psr) {
    void* where = reinterpret_cast<void*>(context.frame);
    // The check applies only to slots that map to a firmware address; the reset context used after
    // a power collapse has its slot in host memory.
    if (auto address = machine_.memory().address(where);
        address && !machine_.memory().is_backed(*address, sizeof(HalContextFrame))) {
        machine_.simulator_error("context frame at unbacked address 0x%08x", *address);
    }
    // The general registers stay zero because the live state remains on the coroutine's stack. The
    // pc field carries the address of the Context object, which resume compares to tell a saved
    // context from a freshly built frame.
    HalContextFrame frame{};
    frame.psr = psr;
    frame.pc = token(context);
    std::memcpy(where, &frame, sizeof frame);
}

void Processor::resume(hal_reg_t resume_sp, bool from_dies) {
    if (resume_sp == 0) {
        machine_.simulator_error("resume of a null frame");
    }
    HalContextFrame frame;
    std::memcpy(&frame, reinterpret_cast<const void*>(resume_sp), sizeof frame);
    Context* from = current_;
    Context* to = nullptr;
    auto it = contexts_.find(resume_sp);
    // Both the slot and the token must match. If firmware reuses the slot of an old task and
    // writes an entry function into pc, the lookup still finds the old context but the token
    // differs, so a new context is started.
    if (it != contexts_.end() && frame.pc == token(*it->second)) {
        to = it->second.get();
    } else {
        if (frame.pc == 0) {
            machine_.simulator_error("resume of a frame that holds no context at 0x%llx",
                                     static_cast<unsigned long long>(resume_sp));
        }
        // A frame that never ran: a new coroutine calls pc(r0, r1). A context that had this frame slot
        // before can no longer resume (its memory was reused), so start_context reclaims it.
        auto entry = reinterpret_cast<HalFrameEntry>(frame.pc);
        hal_reg_t r0 = frame.r[0];
        hal_reg_t r1 = frame.r[1];
        to = start_context(resume_sp, [this, entry, r0, r1] {
            entry(r0, r1);
            machine_.simulator_error("a task entry function returned");
        });
    }
    // The name set through trace_task_switch applies to the incoming context once, and before the
    // switch is traced so that the event shows it.
    if (!next_name_.empty()) {
        to->name = next_name_;
        next_name_.clear();
    }
    // The status word is loaded even when a context resumes itself. No interrupt is taken here if
    // this unmasks them; that waits for the next delivery point.
    psr_ = static_cast<uint32_t>(frame.psr);
    if (to == from) {
        return;
    }
    trace_switch(from->name, to->name);
    current_ = to;
    Coroutine::switch_to(*from->coroutine, *to->coroutine, from_dies);
    after_switch();
}

void Processor::context_switch(hal_reg_t* save_sp, hal_reg_t resume_sp) {
    if (!running_ || current_ == nullptr) {
        machine_.simulator_error("hal_context_switch outside a firmware context");
    }
    Context* self = current_;
    write_frame(*self, psr_);
    *save_sp = self->frame;
    resume(resume_sp, false);
}

void Processor::irq_exit_switch(hal_reg_t* save_sp, hal_reg_t resume_sp) {
    if (!running_ || current_ == nullptr || current_->interrupted_psr == nullptr) {
        machine_.simulator_error("hal_irq_exit_switch outside an interrupt");
    }
    Context* self = current_;
    // The status word to save is that of the interrupted code, because psr_ now describes
    // interrupt mode.
    write_frame(*self, *self->interrupted_psr);
    *save_sp = self->frame;
    resume(resume_sp, false);
    // Resumed: the status word of the frame is the one to return to.
    *self->interrupted_psr = psr_;
}

void Processor::context_start(hal_reg_t resume_sp) {
    if (!running_ || current_ == nullptr) {
        machine_.simulator_error("hal_context_start outside a firmware context");
    }
    // The calling context is abandoned: retire it; it is reclaimed once the new context runs.
    auto it = contexts_.find(current_->frame);
    if (it != contexts_.end() && it->second.get() == current_) {
        // resume still reads the name and coroutine of this context through current_, so it has to
        // outlive its removal from the map.
        retired_.push_back(std::move(it->second));
        contexts_.erase(it);
    }
    resume(resume_sp, true);
    machine_.simulator_error("an abandoned context was resumed");
}

void Processor::data_abort() {
    HalVectorHandler vector = vectors_[static_cast<uint32_t>(HalVector::DataAbort)];
    if (vector == nullptr) {
        machine_.simulator_error("data abort at 0x%08x with no data-abort vector installed",
                                 machine_.cache().fault_address);
    }
    psr_ = HAL_PSR_MODE_ABT | HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
    vector();
    machine_.simulator_error("the data-abort vector returned");
}

void Processor::branch_to(uint32_t address) {
    if (address < FW_DATA_BASE) { // the image's code begins at 0
        machine_.simulator_error("branch to 0x%08x: the simulator runs no instructions from memory", address);
    }
    HalVectorHandler vector = vectors_[static_cast<uint32_t>(HalVector::PrefetchAbort)];
    if (vector == nullptr) {
        machine_.simulator_error("prefetch abort at 0x%08x with no prefetch-abort vector installed", address);
    }
    // Stored before the vector runs so that the handler can read it through
    // prefetch_abort_address.
    prefetch_abort_address_ = address;
    psr_ = HAL_PSR_MODE_ABT | HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
    vector();
    machine_.simulator_error("the prefetch-abort vector returned");
}

void Processor::set_vector(HalVector vector, HalVectorHandler handler) {
    // The mask keeps the index inside the eight-entry table; a value of 9 would land in slot 1.
    vectors_[static_cast<uint32_t>(vector) & 7] = handler;
}

uint32_t Processor::stack_pointer() const {
    if (current_ == nullptr) {
        return 0;
    }
    // Firmware really executes on a coroutine stack, so the value reported is the end of the
    // context's frame slot, or 0 when that is not a firmware address.
    auto top = reinterpret_cast<const void*>(current_->frame + sizeof(HalContextFrame));
    return machine_.memory().address(top).value_or(0);
}

// Kept out of line so that return address 0 is the place that called this function. The loop takes
// interrupts one after another, since take_irq restores the unmasked status word while more may be
// pending.
__attribute__((noinline)) void Processor::delivery_point() {
    while ((psr_ & HAL_PSR_IRQ_MASK) == 0 && machine_.intc_.pending() != 0 && !halted_) {
        interrupted_address_ =
            static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0)));
        take_irq();
    }
}

void Processor::take_irq() {
    HalVectorHandler vector = vectors_[static_cast<uint32_t>(HalVector::Irq)];
    if (vector == nullptr) {
        machine_.simulator_error("IRQ taken with no IRQ vector installed");
    }
    uint32_t interrupted = psr_;
    Context* context = current_;
    uint32_t* outer = nullptr;
    if (context != nullptr) {
        // The previous pointer is kept for nesting: if a handler unmasks interrupts and a second
        // one arrives, the inner call must give the outer one its saved status word back.
        outer = context->interrupted_psr;
        context->interrupted_psr = &interrupted;
    }
    psr_ = HAL_PSR_MODE_IRQ | HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
    TraceEvent& event = new_trace_event(TraceKind::Interrupt);
    event.value = machine_.intc_.pending();
    vector();
    // The vector may have switched away at its exit and been resumed since; interrupted then holds the
    // status word of the resumed frame.
    if (context != nullptr) {
        context->interrupted_psr = outer;
    }
    psr_ = interrupted;
}

void Processor::after_access(uint64_t cost_ns) {
    // Events run before the limit and delivery checks, so an interrupt they raise can be taken at
    // this same access. With a stop time of 1000, an access costing 20 at time 990 ends at 1010
    // and yields; delivery follows when the host resumes the run.
    machine_.clock_.advance(cost_ns);
    machine_.clock_.run_due();
    if (running_ && machine_.clock_.now() >= stop_time_) {
        yield_to_host(RunResult::TimeLimit);
    }
    delivery_point();
}

void Processor::relax() {
    after_access(Machine::ACCESS_TIME_NS);
}

void Processor::wait_for_interrupt() {
    for (;;) {
        machine_.clock_.run_due();
        // A pending interrupt ends the wait even if it is masked; delivery_point then decides
        // whether it is taken.
        if (machine_.intc_.pending() != 0) {
            break;
        }
        auto next = machine_.clock_.next_event_time();
        if (!running_) {
            // Called from the host thread outside a run: only events can wake it.
            if (!next) {
                return;
            }
            machine_.clock_.advance_to(*next);
            continue;
        }
        // With a stop time of 800, an event at 500 moves the clock to 500 and the loop tests
        // again. An event at 900 moves it to 800 and yields TimeLimit. With no event, the clock
        // stays put and Idle is reported, unless idle_skips_to_stop_ is set.
        if (next && *next <= stop_time_) {
            machine_.clock_.advance_to(*next);
            continue;
        }
        // True only across the yield, which is the state can_collapse looks for.
        sleeping_ = true;
        if (next || idle_skips_to_stop_) {
            machine_.clock_.advance_to(stop_time_);
            yield_to_host(RunResult::TimeLimit);
        } else {
            yield_to_host(RunResult::Idle);
        }
        sleeping_ = false;
        if (warm_wake_) {
            // Resumed by the warm path after a power collapse: the wait is over.
            warm_wake_ = false;
            break;
        }
    }
    delivery_point();
}

void Processor::halt(const char* reason) {
    // From here on run returns Halted without entering firmware, and delivery_point takes no more
    // interrupts, until boot clears the flag.
    halted_ = true;
    machine_.halt_ = HaltReport{machine_.now(), current_name(), reason};
    machine_.trace_.push_back(
        TraceEvent{machine_.now(), TraceKind::Halt, std::string(), std::string(), 0, reason});
    if (!running_) {
        std::fprintf(stderr, "codecsim: halted outside a run: %s\n", reason);
        std::abort();
    }
    for (;;) {
        yield_to_host(RunResult::Halted);
    }
}

} // namespace codecsim

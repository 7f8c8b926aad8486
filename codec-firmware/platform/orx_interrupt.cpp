// Orx interrupt masking and the IRQ vector.
#include "orx.h"
#include "orx_internal.h"

namespace {
constexpr uint32_t MASKS = HAL_PSR_IRQ_MASK | HAL_PSR_FIQ_MASK;
uint32_t last_interrupted_address = 0xDEADBEADu;
uint32_t last_int_free_caller = 0;
} // namespace

void orx_int_lock() {
    hal_irq_delivery_point();
    uint32_t status = hal_psr_get();
    hal_psr_set(status | MASKS);
    // A lock taken while either mask was already set nests; only the lock that masked both counts as
    // the outermost one, and its free unmasks again.
    if ((status & MASKS) != 0) {
        orx_state.int_lock_count++;
    }
}

int orx_int_free() {
    if (orx_state.int_lock_count != 0) {
        orx_state.int_lock_count--;
        return 0;
    }
    last_int_free_caller = hal_code_address(__builtin_return_address(0));
    hal_psr_set(hal_psr_get() & ~MASKS);
    return 0;
}

uint32_t orx_int_lock_raw() {
    uint32_t status = hal_psr_get();
    hal_psr_set(status | MASKS);
    return status & MASKS;
}

uint32_t orx_int_free_raw() {
    uint32_t status = hal_psr_get();
    hal_psr_set(status & ~MASKS);
    return status & MASKS;
}

uint32_t orx_get_cpsr() {
    return hal_psr_get();
}

uint32_t orx_set_cpsr(uint32_t status) {
    constexpr uint32_t SETTABLE = HAL_PSR_MODE_MASK | MASKS;
    uint32_t previous = hal_psr_get();
    hal_psr_set((previous & ~SETTABLE) | (status & SETTABLE));
    return previous;
}

uint32_t orx_last_interrupted_address() {
    return last_interrupted_address;
}
uint32_t orx_last_int_free_caller() {
    return last_int_free_caller;
}

void orx_reset_interrupt_diagnostics() {
    last_interrupted_address = 0xDEADBEADu;
    last_int_free_caller = 0;
}

void orx_irq_entry() {
    last_interrupted_address = hal_irq_interrupted_address();
    orx_state.interrupt_nesting++;
    // Handlers run in system mode with IRQ masked and FIQ enabled.
    hal_psr_set(HAL_PSR_MODE_SYS | HAL_PSR_IRQ_MASK);
    if (orx_state.irq_handler != nullptr) {
        orx_state.irq_handler();
    }
    hal_psr_set(HAL_PSR_MODE_IRQ | MASKS);
    orx_state.interrupt_nesting--;
    if (orx_state.interrupt_nesting != 0) {
        return;
    }
    OrxTcb* interrupted = orx_state.current;
    OrxTcb* best = orx_state.best;
    if (best == interrupted || orx_state.scheduling_enabled == 0) {
        return;
    }
    // Outermost exit with a more urgent task ready: the interrupted task is saved with its full context
    // and resumes later exactly where it was interrupted.
    orx_move_behind_peers(best);
    orx_state.current = best;
    hal_trace_task_switch(best->name);
    hal_irq_exit_switch(&interrupted->saved_sp, best->saved_sp);
}

// Orx signals: 32 bits per task, set from tasks or interrupt handlers, waited for with orx_wait.
#include "orx.h"
#include "orx_internal.h"
#include "quarn_fatal.h"

uint32_t orx_set_sigs(OrxTcb* tcb, uint32_t bits) {
    hal_irq_delivery_point();
    orx_int_lock();
    uint32_t previous = tcb->signals;
    tcb->signals |= bits;
    bool preempt = false;
    if ((tcb->wait_mask & bits) != 0) {
        tcb->wait_mask = 0;
        // Only a strictly more urgent task takes the processor; an equal one waits for its turn.
        preempt =
            tcb->priority > orx_state.best->priority && tcb->suspended == 0 && tcb->next_waiter == nullptr;
        if (preempt) {
            orx_state.best = tcb;
        }
    }
    orx_int_free();
    if (preempt) {
        // At interrupt level this only marks the switch; it happens at the outermost interrupt exit.
        orx_reschedule();
    }
    return previous;
}

uint32_t orx_clr_sigs(OrxTcb* tcb, uint32_t bits) {
    hal_irq_delivery_point();
    orx_int_lock();
    uint32_t previous = tcb->signals;
    tcb->signals &= ~bits;
    orx_int_free();
    return previous;
}

uint32_t orx_get_sigs(OrxTcb* tcb) {
    hal_irq_delivery_point();
    return tcb->signals;
}

uint32_t orx_wait(uint32_t bits) {
    hal_irq_delivery_point();
    if (orx_in_isr() || orx_state.scheduling_enabled == 0) {
        assert_loop(0, __LINE__, "orx", nullptr);
        return 0;
    }
    OrxTcb* self = orx_state.current;
    orx_int_lock();
    if ((self->signals & bits) != 0) {
        uint32_t signals = self->signals;
        orx_int_free();
        return signals;
    }
    self->wait_mask = bits;
    orx_set_best_task(&orx_task_list_head);
    orx_int_free();
    orx_reschedule();
    return self->signals;
}

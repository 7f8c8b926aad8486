// Orx critical sections: recursive, blocking, with priority inheritance and hand-over to the most urgent
// waiter (among equals, the one that began waiting last).
#include "orx.h"
#include "orx_internal.h"
#include "quarn_fatal.h"

namespace {

constexpr uint32_t FREE_PRIORITY = 0xFFFFFFFFu;
constexpr uint8_t MAX_NESTING = 255;

std::uintptr_t slot_address(const OrxTcb* task, uint32_t index) {
    return reinterpret_cast<std::uintptr_t>(&task->held[0]) + index * sizeof(OrxCritSect*);
}

// The top pointer addresses the last pushed slot; "below the first slot" is the empty stack.
void set_count(OrxTcb* task, uint32_t count) {
    task->held_top = reinterpret_cast<OrxCritSect**>(slot_address(task, count) - sizeof(OrxCritSect*));
}

void push_held(OrxTcb* task, OrxCritSect* section) {
    uint32_t count = orx_held_count(task);
    task->held[count] = section;
    set_count(task, count + 1);
}

void fatal(int line) {
    assert_loop(0, line, "orx", nullptr);
}

// Takes the section when it is free or already the task's own. Returns false when another task holds it.
bool take_if_possible(OrxCritSect* section, OrxTcb* self, int line) {
    if (section->count != 0 && section->owner == self) {
        if (section->count == MAX_NESTING) {
            fatal(line);
        }
        section->count++;
        return true;
    }
    if (section->count == 0) {
        push_held(self, section);
        section->count = 1;
        section->owner = self;
        section->waiters = ORX_NO_TASK;
        section->saved_priority = self->priority;
        return true;
    }
    return false;
}

} // namespace

uint32_t orx_held_count(const OrxTcb* task) {
    auto top = reinterpret_cast<std::uintptr_t>(task->held_top);
    return static_cast<uint32_t>((top + sizeof(OrxCritSect*) - slot_address(task, 0)) / sizeof(OrxCritSect*));
}

OrxCritSect* orx_held_top(const OrxTcb* task) {
    uint32_t count = orx_held_count(task);
    return count == 0 ? nullptr : task->held[count - 1];
}

void orx_held_pop(OrxTcb* task) {
    uint32_t count = orx_held_count(task);
    if (count != 0) {
        set_count(task, count - 1);
    }
}

void orx_unlink_waiter(OrxCritSect* section, OrxTcb* waiter) {
    OrxTcb* before = waiter->previous_waiter;
    OrxTcb* after = waiter->next_waiter;
    if (before == ORX_NO_TASK) {
        section->waiters = after;
    } else {
        before->next_waiter = after;
    }
    if (after != ORX_NO_TASK) {
        after->previous_waiter = before;
    }
    waiter->next_waiter = nullptr;
    waiter->previous_waiter = nullptr;
}

void orx_init_crit_sect(OrxCritSect* section) {
    section->count = 0;
    section->owner = ORX_NO_TASK;
    section->waiters = ORX_NO_TASK;
    section->saved_priority = FREE_PRIORITY;
}

int orx_try_enter_crit_sect(OrxCritSect* section) {
    hal_irq_delivery_point();
    OrxTcb* self = orx_state.current;
    if (section == nullptr || self == nullptr || orx_held_count(self) >= ORX_MAX_HELD_SECTIONS) {
        fatal(__LINE__);
        return 0;
    }
    orx_int_lock();
    bool taken = take_if_possible(section, self, __LINE__);
    orx_int_free();
    return taken ? 1 : 0;
}

void orx_enter_crit_sect(OrxCritSect* section) {
    hal_irq_delivery_point();
    if (orx_in_isr() || orx_state.scheduling_enabled == 0) {
        fatal(__LINE__);
        return;
    }
    OrxTcb* self = orx_state.current;
    if (section == nullptr || orx_held_count(self) >= ORX_MAX_HELD_SECTIONS) {
        fatal(__LINE__);
        return;
    }
    orx_int_lock();
    if (take_if_possible(section, self, __LINE__)) {
        orx_int_free();
        return;
    }
    // Held by another task: wait at the front of the waiter list, holding the section in the stack
    // already (it is ours when we run again).
    push_held(self, section);
    self->next_waiter = section->waiters;
    self->previous_waiter = ORX_NO_TASK;
    if (section->waiters != ORX_NO_TASK) {
        section->waiters->previous_waiter = self;
    }
    section->waiters = self;

    OrxTcb* owner = section->owner;
    if (self->priority > owner->priority) {
        // Lend our priority to the owner. Sections it took after this one are marked with the lent
        // priority, so leaving them keeps it until it leaves this section.
        uint32_t index = orx_held_count(owner);
        bool found = false;
        while (index != 0) {
            OrxCritSect* held = owner->held[index - 1];
            if (held == section) {
                found = true;
                break;
            }
            if (held == nullptr || held == reinterpret_cast<OrxCritSect*>(ORX_NO_TASK)) {
                fatal(__LINE__);
            }
            // An owner that itself waits has the section it waits for on top of its stack without holding
            // it; that section's saved priority belongs to its own owner and must stay as it is.
            if (held->owner == owner) {
                held->saved_priority = self->priority;
            }
            --index;
        }
        if (!found) {
            fatal(__LINE__);
        }
        orx_change_priority(owner, self->priority);
    }
    orx_set_best_task(&orx_task_list_head);
    orx_int_free();
    orx_reschedule();
}

void orx_leave_crit_sect(OrxCritSect* section) {
    hal_irq_delivery_point();
    if (orx_in_isr()) {
        fatal(__LINE__);
        return;
    }
    orx_leave_crit_sect_internals(section, orx_state.current, 1);
}

void orx_leave_crit_sect_internals(OrxCritSect* section, OrxTcb* task, int reschedule) {
    orx_int_lock();
    if (orx_held_count(task) == 0 || section->owner != task || task->next_waiter != nullptr) {
        fatal(__LINE__);
    }
    if (section->count > 1) {
        section->count--;
        orx_int_free();
        return;
    }
    // Sections are left in the reverse order of entry.
    if (orx_held_top(task) != section) {
        fatal(__LINE__);
    }
    orx_held_pop(task);
    if (section->saved_priority != task->priority) {
        orx_change_priority(task, section->saved_priority);
    }
    if (section->waiters == ORX_NO_TASK) {
        section->count = 0;
        section->owner = ORX_NO_TASK;
        section->saved_priority = FREE_PRIORITY;
        orx_int_free();
        return;
    }
    // Hand over to the most urgent waiter; on a tie the one nearest the front (the latest) wins.
    OrxTcb* chosen = nullptr;
    uint32_t chosen_priority = 0;
    for (OrxTcb* waiter = section->waiters; waiter != ORX_NO_TASK; waiter = waiter->next_waiter) {
        if (waiter->priority > chosen_priority) {
            chosen = waiter;
            chosen_priority = waiter->priority;
        }
    }
    if (chosen == nullptr) {
        assert_loop(0, __LINE__, "orx_leave_crit_sect_internals() Failure: save_ptr == NULL", nullptr);
        orx_int_free();
        return;
    }
    orx_unlink_waiter(section, chosen);
    section->owner = chosen;
    section->saved_priority = chosen->priority;
    bool preempt = reschedule != 0 && chosen->priority > orx_state.best->priority && chosen->suspended == 0;
    if (preempt) {
        orx_state.best = chosen;
    }
    orx_int_free();
    if (preempt) {
        orx_reschedule();
    }
}

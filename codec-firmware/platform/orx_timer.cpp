// Orx kernel timers: a delta list between a head record and a sentinel that never expires. Each armed
// timer's delta counts the ticks after its predecessor's expiry.
#include "orx_timer.h"

#include "orx_internal.h"

namespace {

constexpr uint32_t SENTINEL_DELTA = 0xFFFFFFFFu;
extern OrxTimer sentinel;
OrxTimer head{&sentinel, nullptr, 0, nullptr, 0};
OrxTimer sentinel{nullptr, &head, SENTINEL_DELTA, nullptr, 0};

// Arming and reading may run at interrupt level or with interrupts already masked: mask raw and unmask
// only when both masks were clear before.
class RawLock {
public:
    RawLock() : previous_(orx_int_lock_raw()) {}
    ~RawLock() {
        if (previous_ == 0) {
            orx_int_free_raw();
        }
    }
    RawLock(const RawLock&) = delete;
    RawLock& operator=(const RawLock&) = delete;

private:
    uint32_t previous_;
};

uint32_t remaining(const OrxTimer* timer) {
    uint32_t sum = 0;
    for (const OrxTimer* walk = head.next; walk != &sentinel; walk = walk->next) {
        sum += walk->delta;
        if (walk == timer) {
            break;
        }
    }
    return sum;
}

uint32_t remove(OrxTimer* timer) {
    uint32_t left = remaining(timer);
    OrxTimer* after = timer->next;
    timer->previous->next = after;
    after->previous = timer->previous;
    if (after != &sentinel) {
        after->delta += timer->delta;
    }
    timer->next = nullptr;
    timer->previous = nullptr;
    timer->delta = 0;
    return left;
}

void insert(OrxTimer* timer, uint32_t ticks) {
    OrxTimer* position = head.next;
    while (position->delta < ticks) {
        ticks -= position->delta;
        position = position->next;
    }
    // Before every timer that expires at the same moment or later.
    timer->next = position;
    timer->previous = position->previous;
    position->previous->next = timer;
    position->previous = timer;
    timer->delta = ticks;
    if (position != &sentinel) {
        position->delta -= ticks;
    }
}

} // namespace

void orx_init_timers() {
    head = OrxTimer{&sentinel, nullptr, 0, nullptr, 0};
    sentinel = OrxTimer{nullptr, &head, SENTINEL_DELTA, nullptr, 0};
}

void orx_def_timer(OrxTimer* timer, OrxTcb* task, uint32_t signals) {
    *timer = OrxTimer{nullptr, nullptr, 0, task, signals};
}

uint32_t orx_set_timer(OrxTimer* timer, uint32_t ticks) {
    uint32_t before = 0;
    {
        RawLock lock;
        if (timer->next != nullptr) {
            before = remove(timer);
        }
        if (ticks != 0) {
            insert(timer, ticks);
        }
    }
    if (timer->task != nullptr) {
        if (ticks != 0) {
            orx_clr_sigs(timer->task, timer->signals);
        } else {
            orx_set_sigs(timer->task, timer->signals);
        }
    }
    return before;
}

uint32_t orx_clr_timer(OrxTimer* timer) {
    RawLock lock;
    return timer->next != nullptr ? remove(timer) : 0;
}

uint32_t orx_get_timer(OrxTimer* timer) {
    RawLock lock;
    return timer->next != nullptr ? remaining(timer) : 0;
}

uint32_t orx_timed_wait(uint32_t signals, OrxTimer* timer, uint32_t ticks) {
    orx_set_timer(timer, ticks);
    return orx_wait(signals);
}

void orx_tick(uint32_t elapsed) {
    orx_int_lock();
    for (;;) {
        OrxTimer* first = head.next;
        if (first == &sentinel) {
            break;
        }
        if (first->delta > elapsed) {
            first->delta -= elapsed;
            break;
        }
        // Expired. Its delta passes to the successor, so elapsed is compared with the successor as is.
        remove(first);
        if (first->signals != 0 && first->task != nullptr) {
            orx_set_sigs(first->task, first->signals);
        }
    }
    orx_int_free();
}

void orx_clr_task_timers(OrxTcb* task) {
    RawLock lock;
    OrxTimer* walk = head.next;
    while (walk != &sentinel) {
        OrxTimer* after = walk->next;
        if (walk->task == task) {
            remove(walk);
        }
        walk = after;
    }
}

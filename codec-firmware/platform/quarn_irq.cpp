/*
 * Routes pending interrupt lines to handlers through a table indexed by line, where a null handler
 * marks a free slot. Install, uninstall, enable and disable take one sync object that
 * initialisation creates, so initialisation has to come first. The dispatcher reads the same table
 * without taking that sync. Installation and dispatch also share the mask of lines shut off for
 * want of a handler, through which a late installation brings its line back.
 */
#include "quarn_irq.h"

#include <array>

#include "hal_boot.h"
#include "hal_memory.h"
#include "pmx.h"
#include "quarn_fatal.h"

namespace {

struct Entry {
    QuarnIrqHandler handler;
    void* argument;
};

std::array<Entry, QUARN_IRQ_LINES> table;
alignas(PmxSync) unsigned char sync_storage[PMX_SYNC_STORAGE_SIZE];
PmxSync* sync = nullptr;
uint32_t initialised_generation = 0;
// Lines disabled by the dispatcher for want of a handler, and how many times that happened.
uint32_t orphaned_lines = 0;
uint32_t unhandled_count = 0;

uint32_t line_bit(uint32_t line) {
    return 1u << line;
}

void set_bit_in(uint32_t reg, uint32_t line) {
    hal_reg_write(reg, hal_reg_read(reg) | line_bit(line));
}

class Guard {
public:
    Guard() { PMX_SyncEnter(sync); }
    ~Guard() { PMX_SyncLeave(sync); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

} // namespace

int QuarnIrq_Init(void*) {
    // A repeated call in the same boot must not wipe handlers that are already installed.
    if (initialised_generation == hal_boot_generation()) {
        return 0;
    }
    initialised_generation = hal_boot_generation();
    table = {};
    orphaned_lines = 0;
    unhandled_count = 0;
    sync = nullptr;
    if (PMX_SyncCreate(PMX_SYNC_ATTR_INTLOCK, &sync, sync_storage) != 0) {
        sync = nullptr;
    }
    Guard guard;
    hal_reg_write(QUARN_IRQ_CONTROL, 0);
    set_bit_in(QUARN_IRQ_ENABLE, QUARN_IRQ_HOST_DOORBELL_LINE);
    return 0;
}

int QuarnIrq_Install(void*, uint32_t line, QuarnIrqHandler handler, void* argument) {
    if (line >= QUARN_IRQ_LINES || handler == nullptr) {
        return -1;
    }
    Guard guard;
    // An occupied line is refused, not replaced; the old handler has to be uninstalled first.
    if (table[line].handler != nullptr) {
        return -1;
    }
    table[line] = Entry{handler, argument};
    if ((orphaned_lines & line_bit(line)) != 0) {
        orphaned_lines &= ~line_bit(line);
        set_bit_in(QUARN_IRQ_ENABLE, line);
    }
    return 0;
}

int QuarnIrq_Uninstall(void*, uint32_t line) {
    if (line >= QUARN_IRQ_LINES) {
        return -1;
    }
    Guard guard;
    // The line stays enabled here; if it becomes pending with no handler, the dispatcher disables
    // it.
    table[line] = Entry{nullptr, nullptr};
    return 0;
}

int QuarnIrq_Enable(void*, uint32_t line) {
    if (line < QUARN_IRQ_LINES) {
        Guard guard;
        set_bit_in(QUARN_IRQ_ENABLE, line);
    }
    return 0;
}

int QuarnIrq_Disable(void*, uint32_t line) {
    if (line < QUARN_IRQ_LINES) {
        Guard guard;
        set_bit_in(QUARN_IRQ_DISABLE, line);
    }
    return 0;
}

void QuarnIrq_Dispatch() {
    for (;;) {
        uint32_t pending = hal_reg_read(QUARN_IRQ_PENDING);
        if (pending == 0) {
            return;
        }
        uint32_t line = 31u - static_cast<uint32_t>(__builtin_clz(pending));
        Entry entry = table[line];
        if (entry.handler != nullptr) {
            entry.handler(entry.argument);
        } else {
            // Nobody can clear this source: stop it from keeping the dispatcher busy for ever.
            set_bit_in(QUARN_IRQ_DISABLE, line);
            orphaned_lines |= line_bit(line);
            unhandled_count++;
        }
    }
}

void QuarnIrq_FiqTrap() {
    assert_loop(0, __LINE__, "PMXInterruptController", nullptr);
}

uint32_t QuarnIrq_UnhandledCount() {
    return unhandled_count;
}

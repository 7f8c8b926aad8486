// Runs the system heap as the firmware does: QuarnHeap_Init from the reset context before the kernel starts,
// heap calls from a kernel task ("HeapTst") or from the IRQ handler. The test thread hands a body to the
// task or the handler by raising an interrupt line; a fatal stop ends the run as "halted" and is reported
// with the source and line that assert_loop recorded.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "machine.h"
#include "memheap.h"
#include "memory_map.h"
#include "orx.h"
#include "quarn_fatal.h"

namespace memheap_test {

// Boot parameter words 0 and 1 of every test boot.
inline constexpr uint32_t kCheckWord = 0x5EC0DE01u;
inline constexpr uint32_t kGuardWord = 0xC3A53C5Au; // high half: free guard, low half: allocated guard
inline constexpr uint16_t kFreeGuard = 0xC3A5;
inline constexpr uint16_t kAllocGuard = 0x3C5A;

// The whole heap region of a default boot.
inline constexpr uint32_t kHeapSize = FW_HEAP_END - FW_HEAP_BASE;

struct FatalStop {
    std::string source;
    int line;
};
using Outcome = std::optional<FatalStop>; // empty: the body ran to its end

inline constexpr uint32_t kWakeLine = 5;
inline constexpr uint32_t kIntcBase = 0xE00DF000u;
inline constexpr uint32_t kIntcEnable = kIntcBase + 0x10;

// State shared between the test thread and the firmware contexts of the current machine.
struct HeapRig {
    uint32_t start = FW_HEAP_BASE;
    uint32_t end = FW_HEAP_END;
    std::function<void()> task_body;
    std::function<void()> irq_body;
    OrxTcb tcb{};
    alignas(16) std::array<uint8_t, 16384> stack{};
};
inline HeapRig* g_rig = nullptr;

inline void heap_task_entry(void*) {
    for (;;) {
        orx_wait(1);
        orx_clr_sigs(orx_self(), 1);
        if (g_rig->task_body) {
            std::function<void()> body = std::move(g_rig->task_body);
            g_rig->task_body = nullptr;
            body();
        }
    }
}

inline void heap_irq_handler() {
    codecsim::Machine::current().lower_line(kWakeLine);
    if (g_rig->irq_body) {
        std::function<void()> body = std::move(g_rig->irq_body);
        g_rig->irq_body = nullptr;
        body();
    } else {
        orx_set_sigs(&g_rig->tcb, 1);
    }
}

class HeapMachine {
public:
    ~HeapMachine() { g_rig = nullptr; }

    // A fresh machine: boot parameter words preset by the host, then the reset context initialises the heap
    // over [start, end) and starts the kernel with the heap task.
    Outcome boot(uint32_t start = FW_HEAP_BASE, uint32_t end = FW_HEAP_END, uint32_t word0 = kCheckWord,
                 uint32_t word1 = kGuardWord) {
        machine_.reset();
        machine_ = std::make_unique<codecsim::Machine>();
        rig_ = std::make_unique<HeapRig>();
        rig_->start = start;
        rig_->end = end;
        g_rig = rig_.get();
        machine_->write32(FW_BOOT_PARAMS, word0);
        machine_->write32(FW_BOOT_PARAMS + 4, word1);
        machine_->boot([] {
            QuarnHeap_Init(g_rig->start, g_rig->end);
            hal_set_vector(HalVector::Irq, orx_irq_entry);
            orx_set_interrupt_handler(0, heap_irq_handler);
            orx_set_startup_hook([] {
                hal_reg_write(kIntcEnable, 1u << kWakeLine);
                orx_def_task(&g_rig->tcb, g_rig->stack.data(), g_rig->stack.size(), 100, heap_task_entry,
                             nullptr, "HeapTst", false);
                return 0;
            });
            orx_set_idle_hook([] {
                hal_wait_for_interrupt();
                return 0;
            });
            orx_init();
        });
        return settle();
    }

    Outcome in_task(std::function<void()> body) {
        rig_->task_body = std::move(body);
        machine_->raise_line(kWakeLine);
        return settle();
    }

    Outcome in_interrupt(std::function<void()> body) {
        rig_->irq_body = std::move(body);
        machine_->raise_line(kWakeLine);
        return settle();
    }

    codecsim::Machine& machine() { return *machine_; }

private:
    Outcome settle() {
        const codecsim::RunResult result = machine_->run_until_idle();
        if (result == codecsim::RunResult::Idle) {
            return std::nullopt;
        }
        const QuarnFatalRecord& record = quarn_fatal_record();
        if (record.valid != 0) {
            return FatalStop{record.source, record.line};
        }
        return FatalStop{std::string("not a fatal check: ") + codecsim::to_string(result) + " " +
                             machine_->halt_report().reason,
                         0};
    }

    std::unique_ptr<codecsim::Machine> machine_;
    std::unique_ptr<HeapRig> rig_;
};

} // namespace memheap_test

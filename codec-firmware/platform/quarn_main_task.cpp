/*
 * Builds the firmware's tasks from a registered component table and keeps their handles in
 * per-boot state. Control runs in stages: interrupt controller, core controller, task creation,
 * signal binding, doorbell handler, ready registers, and only then the starts. The table must
 * therefore be set before the start-up routine runs. A failed creation destroys the tasks made so
 * far and returns before anything is bound, announced or started. Missing callbacks are skipped,
 * so an image may supply only some components.
 */
#include "quarn_main_task.h"

#include "hal_memory.h"
#include "quarn_boot_state.h"
#include "quarn_irq.h"
#include "quarn_wrapper.h"

namespace {

struct RRTaskParameters {
    QuarnRRKind kind;
    uint32_t priority;
    const char* names[2];
};
// Creation order per core (the start order is the enum's).
constexpr RRTaskParameters RR_TASKS[QUARN_RR_TASKS_PER_CORE] = {
    {QuarnRRKind::Worker, 120, {"WrkCr0", "WrkCr1"}},
    {QuarnRRKind::Backward, 130, {"RrdCr0", "RrdCr1"}},
    {QuarnRRKind::StreamEngine, 160, {"SdeCr0", "SdeCr1"}},
    {QuarnRRKind::PixelEngine, 170, {"VppCr0", "VppCr1"}},
};

struct MainState {
    uint32_t generation;
    const QuarnMainComponents* components;
    QuarnMainTasks tasks;
};
MainState state;

MainState& State() {
    return QuarnBoot_State(state);
}

// Copes with a half-built set, since null handles are skipped. Handles are cleared afterwards, so
// a teardown after a failed start does not destroy a task twice. The host driver goes first and
// the round-robin tasks last, the reverse of the creation stages.
void DestroyAll() {
    MainState& s = State();
    const QuarnMainComponents* c = s.components;
    if (c == nullptr) {
        return;
    }
    if (s.tasks.hostDriver != nullptr && c->hostDriverDestroy != nullptr) {
        c->hostDriverDestroy(s.tasks.hostDriver);
    }
    if (s.tasks.hwReset != nullptr && c->hwResetDestroy != nullptr) {
        c->hwResetDestroy(s.tasks.hwReset);
    }
    for (auto& core : s.tasks.rr) {
        for (void*& task : core) {
            if (task != nullptr && c->rrTaskDestroy != nullptr) {
                c->rrTaskDestroy(task);
            }
            task = nullptr;
        }
    }
    s.tasks.hostDriver = nullptr;
    s.tasks.hwReset = nullptr;
}

} // namespace

void QuarnMain_SetComponents(const QuarnMainComponents* components) {
    State().components = components;
}

const QuarnMainTasks& QuarnMain_Tasks() {
    return State().tasks;
}

int QuarnMain_Task() {
    MainState& s = State();
    QuarnIrq_Init(nullptr);
    const QuarnMainComponents* c = s.components;
    if (c == nullptr) {
        return 0; // an image without components: only the idle loop runs
    }
    if (c->coreCtrlInit != nullptr) {
        c->coreCtrlInit();
    }
    for (uint32_t core = 0; core < 2; ++core) {
        for (const RRTaskParameters& rrTask : RR_TASKS) {
            void* task =
                c->rrTaskCreate != nullptr ? c->rrTaskCreate(rrTask.priority, rrTask.names[core]) : nullptr;
            // Null counts as a failure only when a creator exists; without one the slot simply
            // stays empty.
            if (task == nullptr && c->rrTaskCreate != nullptr) {
                DestroyAll();
                return -1;
            }
            // Stored by kind, not by table position, because binding and starting index the array
            // by QuarnRRKind.
            s.tasks.rr[core][static_cast<uint32_t>(rrTask.kind)] = task;
        }
    }
    if (c->hwResetCreate != nullptr &&
        (s.tasks.hwReset = c->hwResetCreate(QUARN_HW_RESET_PRIORITY)) == nullptr) {
        DestroyAll();
        return -1;
    }
    if (c->hostDriverCreate != nullptr &&
        (s.tasks.hostDriver = c->hostDriverCreate(QUARN_HOST_DRIVER_PRIORITY, "HostDr")) == nullptr) {
        DestroyAll();
        return -1;
    }
    // Needs the handles of all tasks, and runs before any of them starts so that none runs with
    // unbound signals.
    if (c->bindSignals != nullptr) {
        for (uint32_t core = 0; core < 2; ++core) {
            c->bindSignals(core, s.tasks.rr[core], s.tasks.hwReset);
        }
    }
    if (c->doorbellIsr != nullptr) {
        // Installed before the ready registers are written, so a doorbell that follows them finds
        // its handler.
        QuarnIrq_Install(nullptr, QUARN_IRQ_HOST_DOORBELL_LINE, c->doorbellIsr, s.tasks.hostDriver);
    }
    hal_reg_write(QUARN_WRAPPER_DOORBELL_READY, QUARN_DOORBELL_READY_VALUE);
    hal_reg_write(QUARN_WRAPPER_DOORBELL_READY2, QUARN_DOORBELL_READY2_VALUE);
    // Core 0's four tasks start in enum order, then core 1's; hardware reset follows and the host
    // driver comes last, when the tasks before it have been started.
    for (uint32_t core = 0; core < 2; ++core) {
        for (void* task : s.tasks.rr[core]) {
            if (task != nullptr && c->rrTaskStart != nullptr) {
                c->rrTaskStart(task);
            }
        }
    }
    if (s.tasks.hwReset != nullptr && c->hwResetStart != nullptr) {
        c->hwResetStart(s.tasks.hwReset);
    }
    if (s.tasks.hostDriver != nullptr && c->hostDriverStart != nullptr) {
        c->hostDriverStart(s.tasks.hostDriver);
    }
    return 0;
}

void QuarnMain_Teardown() {
    const QuarnMainComponents* c = State().components;
    if (c != nullptr && c->coreCtrlDeinit != nullptr) {
        // The core controller is shut down while the task objects still exist.
        c->coreCtrlDeinit();
    }
    DestroyAll();
}

/*
 * Fills the start-up routine's component table with thin adapters that allocate each task object,
 * pass it around as an untyped pointer and free it again. QuarnImage_Install hands the table over;
 * the start-up routine then drives creation, start and destruction through it. BindSignals ties
 * the created tasks' events to signal references held here and gives the core controller their
 * addresses.
 */
#include "quarn_image_components.h"

#include "dx_context.h"
#include "quarn_boot_state.h"
#include "quarn_corectrl.h"
#include "quarn_host_driver.h"
#include "quarn_hwreset.h"
#include "quarn_mem.h"
#include "quarn_rrtask.h"

namespace {

// The references live in static storage because the core controller is given pointers to them,
// which must stay valid after BindSignals returns.
struct ImageState {
    uint32_t generation;
    QuarnImageSignals signals[2];
    SignalRef hwReset;
};
ImageState g_state = {};

// Reach the state through this function, not through g_state, so that each access passes
// QuarnBoot_State.
ImageState& State() {
    return QuarnBoot_State(g_state);
}

void CoreCtrlInit() {
    (void)QuarnCoreCtrl_Init();
}

// The pointer returned here must come back to the Start and Destroy adapters of the same group,
// which cast it to this type without a check.
void* RRTaskCreate(uint32_t priority, const char* name) {
    auto* task = QuarnMem_New<RoundRobinTask>();
    QuarnRRTask_Create(task, priority, name);
    return task;
}
void RRTaskStart(void* task) {
    QuarnRRTask_Start(static_cast<RoundRobinTask*>(task));
}
void RRTaskDestroy(void* task) {
    auto* rr = static_cast<RoundRobinTask*>(task);
    // The task is taken down while its object still exists; the memory is freed last. The other
    // two Destroy adapters keep the same order.
    QuarnRRTask_Destroy(rr);
    QuarnMem_Delete(rr);
}

void* HwResetCreate(uint32_t priority) {
    auto* task = QuarnMem_New<QuarnHwResetTask>();
    QuarnHwResetTask_Initialize(task, priority, "HwRset");
    return task;
}
void HwResetStart(void* task) {
    QuarnHwResetTask_Start(static_cast<QuarnHwResetTask*>(task));
}
void HwResetDestroy(void* task) {
    auto* reset = static_cast<QuarnHwResetTask*>(task);
    QuarnHwResetTask_Destroy(reset);
    QuarnMem_Delete(reset);
}

void* HostDriverCreate(uint32_t priority, const char* name) {
    auto* driver = QuarnMem_New<QuarnHostDriver>();
    QuarnHostDriver_Initialize(driver, priority, name);
    return driver;
}
void HostDriverStart(void* driver) {
    QuarnHostDriver_Start(static_cast<QuarnHostDriver*>(driver));
}
void HostDriverDestroy(void* driver) {
    auto* host = static_cast<QuarnHostDriver*>(driver);
    QuarnHostDriver_Destroy(host);
    QuarnMem_Delete(host);
}

SignalEvent* RREvent(void* task) {
    return task != nullptr ? QuarnRRTask_GetEvent(static_cast<RoundRobinTask*>(task)) : nullptr;
}

// Expects tasks indexed by QuarnRRKind. A core other than 0 or 1 is ignored, and a null task binds
// its reference to a null event.
void BindSignals(uint32_t core, void* const (&tasks)[QUARN_RR_TASKS_PER_CORE], void* hwReset) {
    if (core >= 2) {
        return;
    }
    ImageState& s = State();
    QuarnImageSignals& signals = s.signals[core];
    QuarnSignal_Bind(&signals.worker, RREvent(tasks[static_cast<uint32_t>(QuarnRRKind::Worker)]),
                     QUARN_SIG_TASK_8);
    QuarnSignal_Bind(&signals.backward, RREvent(tasks[static_cast<uint32_t>(QuarnRRKind::Backward)]),
                     QUARN_SIG_TASK_8);
    QuarnSignal_Bind(&signals.stream, RREvent(tasks[static_cast<uint32_t>(QuarnRRKind::StreamEngine)]),
                     QUARN_SIG_TASK_8);
    // The pixel task has one event with three bits, so a single thread can wait for three signals
    // and tell them apart.
    SignalEvent* pixel = RREvent(tasks[static_cast<uint32_t>(QuarnRRKind::PixelEngine)]);
    QuarnSignal_Bind(&signals.pixel8, pixel, QUARN_SIG_TASK_8);
    QuarnSignal_Bind(&signals.pixel10, pixel, QUARN_SIG_TASK_10);
    QuarnSignal_Bind(&signals.pixel20, pixel, QUARN_SIG_TASK_20);
    // One reference serves both cores, so the call for the second core binds it again to the same
    // reset task.
    QuarnSignal_Bind(&s.hwReset,
                     hwReset != nullptr ? QuarnHwResetTask_GetEvent(static_cast<QuarnHwResetTask*>(hwReset))
                                        : nullptr,
                     QUARN_SIG_HW_RESET);
    const QuarnCoreTaskSignals coreSignals = {&signals.worker, &signals.backward, &signals.stream,
                                              &signals.pixel8, &signals.pixel10,  &signals.pixel20};
    QuarnCoreCtrl_BindTaskSignals(core, coreSignals);
    QuarnCoreCtrl_BindHwResetSignal(&s.hwReset);
}

void DoorbellIsr(void* driver) {
    QuarnDoorbell_Isr(driver);
}

// The entries are matched by position, so their order must follow the members of
// QuarnMainComponents.
constexpr QuarnMainComponents kComponents = {
    CoreCtrlInit,      QuarnCoreCtrl_Deinit, RRTaskCreate,   RRTaskStart,      RRTaskDestroy,
    HwResetCreate,     HwResetStart,         HwResetDestroy, HostDriverCreate, HostDriverStart,
    HostDriverDestroy, BindSignals,          DoorbellIsr,
};

} // namespace

const QuarnMainComponents* QuarnImage_Components() {
    return &kComponents;
}

void QuarnImage_Install() {
    QuarnMain_SetComponents(&kComponents);
    // Host-parsed mode (system initialisation mode 2) hands its packets to the layer; one installed before
    // the image (a test double) stays.
    if (QuarnDxLayer_Get() == nullptr) {
        dx_InstallLayer();
    }
}

// Null for a core other than 0 or 1. For a valid core the pointer is never null, but its
// references are bound only once BindSignals has run for that core.
const QuarnImageSignals* QuarnImage_Signals(uint32_t core) {
    return core < 2 ? &State().signals[core] : nullptr;
}

const SignalRef* QuarnImage_HwResetSignal() {
    return &State().hwReset;
}

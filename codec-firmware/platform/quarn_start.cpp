#include "quarn_start.h"

#include "hal_cpu.h"
#include "hal_memory.h"
#include "memory_map.h"
#include "orx.h"
#include "quarn_boot_state.h"
#include "quarn_cache.h"
#include "quarn_fatal.h"
#include "quarn_idle.h"
#include "quarn_main_task.h"
#include "quarn_mmu.h"
#include "quarn_sys.h"
#include "quarn_wrapper.h"

namespace {

constexpr uint32_t STARTUP_STAGE_HOOKS = 5;

// Survive a power collapse with RAM; a new boot of a hosted machine starts them afresh.
struct StartState {
    uint32_t generation;
    bool warmRequest;
    bool warmDone;
    bool threadTracing;
    QuarnWarmContext context;
};
StartState state;

StartState& State() {
    return QuarnBoot_State(state);
}

void LoadTranslation() {
    QuarnMmu_Enable();
}

} // namespace

void QuarnStart_SetWarmBootRequest(bool requested) {
    State().warmRequest = requested;
}
bool QuarnStart_WarmBootRequested() {
    return State().warmRequest;
}
bool QuarnStart_WarmBootDone() {
    return State().warmDone;
}
void QuarnStart_ClearWarmBootDone() {
    State().warmDone = false;
}
QuarnWarmContext& QuarnCtx_Context() {
    return State().context;
}
bool QuarnStart_ThreadTracing() {
    return State().threadTracing;
}

void QuarnCtx_Save() {
    QuarnWarmContext& context = State().context;
    context.psr = hal_psr_get();
    context.controlRegister = hal_cp15_control_get();
}

void QuarnStart_SetGuard() {
    __stack_chk_guard = QuarnBootParam_Read(0);
}

void QuarnStart_ColdPath() {
    *hal_fw_ptr_as<volatile uint32_t>(FW_STARTUP_MARKER_ADDR) = FW_STARTUP_MARKER;
    // The mode stacks are carved below FW_MODE_STACKS_TOP by the memory map; the hosted processor keeps
    // each context on a host stack, so there is no stack pointer to load here.
    QuarnStart_SetGuard();
    QuarnMmu_BuildTable();
    QuarnMmu_SetUncachedWindow();
    LoadTranslation();
    QuarnStart_Main();
    for (;;) {
        hal_wait_for_interrupt();
    }
}

void QuarnStart_WarmPath() {
    StartState& s = State();
    s.warmDone = true;
    LoadTranslation(); // the table survived in memory
    hal_warm_resume();
}

int QuarnStart_Main() {
    QuarnCache_Enable(1);
    return QuarnStart_Run();
}

int QuarnStart_Run() {
    QuarnStart_Hooks();
    QuarnStart_Teardown();
    return 0;
}

void QuarnStart_Hooks() {
    hal_reg_write(QUARN_WRAPPER_STARTUP_STAGE, STARTUP_STAGE_HOOKS);
    orx_set_startup_hook(QuarnMain_Task);
    orx_set_idle_hook(QuarnIdle_Loop);
    const uint32_t config = QuarnWrapper_GetDriverConfig();
    State().threadTracing = config != 0;
    QuarnSys_Start(config);
}

void QuarnStart_Teardown() {
    QuarnMain_Teardown();
}

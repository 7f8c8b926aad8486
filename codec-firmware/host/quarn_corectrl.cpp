// Core controller start-up, records, callback table, interrupt dispatch, bus errors and unit locks.
#include "quarn_corectrl.h"

#include "hal_memory.h"
#include "orx.h"
#include "quarn_boot_state.h"
#include "quarn_corectrl_regs.h"
#include "quarn_corectrl_state.h"
#include "quarn_debuglog.h"
#include "quarn_dma.h"
#include "quarn_fatal.h"
#include "quarn_idle_units.h"
#include "quarn_irq.h"
#include "quarn_llc.h"
#include "quarn_mem.h"
#include "quarn_sysprop.h"

using namespace quarn_corectrl;

namespace {

ControllerState g_state;

// Summary bits, their status words and the first slot of each status word's bits.
struct DispatchRow {
    uint32_t summaryBit;
    uint32_t statusOffset;
    uint32_t firstSlot;
    uint32_t statusBits; // the bits that map to slots
};
// The rows fill separate slot ranges: 0 to 1, 3 to 8 and 9 to 12. Bit 2 of the pixel status lands
// in slot 3 + 2 = 5. No status bit leads to slot 2.
constexpr DispatchRow kDispatch[] = {
    {0x1, kStatusUnits, 0, 0x3},
    {0x10, kStatusPixel, 3, 0x3F},
    {0x100, kStatusWatchdog, 9, 0xF},
};

// Adapts the interrupt signature to QuarnCoreCtrl_Isr. The argument is the core's record, so that
// record must stay allocated while the line is installed.
void CoreIsr(void* argument) {
    (void)QuarnCoreCtrl_Isr(static_cast<CoreUnitState*>(argument));
}

// Serves all three bus error lines without an argument, because the core number sits in bits 10
// and 11 of the error record: 0x400 gives core 1.
void BusErrorIsr(void*) {
    const uint32_t core = (hal_reg_read(kBusErrorRecord) & 0xC00) >> 10;
    QuarnFatal_HwError(1, core);
}

// A bark is only counted and answered with a restart; no error is raised here.
// QuarnCoreCtrl_WrapperInit sets the count back to 0.
void BarkIsr(void*) {
    ControllerState& state = State();
    state.barkCount = state.barkCount + 1;
    hal_reg_write(kWatchdogRestart, 1);
}

// After a failed Init this also meets records whose locks were not all created, so
// QuarnMutex_Destroy has to accept those handles too.
void DestroyLocks(CoreUnitState* record) {
    QuarnMutex_Destroy(record->sdeLock);
    QuarnMutex_Destroy(record->vppLock);
    QuarnMutex_Destroy(record->cceLock);
    QuarnMutex_Destroy(record->hwLock);
    record->sdeLock = record->vppLock = record->cceLock = record->hwLock = nullptr;
}

// Empty entries are skipped and freed ones cleared, so a repeated call finds nothing left to free.
// The interrupt lines must be gone first, since the core handlers hold these pointers.
void FreeRecords() {
    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        if (g_state.records[core] != nullptr) {
            DestroyLocks(g_state.records[core]);
            QuarnMem_Free(g_state.records[core]);
            g_state.records[core] = nullptr;
        }
    }
}

// Must list the same lines that QuarnCoreCtrl_Init installs. Disabling comes before uninstalling,
// so that a line cannot fire once its handler is gone.
void RemoveLines() {
    const uint32_t lines[] = {QUARN_BUS_ERROR_LINES[0], QUARN_BUS_ERROR_LINES[1], QUARN_BUS_ERROR_LINES[2],
                              QUARN_WATCHDOG_BARK_LINE, QUARN_CORE0_LINE,         QUARN_CORE1_LINE};
    for (uint32_t line : lines) {
        QuarnIrq_Disable(nullptr, line);
        QuarnIrq_Uninstall(nullptr, line);
    }
}

// The member pointer lets one lookup serve all four locks. Without a record the result is null,
// and the lock functions pass that null on to the mutex call.
QuarnMutex LockOf(uint32_t core, QuarnMutex CoreUnitState::*lock) {
    CoreUnitState* record = QuarnCoreCtrl_GetState(core);
    return record == nullptr ? nullptr : record->*lock;
}

// The unit view the idle loop and the fatal path use.
QuarnMutex UnitLock(uint32_t core, QuarnUnit unit) {
    // hwLock is absent from this view; it is taken through QuarnCoreCtrl_LockHw and its companions
    // instead.
    switch (unit) {
    case QuarnUnit::Vpp:
        return LockOf(core, &CoreUnitState::vppLock);
    case QuarnUnit::Sde:
        return LockOf(core, &CoreUnitState::sdeLock);
    case QuarnUnit::Cce:
        return LockOf(core, &CoreUnitState::cceLock);
    }
    return nullptr;
}

// The entries are matched by position, so their order must follow the fields of QuarnUnitOps. The
// table is registered by address and therefore needs static storage. In the try-lock entry only a
// result of 1 counts as taken, and the watchdog counts as running when either of its two low
// control bits is set.
const QuarnUnitOps kUnitOps = {
    [](uint32_t core) { return QuarnCoreCtrl_IsCoreOff(core); },
    [](uint32_t core, QuarnUnit unit) { QuarnMutex_Lock(UnitLock(core, unit)); },
    [](uint32_t core, QuarnUnit unit) { return QuarnMutex_TryLock(UnitLock(core, unit)) == 1; },
    [](uint32_t core, QuarnUnit unit) { QuarnMutex_Unlock(UnitLock(core, unit)); },
    [] { QuarnCoreCtrl_StopWatchdog(); },
    [] { return (hal_reg_read(kWatchdogControl) & 3u) != 0; },
    [](uint32_t ticks) { QuarnCoreCtrl_StartWatchdog(ticks); },
};

} // namespace

namespace quarn_corectrl {

ControllerState& State() {
    return QuarnBoot_State(g_state);
}

} // namespace quarn_corectrl

// Null means an invalid core or a core without a record, so callers get both checks from one test.
CoreUnitState* QuarnCoreCtrl_GetState(uint32_t core) {
    return ValidCore(core) ? State().records[core] : nullptr;
}

// Returns 1 when everything is set up and 0 when a lock cannot be created; in that case lines and
// records are taken down again. A failed record allocation goes to the assertion instead.
int QuarnCoreCtrl_Init() {
    ControllerState& state = State();
    // Comes before anything that asks for the hardware step, as QuarnCoreCtrl_WrapperInit does
    // further down.
    QuarnHwLatch();

    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        // The new record is then overwritten with a fresh CoreUnitState, because
        // QuarnCoreCtrl_RegisterCb takes a null function as the sign of a free slot and the table
        // must start out empty.
        state.records[core] = static_cast<CoreUnitState*>(QuarnMem_Alloc(sizeof(CoreUnitState)));
        QUARN_ASSERT(state.records[core] != nullptr, kSource);
        *state.records[core] = CoreUnitState{};
        state.cceContext[core] = QuarnCoreCbContext{core, core, 0};
        state.vppContext[core] = QuarnCoreCbContext{core, core, 0};
        state.sdeContext[core] = QuarnCoreCbContext{core, core, 0};
    }

    for (uint32_t line : QUARN_BUS_ERROR_LINES) {
        QuarnIrq_Enable(nullptr, line);
        QuarnIrq_Install(nullptr, line, BusErrorIsr, nullptr);
    }
    QuarnIrq_Enable(nullptr, QUARN_WATCHDOG_BARK_LINE);
    QuarnIrq_Install(nullptr, QUARN_WATCHDOG_BARK_LINE, BarkIsr, nullptr);
    QuarnIrq_Enable(nullptr, QUARN_CORE0_LINE);
    // The handler receives the record itself, which is why the records are allocated before the
    // lines are installed.
    QuarnIrq_Install(nullptr, QUARN_CORE0_LINE, CoreIsr, state.records[0]);
    QuarnIrq_Enable(nullptr, QUARN_CORE1_LINE);
    QuarnIrq_Install(nullptr, QUARN_CORE1_LINE, CoreIsr, state.records[1]);

    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        CoreUnitState* record = state.records[core];
        // Evaluation stops at the first lock that fails, leaving the later ones uncreated. Both
        // the return code and the handle are checked.
        if (QuarnMutex_Create(&record->sdeLock) != 0 || QuarnMutex_Create(&record->vppLock) != 0 ||
            QuarnMutex_Create(&record->cceLock) != 0 || QuarnMutex_Create(&record->hwLock) != 0 ||
            record->sdeLock == nullptr || record->vppLock == nullptr || record->cceLock == nullptr ||
            record->hwLock == nullptr) {
            // The interrupt handlers hold the records: take them out before the records go.
            RemoveLines();
            FreeRecords();
            return 0;
        }
        // The interrupt handler picks the core's registers by this field.
        record->core = core;
    }

    QuarnCoreCtrl_WrapperInit();
    // The system cache and the DMA descriptor tables the unit starts load.
    QuarnLlc_Init();
    QuarnDma_BuildTables();
    // Comes after the locks exist, because the operations in the table reach them through the
    // records.
    QuarnUnits_Register(&kUnitOps);
    return 1;
}

// Works from the users down to the memory: first the unit view that takes the locks, then the
// lines whose handlers use the records, then the records.
void QuarnCoreCtrl_Deinit() {
    QuarnUnits_Register(nullptr);
    RemoveLines();
    FreeRecords();
}

// Touches registers and a few state fields but allocates nothing, so QuarnCoreCtrl_WrapperReinit
// can run it again.
void QuarnCoreCtrl_WrapperInit() {
    ControllerState& state = State();
    if (!QuarnHwIsStep11()) {
        hal_reg_write(kWrapperControl, 5);
    }
    state.secCsr1 = hal_reg_read(kSecCsr1);
    // The second register is read only when the first has the secure channel bit set. Otherwise
    // secCsr2 keeps its earlier value, and the log line prints that.
    if ((state.secCsr1 & kSecCsr1SecureChannel) != 0) {
        state.secCsr2 = hal_reg_read(kSecCsr2);
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "SecCSR1(parse TZ header) %d SecCSR2(secure channel address) 0x%x\n",
                     static_cast<int>(state.secCsr1), static_cast<unsigned>(state.secCsr2));
    hal_reg_write(kSubsystem2110, 6);
    hal_reg_write(kTimerSetup28, 0x82);
    hal_reg_write(kTimerSetup20, 0xFFFFFFFF);
    hal_reg_write(kTimerSetup38, 0xFFFFFFFF);
    hal_reg_write(kSubsystem2004, 2);
    state.barkCount = 0;
}

// Records, locks, callbacks and interrupt lines survive; only the wrapper registers, the core init
// flags and the watchdog are set up afresh. QuarnCoreCtrl_Init does not start the watchdog itself.
void QuarnCoreCtrl_WrapperReinit() {
    QuarnCoreCtrl_WrapperInit();
    State().coreInitFlags = 0;
    QuarnCoreCtrl_StartWatchdog(QUARN_WATCHDOG_LOAD);
}

void QuarnCoreCtrl_CoreInit(uint32_t core) {
    // The index goes straight into the register address, so an invalid core must not get any
    // further.
    if (!ValidCore(core)) {
        return;
    }
    hal_reg_write(WrapperReg(core, kCoreWrapperA), 0);
    hal_reg_write(WrapperReg(core, kCoreWrapperB), 0);
    hal_reg_write(CoreReg(core, 0x04), 0);
    hal_reg_write(CoreReg(core, 0x38), 0);
    hal_reg_write(CoreReg(core, 0x404), 0);
    hal_reg_write(CoreReg(core, 0x3BD4), 0xF);

    // Frame-compression bank configuration.
    uint32_t banks[3] = {};
    bool writeBanks = true;
    if (QuarnHwIsStep266()) {
        const QuarnMemBankConfig* config = QuarnSysProp_GetMemBankConfig();
        // A missing configuration is treated like one without the flag and gets the second table.
        if (config != nullptr && (config->flags & QUARN_MEMBANK_FLAG_BANK_TABLE) != 0) {
            banks[0] = 0x33333333;
            banks[1] = 0x33333333;
            banks[2] = 0x33;
        } else {
            banks[0] = 0x33332222;
            banks[1] = 0x55554444;
            banks[2] = 0x22;
        }
    } else if (QuarnHwIsStep522()) {
        // Matches the second table of step 266 except for the last word, 0x33 instead of 0x22.
        banks[0] = 0x33332222;
        banks[1] = 0x55554444;
        banks[2] = 0x33;
    } else {
        // Keeps the zeros in banks from being written, so on other steps these three registers
        // hold whatever they had.
        writeBanks = false;
    }
    if (writeBanks) {
        hal_reg_write(CoreReg(core, 0x4030), banks[0]);
        hal_reg_write(CoreReg(core, 0x4034), banks[1]);
        hal_reg_write(CoreReg(core, 0x4038), banks[2]);
    }

    hal_reg_write(CoreReg(core, 0x4508), 1);
    QuarnDiag_Printf(QUARN_DBG_HIGH,
                     "Secure Range: FW Region [0x%x-0x%x], CP [0x%x-0x%x] Non-Pixel [0x%x-0x%x]",
                     static_cast<unsigned>(hal_reg_read(kSecureFwStart)),
                     static_cast<unsigned>(hal_reg_read(kSecureFwEnd)),
                     static_cast<unsigned>(hal_reg_read(kSecureCpStart)),
                     static_cast<unsigned>(hal_reg_read(kSecureCpEnd)),
                     static_cast<unsigned>(hal_reg_read(kSecureNonPixelStart)),
                     static_cast<unsigned>(hal_reg_read(kSecureNonPixelEnd)));
}

// The structure is copied into the state, so the caller's own object may go away afterwards. An
// invalid index is ignored without a report.
void QuarnCoreCtrl_BindTaskSignals(uint32_t taskIndex, const QuarnCoreTaskSignals& signals) {
    if (ValidCore(taskIndex)) {
        State().taskSignals[taskIndex] = signals;
    }
}

// Keeps the pointer and not a copy: the referenced object must live as long as the binding.
void QuarnCoreCtrl_BindHwResetSignal(const SignalRef* reference) {
    State().hwResetSignal = reference;
}

// Points into the shared state, so a later bind for the same index shows through a pointer fetched
// earlier.
const QuarnCoreTaskSignals* QuarnCoreCtrl_GetTaskSignals(uint32_t taskIndex) {
    return ValidCore(taskIndex) ? &State().taskSignals[taskIndex] : nullptr;
}

const SignalRef* QuarnCoreCtrl_GetHwResetSignal() {
    return State().hwResetSignal;
}

QuarnCoreCbContext* QuarnCoreCtrl_CceContext(uint32_t core) {
    return ValidCore(core) ? &State().cceContext[core] : nullptr;
}
QuarnCoreCbContext* QuarnCoreCtrl_VppContext(uint32_t core) {
    return ValidCore(core) ? &State().vppContext[core] : nullptr;
}
QuarnCoreCbContext* QuarnCoreCtrl_SdeContext(uint32_t core) {
    return ValidCore(core) ? &State().sdeContext[core] : nullptr;
}

// Returns 1 when the slot was free and is now filled. A taken slot is never replaced, even by the
// same function; it has to be unregistered first.
int QuarnCoreCtrl_RegisterCb(uint32_t slot, QuarnCoreCb function, void* argument, uint32_t core) {
    CoreUnitState* record = QuarnCoreCtrl_GetState(core);
    if (record == nullptr || slot >= QUARN_CORE_CB_SLOTS || function == nullptr) {
        return 0;
    }
    // The slot is read by the interrupt handler: fill it with interrupts locked.
    orx_int_lock();
    // Tested inside the lock, so that two callers cannot both find the slot free.
    const bool free = record->slots[slot].function == nullptr;
    if (free) {
        record->slots[slot].argument = argument;
        record->slots[slot].function = function;
    }
    orx_int_free();
    return free ? 1 : 0;
}

int QuarnCoreCtrl_UnRegisterCb(uint32_t slot, QuarnCoreCb function, uint32_t core) {
    CoreUnitState* record = QuarnCoreCtrl_GetState(core);
    if (record == nullptr || slot >= QUARN_CORE_CB_SLOTS) {
        return 0;
    }
    if (record->slots[slot].function == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnCoreCtrl: Callback pointer is NULL", __func__,
                         __LINE__);
        return 0;
    }
    // The caller must name the function it registered. On a mismatch the slot keeps its callback,
    // so one user cannot remove another's.
    if (record->slots[slot].function != function) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unregistering the wrong callback", __func__, __LINE__);
        QUARN_ASSERT_MSG(false, kSource, "Unregistering the wrong callback");
        return 0;
    }
    // Function and argument are cleared with interrupts locked, so the handler cannot see one
    // without the other.
    orx_int_lock();
    record->slots[slot] = QuarnCoreCbSlot{};
    orx_int_free();
    return 1;
}

// Repeats until the summary reads 0, which also picks up events that arrive while callbacks run.
// No register is written here to acknowledge anything, so each callback has to clear its own cause
// or the loop does not end.
int QuarnCoreCtrl_Isr(CoreUnitState* state) {
    if (state == nullptr) {
        return 0;
    }
    const uint32_t core = state->core;
    while (hal_reg_read(CoreReg(core, kSummary)) != 0) {
        for (const DispatchRow& row : kDispatch) {
            // Works on a copy of the status, lowest bit first, and stops when the copy is empty. A
            // pixel status of 0x5 calls slots 3 and 5; bits that rise later wait for the next
            // pass.
            uint32_t status = hal_reg_read(CoreReg(core, row.statusOffset));
            for (uint32_t bit = 0; status != 0 && bit < 32; ++bit) {
                const uint32_t mask = 1u << bit;
                if ((status & mask) == 0) {
                    continue;
                }
                status &= ~mask;
                const uint32_t slot = row.firstSlot + bit;
                // Bits past the table's slots have no callback and are rogue as well.
                const bool mapped = (row.statusBits & mask) != 0 && slot < QUARN_CORE_CB_SLOTS;
                // The mapping test keeps a stray bit out of the next row's slots: bit 6 of the
                // pixel status would otherwise give 3 + 6 = 9, a watchdog slot. A rogue bit ends
                // the handler at once, leaving the remaining bits undispatched.
                if (!mapped || state->slots[slot].function == nullptr) {
                    QuarnFatal_HwError(0, core);
                    return 0;
                }
                state->slots[slot].function(state->slots[slot].argument);
            }
        }
    }
    return 0;
}

// This is the same mutex the unit view in kUnitOps takes, so a holder here keeps that view's users
// off the unit. The VPP and CCE locks work alike.
void QuarnCoreCtrl_LockSde(uint32_t core) {
    QuarnMutex_Lock(LockOf(core, &CoreUnitState::sdeLock));
}
// Passes the mutex result through unchanged; 1 means the lock was taken.
int QuarnCoreCtrl_TryLockSde(uint32_t core) {
    return QuarnMutex_TryLock(LockOf(core, &CoreUnitState::sdeLock));
}
void QuarnCoreCtrl_UnlockSde(uint32_t core) {
    QuarnMutex_Unlock(LockOf(core, &CoreUnitState::sdeLock));
}
void QuarnCoreCtrl_LockVpp(uint32_t core) {
    QuarnMutex_Lock(LockOf(core, &CoreUnitState::vppLock));
}
int QuarnCoreCtrl_TryLockVpp(uint32_t core) {
    return QuarnMutex_TryLock(LockOf(core, &CoreUnitState::vppLock));
}
void QuarnCoreCtrl_UnlockVpp(uint32_t core) {
    QuarnMutex_Unlock(LockOf(core, &CoreUnitState::vppLock));
}
void QuarnCoreCtrl_LockCce(uint32_t core) {
    QuarnMutex_Lock(LockOf(core, &CoreUnitState::cceLock));
}
int QuarnCoreCtrl_TryLockCce(uint32_t core) {
    return QuarnMutex_TryLock(LockOf(core, &CoreUnitState::cceLock));
}
void QuarnCoreCtrl_UnlockCce(uint32_t core) {
    QuarnMutex_Unlock(LockOf(core, &CoreUnitState::cceLock));
}
void QuarnCoreCtrl_LockHw(uint32_t core) {
    QuarnMutex_Lock(LockOf(core, &CoreUnitState::hwLock));
}
int QuarnCoreCtrl_TryLockHw(uint32_t core) {
    return QuarnMutex_TryLock(LockOf(core, &CoreUnitState::hwLock));
}
// The record is looked up again on unlock, so QuarnCoreCtrl_Deinit must not run while a lock is
// held.
void QuarnCoreCtrl_UnlockHw(uint32_t core) {
    QuarnMutex_Unlock(LockOf(core, &CoreUnitState::hwLock));
}

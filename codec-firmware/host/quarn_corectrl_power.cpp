// Power votes, the power-down handshake, unit resets and the halt-and-reset of whole cores.
#include "hal_cpu.h"
#include "hal_memory.h"
#include "orx.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_regs.h"
#include "quarn_corectrl_state.h"
#include "quarn_debuglog.h"
#include "quarn_sysprop.h"

using namespace quarn_corectrl;

namespace {

// Waits (without limit: the power handshakes have no time-out) until (register AND mask) == expected.
void WaitFor(uint32_t address, uint32_t mask, uint32_t expected) {
    // The mask is applied before the comparison, so expected must hold no bit outside mask, or the
    // loop never ends.
    while ((hal_reg_read(address) & mask) != expected) {
        hal_relax();
    }
}

// With collapse disabled no vote is counted: a vote on only initialises the core once, a vote off
// returns 0, and IsCoreOff answers false.
bool PowerCollapseEnabled() {
    return QuarnSysProp_GetPowerCollapseEnable() != 0;
}

// Gives the address of the status register, not its value; callers pass it to WaitFor or
// hal_reg_read.
uint32_t Status(uint32_t core) {
    return WrapperReg(core, kPowerStatus);
}

// Returns only after the core acknowledges with bit 22. It comes before power-down and full reset
// so that neither cuts off bus traffic in flight.
void HaltBus(uint32_t core) {
    hal_reg_write(CoreReg(core, kHaltRequest), 1);
    WaitFor(CoreReg(core, kHaltStatus), kHaltAck, kHaltAck);
}

// Polls bit 2 of the power status for the wanted state, taking reads from budget; false when it ran out.
bool PollReset(uint32_t core, bool set, uint32_t& budget) {
    // The budget is the caller's variable, so successive polls share it: if the first uses 300 of
    // 10000 reads, the second has 9700, and after an exhausted first poll the second fails without
    // reading.
    while (budget > 0) {
        --budget;
        if (((hal_reg_read(Status(core)) & kPowerOffOrReset) != 0) == set) {
            return true;
        }
    }
    return false;
}

// Called with the scheduler lock held, once the last vote is gone. The bus is halted once, while
// the request and answer exchange repeats until the core agrees.
void PowerDown(uint32_t core) {
    HaltBus(core);
    for (;;) {
        // A round starts only when the previous request and answer both read 0; otherwise a stale
        // answer could be taken for the new one.
        WaitFor(CoreReg(core, kPowerRequest), 1, 0);
        WaitFor(CoreReg(core, kPowerAnswer), 3, 0);
        hal_reg_write(CoreReg(core, kPowerRequest), 1);
        uint32_t answer = 0;
        while ((answer = hal_reg_read(CoreReg(core, kPowerAnswer)) & 3) == 0) {
            hal_relax();
        }
        // The request is withdrawn whatever the answer was, so that the next round can find it at
        // 0. Only answer 1 cuts the power; 2 or 3 goes round again.
        hal_reg_write(CoreReg(core, kPowerRequest), 0);
        if (answer == 1) {
            hal_reg_write(WrapperReg(core, kPowerControl), 1);
            break;
        }
    }
    // Mask 6, expected 4: the on bit must be clear and the off bit set.
    WaitFor(Status(core), kPowerOn | kPowerOffOrReset, kPowerOffOrReset);
}

// The initialisation runs under the scheduler lock too: a second voter must not find the flag set and
// start the core while the first is still programming it.
void InitOnce(uint32_t core) {
    ControllerState& state = State();
    orx_sched_lock();
    const uint32_t bit = 1u << core;
    if ((state.coreInitFlags & bit) == 0) {
        state.coreInitFlags |= bit;
        QuarnCoreCtrl_CoreInit(core);
    }
    orx_sched_unlock();
}

} // namespace

// Returns 0 only for an invalid core. With collapse enabled, each call adds a vote that one
// PowerVoteOff takes back.
int QuarnCoreCtrl_PowerVoteOn(uint32_t core) {
    if (!ValidCore(core)) {
        return 0;
    }
    ControllerState& state = State();
    if (!PowerCollapseEnabled()) {
        InitOnce(core);
        return 1;
    }
    WaitFor(Status(core), kPowerReady, kPowerReady);
    const uint32_t status = hal_reg_read(Status(core));
    // Only logged; whether the core is powered up depends on the vote count below.
    const int isNeeded = ((status & kPowerOn) != 0 && (status & kPowerOffOrReset) == 0) ? 0 : 1;
    QuarnDiag_Printf(QUARN_DBG_MED, "PC refcount %d and on is_needed %d\n",
                     static_cast<int>(state.powerRefCount[core]), isNeeded);
    orx_sched_lock();
    // Only the vote from 0 to 1 powers and programs the core. A concurrent voter waits at the lock
    // and so returns after the initialisation is complete.
    if (state.powerRefCount[core] == 0) {
        hal_reg_write(WrapperReg(core, kPowerControl), 0);
        WaitFor(Status(core), kPowerOn | kPowerOffOrReset, kPowerOn);
        QuarnCoreCtrl_CoreInit(core);
    }
    ++state.powerRefCount[core];
    orx_sched_unlock();
    return 1;
}

// Returns 1 only when this call switched the core off: a count going from 2 to 1 gives 0, from 1
// to 0 gives 1. A vote at count 0 is ignored, so the count cannot wrap.
int QuarnCoreCtrl_PowerVoteOff(uint32_t core) {
    if (!ValidCore(core) || !PowerCollapseEnabled()) {
        return 0;
    }
    ControllerState& state = State();
    WaitFor(Status(core), kPowerReady, kPowerReady);
    QuarnDiag_Printf(QUARN_DBG_MED, "PC refcount %d and off enabled if it is 1\n",
                     static_cast<int>(state.powerRefCount[core]));
    int poweredDown = 0;
    orx_sched_lock();
    if (state.powerRefCount[core] != 0) {
        --state.powerRefCount[core];
        if (state.powerRefCount[core] == 0) {
            PowerDown(core);
            poweredDown = 1;
        }
    }
    orx_sched_unlock();
    return poweredDown;
}

bool QuarnCoreCtrl_IsCoreOff(uint32_t core) {
    return ValidCore(core) && PowerCollapseEnabled() && State().powerRefCount[core] == 0;
}

uint32_t QuarnCoreCtrl_GetPowerRefCount(uint32_t core) {
    return ValidCore(core) ? State().powerRefCount[core] : 0;
}

uint32_t QuarnCoreCtrl_GetCoreInitFlags() {
    return State().coreInitFlags;
}

// Pulses the masked reset lines: assert, wait for bit 2 to rise, release, wait for it to fall. A
// time-out is only logged, so callers are not told of it.
void ResetCore(uint32_t core, uint32_t mask) {
    if (!ValidCore(core)) {
        return;
    }
    orx_sched_lock();
    uint32_t budget = kResetPollLimit;
    hal_reg_write(WrapperReg(core, kResetRegister), mask);
    if (!PollReset(core, true, budget)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HW polling reached max iterations.", __func__, __LINE__);
    }
    // Written even after a failed first poll, so that the lines are not left asserted.
    hal_reg_write(WrapperReg(core, kResetRegister), 0);
    if (!PollReset(core, false, budget)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HW polling reached max iterations.", __func__, __LINE__);
    }
    orx_sched_unlock();
}

void QuarnCoreCtrl_ResetCce(uint32_t core, uint32_t mode) {
    if (!ValidCore(core)) {
        return;
    }
    ResetCore(core, kResetCceMask);
    hal_reg_write(WrapperReg(core, kCceMode), mode);
}

void QuarnCoreCtrl_ResetVpp(uint32_t core, uint32_t mode) {
    if (!ValidCore(core)) {
        return;
    }
    ResetCore(core, kResetVppMask);
    hal_reg_write(WrapperReg(core, kVppMode), mode);
    hal_reg_write(WrapperReg(core, kVppMode2), mode);
}

void QuarnCoreCtrl_ResetSde(uint32_t core, uint32_t mode) {
    if (!ValidCore(core)) {
        return;
    }
    ResetCore(core, kResetSdeMask);
    hal_reg_write(WrapperReg(core, kSdeMode), mode);
}

// A core without votes is skipped, because HaltBus has no time-out and an unpowered core might
// never acknowledge. With reinitialise false, the core is left reset but not programmed.
void QuarnCoreCtrl_HaltAndReset(uint32_t core, bool reinitialise) {
    if (!ValidCore(core) || QuarnCoreCtrl_IsCoreOff(core)) {
        return;
    }
    HaltBus(core);
    ResetCore(core, kResetAllMask);
    if (reinitialise) {
        QuarnCoreCtrl_CoreInit(core);
    }
}

void QuarnCoreCtrl_HwResetAll() {
    for (uint32_t core = 0; core < QUARN_NUM_CORES; ++core) {
        if (QuarnCoreCtrl_IsCoreOff(core)) {
            continue;
        }
        if (core == 1 && (QuarnHwIsStep266() || QuarnHwIsStep522())) {
            continue;
        }
        // Holding all three unit locks keeps their users out while the whole core resets. Code
        // that takes several of them must keep this order, CCE, VPP, SDE, or two tasks can
        // deadlock.
        QuarnCoreCtrl_LockCce(core);
        QuarnCoreCtrl_LockVpp(core);
        QuarnCoreCtrl_LockSde(core);
        QuarnCoreCtrl_HaltAndReset(core, true);
        QuarnCoreCtrl_UnlockSde(core);
        QuarnCoreCtrl_UnlockVpp(core);
        QuarnCoreCtrl_UnlockCce(core);
    }
}

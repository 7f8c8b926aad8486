// The core controller: everything shared per video core. One lock per unit and one for the shared core
// registers, the table of interrupt callbacks the core's interrupt handler dispatches to, the system and
// unit watchdogs, the power votes that keep a core powered, the unit resets, the bus-error and watchdog
// interrupts, and the secure stream-identifier overrides of protected sessions.
#pragma once

#include <cstdint>

#include "quarn_mutex.h"
#include "quarn_signal.h"

inline constexpr uint32_t QUARN_CORE_CB_SLOTS = 21;

// Callback slots the interrupt handler dispatches (the others are never dispatched).
inline constexpr uint32_t QUARN_CB_CCE_DONE = 0;
inline constexpr uint32_t QUARN_CB_SDE_DONE = 1;
inline constexpr uint32_t QUARN_CB_ENC_PIXEL_EVENT = 3;
inline constexpr uint32_t QUARN_CB_VPP_DONE = 6;
inline constexpr uint32_t QUARN_CB_POST_DONE = 7;
inline constexpr uint32_t QUARN_CB_CCE_WATCHDOG = 9;
inline constexpr uint32_t QUARN_CB_VPP_WATCHDOG = 10;
inline constexpr uint32_t QUARN_CB_SDE_WATCHDOG = 11;

// Interrupt lines of the controller.
inline constexpr uint32_t QUARN_CORE0_LINE = 31;
inline constexpr uint32_t QUARN_CORE1_LINE = 30;
inline constexpr uint32_t QUARN_WATCHDOG_BARK_LINE = 22;
inline constexpr uint32_t QUARN_BUS_ERROR_LINES[3] = {19, 20, 23};

// The value the firmware always loads into the system watchdog.
inline constexpr uint32_t QUARN_WATCHDOG_LOAD = 46000000;

// Unit modes of the resets.
inline constexpr uint32_t QUARN_UNIT_MODE_DECODE = 0;
inline constexpr uint32_t QUARN_UNIT_MODE_ENCODE = 1;

// Task signal bits the callbacks set.
inline constexpr uint32_t QUARN_SIG_HW_RESET = 0x1000000;
inline constexpr uint32_t QUARN_SIG_TASK_8 = 0x8000000;
inline constexpr uint32_t QUARN_SIG_TASK_10 = 0x10000000;
inline constexpr uint32_t QUARN_SIG_TASK_20 = 0x20000000;

using QuarnCoreCb = void (*)(void* argument);

struct QuarnCoreCbSlot {
    void* argument;
    QuarnCoreCb function; // null: the slot is free
};

struct CoreUnitState {
    QuarnCoreCbSlot slots[QUARN_CORE_CB_SLOTS];
    QuarnMutex sdeLock;
    QuarnMutex vppLock;
    QuarnMutex cceLock;
    QuarnMutex hwLock;
    uint32_t core;
};

// Argument of a unit's callbacks: which core, which core's round-robin tasks to wake, and the encoder's
// registration flags (0 for decoders).
struct QuarnCoreCbContext {
    uint32_t core;
    uint32_t taskIndex;
    uint32_t flags;
};

// The references through which the callbacks wake the round-robin tasks of one task index (bound by the
// start-up routine; a null reference is skipped).
struct QuarnCoreTaskSignals {
    const SignalRef* worker;   // worker task, bit 0x8000000
    const SignalRef* backward; // backward-path task, bit 0x8000000
    const SignalRef* stream;   // stream-engine task, bit 0x8000000
    const SignalRef* pixel8;   // pixel-engine task, bit 0x8000000
    const SignalRef* pixel10;  // pixel-engine task, bit 0x10000000
    const SignalRef* pixel20;  // pixel-engine task, bit 0x20000000
};

// Start-up and teardown.
[[nodiscard]] int QuarnCoreCtrl_Init();
void QuarnCoreCtrl_Deinit();
void QuarnCoreCtrl_WrapperInit();
void QuarnCoreCtrl_WrapperReinit();
void QuarnCoreCtrl_CoreInit(uint32_t core);
// The record of a core, or null before start-up or for a core number outside the cores.
[[nodiscard]] CoreUnitState* QuarnCoreCtrl_GetState(uint32_t core);

// Signal references of the tasks the callbacks wake.
void QuarnCoreCtrl_BindTaskSignals(uint32_t taskIndex, const QuarnCoreTaskSignals& signals);
void QuarnCoreCtrl_BindHwResetSignal(const SignalRef* reference);
[[nodiscard]] const QuarnCoreTaskSignals* QuarnCoreCtrl_GetTaskSignals(uint32_t taskIndex);
[[nodiscard]] const SignalRef* QuarnCoreCtrl_GetHwResetSignal();

// The three fixed callback contexts of each core.
[[nodiscard]] QuarnCoreCbContext* QuarnCoreCtrl_CceContext(uint32_t core);
[[nodiscard]] QuarnCoreCbContext* QuarnCoreCtrl_VppContext(uint32_t core);
[[nodiscard]] QuarnCoreCbContext* QuarnCoreCtrl_SdeContext(uint32_t core);

// Interrupt callbacks.
[[nodiscard]] int QuarnCoreCtrl_RegisterCb(uint32_t slot, QuarnCoreCb function, void* argument,
                                           uint32_t core);
[[nodiscard]] int QuarnCoreCtrl_UnRegisterCb(uint32_t slot, QuarnCoreCb function, uint32_t core);
int QuarnCoreCtrl_Isr(CoreUnitState* state);

// Unit locks (Try: 1 when taken).
void QuarnCoreCtrl_LockSde(uint32_t core);
int QuarnCoreCtrl_TryLockSde(uint32_t core);
void QuarnCoreCtrl_UnlockSde(uint32_t core);
void QuarnCoreCtrl_LockVpp(uint32_t core);
int QuarnCoreCtrl_TryLockVpp(uint32_t core);
void QuarnCoreCtrl_UnlockVpp(uint32_t core);
void QuarnCoreCtrl_LockCce(uint32_t core);
int QuarnCoreCtrl_TryLockCce(uint32_t core);
void QuarnCoreCtrl_UnlockCce(uint32_t core);
void QuarnCoreCtrl_LockHw(uint32_t core);
int QuarnCoreCtrl_TryLockHw(uint32_t core);
void QuarnCoreCtrl_UnlockHw(uint32_t core);

// System watchdog and free-running timer.
void QuarnCoreCtrl_StartWatchdog(uint32_t value);
void QuarnCoreCtrl_StopWatchdog();
[[nodiscard]] uint32_t QuarnCoreCtrl_GetBarkCount();
[[nodiscard]] uint32_t QuarnCoreCtrl_ReadTimer();

// Unit watchdogs and their fired flags.
void QuarnCoreCtrl_SetCceWatchdog(uint32_t core, uint32_t value);
void QuarnCoreCtrl_StopCceWatchdog(uint32_t core);
void QuarnCoreCtrl_SetVppWatchdog(uint32_t core, uint32_t value);
void QuarnCoreCtrl_StopVppWatchdog(uint32_t core);
void QuarnCoreCtrl_SetSdeWatchdog(uint32_t core, uint32_t value);
void QuarnCoreCtrl_StopSdeWatchdog(uint32_t core);
[[nodiscard]] uint32_t QuarnCoreCtrl_CceWatchdogFired(uint32_t core);
[[nodiscard]] uint32_t QuarnCoreCtrl_VppWatchdogFired(uint32_t core);
[[nodiscard]] uint32_t QuarnCoreCtrl_SdeWatchdogFired(uint32_t core);
void QuarnCoreCtrl_ClearWatchdogFlags();
// The unit watchdog callbacks (slots 9, 10, 11); the argument is the unit's QuarnCoreCbContext.
void QuarnCoreCtrl_CceWatchdogCb(void* context);
void QuarnCoreCtrl_VppWatchdogCb(void* context);
void QuarnCoreCtrl_SdeWatchdogCb(void* context);

// Power votes.
[[nodiscard]] int QuarnCoreCtrl_PowerVoteOn(uint32_t core);
[[nodiscard]] int QuarnCoreCtrl_PowerVoteOff(uint32_t core);
[[nodiscard]] bool QuarnCoreCtrl_IsCoreOff(uint32_t core);
[[nodiscard]] uint32_t QuarnCoreCtrl_GetPowerRefCount(uint32_t core);
[[nodiscard]] uint32_t QuarnCoreCtrl_GetCoreInitFlags();

// Resets.
void ResetCore(uint32_t core, uint32_t mask);
void QuarnCoreCtrl_ResetCce(uint32_t core, uint32_t mode);
void QuarnCoreCtrl_ResetVpp(uint32_t core, uint32_t mode);
void QuarnCoreCtrl_ResetSde(uint32_t core, uint32_t mode);
void QuarnCoreCtrl_HaltAndReset(uint32_t core, bool reinitialise);
void QuarnCoreCtrl_HwResetAll();

// Secure stream identifiers.
void QuarnCoreCtrl_SecureSIDProgVPP(uint32_t core, uint32_t secure, uint32_t debug);
void QuarnCoreCtrl_SecureSIDRestore(uint32_t core);
[[nodiscard]] bool QuarnCoreCtrl_IsSecureChannelEnabled();
[[nodiscard]] uint32_t QuarnCoreCtrl_GetSecCsr2();

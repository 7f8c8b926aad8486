// A simulated video subsystem with both cores, the power and reset block, the secure-range block, the
// system watchdog and the free-running timer, booted with the kernel and the core controller. The test
// body runs as the kernel's start-up hook (in the idle task), after QuarnCoreCtrl_Init.
#pragma once

#include <functional>

#include "core_register_block.h"
#include "free_running_timer.h"
#include "hal_cpu.h"
#include "machine.h"
#include "orx.h"
#include "power_reset_block.h"
#include "quarn_corectrl.h"
#include "quarn_fatal.h"
#include "quarn_host_driver.h"
#include "quarn_sys.h"
#include "quarn_sysprop.h"
#include "secure_range_block.h"
#include "system_watchdog.h"
#include "wrapper_registers.h"

namespace corectrltest {

inline std::function<void()>& Body() {
    static std::function<void()> body;
    return body;
}

inline int& InitResult() {
    static int result = -1;
    return result;
}

inline int StartupHook() {
    InitResult() = QuarnCoreCtrl_Init();
    if (Body()) {
        Body()();
    }
    return 0;
}

inline int IdleHook() {
    hal_wait_for_interrupt();
    return 0;
}

// Sets system property 5 (power collapse) as the host would.
inline void SetPowerCollapse(uint32_t enabled) {
    static QuarnHostDriver driver{};
    const uint32_t packet[] = {20, 0x10005, 1, HFI_PROPERTY_SYS_POWER_COLLAPSE, enabled};
    QuarnHostDriver_SetSysProperty(&driver, packet);
}

class Rig {
public:
    Rig() {
        power.connect_core(0, core0);
        power.connect_core(1, core1);
        SetPowerCollapse(0);
        // A failure-reason buffer, so that fatal reports leave their text.
        machine.back_region(kSfrAddress, 0x1000, "sfr");
        machine.write32(kSfrAddress, 256);
        wrapper.set(codecsim::WRAPPER_SFR_ADDRESS, kSfrAddress);
        wrapper.set(codecsim::WRAPPER_UNCACHED_START, kSfrAddress);
        wrapper.set(codecsim::WRAPPER_UNCACHED_SIZE, 0x1000);
    }

    // Boots and runs until idle, or with a duration for exactly that long (a running watchdog never lets
    // the machine go idle).
    codecsim::RunResult Boot(std::function<void()> body, uint64_t duration = 0) {
        Body() = std::move(body);
        InitResult() = -1;
        machine.boot([] {
            hal_set_vector(HalVector::Irq, orx_irq_entry);
            orx_set_startup_hook(&StartupHook);
            orx_set_idle_hook(&IdleHook);
            QuarnSys_Start(0);
        });
        return duration == 0 ? machine.run_until_idle() : machine.run_for(duration);
    }

    codecsim::CoreRegisterBlock& core(uint32_t index) { return index == 0 ? core0 : core1; }
    std::string FatalMessage() const { return quarn_fatal_record().message; }
    // The failure text of the latest fatal report (the firmware's copy of the buffer).
    std::string FailureText() const { return QuarnFatal_SfrCopy(); }
    // The text of a hardware-error report: the failure text, or the failure message where the fatal path
    // keeps no failure text.
    std::string ReportText() const { return FailureText().empty() ? FatalMessage() : FailureText(); }

    static constexpr uint32_t kSfrAddress = 0x10000000;

    codecsim::Machine machine;
    codecsim::CoreRegisterBlock core0{machine, 0};
    codecsim::CoreRegisterBlock core1{machine, 1};
    codecsim::PowerResetBlock power{machine};
    codecsim::SecureRangeBlock secure{machine};
    codecsim::SystemWatchdog watchdog{machine};
    codecsim::FreeRunningTimer timer{machine};
    codecsim::WrapperRegisters wrapper{machine};
};

} // namespace corectrltest

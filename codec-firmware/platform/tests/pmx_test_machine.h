// Boots the platform layers on the simulated processor and runs a test body as the kernel's start-up hook,
// in the idle task, before the idle loop. The body creates tasks; the run ends when every task waits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "hal_cpu.h"
#include "machine.h"
#include "orx.h"
#include "quarn_sys.h"

namespace pmxtest {

inline std::function<void()>& Body() {
    static std::function<void()> body;
    return body;
}

inline int StartupHook() {
    Body()();
    return 0;
}

inline int IdleHook() {
    hal_wait_for_interrupt();
    return 0;
}

class FirmwareRun {
public:
    codecsim::RunResult Run(std::function<void()> body) {
        Body() = std::move(body);
        machine_.boot([] {
            orx_set_startup_hook(&StartupHook);
            orx_set_idle_hook(&IdleHook);
            QuarnSys_Start(0);
        });
        return machine_.run_until_idle();
    }
    codecsim::Machine& machine() { return machine_; }

private:
    codecsim::Machine machine_;
};

// Firmware-side record of what happened, read by the test after the run.
inline std::vector<std::string>& Events() {
    static std::vector<std::string> events;
    return events;
}

} // namespace pmxtest

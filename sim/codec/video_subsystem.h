// The whole video subsystem as the host sees it: the machine, the devices an image uses besides the
// wrapper and the doorbell (power and reset, secure ranges, watchdog, free-running timer, both cores'
// register blocks, the trace port), and the host peer that boots the given reset entry. The end-to-end suites, the image
// start-up tests and codec-sim all drive the image through one of these.
#pragma once

#include <functional>

#include "core_register_block.h"
#include "free_running_timer.h"
#include "host_peer.h"
#include "machine.h"
#include "power_reset_block.h"
#include "secure_range_block.h"
#include "system_watchdog.h"
#include "trace_port.h"

namespace codecsim {

struct VideoSubsystem {
    explicit VideoSubsystem(std::function<void()> reset_entry, HostPeerConfig config = {})
        : peer(machine, std::move(reset_entry), config) {
        powerReset.connect_core(0, core0);
        powerReset.connect_core(1, core1);
    }

    // Declared in the order the devices attach to the machine.
    Machine machine;
    PowerResetBlock powerReset{machine};
    SecureRangeBlock secureRanges{machine};
    SystemWatchdog watchdog{machine};
    FreeRunningTimer timer{machine};
    CoreRegisterBlock core0{machine, 0};
    CoreRegisterBlock core1{machine, 1};
    TracePort trace{machine};
    HostPeer peer;
};

} // namespace codecsim

// The whole video subsystem as the host sees it: the machine, the devices an image uses besides the
// wrapper and the doorbell (power and reset, secure ranges, watchdog, free-running timer, both cores'
// register blocks, the trace port), the host's buffer memory, and the host peer that boots the given reset
// entry. The end-to-end suites, the image start-up tests and codec-sim all drive the image through one of
// these.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core_register_block.h"
#include "free_running_timer.h"
#include "host_buffer_region.h"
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
        for (CoreRegisterBlock* core : {&core0, &core1}) {
            core->set_window_checker([this, core](const Window& window) {
                if (std::optional<std::string> refused = hostBuffers.check_window(window.base, window.size)) {
                    return refused;
                }
                // The downscaler writes its picture (luma 0x26, chroma 0x36) into a second-output buffer
                // (in encode mode these windows are the encoder's own pictures).
                if ((window.id == 0x26 || window.id == 0x36) && !window.absent() &&
                    !core->encoding(CoreUnit::Vpp)) {
                    const std::optional<HostBufferRegion::Buffer> buffer =
                        hostBuffers.find(window.base, window.size);
                    if (buffer && buffer->kind != "output2") {
                        return std::optional<std::string>(
                            "the downscaler's window is not in a second-output buffer");
                    }
                }
                return peer.check_window(window.base, window.size);
            });
            core->set_grant_check([this](uint32_t id) { return peer.llc_granted(id); });
            const LentBufferFinder finder = [this](uint32_t address, uint64_t bytes) {
                return hostBuffers.find(address, bytes);
            };
            core->stream_engine().set_buffer_finder(finder);
            core->pixel_engine().set_buffer_finder(finder);
        }
    }

    // Engine runs of both cores in the order they started, and the violations in the order they happened.
    std::vector<EngineRun> engine_runs() const;
    std::vector<HardwareViolation> hardware_violations() const;
    // The hardware log: one line per engine run in start order (an H.265 stream-engine run followed by
    // its picture line, pictures numbered from 0), then one per violation.
    std::vector<std::string> hardware_log() const;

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
    HostBufferRegion hostBuffers{machine};
};

inline std::vector<EngineRun> VideoSubsystem::engine_runs() const {
    std::vector<EngineRun> runs = core0.runs();
    runs.insert(runs.end(), core1.runs().begin(), core1.runs().end());
    std::stable_sort(runs.begin(), runs.end(),
                     [](const EngineRun& a, const EngineRun& b) { return a.start < b.start; });
    return runs;
}

inline std::vector<HardwareViolation> VideoSubsystem::hardware_violations() const {
    std::vector<HardwareViolation> violations = core0.violations();
    violations.insert(violations.end(), core1.violations().begin(), core1.violations().end());
    std::stable_sort(violations.begin(), violations.end(),
                     [](const HardwareViolation& a, const HardwareViolation& b) { return a.time < b.time; });
    return violations;
}

inline std::vector<std::string> VideoSubsystem::hardware_log() const {
    std::vector<std::string> lines;
    uint32_t pictures = 0;
    for (const EngineRun& run : engine_runs()) {
        lines.push_back(run.line());
        if (run.h265) {
            lines.push_back(run.h265->line(pictures++));
        }
    }
    for (const HardwareViolation& violation : hardware_violations()) {
        lines.push_back(violation.line());
    }
    return lines;
}

} // namespace codecsim

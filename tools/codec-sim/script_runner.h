// Runs a host script against the booted codec firmware image: the simulated subsystem (wrapper,
// doorbell, power and reset block, secure ranges, watchdog, timer, both cores) driven by the host peer,
// and every packet the host receives printed in arrival order.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "script.h"

namespace codecsimtool {

struct RunOptions {
    bool words = false;
    // After the script: one line per engine run, then the violations of the hardware interface.
    bool hwLog = false;
    std::optional<uint32_t> hwVersion;
    std::optional<uint32_t> fuses;
    // Set through system property 1 (output mode 1) as soon as system initialisation succeeded.
    std::optional<uint32_t> debugMask;
    // Thread tracing on at start-up and the debug lines sent to the trace port too (output mode 3, all
    // levels unless a debug mask is given); every trace record is printed.
    bool tracePort = false;
};

enum class RunStatus { Completed = 0, Halted = 1, BadScript = 2 };

// Runs the statements; packets go to out, errors (naming the script line) to err.
RunStatus RunScript(const std::vector<Statement>& statements, const RunOptions& options,
                    const std::string& scriptName, std::FILE* out, std::FILE* err);

} // namespace codecsimtool

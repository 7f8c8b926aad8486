// The road of vm-sim smm: boots SecureModeCores on an SMM machine and runs a script against it, one
// statement a line (# starts a comment, numbers decimal or 0x-hex):
//   smi V          a software SMI: the boot processor writes V to the APM control port
//   hold CPU       the processor stops before it enters SMM (and at every later instruction)
//   release CPU    lets a held processor go on
//   miss CPU       SMIs never reach the processor
//   ready-to-lock  signals SMM ready-to-lock, inside the next SMI (run at once)
//   s3             an S3 resume: the S3 module's part, then SmmRestoreCpu and back
//   touch ADDR     an SMI whose handler reads the byte at ADDR
// It reports the firmware's debug and COM1 lines per processor and a line per SMI (which processors
// arrived, the BSP, late and missing ones), or with Raw the access trace. Used by vm-sim and the suites.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "smm/smm_machine.h"

namespace simvm::smm {

enum class ScriptVerb { Smi, Hold, Release, Miss, ReadyToLock, S3, Touch };

struct ScriptStatement {
    ScriptVerb Verb;
    std::uint64_t Argument = 0;
    unsigned Line = 0;
};

struct ScriptError {
    unsigned Line = 0;
    std::string Message;
};

// Parses a script; false with the first error (its line) when a statement is bad.
bool ParseSmmScript(const std::string& text, unsigned cpus, std::vector<ScriptStatement>& statements,
                    ScriptError& error);

// The built-in script: initialisation, an SMI, an SMI with a late AP, ready-to-lock, a forbidden access.
extern const char* const kDefaultSmmScript;
// The boot-services data page the machine sets aside for scripts to touch.
inline constexpr std::uint64_t kScriptBootServicesPage = 0x40000000;

enum RunResult : int { kRunDone = 0, kRunStopped = 1 };

// Boots and runs the statements, writing the report to Out. A processor that stops ends the process with
// kRunStopped after the report (the firmware cannot be unwound), unless a dead-loop handler was set.
int RunSmmScript(const SmmMachineOptions& options, const std::vector<ScriptStatement>& statements, bool raw,
                 std::FILE* out);

} // namespace simvm::smm

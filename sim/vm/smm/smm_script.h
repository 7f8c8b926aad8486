// The road of vm-sim smm: boots SecureModeCores on an SMM machine and runs a script against it, one
// statement a line (# starts a comment, numbers decimal or 0x-hex):
//   smi V          a software SMI: the boot processor writes V to the APM control port
//   hold CPU       the processor stops before it enters SMM (and at every later instruction)
//   release CPU    lets a held processor go on
//   miss CPU       SMIs never reach the processor
//   ready-to-lock  signals SMM ready-to-lock, inside the next SMI (run at once)
//   s3             an S3 resume: the S3 module's part, then SmmRestoreCpu and back
//   touch ADDR     an SMI whose handler reads the byte at ADDR
//   hotplug add APICID        a processor with that APIC ID is plugged in; the hot-plug SMI (APM value
//                             4) brings it under SMM
//   hotplug remove SELECTOR   the removal of the processor in that hot-plug slot is handed to the
//                             firmware; the hot-plug SMI removes it and ejects it at the SMI's end
//   ftw write LBA OFFSET HEX  the bytes HEX written at (LBA, OFFSET) of the flash through the SMM
//                             fault-tolerant-write protocol
//   power-cut N               the power goes at the N-th flash program or erase from here on
//   restart                   the machine and its SMM drivers start again over the same flash
//   lockbox save|restore GUID ADDR LEN   a lock-box save of LEN bytes at ADDR, or a restore into them,
//                             through DXE's SMM communication
//   mor NAME VALUE            MemoryOverwriteRequestControl or MemoryOverwriteRequestControlLock set
//                             to the byte VALUE
// A script with any of these runs on the services machine: the hot-plug register block with a slot for
// each processor it adds (processor I/O and hot-plug drivers), the parallel flash (flash block service
// and fault-tolerant writer), the lock box, the memory-overwrite lock, as its statements need them.
// It reports the firmware's debug and COM1 lines per processor and a line per SMI (which processors
// arrived, the BSP, late and missing ones), or with Raw the access trace. Used by vm-sim and the suites.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "smm/smm_machine.h"

namespace simvm::smm {

enum class ScriptVerb {
    Smi,
    Hold,
    Release,
    Miss,
    ReadyToLock,
    S3,
    Touch,
    HotplugAdd,
    HotplugRemove,
    FtwWrite,
    PowerCut,
    Restart,
    LockBoxSave,
    LockBoxRestore,
    Mor
};

struct ScriptStatement {
    ScriptVerb Verb = ScriptVerb::Smi;
    std::uint64_t Argument = 0;
    unsigned Line = 0;
    // ftw write: offset; lockbox: address and length.
    std::vector<std::uint64_t> More;
    // ftw write: the data.
    std::vector<std::uint8_t> Bytes;
    // lockbox: the box; mor: the variable's name.
    EFI_GUID Guid{};
    std::string Name;
};

struct ScriptError {
    unsigned Line = 0;
    std::string Message;
};

// Parses a script; false with the first error (its line) when a statement is bad.
bool ParseSmmScript(const std::string& text, unsigned cpus, std::vector<ScriptStatement>& statements,
                    ScriptError& error);

// The built-in script: a fault-tolerant write, one cut short by a power cut and the restart that finishes
// it, initialisation, an SMI, an SMI with a late AP, a hot-added processor, ready-to-lock, a forbidden
// access.
extern const char* const kDefaultSmmScript;
// The boot-services data page the machine sets aside for scripts to touch.
inline constexpr std::uint64_t kScriptBootServicesPage = 0x40000000;

enum RunResult : int { kRunDone = 0, kRunStopped = 1 };

// Boots and runs the statements, writing the report to Out. A processor that stops ends the process with
// kRunStopped after the report (the firmware cannot be unwound), unless a dead-loop handler was set.
// FlashFile: the variable volume's file (empty: a scratch file of the run, removed at its end).
int RunSmmScript(const SmmMachineOptions& options, const std::vector<ScriptStatement>& statements, bool raw,
                 std::FILE* out, const std::filesystem::path& flash_file = {});

} // namespace simvm::smm

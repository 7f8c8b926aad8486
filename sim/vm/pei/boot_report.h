// What a PEI boot leaves for its observer: the debug console, the status codes, the dispatch record, the
// calls of the SEC stand-in's platform PPIs, the HOB list at the DXE IPL and why the boot ended. The runner
// fills it from the boot's child process; people read it as text, programs as JSON.
#pragma once

#include "Base.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace simvm::pei {

enum class BootResult {
    DxeIpl,       // the core called the DXE IPL, which ended the boot
    WakingVector, // an S3 resume entered the operating system's waking vector, whose stand-in ended the boot
    Stopped,      // the firmware stopped: an assertion or a dead loop
    Crashed,      // the boot process died (a signal or a sanitizer report)
    Timeout,      // the boot ran past the runner's time limit
};

struct StatusCodeEntry {
    std::uint32_t type = 0;
    std::uint32_t value = 0;
    std::uint32_t instance = 0;
    std::optional<GUID> caller;
    std::optional<GUID> data_type;
    std::vector<std::uint8_t> data; // after the data header
};

// One run of a PEIM (or processing of a volume image file): in temporary RAM or permanent memory, where
// its image was and how it ended.
struct DispatchEntry {
    unsigned order = 0;
    GUID file{};
    std::string name;          // its UI name, or the GUID
    std::uint64_t handle = 0;  // the file handle
    std::uint64_t image = 0;   // where its image was loaded (0: not known)
    std::uint64_t entry = 0;   // its entry point (0: not known)
    std::string where;         // "volume" (in place), "memory" (copied to permanent memory), "module" (a
                               // shared-object module's own copy), "" when not known
    bool after_memory = false; // dispatched once permanent memory was in use
    std::string how;           // "dispatch", "shadow" (the second call in permanent memory)
    // How it ended: "returned" (its end progress code came), "refused" (loaded but not entered: the
    // security stand-in refused or deferred it, or an assertion followed its shadow load), "called" (a
    // shadow call, which no codes bracket), "stopped" (the boot ended inside it). The core's own refusal
    // of a signed image without a security PPI shows no more than its codes, so it reads "returned".
    std::string result;
};

// A call of one of the platform's PPIs that the SEC stand-in installs.
struct PlatformCall {
    std::string ppi; // "TemporaryRamMigration", "TemporaryRamDone", "ResetSystem", "ResetSystem2",
                     // "Security", "Decompress", "ExtractSection", "LoadFile", "DxeIpl"; on an S3 resume
                     // "BootScriptExecutor", "BootScript" (kind, width, address, value) and "WakingVector"
                     // (mode bits, vector, stack, code segment, paging)
    std::vector<std::uint64_t> arguments;
};

struct HobEntry {
    std::uint64_t address = 0;
    std::uint16_t type = 0;
    std::uint16_t length = 0;
    std::vector<std::uint8_t> bytes; // the whole HOB
};

// What the test PEIMs recorded (one GUID HOB each).
struct PeimRecord {
    std::uint32_t kind = 0;
    std::uint32_t call = 0;
    std::uint64_t file = 0;
    std::uint64_t entry = 0;
    std::uint64_t services = 0;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    GUID guid{};
};

struct BootReport {
    BootResult result = BootResult::Crashed;
    std::string stop_reason;             // "assertion", "dead loop", the signal, ...
    std::string stop_module;             // the module that stopped
    std::vector<std::string> assertions; // every ASSERT line, in order
    std::string console;                 // the debug console (its CR LF line ends as LF)
    std::vector<StatusCodeEntry> status_codes;
    std::vector<DispatchEntry> dispatch;
    std::vector<PlatformCall> platform_calls;
    std::vector<HobEntry> hobs; // the HOB list the DXE IPL received
    std::uint64_t hob_list = 0;
    std::vector<PeimRecord> records;
    int exit_status = -1;

    [[nodiscard]] std::vector<PeimRecord> RecordsOf(std::uint32_t kind) const;
    [[nodiscard]] std::vector<const StatusCodeEntry*> CodesWithValue(std::uint32_t value) const;
    [[nodiscard]] std::vector<const PlatformCall*> CallsOf(const std::string& ppi) const;
    [[nodiscard]] std::vector<const HobEntry*> HobsOfType(std::uint16_t type) const;
    [[nodiscard]] bool ConsoleHas(const std::string& text) const {
        return console.find(text) != std::string::npos;
    }
};

// The report for people: console, dispatch, migration and shadowing, status codes, the HOB list, the end.
std::string ReportText(const BootReport& report);
// The same as one JSON object.
std::string ReportJson(const BootReport& report);
// Decodes one HOB for the listings ("phase hand-off, boot mode 0, ...").
std::string HobDescription(const HobEntry& hob);
std::string BootResultName(BootResult result);
// The records of the test PEIMs among the HOBs (GUID HOBs named kTestRecordHobGuid).
std::vector<PeimRecord> RecordsFromHobs(const std::vector<HobEntry>& hobs);

} // namespace simvm::pei

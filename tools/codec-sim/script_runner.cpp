#include "script_runner.h"

#include <memory>

#include "arrival_order.h"
#include "host_peer.h"
#include "machine.h"
#include "packet_format.h"
#include "quarn_hfi_packet.h"
#include "quarn_start.h"
#include "trace_format.h"
#include "video_subsystem.h"
#include "wrapper_registers.h"

namespace codecsimtool {

namespace {

using codecsim::RunResult;

constexpr uint32_t SYS_INIT_DONE = 0x20001;
constexpr uint32_t SET_SYS_PROPERTY = 0x10005;
constexpr uint32_t DEBUG_PROPERTY = 1;
constexpr uint32_t DEBUG_OUTPUT_QUEUE = 1;
constexpr uint32_t DEBUG_OUTPUT_TRACE = 2;
constexpr uint32_t DEBUG_ALL_LEVELS = 0x3F;
constexpr uint32_t THREAD_TRACING_ON = 1;
// Virtual time one statement may run the firmware. A command is served well within it (its longest
// timer runs out after about 50 ms); a firmware that spins for ever (a refused window) is left spinning
// when it runs out, and the script goes on.
constexpr uint64_t RUN_LIMIT_NS = 250'000'000;

// The script host's queues. Its command queue holds the largest packet the host interface accepts
// (HFI_MAX_PACKET_WORDS, 4096 bytes) beside the word a ring always keeps free, and as much again for
// commands queued behind it.
codecsim::HostPeerConfig ScriptHostConfig() {
    codecsim::HostPeerConfig config;
    config.command_words = 2 * HFI_MAX_PACKET_WORDS;
    return config;
}

class Runner {
public:
    Runner(const RunOptions& options, const std::string& scriptName, std::FILE* out, std::FILE* err)
        : options_(options), scriptName_(scriptName), out_(out), err_(err) {
        if (options.hwVersion) {
            sim_.powerReset.set_version(*options.hwVersion);
        }
        if (options.fuses) {
            sim_.powerReset.set_fuses(*options.fuses);
        }
        if (options.tracePort) {
            sim_.peer.set_register(codecsim::WRAPPER_BASE + codecsim::WRAPPER_DRIVER_CONFIG,
                                   THREAD_TRACING_ON);
            if (!options_.debugMask) {
                options_.debugMask = DEBUG_ALL_LEVELS;
            }
        }
    }

    RunStatus Run(const std::vector<Statement>& statements) {
        for (const Statement& statement : statements) {
            const std::optional<RunStatus> stop = Execute(statement);
            Print();
            if (stop) {
                return Finish(*stop);
            }
            if (sim_.machine.halted()) {
                return Finish(RunStatus::Halted);
            }
        }
        return Finish(RunStatus::Completed);
    }

private:
    // Returns a status when the run must stop.
    std::optional<RunStatus> Execute(const Statement& s) {
        codecsim::HostPeer& peer = sim_.peer;
        switch (s.kind) {
        case StatementKind::Reg:
            SetRegister(s.words[0], s.words[1]);
            return std::nullopt;
        case StatementKind::Boot:
            return Settle(s, Boot());
        case StatementKind::Send:
            if (auto stop = EnsureBooted(s)) {
                return stop;
            }
            if (!peer.queue_command(s.words)) {
                // The firmware frees room as it serves the queue; give it the chance once.
                if (auto stop = Settle(s, peer.run(RUN_LIMIT_NS))) {
                    return stop;
                }
                if (!peer.queue_command(s.words)) {
                    return ScriptFault(s, "the command queue is full");
                }
            }
            peer.ring_doorbell();
            return Settle(s, peer.run(RUN_LIMIT_NS));
        case StatementKind::Queue:
            if (auto stop = EnsureBooted(s)) {
                return stop;
            }
            if (!peer.queue_command(s.words)) {
                return ScriptFault(s, "the command queue is full");
            }
            return std::nullopt;
        case StatementKind::Doorbell:
            if (auto stop = EnsureBooted(s)) {
                return stop;
            }
            peer.ring_doorbell();
            return std::nullopt;
        case StatementKind::Run:
            if (auto stop = EnsureBooted(s)) {
                return stop;
            }
            return Settle(s, peer.run(RUN_LIMIT_NS));
        case StatementKind::HostStopReading:
            peer.stop_reading();
            return std::nullopt;
        case StatementKind::HostRead:
            peer.resume_reading();
            return std::nullopt;
        case StatementKind::Collapse:
            if (!booted_ || !peer.power_collapse()) {
                return ScriptFault(s,
                                   "the firmware is not ready for a power collapse (send the power-collapse "
                                   "preparation 0x10002 first)");
            }
            return Settle(s, peer.run(RUN_LIMIT_NS));
        }
        return std::nullopt;
    }

    void SetRegister(uint32_t address, uint32_t value) {
        // The version and fuse words are read-only for the firmware; the host's setting is the hardware's.
        if (address == codecsim::POWER_RESET_BASE + codecsim::POWER_RESET_VERSION) {
            sim_.powerReset.set_version(value);
        } else if (address == codecsim::POWER_RESET_BASE + codecsim::POWER_RESET_FUSES) {
            sim_.powerReset.set_fuses(value);
        } else {
            sim_.peer.set_register(address, value);
        }
    }

    // Release and run until idle. The host lays out its queues (queues ready, doorbell) when it writes
    // its first command, so a script can watch what the firmware does before they are ready.
    RunResult Boot() {
        booted_ = true;
        return sim_.peer.release(RUN_LIMIT_NS);
    }

    std::optional<RunStatus> EnsureBooted(const Statement& s) {
        if (booted_) {
            return std::nullopt;
        }
        return Settle(s, Boot());
    }

    std::optional<RunStatus> Settle(const Statement& s, RunResult result) {
        switch (result) {
        case RunResult::Idle:
            return std::nullopt;
        case RunResult::Halted:
            return RunStatus::Halted;
        case RunResult::TimeLimit:
            // Not the script's fault and no halt: the firmware goes on with the next statement.
            std::fprintf(err_, "%s:%d: note: the firmware is still busy after %llu ms (status 0x%x)\n",
                         scriptName_.c_str(), s.line,
                         static_cast<unsigned long long>(RUN_LIMIT_NS / 1'000'000), sim_.peer.status());
            return std::nullopt;
        case RunResult::NotBooted:
            return ScriptFault(s, "nothing to run");
        }
        return std::nullopt;
    }

    RunStatus ScriptFault(const Statement& s, const std::string& message) {
        std::fprintf(err_, "%s:%d: %s\n", scriptName_.c_str(), s.line, message.c_str());
        return RunStatus::BadScript;
    }

    // Adds the trace port's records that arrived since the last call to what Print shows.
    void AddTraceRecords(ArrivalOrder& arrived) {
        for (const codecsim::TraceRecord& record : sim_.trace.capture.take_records()) {
            arrived.add(record.arrival, FormatTraceRecord(record));
        }
    }

    // Prints what arrived since the last call, in arrival order; sets the debug mask after the first
    // successful system initialisation, as a host that wants the log does.
    void Print() {
        ArrivalOrder arrived;
        for (const codecsim::HostPacket& packet : sim_.peer.take_received()) {
            arrived.add(packet.arrival, options_.words ? FormatWords(packet) : FormatDecoded(packet));
            if (packet.queue == codecsim::HostPacket::Queue::Message && packet.type() == SYS_INIT_DONE &&
                packet.word(2) == 0 && options_.debugMask && !debugMaskSet_) {
                debugMaskSet_ = true;
                pendingDebugMask_ = true;
            }
        }
        AddTraceRecords(arrived);
        for (const std::string& line : arrived.take()) {
            std::fprintf(out_, "%s\n", line.c_str());
        }
        if (pendingDebugMask_ && !sim_.machine.halted()) {
            pendingDebugMask_ = false;
            const uint32_t mode = DEBUG_OUTPUT_QUEUE | (options_.tracePort ? DEBUG_OUTPUT_TRACE : 0);
            if (sim_.peer.queue_command(
                    {24, SET_SYS_PROPERTY, 1, DEBUG_PROPERTY, *options_.debugMask, mode})) {
                sim_.peer.ring_doorbell();
                (void)sim_.peer.run(RUN_LIMIT_NS);
                Print();
            }
        }
    }

    void PrintHardwareLog() {
        if (!options_.hwLog) {
            return;
        }
        for (const std::string& line : sim_.hardware_log()) {
            std::fprintf(out_, "%s\n", line.c_str());
        }
    }

    RunStatus Finish(RunStatus status) {
        if (status == RunStatus::Halted || sim_.machine.halted()) {
            Print();
            PrintHardwareLog();
            std::string reason = sim_.peer.failure_reason();
            if (!reason.empty() && reason.back() != '\n') {
                reason.push_back('\n');
            }
            std::fprintf(out_, "halted\n%s", reason.c_str());
            return RunStatus::Halted;
        }
        if (status != RunStatus::BadScript) {
            PrintHardwareLog();
        }
        return status;
    }

    RunOptions options_;
    std::string scriptName_;
    std::FILE* out_;
    std::FILE* err_;
    // The subsystem as the host sees it: the image booted from its reset vector.
    codecsim::VideoSubsystem sim_{&QuarnStart_ImageReset, ScriptHostConfig()};
    bool booted_ = false;
    bool debugMaskSet_ = false;
    bool pendingDebugMask_ = false;
};

} // namespace

RunStatus RunScript(const std::vector<Statement>& statements, const RunOptions& options,
                    const std::string& scriptName, std::FILE* out, std::FILE* err) {
    auto runner = std::make_unique<Runner>(options, scriptName, out, err);
    return runner->Run(statements);
}

} // namespace codecsimtool

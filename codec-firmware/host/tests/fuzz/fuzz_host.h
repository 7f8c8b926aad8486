// The codec firmware image booted from its reset vector and driven by the host peer with fuzzed input. The
// codec front ends and the host-parsed layer are not part of the image yet: minimal stand-ins accept what
// the host driver hands them, so that session commands and host-parsed packets run the real dispatch.
//
// A firmware fatal stop is an answer the firmware may give to bad input; a simulator error (an access to
// memory the firmware does not have, a context switch to nowhere, ...) is a fault, reported as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "host_peer.h"
#include "machine.h"
#include "quarn_dx_layer.h"
#include "quarn_frontend_table.h"
#include "quarn_session.h"
#include "quarn_start.h"
#include "video_subsystem.h"

namespace codecfuzz {

using Words = std::vector<uint32_t>;

// Reads the input from its start: bytes, little-endian words, and zeros once it is used up.
class InputReader {
public:
    explicit InputReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    bool empty() const { return at_ >= bytes_.size(); }
    uint8_t byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    uint32_t word() {
        uint32_t value = 0;
        for (int shift = 0; shift < 32; shift += 8) {
            value |= static_cast<uint32_t>(byte()) << shift;
        }
        return value;
    }
    // A packet: a count byte (at least the two framing words), then the words; word 0, the size, is
    // written as given.
    Words packet() {
        const uint8_t count = byte();
        Words words(count < 2 ? 2u : count);
        for (uint32_t& word : words) {
            word = this->word();
        }
        return words;
    }

private:
    std::span<const uint8_t> bytes_;
    std::size_t at_ = 0;
};

namespace standins {

struct Session {
    uint32_t id;
};
inline Session g_sessions[16];

inline uint32_t Accept(void*, const uint32_t*) {
    return 0;
}
inline uint32_t Close(void*) {
    return 0;
}
inline const SessionOps kOps = {Accept, Accept, Accept, Accept, Accept, Accept, Accept,
                                Accept, Accept, Accept, Accept, Accept, Accept, Accept,
                                Accept, Close,  Accept, Close,  Accept};

inline uint32_t Create(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t) {
    Session* session = &g_sessions[slot % 16];
    session->id = sessionId;
    QuarnSession_Bind(session, &kOps, binding, sessionId);
    return 1;
}

inline uint32_t g_contexts[2];
inline int CreateContext(uint32_t core, QuarnDxRecord* record, uint32_t feedback) {
    record->context = &g_contexts[core & 1];
    return feedback == 1 ? 1 : 0;
}
inline void ProcessCommand(void*, void*, const uint32_t*) {}
inline int QueueCommand(void*, const uint32_t*) {
    return 1;
}
inline const QuarnDxLayer kLayer = {CreateContext, ProcessCommand, QueueCommand};

} // namespace standins

class FuzzHost : public codecsim::VideoSubsystem {
public:
    // Limit of each run in virtual time: a command takes microseconds; a firmware told to spin in its idle
    // loop (a debug setting the host may send) runs to the limit, so the limit keeps such inputs fast.
    static constexpr uint64_t kRunLimitNs = 2'000'000;

    FuzzHost() : VideoSubsystem(&QuarnStart_ImageReset) {
        for (uint32_t frontEnd = 0; frontEnd < static_cast<uint32_t>(QuarnFrontEnd::Count); ++frontEnd) {
            QuarnFrontEnd_SetCreate(static_cast<QuarnFrontEnd>(frontEnd), standins::Create);
        }
        QuarnDxLayer_Install(&standins::kLayer);
    }

    // Release and queue set-up; false when the firmware stopped.
    bool Boot() {
        if (!Check(peer.release(kRunLimitNs))) {
            return false;
        }
        peer.setup_queues();
        return Check(peer.run(kRunLimitNs));
    }
    // Writes one packet (when it fits), rings and runs; false when the firmware stopped.
    bool Send(const Words& words) {
        peer.queue_command(words);
        peer.ring_doorbell();
        return Run();
    }
    bool Run() { return Check(peer.run(kRunLimitNs)); }

private:
    bool Check(codecsim::RunResult result) {
        peer.take_received();
        if (result != codecsim::RunResult::Halted) {
            return true;
        }
        const std::string& reason = machine.halt_report().reason;
        if (reason.rfind("simulator error", 0) == 0) {
            std::fprintf(stderr, "fuzz: %s (task %s)\n", reason.c_str(), machine.halt_report().task.c_str());
            std::abort();
        }
        return false; // the firmware's own fatal stop
    }
};

} // namespace codecfuzz

// Decoder command packets from the host into one H.264 decode session through the host peer: buffer
// commands (set and release, with their types, sizes, counts and addresses, and the reply flag), empty-
// and fill-buffer commands, flushes and the session's lifecycle commands, sent through the host queues to
// a session that the host has opened, given its internal buffers, loaded or started.
//
// Input: byte 0 picks the stage (bits 0-1); then packets in the form of the host command target (a count
// byte and that many little-endian words, the size word written as given). Word 2 becomes the session's
// id, so that every packet reaches the session; system commands other than session creation and end are
// left out (they never reach a session, and some stop the firmware on purpose). A firmware stop or a hang
// is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz_host.h"
#include "h264_session_host.h"

namespace {

constexpr int kMaxPackets = 48;

enum class Stage : uint8_t { Open, Buffered, Loaded, Executing };

// System commands are 0x10000 to 0x10fff; session commands lie above.
bool ReachesASession(uint32_t command) {
    return (command & 0xFFFFF000u) != 0x10000u || command == codecsim::hfi::SESSION_INIT ||
           command == codecsim::hfi::SESSION_END;
}

bool Prepare(h264host::H264SessionHost& rig, Stage stage) {
    switch (stage) {
    case Stage::Open:
        return rig.Open();
    case Stage::Buffered:
        if (!rig.Open()) {
            return false;
        }
        rig.GiveInternalBuffers();
        return true;
    case Stage::Loaded:
        return rig.ToIdle();
    case Stage::Executing:
        return rig.ToExecuting();
    }
    return false;
}

void Expect(h264host::H264SessionHost& rig, codecsim::RunResult result) {
    if (result != codecsim::RunResult::Idle) {
        std::fprintf(stderr, "decoder command fuzz: a command ended %s (%s)\n", codecsim::to_string(result),
                     rig.Halt().c_str());
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::InputReader input({data, size});
    const uint8_t choice = input.byte();
    h264host::H264SessionHost rig;
    if (!rig.Boot() || !Prepare(rig, static_cast<Stage>(choice & 3))) {
        return 0;
    }
    for (int packet = 0; packet < kMaxPackets && !input.empty(); ++packet) {
        codecfuzz::Words words = input.packet();
        if (words.size() > 2) {
            words[2] = h264host::kSessionId;
        }
        if (ReachesASession(words[1])) {
            Expect(rig, rig.host->send(words));
        }
    }
    return 0;
}

// Encoder command packets from the host into one encode session: set-property with its payloads, buffer
// registration and release, empty- and fill-buffer commands, flushes, syncs and the lifecycle commands,
// sent through the host queues to a session that the host has opened, configured, loaded or started.
//
// Input: byte 0 picks the codec (bits 0-1) and the stage (bits 2-3); then packets in the form of the host
// command target (a count byte and that many little-endian words, the size word written as given). Word 2
// becomes the session's id, so that every packet reaches the session; system commands other than session
// creation and end are left out (they never reach a session, and some stop the firmware on purpose).
#include <cstddef>
#include <cstdint>

#include "encode_session_rig.h"
#include "fuzz_host.h"

namespace {

constexpr int kMaxPackets = 48;

// System commands are 0x10000 to 0x10fff; session commands lie above.
bool ReachesASession(uint32_t command) {
    return (command & 0xFFFFF000u) != 0x10000u || command == encodefuzz::venc::CMD_SESSION_INIT ||
           command == encodefuzz::venc::CMD_SESSION_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::InputReader input({data, size});
    const uint8_t choice = input.byte();
    encodefuzz::Rig rig;
    if (!rig.Prepare(encodefuzz::kCodecs[choice & 3], static_cast<encodefuzz::Stage>((choice >> 2) & 3))) {
        return 0;
    }
    for (int packet = 0; packet < kMaxPackets && !input.empty(); ++packet) {
        encodefuzz::Words words = input.packet();
        if (words.size() > 2) {
            words[2] = encodefuzz::kSession;
        }
        if (ReachesASession(words[1])) {
            (void)rig.Send(words);
        }
    }
    return 0;
}

// Decoder command packets from the host into one VP8 or VP9 decode session through the host peer: above
// all set-buffers and release-buffers of the bin buffer, internal scratch and persist (types, sizes,
// counts and addresses), and the other session commands, sent to a session that the host has opened and
// sized, or also given its internal buffers and loaded.
//
// Input: byte 0 picks the codec (bit 0) and the stage (bit 1); then packets in the form of the host
// command target (a count byte and that many little-endian words, the size word written as given). Word 2
// becomes the session's id; system commands other than session end are left out. A firmware stop or a
// hang is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "fuzz_host.h"
#include "host_peer_decoder.h"
#include "quarn_start.h"
#include "video_subsystem.h"

namespace {

constexpr int kMaxPackets = 48;
constexpr uint32_t kSessionId = 0x61;

class VpxHost : public codecsim::VideoSubsystem {
public:
    VpxHost() : VideoSubsystem(&QuarnStart_ImageReset) {}

    bool Open(uint32_t codec) {
        if (peer.release() != codecsim::RunResult::Idle) {
            return false;
        }
        peer.setup_queues();
        if (peer.run() != codecsim::RunResult::Idle) {
            return false;
        }
        peer.send({12, 0x10001, 1});
        peer.send({24, 0x10005, 1, 1, 0x3F, 1});
        peer.take_received();
        host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId, codec);
        if (host->open() != 0) {
            return false;
        }
        host->set_property(0x1003, {2, 0x8002});
        host->set_property(0x1001, {1, 320, 240});
        return !machine.halted();
    }

    bool Load() {
        const std::optional<std::vector<codecsim::DecoderHostSession::Requirement>> records =
            host->buffer_requirements();
        if (!records) {
            return false;
        }
        for (uint32_t type : {2u, 5u, 6u, 7u}) {
            const auto* record = codecsim::DecoderHostSession::find_requirement(*records, type);
            if (record == nullptr) {
                return false;
            }
            if (type == 2) {
                host->set_property(0x20100C, {2, record->size});
            } else {
                host->set_buffers(type, record->size, 1);
            }
        }
        host->load_resources();
        return !machine.halted();
    }

    std::unique_ptr<codecsim::DecoderHostSession> host;
};

bool ReachesTheSession(uint32_t command) {
    return (command & 0xFFFFF000u) != 0x10000u || command == codecsim::hfi::SESSION_END;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::InputReader input({data, size});
    const uint8_t choice = input.byte();
    VpxHost rig;
    if (!rig.Open((choice & 1) != 0 ? 0x4000 : 0x1000) || ((choice & 2) != 0 && !rig.Load())) {
        return 0;
    }
    for (int packet = 0; packet < kMaxPackets && !input.empty(); ++packet) {
        codecfuzz::Words words = input.packet();
        if (words.size() > 2) {
            words[2] = kSessionId;
        }
        if (words.size() > 1 && ReachesTheSession(words[1])) {
            const codecsim::RunResult result = rig.host->send(words);
            if (result != codecsim::RunResult::Idle) {
                std::fprintf(stderr, "vpx command fuzz: a command ended %s\n", codecsim::to_string(result));
                std::abort();
            }
        }
    }
    return 0;
}

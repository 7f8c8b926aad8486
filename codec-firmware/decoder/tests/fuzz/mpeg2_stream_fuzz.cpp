// MPEG-1/MPEG-2 bitstreams from the host into one decode session through the host peer: the input is cut
// into pictures as a host driver cuts it and played through the decoding road (requirements, persistent
// buffer, load, start, outputs, sequence changes, end of stream), so that the header parser, the picture
// start, the engine programming and the reverse path see every byte. Byte 0 picks the codec (bit 0:
// MPEG-1) and the output order (bit 1: decode order); the rest is the stream. A firmware stop or an engine
// window outside the host's buffers is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "host_decode_driver.h"
#include "mpeg2_splitter.h"
#include "quarn_start.h"
#include "video_subsystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const uint8_t choice = data[0];
    const std::vector<uint8_t> stream(data + 1, data + size);
    codecsim::VideoSubsystem sim(&QuarnStart_ImageReset);
    if (sim.peer.release() != codecsim::RunResult::Idle) {
        return 0;
    }
    sim.peer.setup_queues();
    (void)sim.peer.run();
    sim.peer.send({12, 0x10001, 1});
    codecsim::DecoderHostSession session(sim.peer, sim.hostBuffers, 0x53, (choice & 1) != 0 ? 0x8 : 0x10);
    if (session.open() != 0) {
        return 0;
    }
    session.set_property(0x1003, {2, 0x8002});
    if ((choice & 2) != 0) {
        session.set_property(0x1203005, {0x1000002});
    }
    codecsim::HostDecodeSettings settings;
    for (std::vector<uint8_t>& picture : codecsim::Mpeg2Pictures(stream)) {
        settings.inputs.push_back({std::move(picture), 0});
    }
    settings.announceBufferSize = true;
    settings.runLimitNs = 200'000'000;
    codecsim::HostDecodeDriver driver(session, std::move(settings));
    (void)driver.run();
    if (sim.machine.halted()) {
        std::fprintf(stderr, "mpeg2 stream fuzz: the firmware stopped: %s\n",
                     sim.peer.failure_reason().c_str());
        std::abort();
    }
    for (const codecsim::HardwareViolation& violation : sim.hardware_violations()) {
        std::fprintf(stderr, "mpeg2 stream fuzz: %s\n", violation.line().c_str());
        std::abort();
    }
    return 0;
}

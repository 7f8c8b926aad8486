// Queue headers and indices rewritten by the host between packets. After system initialisation in
// interrupt mode, the input is a list of steps: a step byte chooses a packet to send (count byte and
// words), a header word to overwrite (queue byte, word byte, value), a doorbell and run, or reading
// stopped or resumed.
#include "fuzz_host.h"

namespace {

constexpr std::size_t kMaxSteps = 64;
constexpr uint32_t kHeaderWords = codecsim::HostPeer::HEADER_BYTES / 4;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::InputReader input({data, size});
    codecfuzz::FuzzHost host;
    if (!host.Boot() || !host.Send({12, 0x10001, 1})) {
        return 0;
    }
    for (std::size_t steps = 0; steps < kMaxSteps && !input.empty(); ++steps) {
        bool running = true;
        switch (input.byte() % 4) {
        case 0:
            running = host.Send(input.packet());
            break;
        case 1: {
            const uint32_t queue = input.byte() % 3;
            const uint32_t word = input.byte() % kHeaderWords;
            host.peer.corrupt_header(queue, word, input.word());
            break;
        }
        case 2:
            host.peer.ring_doorbell();
            running = host.Run();
            break;
        default:
            if (host.peer.reading()) {
                host.peer.stop_reading();
            } else {
                host.peer.resume_reading();
            }
            running = host.Run();
            break;
        }
        if (!running) {
            break;
        }
    }
    return 0;
}

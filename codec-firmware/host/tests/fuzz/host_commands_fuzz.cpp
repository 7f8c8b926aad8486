// Command packets from the host into the host-driver task, through the host peer and the command queue.
// Input: a mode byte (even: system initialisation in interrupt mode 1; odd: host-parsed mode 2), then
// packets, each a count byte and that many little-endian words. Sizes are written as given.
#include "fuzz_host.h"

namespace {

constexpr std::size_t kMaxPackets = 48;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::InputReader input({data, size});
    const uint32_t mode = (input.byte() & 1) != 0 ? 2u : 1u;
    codecfuzz::FuzzHost host;
    if (!host.Boot() || !host.Send({12, 0x10001, mode})) {
        return 0;
    }
    for (std::size_t packets = 0; packets < kMaxPackets && !input.empty(); ++packets) {
        if (!host.Send(input.packet())) {
            break;
        }
    }
    return 0;
}

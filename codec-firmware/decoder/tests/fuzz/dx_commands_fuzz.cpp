// Command packets from the host into the host-parsed command layer: system initialisation in host-parsed
// mode, then packets in the form of the host command target (a count byte and that many little-endian
// words, the size word written as given), carried through the host driver, the layer's routing, its
// forward task and its reverse task. Byte 0 picks the hardware (odd: the one that routes the encoder
// through the layer too). Host input never stops the layer: a firmware stop is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "dx_context.h"
#include "fuzz_host.h"
#include "quarn_hwver.h"

namespace {

constexpr int kMaxPackets = 48;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    codecfuzz::InputReader input({data, size});
    const bool bothContexts = (input.byte() & 1) != 0;
    codecfuzz::FuzzHost host;
    dx_InstallLayer();
    if (bothContexts) {
        host.powerReset.set_version(QUARN_HW_FAMILY | QUARN_HW_STEP_11);
    }
    if (!host.Boot() || !host.Send({12, 0x10001, 2})) {
        std::fprintf(stderr, "fuzz: host-parsed mode did not start\n");
        std::abort();
    }
    for (int packets = 0; packets < kMaxPackets && !input.empty(); ++packets) {
        if (!host.Send(input.packet())) {
            std::fprintf(stderr, "fuzz: the firmware stopped on host input\n");
            std::abort();
        }
    }
    return 0;
}

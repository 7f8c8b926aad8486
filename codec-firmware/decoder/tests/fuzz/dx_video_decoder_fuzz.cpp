// Session property and set-buffers packets from the host into the common host-parsed decoder instance,
// run in a firmware task of the simulated processor. Byte 0 picks the codec; then packets in the form of
// the host command target (a count byte and that many little-endian words), each held in a buffer exactly
// as long as its size word says (at most 2,048 bytes, as the command queue guarantees), so a read past
// the size is caught. Word 1 odd: set buffers, even: set property. The instance's output list must stay
// within its array.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "dx_commands.h"
#include "dx_video_decoder.h"
#include "fuzz_host.h"
#include "task_log_rig.h"

namespace {

constexpr int kMaxPackets = 32;
constexpr uint32_t kMaxPacketWords = 512;
constexpr uint32_t kCodecs[] = {DX_CODEC_H264, DX_CODEC_VP8, DX_CODEC_H265, DX_CODEC_VP9};

std::span<const uint8_t> g_input;

void Run() {
    codecfuzz::InputReader input(g_input);
    DxDecInstance* instance = dx_vDec_CreateInstance(1, kCodecs[input.byte() % 4]);
    if (instance == nullptr) {
        std::abort();
    }
    for (int packets = 0; packets < kMaxPackets && !input.empty(); ++packets) {
        codecfuzz::Words words = input.packet();
        const uint32_t size = words[0] % (kMaxPacketWords * 4 + 1);
        std::vector<uint32_t> packet(size / 4 < 2 ? 2 : size / 4);
        for (std::size_t i = 0; i < packet.size() && i < words.size(); ++i) {
            packet[i] = words[i];
        }
        packet[0] = static_cast<uint32_t>(packet.size() * 4);
        if ((packet[1] & 1) != 0) {
            (void)dx_vDec_SessionSetBuffers(instance, packet.data());
        } else {
            (void)dx_vDec_SessionSetProperty(instance, packet.data());
        }
        if (instance->outputCount > instance->outputCapacity) {
            std::fprintf(stderr, "fuzz: %u output buffers in an array of %u\n",
                         static_cast<unsigned>(instance->outputCount),
                         static_cast<unsigned>(instance->outputCapacity));
            std::abort();
        }
    }
    (void)dx_vDec_DestroyInstance(instance);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_input = {data, size};
    tasklogtest::TaskLogRig rig;
    if (rig.Run(Run) != codecsim::RunResult::Idle) {
        std::fprintf(stderr, "fuzz: the firmware stopped\n");
        std::abort();
    }
    return 0;
}

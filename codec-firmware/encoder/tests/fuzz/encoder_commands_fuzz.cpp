// Encoder command packets from the host into one encode session: set-property with its payloads, buffer
// registration and release, empty- and fill-buffer commands, flushes, syncs and the lifecycle commands,
// sent through the host queues to a session that the host has opened, configured, loaded or started.
//
// Input: byte 0 picks the codec (bits 0-1) and the stage (bits 2-3); then packets, each a 16-bit
// little-endian byte length followed by that many bytes (words little-endian, the last one zero-padded).
// Word 0 becomes the packet's length and word 2 the session's id, so that every packet reaches the session.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encode_session_rig.h"

namespace {

constexpr std::size_t kMaxPacketBytes = 4096;
constexpr int kMaxPackets = 48;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    encodefuzz::Rig rig;
    const uint32_t codec = encodefuzz::kCodecs[data[0] & 3];
    if (!rig.Prepare(codec, static_cast<encodefuzz::Stage>((data[0] >> 2) & 3))) {
        return 0;
    }
    std::size_t at = 1;
    for (int packet = 0; packet < kMaxPackets && at + 2 <= size; ++packet) {
        std::size_t bytes = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        bytes = bytes > size - at ? size - at : bytes;
        bytes = bytes > kMaxPacketBytes ? kMaxPacketBytes : bytes;
        encodefuzz::Words words((bytes + 3) / 4 < 3 ? 3 : (bytes + 3) / 4, 0);
        std::memcpy(words.data(), data + at, bytes);
        at += bytes;
        words[0] = static_cast<uint32_t>(4 * words.size());
        words[2] = encodefuzz::kSession;
        (void)rig.Send(words);
    }
    return 0;
}

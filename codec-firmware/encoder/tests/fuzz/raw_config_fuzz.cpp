// The raw configuration block a host names with property 0x2005012 instead of the separate properties:
// the configuration load that reads it (its rules, the mappings and corrections), the buffer sizes it
// leads to, and load resources with the carving of the scratch buffers the session asked for.
//
// Input: byte 0 picks the codec (bits 0-1) and whether the session is started after loading (bit 2); the
// rest is XORed over the block a configured 320x240 session would give, so an empty rest is a sound block
// and every block is reachable.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "encode_session_rig.h"
#include "quarn_venc_tuning.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    encodefuzz::Rig rig;
    const uint32_t codec = encodefuzz::kCodecs[data[0] & 3];
    if (!rig.Prepare(codec, encodefuzz::Stage::Configured)) {
        return 0;
    }
    (void)rig.Send(encodefuzz::venc::GetProperty(encodefuzz::kSession, {0x202001}));
    // The session's corrected host settings are the sound block.
    const QuarnVencSession* session = encodefuzz::Rig::Session();
    if (session == nullptr) {
        return 0;
    }
    VencRawConfig block;
    std::memcpy(&block.prefix, static_cast<const VencConfigPrefix*>(&session->settings), sizeof block.prefix);
    block.tuning = session->settings.tuning;
    auto* bytes = reinterpret_cast<uint8_t*>(&block);
    for (std::size_t i = 1; i < size && i - 1 < sizeof block; ++i) {
        bytes[i - 1] ^= data[i];
    }
    const uint32_t address = rig.hostBuffers.allocate(sizeof block);
    rig.hostBuffers.write(address, {bytes, sizeof block});
    (void)rig.Send(encodefuzz::venc::SetProperty(encodefuzz::kSession, {{0x2005012, {address}}}));
    const auto stage = (data[0] & 4) != 0 ? encodefuzz::Stage::Executing : encodefuzz::Stage::Loaded;
    if (rig.Load(stage)) {
        (void)rig.Send(encodefuzz::venc::Lifecycle(encodefuzz::venc::CMD_STOP, encodefuzz::kSession));
    }
    (void)rig.Send(
        encodefuzz::venc::Lifecycle(encodefuzz::venc::CMD_RELEASE_RESOURCES, encodefuzz::kSession));
    (void)rig.Send({12, 0x10008, encodefuzz::kSession});
    return 0;
}

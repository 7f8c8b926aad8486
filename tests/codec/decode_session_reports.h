// What the decode-session suites of the generic decoder session (MPEG-2, VP8/VP9) share: booting the image
// up to the point where a session can be opened, the status of a command's reply, and where the image
// stopped when the machine halted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "host_peer.h"
#include "host_peer_decoder.h"
#include "machine.h"
#include "quarn_fatal.h"

namespace decodesession {

// Releases the image, sets up the queues and sends the two system commands a host sends before any session
// (system init, then the debug settings). Call it under ASSERT_NO_FATAL_FAILURE.
inline void BootImage(codecsim::HostPeer& peer) {
    ASSERT_EQ(peer.release(), codecsim::RunResult::Idle);
    peer.setup_queues();
    ASSERT_EQ(peer.run(), codecsim::RunResult::Idle);
    peer.send({12, 0x10001, 1});
    peer.send({24, 0x10005, 1, 1, 0x3F, 1});
    peer.take_received();
}

// The status word of the host's next reply of the type; ~0 when none came.
inline uint32_t ReplyStatus(codecsim::DecoderHostSession& host, uint32_t type) {
    const std::optional<codecsim::HostPacket> reply = host.take(type);
    return reply ? reply->word(3) : ~0u;
}

// "running", or the halt's reason and the source and line of the firmware's fatal record.
inline std::string HaltPlace(const codecsim::Machine& machine) {
    if (!machine.halted()) {
        return "running";
    }
    const QuarnFatalRecord& record = quarn_fatal_record();
    return machine.halt_report().reason + " " + record.source + ":" + std::to_string(record.line);
}

} // namespace decodesession

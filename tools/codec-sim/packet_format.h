// How codec-sim prints a packet the host received: decoded (type name, fields, debug text) or as words.
#pragma once

#include <string>

#include "host_peer.h"

namespace codecsimtool {

// "msg" or "dbg" followed by every word in 0x%08x form.
[[nodiscard]] std::string FormatWords(const codecsim::HostPacket& packet);
// "msg" or "dbg", the type name and the fields the host reads from it.
[[nodiscard]] std::string FormatDecoded(const codecsim::HostPacket& packet);

} // namespace codecsimtool

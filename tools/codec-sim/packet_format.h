// How codec-sim prints a packet the host received: decoded (type name, fields, debug text) or as words.
#pragma once

#include <string>
#include <string_view>

#include "host_peer.h"

namespace codecsimtool {

// The text with newlines, quotes, backslashes and other control bytes escaped (\n, \", \\, \xNN).
[[nodiscard]] std::string EscapeText(std::string_view text);
// "msg" or "dbg" followed by every word in 0x%08x form.
[[nodiscard]] std::string FormatWords(const codecsim::HostPacket& packet);
// "msg" or "dbg", the type name and the fields the host reads from it.
[[nodiscard]] std::string FormatDecoded(const codecsim::HostPacket& packet);

} // namespace codecsimtool

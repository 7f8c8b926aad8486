// The built-in host script: the main road from release to a session request.
#pragma once

namespace codecsimtool {

inline constexpr const char* kDefaultScript =
    R"(# release the processor: it starts from its reset vector and waits for the host's queues
boot
# the host lays out its queues (queues ready, doorbell) and asks for a session before system
# initialisation: refused (code 0xf)
send 20 0x10007 1 2 2
# system initialisation, host mode 1: the reply carries the capabilities
send 12 0x10001 1
# a ping on the system session
send 12 0x210002 0xffffffff
# the image version property
send 16 0x10006 1 6
# a session request: session 1, decoder, H.264
send 20 0x10007 1 2 2
)";

} // namespace codecsimtool

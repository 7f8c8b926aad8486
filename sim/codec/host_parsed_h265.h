// The host-side parameter builder of H.265: from a byte stream and its header trace it makes the pictures
// a host sends to a host-parsed session, each with the decode command's picture parameters. It keeps the
// host's decoded-picture buffer by ITU-T H.265: picture order counts (clause 8.3.1), reference picture
// sets with their inter prediction and long-term entries (clauses 7.4.8, 8.3.2), and output and removal
// by clause C.5.2, each picture holding one output buffer until it is neither a reference nor waiting
// for output. RASL pictures of a random access point that starts the decoding are not sent (they cannot
// be decoded).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header_trace.h"
#include "host_parsed_picture.h"

namespace codecsim {

// The trace must hold the nameless elements the tool prints (ReadHeaderTrace's default). Its faults, and
// streams the builder cannot follow, set `error` and leave no pictures.
HostParsedStream BuildH265Pictures(const std::vector<uint8_t>& stream, const HeaderTrace& trace);
HostParsedStream BuildH265Pictures(const std::vector<uint8_t>& stream, const std::string& traceText);

} // namespace codecsim

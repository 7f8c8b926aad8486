// The host-side parameter builder of H.264: from an Annex B byte stream and its header trace it makes the
// pictures a host sends to a host-parsed session, each with the decode command's picture parameters. It
// keeps the host's own decoded-picture buffer by ITU-T H.264: picture order counts of all three types
// (clause 8.2.1), frame_num gaps filled with non-existing frames, the sliding window and memory
// management operations 1-6 (clause 8.2.5), and storage and output by the bumping process (Annex C.4),
// each frame store holding one output buffer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header_trace.h"
#include "host_parsed_picture.h"

namespace codecsim {

// The trace must be the tool's trace of this stream: unit for unit the same NAL units. Its faults, and
// streams the builder cannot follow, set `error` (with the trace line or the picture) and no pictures.
HostParsedStream BuildH264Pictures(const std::vector<uint8_t>& stream, const HeaderTrace& trace);
HostParsedStream BuildH264Pictures(const std::vector<uint8_t>& stream, const std::string& traceText);

} // namespace codecsim

// The host-side parameter builder of VP9: from an IVF file and its header trace it makes the frames a
// host sends to a host-parsed session, each with the decode command's picture parameters. An IVF frame
// that is a superframe is split at its superframe index into its frames.
// The host keeps the eight reference slots (ref_frame_map) with each slot's output buffer and frame size,
// refreshed by refresh_frame_flags; a buffer is free again when no slot holds it and it has been shown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "header_trace.h"
#include "host_parsed_picture.h"

namespace codecsim {

HostParsedStream BuildVp9Pictures(const std::vector<uint8_t>& ivf, const HeaderTrace& trace);
HostParsedStream BuildVp9Pictures(const std::vector<uint8_t>& ivf, const std::string& traceText);

// The frames of a VP9 superframe: (offset, size) in the bytes given; the whole when it has no valid index.
std::vector<std::pair<size_t, size_t>> Vp9SuperframeFrames(const uint8_t* data, size_t size);

} // namespace codecsim

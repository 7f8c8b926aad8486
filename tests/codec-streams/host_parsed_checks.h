// The checks of the host-side parameter builders against the independent tools: every frame ffprobe
// shows is a picture of the builder (found by the byte position of its packet) with ffprobe's size, shown
// in ffprobe's order, and the builder shows nothing else.
#pragma once

#include <string>
#include <vector>

#include "host_parsed_picture.h"

namespace codecstreams {

// The differences, one line each ("frame 3 at byte 1309: picture 2 is shown 4th").
std::vector<std::string> CompareWithProbe(const std::string& path, const codecsim::HostParsedStream& built);

} // namespace codecstreams

// The host-side parameter builder of VP8: from an IVF file it makes the frames a host sends to a
// host-parsed session, each with the decode command's picture parameters. It reads the frame tag and, on
// key frames, the start code and size (RFC 6386 section 9.1), and the first partition's frame header up to
// refresh_entropy_probs with the boolean decoder (sections 9.2-9.11, 19.2), and keeps the last, golden
// and altref buffers through the copy and refresh flags (section 9.7; the copies read the buffers the
// frame started with). A buffer is free again when no reference holds it and it has been shown.
#pragma once

#include <cstdint>
#include <vector>

#include "host_parsed_picture.h"

namespace codecsim {

HostParsedStream BuildVp8Pictures(const std::vector<uint8_t>& ivf);

} // namespace codecsim

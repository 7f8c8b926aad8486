// Comparisons of what the parse fixture recorded with what ffmpeg's parsers say about the same stream.
// Each adds its differences to a list, so that one test shows every field that disagrees.
#pragma once

#include <string>
#include <vector>

#include "ffmpeg_oracles.h"
#include "h264_parse_fixture.h"

namespace h264e2e {

using Differences = std::vector<std::string>;

// Every SPS and PPS stored against the parameter sets of the packets, field by field.
void CompareParameterSets(const ParseRun& run, const media::TraceHeaders& trace, Differences& out);
// Every slice header against the slice headers of the packets, and the slices of each picture against
// the slices of its packet.
void CompareSliceHeaders(const ParseRun& run, const media::TraceHeaders& trace, Differences& out);
// Order counts, active references and QP of every slice against -debug pict.
void CompareSlicesWithDecoder(const ParseRun& run, const std::vector<media::PictSlice>& slices, Differences& out);

} // namespace h264e2e

// Comparisons of what the parse fixture recorded with what ffmpeg's parsers say about the same stream.
// Each adds its differences to a list, so that one test shows every field that disagrees.
#pragma once

#include <string>
#include <vector>

#include "decoder_reports.h"
#include "h264_parse_fixture.h"
#include "trace_reader.h"

namespace h264e2e {

using Differences = std::vector<std::string>;

// Every SPS and PPS stored against the parameter sets of the packets, field by field.
void CompareParameterSets(const ParseRun& run, const codecstreams::Trace& trace, Differences& out);
// Every slice header against the slice headers of the packets, and the slices of each picture against
// the slices of its packet.
void CompareSliceHeaders(const ParseRun& run, const codecstreams::Trace& trace, Differences& out);
// Order counts, active references and QP of every slice against -debug pict.
void CompareSlicesWithDecoder(const ParseRun& run, const std::vector<codecstreams::PictSlice>& slices,
                              Differences& out);

} // namespace h264e2e

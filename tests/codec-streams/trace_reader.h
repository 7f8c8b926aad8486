// The header trace of a stream (the reader itself is the simulator's, `header_trace.h`), and the run of
// the tool that makes it, cached beside the stream.
#pragma once

#include <optional>
#include <string>

#include "header_trace.h"

namespace codecstreams {

using codecsim::ParseTrace;
using Trace = codecsim::HeaderTrace;
using TraceElement = codecsim::HeaderTraceElement;
using TraceUnit = codecsim::HeaderTraceUnit;

// Runs the tool on a stream (cached beside it as NAME.trace); nothing when the tool failed.
std::optional<Trace> TraceHeaders(const std::string& streamPath);
// The tool's text of that trace, as a host-side parameter builder reads it.
std::optional<std::string> TraceText(const std::string& streamPath);

} // namespace codecstreams

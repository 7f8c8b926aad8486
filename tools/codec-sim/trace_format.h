// How codec-sim prints a record of the hardware trace port: "trc TYPE ID 0xTASK "text"".
#pragma once

#include <string>

#include "trace_capture.h"

namespace codecsimtool {

// The entity type and id, the task identifier of a task's record (0 for others, 4 hex digits) and the
// payload as escaped text.
[[nodiscard]] std::string FormatTraceRecord(const codecsim::TraceRecord& record);

} // namespace codecsimtool

// A test-side walker over an H.264 stream in Annex B form: it drives the header-engine model (through
// EngineDriver) from start code to start code and reads every SPS, PPS and slice header as a firmware
// parser would, using the engine's structure commands for list modification, marking, weight tables and
// scaling lists. The names are those of ITU-T H.264 as the independent tool's trace prints them.
#pragma once

#include <vector>

#include "engine_driver.h"
#include "walk.h"

namespace codecstreams {

std::vector<WalkedUnit> WalkH264(EngineDriver& driver);

} // namespace codecstreams

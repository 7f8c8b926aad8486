// A test-side walker over an H.265 stream in Annex B form: it drives the header-engine model from start
// code to start code and reads every VPS, SPS, PPS and slice segment header as a firmware parser would,
// with plain elements only (the structure commands the H.265 parser adds are the codec's), naming each
// element as ITU-T H.265 (and the trace) does. Units with features it does not read (scaling lists,
// extensions, sub-layer profiles, HRD) are left unparsed from that point.
#pragma once

#include <vector>

#include "engine_driver.h"
#include "walk.h"

namespace codecstreams {

std::vector<WalkedUnit> WalkH265(EngineDriver& driver);

} // namespace codecstreams

// A test-side walker over an MPEG-2 video elementary stream: it drives the header-engine model in raw
// mode (no emulation-prevention removal, start-code framing) from start code to start code and reads the
// sequence header, the sequence, sequence display, quantiser-matrix and picture coding extensions, the
// group-of-pictures and picture headers and each slice header, with the names of ISO/IEC 13818-2 as the
// independent tool's trace prints them. A unit's type is its start code value.
#pragma once

#include <vector>

#include "engine_driver.h"
#include "walk.h"

namespace codecstreams {

std::vector<WalkedUnit> WalkMpeg2(EngineDriver& driver);

} // namespace codecstreams

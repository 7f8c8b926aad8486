// The four pipeline steps of a VP8/VP9 session: forward path, reverse path, pixel-engine driver and
// stream-engine driver, as the generic session registers them.
#pragma once

#include "video_decoder.h"

extern const DecTaskFns kVpxSteps;

// The GOP description of the motion-estimation context: what every restart (session start, Worker
// restart) sets from the parameter block, the per-position coding-order tables of the GOP structure, the
// counters of the frame-type decision and the search-centre defaults.
#pragma once

#include <cstdint>

#include "quarn_venc_dyncfg.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"

// Restart of the context. run: the run-time configuration (a pending hier-P layer change, change-mask
// bit 8, gives its layer count + 1); null for none.
void QuarnVencMeRestart(const VencSharedParam* param, const VencRunConfig* run, VencMeContext* me);

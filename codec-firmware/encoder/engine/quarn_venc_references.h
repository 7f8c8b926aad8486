// The per-frame reference setup of H.264 and HEVC pictures: after the frame-type decision the picture's
// reference picture set is applied to the decoded-picture buffer (IDRs free it, pictures the set no longer
// names are unmarked), the picture gets its reconstruction entry, and its list-0 and list-1 references
// are found by POC. A B picture whose later references are missing becomes a P picture.
#pragma once

#include <cstdint>

#include "quarn_venc_decision.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_param.h"

// Applies set `rps` (an HEVC short-term set) for the picture at POC poc: on an IDR every entry is freed;
// otherwise short-term entries the set does not name are unmarked.
void QuarnVencMeApplyRps(const VencSharedParam* param, VencMeContext* me, const VencFrameDecision* decision,
                         const QuarnVencStRps& rps);
// Sets up the references of the picture the decision holds: its reconstruction entry and co-located
// buffers, its list-0 and list-1 references (a long-term one when an LTR use is active), the H.264
// memory-management operations and list modification, the HEVC collocated choice and scale factors, and
// the search centre.
void QuarnVencMeSetupReferences(VencSharedParam* param, VencMeContext* me, VencFrameDecision* decision,
                                VencFrameTypeState* state);

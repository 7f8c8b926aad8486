// Where the motion search of a picture is centred, and the HEVC temporal scale factors of its
// references: the search centre follows the picture types (P pictures search around the configured
// default centre, B pictures around zero, a P picture with two references around zero as well), and the
// scale factors relate the distances to the references and to the co-located picture's own references.
#pragma once

#include <cstdint>

#include "quarn_venc_decision.h"
#include "quarn_venc_motion_estimate.h"

// Updates the current and previous search-centre pairs for the decision's picture and copies them into
// the decision (ref_sel_a/b the current pair, ref_sel_c/d the previous one). hevc: the HEVC form, where
// a P picture with usedRefs 2 searches around zero.
void QuarnVencMeUpdateSearchCenter(VencMeContext* me, VencFrameDecision* decision, bool hevc,
                                   uint32_t usedRefs);
// The six HEVC temporal scale factors of the current entry's P or B picture.
void QuarnVencMeSetScaleFactors(const VencMeContext* me, VencFrameDecision* decision);

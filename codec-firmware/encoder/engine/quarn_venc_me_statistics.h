// The motion statistics the reference layer keeps from each P and B frame's pre-processing feedback, and
// the adaptive B-frame decision they steer: B frames go off when the motion is large, the picture is
// largely intra coded or too few blocks are skipped for the QP, with a hysteresis between the two states.
#pragma once

#include <cstdint>

struct VencMeContext;
struct VencSharedParam;
struct VencVppFeedback;

void QuarnVencMeStoreStatistics(VencMeContext* me, const VencVppFeedback* feedback);
// P-frame feedback only: updates numB (1: B frames on).
void QuarnVencAdaptiveBDecision(VencMeContext* me, const VencSharedParam* param,
                                const VencVppFeedback* feedback);

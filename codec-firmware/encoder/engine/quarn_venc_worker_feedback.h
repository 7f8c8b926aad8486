// The Worker's side of the feedback records: what the VPPSG and the VSPAP report of each finished frame
// goes into the reference layer, the QP statistics and rate control before the Worker prepares the next
// frame. Each routine first applies the pipeline gate (while the pipeline is still filling the Worker goes
// on preparing frames), then consumes the oldest record and names the Worker's next sub-state.
#pragma once

#include <cstdint>

struct QuarnVencSession;

// 1: the queue is empty (the Worker waits); 0: go on (the sub-state is set).
uint32_t QuarnVencWorkerTakeVppFeedback(QuarnVencSession* session);
uint32_t QuarnVencWorkerTakeVppFeedbackSplit(QuarnVencSession* session);
uint32_t QuarnVencWorkerTakeVspFeedback(QuarnVencSession* session);

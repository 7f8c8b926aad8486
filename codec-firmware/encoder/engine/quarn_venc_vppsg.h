// The VPPSG's routines beyond its step (quarn_venc_components.h): acquiring a task with its output
// buffers, processing it on the hardware, starting a core and reading its results.
#pragma once

#include <cstdint>

#include "quarn_venc_hal.h"

struct QuarnVencSession;

// 0: the task is ready; 1: wait (no task, no output buffer, no room downstream).
uint32_t QuarnVencVppsgAcquireTask(QuarnVencSession* session, VencFrameTask** out, uint32_t index);
// 0: go on at once; 1: wait for the next signal.
uint32_t encVPPSGProcess(QuarnVencSession* session);
void QuarnVencVppsgKick(QuarnVencSession* session, VencFrameTask* task, uint32_t core, uint32_t flags);
// The results and the overflow decision (nothing when the core's watchdog fired).
void QuarnVencVppsgReadResults(VencVppResult* result, VencSharedParam* param, uint32_t core,
                               const VencFrameTask* task);

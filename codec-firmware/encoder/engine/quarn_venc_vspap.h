// The VSPAP's routines beyond its step (quarn_venc_components.h): acquiring a stream task with its output
// buffer, running it on the stream processor, checking the stream and handing the result on.
#pragma once

#include <cstdint>

#include "quarn_venc_hal.h"

struct QuarnVencSession;

// 0: the task is ready; 1: wait (no task or no output buffer).
uint32_t QuarnVencVspapAcquireTask(QuarnVencSession* session, VencVspTask** out, uint32_t index);
// 0: go on at once (the first task was dropped); 1: wait for the next signal.
uint32_t encVSPAPProcess(QuarnVencSession* session);
void QuarnVencVspapKick(QuarnVencSession* session, VencVspTask* task, uint32_t core);
// Reads the stream size and decides whether the stream fits its buffer.
void QuarnVencVspapCheckStream(VencVspResult* result, VencSharedParam* param, uint32_t core,
                               const VencVspTask* task);
void QuarnVencVspapQueueReorder(VencVspTask* task, const VencVspResult* result, QuarnVencSession* session);
void QuarnVencVspapQueueFeedback(VencVspTask* task, const VencVspResult* result, QuarnVencSession* session);

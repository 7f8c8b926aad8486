// How the VPPSG hands a finished frame (or image partition) on: a stream task for the VSPAP when stream
// processing has a stage of its own, otherwise a Reorder entry with the stream; the input back to the host
// (unless the Reorder returns it); and the Worker's feedback record.
#pragma once

#include <cstdint>

#include "quarn_venc_hal.h"

struct QuarnVencSession;

// The produces-bitstream byte of a task: 0 for a dropped task that ends no stream (unless the host wants
// an output for skipped frames) and for an intra task of an image session.
[[nodiscard]] uint8_t QuarnVencProducesBitstream(const QuarnVencSession* session, const VencFrameTask* task);

void genTasks(VencFrameTask* task, VencVppResult* result, QuarnVencSession* session);
void genVSPTask(VencFrameTask* task, VencVppResult* result, QuarnVencSession* session);
void QuarnVencVppsgQueueReorder(VencFrameTask* task, const VencVppResult* result, QuarnVencSession* session,
                                uint32_t finalFlag);
void QuarnVencVppsgQueueFeedback(VencFrameTask* task, const VencVppResult* result, QuarnVencSession* session);
// The input-buffer done of a task's input (status 0) with the result words the host reads; the task's
// input address is cleared.
void QuarnVencVppsgReturnInput(VencFrameTask* task, const VencVppResult* result, QuarnVencSession* session);

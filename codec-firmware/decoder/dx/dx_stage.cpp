// The SP-stage and AP-stage tasks: each runs the stage step of the session a queued picture belongs to.
#include "dx_context.h"
#include "pmx_thread_info.h"

namespace {

const DxSessionOps* OperationsOf(DxContext* context, const DxStageTask& task) {
    if (task.sessionId >= DX_MAX_SESSIONS) {
        return nullptr;
    }
    const DxSessionRecord& record = context->sessions[task.sessionId];
    if (record.operations != nullptr) {
        QuarnThread_SetInfo(record.tagIndex, task.sessionId, task.sessionId);
    }
    return record.operations;
}

} // namespace

void dx_SpStageRound(DxContext* context) {
    // Only what is queued now: pictures that arrive meanwhile wait for the next signal.
    const uint32_t count = vsys_queue_Count(&context->spStageQueue);
    for (uint32_t i = 0; i < count; ++i) {
        DxStageTask task{};
        if (vsys_queue_Pop(&context->spStageQueue, &task) != 1) {
            return;
        }
        const DxSessionOps* ops = OperationsOf(context, task);
        if (ops != nullptr && ops->spStageStep != nullptr) {
            ops->spStageStep(context, &task);
        }
    }
}

void dx_ApStageRound(DxContext* context) {
    DxStageTask task{};
    while (vsys_queue_Pop(&context->apStageQueue, &task) == 1) {
        const DxSessionOps* ops = OperationsOf(context, task);
        if (ops != nullptr && ops->apStageStep != nullptr) {
            ops->apStageStep(context, &task);
        }
    }
}

void dx_SpStageTask(void* object) {
    auto* context = static_cast<DxContext*>(object);
    (void)QuarnSignal_Clear(context->spStageSignal);
    dx_SpStageRound(context);
}

void dx_ApStageTask(void* object) {
    auto* context = static_cast<DxContext*>(object);
    (void)QuarnSignal_Clear(context->apStageSignal);
    dx_ApStageRound(context);
}

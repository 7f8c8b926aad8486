// Threads: a work loop whose start event runs one entry function, plus the thread's embedded event.
#include "quarn_thread.h"

#include "quarn_mem.h"

namespace {

void RunEntry(PmxEvent* /*event*/, void* context) {
    auto* thread = static_cast<QuarnThread*>(context);
    thread->entry(thread->argument);
}

// Gives back everything a (possibly half-built) record holds, except its work loop.
void ReleaseParts(QuarnThread* thread) {
    if (thread->start_event != nullptr) {
        PMX_WorkLoopRemoveItem(nullptr, thread->start_event);
        PMX_ObjectDestroy(thread->start_event);
        thread->start_event = nullptr;
    }
    if (thread->event.sync != nullptr) {
        PMX_ObjectDestroy(thread->event.sync);
        thread->event.sync = nullptr;
    }
    if (thread->event.event != nullptr) {
        PMX_ObjectDestroy(thread->event.event);
        thread->event.event = nullptr;
    }
}

} // namespace

int QuarnThread_Create(const ThreadParams* params, QuarnThread** thread) {
    if (thread == nullptr) {
        return 1;
    }
    *thread = nullptr;
    if (params == nullptr || params->entry == nullptr) {
        return 1;
    }
    auto* record = QuarnMem_New<QuarnThread>();
    if (record == nullptr) {
        return 1;
    }
    record->entry = params->entry;
    record->argument = params->argument;
    record->event.is_static = 1;
    const bool built =
        PMX_WorkLoopCreate(params->name, params->stack_size, params->priority, &record->loop, nullptr) == 0 &&
        PMX_EventCreate(PMX_EVENT_ATTR_WORKLOOP, &record->start_event, nullptr) == 0 &&
        PMX_WorkLoopAddItem(record->loop, RunEntry, record, record->start_event, nullptr) == 0 &&
        PMX_SyncCreate(PMX_SYNC_ATTR_INTLOCK, &record->event.sync, nullptr) == 0 &&
        PMX_EventCreate(0, &record->event.event, nullptr) == 0;
    if (!built) {
        ReleaseParts(record);
        if (record->loop != nullptr) {
            PMX_WorkLoopDestroy(record->loop);
        }
        QuarnMem_Delete(record);
        return 1;
    }
    if (params->start_now) {
        QuarnThread_Start(record);
    }
    *thread = record;
    return 0;
}

void QuarnThread_Start(QuarnThread* thread) {
    if (thread != nullptr) {
        PMX_EventControl(thread->start_event, PMX_EVENT_CMD_TRIGGER, 0, 0, 0);
    }
}

int QuarnThread_Destroy(QuarnThread** thread) {
    if (thread == nullptr || *thread == nullptr) {
        return 0;
    }
    QuarnThread* record = *thread;
    *thread = nullptr;
    PmxWorkLoop* loop = record->loop;
    const bool self = loop != nullptr && static_cast<OrxTcb*>(loop->thread_memory) == orx_self();
    // Another thread is stopped first so that it never runs on freed parts; a thread that destroys itself
    // gives everything back before its task ends.
    if (!self && loop != nullptr) {
        PMX_WorkLoopDestroy(loop);
    }
    ReleaseParts(record);
    QuarnMem_Delete(record);
    if (self) {
        PMX_WorkLoopDestroy(loop);
    }
    return 0;
}

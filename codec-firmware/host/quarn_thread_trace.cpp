/*
 * Connects the firmware's tasks to the trace port. A task registers itself: its name selects a
 * table entry, which then holds the task pointer and the client's handle. Later writes and the
 * unregistering find the entry by that pointer, not by name. Calls to the port go through the
 * installed client's function pointers, by default kXtrcClient, and the table and client choice
 * start afresh with each boot generation.
 */
#include "quarn_thread_trace.h"

#include <cstring>

#include "hal_boot.h"
#include "orx.h"
#include "pmx_thread_info.h"
#include "quarn_debuglog.h"
#include "quarn_start.h"
#include "xtrc.h"

namespace {

// Every task writes as entity 1: the record's prefix names the task.
constexpr uint32_t kTaskEntityId = 1;

// The position of a name is its index for QuarnTrace_GetEntry. The list must fill all
// QUARN_TRACE_ENTRIES places, since EntryByName compares each name without a null check.
constexpr const char* kNames[QUARN_TRACE_ENTRIES] = {"WrkCr0", "WrkCr1", "VppCr1", "SdeCr1", "VppCr0",
                                                     "SdeCr0", "RrdCr0", "RrdCr1", "HostDr", "HwRset"};

// The trace port's client behind the table.
int XtrcRegister(QuarnTraceCell* cell, uint32_t entityType, uint32_t entityId) {
    // The port's functions take a pointer to a typed writer pointer, so the cell is copied to a
    // local and written back, which carries a handle set or cleared by the call into the table.
    auto* writer = static_cast<QuarnXtrcWriter*>(*cell);
    const int result = QuarnXtrc_Register(&writer, entityType, entityId);
    *cell = writer;
    return result;
}
void XtrcUnregister(QuarnTraceCell* cell) {
    auto* writer = static_cast<QuarnXtrcWriter*>(*cell);
    QuarnXtrc_Unregister(&writer);
    *cell = writer;
}
void XtrcWrite(QuarnTraceCell* cell, uint32_t kind, const char* text, uint32_t length) {
    auto* writer = static_cast<QuarnXtrcWriter*>(*cell);
    if (length != 0) {
        QuarnXtrc_Write(&writer, kind, text, length);
    }
}
// The host's switch works on the trace port's three parts: the client with its path (STM, funnels, trace
// memory controller), every entity, and the global switch.
void XtrcSwitch(bool on) {
    // Switching off touches only the global switch; the client and the entities stay as they were
    // set up.
    if (on) {
        (void)QuarnXtrc_ClientStart();
        (void)QuarnXtrc_SetEntity(1, 0, 1);
        (void)QuarnXtrc_SetSwitch(1);
    } else {
        (void)QuarnXtrc_SetSwitch(0);
    }
}
const QuarnTraceClient kXtrcClient{XtrcRegister, XtrcUnregister, XtrcWrite, XtrcSwitch};

struct TraceState {
    QuarnTraceEntry entries[QUARN_TRACE_ENTRIES];
    const QuarnTraceClient* client;
};

TraceState g_trace;
uint32_t g_generation = 0;

// All access to the table goes through here. The first call after the boot generation changes
// drops every registration and any client set by QuarnTrace_SetClient.
TraceState& Trace() {
    if (g_generation != hal_boot_generation()) {
        g_trace = TraceState{};
        for (uint32_t index = 0; index < QUARN_TRACE_ENTRIES; ++index) {
            g_trace.entries[index].name = kNames[index];
        }
        g_trace.client = &kXtrcClient;
        g_generation = hal_boot_generation();
    }
    return g_trace;
}

QuarnTraceEntry* EntryByName(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    for (QuarnTraceEntry& entry : Trace().entries) {
        // The names have six characters, so comparing up to 11 includes the terminating zero and
        // demands a full match: "WrkCr01" does not match "WrkCr0".
        if (std::strncmp(entry.name, name, QUARN_TRACE_NAME_COMPARE) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

QuarnTraceEntry* EntryOfCurrentTask() {
    const void* self = orx_self();
    // Entries without a task hold a null pointer, so a null self would otherwise match the first
    // of them.
    if (self == nullptr) {
        return nullptr;
    }
    for (QuarnTraceEntry& entry : Trace().entries) {
        if (entry.task == self) {
            return &entry;
        }
    }
    return nullptr;
}

} // namespace

void QuarnTrace_SetClient(const QuarnTraceClient* client) {
    Trace().client = client;
}

bool QuarnTrace_IsEnabled() {
    return QuarnStart_ThreadTracing();
}

void QuarnTrace_SetPortSwitch(bool on) {
    const QuarnTraceClient* client = Trace().client;
    if (client != nullptr && client->setSwitch != nullptr) {
        client->setSwitch(on);
    }
}

uint16_t QuarnTrace_CurrentTaskId() {
    return QuarnXtrc_TaskId();
}

int QuarnTrace_Register() {
    const char* name = QuarnThread_GetName();
    QuarnTraceEntry* entry = EntryByName(name);
    if (entry == nullptr) {
        return 0;
    }
    entry->taskId = QuarnTrace_CurrentTaskId();
    entry->task = orx_self();
    const QuarnTraceClient* client = Trace().client;
    // The client gets the address of the entry's handle and fills it in place; a missing client or
    // function counts as a refusal.
    if (client == nullptr || client->registerWriter == nullptr ||
        client->registerWriter(&entry->handle, QUARN_TRACE_ENTITY_TASK, kTaskEntityId) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Failed to register thread %s with XTRC\n", __func__,
                         __LINE__, name);
        return 0;
    }
    return 1;
}

int QuarnTraceUnregister() {
    QuarnTraceEntry* entry = EntryOfCurrentTask();
    if (entry == nullptr) {
        return 0;
    }
    const QuarnTraceClient* client = Trace().client;
    if (client != nullptr && client->unregisterWriter != nullptr && entry->handle != nullptr) {
        client->unregisterWriter(&entry->handle);
    }
    // Cleared even when no client took the handle back, so no stale handle remains. With the task
    // pointer gone, further writes from this task are dropped until it registers again.
    entry->handle = nullptr;
    entry->task = nullptr;
    return 1;
}

void QuarnTraceWrite(uint32_t length, const char* text) {
    QuarnTraceEntry* entry = EntryOfCurrentTask();
    const QuarnTraceClient* client = Trace().client;
    if (entry == nullptr || entry->handle == nullptr || client == nullptr || client->write == nullptr ||
        text == nullptr) {
        return;
    }
    client->write(&entry->handle, QUARN_TRACE_WRITE_KIND, text, length);
}

const QuarnTraceEntry* QuarnTrace_GetEntry(uint32_t index) {
    return index < QUARN_TRACE_ENTRIES ? &Trace().entries[index] : nullptr;
}

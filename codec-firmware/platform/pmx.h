// PMX: the thin driver layer between the Orx kernel and the firmware. It starts the environment (heap,
// interrupt controller, kernel), hands out memory and offers events, sync objects and work loops behind one
// object-header convention. A handle is the object's address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orx.h"

// Object header (first word of every object).
inline constexpr uint32_t PMX_HDR_TYPE_MASK = 0xFu;
inline constexpr uint32_t PMX_TYPE_EVENT = 1;
inline constexpr uint32_t PMX_TYPE_SYNC = 2;
inline constexpr uint32_t PMX_TYPE_MEMREGION = 3;
inline constexpr uint32_t PMX_TYPE_WORKLOOP = 4;
// The layer allocated the object's storage: destroy frees it. When clear, destroy stamps the header instead.
inline constexpr uint32_t PMX_HDR_ALLOCATED = 0x80000000u;
inline constexpr uint32_t PMX_HDR_DESTROYED = 0xDEAD0000u;
inline constexpr uint32_t PMX_HDR_PRIORITY_SHIFT = 4;

// Event attributes.
inline constexpr uint32_t PMX_EVENT_ATTR_WORKLOOP = 0x10; // triggering queues the event's work item
inline constexpr uint32_t PMX_EVENT_ATTR_CALLBACK = 0x20; // triggering calls the callback
inline constexpr uint32_t PMX_EVENT_ATTR_REFUSED = 0xC0;  // 0x40 and 0x80 are refused for events
inline constexpr uint32_t PMX_EVENT_ATTR_OWNED = 0x100;   // wakes its owner task (signal bit 0)
inline constexpr uint32_t PMX_EVENT_OWNER_SIGNAL = 0x1;

// Event control commands.
inline constexpr uint32_t PMX_EVENT_CMD_TRIGGER = 0x100;
inline constexpr uint32_t PMX_EVENT_CMD_RESET = 0x200; // owner = caller, triggered = 0
inline constexpr uint32_t PMX_EVENT_CMD_CLAIM = 0x400; // owner = caller, triggered kept

// Sync object attributes: 0x10 selects the blocking critical-section kind (task level only, recursive,
// priority inheritance); without it the object masks interrupts and may be used at interrupt level.
inline constexpr uint32_t PMX_SYNC_ATTR_CRITSECT = 0x10;
inline constexpr uint32_t PMX_SYNC_ATTR_INTLOCK = 0x80;

// Work-loop defaults.
inline constexpr uint32_t PMX_WORKLOOP_MAX_PRIORITY = 250;
inline constexpr uint32_t PMX_WORKLOOP_DEFAULT_PRIORITY = 100;
inline constexpr uint32_t PMX_WORKLOOP_DEFAULT_STACK = 16384;

struct PmxWorkItem;
struct PmxWorkLoop;

using PmxEventCallback = int (*)(void* context, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);

// Event: an owned event (owner task, triggered flag) or a callback event (function, context).
struct PmxEvent {
    uint32_t header;
    union {
        OrxTcb* owner;
        PmxEventCallback callback;
    };
    union {
        volatile uint32_t triggered;
        void* context;
    };
};

// A work-loop event carries five further words; the last refers to its work item.
struct PmxWorkLoopEvent {
    PmxEvent base;
    uintptr_t reserved[4];
    PmxWorkItem* item;
};

struct PmxSync {
    uint32_t header;
    uint32_t nesting; // interrupt-masking kind: entries made while interrupts were already masked
    OrxCritSect section;
};

// Handler of a work item: called on the loop's task with the item's event and context.
using PmxWorkHandler = void (*)(PmxEvent* event, void* context);

struct PmxWorkLoop {
    uint32_t header;        // type 4, attributes, priority << 4
    PmxEvent* event;        // the loop task's own event; during creation the creator's start event
    PmxSync* sync;          // interrupt-masking lock guarding the queue
    volatile int32_t state; // -1 while being created, 0 once running
    void* thread_memory;    // control block followed by the stack, from the work-loop area
    PmxWorkItem* head;
    PmxWorkItem* tail;
};

struct PmxWorkItem {
    PmxWorkLoop* loop;
    PmxWorkHandler handler;
    void* context;
    PmxEvent* event;
    PmxSync* sync; // optional, held around the handler
    uint32_t queued;
    PmxWorkItem* next;
};

// Caller-supplied storage sizes (the layer allocates this much when none is given).
inline constexpr size_t PMX_EVENT_STORAGE_SIZE = sizeof(PmxEvent);
inline constexpr size_t PMX_WORKLOOP_EVENT_STORAGE_SIZE = sizeof(PmxWorkLoopEvent);
inline constexpr size_t PMX_SYNC_STORAGE_SIZE = sizeof(PmxSync);
inline constexpr size_t PMX_WORKLOOP_STORAGE_SIZE = sizeof(PmxWorkLoop);

// Memory: both return 0. Size 0 and an allocation the heap cannot serve stop the firmware.
int PMXSYS_Malloc(uint32_t size, void** address);
int PMXSYS_Free(void* address);

// Events.
int PMX_EventCreate(uint32_t attributes, PmxEvent** handle, void* storage);
int PMX_EventControl(PmxEvent* handle, uint32_t command, uintptr_t arg1, uintptr_t arg2, uintptr_t arg3);
int PMX_EventWait(PmxEvent* handle);

// Sync objects.
int PMX_SyncCreate(uint32_t attributes, PmxSync** handle, void* storage);
void PMX_SyncEnter(PmxSync* handle);
int PMX_SyncTryEnter(PmxSync* handle);
void PMX_SyncLeave(PmxSync* handle);

// Work loops.
int PMX_WorkLoopCreate(const char* name, uint32_t stack_size, uint32_t priority, PmxWorkLoop** handle,
                       void* storage);
int PMX_RegisterWorkLoop(uint32_t priority, void* ignored, PmxWorkLoop** handle, void* storage);
int PMX_WorkLoopAddItem(PmxWorkLoop* loop, PmxWorkHandler handler, void* context, PmxEvent* event,
                        PmxSync* sync);
int PMX_WorkLoopRemoveItem(void* ignored, PmxEvent* event);
int PMX_WorkLoopDestroy(PmxWorkLoop* handle);

// Objects in general.
int PMX_ObjectDestroy(void* handle);
void PMX_GetVersion(uint32_t* word0, uint32_t* word1);

// Text logs: 256-byte rings, the write position in the top 8 bits of the counter. Kinds 1 and 2 go to the
// error log (kind 1 then stops the firmware), every other kind to the message log.
inline constexpr uint32_t PMX_LOG_SIZE = 256;
inline constexpr uint32_t PMX_LOG_POSITION_SHIFT = 24;
inline constexpr int PMX_LOG_KIND_FATAL = 1;
inline constexpr int PMX_LOG_KIND_ERROR = 2;
struct PmxTextLog {
    char text[PMX_LOG_SIZE];
    uint32_t counter;
};
void PMX_LogMessage(void* ignored, int kind, const char* text);
const PmxTextLog& PMX_ErrorLog();
const PmxTextLog& PMX_MessageLog();

// Environment. The configuration's first word is kept as the configuration pointer.
struct PmxEnvConfig {
    uint32_t word;
    uint32_t reserved;
};
[[noreturn]] void PMX_EnvInit(const PmxEnvConfig* config);
uint32_t PMX_GetConfig();

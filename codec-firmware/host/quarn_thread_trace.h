// Thread trace registration: the table that maps the firmware's known task names to their trace client
// handles, so that a task's debug lines can go to the hardware trace port as records of that task.
//
// The client is the trace port's (QuarnXtrc); QuarnTrace_SetClient puts another in its place (or, with
// null, none: every registration then fails cleanly and writes send nothing).
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_TRACE_ENTRIES = 10;
inline constexpr uint32_t QUARN_TRACE_NAME_COMPARE = 11;
inline constexpr uint32_t QUARN_TRACE_ENTITY_TASK = 1; // entity type of a task's writer
inline constexpr uint32_t QUARN_TRACE_WRITE_KIND = 3;

// The trace client's handle of one writer; the client fills and clears it.
using QuarnTraceCell = void*;

struct QuarnTraceClient {
    // 0 on success, 1 on failure (the client then clears the cell).
    int (*registerWriter)(QuarnTraceCell* cell, uint32_t entityType, uint32_t entityId);
    void (*unregisterWriter)(QuarnTraceCell* cell);
    void (*write)(QuarnTraceCell* cell, uint32_t kind, const char* text, uint32_t length);
    // Switches the trace port on or off as a whole (the host's debug configuration asks for it).
    void (*setSwitch)(bool on);
};

struct QuarnTraceEntry {
    const char* name;
    uint16_t taskId;  // filled at registration; the identifier the trace records carry
    const void* task; // the registered task itself: two tasks can share the 16 bits of their identifier
    QuarnTraceCell handle;
};

// Installs another trace client (or with null none) for this boot.
void QuarnTrace_SetClient(const QuarnTraceClient* client);
// Thread tracing: on when the host asked for it at start-up (a non-zero driver configuration word).
[[nodiscard]] bool QuarnTrace_IsEnabled();
// Switches the trace port on or off through the client; nothing while no client is installed.
void QuarnTrace_SetPortSwitch(bool on);

// Registers the current task: 1 on success; 0 for a task not in the table or when the client refused
// (or is not there).
int QuarnTrace_Register();
// Unregisters the current task's writer: 1 when it had one, else 0.
int QuarnTraceUnregister();
// Writes length bytes of text as a record of the current task; nothing for a task without an entry.
void QuarnTraceWrite(uint32_t length, const char* text);

// The table (for checks): entry index, or null past the end.
[[nodiscard]] const QuarnTraceEntry* QuarnTrace_GetEntry(uint32_t index);
// The 16-bit identifier of the current task as the trace records carry it.
[[nodiscard]] uint16_t QuarnTrace_CurrentTaskId();

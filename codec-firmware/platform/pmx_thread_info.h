// Per-thread information kept in the kernel control block's thread-data pointer. The debug log prefix
// prints the codec tag index and the session words of the work the current task is doing.
#pragma once

#include <cstdint>

struct QuarnThreadInfo {
    const char* name;
    uint32_t codec_index;
    uint32_t session_id;
    uint32_t session_word; // second session word (the session slot for round-robin workers)
};
static_assert(alignof(QuarnThreadInfo) <= 8);

// The current task's name, in its control block.
const char* QuarnThread_GetName();
void QuarnThread_SetData(QuarnThreadInfo* record);
QuarnThreadInfo* QuarnThread_GetData();
// Stores the three words when the current task has a record, and pushes them out of the data cache.
void QuarnThread_SetInfo(uint32_t codec_index, uint32_t session_id, uint32_t session_word);

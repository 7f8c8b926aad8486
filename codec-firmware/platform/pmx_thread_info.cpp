// Thread information in the kernel control block's thread-data pointer.
#include "pmx_thread_info.h"

#include "orx.h"
#include "quarn_cache.h"

const char* QuarnThread_GetName() {
    OrxTcb* self = orx_self();
    return self != nullptr ? self->name : nullptr;
}

void QuarnThread_SetData(QuarnThreadInfo* record) {
    if (OrxTcb* self = orx_self()) {
        self->thread_data = record;
    }
}

QuarnThreadInfo* QuarnThread_GetData() {
    OrxTcb* self = orx_self();
    return self != nullptr ? static_cast<QuarnThreadInfo*>(self->thread_data) : nullptr;
}

void QuarnThread_SetInfo(uint32_t codec_index, uint32_t session_id, uint32_t session_word) {
    QuarnThreadInfo* record = QuarnThread_GetData();
    if (record == nullptr) {
        return;
    }
    record->codec_index = codec_index;
    record->session_id = session_id;
    record->session_word = session_word;
    // The record is read from memory dumps and by the trace hardware: push it out of the data cache.
    QuarnCache_CleanInvalidateRange(static_cast<const void*>(record), sizeof(QuarnThreadInfo));
}

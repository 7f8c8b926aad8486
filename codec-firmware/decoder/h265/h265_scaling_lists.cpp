// H.265 scaling lists through the header engine.
#include "h265_scaling_lists.h"

#include "cce_reader.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "h265_param_sets";

// The record's own buffer when nobody else holds it, else a new one. An empty pool is not waited for:
// the buffers come back when pictures retire, which the forward path waiting here would never let happen.
bool TakeBuffer(H265Decoder* decoder, VbufHandle** buffer, uint32_t* address) {
    if (*buffer != nullptr) {
        const uint32_t references = VBUF_GetRefCount(*buffer);
        QUARN_ASSERT(references != 0, kSource);
        if (references == 1) {
            return true;
        }
        (void)VBUF_Release(*buffer);
        *buffer = nullptr;
        *address = 0;
    }
    if (decoder->scalingPool != nullptr) {
        VBUF_New(decoder->scalingPool, buffer, address);
    }
    return *buffer != nullptr;
}

} // namespace

void h265ReleaseScalingBuffer(VbufHandle** buffer, uint32_t* address) {
    if (*buffer != nullptr) {
        (void)VBUF_Release(*buffer);
        *buffer = nullptr;
    }
    *address = 0;
}

bool h265ParseScalingLists(H265Decoder* decoder, bool fromSps, VbufHandle** buffer, uint32_t* address,
                           uint32_t words[3]) {
    CceReader* reader = &decoder->reader;
    if (!TakeBuffer(decoder, buffer, address)) {
        CceReader_Drain(reader);
        reader->errorCode = H265_ERR_NO_MEMORY;
        return false;
    }
    CceReader_SetWindow(reader->core, CCE_WINDOW_SCALING, *address, H265_SCALING_BUFFER_SIZE);
    reader->watchdogTime = CCE_WATCHDOG_TIME;
    if (!CceReader_LongCommand(reader, H265_SCALING_COMMAND, "%s(%d): cce sm wd fired\n", __func__, __LINE__,
                               &words[0])) {
        reader->errorCode = H265_ERR_WATCHDOG;
        return false;
    }
    if (!CceReader_ErrCheck(reader, __func__, __LINE__)) {
        if (fromSps) {
            decoder->params.scalingListErrorSeen = 1;
        }
        return false;
    }
    words[1] = CceReader_Pop(reader);
    words[2] = CceReader_Pop(reader);
    if (words[0] == 0xFFFFFFFFu || words[1] == 0xFFFFFFFFu || words[2] == 0xFFFFFFFFu) {
        reader->errorCode = H265_ERR_SCALING_WORD;
        return false;
    }
    return true;
}

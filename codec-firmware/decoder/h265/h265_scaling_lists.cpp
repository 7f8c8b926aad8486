// H.265 scaling lists through the header engine.
#include "h265_scaling_lists.h"

#include "cce_reader.h"
#include "h264_scaling_lists.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "quarn_debuglog.h"

// Has the header engine parse one set of scaling lists straight into a pool buffer: the buffer is
// taken, the engine's scaling window is pointed at it, and one long command runs under a watchdog
// and yields the first result word.
bool h265ParseScalingLists(H265Decoder* decoder, bool fromSps, VbufHandle** buffer, uint32_t* address,
                           uint32_t words[3]) {
    CceReader* reader = &decoder->reader;
    if (!h26xTakeScalingBuffer(decoder->scalingPool, buffer, address)) {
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
    // No code is assigned here, unlike at the other exits. Lists that came with an SPS also leave
    // a lasting mark in the parameter-set store.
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

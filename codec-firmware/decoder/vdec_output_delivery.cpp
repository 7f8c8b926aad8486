// The output buffer's part in an output-done message, and its detachment once delivered.
#include "vdec_output_delivery.h"

#include "quarn_mutex.h"

// Copies a buffer's length, tag and two addresses into the message, and once it is delivered drops
// one hold on it; the session's count for the port goes down only when that release reports zero.
uint32_t vDec_DescribeOutputBuffer(VDecOutputDoneMsg* message, VbufHandle* buffer) {
    uint32_t address = 0;
    uint32_t extradata = 0;
    uint32_t allocLength = 0;
    uint32_t extradataSize = 0;
    uint32_t tag = 0;
    VBUF_GetAddrs(buffer, &address, &extradata);
    VBUF_GetSizeAndPrivate(buffer, &allocLength, &extradataSize);
    VBUF_GetTag(buffer, &tag);
    message->allocLength = allocLength;
    message->outputTag = tag;
    message->packetBuffer = address;
    message->extradataBuffer = extradata;
    return extradataSize;
}

bool vDec_DetachDeliveredOutput(QuarnVideoDecoder* session, VbufHandle* buffer, uint32_t port) {
    if (VBUF_ReleaseAndDetachBuf(buffer) != 0) {
        return false;
    }
    // Port 0 counts against outputsHeld and every other value against outputs2Held, so the caller
    // must pass a valid port.
    uint32_t& held = port == 0 ? session->outputsHeld : session->outputs2Held;
    QuarnMutex_Lock(session->stateMutex);
    --held;
    QuarnMutex_Unlock(session->stateMutex);
    return true;
}

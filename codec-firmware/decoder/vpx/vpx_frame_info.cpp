/*
 * Passes frame records between the steps' queues by address and gives back what a record holds:
 * its input, its probability buffers and at last the record itself. The pool handle kept in the
 * record is the source of its address and the means of its release, so it must be set before any
 * of this is used.
 */
#include "vpx_frame_info.h"

#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"

namespace {

constexpr const char* kSource = "vpx_frame_info";

} // namespace

uint32_t vpxDec_FrameAddress(const VpxFrameInfo* frame) {
    uint32_t data = 0;
    VBUF_GetData(frame->self, &data);
    return data;
}

VpxFrameInfo* vpxDec_FrameAt(uint32_t address) {
    QUARN_ASSERT(address != 0, kSource);
    return static_cast<VpxFrameInfo*>(hal_fw_ptr(address));
}

void vpxDec_Push(vsys_queue* queue, VpxFrameInfo* frame, const char* fullText) {
    const uint32_t address = vpxDec_FrameAddress(frame);
    // The queue stores the address, not the record, so the record must stay unreleased while it is
    // queued.
    if (vsys_queue_Push(queue, &address) == 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, fullText, __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
}

VpxFrameInfo* vpxDec_Pop(vsys_queue* queue) {
    uint32_t address = 0;
    if (vsys_queue_Pop(queue, &address) == 0) {
        return nullptr;
    }
    return vpxDec_FrameAt(address);
}

void vpxDec_SendInputDone(VpxDecoder* d, VpxFrameInfo* frame) {
    if (frame->inputHeld == 0 || frame->lastOfInput == 0) {
        return;
    }
    // Clearing the mark before sending keeps a second call for the same record from answering the
    // input twice.
    frame->inputHeld = 0;
    QuarnVideoDecoder* base = d->base;
    // The stream error wins when both are set, as for a VP8 frame of unknown version.
    const uint32_t status = frame->errorCode == VPX_ERROR_STREAM ? HFI_ERR_SESSION_UNSUPPORTED_STREAM
                            : frame->headerError != 0            ? HFI_ERR_SESSION_STREAM_CORRUPT
                                                                 : 0u;
    VDecInputDoneMsg message;
    vDec_BuildInputDone(&message, base->sessionId, status, &frame->input, true);
    message.pictureNumber = frame->frameNumber;
    ++d->inputsDone;
    QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
}

void vpxDec_ReleaseProbBuffers(VpxFrameInfo* frame) {
    // Handles are cleared once released, so repeated calls are harmless; the forward path relies
    // on this.
    for (VbufHandle** handle : {&frame->prob, &frame->defaultProb}) {
        if (*handle != nullptr) {
            (void)VBUF_Release(*handle);
            *handle = nullptr;
        }
    }
}

void vpxDec_ReleaseFrame(VpxFrameInfo* frame) {
    // The handles are stored in the record, so they must be released before it.
    vpxDec_ReleaseProbBuffers(frame);
    (void)VBUF_Release(frame->self);
}

bool vpxDec_HasPicture(const VpxFrameInfo* frame) {
    return frame->decodable != 0 && frame->markerState == 0 && frame->eosType != kVpxEosEmpty &&
           frame->eosType != kVpxEosNoBuffer;
}

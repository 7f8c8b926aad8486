// The parts every H.26x session front end makes and frees alike: the four chunk rings, the task queues,
// the dynamic-buffer mutex and the message buffer, and the pools of the pipeline block.
#include <cstring>

#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "memheap.h"
#include "quarn_msg.h"
#include "vdec_messages.h"

namespace {

// Builds the pipeline's rings, queues, mutex and message buffer one after another, tears them down
// again, and hands queued buffers back to the host on a flush. Creation stops at the first part
// that fails and leaves the earlier ones in the pipeline block for the free function. The flush
// and the output return write their messages into the same message buffer, so each message is sent
// before the next is built. Both therefore need the queues, the mutex and the message buffer to
// exist.
void ResetAndClose(ChunkRingBuf*& ring) {
    ChunkRingBufReset(ring);
    (void)ChunkRingBufClose(&ring);
}

} // namespace

void* vDec_ZeroedOrNull(uint32_t size) {
    void* memory = QuarnHeap_Malloc(size);
    if (memory != nullptr) {
        std::memset(memory, 0, size);
    }
    return memory;
}

void vDec_FreeIfSet(void* memory) {
    if (memory != nullptr) {
        QuarnHeap_Free(memory);
    }
}

// The returned text is a format that still wants a function name and a line number, which the
// caller supplies when it logs. Nothing is undone here on failure.
const char* vDec_CreatePipelineParts(H26xDecPipeline* pipeline) {
    H26xDecPipeline& p = *pipeline;
    if (ChunkRingBufOpen(&p.binHeader) == 0) {
        return "%s(%d): Failed in the creation of bin buffer hdr. \n";
    }
    if (ChunkRingBufOpen(&p.binResidue) == 0) {
        return "%s(%d): Failed in the creation of bin buffer res. \n";
    }
    if (ChunkRingBufOpen(&p.vspRing) == 0) {
        return "%s(%d): Failed in the creation of vsp buffer. \n";
    }
    if (ChunkRingBufOpen(&p.vppRing) == 0) {
        return "%s(%d): Failed in the creation of vpp buffer. \n";
    }
    // An input entry holds a whole empty-buffer command, so a flush can build the input-done
    // message from the queue entry alone. The backward and driver queues carry one 32-bit word per
    // entry.
    if (TaskQCreate(&p.inputQueue, VDEC_EMPTY_BUFFER_CMD_SIZE, H26X_QUEUE_CAPACITY) == 0) {
        return "%s(%d): Failed in the creation of forward task queue. \n";
    }
    if (TaskQCreate(&p.backwardQueue[0], sizeof(uint32_t), H26X_QUEUE_CAPACITY) == 0) {
        return "%s(%d): Failed in the creation of backward task queue[0]. \n";
    }
    if (TaskQCreate(&p.backwardQueue[1], sizeof(uint32_t), H26X_QUEUE_CAPACITY) == 0) {
        return "%s(%d): Failed in the creation of backward task queue[1]. \n";
    }
    if (TaskQCreate(&p.driverQueue, sizeof(uint32_t), H26X_QUEUE_CAPACITY) == 0) {
        return "%s(%d): Failed in the creation of driver task queue. \n";
    }
    if (TaskQCreate(&p.yuvQueue, H26X_OUTPUT_RECORD_SIZE, H26X_QUEUE_CAPACITY) == 0) {
        return "%s(%d): Failed in the creation of yuv dqueue. \n";
    }
    if (TaskQCreate(&p.yuv2Queue, H26X_OUTPUT_RECORD_SIZE, H26X_QUEUE_CAPACITY) == 0) {
        return "%s(%d): Failed in the creation of yuv2 dqueue. \n";
    }
    // The mutex reports success as 0, the reverse of the ring and queue calls above, where 0 means
    // failure.
    if (QuarnMutex_Create(&p.dynMutex) != 0) {
        return "%s(%d): Failed in the creation of dyn mutex. \n";
    }
    if ((p.messageBuffer = static_cast<uint32_t*>(QuarnHeap_Malloc(H26X_MESSAGE_BUFFER_SIZE))) == nullptr) {
        return "%s(%d): No memory to create msg buffer.\n";
    }
    return nullptr;
}

void vDec_FreePipelineParts(H26xDecPipeline* pipeline) {
    H26xDecPipeline& p = *pipeline;
    vDec_FreeIfSet(p.messageScratch);
    vDec_FreeIfSet(p.messageBuffer);
    p.messageScratch = nullptr;
    p.messageBuffer = nullptr;
    // This mutex guards the two output queues destroyed next, so no other task may still be taking
    // or returning output buffers when this runs.
    QuarnMutex_Destroy(p.dynMutex);
    p.dynMutex = nullptr;
    TaskQDestroy(&p.yuv2Queue);
    TaskQDestroy(&p.yuvQueue);
    TaskQDestroy(&p.driverQueue);
    TaskQDestroy(&p.backwardQueue[1]);
    TaskQDestroy(&p.backwardQueue[0]);
    TaskQDestroy(&p.inputQueue);
    ResetAndClose(p.vppRing);
    ResetAndClose(p.vspRing);
    ResetAndClose(p.binResidue);
    ResetAndClose(p.binHeader);
}

void vDec_DestroyPipelinePools(H26xDecPipeline* pipeline) {
    VBUF_DestroyPool(&pipeline->colocPool);
    VBUF_DestroyPool(&pipeline->seiPool);
    VBUF_DestroyPool(&pipeline->smPool);
    VBUF_DestroyPool(&pipeline->hwPicPool);
}

void vDec_ReturnOutputQueues(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline) {
    // Modes 1 and 5 use the first output alone. In mode 3, for example, both queues are drained,
    // and in mode 5 just yuvQueue.
    const uint32_t streams = session->outputMode != 1 && session->outputMode != 5 ? 2 : 1;
    for (uint32_t stream = 0; stream < streams; ++stream) {
        TaskQ* queue = stream == 0 ? pipeline->yuvQueue : pipeline->yuv2Queue;
        H26xOutputRecord record{};
        // Each pass removes one record under the mutex and releases it before the message goes
        // out, so the lock is not held while sending. The loop ends when the queue is empty.
        while (vDec_GetPhyYuvBuf(pipeline, queue, &record) != 0) {
            auto* message = reinterpret_cast<VDecOutputDoneMsg*>(pipeline->messageBuffer);
            vDec_BuildOutputReturn(message, session->sessionId, stream, record.allocLength, record.outputTag,
                                   record.buffer, record.extradata);
            QuarnHostDriver_SendSessionMsg(control->hostDriver, pipeline->messageBuffer);
        }
    }
}

void vDec_FlushPipeline(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline) {
    H26xDecPipeline& p = *pipeline;
    for (ChunkRingBuf* ring : {p.binHeader, p.binResidue, p.vspRing, p.vppRing}) {
        // A ring of size 0 is not attached by vDec_AttachInternalBuffers, so a ring without a
        // start address is passed over.
        if (ring != nullptr && ring->start != 0) {
            ChunkRingBufRewind(ring);
        }
    }
    TaskQResetCursors(p.backwardQueue[0]);
    TaskQResetCursors(p.backwardQueue[1]);
    VBUF_ResetPoolUnlocked(p.hwPicPool);
    uint32_t picture = 0;
    // The loop has no body because the picture numbers are not wanted, and the call itself takes
    // the entries out.
    while (TaskQGetVppLead(p.driverQueue, &picture) != 0) {
    }
    TaskQResetCursors(p.driverQueue);
    VDecEmptyBufferCmd input{};
    // The command is peeked and the queue advances after the message is sent, so an input leaves
    // the queue once its answer is out.
    while (TaskQPeek(p.inputQueue, &input) != 0) {
        auto* message = reinterpret_cast<VDecInputDoneMsg*>(p.messageBuffer);
        vDec_BuildInputDone(message, session->sessionId, 0, &input, true);
        QuarnHostDriver_SendSessionMsg(control->hostDriver, p.messageBuffer);
        TaskQAdvance(p.inputQueue);
    }
    TaskQResetCursors(p.inputQueue);
    vDec_ReturnOutputQueues(control, session, pipeline);
    control->picNext = 0;
    // 0xFFFFFFFF is the value just before 0 in 32-bit arithmetic, so the last picture plus one
    // equals picNext again.
    control->picLastYuv = 0xFFFFFFFFu;
    control->picLastDone = 0xFFFFFFFFu;
    control->forwardState = 0;
    control->backwardState = 0;
    control->streamState = 0;
    control->pixelState[0] = 0;
    control->pixelState[1] = 0;
}

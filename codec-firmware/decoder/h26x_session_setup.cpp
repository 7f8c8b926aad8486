// The session-object work both H.26x front ends share: allocation and release of the object, its starting
// settings and control block, the message scratch, the slice-memory pool in the persist1 buffer, and the
// commands Destroy and Abort carry through the steps.
#include "h26x_session_setup.h"

#include <cstring>

#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_main_task.h"
#include "quarn_mem.h"
#include "quarn_msg.h"

// Creates, initialises and releases the object behind a decoding session, and starts its destroy
// and abort commands. The object begins zeroed, so the default settings and the control block fill
// in only what differs or matters. Picture counters are set so that the first picture is number 0.
// Destroy is accepted only in the loaded state, while abort has no such condition; both are handed
// on as a target state for the pipeline's steps to carry.
void* vDec_AllocSessionObject(uint32_t size, const char* caller) {
    void* object = QuarnMem_TryAllocAligned32(size);
    if (object == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No memory to create the decoder instance.\n", caller,
                         __LINE__);
        return nullptr;
    }
    std::memset(object, 0, size);
    return object;
}

// The pools and the task-group entry go first, while session and pipeline can still be read. Only
// this function's copy of the object pointer is passed to the free call, so the caller's own
// pointer still holds the old address and must not be used again.
void vDec_FreeSessionObject(void* object, H26xDecSession* session, H26xDecPipeline* pipeline) {
    vDec_DestroyPipelinePools(pipeline);
    QuarnRRTask_RemoveFromGroup(session->slot, session->priorityGroup);
    QuarnMem_FreeAligned32(&object);
}

void vDec_InitSessionDefaults(H26xDecSession* session, uint32_t slot, uint32_t sessionId,
                              const H26xSessionDefaults& defaults) {
    H26xDecSession& c = *session;
    c.threadIndex = 0;
    c.slot = slot;
    c.sessionId = sessionId;
    c.requestedCores = 0;
    c.activeCores = 0;
    c.priorityGroup = defaults.priorityGroup;
    c.outputMode = 1;
    c.watchdogEnable = 1;
    c.concealColour[0] = defaults.concealColour;
    c.concealColour[1] = defaults.concealColour;
    vDec_SetColorFmtAlignment(&c.alignment[0], 2);
    vDec_SetColorFmtAlignment(&c.alignment[1], 2);
    c.colorFormat[0].format = 2;
    c.colorFormat[1].format = 2;
    c.hwPicCount = defaults.hwPicCount;
    c.hwPicSize = defaults.hwPicSize;
    c.pictureTypes = 7;
    c.inputCount = 4;
    // The input count starts equal to its minimum.
    c.inputMinimum = 4;
    c.sliceMemorySize = defaults.sliceMemorySize;
}

void vDec_InitSessionControl(H26xDecControl* control, void* owner, uint32_t slot,
                             const H26xStepEntries& steps) {
    control->owner = owner;
    control->state = H26X_STATE_LOADED;
    control->picNext = 0;
    // All ones stands for no picture yet: adding 1 wraps to 0, which matches picNext, so the
    // backward path first waits for picture 0.
    control->picLastYuv = 0xFFFFFFFFu;
    control->picLastDone = 0xFFFFFFFFu;
    for (uint32_t step = 0; step < kStepCount; ++step) {
        // Every step gets the same owner as its argument, so steps must hold an entry for each
        // index below kStepCount.
        QuarnTaskClosure_Init(&control->closures[step], owner, steps[step]);
    }
    control->hostDriver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
    QuarnHostDriver_BindSessionSignal(control->hostDriver, &control->ackSignal, slot);
}

bool vDec_CreateMessageScratch(H26xDecPipeline* pipeline) {
    pipeline->messageScratch = static_cast<uint8_t*>(vDec_ZeroedOrNull(H26X_MESSAGE_SCRATCH_SIZE));
    if (pipeline->messageScratch == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        // The views start at bytes 256, 512, 768 and 1024, leaving the first 256 bytes outside
        // them; the scratch size has to cover the last view too.
        pipeline->scratchViews[i] = pipeline->messageScratch + 256 * (i + 1);
    }
    return true;
}

uint32_t vDec_AttachSliceMemoryPool(const H26xDecSession* session, H26xDecPipeline* pipeline,
                                    uint32_t address, uint32_t size, uint32_t buffers, uint32_t bufferSize,
                                    uint32_t carved, uint32_t* aligned) {
    *aligned = (address + 255u) & ~255u;
    // Bytes lost to rounding up: address 0x1001 becomes 0x1100 and loses 255. If the rounding
    // wraps past 32 bits, aligned is 0 and this 64-bit difference turns huge, so the check below
    // refuses it.
    const uint64_t loss = uint64_t{*aligned} - address;
    // The alignment may take more than the buffer has: nothing is left then.
    if (loss > size || session->sliceMemorySize > size - loss || carved > session->sliceMemorySize) {
        // The pool is still untouched here, but *aligned has already been written.
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    VBUF_ResetPool(pipeline->smPool);
    VBUF_AttachBufs(pipeline->smPool, buffers, bufferSize, aligned, 0);
    return 0;
}

bool vDec_CarryDestroy(H26xDecControl* control, const H26xDecSession* session) {
    if (control->state != H26X_STATE_LOADED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for session destroy.\n", __func__,
                         __LINE__);
        return false;
    }
    // Logged before the codec frees the session, whose slot the message names. The backward path
    // acknowledges only once every picture sent has come back.
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Destroying Session.\n");
    QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x end %x.\n", static_cast<unsigned>(session->slot),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    // Reached only from the loaded state; a refused destroy returns before this and leaves the
    // state as it was.
    vDec_CarryCommand(control, H26X_STATE_DESTROYING);
    return true;
}

void vDec_CarryAbort(H26xDecControl* control) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Session abort\n");
    vDec_CarryCommand(control, H26X_STATE_ABORTING);
}

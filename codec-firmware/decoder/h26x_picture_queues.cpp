// Picture records through the queues of an H.26x pipeline, alike for both codecs: the hardware record pool,
// the driver queue with its stream and pixel cursors, and the two backward queues that the backward path
// drains in picture-number order, and the driver queue's co-located and output stages.
#include "h26x_picture_queues.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_signal.h"
#include "vbuffer.h"

// Moves picture records from the hardware record pool onto the driver queue, and from there to one
// backward queue per core. The functions share the queues' cursors and the control block's picture
// counters. A stage peeks at a record and its cursor advances only once the work is done, so a
// picture that has to wait keeps its place and is offered again. The two cores may finish pictures
// out of order, so the backward path compares picture numbers with picLastDone to restore it.
void* vDec_NewPictureRecord(H26xDecPipeline* pipeline, uint32_t recordSize, VbufHandle** handle) {
    *handle = nullptr;
    uint32_t data = 0;
    VBUF_New(pipeline->hwPicPool, handle, &data);
    if (*handle == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tAll HW Frame Buffers taken \n");
        return nullptr;
    }
    void* record = hal_fw_ptr(data);
    // Pool buffers are reused, so fields of an earlier picture are cleared here; recordSize must
    // not exceed the size of a pool buffer.
    std::memset(record, 0, recordSize);
    return record;
}

void vDec_QueuePicture(H26xDecControl* control, H26xDecPipeline* pipeline, const void* picture,
                       const char* source) {
    const uint32_t record = hal_fw_addr(picture);
    if (TaskQPutStaged(pipeline->driverQueue, &record) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tHW/SP driver queue is full.\n", __func__, __LINE__);
        QUARN_ASSERT(false, source);
    }
    ++control->picNext;
}

bool vDec_PeekStreamPicture(const TaskQ* driverQueue, uint32_t* record) {
    if (TaskQPeekVsp(driverQueue, record) == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VSP task queue is empty.\n");
        return false;
    }
    return true;
}

bool vDec_PeekPixelPicture(const TaskQ* driverQueue, uint32_t k, uint32_t* record) {
    if (TaskQVppIsEmpty(driverQueue) || TaskQPeekVpp(driverQueue, record, k) == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VPP %d task queue is empty.\n", static_cast<int>(k));
        return false;
    }
    return true;
}

void vDec_PassToBackward(H26xDecControl* control, H26xDecPipeline* pipeline, uint32_t k, uint32_t record,
                         const char* source) {
    if (TaskQPut(pipeline->backwardQueue[k], &record) == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tReorder TaskQ is full \n", __func__, __LINE__);
        QUARN_ASSERT(false, source);
    }
    // The cursor moves only once the backward queue holds the record, and the signal comes last so
    // that the woken step finds it there.
    TaskQAdvanceVpp(pipeline->driverQueue, k);
    (void)QuarnSignal_Set(&control->signals[kStepBackward]);
}

bool vDec_TakeNextBackward(const H26xDecControl* control, H26xDecPipeline* pipeline,
                           H26xPictureNumber numberOf, uint32_t* record) {
    uint32_t queue = 2;
    // The search stops at the first match, so a peek at the other queue cannot overwrite *record.
    // With picLastDone 4, heads 6 and 5 select queue 1; heads 6 and 7 select neither, and *record
    // must then not be used.
    for (uint32_t k = 0; k < 2 && queue == 2; ++k) {
        // Before the first picture is done picLastDone is 0xFFFFFFFF, and adding 1 wraps to 0, the
        // first picture number.
        if (TaskQPeek(pipeline->backwardQueue[k], record) != 0 &&
            numberOf(*record) == control->picLastDone + 1) {
            queue = k;
        }
    }
    if (queue == 2) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tBackward queue is empty.\n");
        return false;
    }
    TaskQAdvance(pipeline->backwardQueue[queue]);
    return true;
}

bool vDec_ServeColocStage(H26xDecControl* control, H26xDecPipeline* pipeline, H26xServePicture serve) {
    bool advanced = false;
    uint32_t record = 0;
    while (TaskQPeekColStage(pipeline->driverQueue, &record) != 0 && serve(control->owner, record)) {
        TaskQAdvanceColStage(pipeline->driverQueue);
        advanced = true;
    }
    return advanced;
}

bool vDec_ServeOutputStage(H26xDecControl* control, H26xDecPipeline* pipeline, H26xServePicture serve,
                           H26xPictureNumber numberOf) {
    bool advanced = false;
    uint32_t record = 0;
    while (TaskQPeekYuvStage(pipeline->driverQueue, &record) != 0 && serve(control->owner, record)) {
        control->picLastYuv = numberOf(record);
        TaskQAdvanceYuvStage(pipeline->driverQueue);
        advanced = true;
    }
    return advanced;
}

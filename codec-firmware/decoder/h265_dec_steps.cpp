// The five pipeline steps of an H.265 session: each step clears its signal, looks at the session state and
// acknowledges the command in progress (the forward path does the command's work once every other step
// has acknowledged); otherwise the forward path turns the input into picture tasks on the driver queue.
#include <algorithm>

#include "h265_dec_session.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_rrtask.h"
#include "quarn_sys.h"
#include "vbuffer.h"

namespace {

// Moves picture tasks from the driver queue through the stream engine and one of two pixel cores
// into a backward queue per core, from which they are retired in number order. The stages never
// call each other: they hand work on by advancing queue cursors and setting the next step's
// signal. A stage that cannot go on returns and leaves its place in the control structure
// (streamState, streamPicture, pixelPicture), so a later run resumes the same task. Bin space is
// reserved after the stream run and given back after the pixel run; slice and weight table space
// is given back at retirement.
constexpr const char* kSource = "zrm_h265_steps";

// The static_cast checks nothing, so each step has to be registered with an H265DecSession as its
// object.
H265DecSession* Session(void* object) {
    return static_cast<H265DecSession*>(object);
}

// Reads the entry of the highest sub-layer; with no active SPS the result is 0, and that is what
// h265DpbInit then gets.
uint32_t DpbSize(const H265DecSession* s) {
    const H265Sps* sps = s->core.params.activeSps;
    return sps != nullptr ? sps->max_dec_pic_buffering[H265_SUB_LAYER_MAXIMUM] : 0;
}

void SendInputDone(H265DecSession* s, H265PicTask* task);

// Pictures no pixel engine has finished still hold their inputs (the input queue has let them go): each
// comes back now, as the inputs not yet parsed do. A task past the pixel stage has answered its input, so
// the walk starts at the lagging core's cursor and answers each at most once.
void AnswerPicturesInFlight(H265DecSession* s) {
    const TaskQ* queue = s->pipeline.driverQueue;
    const uint32_t end = queue->writeIndex;
    // The larger distance to writeIndex belongs to the core further behind: with writeIndex 12 and
    // cursors 9 and 11 the distances are 3 and 1, and the walk starts at 9. Unsigned subtraction
    // keeps the distance right when the counters wrap.
    uint32_t behind = std::max(end - queue->pixelCursor[0], end - queue->pixelCursor[1]);
    // The queue holds at most capacity records, so a longer distance would reach slots that have
    // been reused.
    behind = std::min(behind, queue->capacity);
    uint32_t record = 0;
    for (uint32_t cursor = end - behind; TaskQPeekAt(queue, cursor, &record) != 0; ++cursor) {
        SendInputDone(s, h265DecTaskAt(record));
    }
}

void FlushAll(H265DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start flushing all ...\n ");
    // Kept aside because vDec_FlushPipeline works on the same control structure; the value is put
    // back right after it.
    const uint32_t state = s->control.forwardState;
    // Has to run while the driver queue still has its cursors and tasks, so it comes ahead of the
    // pipeline flush.
    AnswerPicturesInFlight(s);
    h265DecOutputPicture(s);
    vDec_FlushPipeline(&s->control, &s->common, &s->pipeline);
    s->control.forwardState = state;
    h265DpbInit(s->dpb, DpbSize(s));
    h265DecInitParseState(&s->core);
    h265DecForwardReset(s);
    // The recorded user data of pictures that are gone.
    for (VDecSeiBuffer& buffer : s->core.seiBuffers) {
        buffer.count = 0;
    }
    s->core.sequenceChanged = 0;
}

// Waits for nothing itself: the other steps must have stopped using the session's coloc buffers
// before the pool goes.
void Destroying(H265DecSession* s) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Start destroying ...\n ");
    vDec_UnregisterStep(&s->control, kStepForward);
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    VBUF_DestroyPool(&s->pipeline.colocPool);
}

// The signal is cleared before the state and the queues are looked at. One that is set while the
// stage works therefore stays set and brings the step round again; clearing it afterwards would
// lose that wakeup.
bool StepRuns(H265DecSession* s, H26xStep step) {
    (void)QuarnSignal_Clear(&s->control.signals[step]);
    return vDec_StepCheckState(&s->control, step);
}

void SignalPixel(H265DecSession* s) {
    vDec_SignalPixelSteps(&s->control, &s->common, 0);
}

constexpr uint32_t kCodecH265 = 0x2000;
constexpr uint32_t kStreamWatchdogBase = 46000000;

// Works in 64 bits so that adding 255 cannot overflow: 1 gives 256, 256 stays 256, 257 gives 512.
uint32_t RoundUp256(uint64_t value) {
    return static_cast<uint32_t>((value + 255) & ~uint64_t{255});
}

// The bin space a picture of S = width x height x 3 / 2 bytes needs.
void BinNeeds(const H265DecSession* s, H265PicTask* task) {
    const H265PictureRecord& record = s->pictures[task->frame];
    const uint64_t S = uint64_t{record.width} * record.height * 3 / 2;
    // 1280x720 gives S = 1382400, which is small: 483840 header and 4147200 residue bytes.
    // 1920x1080 gives S = 3110400: 1244160 header and 3048192 residue bytes, so the larger picture
    // asks for less residue space.
    const bool small = S <= 1413120;
    task->binHeaderNeed = RoundUp256(small ? S * 7 / 20 : S * 2 / 5);
    task->binResidueNeed = RoundUp256(small ? S * 3 : S * 49 / 50);
    const H26xDecPipeline& p = s->pipeline;
    // A need above the ring's size could never be met and StreamStage would wait for ever, so it
    // is cut to the largest multiple of 256 below the size: a ring of 0x100000 bytes gives
    // 0xFFF00.
    task->binHeaderNeed =
        task->binHeaderNeed < p.binHeader->size ? task->binHeaderNeed : (p.binHeader->size - 1) & ~255u;
    task->binResidueNeed =
        task->binResidueNeed < p.binResidue->size ? task->binResidueNeed : (p.binResidue->size - 1) & ~255u;
}

// Also guards the picture array: both stages index s->pictures with task->frame only after this
// has returned true. Tasks that fail still travel through all queues, which keeps the numbering
// unbroken for BackwardStage.
bool EngineTask(const H265PicTask* task) {
    return task->skip == 0 && task->frame < H265_DPB_RECORDS && task->sliceCount != 0;
}

// The stream engine's stage (two-stage decoding): each picture's bins; tasks that program no engine pass.
void StreamStage(H265DecSession* s) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    const uint32_t core = s->common.threadIndex;
    for (;;) {
        // streamState survives a return: 0 takes the next task, 1 waits for bin space, 2 runs the
        // engine, 3 passes the task on without a run.
        if (c.streamState == 0) {
            uint32_t record = 0;
            if (TaskQPeekVsp(p.driverQueue, &record) == 0) {
                QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VSP task queue is empty.\n");
                return;
            }
            H265PicTask* task = h265DecTaskAt(record);
            c.streamPicture = task;
            // A single-stage picture needs no bins in memory; PixelRun programs its stream engine
            // together with the pixel engine.
            if (!EngineTask(task) || task->singleStage != 0) {
                c.streamState = 3;
            } else {
                BinNeeds(s, task);
                c.streamState = 1;
            }
        }
        auto* task = static_cast<H265PicTask*>(c.streamPicture);
        if (c.streamState == 1) {
            // Both rings need room before the engine starts. The step leaves without signalling
            // itself, since PixelRun sets the stream signal whenever it gives bin space back.
            if (ChunkRingBufFreeSpace(p.binHeader) < task->binHeaderNeed ||
                ChunkRingBufFreeSpace(p.binResidue) < task->binResidueNeed) {
                return;
            }
            c.streamState = 2;
        }
        if (c.streamState == 2) {
            // While the core reports a fired watchdog, the step signals itself and leaves in state
            // 2, so the next run returns here without checking the space again.
            if (QuarnCoreCtrl_SdeWatchdogFired(core) != 0) {
                (void)QuarnSignal_Set(&c.signals[kStepStream]);
                return;
            }
            QuarnCoreCtrl_SdeDecStart(core, core, kCodecH265, s->common.secure);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tVSP driver processing frame %d\n",
                             static_cast<int>(task->number));
            // The limit grows with the coded size: 100000 bytes give 46000000 + 3200000 =
            // 49200000.
            const uint32_t watchdog = kStreamWatchdogBase + 32 * task->bitstreamBytes;
            // Noted before the rings advance: h265HWProgVsp turns these positions into ring
            // offsets, for this run and later for the pixel engine's use of the same bins.
            task->binHeaderPosition = p.binHeader->write;
            task->binResiduePosition = p.binResidue->write;
            const uint32_t start = h265HWProgVsp(s, task, 1, core);
            const uint32_t begin = QuarnCoreCtrl_ReadTimer();
            const H26xStreamRun run =
                vDec_RunStreamEngine(&c, &s->common, core, start, watchdog,
                                     {&task->streamMark, p.vspRing, task->firstSlice, task->sliceCount,
                                      H265_SLICE_COMMAND_BYTES, H265_SLICE_CONCEAL, __func__});
            // streamState stays 2 and the rings have not moved, so the next run programs the same
            // picture at the same write positions.
            if (run == H26xStreamRun::Redo) {
                return;
            }
            if (run == H26xStreamRun::Fired) {
                // A second watchdog: the picture has no bins; the pixel engine does not run it.
                task->binsMissing = 1;
                // No bin space is taken here, and PixelStage skips PixelRun when binsMissing is
                // set, so none is given back either.
                task->errorCount = 1;
            } else {
                task->errorCount = QuarnCoreCtrl_ReadErrorLcuCount(core);
                // The rings advance by the estimated needs, not by the bytes written. PixelRun
                // gives back the same two fields, so they must not change in between.
                ChunkRingBufAdvanceWr(p.binHeader, task->binHeaderNeed);
                ChunkRingBufAdvanceWr(p.binResidue, task->binResidueNeed);
            }
            QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x Frame %d VSP start %x VSP end %x.\n",
                             static_cast<unsigned>(s->common.slot), static_cast<int>(task->number),
                             static_cast<unsigned>(begin), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
            s->pictures[task->frame].errorCtbs = task->errorCount;
            QuarnCoreCtrl_SdeDecDone(core);
        }
        c.streamState = 0;
        // The cursor moves before the pixel steps are signalled, so that a step woken by the
        // signal finds the task.
        TaskQAdvanceVsp(p.driverQueue);
        SignalPixel(s);
    }
}

// A reference decoded on the other core (or not yet decoded at all) holds a picture back.
bool h265DecRefsPending(const H265DecSession* s, const H265PicTask* task) {
    for (uint32_t i = 0; i < task->dependencyCount && i < H265_MAX_RPS_ENTRIES; ++i) {
        const uint32_t frame = task->dependency[i];
        // Entries outside the DPB records, such as lost references, hold nothing back.
        if (frame < H265_DPB_RECORDS && s->dpb->frames[frame].decoded == 0) {
            return true;
        }
    }
    return false;
}

// Clearing inputPending makes a second call harmless, so PixelStage and a flush can both call this
// and the input is still answered once.
void SendInputDone(H265DecSession* s, H265PicTask* task) {
    if (task->inputPending != 0) {
        h265DecSendEbd(s, task, task->ebdCode);
        task->inputPending = 0;
    }
}

// One pixel-engine run of a picture (both engines in single-stage mode); false when the run is redone
// after a watchdog (the step runs again).
bool PixelRun(H265DecSession* s, H265PicTask* task, uint32_t k) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    H265PictureRecord& record = s->pictures[task->frame];
    const uint32_t twoStage = task->singleStage == 0 ? 1 : 0;
    const QuarnFrameInfo frame = {record.width, record.height, {}};
    QuarnCoreCtrl_VppDecStart(k, k, twoStage, kCodecH265, &frame, s->common.secure);
    (void)QuarnSignal_Clear(c.pixelDone[k]);
    const uint32_t area = record.width * record.height;
    // 176x144 is 25344 and takes the lower base: 23000000 + 202752 = 23202752. 1920x1080 gives
    // 46000000 + 16588800 = 62588800.
    const uint32_t watchdog = (area <= 25344 ? 23000000u : 46000000u) + 8 * area;
    const uint32_t begin = QuarnCoreCtrl_ReadTimer();
    uint32_t start = 0;
    if (twoStage == 0) {
        // In single-stage mode both engines work on this core in one run; the returned slice
        // offset goes to vDec_RunPixelEngine. A two-stage run leaves it at 0, its stream pass
        // being over.
        start = h265HWProgVsp(s, task, 0, k);
    }
    h265HWProgVpp(s, task, twoStage, k);
    const H26xStreamRun run =
        vDec_RunPixelEngine(&c, &s->common, {k, twoStage, start, watchdog, kCodecH265, record.misr, true},
                            {&task->pixelMark, p.vspRing, task->firstSlice, task->sliceCount,
                             H265_SLICE_COMMAND_BYTES, H265_SLICE_CONCEAL, __func__});
    // Leaves before the bins are given back, so they are still there for the repeated run.
    if (run == H26xStreamRun::Redo) {
        return false;
    }
    const bool fired = run == H26xStreamRun::Fired;
    if (twoStage != 0) {
        QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x Frame %d VPP 2s start %x VPP end %x.\n",
                         static_cast<unsigned>(s->common.slot), static_cast<int>(task->number),
                         static_cast<unsigned>(begin), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
        // Given back after a fired watchdog too, because StreamStage reserved the space whatever
        // became of this run.
        ChunkRingBufAdvanceRd(p.binHeader, task->binHeaderNeed);
        ChunkRingBufAdvanceRd(p.binResidue, task->binResidueNeed);
        (void)QuarnSignal_Set(&c.signals[kStepStream]);
    } else if (!fired) {
        QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x Frame %d VPP 1s core %d start %x VPP end %x.\n",
                         static_cast<unsigned>(s->common.slot), static_cast<int>(task->number),
                         static_cast<int>(k), static_cast<unsigned>(begin),
                         static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    }
    // For two-stage pictures StreamStage has already stored the count.
    if (twoStage == 0) {
        record.errorCtbs = fired ? 1 : QuarnCoreCtrl_ReadErrorLcuCount(k);
    }
    // The bit is only ever added: a picture that finished after an engine was re-run to conceal
    // counts as damaged as well.
    record.errorFlags |= fired || task->streamMark != 0 || task->pixelMark != 0 ? 1u : 0u;
    QuarnCoreCtrl_VppDecDone(k, twoStage, kCodecH265, record.misr);
    return true;
}

void PixelStage(H265DecSession* s, uint32_t k) {
    H26xDecControl& c = s->control;
    TaskQ* queue = s->pipeline.driverQueue;
    if (s->common.activeCores != H26X_BOTH_CORES) {
        TaskQVppShare(queue, k);
    }
    for (;;) {
        TaskQVppCatchUp(queue, k);
        uint32_t record = 0;
        if (TaskQVppIsEmpty(queue) || TaskQPeekVpp(queue, &record, k) == 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW VPP %d task queue is empty.\n", static_cast<int>(k));
            return;
        }
        H265PicTask* task = h265DecTaskAt(record);
        // A task in progress that is not this core's own was taken by the other core. After a
        // redone run pixelPicture[k] still names the task, so this core carries on with it instead
        // of skipping it.
        if (task->progress != 0 && c.pixelPicture[k] != task) {
            QuarnDiag_Printf(QUARN_DBG_PERF, "Core %d: Job taken, continue to next one\n",
                             static_cast<int>(k));
            TaskQAdvanceVpp(queue, k);
            continue;
        }
        // Checked before the task is marked as taken, so it stays available and the cursor stays
        // put. Tasks without an engine pass read no references and need not wait.
        if (EngineTask(task) && h265DecRefsPending(s, task)) {
            QuarnDiag_Printf(QUARN_DBG_PERF, "Core %d: dependency not met\n", static_cast<int>(k));
            return;
        }
        task->progress = 1;
        c.pixelPicture[k] = task;
        QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tHW driver %d processing frame %d\n", static_cast<int>(k),
                         static_cast<int>(task->number));
        if (!EngineTask(task)) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tHW driver %d discard frame %d\n", static_cast<int>(k),
                             static_cast<int>(task->number));
        } else if (task->binsMissing != 0) {
            s->pictures[task->frame].errorFlags |= 1;
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tBSE hung, skip VPP, HW driver %d frame %d\n",
                             static_cast<int>(k), static_cast<int>(task->number));
        } else if (!PixelRun(s, task, k)) {
            (void)QuarnSignal_Set(&c.signals[kStepPixel0 + k]);
            return;
        }
        if (task->frame < H265_DPB_RECORDS) {
            // Set for discarded and hung pictures as well; otherwise every picture that refers to
            // them would be held back for ever by h265DecRefsPending.
            s->dpb->frames[task->frame].decoded = 1;
        }
        SendInputDone(s, task);
        // A full queue is fatal because a dropped task would leave a gap in the numbers, and
        // BackwardStage would never get past it.
        if (TaskQPut(s->pipeline.backwardQueue[k], &record) == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tReorder TaskQ is full \n", __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        // When the other core's cursor reaches this task, the non-zero progress makes it move on.
        task->progress = 2;
        c.pixelPicture[k] = nullptr;
        TaskQAdvanceVpp(queue, k);
        (void)QuarnSignal_Set(&c.signals[kStepBackward]);
        // The signal also brings back a core that left because a reference was not decoded yet.
        if (s->common.activeCores == H26X_BOTH_CORES) {
            // The next picture is the other core's: the cores take turns.
            (void)QuarnSignal_Set(&c.signals[kStepPixel0 + (k ^ 1u)]);
            return;
        }
    }
}

// Tasks come back in sending order, from whichever pixel core decoded them.
void BackwardStage(H265DecSession* s) {
    H26xDecControl& c = s->control;
    H26xDecPipeline& p = s->pipeline;
    for (;;) {
        uint32_t record = 0;
        // 2 stands for neither queue.
        uint32_t queue = 2;
        for (uint32_t k = 0; k < 2 && queue == 2; ++k) {
            // Only the heads are compared. With picLastDone 7 and heads 9 and 8, the 8 is taken
            // from queue 1 first and the 9 on the next pass; a head that is too early waits for
            // the missing number.
            if (TaskQPeek(p.backwardQueue[k], &record) != 0 &&
                h265DecTaskAt(record)->number == c.picLastDone + 1) {
                queue = k;
            }
        }
        if (queue == 2) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\t\t\tBackward queue is empty.\n");
            return;
        }
        TaskQAdvance(p.backwardQueue[queue]);
        H265PicTask* task = h265DecTaskAt(record);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tBackward is handling pic %d.\n",
                         static_cast<int>(task->number));
        h265DecRetirePicture(s, task);
        // Sent only after the task is retired. H265_INPUT_EOS_WITH_DATA alone sends nothing here.
        if ((task->inputFlags & (H265_INPUT_EOS_NO_BUFFER | H265_INPUT_EOS_EMPTY_BUFFER)) != 0) {
            h265DecSendEosFbd(s, task);
        }
        // The read positions simply move forward by a byte count, so space must be given back in
        // the order it was taken; the number order of this loop ensures that.
        ChunkRingBufAdvanceRd(p.vspRing, task->sliceBytes);
        ChunkRingBufAdvanceRd(p.vppRing, task->weightBytes);
        // All fields of the task are read before its handle is released, since the record may be
        // reused after that.
        c.picLastDone = task->number;
        if (task->handle != nullptr) {
            (void)VBUF_Release(task->handle);
        }
        (void)QuarnSignal_Set(&c.signals[kStepForward]);
    }
}

} // namespace

// One call either does nothing, does a round of picture work, or carries out the pending command
// and acknowledges it.
void h265Dec_ForwardPath(void* object) {
    H265DecSession* s = Session(object);
    H26xDecControl& c = s->control;
    (void)QuarnSignal_Clear(&c.signals[kStepForward]);
    const H26xForwardAction action = vDec_ForwardCheckState(&c);
    if (action == H26xForwardAction::Return) {
        return;
    }
    if (action == H26xForwardAction::Work) {
        if (s->pipeline.vspRing == nullptr || s->pipeline.vspRing->start == 0) {
            return; // no internal buffers yet
        }
        // Set on every run, so the reader follows the thread and watchdog setting of this run
        // rather than those of an earlier one.
        s->core.reader.core = s->common.threadIndex;
        s->core.reader.doneSignal = c.cceDone;
        s->core.reader.watchdogEnabled = s->common.watchdogEnable;
        h265DecForward(s);
        h265DecStopCce(s);
        if (h265DecAllocColocBuf(s)) {
            (void)QuarnSignal_Set(&c.signals[kStepStream]);
        }
        if (h265DecAllocYuvBuf(s)) {
            SignalPixel(s);
        }
        return;
    }
    switch (c.state) {
    // Unlike FlushAll, this neither answers pictures in flight nor resets the parse state: outputs
    // go back and the DPB starts empty, while decoding can go on from the present parameters.
    case H26X_STATE_FLUSH_DRAIN:
    case H26X_STATE_FLUSH_OUTPUT:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start output flushing ...\n ");
        h265DecOutputPicture(s);
        vDec_ReturnOutputQueues(&c, &s->common, &s->pipeline);
        h265DpbInit(s->dpb, DpbSize(s));
        break;
    case H26X_STATE_FLUSH_ALL:
        FlushAll(s);
        break;
    case H26X_STATE_PAUSED:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start suspending ...\n ");
        break;
    default: // destroying, aborting
        Destroying(s);
        break;
    }
    // Comes last, so the command is not acknowledged before its work is done.
    vDec_ForwardAcknowledge(&c);
}

void h265Dec_BackwardPath(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepBackward)) {
        BackwardStage(s);
    }
}

void h265Dec_VppDriverCore0(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepPixel0)) {
        PixelStage(s, 0);
    }
}

// PixelStage computes signals as kStepPixel0 + k, so kStepPixel1 has to follow kStepPixel0
// directly.
void h265Dec_VppDriverCore1(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepPixel1)) {
        PixelStage(s, 1);
    }
}

void h265Dec_VspDriver(void* object) {
    H265DecSession* s = Session(object);
    if (StepRuns(s, kStepStream)) {
        StreamStage(s);
    }
}

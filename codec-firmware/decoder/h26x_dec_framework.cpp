// The H.26x decoder framework's session command handlers and the relay of commands through the steps.
#include "h26x_dec_framework.h"

#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_image_components.h"
#include "quarn_main_task.h"
#include "quarn_msg.h"

namespace {

constexpr const char* kSource = "video_decoder_utils";
// Packet sizes are in bytes and stand in word 0 of the packet. 12 bytes are three words; a flush
// has a fourth, packet[3], with its type, hence 16.
constexpr uint32_t kCommandSize = 12;
constexpr uint32_t kFlushSize = 16;

RoundRobinTask* Task(uint32_t core, QuarnRRKind kind) {
    return static_cast<RoundRobinTask*>(QuarnMain_Tasks().rr[core][static_cast<uint32_t>(kind)]);
}

// The round-robin task a step runs on.
RoundRobinTask* StepTask(const H26xDecSession* session, H26xStep step) {
    switch (step) {
    case kStepForward:
        return Task(session->threadIndex, QuarnRRKind::Worker);
    case kStepBackward:
        return Task(session->threadIndex, QuarnRRKind::Backward);
    case kStepStream:
        return Task(session->threadIndex, QuarnRRKind::StreamEngine);
    case kStepPixel0:
        return Task(0, QuarnRRKind::PixelEngine);
    case kStepPixel1:
        return Task(1, QuarnRRKind::PixelEngine);
    default:
        return nullptr;
    }
}

// A packet of the wrong size is answered with a session error event alone. The handlers return
// right after it, so the host gets no done message for that command.
void SizeError(H26xDecControl* control, const H26xDecSession* session, const char* text) {
    QuarnHostDriver_PostEvent(control->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR,
                              HFI_ERR_SESSION_BAD_PACKET_SIZE, 0, nullptr, 0);
    QuarnDiag_Printf(QUARN_DBG_ERROR, text, __func__, __LINE__);
}

void Reply(H26xDecControl* control, const H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t type,
           uint32_t status) {
    // The message is built in the pipeline's message buffer, which vDec_Flush uses for its own
    // reply too, so each message is sent before the next one is built.
    auto* message = reinterpret_cast<VDecCommandDoneMsg*>(pipeline->messageBuffer);
    vDec_BuildCommandDone(message, type, session->sessionId, status);
    QuarnHostDriver_SendSessionMsg(control->hostDriver, pipeline->messageBuffer);
}

// A state command in a state it does not start from: the same state it leads to (the command was carried
// out before) or one it is refused in. name is the command handler's, for the debug line.
uint32_t Refused(const H26xDecControl* control, uint32_t sameState, const char* name, const char* sameText,
                 const char* invalidText) {
    // Nothing is changed here: a refused command leaves the session in the state it was found in.
    // sameText must take a string and a line number, invalidText those two and the state.
    if (control->state == sameState) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, sameText, name, __LINE__);
        return HFI_ERR_SESSION_SAME_STATE;
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, invalidText, name, __LINE__, static_cast<int>(control->state));
    return HFI_ERR_SESSION_INCORRECT_STATE;
}

// The frame of the session's state commands: the size check, the command's own work (its status), and
// the reply that carries the status.
template <typename Work>
uint32_t StateCommand(H26xDecControl* control, const H26xDecSession* session, H26xDecPipeline* pipeline,
                      const uint32_t* packet, const char* sizeText, uint32_t replyType, Work work) {
    if (packet[0] != kCommandSize) {
        SizeError(control, session, sizeText);
        return HFI_ERR_SESSION_BAD_PACKET_SIZE;
    }
    // The work runs only once the size is right, so a malformed packet cannot move the state. A
    // status from Refused goes into the done message just as success does.
    const uint32_t status = work();
    Reply(control, session, pipeline, replyType, status);
    return status;
}

bool Registered(const H26xDecControl* control, H26xStep step) {
    return control->signals[step].event != nullptr;
}

void SetSignal(H26xDecControl* control, H26xStep step) {
    // A step without an event in its signal has not been set up to run, and its wake is dropped
    // quietly. This lets the state commands be used before the steps exist.
    if (Registered(control, step)) {
        (void)QuarnSignal_Set(&control->signals[step]);
    }
}

// The pixel-engine steps of the active cores, core 0 first.
void SetPixelSignals(H26xDecControl* control, const H26xDecSession* session) {
    // activeCores is a selection, not a count: 0 is core 0 alone, 1 is core 1 alone, and any other
    // value passes both tests and wakes both steps.
    if (session->activeCores != 1) {
        SetSignal(control, kStepPixel0);
    }
    if (session->activeCores != 0) {
        SetSignal(control, kStepPixel1);
    }
}

void Register(H26xDecControl* control, H26xDecSession* session, H26xStep step) {
    // All steps of a session register under the same slot number, each on the task StepTask picks,
    // and vDec_UnregisterStep relies on that slot to find them again. A result of -1 means that no
    // registration was made and is asserted against.
    const int32_t slot =
        QuarnRRTask_RegisterTaskFunction(StepTask(session, step), static_cast<int32_t>(session->slot),
                                         &control->closures[step], &control->signals[step]);
    QUARN_ASSERT(slot != -1, kSource);
}

// The steps of the session's core (not the pixel engines, which have a task per core).
void UnregisterCoreSteps(H26xDecControl* control) {
    vDec_UnregisterStep(control, kStepStream);
    vDec_UnregisterStep(control, kStepForward);
    vDec_UnregisterStep(control, kStepBackward);
}

void RegisterCoreSteps(H26xDecControl* control, H26xDecSession* session) {
    Register(control, session, kStepForward);
    Register(control, session, kStepBackward);
    Register(control, session, kStepStream);
}

void BindCompletionSignals(H26xDecControl* control, const H26xDecSession* session) {
    // These pointers depend on threadIndex and singlePass, so they have to be bound again after
    // each core selection. In single-pass mode the stream engine's completion is taken from the
    // pixel8 signal instead of the stream one. The pixel signals are bound for both cores whatever
    // the selection.
    const QuarnImageSignals* own = QuarnImage_Signals(session->threadIndex);
    control->cceDone = &own->worker;
    control->streamDone = session->singlePass != 0 ? &own->pixel8 : &own->stream;
    control->pixelDone[0] = &QuarnImage_Signals(0)->pixel20;
    control->pixelDone[1] = &QuarnImage_Signals(1)->pixel20;
}

// Takes the requested core selection; returns the previous thread index.
uint32_t TakeCoreSelection(H26xDecSession* session) {
    const uint32_t previous = session->threadIndex;
    session->activeCores = session->requestedCores;
    // Only core 1 alone puts the session on thread 1; core 0 and both cores use thread 0. Going
    // from core 0 to both cores returns 0 and leaves the index 0, so no step has to move; going
    // from core 0 to core 1 returns 0 with the index now 1, and the caller must move the core's
    // steps.
    session->threadIndex = session->activeCores == 1 ? 1 : 0;
    return previous;
}

void Acknowledge(H26xDecControl* control, H26xStep step) {
    const H26xDecSession* session = H26xSession(control);
    // Each acknowledgement wakes the next steps in the order backward, pixel, stream, forward.
    // With both cores, either pixel step wakes the stream step, so the wake can reach the forward
    // step before the other core has acknowledged; the mask, not the wake, tells when all of them
    // are through.
    control->ackMask |= 1u << step;
    switch (step) {
    case kStepBackward:
        SetPixelSignals(control, session);
        break;
    case kStepPixel0:
    case kStepPixel1:
        SetSignal(control, kStepStream);
        break;
    case kStepStream:
        SetSignal(control, kStepForward);
        break;
    default:
        break;
    }
}

} // namespace

void vDec_UnregisterStep(H26xDecControl* control, H26xStep step) {
    const H26xDecSession* session = H26xSession(control);
    RoundRobinTask* task = StepTask(session, step);
    // StepTask gives no task for a value that is not a pipeline step; such a call does nothing.
    if (task != nullptr) {
        QuarnRRTask_UnregisterTaskFunction(task, session->slot);
    }
}

bool vDec_StepRuns(H26xDecControl* control, H26xStep step) {
    (void)QuarnSignal_Clear(&control->signals[step]);
    // The signal is cleared before the state is read. A wake that arrives during the check or the
    // picture work then stays set and brings the step round again; clearing afterwards would lose
    // it.
    return vDec_StepCheckState(control, step);
}

void vDec_CarryCommand(H26xDecControl* control, uint32_t state) {
    // The mask is emptied before the new state is visible. In the other order a step already
    // running could acknowledge the new state and have its bit wiped, and the forward path would
    // wait for it in vain.
    control->ackMask = 0;
    control->state = state;
    // Without a backward step nobody would start the chain of acknowledgements, and the wait below
    // would have nothing to end it. In that case the command is just the change of state. The
    // state stays at the carried one on return; the caller sets the one that follows.
    if (!Registered(control, kStepBackward)) {
        return;
    }
    (void)QuarnSignal_Clear(&control->ackSignal);
    (void)QuarnSignal_Set(&control->signals[kStepBackward]);
    (void)QuarnSignal_Wait(&control->ackSignal);
    (void)QuarnSignal_Clear(&control->ackSignal);
}

bool vDec_StepCheckState(H26xDecControl* control, H26xStep step) {
    switch (control->state) {
    case H26X_STATE_LOADED:
    case H26X_STATE_IDLE:
        return false;
    case H26X_STATE_EXECUTING:
        return true;
    case H26X_STATE_FLUSH_DRAIN:
        // A drain lets the pictures under way finish first. With picLastYuv 12 and picLastDone 10
        // the step goes on working; once picLastDone is 12 it acknowledges.
        if (control->picLastYuv != control->picLastDone) {
            return true;
        }
        Acknowledge(control, step);
        return false;
    case H26X_STATE_DESTROYING:
        // Destroying also finishes its pictures: with picNext 8 and picLastDone 6 the test
        // compares 8 with 7 and work goes on, and at picLastDone 7 it falls through. From there it
        // is torn down just like an abort, which skips this wait.
        if (control->picNext != control->picLastDone + 1) {
            return true;
        }
        [[fallthrough]];
    case H26X_STATE_ABORTING: {
        // The step leaves its task before it acknowledges, so that its bit in the mask also means
        // it will not be scheduled for this session again.
        vDec_UnregisterStep(control, step);
        const H26xDecSession* session = H26xSession(control);
        // With a single core in use, SetPixelSignals never wakes the other core's pixel step, so
        // that step cannot take itself off its task. The backward step does it instead: with
        // activeCores 0 it removes kStepPixel1.
        if (step == kStepBackward && session->activeCores != H26X_BOTH_CORES) {
            vDec_UnregisterStep(control, session->activeCores == 0 ? kStepPixel1 : kStepPixel0);
        }
        Acknowledge(control, step);
        return false;
    }
    // These states do not wait for pictures under way; the step stops where it is and stays
    // registered, ready for the state that follows.
    default: // output flush, flush all, paused
        Acknowledge(control, step);
        return false;
    }
}

H26xForwardAction vDec_ForwardCheckState(H26xDecControl* control) {
    switch (control->state) {
    // Unlike the other steps, the forward path also works in the loaded state. Only idle makes it
    // return without looking at the acknowledgements.
    case H26X_STATE_LOADED:
    case H26X_STATE_EXECUTING:
        return H26xForwardAction::Work;
    case H26X_STATE_IDLE:
        return H26xForwardAction::Return;
    default:
        // An early wake ends here, and the stream step signals again after a later pixel
        // acknowledgement. The forward bit is added only after the command's work, so the mask no
        // longer matches then, and a late wake does not repeat that work while the state is still,
        // for example, paused.
        if (control->ackMask != H26xFullAckMask(H26xSession(control)->activeCores)) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "h26xDecoder: Waiting for thread sync.\n");
            return H26xForwardAction::Return;
        }
        return H26xForwardAction::Command;
    }
}

void vDec_ForwardAcknowledge(H26xDecControl* control) {
    control->ackMask |= H26X_ACK_FORWARD;
    (void)QuarnSignal_Set(&control->ackSignal);
}

void vDec_ForwardCommand(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                         const H26xForwardFlushes& flushes) {
    switch (control->state) {
    // Both flushes do the same work here. They differ earlier, in vDec_StepCheckState, where only
    // the drain lets the pending pictures finish.
    case H26X_STATE_FLUSH_DRAIN:
    case H26X_STATE_FLUSH_OUTPUT:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start output flushing ...\n ");
        flushes.outputs(control->owner);
        break;
    case H26X_STATE_FLUSH_ALL:
        flushes.all(control->owner);
        break;
    case H26X_STATE_PAUSED:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start suspending ...\n ");
        break;
    default: // destroying, aborting: the forward step leaves its task, the slot its group
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Start destroying ...\n ");
        // By now the other steps have acknowledged and left their tasks, so the co-located pool
        // can go. All of this must come before the acknowledgement, which lets the waiting
        // host-driver task carry on.
        vDec_UnregisterStep(control, kStepForward);
        QuarnRRTask_RemoveFromGroup(session->slot, session->priorityGroup);
        VBUF_DestroyPool(&pipeline->colocPool);
        break;
    }
    vDec_ForwardAcknowledge(control);
}

uint32_t vDec_LoadResources(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                            const uint32_t* packet) {
    QUARN_ASSERT(control != nullptr && session != nullptr && pipeline != nullptr && packet != nullptr,
                 kSource);
    // Without post-processing the first output format is also that of the reference pictures,
    // which cannot be linear. This refusal and the size check below send only an error event; from
    // the state check on, failures are reported in the done message.
    if (session->postProcessing == 0 && session->colorFormat[0].nonLinear == 0) {
        QuarnHostDriver_PostEvent(control->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR,
                                  HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, HFI_ERR_SESSION_BAD_POINTER, nullptr,
                                  0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Linear format not supported for DPB!\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
    }
    if (packet[0] != kCommandSize) {
        SizeError(control, session, "%s(%d): Command size error!\n");
        return HFI_ERR_SESSION_BAD_PACKET_SIZE;
    }
    if (control->state != H26X_STATE_LOADED) {
        uint32_t status = HFI_ERR_SESSION_INCORRECT_STATE;
        if (control->state == H26X_STATE_IDLE) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Load Resources Command received in IDLE state\n",
                             __func__, __LINE__);
            status = HFI_ERR_SESSION_SAME_STATE;
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Load Resources Command received in Invalid State %d\n",
                             __func__, __LINE__, static_cast<int>(control->state));
        }
        Reply(control, session, pipeline, HFI_MSG_SESSION_LOAD_RESOURCES_DONE, status);
        return status;
    }
    // Idle is set before the steps are registered and before the buffer attachment wakes the
    // forward path. In idle that wake returns at once, whereas in the loaded state the forward
    // path would start taking input.
    control->state = H26X_STATE_IDLE;
    const bool bins = session->binHeaderSize != 0 && session->binResidueSize != 0;
    const uint32_t expected = H26X_BUFFER_SCRATCH1 | H26X_BUFFER_PERSIST1 | (bins ? H26X_BUFFER_SCRATCH : 0u);
    // The set must match exactly, so a surplus buffer is refused as well as a missing one. With a
    // header bin size of 4096 and a residue bin size of 0, scratch is not expected, and a session
    // that has it set fails here and goes back to loaded.
    if (session->setBufferMask != expected) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Load Resources Command received without complete buffer set %x/%x\n",
                         __func__, __LINE__, static_cast<unsigned>(expected),
                         static_cast<unsigned>(session->setBufferMask));
        control->state = H26X_STATE_LOADED;
        Reply(control, session, pipeline, HFI_MSG_SESSION_LOAD_RESOURCES_DONE, HFI_ERR_SESSION_FATAL);
        return HFI_ERR_SESSION_FATAL;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Load Resource with core id: %d",
                     static_cast<int>(session->requestedCores));
    const uint32_t previous = TakeCoreSelection(session);
    if (previous != session->threadIndex) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Thread switching %d->%d in Load resource",
                         static_cast<int>(previous), static_cast<int>(session->threadIndex));
        // The unregistering looks up the tasks through threadIndex, so the old index is put back
        // while the steps are removed from the old core.
        const uint32_t current = session->threadIndex;
        session->threadIndex = previous;
        UnregisterCoreSteps(control);
        session->threadIndex = current;
    }
    RegisterCoreSteps(control, session);
    // Both pixel steps are registered whatever the core selection. A later switch in vDec_Continue
    // then only has to move the three steps that follow the thread index.
    Register(control, session, kStepPixel0);
    Register(control, session, kStepPixel1);
    BindCompletionSignals(control, session);
    // From here on a failure shows only in the reply's status. The session stays idle with its
    // core load counted, and vDec_ReleaseResources, which accepts idle, takes the count back.
    QuarnCoreLoadInc(session->threadIndex);
    session->resourcesLoaded = 1;
    uint32_t status = 0;
    if (vDec_AttachInternalBuffers(control, session, pipeline) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Load Resources failed due to internal buffer attachment\n",
                         __func__, __LINE__);
        status = HFI_ERR_SESSION_FATAL;
    }
    if (session->secondOutputEnabled != 0 && session->postProcessing == 0) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): Load Resources failed because OPB is not enabled but downscaling is enabled\n", __func__,
            __LINE__);
        status = HFI_ERR_SESSION_FATAL;
    }
    Reply(control, session, pipeline, HFI_MSG_SESSION_LOAD_RESOURCES_DONE, status);
    return status;
}

uint32_t vDec_StartSession(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                           const uint32_t* packet) {
    // The name is taken outside the lambda, where __func__ would give the call operator's name
    // instead of the handler's.
    const char* name = __func__;
    return StateCommand(control, session, pipeline, packet, "%s(%d): vDec_StartSession command size error!\n",
                        HFI_MSG_SESSION_START_DONE, [control, name] {
                            if (control->state != H26X_STATE_IDLE) {
                                return Refused(control, H26X_STATE_EXECUTING, name,
                                               "%s(%d): START command received in EXECUTE state",
                                               "%s(%d): Start Command received in Invalid State %d");
                            }
                            // Starting only changes the state; unlike vDec_Resume it signals no
                            // step.
                            control->state = H26X_STATE_EXECUTING;
                            return 0u;
                        });
}

uint32_t vDec_StopSession(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet) {
    const char* name = __func__;
    return StateCommand(
        control, session, pipeline, packet, "%s(%d): vDec_StopSession command size error!\n",
        HFI_MSG_SESSION_STOP_DONE, [control, name] {
            if (control->state != H26X_STATE_EXECUTING && control->state != H26X_STATE_PAUSED) {
                return Refused(control, H26X_STATE_IDLE, name, "%s(%d): STOP command received in IDLE state",
                               "%s(%d): Stop Command received in Invalid State %d ");
            }
            // The call returns once the forward path has run the codec's full flush, so idle is
            // entered with the pipeline emptied. Setting idle first would make the steps return
            // without acknowledging.
            vDec_CarryCommand(control, H26X_STATE_FLUSH_ALL);
            control->state = H26X_STATE_IDLE;
            return 0u;
        });
}

uint32_t vDec_Suspend(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                      const uint32_t* packet) {
    const char* name = __func__;
    return StateCommand(control, session, pipeline, packet, "%s(%d): vDec_Suspend packet size wrong!\n",
                        HFI_MSG_SESSION_SUSPEND_DONE, [control, name] {
                            if (control->state != H26X_STATE_IDLE && control->state != H26X_STATE_EXECUTING) {
                                return Refused(control, H26X_STATE_PAUSED, name,
                                               "%s(%d): SUSPEND command received in PAUSED state",
                                               "%s(%d): Suspend Command received in Invalid State %d ");
                            }
                            // No state is set afterwards: the session stays paused, and steps
                            // woken meanwhile return without picture work.
                            vDec_CarryCommand(control, H26X_STATE_PAUSED);
                            return 0u;
                        });
}

uint32_t vDec_Resume(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                     const uint32_t* packet) {
    const char* name = __func__;
    return StateCommand(control, session, pipeline, packet, "%s(%d): vDec_Resume packet size wrong!\n",
                        HFI_MSG_SESSION_RESUME_DONE, [control, session, name] {
                            if (control->state != H26X_STATE_PAUSED) {
                                return Refused(control, H26X_STATE_EXECUTING, name,
                                               "%s(%d): RESUME command received in EXECUTING state",
                                               "%s(%d): Resume Command received in Invalid State %d ");
                            }
                            // The state comes before the signals, since a woken step reads it at
                            // once. Every step is signalled because wakes that came during the
                            // pause were cleared without any work being done for them. Resuming
                            // leads to executing, also when the suspend came from idle.
                            control->state = H26X_STATE_EXECUTING;
                            SetSignal(control, kStepStream);
                            SetPixelSignals(control, session);
                            SetSignal(control, kStepBackward);
                            SetSignal(control, kStepForward);
                            return 0u;
                        });
}

uint32_t vDec_Flush(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                    const uint32_t* packet) {
    if (packet[0] != kFlushSize) {
        SizeError(control, session, "%s(%d): vDec_Flush packet size wrong!\n");
        return 1;
    }
    // The host's flush type has the same numbering as the flush states and is used directly as the
    // state to carry, so it must be checked against the three permitted values first.
    const uint32_t type = packet[3];
    const uint32_t found = control->state;
    uint32_t status = 0;
    if (found != H26X_STATE_EXECUTING && found != H26X_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for flush.\n", __func__, __LINE__);
        status = HFI_ERR_SESSION_INCORRECT_STATE;
    } else if (type != H26X_STATE_FLUSH_DRAIN && type != H26X_STATE_FLUSH_OUTPUT &&
               type != H26X_STATE_FLUSH_ALL) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the flush type.\n", __func__, __LINE__);
        status = HFI_ERR_SESSION_INVALID_PARAMETER;
    } else {
        vDec_CarryCommand(control, type);
        // A flush is a passing state: a session flushed while paused is paused again afterwards,
        // and one that was executing goes on.
        control->state = found;
    }
    // The flush has its own message because it returns the type to the host. It is sent for
    // refused flushes too, with the status set.
    auto* message = reinterpret_cast<VDecFlushDoneMsg*>(pipeline->messageBuffer);
    *message = VDecFlushDoneMsg{sizeof(VDecFlushDoneMsg), HFI_MSG_SESSION_FLUSH_DONE, session->sessionId,
                                status, type};
    QuarnHostDriver_SendSessionMsg(control->hostDriver, pipeline->messageBuffer);
    return status;
}

uint32_t vDec_ReleaseResources(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                               const uint32_t*) {
    uint32_t status = 0;
    if (control->state == H26X_STATE_IDLE) {
        // The steps stay registered on their tasks; only the state, the recorded sizes and the
        // core load are undone.
        control->state = H26X_STATE_LOADED;
        session->hostOutputSize = 0;
        session->hostOutput2Size = 0;
        session->scratchSize = 0;
        session->scratch1Size = 0;
        session->resourcesLoaded = 0;
        QuarnCoreLoadDec(session->threadIndex);
        // Dirty cache lines are written back and dropped before the done message goes out, so they
        // cannot reach the buffers' memory after the host has been told of the release.
        QuarnCache_CleanInvalidateAll();
    } else {
        status = Refused(control, H26X_STATE_LOADED, __func__,
                         "%s(%d): Release Resources Command received in LOADED state",
                         "%s(%d): Release Resources Command received in Invalid State %d");
    }
    Reply(control, session, pipeline, HFI_MSG_SESSION_RELEASE_RESOURCES_DONE, status);
    return status;
}

uint32_t vDec_Continue(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                       const uint32_t*) {
    // This handler sends no done message on any path; problems found here go out as error events,
    // and the result is returned to the caller.
    if (control->state != H26X_STATE_EXECUTING) {
        QuarnHostDriver_PostEvent(control->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR,
                                  HFI_ERR_SESSION_INCORRECT_STATE, 0, nullptr, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_Continue failed at wrong state!\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    if (session->postProcessing != 0 && session->needsDither != 0 && session->ditherEnabled == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Dithering is not supported!\n", __func__, __LINE__);
        QuarnHostDriver_PostEvent(control->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR,
                                  HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, HFI_ERR_SESSION_BAD_POINTER, nullptr,
                                  0);
        return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
    }
    const uint32_t previous = TakeCoreSelection(session);
    if (previous != session->threadIndex) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Thread switching %d->%d", static_cast<int>(previous),
                         static_cast<int>(session->threadIndex));
        const uint32_t current = session->threadIndex;
        session->threadIndex = previous;
        UnregisterCoreSteps(control);
        session->threadIndex = current;
        RegisterCoreSteps(control, session);
        if (session->activeCores != H26X_BOTH_CORES && pipeline->driverQueue != nullptr) {
            TaskQVppCatchUp(pipeline->driverQueue, session->activeCores);
        }
        // The load count moves with the thread, so that the decrement in vDec_ReleaseResources,
        // which uses the current index, hits the core that was counted.
        QuarnCoreLoadDec(previous);
        QuarnCoreLoadInc(current);
    }
    // The rebinding and the new carving of the internal buffers are done even when the thread has
    // not changed, because the selection can still have gone from one core to both.
    BindCompletionSignals(control, session);
    const uint32_t result = vDec_AttachInternalBuffers(control, session, pipeline);
    if (result != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Load Resources failed due to internal buffer attachment\n",
                         __func__, __LINE__);
    }
    return result;
}

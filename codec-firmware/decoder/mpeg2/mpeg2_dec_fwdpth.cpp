// The MPEG-1/MPEG-2 forward path on the worker task: inputs from the session's queue, one picture record
// per picture, header parsing on the header engine, the decode decision, the hand-over to the driver, the
// sequence-change flush record, the input-done messages and the last part of every transition.
#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "mp2_decoder.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "vdec_messages.h"
#include "vdec_transition_end.h"

namespace {

// Carries each input buffer through a small state machine, one step per call, whose position is
// kept in fwdStep. Steps 0 to 3 hold an input, take a zeroed record, parse one picture into it and
// queue it for the driver; an input with several pictures goes back from step 3 to step 1. A
// pending sequence change detours through steps 4 and 5, so that a flush record goes ahead of the
// picture that brought the change. Ownership of a record passes with its address in spQueue. The
// functions for transitions and dropped inputs unwind the same state, and input.state tells them
// whether the host is still owed an answer.
constexpr const char* kSource = "mpeg2_dec_fwdpth";
constexpr uint32_t kGoOn = 0;
// A step that stops without moving fwdStep is tried again from its start on the next run, so it
// must not have taken or changed anything it cannot repeat.
constexpr uint32_t kStop = 1;
// Status of an input-done message whose picture was parsed but left out by the picture-type
// selection.
constexpr uint32_t kNotDecoded = 0x1001005;
constexpr uint32_t kAspectUnknown = 0xFFFFFFFFu;
// Pel aspect ratios of ISO/IEC 11172-2 times 10,000, by aspect code.
constexpr uint32_t kMpeg1Aspect[15] = {0,    10000, 6735,  7031,  7615,  8055,  8437, 8935,
                                       9157, 9815,  10255, 10695, 10950, 11575, 12015};

// The queues hold 32-bit firmware addresses, not pointers; mpeg2Dec_RecordAt is the way back.
uint32_t Address(const Mpeg2Picture* picture) {
    return hal_fw_addr(picture);
}

// Hands a record over by address. A full queue is fatal because the caller has already given up
// its own pointer to the record; fullText must be a format taking the function name and the line.
void Push(vsys_queue* queue, const Mpeg2Picture* picture, const char* fullText) {
    const uint32_t address = Address(picture);
    if (vsys_queue_Push(queue, &address) == 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, fullText, __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
}

// Takes a record from the pool, or returns nullptr when none is free, which the steps treat as a
// reason to wait and not as an error.
Mpeg2Picture* TakeRecord(Mpeg2Decoder* d) {
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
    VBUF_New(d->framePool, &handle, &data);
    if (handle == nullptr) {
        return nullptr;
    }
    auto* picture = static_cast<Mpeg2Picture*>(hal_fw_ptr(data));
    // Pool buffers are reused, so the old picture's fields must go first; self is set after the
    // clearing, since without it mpeg2Dec_ReleaseRecord would not give the record back.
    std::memset(picture, 0, sizeof *picture);
    picture->self = handle;
    picture->aspect[0] = picture->aspect[1] = kAspectUnknown;
    return picture;
}

// Step 0.
uint32_t GetInput(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    // While a sequence change is pending nothing is popped, so later inputs stay in the session's
    // queue in their order. Once seqChangeState is zero the wait flag is cleared below.
    if (d->waitingContinue != 0 && base->seqChangeState != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Waiting for SESSION_CONTINUE\n");
        return kStop;
    }
    d->waitingContinue = 0;
    VDecEmptyBufferCmd command{};
    if (base->inputQueue == nullptr || vsys_queue_Pop(base->inputQueue, &command) == 0) {
        return kStop;
    }
    // Buffer, offset and filled length are stored twice: the working copies locate the next
    // picture, the command copies stay as the host sent them for the input-done message. The final
    // 1 marks the input as held.
    d->input = Mpeg2HeldInput{command.timestampHigh, command.timestampLow,
                              command.flags,         command.markTarget,
                              command.markData,      command.offset,
                              command.allocLength,   command.filledLength,
                              command.inputTag,      command.packetBuffer,
                              command.packetBuffer,  command.offset,
                              command.filledLength,  1};
    d->fwdStep = 1;
    return kGoOn;
}

// Step 1.
uint32_t GetFrameInfo(Mpeg2Decoder* d) {
    Mpeg2Picture* p = TakeRecord(d);
    if (p == nullptr) {
        return kStop;
    }
    const Mpeg2HeldInput& in = d->input;
    p->timestampHigh = in.timestampHigh;
    p->timestampLow = in.timestampLow;
    p->flags = in.flags;
    p->markTarget = in.markTarget;
    p->markData = in.markData;
    p->commandOffset = in.commandOffset;
    p->allocLength = in.allocLength;
    p->filledLength = in.commandFilledLength;
    p->inputTag = in.inputTag;
    p->commandBuffer = in.commandBuffer;
    p->number = d->pictureCounter++;
    // The working offset and length are used here, so a second picture starts where the first one
    // left off: with buffer 0x1000 and offset 0x200, streamStart is 0x1200.
    p->streamStart = in.buffer + in.offset;
    p->streamLength = in.filledLength;
    p->eos = in.flags & HFI_BUFFERFLAG_EOS;
    p->codecConfig = (in.flags & HFI_BUFFERFLAG_CODECCONFIG) != 0 ? 1 : 0;
    p->endOfSequence = (in.flags & HFI_BUFFERFLAG_CARRIED) != 0 ? 1 : 0;
    p->closedGroup = d->seq.closedGop;
    p->decode = 1;
    QuarnDiag_Printf(QUARN_DBG_LOW, "MPEG2 Decoder: Number %d in ForwardPath!", static_cast<int>(p->number));
    if (p->codecConfig != 0 && p->number != 1) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  Codec Config Buffer Flag shall be sent before any buffers "
                         "containing frame data!\n",
                         __func__, __LINE__);
    }
    d->fwdPicture = p;
    if (in.buffer != 0 && in.filledLength != 0) {
        d->fwdStep = 2;
    } else {
        // An empty input skips the header engine but still travels to the driver as a record, so
        // that its flags, such as the end of stream, arrive after the pictures before it.
        d->input.state = 3;
        p->noData = 1;
        p->inputConsumed = 1;
        d->fwdStep = 3;
    }
    return kGoOn;
}

// Sets the pel aspect ratio as a pair of numbers. It reads p->hwStandard, which must be set first.
// A code outside the MPEG-1 table's range leaves the pair at kAspectUnknown; a zero size or a bad
// MPEG-2 code also records a sequence error.
void AspectRatio(Mpeg2Decoder* d, Mpeg2Picture* p) {
    const Mpeg2SeqState& s = d->seq;
    const uint32_t w = s.displayExtension != 0 ? s.displayWidth : s.frameWidth;
    const uint32_t h = s.displayExtension != 0 ? s.displayHeight : s.frameHeight;
    if (w == 0 || h == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error frame size 0 when setting AR.", __func__, __LINE__);
        d->seq.seqError = 7;
        return;
    }
    if (p->hwStandard == 3) {
        if (s.aspectCode >= 1 && s.aspectCode <= 14) {
            p->aspect[0] = 10000;
            p->aspect[1] = kMpeg1Aspect[s.aspectCode];
        }
        return;
    }
    switch (s.aspectCode) {
    case 1:
        p->aspect[0] = 1;
        p->aspect[1] = 1;
        break;
    case 2:
        // Codes 2 to 4 give the shape of the whole display, so the pel ratio is that shape times
        // height over width. For 4:3 at 720x576 this is 2304 to 2160, or 16:15.
        p->aspect[0] = 4 * h;
        p->aspect[1] = 3 * w;
        break;
    case 3:
        p->aspect[0] = 16 * h;
        p->aspect[1] = 9 * w;
        break;
    case 4:
        p->aspect[0] = 221 * h;
        p->aspect[1] = 100 * w;
        break;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error MPEG-2 aspect ratio out of range.", __func__,
                         __LINE__);
        d->seq.seqError = 7;
        break;
    }
}

// Step 2.
uint32_t ProcessHeaders(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    Mpeg2Picture* p = d->fwdPicture;
    Mpeg2SeqState& s = d->seq;
    const uint32_t core = base->coreIndex;
    d->input.state = 2;
    CceReader_Init(&d->reader, core, base->coreWorker);
    QuarnCoreCtrl_CceDecStart(core, core, QUARN_CODEC_MPEG2);
    // A start code alone takes four bytes, so a shorter stream cannot hold one. The record is
    // marked consumed and without data, and the engine's start is still paired with its done call
    // below.
    if (p->streamLength < 4) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): pFrame->vsLen<4!", __func__, __LINE__);
        p->decodeError = 1;
        p->filledLength = 0;
        p->noData = 1;
        p->inputConsumed = 1;
    } else {
        QuarnZrmMp2DecoderPictureStart(d, p);
    }
    QuarnCoreCtrl_CceDecDone(core, QUARN_CODEC_MPEG2);
    p->display[0] = s.videoFormat;
    p->display[1] = s.colourDescription;
    p->display[2] = s.colourPrimaries;
    p->display[3] = s.transfer;
    p->display[4] = s.matrixCoefficients;
    std::memcpy(p->intraMatrix, s.intraMatrix, 64);
    std::memcpy(p->nonIntraMatrix, s.nonIntraMatrix, 64);
    p->intraLoaded = s.intraLoaded;
    p->nonIntraLoaded = s.nonIntraLoaded;
    for (uint32_t port = 0; port < 2; ++port) {
        // The second port's layout is copied when a second output or the downscaler uses it;
        // otherwise it stays zero from TakeRecord.
        if (port == 0 || base->secondOutputEnabled != 0 || base->downscalerEnabled != 0) {
            p->layout[port] = base->layouts[port];
            p->colorFormat[port] = base->constraints[port].colorFormat;
            p->compressed[port] = base->constraints[port].compressed;
        }
    }
    p->hwStandard = base->hwStandard;
    QUARN_ASSERT(p->hwStandard == 3 || p->hwStandard == 4, kSource);
    p->mpeg1 = s.mpeg1;
    p->widthMbs = base->widthMbs;
    p->heightMbs = base->heightMbs;
    p->mbCount = p->widthMbs * p->heightMbs;
    p->frameWidth = s.frameWidth;
    p->frameHeight = s.frameHeight;
    p->progressiveSequence = s.progressiveSequence;
    for (uint32_t port = 0; port < 2; ++port) {
        uint32_t size = 0;
        uint32_t alignment = 0;
        // The size and alignment results are not used; fieldSize is summed from the plane sizes of
        // port 0 below.
        vDec_CalcFrameSize(&base->constraints[port], &p->layout[port], &size, &alignment);
    }
    const PlaneLayout& layout = p->layout[0];
    p->fieldSize = layout.planeSize[0] + layout.planeSize[1] + layout.planeSize[2] + layout.planeSize[3];
    if ((base->extradataMask & 0x800u) != 0) {
        AspectRatio(d, p);
    }
    if (s.displayExtension == 0) {
        mpeg2Dec_ResetDisplayValues(&s);
    } else {
        p->display[5] = s.displayWidth;
        p->display[6] = s.displayHeight;
    }
    // A codec-config input ends here: its headers stay in d->seq for the pictures that follow, the
    // host gets its input-done message at once, and no record reaches the driver.
    if (p->codecConfig != 0) {
        mpeg2Dec_sendEbd(d, p);
        mpeg2Dec_ReleaseRecord(d, p);
        d->fwdPicture = nullptr;
        d->input.state = 0;
        d->fwdStep = 0;
        return kGoOn;
    }
    const uint32_t types = base->pictureTypes;
    if (p->codingType == kMp2P) {
        // A P field that completes an intra first field is decoded even with P pictures switched
        // off, or the intra frame would lack half its lines. With pictureTypes 1, an ordinary P
        // picture gets decode 0 and such a second field gets 1. The flag is used up here.
        const bool secondOfIntra = p->secondField != 0 && d->firstFieldIntra != 0;
        p->decode = (types & 2u) != 0 || secondOfIntra ? 1 : 0;
        if (secondOfIntra) {
            d->firstFieldIntra = 0;
        }
    } else if (p->codingType == kMp2B) {
        p->decode = (types & 4u) != 0 ? 1 : 0;
    }
    // With no data to decode, the record still goes on to the driver, and mpeg2Dec_sendEbd reports
    // the unsupported stream from inputError.
    if (p->inputError == HFI_ERR_SESSION_UNSUPPORTED_STREAM) {
        p->filledLength = 0;
        p->noData = 1;
    }
    // On a sequence change the picture stays in fwdPicture while steps 4 and 5 run, and is queued
    // only after the session has continued.
    d->fwdStep = base->seqChangeState != 0 ? 4 : 3;
    return kGoOn;
}

// Step 3.
uint32_t QueueToDriver(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    Mpeg2Picture* p = d->fwdPicture;
    if (p->hwStandard == 4 && base->secondOutputEnabled != 0) {
        vDec_SessionError(base, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): OPB is not supported in MPEG2 Decoder", __func__,
                         __LINE__);
        return kStop;
    }
    if (base->secondOutputEnabled != 0) {
        // Taken again at the hand-over, because step 5 may have waited since step 2 made its copy.
        p->layout[1] = base->layouts[1];
    }
    // Read into a local before the push: afterwards the record belongs to the driver, which may
    // release it, so it must not be touched again.
    const bool consumed = p->inputConsumed != 0;
    if (consumed) {
        d->fwdStep = 0;
        d->input.state = 0;
    } else {
        // Only the last picture of an input carries its end of stream.
        d->fwdStep = 1;
        // Only this record loses the flag. The held input keeps it, so GetFrameInfo gives it to
        // the next record: of two pictures in one final buffer, the second carries the end of
        // stream.
        p->flags &= ~HFI_BUFFERFLAG_EOS;
        p->eos = 0;
    }
    // Records without data are exempt, with or without an end of stream, as there is no picture in
    // them to be corrupt.
    if (p->seqHeaderSeen == 0 && !(p->noData != 0 && p->eos != 0) && p->noData == 0) {
        p->dataCorrupt = 1;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Data corrupt flag set due to seq hdr not found\n",
                         __func__, __LINE__);
    }
    d->fwdPicture = nullptr;
    Push(&d->spQueue, p, "%s(%d): MPEG2 Decoder: SP queue is Full!");
    vDec_Wake(base, kVDecStepPixel);
    // A consumed input makes this step stop, so the forward path must be woken again for inputs
    // that are already waiting.
    if (vsys_queue_IsEmpty(base->inputQueue) == 0) {
        vDec_Wake(base, kVDecStepForward);
    }
    return consumed ? kStop : kGoOn;
}

// Step 4.
uint32_t SendFlushRecord(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    Mpeg2Picture* record = TakeRecord(d);
    if (record == nullptr) {
        return kStop;
    }
    record->noData = 1;
    record->flushReason = base->seqChangeState;
    record->flushColorFormat = base->constraints[0].colorFormat;
    record->frameWidth = base->frameWidth;
    record->frameHeight = base->frameHeight;
    Push(&d->spQueue, record, "%s(%d): MPEG2 Decoder: SP queue is Full!");
    vDec_Wake(base, kVDecStepPixel);
    d->fwdStep = 5;
    return kGoOn;
}

// Step 5.
uint32_t WaitForContinue(Mpeg2Decoder* d) {
    if (d->base->seqChangeState != 0) {
        return kStop;
    }
    d->fwdStep = 3;
    return kGoOn;
}

// Answers a held or partly parsed input with the host's own offset, length and tag, then clears
// the forward path's input state. States 0 and 3 send nothing here.
void ReturnHeldInput(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    if (d->input.state == 1 || d->input.state == 2) {
        VDecEmptyBufferCmd command{};
        command.offset = d->input.commandOffset;
        command.filledLength = d->input.commandFilledLength;
        command.inputTag = d->input.inputTag;
        command.packetBuffer = d->input.commandBuffer;
        VDecInputDoneMsg message;
        vDec_BuildInputDone(&message, base->sessionId, 0, &command, true);
        QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
    }
    d->input = Mpeg2HeldInput{};
    d->fwdStep = 0;
}

// Called after the transition's reply.
void Complete(Mpeg2Decoder* d, uint8_t state) {
    // Zero means that no transition is running; it is what lets mpeg2Dec_ForwardTransition start
    // the next one from its first step.
    d->transitionStep = 0;
    vDec_CompleteTransition(d->base, state);
}

} // namespace

Mpeg2Picture* mpeg2Dec_RecordAt(uint32_t address) {
    return static_cast<Mpeg2Picture*>(hal_fw_ptr(address));
}

void mpeg2Dec_ReleaseRecord(Mpeg2Decoder* d, Mpeg2Picture* picture) {
    (void)d;
    if (picture != nullptr && picture->self != nullptr) {
        (void)VBUF_Release(picture->self);
    }
}

void mpeg2Dec_sendEbd(Mpeg2Decoder* d, const Mpeg2Picture* p) {
    QuarnVideoDecoder* base = d->base;
    QuarnDiag_Printf(QUARN_DBG_PERF, "FW MPEG2d : OX Session %x, EBD msg %x, Addr %x, InputTag %x.\n",
                     static_cast<unsigned>(base->sessionId),
                     static_cast<unsigned>(HFI_MSG_SESSION_EMPTY_BUFFER_DONE),
                     static_cast<unsigned>(p->commandBuffer), static_cast<unsigned>(p->inputTag));
    VDecInputDoneMsg message{};
    // The noData test is needed because a zeroed record has coding type 0, which is also kMp2I;
    // without it an empty input would be reported as an intra picture.
    const bool intra = p->noData == 0 && p->codingType == kMp2I;
    message.size = intra ? VDEC_INPUT_DONE_INTRA_SIZE : VDEC_INPUT_DONE_SIZE;
    message.type = HFI_MSG_SESSION_EMPTY_BUFFER_DONE;
    message.sessionId = base->sessionId;
    // An unsupported stream outranks the decode decision, so it is reported even for a picture
    // that was to be decoded.
    message.status = p->inputError == HFI_ERR_SESSION_UNSUPPORTED_STREAM ? HFI_ERR_SESSION_UNSUPPORTED_STREAM
                     : p->decode != 0                                    ? 0u
                                                                         : kNotDecoded;
    message.offset = p->commandOffset;
    message.filledLength = p->filledLength;
    message.inputTag = p->inputTag;
    message.packetBuffer = p->commandBuffer;
    message.pictureNumber = p->number;
    std::memcpy(message.statistics, p->stats[p->field], sizeof message.statistics);
    message.pictureWord = p->lastStat;
    if (intra) {
        message.intraPresent = 1;
        message.intraWord = 0x20;
    }
    QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
}

// Each handler sets the next fwdStep itself; an unknown value is fatal.
uint32_t mpeg2Dec_RunForwardStep(Mpeg2Decoder* d) {
    switch (d->fwdStep) {
    case 0:
        return GetInput(d);
    case 1:
        return GetFrameInfo(d);
    case 2:
        return ProcessHeaders(d);
    case 3:
        return QueueToDriver(d);
    case 4:
        return SendFlushRecord(d);
    case 5:
        return WaitForContinue(d);
    default:
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): MPEG2Decoder: Invalid FwPathState!", __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
        return kStop;
    }
}

void mpeg2Dec_ForwardTransition(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    const uint8_t state = base->state;
    // Each kind of transition has its own range of step numbers, and this path finishes it two
    // above the start: 1 to 3 for flush and stop, 4 to 6 for suspend, 7 to 9 for abort. The first
    // call sets the start and wakes the pixel step; calls before the final number return without
    // effect.
    const uint32_t start = state == kVDecSuspendPending ? 4u : state == kVDecAbortPending ? 7u : 1u;
    if (d->transitionStep == 0) {
        d->transitionStep = start;
        vDec_Wake(base, kVDecStepPixel);
        return;
    }
    switch (state) {
    case kVDecFlushPendingPaused:
    case kVDecFlushPendingExecute: {
        if (d->transitionStep != 3) {
            return;
        }
        uint32_t type = 0;
        switch (base->subState) {
        case 1:
            // The held input was popped before those still queued, so it is returned first and the
            // host gets its buffers back in order.
            ReturnHeldInput(d);
            vDec_ReturnQueuedInputs(d->base);
            type = 0x1000001;
            break;
        case 2:
            vDec_ReturnOutputs(d->base);
            type = 0x1000002;
            break;
        case 4:
            ReturnHeldInput(d);
            vDec_ReturnQueuedInputs(d->base);
            vDec_ReturnOutputs(d->base);
            // Every picture record is free again (the steps behind have dropped theirs); the pool keeps
            // its records, so decoding goes on after the flush.
            VBUF_ResetPoolUnlocked(d->framePool);
            type = 0x1000004;
            break;
        default:
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): MPEG2Decoder: Flush type is not supported!", __func__,
                             __LINE__);
            QUARN_ASSERT(false, kSource);
            break;
        }
        d->pictureCounter = 0;
        vDec_SendFlushDone(base, 0, type);
        Complete(d, state == kVDecFlushPendingPaused ? kVDecPaused : kVDecExecute);
        // A flush of the outputs alone leaves inputs held or queued, so the forward path needs a
        // wake to go on with them.
        vDec_Wake(base, kVDecStepForward);
        break;
    }
    case kVDecStopPending:
        if (d->transitionStep != 3) {
            return;
        }
        ReturnHeldInput(d);
        vDec_ReturnQueuedInputs(d->base);
        vDec_ReturnOutputs(d->base);
        d->pictureCounter = 0;
        vDec_SendReply(base, HFI_MSG_SESSION_STOP_DONE, 0);
        Complete(d, kVDecIdle);
        break;
    case kVDecSuspendPending:
        if (d->transitionStep != 6) {
            return;
        }
        // Nothing is returned to the host: the held input, the current record and fwdStep stay as
        // they are, so decoding can go on from the same point.
        vDec_SendReply(base, HFI_MSG_SESSION_SUSPEND_DONE, 0);
        Complete(d, kVDecPaused);
        break;
    case kVDecAbortPending:
        if (d->transitionStep != 9) {
            return;
        }
        // An abort sends no reply and returns no buffers at this point.
        Complete(d, kVDecAborted);
        break;
    default:
        break;
    }
}

void mpeg2Dec_DropInputs(Mpeg2Decoder* d) {
    Mpeg2Picture* field = d->heldField;
    Mpeg2Picture* current = d->spPicture;
    // Clearing the second field's pointers keeps the loop below from delivering the same buffers
    // twice.
    if (current != nullptr && field != nullptr && current->output == field->output) {
        // The second field shares the first field's buffers, which go out with the first field.
        current->output = nullptr;
        current->output2 = nullptr;
    }
    for (Mpeg2Picture* p : {field, current}) {
        if (p == nullptr) {
            continue;
        }
        if (p->output != nullptr || p->output2 != nullptr) {
            mpeg2Dec_deliverOutput(d, p, 0);
        }
        mpeg2Dec_ReleaseRecord(d, p);
    }
    d->heldField = nullptr;
    d->spPicture = nullptr;
    d->fieldsDecoded = 0;
    d->secondFieldToggle = 0;
    d->heldInputDoneSent = 0;
    if (Mpeg2Picture* p = d->fwdPicture) {
        // Any input still open is answered through its current record, even if pictures remain in
        // it, since the rest is dropped too. Setting the state to 0 keeps ReturnHeldInput from
        // answering it again.
        if (p->inputConsumed != 0 || d->input.state != 0) {
            mpeg2Dec_sendEbd(d, p);
            d->input.state = 0;
        }
        mpeg2Dec_ReleaseRecord(d, p);
        d->fwdPicture = nullptr;
        d->fwdStep = 0;
    }
    uint32_t address = 0;
    while (vsys_queue_Pop(&d->spQueue, &address) != 0) {
        Mpeg2Picture* p = mpeg2Dec_RecordAt(address);
        // Only the record that used up its input answers for it, so the host gets one message per
        // buffer: of three queued pictures from one input, the first two are released silently.
        // Flush records have no input to answer.
        if (p->inputConsumed != 0 && p->flushReason == 0) {
            mpeg2Dec_sendEbd(d, p);
        }
        mpeg2Dec_ReleaseRecord(d, p);
    }
}

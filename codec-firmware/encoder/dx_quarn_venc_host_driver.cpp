// The host-parsed (DX) encode session: creation, the operation table, the command entry points, the
// frame, end-of-stream and flush records, and how the pipeline components are run from the context.
//
// Every command that answers the host takes one sequence number of the context when it arrives; its
// message (at once, or later from the pipeline) carries that number, so the reverse task hands the host
// the answers in command order. A frame command keeps its number in its input-list entry and descriptor.
#include "dx_quarn_venc_host_driver.h"

#include <cstring>

#include "dx_commands.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_load_checks.h"
#include "quarn_venc_session.h"

namespace {

constexpr const char* kSource = "dx_quarn_venc_host_driver";
constexpr uint32_t kCreateCoreBit = 0x200;
constexpr uint32_t kOutputTagReturned = 0xFFFFFFFFu;
constexpr uint32_t kSeqHdrReplyWords = 6;
// The answers a frame command, a flush or an end of stream may queue at once: a flush returns the 32
// entries of the input list and its own done.
constexpr uint32_t kFlushMessages = QUARN_VENC_INPUT_LIST_ENTRIES + 1;

QuarnVencSession* SessionOf(DxContext* context, uint32_t sessionId) {
    if (sessionId >= DX_MAX_SESSIONS) {
        return nullptr;
    }
    const DxSessionRecord& record = context->sessions[sessionId];
    if (record.kind != DxSessionKind::Encoder || record.object == nullptr) {
        return nullptr;
    }
    auto* s = static_cast<QuarnVencSession*>(record.object);
    // The session speaks to the host through the context from its first command on.
    s->pDxContext = context;
    s->pHostDriver = context->hostDriver;
    return s;
}

QuarnVencSession* SessionOfCommand(DxContext* context, const uint32_t* packet) {
    return dx_PacketHolds(packet, 3) ? SessionOf(context, packet[2]) : nullptr;
}

DxContext* ContextOf(const QuarnVencSession* s) {
    return static_cast<DxContext*>(s->pDxContext);
}

// Room in the reverse queue for n more answers. Without it the command waits at the head of the command
// queue, and the reverse task has it tried again once it has delivered a completion.
bool HasRoom(DxContext* context, uint32_t n) {
    if (vsys_queue_Count(&context->reverseQueue) + n <= DX_QUEUE_NODES) {
        return true;
    }
    QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Vencoder: Reorder TaskQ is full \n", __func__, __LINE__);
    dx_WaitForReverseRoom(context);
    return false;
}

void Push(QuarnVencSession* s, uint32_t counter, const uint32_t* message, uint32_t words) {
    uint32_t completion[DX_COMPLETION_HEADER_WORDS + QUARN_VENC_DX_FRAME_DONE_WORDS];
    if (dx_QueueToReorder(ContextOf(s), dx_BuildCompletion(completion, counter, message, words)) != 1) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Vencoder: Reorder TaskQ is full \n", __func__, __LINE__);
    }
}

void PushStatus(QuarnVencSession* s, uint32_t counter, uint32_t type) {
    const uint32_t message[QUARN_VENC_DX_STATUS_WORDS] = {QUARN_VENC_DX_STATUS_WORDS * 4, type, s->nSessionId,
                                                          0};
    Push(s, counter, message, QUARN_VENC_DX_STATUS_WORDS);
}

// The words of a frame done besides session, status and counter.
struct FrameDoneWords {
    uint32_t frameId;
    uint32_t idHigh;
    uint32_t idLow;
    uint32_t frame;
    uint32_t chroma;
    uint32_t third;
};

void PushFrameDone(QuarnVencSession* s, uint32_t counter, uint32_t status, const FrameDoneWords& w) {
    const uint32_t message[QUARN_VENC_DX_FRAME_DONE_WORDS] = {QUARN_VENC_DX_FRAME_DONE_WORDS * 4,
                                                              DX_MSG_ENCODE_DONE,
                                                              s->nSessionId,
                                                              status,
                                                              0,
                                                              0,
                                                              w.frameId,
                                                              0,
                                                              w.idHigh,
                                                              w.idLow,
                                                              w.idHigh,
                                                              w.idLow,
                                                              w.frame,
                                                              w.chroma,
                                                              w.third,
                                                              w.frameId,
                                                              0xFFFF};
    Push(s, counter, message, QUARN_VENC_DX_FRAME_DONE_WORDS);
}

FrameDoneWords CommandWords(const uint32_t* packet, bool withAddresses) {
    FrameDoneWords w{packet[QUARN_VENC_DX_WORD_FRAME_ID],
                     packet[QUARN_VENC_DX_WORD_ID_HIGH],
                     packet[QUARN_VENC_DX_WORD_ID_LOW],
                     0,
                     0,
                     0};
    if (withAddresses) {
        w.frame = packet[QUARN_VENC_DX_WORD_FRAME];
        w.chroma = packet[QUARN_VENC_DX_WORD_CHROMA];
        w.third = packet[QUARN_VENC_DX_WORD_THIRD];
    }
    return w;
}

// A returned input names its buffers, so that the host knows which frame came back.
FrameDoneWords DescriptorWords(const VencInputFrame& d) {
    return FrameDoneWords{d.commandWords16[0], d.rawTimeHi,       d.rawTimeLo,
                          d.inputAddr,         d.inputChromaAddr, d.inputTag};
}

// The Worker's current frame, when its list entry is gone: it goes back with its own command's counter.
void ReturnWorkerFrame(QuarnVencSession* s) {
    VencInputFrame* current = s->pWorker != nullptr ? s->pWorker->inputDesc : nullptr;
    if (current != nullptr && current->inputAddr != 0) {
        PushFrameDone(s, current->commandCount, QUARN_VENC_OK, DescriptorWords(*current));
        current->inputAddr = 0;
    }
}

bool Started(const QuarnVencSession* s) {
    return s->input.ppInputFrames != nullptr;
}

// Load, components and start; false when the configuration was refused (its event is posted).
bool Start(DxContext* context, QuarnVencSession* s) {
    s->pDxContext = context;
    if (Started(s)) {
        return true;
    }
    if (!QuarnVencLoadResourcesChecked(s)) {
        return false;
    }
    QuarnVencStartComponents(s);
    QuarnVencInputListInit(&s->dxInputLists[0], 1);
    QuarnVencInputListInit(&s->dxInputLists[1], 0);
    s->eState = QUARN_VENC_STATE_EXECUTING;
    return true;
}

void RunWorker(QuarnVencSession* s) {
    if (s->pWorker != nullptr) {
        QuarnVencWorkerTask(s);
    }
}

void PushStageRecord(vsys_queue* queue, uint32_t sessionId, uint32_t counter, const char* full) {
    const DxStageTask record = {sessionId, counter, 0};
    if (vsys_queue_Push(queue, &record) != 1) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, full, __func__, __LINE__);
    }
}

// The descriptor of the frame an input-list entry names, taken out of the pending list, or from the
// Worker when it holds it.
bool TakeDescriptor(QuarnVencSession* s, uint32_t frameId, VencInputFrame* out) {
    VencInputBookkeeping& input = s->input;
    QuarnMutex_Lock(input.hInputMutex);
    uint32_t position = input.nPendingInputs;
    for (uint32_t i = 0; i < input.nPendingInputs; ++i) {
        if (input.ppInputFrames[i]->commandWords16[0] == frameId) {
            position = i;
            break;
        }
    }
    QuarnMutex_Unlock(input.hInputMutex);
    if (position < input.nPendingInputs) {
        return QuarnVencTakeInputFrame(&input, position, out) == 1;
    }
    VencInputFrame* current = s->pWorker != nullptr ? s->pWorker->inputDesc : nullptr;
    if (current != nullptr && current->inputAddr != 0 && current->commandWords16[0] == frameId) {
        *out = *current;
        current->inputAddr = 0; // the frame goes back to the host: the Worker no longer holds it
        return true;
    }
    return false;
}

// Returns one input-list entry {frame id, counter}: an end-of-stream marker (frame id 0) is answered
// with its end-of-stream done.
void ReturnEntry(QuarnVencSession* s, const uint32_t* entry) {
    if (entry[0] == 0) {
        dx_sessionEcodeEosCompleteDone(s, entry[1]);
        return;
    }
    VencInputFrame descriptor{};
    FrameDoneWords words{entry[0], 0, 0, 0, 0, 0};
    if (TakeDescriptor(s, entry[0], &descriptor)) {
        words = DescriptorWords(descriptor);
    }
    PushFrameDone(s, entry[1], QUARN_VENC_OK, words);
}

void ReturnListEntries(QuarnVencSession* s) {
    uint32_t entry[2];
    void* record = nullptr;
    while (QuarnVencInputListPop(&s->dxInputLists[0], entry, &record) == 1) {
        ReturnEntry(s, entry);
    }
}

// Step 5 of a frame command: a frame already coded (a repeated index outside layered coding) is done.
bool AlreadyCoded(const QuarnVencSession* s, const VencInputFrame* queued) {
    const VencMeContext* me = s->pWorker != nullptr ? s->pWorker->me : nullptr;
    const VencSharedParam& p = s->param;
    return queued != nullptr && me != nullptr && s->input.nFrameIndex != 0 &&
           s->input.nFrameIndex + 1 <= me->frameCounter && p.layerStructure != 1 && p.hybridEnable == 0;
}

// The encoder's handlers report their own refusals (session-error events): the layer has none to send.
uint32_t SetProperty(void* session, const uint32_t* packet) {
    (void)venc_SessionSetProperty(session, packet);
    return 0;
}

uint32_t SetBuffers(void* session, const uint32_t* packet) {
    (void)venc_SessionSetBuffers(session, packet);
    return 0;
}

constexpr DxSessionOps kOps = {nullptr,
                               dx_Venc_ProcessFrame,
                               SetBuffers,
                               SetProperty,
                               dx_Venc_ApStageStep,
                               dx_Venc_SpStageStep,
                               dx_Venc_Destroy,
                               nullptr};

} // namespace

const DxSessionOps* QuarnVencDxSessionOps() {
    return &kOps;
}

uint32_t QuarnVencDxSessionCreate(DxSessionRecord* record, uint32_t sessionId, uint32_t codec,
                                  uint32_t domain) {
    auto* s = static_cast<QuarnVencSession*>(QuarnMem_Alloc(sizeof(QuarnVencSession)));
    assert_loop(s != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(s, 0, sizeof(*s));
    s->settings.coreSelect = (domain & kCreateCoreBit) != 0 ? 1 : 0;
    s->nSlot = sessionId;
    s->nSessionId = sessionId;
    s->nKind = QUARN_VENC_KIND_HOST_PARSED;
    s->param.sessionKind = QUARN_VENC_KIND_HOST_PARSED;
    s->param.hostSettings = &s->settings;
    s->param.tuning = &s->settings.tuning;
    if (codec == QUARN_VENC_CODEC_STILL_IMAGE) {
        s->param.imageMode = 2;
        codec = QUARN_VENC_CODEC_HEVC;
    }
    QuarnVencSetDefaults(s, codec);
    QuarnMutex_Create(&s->hDxMutex);
    DxContext* context = dx_ContextOfRecord(record, sessionId);
    s->pDxContext = context;
    s->pHostDriver = context->hostDriver;
    record->object = s;
    record->operations = &kOps;
    return 0;
}

uint32_t dx_Venc_CheckFrameCmd(QuarnVencSession* s, const uint32_t* packet, uint32_t counter) {
    uint32_t status = QUARN_VENC_OK;
    if (packet[QUARN_VENC_DX_WORD_LENGTH] <= packet[QUARN_VENC_DX_WORD_13]) {
        status = QUARN_VENC_ERR_BAD_PARAMETER;
    }
    if (packet[QUARN_VENC_DX_WORD_FRAME_ID] == 0) {
        status = QUARN_VENC_ERR_NULL_POINTER;
    }
    if (packet[QUARN_VENC_DX_WORD_END] == 0 &&
        (packet[QUARN_VENC_DX_WORD_FRAME] == 0 || packet[QUARN_VENC_DX_WORD_CHROMA] == 0)) {
        status = QUARN_VENC_ERR_NULL_POINTER;
    }
    if (status != QUARN_VENC_OK) {
        PushFrameDone(s, counter, status, CommandWords(packet, true));
    }
    return status;
}

DxCommandResult dx_Venc_ProcessFrame(DxContext* context, const uint32_t* packet) {
    QuarnVencSession* s = SessionOfCommand(context, packet);
    if (s == nullptr || !dx_PacketHolds(packet, QUARN_VENC_DX_FRAME_COMMAND_WORDS)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Venc:DX frame command refused\n", __func__, __LINE__);
        return DxCommandResult::Done;
    }
    // The command's answers must find room: it waits at the head of the command queue until they do.
    if (!HasRoom(context, 1 + s->dxInputLists[0].count)) {
        return DxCommandResult::NoRoom;
    }
    const uint32_t counter = dx_TakeSequence(context);
    if (!Start(context, s)) {
        PushFrameDone(s, counter, QUARN_VENC_ERR_WRONG_STATE, CommandWords(packet, true));
        return DxCommandResult::Done;
    }
    if (dx_Venc_CheckFrameCmd(s, packet, counter) != QUARN_VENC_OK) {
        return DxCommandResult::Done;
    }
    if (s->param.codec == QUARN_VENC_CODEC_VP9) {
        // No VP9 frame path: the frame is refused.
        QuarnDiag_Printf(QUARN_DBG_MED, "%s(%d): Un-supported Codec.\n", __func__, __LINE__);
        PushFrameDone(s, counter, QUARN_VENC_ERR_UNSUPPORTED, CommandWords(packet, true));
        return DxCommandResult::Done;
    }
    // A full input list refuses the frame before anything of it is kept.
    if (s->dxInputLists[0].count >= QUARN_VENC_INPUT_LIST_ENTRIES) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Venc:DX input list is full\n", __func__, __LINE__);
        PushFrameDone(s, counter, QUARN_VENC_DX_LIST_FULL, CommandWords(packet, true));
        return DxCommandResult::Done;
    }
    VencInputFrame* queued = QuarnVencQueueInputFrame(s, &s->input, packet);
    if (queued != nullptr) {
        queued->commandCount = counter;
    }
    const char* format = s->param.codec == QUARN_VENC_CODEC_H264  ? "FW H264e: DX Session %x, Cmd %x.\n"
                         : s->param.codec == QUARN_VENC_CODEC_VP8 ? "VP8e: DX Session %x, Cmd %x.\n"
                                                                  : "FW H265e: DX Session %x, Cmd %x.\n";
    QuarnDiag_Printf(QUARN_DBG_PERF, format, static_cast<unsigned>(s->nSessionId),
                     static_cast<unsigned>(counter));
    VencWorkerContext* w = s->pWorker;
    w->dxFlags = packet[QUARN_VENC_DX_WORD_FRAME] == 0 && packet[QUARN_VENC_DX_WORD_END] == 1
                     ? QUARN_VENC_DX_NO_FRAME
                     : 0;
    if (AlreadyCoded(s, queued)) {
        // Answered without coding: the descriptor gives the frame back, so that no flush returns it again.
        VencInputFrame taken{};
        (void)TakeDescriptor(s, packet[QUARN_VENC_DX_WORD_FRAME_ID], &taken);
        PushFrameDone(s, counter, QUARN_VENC_OK, CommandWords(packet, false));
        return DxCommandResult::Done;
    }
    if (queued == nullptr && packet[QUARN_VENC_DX_WORD_FRAME] != 0) {
        // Every descriptor is in use: the frame goes back at once.
        PushFrameDone(s, counter, QUARN_VENC_DX_LIST_FULL, CommandWords(packet, true));
        return DxCommandResult::Done;
    }
    (void)QuarnVencInputListPush(&s->dxInputLists[0], 0, packet[QUARN_VENC_DX_WORD_FRAME_ID], counter,
                                 nullptr);
    RunWorker(s);
    return DxCommandResult::Done;
}

DxCommandResult dx_sessionEcodeEosDone(DxContext* context, const uint32_t* packet) {
    QuarnVencSession* s = SessionOfCommand(context, packet);
    if (s == nullptr) {
        return DxCommandResult::Done;
    }
    if (!HasRoom(context, 1 + s->dxInputLists[0].count)) {
        return DxCommandResult::NoRoom;
    }
    const uint32_t counter = dx_TakeSequence(context);
    VencWorkerContext* w = s->pWorker;
    const bool framesInFlight =
        w != nullptr && w->inputDesc != nullptr && w->inputDesc->inputAddr != 0 &&
        (w->dxFlags & (QUARN_VENC_DX_EOS_REQUESTED | QUARN_VENC_DX_FLUSH_REQUESTED)) == 0;
    if (framesInFlight && s->dxInputLists[0].count < QUARN_VENC_INPUT_LIST_ENTRIES) {
        uint32_t marker[QUARN_VENC_DX_FRAME_COMMAND_WORDS] = {};
        marker[0] = sizeof marker;
        marker[1] = DX_CMD_ENCODE_PICTURE;
        marker[2] = s->nSessionId;
        marker[QUARN_VENC_DX_WORD_END] = 1;
        if ((w->dxFlags & QUARN_VENC_DX_NO_FRAME) == 0) {
            if (VencInputFrame* queued = QuarnVencQueueInputFrame(s, &s->input, marker)) {
                queued->commandCount = counter;
            }
        }
        (void)QuarnVencInputListPush(&s->dxInputLists[0], 0, 0, counter, nullptr);
        RunWorker(s);
    } else {
        PushStatus(s, counter, DX_MSG_ENCODER_EOS_DONE);
    }
    if (w != nullptr) {
        w->dxFlags |= QUARN_VENC_DX_EOS_REQUESTED;
    }
    return DxCommandResult::Done;
}

void dx_sessionEcodeEosCompleteDone(QuarnVencSession* s, uint32_t counter) {
    PushStatus(s, counter, DX_MSG_ENCODER_EOS_DONE);
}

DxCommandResult dx_sessionEcodeFlush(DxContext* context, const uint32_t* packet) {
    QuarnVencSession* s = SessionOfCommand(context, packet);
    if (s == nullptr) {
        return DxCommandResult::Done;
    }
    if (!HasRoom(context, kFlushMessages)) {
        return DxCommandResult::NoRoom;
    }
    const uint32_t counter = dx_TakeSequence(context);
    if (s->eState == QUARN_VENC_STATE_EXECUTING) {
        s->eState = QUARN_VENC_STATE_FLUSHING_EXECUTING;
        QuarnVencResetAcks(s);
        uint32_t entry[2];
        void* record = nullptr;
        while (QuarnVencInputListPop(&s->dxInputLists[1], entry, &record) == 1) {
        }
        ReturnListEntries(s);
        s->dxFlushCounter = counter;
        PushStageRecord(&context->spStageQueue, s->nSessionId, counter,
                        "%s(%d): Venc:DX SP driver QUEUE is full!");
        if (s->pVspap != nullptr) {
            PushStageRecord(&context->apStageQueue, s->nSessionId, counter,
                            "%s(%d): Venc:DX AP driver QUEUE is full!");
        }
    } else {
        PushStatus(s, counter, DX_MSG_ENCODER_FLUSH_DONE);
    }
    if (s->pWorker != nullptr) {
        s->pWorker->dxFlags |= QUARN_VENC_DX_FLUSH_REQUESTED;
    }
    return DxCommandResult::Done;
}

void dx_Venc_ReturnPendingInputs(QuarnVencSession* s) {
    if (s->eState == QUARN_VENC_STATE_LOADED || !Started(s)) {
        return;
    }
    // Every descriptor still holding a frame goes back with the counter of its own command.
    VencInputFrame descriptor{};
    while (QuarnVencTakeInputFrame(&s->input, 0, &descriptor) == 1) {
        if (descriptor.inputAddr != 0 && descriptor.inputTag != kOutputTagReturned) {
            PushFrameDone(s, descriptor.commandCount, QUARN_VENC_OK, DescriptorWords(descriptor));
        }
    }
    QuarnMutex_Lock(s->input.hInputMutex);
    s->input.nFrameIndex = 0;
    s->input.nPendingInputs = 0;
    s->input.nUsedInputs = 0;
    s->input.bEosQueued = 0;
    for (uint32_t i = 0; i < s->input.nInputFrames; ++i) {
        s->input.ppInputFrames[i]->inputFrameNumber = QUARN_VENC_INPUT_FREE;
    }
    QuarnMutex_Unlock(s->input.hInputMutex);
    ReturnListEntries(s);
}

void dx_venc_SessionFlush(QuarnVencSession* s) {
    ReturnListEntries(s);
    dx_Venc_ReturnPendingInputs(s);
    VencWorkerContext* w = s->pWorker;
    // Tasks still queued to the stages: their frames go back with their own commands' counters.
    while (auto* task = static_cast<VencFrameTask*>(QuarnVencRingPop(&w->worker2Vpp))) {
        PushFrameDone(s, task->dxInputEntry[1], QUARN_VENC_OK,
                      FrameDoneWords{task->dxInputEntry[0], 0, 0, task->head.sourceBase, 0, 0});
        std::memset(task, 0, sizeof(*task));
    }
    if (s->pVspap != nullptr) {
        while (auto* task = static_cast<VencVspTask*>(QuarnVencRingPop(&s->pVppsg->vpp2Vsp))) {
            if (task->started == 0) {
                PushFrameDone(s, task->dxInputEntry[1], QUARN_VENC_OK,
                              FrameDoneWords{task->dxInputEntry[0], 0, 0, 0, 0, 0});
            }
            std::memset(task, 0, sizeof(*task));
        }
    }
    ReturnWorkerFrame(s);
    while (QuarnVencRingPopClear(&s->pVppsg->vpp2Worker) != nullptr) {
    }
    QuarnVencStartComponents(s);
    PushStatus(s, s->dxFlushCounter, DX_MSG_ENCODER_FLUSH_DONE);
    s->bVppsgAcked = 0;
    if (s->pVspap != nullptr) {
        s->bVspapAcked = 0;
    }
    s->eState = QUARN_VENC_STATE_EXECUTING;
}

void dx_Venc_RefuseFrame(QuarnVencSession* s, const VencInputFrame* frame, uint32_t status) {
    // The frame's list entry is the oldest one: the Worker takes frames in the order they came.
    uint32_t entry[2];
    void* record = nullptr;
    (void)QuarnVencInputListPop(&s->dxInputLists[0], entry, &record);
    FrameDoneWords words = DescriptorWords(*frame);
    PushFrameDone(s, frame->commandCount, status, words);
}

DxCommandResult dx_Venc_SessionStart(DxContext* context, const uint32_t* packet) {
    if (QuarnVencSession* s = SessionOfCommand(context, packet)) {
        (void)Start(context, s);
    }
    return DxCommandResult::Done;
}

DxCommandResult dx_Venc_SessionStop(DxContext* context, const uint32_t* packet) {
    QuarnVencSession* s = SessionOfCommand(context, packet);
    if (s == nullptr || !Started(s)) {
        return DxCommandResult::Done;
    }
    if (!HasRoom(context, kFlushMessages)) {
        return DxCommandResult::NoRoom;
    }
    // The frames the session still holds go back before its components go.
    ReturnListEntries(s);
    dx_Venc_ReturnPendingInputs(s);
    ReturnWorkerFrame(s);
    s->eState = QUARN_VENC_STATE_LOADED;
    s->bSecure = 0;
    if (s->pVppsg != nullptr && s->pVppsg->current != nullptr) {
        s->pVppsg->current->dxOutputTag = 0;
    }
    QuarnVencDestroyComponents(s);
    QuarnVencClearInternalBuffers(s);
    ++s->dxStops;
    return DxCommandResult::Done;
}

DxCommandResult dx_Venc_GetSeqHeader(DxContext* context, const uint32_t* packet) {
    QuarnVencSession* s = SessionOfCommand(context, packet);
    if (s == nullptr || !dx_PacketHolds(packet, 5)) {
        return DxCommandResult::Done;
    }
    if (!HasRoom(context, 1)) {
        return DxCommandResult::NoRoom;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "GET_SEQUENCE_HEADER");
    uint32_t reply[kSeqHdrReplyWords];
    QuarnVencGenerateSeqHeader(s, packet, reply, s->param.seqHdrBuf);
    Push(s, dx_TakeSequence(context), reply, kSeqHdrReplyWords);
    return DxCommandResult::Done;
}

uint32_t dx_Venc_Destroy(void* object) {
    auto* s = static_cast<QuarnVencSession*>(object);
    if (Started(s)) {
        QuarnVencDestroyComponents(s);
    }
    QuarnVencSessionFree(s);
    return 0;
}

void dx_Venc_SpStageStep(DxContext* context, const DxStageTask* task) {
    QuarnVencSession* s = SessionOf(context, task->sessionId);
    if (s != nullptr && s->pVppsg != nullptr) {
        QuarnVencVppsgTask(s);
    }
}

void dx_Venc_ApStageStep(DxContext* context, const DxStageTask* task) {
    QuarnVencSession* s = SessionOf(context, task->sessionId);
    if (s != nullptr && s->pVspap != nullptr) {
        QuarnVencVspapTask(s);
    }
}

void dx_Venc_RunFeedback(DxContext* context, const uint32_t* element) {
    QuarnVencSession* s = SessionOf(context, element[0]);
    if (s != nullptr && element[1] == QUARN_VENC_DX_RUN_WORKER) {
        RunWorker(s);
    }
}

void dx_Venc_WakeWorker(QuarnVencSession* s) {
    DxContext* context = ContextOf(s);
    const uint32_t element[2] = {s->nSessionId, QUARN_VENC_DX_RUN_WORKER};
    const int pushed = context->feedback != 0 ? vsys_queue_Push(&context->feedbackQueue, element) : 0;
    assert_loop(pushed == 1 ? 1 : 0, __LINE__, kSource, nullptr);
}

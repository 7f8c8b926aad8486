// The forward task: host commands in arrival order. A packet stays at the head of the command queue while
// it is handled, so a handler may keep pointers into it for the call.
#include "dx_commands.h"
#include "dx_context.h"
#include "hal_memory.h"
#include "pmx_thread_info.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_sysprop.h"

namespace {

// A round first drains the encoder feedback, then peeks at one command after another and
// dispatches it on its type in word 1. System commands go to their own functions; session commands
// are checked for size, identifier and session kind before they reach the session's operation
// table or the encoder handlers. Answers leave as numbered completions through the reverse queue.
// A packet is dropped from the command queue only after it was carried out or refused, so a NoRoom
// result ends the round and the next one starts with the same packet.
constexpr uint32_t kSyncObjectTag = 0x2000101;
constexpr uint32_t kSessionEndWords = 4;
constexpr uint32_t kSyncCompleteWords = 7;
constexpr uint32_t kFenceCompleteWords = 9;
constexpr uint32_t kStatisticsWords = 5;
// 17 words: the 2 header words, the 5 words of the command and 10 words that are sent as zero.
constexpr uint32_t kStatisticsCompletionBytes = 68;
constexpr uint32_t kEventWords = sizeof(HfiEventPacket) / 4;

// Two separate ranges, 0x11001 to 0x11003 and 0x111001 to 0x111007. A new session command outside
// them would be dropped by Act, even with a case in SessionCommandOf.
bool SessionCommand(uint32_t type) {
    return (type >= DX_CMD_SESSION_SET_PROPERTY && type <= DX_CMD_ENCODER_SEQUENCE_HEADER) ||
           (type >= DX_CMD_DECODE_PICTURE && type <= DX_CMD_DECODE_STATISTICS);
}

// The kind of session a session command is for; statistics, properties and buffers serve both.
DxSessionKind KindOf(uint32_t type) {
    switch (type) {
    case DX_CMD_DECODE_PICTURE:
        return DxSessionKind::Decoder;
    case DX_CMD_ENCODE_PICTURE:
    case DX_CMD_ENCODER_SEQUENCE_HEADER:
    case DX_CMD_ENCODER_FLUSH:
    case DX_CMD_ENCODER_END_OF_STREAM:
    case DX_CMD_ENCODER_STOP:
    case DX_CMD_ENCODER_START:
        return DxSessionKind::Encoder;
    // None means that the type sets no condition on the session's kind, not that no session may
    // take it.
    default:
        return DxSessionKind::None;
    }
}

void Enqueue(DxContext* context, const uint32_t* message, uint32_t words) {
    // Sized for the longest message passed in, the 9 words of a fence command. A longer one would
    // overrun the buffer in dx_BuildCompletion.
    uint32_t completion[DX_COMPLETION_HEADER_WORDS + kFenceCompleteWords];
    (void)dx_QueueToReorder(context,
                            dx_BuildCompletion(completion, dx_TakeSequence(context), message, words));
}

void SessionEnd(DxContext* context, const uint32_t* packet) {
    const uint32_t sessionId = packet[2];
    // The range test must come first, as it guards the table read. An unknown or already free
    // identifier still gets its done message, with the invalid-session error in the last word.
    const bool known = sessionId < DX_MAX_SESSIONS && context->sessions[sessionId].object != nullptr;
    // The session isn't destroyed at this point; only the message is queued, behind the
    // completions numbered before it. With its header it takes (2 + 4) * 4 = 24 of the 32 bytes of
    // staging.
    const uint32_t message[kSessionEndWords] = {kSessionEndWords * 4, DX_MSG_SESSION_END_DONE, sessionId,
                                                known ? 0 : DX_ERR_INVALID_SESSION_ID};
    (void)dx_QueueToReorder(
        context, dx_BuildCompletion(context->staging, dx_TakeSequence(context), message, kSessionEndWords));
}

void SetSyncObject(DxContext* context, const uint32_t* packet) {
    // A wrong tag or an object outside the shared window is refused; the old object stays.
    if (!dx_PacketHolds(packet, 6) || packet[2] != kSyncObjectTag ||
        !dx_HostExtentValid(packet[5], DX_SYNC_OBJECT_BYTES)) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): QuarnDX: sync object refused\n", __func__, __LINE__);
        return;
    }
    // Kept for later sync-pending commands, which carry a marker but no address.
    context->syncObject = packet[5];
}

// Writes word 1 of the object, the pending marker, and leaves the fence value and sync id alone.
// The extent is checked here for both callers: a fence-pending command brings its address straight
// from the packet, and the sync object is 0 until the host has set one. A refused address is
// passed over without a message.
void MarkPending(uint32_t object, uint32_t marker) {
    if (dx_HostExtentValid(object, DX_SYNC_OBJECT_BYTES)) {
        hal_fw_ptr_as<volatile uint32_t>(object)[1] = marker;
    }
}

// The object isn't written here. Its address is checked and the whole packet, type word included,
// becomes the completion, so the fence is handled after the completions with lower numbers.
void FenceComplete(DxContext* context, const uint32_t* packet) {
    if (!dx_PacketHolds(packet, kFenceCompleteWords) ||
        !dx_HostExtentValid(packet[7], DX_SYNC_OBJECT_BYTES)) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): QuarnDX: fence object refused\n", __func__, __LINE__);
        return;
    }
    QuarnDiag_Printf(
        QUARN_DBG_LOW, "QuarnDX:SyncProcess Received, FenceId = 0x%x, SyncId = 0x%x, SyncFlag = 0x%x\n",
        static_cast<unsigned>(packet[3]), static_cast<unsigned>(packet[6]), static_cast<unsigned>(packet[2]));
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:SyncProcess TS = %d\n", static_cast<int>(packet[4]));
    Enqueue(context, packet, kFenceCompleteWords);
}

void DecodeStatistics(DxContext* context, const uint32_t* packet) {
    if (!dx_PacketHolds(packet, kStatisticsWords) || !dx_HostExtentValid(packet[4], DX_STATISTICS_BYTES)) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): QuarnDX: statistics buffer refused\n", __func__, __LINE__);
        return;
    }
    uint32_t completion[kStatisticsCompletionBytes / 4] = {};
    const uint32_t sequence = dx_TakeSequence(context);
    (void)dx_BuildCompletion(completion, sequence, packet, kStatisticsWords);
    // dx_BuildCompletion has set the size for 5 words, (2 + 5) * 4 = 28 bytes. It is raised to 68
    // so that the zeroed rest of the buffer travels with the completion; this has to follow the
    // build, which would overwrite it.
    completion[0] = kStatisticsCompletionBytes;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX: Session Decode Stats TS = %d\n", static_cast<int>(sequence));
    (void)dx_QueueToReorder(context, completion);
}

using EncoderHandler = DxCommandResult (*)(DxContext*, const uint32_t*);

// Encoding a picture isn't listed because it goes through the session's processCommand. A null
// result, from an empty entry or another type, makes the caller drop the command.
EncoderHandler EncoderHandlerOf(const DxCodecInitialisers& table, uint32_t type) {
    switch (type) {
    case DX_CMD_ENCODER_SEQUENCE_HEADER:
        return table.encoderSequenceHeader;
    case DX_CMD_ENCODER_FLUSH:
        return table.encoderFlush;
    case DX_CMD_ENCODER_END_OF_STREAM:
        return table.encoderEndOfStream;
    case DX_CMD_ENCODER_STOP:
        return table.encoderStop;
    case DX_CMD_ENCODER_START:
        return table.encoderStart;
    default:
        return nullptr;
    }
}

// A refused set-property or set-buffers command (which has no reply of its own) reaches the host as a
// session-error event with the error code and the command's type, in order with the completions.
void ReportRefusal(DxContext* context, const uint32_t* packet, uint32_t error) {
    if (error != 0) {
        // The event names the session (packet[2]), the error and the refused command's type
        // (packet[1]), so the host can tell which command failed. It must stay within the 9 words
        // Enqueue has room for.
        const uint32_t event[kEventWords] = {
            kEventWords * 4, HFI_MSG_EVENT_NOTIFY, packet[2], HFI_EVENT_SESSION_ERROR, error, packet[1], 0};
        Enqueue(context, event, kEventWords);
    }
}

DxCommandResult SessionCommandOf(DxContext* context, const uint32_t* packet) {
    const uint32_t type = packet[1];
    const DxSessionRecord& record = context->sessions[packet[2]];
    // The identifier was range-checked in Act, but its record may be free. Such a command counts
    // as done and leaves the queue without an answer; keeping it would block the commands behind
    // it.
    if (record.object == nullptr || record.operations == nullptr) {
        return DxCommandResult::Done;
    }
    // A command for the other kind of session would use its object as something it is not.
    const DxSessionKind kind = KindOf(type);
    if (kind != DxSessionKind::None && kind != record.kind) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX: command 0x%x is not for session %d\n", __func__,
                         __LINE__, static_cast<unsigned>(type), static_cast<int>(packet[2]));
        return DxCommandResult::Done;
    }
    const DxSessionOps& ops = *record.operations;
    switch (type) {
    case DX_CMD_SESSION_SET_PROPERTY:
        if (ops.setProperty != nullptr) {
            ReportRefusal(context, packet, ops.setProperty(record.object, packet));
        }
        break;
    case DX_CMD_SESSION_SET_BUFFERS:
        if (ops.setBuffers != nullptr) {
            ReportRefusal(context, packet, ops.setBuffers(record.object, packet));
        }
        break;
    case DX_CMD_DECODE_PICTURE:
    case DX_CMD_ENCODE_PICTURE:
        // The result is passed up unchanged, since NoRoom has to reach dx_ForwardRound for the
        // picture to be tried again. A session without this operation drops the picture.
        return ops.processCommand != nullptr ? ops.processCommand(context, packet) : DxCommandResult::Done;
    case DX_CMD_DECODE_STATISTICS:
        DecodeStatistics(context, packet);
        break;
    default:
        if (EncoderHandler handler = EncoderHandlerOf(*context->initialisers, type)) {
            return handler(context, packet);
        }
        break;
    }
    return DxCommandResult::Done;
}

// Carries out one command; only a session's picture or an encoder command can ask to stay at the head for
// want of room.
DxCommandResult Act(DxContext* context, const uint32_t* packet) {
    const uint32_t type = packet[1];
    switch (type) {
    case DX_CMD_SET_RESOURCE:
        dx_sysSetResource(context, packet);
        break;
    case DX_CMD_RELEASE_RESOURCE:
        dx_sysReleaseResource(context, packet);
        break;
    case DX_CMD_GET_SYS_PROPERTY:
        dx_SysGetProperty(context, packet);
        break;
    case DX_CMD_COPY_DATA:
        dx_sysCopyData(context, packet);
        break;
    case DX_CMD_SET_SYS_PROPERTY:
        QuarnHostDriver_SetSysProperty(context->hostDriver, packet);
        break;
    case DX_CMD_SESSION_INIT:
        dx_createSession(context, packet);
        break;
    case DX_CMD_SESSION_END:
        // SessionEnd reads up to packet[2], so the size word must cover 3 words, 12 bytes. A
        // shorter packet is dropped without an answer.
        if (dx_PacketHolds(packet, 3)) {
            SessionEnd(context, packet);
        }
        break;
    case DX_CMD_SET_SYNC_OBJECT:
        SetSyncObject(context, packet);
        break;
    case DX_CMD_SYNC_COMPLETE:
        if (dx_PacketHolds(packet, kSyncCompleteWords)) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:SyncProcess TS = %d\n", static_cast<int>(packet[4]));
            Enqueue(context, packet, kSyncCompleteWords);
        }
        break;
    case DX_CMD_SYNC_PENDING:
        if (dx_PacketHolds(packet, 3)) {
            MarkPending(context->syncObject, packet[2]);
        }
        break;
    case DX_CMD_FENCE_COMPLETE:
        FenceComplete(context, packet);
        break;
    case DX_CMD_FENCE_PENDING:
        // The address is in packet[3], hence 4 words here against 3 for sync-pending, which uses
        // the stored object.
        if (dx_PacketHolds(packet, 4)) {
            MarkPending(packet[3], packet[2]);
        }
        break;
    default:
        // The tests depend on their order: the size is checked before packet[2] is read, and the
        // identifier before it indexes the 256 records. Identifier 255 passes and 256 is dropped.
        if (SessionCommand(type) && dx_PacketHolds(packet, 3) && packet[2] < DX_MAX_SESSIONS) {
            const DxSessionRecord& record = context->sessions[packet[2]];
            // Labels the debug output with the session's codec tag and identifier; dx_ForwardRound
            // resets it to 0 before each command, so that a system command doesn't run under the
            // previous session's label.
            QuarnThread_SetInfo(record.tagIndex, packet[2], packet[2]);
            return SessionCommandOf(context, packet);
        }
        // An unknown type (or a session id past the records) is dropped; the layer goes on.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX: command 0x%x dropped\n", __func__, __LINE__,
                         static_cast<unsigned>(type));
        break;
    }
    return DxCommandResult::Done;
}

void RunOneFeedback(DxContext* context) {
    uint32_t element[2];
    // The flag is tested first because without it the queue was never created. The element is
    // taken out before the handler is looked up, so it is used up even when there is no handler;
    // otherwise the draining loop in dx_ForwardRound would not end.
    if (context->feedback == 0 || vsys_queue_Pop(&context->feedbackQueue, element) != 1) {
        return;
    }
    if (context->initialisers->encoderFeedback != nullptr) {
        context->initialisers->encoderFeedback(context, element);
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX: ForwardPath, proceesing Feedback Task\n");
}

} // namespace

void dx_ForwardRound(DxContext* context) {
    if (context->feedback != 0) {
        // Feedback goes ahead of the commands, including one left at the head by an earlier round.
        while (!vsys_queue_IsEmpty(&context->feedbackQueue)) {
            RunOneFeedback(context);
        }
    }
    void* head = nullptr;
    // Peek leaves the packet in the queue, so the pointer remains good for the handler until
    // DropFirst.
    while (vsys_queue_Peek(&context->commandQueue, &head) == 1) {
        const auto* packet = static_cast<const uint32_t*>(head);
        QuarnDiag_Printf(QUARN_DBG_LOW, "QuarnDX:eCommand = 0x%x ,read_timer()=0x%x\n",
                         static_cast<unsigned>(packet[1]), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
        QuarnThread_SetInfo(0, 0, 0);
        if (Act(context, packet) == DxCommandResult::NoRoom) {
            // The packet stays at the head and nothing behind it runs: the session resumes this same
            // packet when a stage has freed room and signals the forward task again.
            QuarnDiag_Printf(QUARN_DBG_LOW, "QuarnDX: eCommand = 0x%x waits for room\n",
                             static_cast<unsigned>(packet[1]));
            return;
        }
        // Logged before the drop, because the packet's node may be reused as soon as it leaves the
        // queue.
        QuarnDiag_Printf(QUARN_DBG_LOW, "QuarnDX:processed eCommand = 0x%x read_timer() = 0x%x\n",
                         static_cast<unsigned>(packet[1]), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
        (void)vsys_queue_DropFirst(&context->commandQueue);
        // At most one feedback element between two commands, so a long run of commands doesn't
        // hold feedback back until the next round.
        RunOneFeedback(context);
    }
}

// The signal is cleared before the round, not after it. A command queued just after the last Peek
// sets it again and brings another round; clearing it afterwards could wipe out that wake-up and
// leave the command waiting.
void dx_ForwardPathTask(void* object) {
    auto* context = static_cast<DxContext*>(object);
    (void)QuarnSignal_Clear(context->forwardSignal);
    dx_ForwardRound(context);
}

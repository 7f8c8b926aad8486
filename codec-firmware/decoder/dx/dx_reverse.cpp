// The reverse task: completions reach the host strictly in the order of their sequence numbers. One that
// arrives early is put back at the tail of the queue and looked at again in the same round, once the
// number before it has been delivered.
#include <cstring>

#include "dx_commands.h"
#include "dx_context.h"
#include "hal_memory.h"
#include "pmx_thread_info.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "quarn_wrapper.h"

namespace {

// Delivers queued completions to the host in the order of their numbers. The task entry clears its
// signal and runs one round, which pops each completion into the context's copy buffer and
// compares its number with the expected one. A completion whose turn it is has its message handled
// by type: writes to host memory with an interrupt, a statistics reply, the end of a session, or a
// plain forward to the host driver. Session records carry state between messages: a finished
// picture leaves its error figures there for a later statistics request.
constexpr const char* kSource = "dxva_quarn";
constexpr uint32_t kFlagExtraWrite = 0x1;
constexpr uint32_t kFlagFenceWrite = 0x2;
constexpr uint32_t kStatisticsReplyWords = 8;
// A 3 already in the host's status stays whatever the firmware found; a 4 gives way only to a
// firmware error.
constexpr uint32_t kHostStatusKept = 3;
constexpr uint32_t kHostStatusKeptUnlessError = 4;
constexpr uint32_t kFirmwareStatusError = 2;

void Send(DxContext* context, const uint32_t* message) {
    QuarnHostDriver_PostEventEx(context->hostDriver, message, false);
}

// Sync (0x110001) and fence (0x110003) completions: the writes the host asked for, in order, then the host
// interrupt. Addresses come from the host and are used only when whole and aligned inside the window.
void Signal(const uint32_t* message, uint32_t object) {
    const uint32_t flags = message[2];
    if ((flags & kFlagExtraWrite) != 0 && dx_HostExtentValid(message[5], 4)) {
        *hal_fw_ptr_as<volatile uint32_t>(message[5]) = message[4];
    }
    // An object address of 0 fails this check, so its words are then skipped.
    if (dx_HostExtentValid(object, DX_SYNC_OBJECT_BYTES)) {
        auto* words = hal_fw_ptr_as<volatile uint32_t>(object);
        if ((flags & kFlagFenceWrite) != 0) {
            words[0] = message[3];
        }
        words[2] = message[6];
    }
    // Raised even when neither address was accepted and nothing was written.
    QuarnHostDriver_RaiseHostInterrupt();
}

// An error outranks concealment: a record with both gives 2, one with only concealed blocks gives
// 1, and otherwise the result is 0.
uint32_t FirmwareStatus(const DxSessionRecord& record) {
    if (record.errorIndication != 0) {
        return kFirmwareStatusError;
    }
    return record.concealedMbs != 0 ? 1 : 0;
}

// Merges the session's latest picture result into the host's block by priority: host 3, then
// firmware error 2, then host 4, then the firmware's 0 or 1. With host 4 and five concealed blocks
// but no error, 4 stays; with an error indication it becomes 2.
void SendDecodeStats(DxContext* context, const DxSessionRecord& record, const uint32_t* message) {
    const uint32_t address = message[4];
    if (!dx_HostExtentValid(address, DX_STATISTICS_BYTES)) {
        return; // checked on arrival; the window cannot have moved, but nothing is written outside it
    }
    // Stale cache lines are dropped first, since the old status and the rate words below are the
    // host's own writes.
    QuarnCache_InvalidateRange(address, DX_STATISTICS_BYTES);
    auto* words = hal_fw_ptr_as<volatile uint32_t>(address);
    const uint32_t firmware = FirmwareStatus(record);
    const uint64_t host = uint64_t{words[0]} | (uint64_t{words[1]} << 32);
    QuarnDiag_Printf(QUARN_DBG_LOW, "quarnDecodeStatus=%d, nHWConcealMBs=%u, HostDecodeStatus=%llu",
                     static_cast<int>(firmware), static_cast<unsigned>(record.concealedMbs),
                     static_cast<unsigned long long>(host));
    words[2] = record.concealedMbs;
    words[3] = 0;
    uint64_t status = firmware;
    if (host == kHostStatusKept) {
        status = host;
    } else if (firmware == kFirmwareStatusError) {
        status = firmware;
    } else if (host == kHostStatusKeptUnlessError) {
        status = host;
    }
    words[0] = static_cast<uint32_t>(status);
    words[1] = static_cast<uint32_t>(status >> 32);
    QuarnDiag_Printf(QUARN_DBG_LOW, "nBitrate=%d, nFrameRateDenominator=%d, nFrameRateNumerator=%d",
                     static_cast<int>(words[6]), static_cast<int>(words[5]), static_cast<int>(words[4]));
    // Written back before the reply goes out, otherwise the host could read the old figures after
    // being told they are ready.
    QuarnCache_CleanRange(address, DX_STATISTICS_BYTES);
    const uint32_t reply[kStatisticsReplyWords] = {kStatisticsReplyWords * 4, DX_MSG_DECODE_STATISTICS,
                                                   message[2]};
    Send(context, reply);
}

// Word 3 arrives as an error code. Nonzero means there is nothing to destroy and the message is
// passed on unchanged; zero runs the session's destroy step, whose result replaces it.
void SessionEndDone(DxContext* context, uint32_t* message) {
    if (message[3] != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): QuarnDX:Session destroy not required, eErrorType = 0x%x \n", __func__,
                         __LINE__, static_cast<unsigned>(message[3]));
        Send(context, message);
        return;
    }
    DxSessionRecord& record = context->sessions[message[2]];
    QuarnThread_SetInfo(record.tagIndex, message[2], message[2]);
    // A session without a destroy operation counts as destroyed with result 0.
    const uint32_t result = record.operations != nullptr && record.operations->destroy != nullptr
                                ? record.operations->destroy(record.object)
                                : 0;
    message[3] = result;
    QuarnCache_CleanInvalidateAll();
    if (result != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX:Session destroy failed, eErrorType = 0x%x \n",
                         __func__, __LINE__, static_cast<unsigned>(result));
        QUARN_ASSERT(false, kSource);
        return;
    }
    // Resetting the record clears its object, which is what lets dx_createSession accept this
    // identifier again. It happens before the reply, so the host may reuse the identifier as soon
    // as it hears.
    record = DxSessionRecord{};
    Send(context, message);
}

void Deliver(DxContext* context, uint32_t* message) {
    const uint32_t type = message[1];
    // Only session messages hold an identifier in word 2; sync and fence messages keep their flags
    // there, and a finished copy its status.
    const uint32_t sessionId = message[2];
    switch (type) {
    case DX_CMD_SYNC_COMPLETE:
        Signal(message, context->syncObject);
        return;
    case DX_CMD_FENCE_COMPLETE:
        Signal(message, message[7]);
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         "QuarnDX:SyncProcess Done, FenceId = 0x%x, SyncId = 0x%x, SyncFlag = 0x%x\n",
                         static_cast<unsigned>(message[3]), static_cast<unsigned>(message[6]),
                         static_cast<unsigned>(message[2]));
        return;
    case DX_CMD_DECODE_STATISTICS:
        if (sessionId < DX_MAX_SESSIONS) {
            SendDecodeStats(context, context->sessions[sessionId], message);
        }
        return;
    // Nothing is sent, but the sequence number is used up, so later completions can follow.
    case DX_MSG_CONSUMED:
        return;
    case DX_MSG_SESSION_END_DONE:
        SessionEndDone(context, message);
        return;
    case DX_MSG_PICTURE_DONE:
        if (sessionId < DX_MAX_SESSIONS) {
            // Overwritten by each picture, so a statistics request reports the last picture
            // delivered before it.
            context->sessions[sessionId].concealedMbs = message[5];
            context->sessions[sessionId].errorIndication = message[6];
        }
        QuarnCache_CleanInvalidateAll();
        Send(context, message);
        return;
    case DX_MSG_ENCODE_DONE:
        QuarnDiag_Printf(QUARN_DBG_PERF, "FW DXENC : DX Session %x, Msg %x.\n",
                         static_cast<unsigned>(sessionId), static_cast<unsigned>(type));
        QuarnCache_CleanInvalidateAll();
        Send(context, message);
        return;
    case DX_MSG_ENCODER_FLUSH_DONE:
    case DX_MSG_ENCODER_EOS_DONE:
        QuarnCache_CleanInvalidateAll();
        Send(context, message);
        return;
    case DX_MSG_COPY_DATA_DONE:
        QuarnDiag_Printf(QUARN_DBG_LOW, "HFI_MSG_SYS_COPY_DATA_DONE in reorder thread, eErrorType = %d",
                         static_cast<int>(message[2]));
        Send(context, message);
        return;
    default:
        Send(context, message);
        return;
    }
}

} // namespace

// Handles only as many completions as were queued at the start, because those put back go to the
// tail and could keep the loop running. With 5 expected and 6, 5, 7 queued, 6 goes back, 5 is
// delivered and 7 goes back; the signal then brings a round that finds 6 and 7 in order.
void dx_ReverseRound(DxContext* context) {
    (void)dx_PassLostSequences(context);
    const uint32_t count = vsys_queue_Count(&context->reverseQueue);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t* completion = context->copyBuffer;
        if (vsys_queue_PopCopy(&context->reverseQueue, completion) != 1) {
            return;
        }
        if (completion[1] != context->expected && dx_PassLostSequences(context)) {
            // A lost number was passed over: the completions put back in this round are looked at again.
            (void)QuarnSignal_Set(context->reverseSignal);
        }
        // Compared again because passing over a lost number may have made this completion the
        // expected one.
        if (completion[1] != context->expected) {
            (void)dx_RequeueToReorder(context, completion);
            continue;
        }
        uint32_t* message = completion + DX_COMPLETION_HEADER_WORDS;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:ReversePath - ePacketType = 0x%x, TS = %d\n",
                         static_cast<unsigned>(message[1]), static_cast<int>(completion[1]));
        // Advanced before delivery, so the number is spent even if the message is dropped or
        // fails.
        ++context->expected;
        Deliver(context, message);
        // A command waiting at the head of the command queue for room here is tried again.
        if (context->waitsForReverseRoom.exchange(0, std::memory_order_relaxed) != 0) {
            dx_StageFreedRoom(context);
        }
        // Completions put back in this round are looked at once more.
        (void)QuarnSignal_Set(context->reverseSignal);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:ReversePath - ePacketType = 0x%x done\n",
                         static_cast<unsigned>(message[1]));
    }
}

// The signal is cleared before the round, so one set during it survives and causes another run;
// clearing it afterwards would lose that wake-up.
void dx_ReversePath(void* object) {
    auto* context = static_cast<DxContext*>(object);
    (void)QuarnSignal_Clear(context->reverseSignal);
    QuarnThread_SetInfo(0, 0, 0);
    dx_ReverseRound(context);
}

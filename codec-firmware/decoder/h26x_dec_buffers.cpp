// The H.26x framework's buffer commands: set buffers, release buffers, empty buffer, fill buffer, and the
// release-buffer event.
#include <cstring>

#include "h26x_dec_framework.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"

namespace {

// Checks the host's buffer commands and turns them into changes of a session's pools, rings, mask
// and queues. Packet size is tested before session state, and both before the command takes
// effect. Accepted scratch memory is recorded in the session with its bit in setBufferMask, while
// input and output buffers enter queues and the forward step is then signalled. A refusal shows as
// a session error event, a done message that returns the buffer, a return code, or a mix of these.
// Input-done and release replies share the pipeline's message buffer, so one is sent before
// another is built.
constexpr const char* kSource = "video_decoder_utils";
constexpr uint32_t kReleaseTypeArgument = 0x20003;

// Tells the host of a failure through an event without payload. It does not stop the caller or
// touch control->state, so the caller must still choose its own return code and, where needed,
// hand the buffer back.
void SessionError(const H26xDecControl* control, const H26xDecSession* session, uint32_t code,
                  uint32_t argument) {
    QuarnHostDriver_PostEvent(control->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR, code, argument,
                              nullptr, 0);
}

// Loaded, idle, flushing, aborting and destroying sessions do not pass, so a buffer that arrives
// in the middle of a flush goes back to the host instead of into a queue being drained.
bool TakesBuffers(uint32_t state) {
    return state == H26X_STATE_EXECUTING || state == H26X_STATE_PAUSED;
}

// The internal buffers given so far are forgotten: pools detached, rings reset.
uint32_t CleanUp(H26xDecPipeline* pipeline, uint32_t code) {
    // The coloc pool is destroyed through the address of its pointer, whereas the two pools below
    // are only reset and stay usable for the next set-buffers command.
    VBUF_DestroyPool(&pipeline->colocPool);
    if (pipeline->hwPicPool != nullptr) {
        VBUF_ResetPool(pipeline->hwPicPool);
    }
    if (pipeline->smPool != nullptr) {
        VBUF_ResetPool(pipeline->smPool);
    }
    ChunkRingBufReset(pipeline->binHeader);
    ChunkRingBufReset(pipeline->binResidue);
    ChunkRingBufReset(pipeline->vspRing);
    ChunkRingBufReset(pipeline->vppRing);
    // The code passes through unchanged, which lets vDec_SetBuffers clean up and return its error
    // in one statement.
    return code;
}

// Stores a scratch buffer when it is large enough.
void TakeScratch(const H26xDecControl* control, H26xDecSession* session, uint32_t type, uint32_t address,
                 uint32_t size, uint32_t minimum, uint32_t& storedAddress, uint32_t& storedSize, uint32_t bit) {
    // A size equal to the minimum is enough: with a minimum of 0x1000, 0x1000 is taken and 0xFFF
    // is not. On refusal the stored address, size and mask bit keep their earlier values. Because
    // nothing is returned, vDec_SetBuffers still answers 0 and the host learns of the failure from
    // the event alone.
    if (size < minimum) {
        SessionError(control, session, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, address);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Dec_SetBuffers, Insufficient %x buffer", __func__, __LINE__,
                         static_cast<unsigned>(type));
        return;
    }
    storedAddress = address;
    storedSize = size;
    // The bit is set after address and size are stored, so the mask never announces a buffer whose
    // location is still to be written.
    session->setBufferMask |= bit;
}

// Overwrites the pipeline's message buffer, so no other message may be under construction there
// when this is called. The status tells the host why its input came back.
void SendInputDone(const H26xDecControl* control, const H26xDecSession* session, H26xDecPipeline* pipeline,
                   const VDecEmptyBufferCmd* input, uint32_t status) {
    auto* message = reinterpret_cast<VDecInputDoneMsg*>(pipeline->messageBuffer);
    vDec_BuildInputDone(message, session->sessionId, status, input, false);
    QuarnHostDriver_SendSessionMsg(control->hostDriver, pipeline->messageBuffer);
}

// Gives a refused output buffer back with the stream and the two addresses the host itself sent,
// so the host can match the reply to its command.
void SendUnfilled(const H26xDecControl* control, const H26xDecSession* session, const VDecFillBufferCmd* fill,
                  uint32_t error) {
    QuarnHostDriver_SendFillBufferDone(control->hostDriver, session->sessionId, error, fill->stream,
                                       fill->packetBuffer, 0, fill->extradataBuffer, 0);
}

} // namespace

// Takes one internal buffer for the session. Failures of size, state, address or slice-memory hook
// go through CleanUp, which also drops the pools and ring contents set up by earlier commands, so
// the host has to give its internal buffers again. An unsupported type or a scratch buffer that is
// too small only raises an event, and the function returns 0.
uint32_t vDec_SetBuffers(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                         const uint32_t* packet, H26xSliceMemoryHook sliceMemoryHook) {
    QUARN_ASSERT(control != nullptr && session != nullptr && pipeline != nullptr && packet != nullptr, kSource);
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    // The expected size follows from the type and count in the packet. An expected size of 0 is
    // refused even if the packet also claims 0. The match has to come first, because count decides
    // how far the entry loop below reads.
    const uint32_t expected = vDec_BuffersCmdSize(command->bufferType, command->count);
    if (expected == 0 || command->size != expected) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_SET_BUFFERS);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_SetBuffers packet size %d wrong, expect %d!\n", __func__,
                         __LINE__, static_cast<int>(command->size), static_cast<int>(expected));
        return CleanUp(pipeline, 1);
    }
    const uint32_t state = control->state;
    // Idle is not accepted here, although vDec_ReleaseBuffer does accept it. This refusal raises
    // no event; only the return code carries it.
    if (state != H26X_STATE_LOADED && state != H26X_STATE_EXECUTING && state != H26X_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for buffer setup.\n", __func__, __LINE__);
        return CleanUp(pipeline, HFI_ERR_SESSION_INCORRECT_STATE);
    }
    // VDEC_BUFFERS_CMD_HEADER counts bytes and packet points at 32-bit words, hence the division
    // by 4.
    const uint32_t* entries = packet + VDEC_BUFFERS_CMD_HEADER / 4;
    // Entries are counted in words so that each word gets its own check: three entries of 8 bytes
    // would give 3 * (8 / 4) = 6 words.
    const uint32_t words = command->count * (vDec_BufferEntrySize(command->bufferType) / 4);
    for (uint32_t i = 0; i < words; ++i) {
        // One word that fails refuses the whole command, before the switch below stores or passes
        // on an address.
        if (!vDec_IsProtectionKnown(session->protection, entries[i])) {
            SessionError(control, session, HFI_ERR_SESSION_FATAL, entries[i]);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Dec_SetBuffers, Invalid %x buffer", __func__, __LINE__,
                             static_cast<unsigned>(command->bufferType));
            return CleanUp(pipeline, HFI_ERR_SESSION_BAD_POINTER);
        }
    }
    // With a count of 0 there is no entry to read, so the address becomes 0 instead of whatever
    // follows the header. Only the first entry is used from here on; later ones are checked but
    // not stored.
    const uint32_t address = command->count != 0 ? entries[0] : 0;
    QuarnDiag_Printf(QUARN_DBG_MED, "Set buffer type 0x%x addr 0x%x num %d size %d\n",
                     static_cast<unsigned>(command->bufferType), static_cast<unsigned>(address),
                     static_cast<int>(command->count), static_cast<int>(command->bufferSize));
    switch (command->bufferType) {
    case HFI_BUFFER_INTERNAL_PERSIST_1: {
        // The hook belongs to the codec and decides whether the memory is accepted; a nonzero
        // result is returned to the caller after the clean-up, and this command then sets no mask
        // bit. Without a hook the result counts as 0 and the bit is set.
        const uint32_t result =
            sliceMemoryHook != nullptr ? sliceMemoryHook(session, pipeline, address, command->bufferSize) : 0;
        if (result != 0) {
            return CleanUp(pipeline, result);
        }
        session->setBufferMask |= H26X_BUFFER_PERSIST1;
        break;
    }
    case HFI_BUFFER_INTERNAL_SCRATCH:
        TakeScratch(control, session, command->bufferType, address, command->bufferSize, session->scratchMinimum,
                    session->scratchAddress, session->scratchSize, H26X_BUFFER_SCRATCH);
        break;
    case HFI_BUFFER_INTERNAL_SCRATCH_1:
        TakeScratch(control, session, command->bufferType, address, command->bufferSize, session->scratch1Minimum,
                    session->scratch1Address, session->scratch1Size, H26X_BUFFER_SCRATCH1);
        break;
    // Output buffers do not come through this command: they arrive one at a time through
    // vDec_FillBuffer, which queues them.
    case HFI_BUFFER_OUTPUT:
    case HFI_BUFFER_OUTPUT2:
        SessionError(control, session, HFI_ERR_SESSION_UNSUPPORTED_BUFFER_TYPE, HFI_CMD_SESSION_SET_BUFFERS);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Dec_SetBuffers, Invalid %x buffer", __func__, __LINE__,
                         static_cast<unsigned>(command->bufferType));
        break;
    default:
        SessionError(control, session, HFI_ERR_SESSION_UNSUPPORTED_BUFFER_TYPE, HFI_CMD_SESSION_SET_BUFFERS);
        break;
    }
    return 0;
}

// Refusals for size, reply length, state and type all return before a pool, ring or mask bit
// changes. After a release the cache is handled first and the optional reply goes out last, since
// the reply tells the host that the memory is its own again.
uint32_t vDec_ReleaseBuffer(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                            const uint32_t* packet) {
    QUARN_ASSERT(control != nullptr && session != nullptr && pipeline != nullptr && packet != nullptr, kSource);
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    const uint32_t expected = vDec_BuffersCmdSize(command->bufferType, command->count);
    if (expected == 0 || command->size != expected) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_RELEASE_BUFFERS);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_ReleaseBuffer command size error!\n", __func__, __LINE__);
        return HFI_ERR_SESSION_BAD_PACKET_SIZE;
    }
    const bool replyWanted = command->word6 == 1;
    // Eight bytes are reserved per entry whatever the type. The sum is made in 64 bits because a
    // huge count would wrap in 32: 0x20000000 entries times 8 is 0x100000000, which would be cut
    // to 0 and pass the size test.
    const uint64_t replySize = sizeof(VDecReleaseBuffersDoneMsg) + uint64_t{8} * command->count;
    if (replyWanted && replySize > H26X_MESSAGE_BUFFER_SIZE) {
        // The reply is built in the message buffer: refuse before anything is released.
        SessionError(control, session, HFI_ERR_SESSION_INVALID_PARAMETER, HFI_CMD_SESSION_RELEASE_BUFFERS);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_ReleaseBuffer: reply for %d buffers does not fit\n",
                         __func__, __LINE__, static_cast<int>(command->count));
        return HFI_ERR_SESSION_INVALID_PARAMETER;
    }
    const uint32_t state = control->state;
    if (state != H26X_STATE_LOADED && state != H26X_STATE_IDLE && state != H26X_STATE_EXECUTING &&
        state != H26X_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for buffer release.\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    switch (command->bufferType) {
    // Output buffers have no pool, ring or mask bit to change here, so only the cache step and the
    // reply follow.
    case HFI_BUFFER_OUTPUT:
    case HFI_BUFFER_OUTPUT2:
        break;
    case HFI_BUFFER_INTERNAL_PERSIST_1:
        if (pipeline->smPool != nullptr) {
            VBUF_ResetPool(pipeline->smPool);
        }
        session->setBufferMask &= ~H26X_BUFFER_PERSIST1;
        break;
    case HFI_BUFFER_INTERNAL_SCRATCH:
        // Both bin rings are reset along with the scratch buffer. The stored scratchAddress and
        // scratchSize are not cleared; the mask bit alone says that the buffer is gone.
        ChunkRingBufReset(pipeline->binHeader);
        ChunkRingBufReset(pipeline->binResidue);
        session->setBufferMask &= ~H26X_BUFFER_SCRATCH;
        break;
    case HFI_BUFFER_INTERNAL_SCRATCH_1:
        // Unlike CleanUp, this resets the coloc pool and keeps it, so the null test is needed for
        // a session that has not created one yet.
        if (pipeline->colocPool != nullptr) {
            VBUF_ResetPool(pipeline->colocPool);
        }
        if (pipeline->hwPicPool != nullptr) {
            VBUF_ResetPool(pipeline->hwPicPool);
        }
        ChunkRingBufReset(pipeline->vspRing);
        ChunkRingBufReset(pipeline->vppRing);
        session->setBufferMask &= ~H26X_BUFFER_SCRATCH1;
        break;
    default:
        SessionError(control, session, HFI_ERR_SESSION_INVALID_PARAMETER, kReleaseTypeArgument);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_ReleaseBuffer invalid release buffer type!\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_INVALID_PARAMETER;
    }
    // Must run before the reply. A dirty cache line written back after the host has reused the
    // memory would overwrite the host's new data.
    QuarnCache_CleanInvalidateAll();
    if (replyWanted) {
        auto* reply = reinterpret_cast<VDecReleaseBuffersDoneMsg*>(pipeline->messageBuffer);
        const auto size = static_cast<uint32_t>(replySize);
        *reply = VDecReleaseBuffersDoneMsg{size, HFI_MSG_SESSION_RELEASE_BUFFERS_DONE, session->sessionId, 0,
                                           command->count};
        // The list starts right behind the fixed part of the message, in the space that replySize
        // counted.
        auto* list = reinterpret_cast<uint8_t*>(reply + 1);
        // Entries are packed at the front in their own size and the rest of the reserved space is
        // zeroed. Three 4-byte entries copy 12 bytes and clear the other 24 - 12 = 12, which would
        // otherwise carry leftovers of an earlier message. The subtraction relies on entries of at
        // most 8 bytes.
        const uint32_t listBytes = command->count * vDec_BufferEntrySize(command->bufferType);
        std::memcpy(list, packet + VDEC_BUFFERS_CMD_HEADER / 4, listBytes);
        std::memset(list + listBytes, 0, 8 * command->count - listBytes);
        QuarnHostDriver_SendSessionMsg(control->hostDriver, pipeline->messageBuffer);
    }
    return 0;
}

// Checks one input buffer and queues its command for the forward step. A wrong packet size or an
// unknown address is reported by event only; a wrong state, a bad range or a full queue returns
// the buffer through an input-done message with the reason as status.
uint32_t vDec_EmptyBuffer(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet) {
    QUARN_ASSERT(control != nullptr && session != nullptr && pipeline != nullptr && packet != nullptr, kSource);
    const auto* input = reinterpret_cast<const VDecEmptyBufferCmd*>(packet);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "ETB cmd state %d addr %x fLen %d nFlags %x aLen %d\n",
                     static_cast<int>(control->state), static_cast<unsigned>(input->packetBuffer),
                     static_cast<int>(input->filledLength), static_cast<unsigned>(input->flags),
                     static_cast<int>(input->allocLength));
    if (input->size != VDEC_EMPTY_BUFFER_CMD_SIZE) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_EMPTY_BUFFER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_EmptyBuffer command size error!\n", __func__, __LINE__);
        return 1;
    }
    if (!TakesBuffers(control->state)) {
        SendInputDone(control, session, pipeline, input, HFI_ERR_SESSION_INCORRECT_STATE);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for buffer empty.\n", __func__, __LINE__);
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    if (!vDec_IsProtectionKnown(session->protection, input->packetBuffer)) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_POINTER, input->packetBuffer);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalidate buffer in ETB\n", __func__, __LINE__);
        return HFI_ERR_SESSION_BAD_POINTER;
    }
    // The input is walked as a ring of allocLength bytes from offset: a buffer whose offset or filled
    // length lies outside its allocation (or that has none) cannot be walked.
    if (input->packetBuffer != 0 && (input->allocLength == 0 || input->offset >= input->allocLength ||
                                     input->filledLength > input->allocLength)) {
        // For an allocation of 4096 bytes, offset 4095 passes and 4096 fails, while a filled
        // length of 4096 still passes because the walk wraps at the end. A packetBuffer of 0 skips
        // this test, so such a command is queued whatever its lengths.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB offset %d and length %d outside the buffer of %d bytes\n",
                         __func__, __LINE__, static_cast<int>(input->offset), static_cast<int>(input->filledLength),
                         static_cast<int>(input->allocLength));
        SendInputDone(control, session, pipeline, input, HFI_ERR_SESSION_INVALID_PARAMETER);
        return HFI_ERR_SESSION_INVALID_PARAMETER;
    }
    // The forward signal follows only a successful put, so the step it wakes finds the record
    // already in the queue.
    if (TaskQPut(pipeline->inputQueue, packet) == 0) {
        // More inputs than the queue holds: the buffer goes back to the host instead of being lost.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Input queue might be Full.\n", __func__, __LINE__);
        SendInputDone(control, session, pipeline, input, HFI_ERR_SESSION_FATAL);
        return HFI_ERR_SESSION_FATAL;
    }
    (void)QuarnSignal_Set(&control->signals[kStepForward]);
    return 0;
}

// Checks one output buffer and queues a record of it for its stream. The order matters: the stream
// number is tested before it selects the required size, the smallest-size figure and the queue.
uint32_t vDec_FillBuffer(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                         const uint32_t* packet) {
    QUARN_ASSERT(control != nullptr && session != nullptr && pipeline != nullptr && packet != nullptr, kSource);
    const auto* fill = reinterpret_cast<const VDecFillBufferCmd*>(packet);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "FTB cmd %d state %d addr %x aLen %d\n", static_cast<int>(fill->stream),
                     static_cast<int>(control->state), static_cast<unsigned>(fill->packetBuffer),
                     static_cast<int>(fill->allocLength));
    if (fill->size != VDEC_FILL_BUFFER_CMD_SIZE) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_FILL_BUFFER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_FillBuffer packet size %d wrong, expect %d!\n", __func__,
                         __LINE__, static_cast<int>(fill->size), static_cast<int>(VDEC_FILL_BUFFER_CMD_SIZE));
        return 1;
    }
    if (!TakesBuffers(control->state)) {
        SendUnfilled(control, session, fill, HFI_ERR_SESSION_INCORRECT_STATE);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for buffer fill.\n", __func__, __LINE__);
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    // Stream 0 is the first output and stream 1 the second.
    if (fill->stream > 1) {
        // No queue serves this stream: the buffer goes back to the host unfilled.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDecoder: Invalid StreamID", __func__, __LINE__);
        SendUnfilled(control, session, fill, HFI_ERR_SESSION_INVALID_PARAMETER);
        return HFI_ERR_SESSION_INVALID_PARAMETER;
    }
    const bool second = fill->stream == 1;
    // An allocation exactly as large as needed is accepted. A smaller one causes both an event and
    // the return of the buffer, whereas a wrong state or stream only returns it.
    const uint32_t needed = second ? session->output2Size : session->outputSize;
    if (fill->allocLength < needed) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         second ? "%s(%d): Output2 Buffer size in FTB insufficient. ftb alloc len %d expected %d"
                                : "%s(%d): Output Buffer size in FTB insufficient. ftb alloc len %d expected %d",
                         __func__, __LINE__, static_cast<int>(fill->allocLength), static_cast<int>(needed));
        SessionError(control, session, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, HFI_CMD_SESSION_FILL_BUFFER);
        SendUnfilled(control, session, fill, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES);
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    if (!vDec_IsProtectionKnown(session->protection, fill->packetBuffer)) {
        SessionError(control, session, HFI_ERR_SESSION_FATAL, fill->packetBuffer);
        return HFI_ERR_SESSION_BAD_POINTER;
    }
    // Extradata is checked only while it is enabled; then the address must be nonzero and the size
    // at least the session's. When it is disabled, the host's extradata address still goes into
    // the record as given.
    if (session->extradataEnabled != 0 &&
        (fill->extradataBuffer == 0 || fill->extradataSize < session->extradataSize)) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_POINTER, fill->extradataBuffer);
        return HFI_ERR_SESSION_BAD_POINTER;
    }
    // The smallest buffer the host gives is what a new sequence's requirements are measured against.
    uint32_t& given = second ? session->hostOutput2Size : session->hostOutputSize;
    // 0 means no size is known yet. Buffers of 5000, 4000 and 6000 bytes leave 4000 here. The
    // figure is updated before queueing, so a buffer returned because the queue is full still
    // counts.
    if (given == 0 || fill->allocLength < given) {
        given = fill->allocLength;
    }
    const H26xOutputRecord record = {fill->outputTag, fill->packetBuffer, fill->extradataBuffer, fill->allocLength,
                                     0};
    TaskQ* queue = second ? pipeline->yuv2Queue : pipeline->yuvQueue;
    // The same mutex covers both output queues. It is held for the put alone; the result is kept
    // and judged after the unlock, so the host is not messaged while the lock is held.
    QuarnMutex_Lock(pipeline->dynMutex);
    const int queued = TaskQPut(queue, &record);
    QuarnMutex_Unlock(pipeline->dynMutex);
    if (queued == 0) {
        // The host holds more output buffers than the queue has records: hand this one back.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): \t\t\tDyn_yuv_queue might be Full.\n", __func__, __LINE__);
        SendUnfilled(control, session, fill, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES);
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    (void)QuarnSignal_Set(&control->signals[kStepForward]);
    return 0;
}

// Tells the host that the decoder no longer holds a reference to an output buffer, naming it by
// the address, extradata and tag it was queued with. The pointers are not checked, the caller's
// message buffer is overwritten and must have room for the event, and taking the record out of its
// queue is up to the caller.
void QuarnSendReleaseBufferEvent(H26xDecSession* session, H26xDecControl* control,
                                 const H26xOutputRecord* record, uint32_t* messageBuffer) {
    auto* event = reinterpret_cast<VDecReleaseReferenceEvent*>(messageBuffer);
    *event = VDecReleaseReferenceEvent{sizeof(VDecReleaseReferenceEvent),
                                       HFI_MSG_EVENT_NOTIFY,
                                       session->sessionId,
                                       HFI_EVENT_RELEASE_BUFFER_REFERENCE,
                                       0,
                                       0,
                                       record->buffer,
                                       {record->extradata, record->outputTag}};
    QuarnDiag_Printf(QUARN_DBG_MED, "Release output buffer 0x%x extra 0x%x outputTag %x\n",
                     static_cast<unsigned>(record->buffer), static_cast<unsigned>(record->extradata),
                     static_cast<unsigned>(record->outputTag));
    QuarnHostDriver_SendSessionMsg(control->hostDriver, messageBuffer);
}

// The generic decoder session's buffer commands: empty buffer, fill buffer, the return of held outputs,
// the generic set-buffers checks and the release of output buffers by a codec.
#include <cstdint>

#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"
#include "vdec_messages.h"
#include "video_decoder.h"

namespace {

// Takes the host's empty-buffer, fill-buffer and set-buffers packets for a session, checks them,
// and passes on what it accepts: an input goes into the input queue, an output is attached to its
// port's pool, and signals are then set. A refusal can raise a session error event, hand the
// buffer back in a done message, or do both. Outputs leave the pool by a flush or by a codec's
// last release. The held counters change under the state mutex and must match the attached
// buffers, because the flush asserts that its counter ends at zero.
constexpr const char* kSource = "video_decoder";
constexpr uint32_t kInputPort = 1;

// The meaning of argument depends on the caller: the command type for a bad empty or fill packet,
// a buffer address from vDec_validateBuffer, or 0 from most set-buffers checks.
void SessionError(QuarnVideoDecoder* session, uint32_t code, uint32_t argument) {
    QuarnHostDriver_PostEvent(session->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR, code, argument,
                              nullptr, 0);
}

// Hands back an input that was never queued. It passes false for wasQueued, so offset and filled
// length stay 0 in the message and the host sees nothing consumed. The message lives on this stack
// frame, so the send must be finished with it on return.
void SendInputDone(QuarnVideoDecoder* session, const VDecEmptyBufferCmd* input, uint32_t status) {
    VDecInputDoneMsg message;
    vDec_BuildInputDone(&message, session->sessionId, status, input, false);
    QuarnHostDriver_SendSessionMsg(session->hostDriver, reinterpret_cast<const uint32_t*>(&message));
}

// Returns a refused output buffer under the stream and addresses the host sent. It never touches
// the pool or the held counters, so it fits only buffers that have not been attached yet.
void SendUnfilled(QuarnVideoDecoder* session, const VDecFillBufferCmd* fill, uint32_t error) {
    QuarnHostDriver_SendFillBufferDone(session->hostDriver, session->sessionId, error, fill->stream,
                                       fill->packetBuffer, 0, fill->extradataBuffer, 0);
}

bool TakesBuffers(uint8_t state) {
    return state == kVDecPaused || state == kVDecExecute;
}

// Finds the n-th handle of a pool whose handles are spread over several blocks, by taking each
// block's count off n until n falls inside one. With blocks of 8 and 4 entries, n = 9 gives entry
// 1 of the second block, and n = 12 gives nullptr.
VbufHandle* HandleAt(VbufPool* pool, uint32_t n) {
    for (uint32_t block = 0; block < pool->tableBlocks; ++block) {
        if (n < pool->table[block].count) {
            return &pool->table[block].entries[n];
        }
        n -= pool->table[block].count;
    }
    return nullptr;
}

} // namespace

// Returns 1 when buffers may be used and 0 when not. The decision rests on the session's
// protection mode alone; the addresses are not examined, and the first one only goes into the
// error event. A failure is final for the caller's packet and also moves the whole session to the
// error state, so later empty and fill commands fail TakesBuffers.
int vDec_validateBuffer(QuarnVideoDecoder* session, const uint32_t* addresses, uint32_t count, uint32_t port) {
    if (count == 0 || session->protectionMode != VDEC_PROTECTION_UNKNOWN) {
        return 1;
    }
    if (port == VDEC_PORT_OUTPUT || port == VDEC_PORT_OUTPUT2) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): videodecoder: OUTPUT Buffer, eProtected=CP_UNKNOWN\n",
                         __func__, __LINE__);
    } else {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): videodecoder: Input/Internal Buffer, eProtected=CP_UNKNOWN\n",
                         __func__, __LINE__);
    }
    // Reading addresses[0] relies on the count test above: an empty list has already returned 1.
    SessionError(session, HFI_ERR_SESSION_FATAL, addresses[0]);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: vDec_validateBuffer: CP session is compromised",
                     __func__, __LINE__);
    QuarnMutex_Lock(session->stateMutex);
    session->state = kVDecError;
    QuarnMutex_Unlock(session->stateMutex);
    return 0;
}

// Returns 1 when the input was queued and 0 when it was refused. A packet of the wrong size gets
// only a session error event; the later refusals hand the input back with an input-done message.
int vDec_EmptyThisBuffer(QuarnVideoDecoder* session, const uint32_t* packet) {
    const auto* input = reinterpret_cast<const VDecEmptyBufferCmd*>(packet);
    QuarnDiag_Printf(QUARN_DBG_PERF, "OX Session %x, ETB cmd %x, Addr %x, InputTag %x.",
                     static_cast<unsigned>(session->sessionId), static_cast<unsigned>(input->type),
                     static_cast<unsigned>(input->packetBuffer), static_cast<unsigned>(input->inputTag));
    if (input->size != VDEC_EMPTY_BUFFER_CMD_SIZE) {
        SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_EMPTY_BUFFER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: vDec_EmptyThisBuffer packet size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(input->size), static_cast<int>(VDEC_EMPTY_BUFFER_CMD_SIZE));
        return 0;
    }
    // The wait comes before the state test, so the decision uses the state as it stands once the
    // hardware is done.
    QuarnDec_WaitHwDone(session);
    if (!TakesBuffers(session->state)) {
        SendInputDone(session, input, HFI_ERR_SESSION_INCORRECT_STATE);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "QuarnDecoder: Empty Buffer Command received in Invalid State %d ",
                         static_cast<int>(session->state));
        return 0;
    }
    // Counts each input that arrives in a valid state, including those refused further down.
    ++session->emptyBufferCount;
    const bool eos = (input->flags & HFI_BUFFERFLAG_EOS) != 0;
    // An end-of-stream command with address 0 carries no buffer, so it skips the buffer checks and
    // goes straight to the queue.
    if (!(eos && input->packetBuffer == 0)) {
        if (vDec_validateBuffer(session, &input->packetBuffer, 1, kInputPort) == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Decoder: session CP is compromised\n", __func__, __LINE__);
            SendInputDone(session, input, HFI_ERR_SESSION_BAD_POINTER);
            return 0;
        }
        // The data must lie inside the buffer the host lent: the parser and the engines read that far.
        const bool outside = uint64_t{input->offset} + input->filledLength > input->allocLength;
        // The sum is made in 64 bits because it can wrap in 32: offset 0xFFFFFFF0 plus length 0x20
        // would become 0x10 and pass for a 0x1000-byte buffer, while here it is 0x100000010 and is
        // refused. Data ending exactly at allocLength is accepted. An empty input is refused
        // unless it carries the end-of-stream flag.
        if (outside || (!eos && (input->filledLength == 0 || input->packetBuffer == 0))) {
            SendInputDone(session, input, HFI_ERR_SESSION_INVALID_PARAMETER);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB with %d bytes or pCmd->pPacketBuffer=%x,nFlags=0x%08X\n",
                             __func__, __LINE__, static_cast<int>(input->filledLength),
                             static_cast<unsigned>(input->packetBuffer), static_cast<unsigned>(input->flags));
            QuarnMutex_Lock(session->stateMutex);
            // This input never reaches the queue, so it is counted here, as it is when the queue
            // is full.
            ++session->emptyInputCount;
            QuarnMutex_Unlock(session->stateMutex);
            return 0;
        }
    }
    if (vsys_queue_Push(session->inputQueue, packet) == 0) {
        // The host queued more inputs than it has buffers: hand this one back rather than lose it.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDecoder: Input Q might be Full ", __func__, __LINE__);
        SendInputDone(session, input, HFI_ERR_SESSION_FATAL);
        QuarnMutex_Lock(session->stateMutex);
        ++session->emptyInputCount;
        QuarnMutex_Unlock(session->stateMutex);
        return 0;
    }
    (void)QuarnSignal_Set(session->forwardSignal);
    return 1;
}

// Returns 1 only when the buffer was attached to a pool. The checks run before the attach, so a
// refused buffer leaves pool and counters unchanged.
int vDec_FillThisBuffer(QuarnVideoDecoder* session, const uint32_t* packet) {
    const auto* fill = reinterpret_cast<const VDecFillBufferCmd*>(packet);
    QuarnDiag_Printf(QUARN_DBG_PERF, "FTB %d time %x, Addr %x, OutputTag %x %x",
                     static_cast<int>(session->fillBufferCount), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                     static_cast<unsigned>(fill->packetBuffer), static_cast<unsigned>(fill->outputTag),
                     static_cast<unsigned>(fill->extradataBuffer));
    if (fill->size != VDEC_FILL_BUFFER_CMD_SIZE) {
        SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_FILL_BUFFER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: vDec_FillThisBuffer packet size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(fill->size), static_cast<int>(VDEC_FILL_BUFFER_CMD_SIZE));
        return 0;
    }
    if (fill->packetBuffer == 0) {
        SessionError(session, HFI_ERR_SESSION_BAD_POINTER, HFI_CMD_SESSION_FILL_BUFFER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: FTB came with null buffer ", __func__, __LINE__);
        return 0;
    }
    // As for inputs, the state is tested only after the wait.
    QuarnDec_WaitHwDone(session);
    if (!TakesBuffers(session->state)) {
        SendUnfilled(session, fill, HFI_ERR_SESSION_INCORRECT_STATE);
        return 0;
    }
    if (fill->stream > 1) {
        // No port has this stream: the buffer goes back to the host unfilled.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDecoder: Invalid StreamID", __func__, __LINE__);
        SendUnfilled(session, fill, HFI_ERR_SESSION_INVALID_PARAMETER);
        return 0;
    }
    // Stream 0 is port 2 and stream 1 is port 3. The index derived from the port then selects the
    // requirement, the extradata switch, the pool and the counter, so all four must agree on it.
    const uint32_t port = fill->stream == 0 ? VDEC_PORT_OUTPUT : VDEC_PORT_OUTPUT2;
    const uint32_t index = vDec_PortIndex(port);
    const BufferRequirement& required =
        vDec_Req(session, index == 0 ? VDecBufferKind::Output : VDecBufferKind::Output2);
    // Compared with the port's current requirement, so a buffer allocated for a smaller picture
    // size can be refused after the requirement grows. A larger buffer is fine.
    if (fill->allocLength < required.size) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Buffer size in FTB %d insufficient, len %d expected %d", __func__,
                         __LINE__, static_cast<int>(fill->stream), static_cast<int>(fill->allocLength),
                         static_cast<int>(required.size));
        SessionError(session, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, HFI_CMD_SESSION_FILL_BUFFER);
        SendUnfilled(session, fill, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES);
        return 0;
    }
    const uint32_t extradataEnabled = session->extradataEnabled[index];
    // The extradata address and size are checked only when extradata is enabled for this port;
    // otherwise the host may leave both at 0.
    if (extradataEnabled != 0) {
        const BufferRequirement& extra =
            vDec_Req(session, index == 0 ? VDecBufferKind::OutputExtradata : VDecBufferKind::Output2Extradata);
        if (fill->extradataBuffer == 0) {
            SessionError(session, HFI_ERR_SESSION_BAD_POINTER, HFI_CMD_SESSION_FILL_BUFFER);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Extadata buffer2 is NULL!", __func__, __LINE__);
            return 0;
        }
        if (fill->extradataSize < extra.size) {
            SessionError(session, HFI_ERR_SESSION_BUFFER_TOO_SMALL, HFI_CMD_SESSION_FILL_BUFFER);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Extadata buffer is too small!", __func__, __LINE__);
            return 0;
        }
    }
    // The extradata address is included whenever the host sent one, even with extradata disabled,
    // since it is handed to the pool either way.
    const uint32_t buffers[2] = {fill->packetBuffer, fill->extradataBuffer};
    if (vDec_validateBuffer(session, buffers, fill->extradataBuffer != 0 ? 2 : 1, port) == 0) {
        SessionError(session, HFI_ERR_SESSION_BAD_POINTER, HFI_CMD_SESSION_FILL_BUFFER);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_FillThisBuffer: Buffer validation failed for pPacketbuffer=0x%x!",
                         __func__, __LINE__, static_cast<unsigned>(fill->packetBuffer));
        return 0;
    }
    VbufPool* pool = index == 0 ? session->outputPool : session->output2Pool;
    // The port's pool must have been created before the first fill command; a missing pool stops
    // here instead of refusing the packet.
    QUARN_ASSERT(pool != nullptr, kSource);
    if (VBUF_AttachBuf(pool, fill->allocLength, fill->extradataSize, fill->packetBuffer, fill->extradataBuffer,
                       extradataEnabled != 0 ? 1 : 0, fill->outputTag) == 0) {
        return 0; // the pool holds this buffer already
    }
    // Counted only after a successful attach, so a buffer the pool already holds is not counted
    // twice. fillBufferCount follows the first output only.
    QuarnMutex_Lock(session->stateMutex);
    if (index == 0) {
        ++session->outputsHeld;
        ++session->fillBufferCount;
    } else {
        ++session->outputs2Held;
    }
    QuarnMutex_Unlock(session->stateMutex);
    (void)QuarnSignal_Set(session->pixelSignal);
    (void)QuarnSignal_Set(session->forwardSignal);
    return 1;
}

// Empties one port's pool and returns each attached buffer to the host without a picture. Here
// port is the stream number, 0 for the first output, and not the 2 or 3 of VDEC_PORT_OUTPUT and
// VDEC_PORT_OUTPUT2; it also goes into the message as the stream. Without a pool there is nothing
// to return.
void vDec_FlushOutput(QuarnVideoDecoder* session, uint32_t port) {
    VbufPool* pool = port == 0 ? session->outputPool : session->output2Pool;
    uint32_t& held = port == 0 ? session->outputsHeld : session->outputs2Held;
    if (pool == nullptr) {
        return;
    }
    // Walks the whole capacity because attached handles may lie anywhere between free ones.
    for (uint32_t i = 0; i < pool->capacity; ++i) {
        VbufHandle* handle = HandleAt(pool, i);
        if (handle == nullptr || handle->attached == 0) {
            continue;
        }
        // Copied before the release, because the message is built after the handle has been
        // detached from its buffer.
        const uint32_t buffer = handle->data;
        const uint32_t extradata = handle->secondAddress;
        const uint32_t size = handle->size;
        const uint32_t tag = handle->tag;
        // An idle handle has no reference to give up, so it gets one first: 0 becomes 1 and the
        // release brings it back to 0. A handle with one reference goes straight to 0, while one
        // with two would leave 1 and hit the assertion, so a flush needs all other users to have
        // let go.
        if (handle->refCount == 0) {
            (void)VBUF_AddRef(handle); // held but idle: the release below detaches it
        }
        if (VBUF_ReleaseAndDetachBuf(handle) != 0) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VBUF_ReleaseAndDetachBuf returned non-zero ref cnt (output)\n",
                             __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        QuarnMutex_Lock(session->stateMutex);
        --held;
        QuarnMutex_Unlock(session->stateMutex);
        QuarnDiag_Printf(QUARN_DBG_LOW, "Output released/detached buffer in vDecFlushOutput num %d 0x%x\n",
                         static_cast<int>(held), static_cast<unsigned>(buffer));
        VDecOutputDoneMsg message;
        vDec_BuildOutputReturn(&message, session->sessionId, port, size, tag, buffer, extradata);
        QuarnDiag_Printf(QUARN_DBG_LOW, "FlushOutput: FBD %d, time %x, Addr %x, InputTag %x, OutputTag %x, nFlags %x",
                         static_cast<int>(port), 0u, static_cast<unsigned>(buffer), 0u, static_cast<unsigned>(tag),
                         0u);
        QuarnHostDriver_SendSessionMsg(session->hostDriver, reinterpret_cast<const uint32_t*>(&message));
    }
    // Each attached handle took one off the counter, so a remainder means that counter and pool
    // had drifted apart.
    QUARN_ASSERT(held == 0, kSource);
}

// Checks a set-buffers packet for the generic session and stores nothing. It returns 1 for the
// types that codec code sets itself and 0 for everything else.
int vDec_SessionSetBuffers(QuarnVideoDecoder* session, const uint32_t* packet) {
    const auto* command = reinterpret_cast<const VDecBuffersCmd*>(packet);
    // This test must stay ahead of the entry loop: it ties count to the real packet size, so the
    // loop cannot read past the packet. Three output buffers, for example, need 32 + 3 * 8 = 56
    // bytes.
    const uint32_t expected = vDec_BuffersCmdSize(command->bufferType, command->count);
    if (expected == 0 || command->size != expected) {
        SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: vDec_SessionSetBuffers, packet size %d wrong -- expect %d!\n",
                         __func__, __LINE__, static_cast<int>(command->size), static_cast<int>(expected));
        return 0;
    }
    const uint32_t* entries = packet + VDEC_BUFFERS_CMD_HEADER / 4;
    const uint32_t type = command->bufferType;
    // Output entries are pairs of buffer and extradata address, so word 2 * i + 1 is the extradata
    // address of entry i. When an extradata size is given, one zero address refuses the whole
    // packet.
    if ((type == HFI_BUFFER_OUTPUT || type == HFI_BUFFER_OUTPUT2) && command->extradataSize != 0) {
        for (uint32_t i = 0; i < command->count; ++i) {
            if (entries[2 * i + 1] == 0) {
                SessionError(session, HFI_ERR_SESSION_BAD_POINTER, 0);
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vc1_SessionSetBuffers, bad pointer when nExtraDataAddr=0!\n",
                                 __func__, __LINE__);
                return 0;
            }
        }
    }
    switch (type) {
    case HFI_BUFFER_INTERNAL_PERSIST:
    case HFI_BUFFER_INTERNAL_PERSIST_1:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDecoder: PERSIST buffers set in codec specific functions");
        return 1;
    case HFI_BUFFER_INTERNAL_SCRATCH_1:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDecoder: Internal buffers set in codec specific functions");
        return 1;
    // Output buffers arrive one at a time through vDec_FillThisBuffer, so a list of them is
    // refused even when it is well formed.
    case HFI_BUFFER_OUTPUT:
    case HFI_BUFFER_OUTPUT2:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SetBuffers not supported in Dynamic Buffer Mode", __func__,
                         __LINE__);
        return 0;
    case HFI_BUFFER_INPUT:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDecoder: Input buffers need not be set ", __func__, __LINE__);
        return 0;
    // Types without a case above end here, HFI_BUFFER_INTERNAL_SCRATCH among them.
    default:
        SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_BUFFER_TYPE, HFI_CMD_SESSION_SET_BUFFERS);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: vDec_SessionSetBuffers, Unsupported buffer type!\n",
                         __func__, __LINE__);
        return 0;
    }
}

// Gives up one reference to an output buffer and returns how many are left. The host hears of it
// only when the last one goes, so each attached buffer causes one release event.
uint32_t vDec_ReleaseOutputBuffer(QuarnVideoDecoder* session, VbufHandle* buffer) {
    // With the primary output disabled the buffer stays attached to its pool: only the reference
    // is dropped, and neither the held counter nor the host is involved.
    if (session->primaryOutputEnabled == 0) {
        return VBUF_Release(buffer);
    }
    // Saved now, because the event is sent after the buffer has been detached.
    const uint32_t address = buffer->data;
    const uint32_t extradata = buffer->secondAddress;
    const uint32_t tag = buffer->tag;
    const uint32_t left = VBUF_ReleaseAndDetachBuf(buffer);
    if (left == 0) {
        QuarnMutex_Lock(session->stateMutex);
        // Pairs with the increment in vDec_FillThisBuffer. The flush skips detached handles, so
        // the same buffer is not taken off twice.
        --session->outputsHeld;
        QuarnMutex_Unlock(session->stateMutex);
        vDec_SendReleaseReference(session->hostDriver, session->sessionId, address, extradata, tag);
        QuarnDiag_Printf(QUARN_DBG_LOW, "Dynamic Buffer(FW): Released And Detached Buf : 0x%x",
                         static_cast<unsigned>(address));
    }
    return left;
}

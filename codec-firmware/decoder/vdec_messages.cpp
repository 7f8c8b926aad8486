// Builders of the decoder buffer messages and the release-buffer-reference event.
#include "vdec_messages.h"

#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_msg.h"

// Computes the packet sizes of the set-buffers and release-buffers commands and fills in the
// messages that answer buffer commands. The builders clear or fully initialise the caller's
// message, so fields they do not set reach the host as 0; sending is left to the caller, except
// for the release-reference event, which is sent here. An entry takes 8 bytes for the two output
// types, which pair a buffer with its extradata, and 4 for the rest.
uint32_t vDec_BufferEntrySize(uint32_t bufferType) {
    return bufferType == HFI_BUFFER_OUTPUT || bufferType == HFI_BUFFER_OUTPUT2 ? 8 : 4;
}

uint32_t vDec_BuffersCmdSize(uint32_t bufferType, uint32_t count) {
    // Internal buffers are read from their first entry, which a packet without entries does not have.
    if (count == 0 && bufferType >= HFI_BUFFER_INTERNAL_PERSIST && bufferType <= HFI_BUFFER_INTERNAL_SCRATCH_1) {
        return 0;
    }
    // Widened to 64 bits before multiplying: a count of 0x20000000 output entries would wrap to 0
    // in 32 bits and pass as a bare 32-byte header.
    const uint64_t size = VDEC_BUFFERS_CMD_HEADER + uint64_t{count} * vDec_BufferEntrySize(bufferType);
    // 0 can serve as the failure value because a valid size is at least the 32-byte header.
    return size <= HFI_MAX_PACKET_BYTES ? static_cast<uint32_t>(size) : 0;
}

void vDec_BuildInputDone(VDecInputDoneMsg* message, uint32_t sessionId, uint32_t status,
                         const VDecEmptyBufferCmd* input, bool wasQueued) {
    *message = VDecInputDoneMsg{};
    // The size is 80 although the structure has 84 bytes, which leaves the intra word out of the
    // message.
    message->size = VDEC_INPUT_DONE_SIZE;
    message->type = HFI_MSG_SESSION_EMPTY_BUFFER_DONE;
    message->sessionId = sessionId;
    message->status = status;
    message->inputTag = input->inputTag;
    message->packetBuffer = input->packetBuffer;
    if (wasQueued) {
        message->offset = input->offset;
        message->filledLength = input->filledLength;
    }
}

// The error and flags words stay 0, so the host sees a plain return.
void vDec_BuildOutputReturn(VDecOutputDoneMsg* message, uint32_t sessionId, uint32_t stream,
                            uint32_t allocLength, uint32_t outputTag, uint32_t buffer, uint32_t extradata) {
    *message = VDecOutputDoneMsg{};
    message->size = sizeof(VDecOutputDoneMsg);
    message->type = HFI_MSG_SESSION_OUTPUT_DONE;
    message->sessionId = sessionId;
    message->stream = stream;
    message->allocLength = allocLength;
    message->outputTag = outputTag;
    message->packetBuffer = buffer;
    message->extradataBuffer = extradata;
}

void vDec_BuildCommandDone(VDecCommandDoneMsg* message, uint32_t type, uint32_t sessionId, uint32_t status) {
    *message = VDecCommandDoneMsg{sizeof(VDecCommandDoneMsg), type, sessionId, status};
}

void vDec_SendReleaseReference(QuarnHostDriver* driver, uint32_t sessionId, uint32_t buffer, uint32_t extra0,
                               uint32_t extra1) {
    // The event is local, so the send must be finished with it on return. vDec_ReleaseOutputBuffer
    // passes the extradata address and the output tag as the two extra words.
    const VDecReleaseReferenceEvent event = {sizeof(VDecReleaseReferenceEvent),
                                             HFI_MSG_EVENT_NOTIFY,
                                             sessionId,
                                             HFI_EVENT_RELEASE_BUFFER_REFERENCE,
                                             0,
                                             0,
                                             buffer,
                                             {extra0, extra1}};
    QuarnHostDriver_SendSessionMsg(driver, reinterpret_cast<const uint32_t*>(&event));
}

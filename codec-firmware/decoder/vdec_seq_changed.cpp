// The sequence-changed event of a generic decoder session.
#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"
#include "vdec_messages.h"
#include "video_decoder.h"

namespace {

// Compared with session->codec; it only decides whether the reported frame size is rounded up to a
// multiple of 8.
constexpr uint32_t kVp9Codec = 0x4000;
constexpr uint32_t kReasonNewBuffers = 3;
constexpr uint32_t kReasonNewBuffersVpx = 4;

// Adds 7 and clears the low three bits: 1081 becomes 1088, while 1080 stays 1080.
uint32_t RoundUp8(uint32_t value) {
    return (value + 7) & ~7u;
}

} // namespace

void vDec_SendSequenceChangedMsg(QuarnVideoDecoder* session, uint32_t reason, uint32_t withFormatSelect,
                                 uint32_t formatSelect, const VDecSeqChangeValues* values,
                                 uint32_t record1204004, uint32_t record202001Word) {
    // Partial macroblocks count as whole ones: a height of 1080 gives (1080 + 15) / 16 = 68.
    const uint32_t widthMbs = (session->width + 15) / 16;
    const uint32_t heightMbs = (session->height + 15) / 16;
    // An oversized stream ends here with a session error: no sequence-changed event is sent and
    // the plane layout stays as it was.
    if (QuarnFrameExceedsHwLimit(widthMbs, heightMbs)) {
        // The first word is the message length in bytes: seven words of 4 bytes make 28.
        const uint32_t unsupported[7] = {28, HFI_MSG_EVENT_NOTIFY, session->sessionId, HFI_EVENT_SESSION_ERROR,
                                         HFI_ERR_SESSION_UNSUPPORTED_STREAM, 0, 0};
        QuarnHostDriver_SendSessionMsg(session->hostDriver, unsupported);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): QuarnDecoder: unsupported stream: Current Resolution is beyond the capability\n",
                         __func__, __LINE__);
        return;
    }
    auto* event = reinterpret_cast<VDecSeqChangedEvent*>(session->messageBuffer);
    // The buffer is reused between messages, and some words below are not written, such as crop[2]
    // and crop[3]; clearing makes them go out as 0.
    std::memset(event, 0, sizeof *event);
    const bool format = withFormatSelect != 0 && session->primaryOutputEnabled != 0;
    const bool vp9 = session->codec == kVp9Codec;
    event->size = format ? VDEC_SEQ_CHANGED_WITH_FORMAT_SIZE : VDEC_SEQ_CHANGED_SIZE;
    event->type = HFI_MSG_EVENT_NOTIFY;
    event->sessionId = session->sessionId;
    event->event = HFI_EVENT_SEQUENCE_CHANGED;
    // Reasons 3 and 4 are reported as insufficient buffers; any other value is reported as
    // sufficient.
    event->kind = reason == kReasonNewBuffers || reason == kReasonNewBuffersVpx ? HFI_EVENT_SEQ_CHANGED_INSUFFICIENT
                                                                                : HFI_EVENT_SEQ_CHANGED_SUFFICIENT;
    // Must match the records filled in below: eight fixed ones, plus the format selection when it
    // is sent.
    event->recordCount = format ? 9 : 8;
    event->frameSize[0] = 0x1001;
    event->frameSize[1] = HFI_BUFFER_OUTPUT;
    event->frameSize[2] = vp9 ? RoundUp8(session->width) : session->width;
    event->frameSize[3] = vp9 ? RoundUp8(session->height) : session->height;
    event->profileLevel[0] = 0x1005;
    event->profileLevel[1] = session->profile;
    event->profileLevel[2] = session->level;
    event->packed[0] = 0x1003007;
    event->packed[1] = 2;
    // Two 16-bit values share one word: low 1 and high 2 give 0x20001.
    event->packed[2] = uint32_t{values->packedLow} | uint32_t{values->packedHigh} << 16;
    event->record1003009[0] = 0x1003009;
    event->record1003009[1] = values->record1003009;
    event->record1204004[0] = 0x1204004;
    event->record1204004[1] = record1204004;
    event->record202001[0] = 0x202001;
    event->record202001[4] = record202001Word;
    event->crop[0] = 0x700000e;
    event->crop[1] = 28;
    event->crop[4] = values->cropLeft;
    event->crop[5] = values->cropTop;
    event->crop[6] = values->cropWidth;
    event->crop[7] = values->cropHeight;
    event->colour[0] = 0x100300b;
    std::memcpy(&event->colour[1], values->colour, sizeof values->colour);
    if (format) {
        event->formatSelect[0] = 0x1003;
        event->formatSelect[1] = 2;
        event->formatSelect[2] = formatSelect;
    }
    QuarnHostDriver_SendSessionMsg(session->hostDriver, session->messageBuffer);
    vDec_CalcPlaneLayout(session, VDEC_PORT_OUTPUT);
}

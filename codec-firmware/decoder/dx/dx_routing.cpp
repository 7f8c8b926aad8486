// Routing of host packets to a context and session creation.
#include <cstddef>

#include "dx_commands.h"
#include "dx_context.h"
#include "pmx_thread_info.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"

namespace {

// Sends host packets to the decoder's or encoder's command queue and creates sessions. System
// commands go to the decoder context, fence and session-init packets follow routing bits they
// carry, and other session commands go to the context that holds a live record for their
// identifier. Session init is not queued but carried out at once: the codec is looked up in a
// table, its initialiser fills the record, and a numbered reply joins the reorder queue. The
// object left in the record is what makes later packets for that session routable.
constexpr uint32_t kSessionInitWords = 5;
constexpr uint32_t kSessionInitReplyWords = 6;

void Queue(DxContext* context, const uint32_t* packet) {
    // An encoder context that does not exist arrives here as null, and its packet is dropped.
    if (context != nullptr) {
        (void)dx_QueueCommand(context, packet);
    }
}

// A record counts as live only while it has an object; the reverse task removes it by resetting
// the record when the session ends.
bool HasSession(const DxContext* context, uint32_t sessionId) {
    return context != nullptr && sessionId < DX_MAX_SESSIONS &&
           context->sessions[sessionId].object != nullptr;
}

// The ranges rely on the numeric order of the command constants: a new command numbered inside one
// is routed by session without further change, one outside them is dropped.
bool RoutedBySessionId(uint32_t type) {
    return type == DX_CMD_SESSION_END ||
           (type >= DX_CMD_SESSION_SET_PROPERTY && type <= DX_CMD_ENCODER_SEQUENCE_HEADER) ||
           (type >= DX_CMD_DECODE_PICTURE && type <= DX_CMD_DECODE_STATISTICS);
}

// The context named by routing bits: 0x100 the decoder's, 0x200 the encoder's (when it exists).
DxContext* ByRoutingBits(DxContext* decoder, DxContext* encoder, uint32_t bits) {
    // The decoder bit is tested first, so 0x300 selects the decoder. With neither bit the result
    // is null.
    if ((bits & DX_ROUTE_DECODER_CONTEXT) != 0) {
        return decoder;
    }
    return (bits & DX_ROUTE_ENCODER_CONTEXT) != 0 ? encoder : nullptr;
}

struct InitOutcome {
    // When false, the caller returns before a sequence number is taken and the record keeps tag 0.
    bool reply;
    uint32_t error;
    uint8_t tag;
};

// A codec of one session kind: its initialiser in the table (null: none is created) and its tag.
struct CodecEntry {
    uint32_t codec;
    // A pointer to member lets the table be constant while the function itself is taken from the
    // context's own initialisers at run time.
    DxSessionInitialiser DxCodecInitialisers::*initialiser;
    uint8_t tag;
};

constexpr CodecEntry kDecoderCodecs[] = {{DX_CODEC_H264, &DxCodecInitialisers::h264Decoder, 7},
                                         {DX_CODEC_VP8, &DxCodecInitialisers::vpxDecoder, 5},
                                         {DX_CODEC_VP9, &DxCodecInitialisers::vpxDecoder, 6},
                                         {DX_CODEC_H265, &DxCodecInitialisers::h265Decoder, 8}};
// The last entry has no initialiser: it is answered with error 0 and tag 12 but leaves the record
// without an object, so later session commands do not find it.
constexpr CodecEntry kEncoderCodecs[] = {{DX_CODEC_H264, &DxCodecInitialisers::encoder, 11},
                                         {DX_CODEC_VP8, &DxCodecInitialisers::encoder, 13},
                                         {DX_CODEC_VP9, &DxCodecInitialisers::encoder, 14},
                                         {DX_CODEC_H265, &DxCodecInitialisers::encoder, 12},
                                         {DX_CODEC_H265_STILL, nullptr, 12}};

template <std::size_t N> const CodecEntry* Find(const CodecEntry (&entries)[N], uint32_t codec) {
    for (const CodecEntry& entry : entries) {
        if (entry.codec == codec) {
            return &entry;
        }
    }
    return nullptr;
}

// Picks the codec table from the domain and runs the initialiser found there. A domain with both
// kind bits set is treated as a decoder.
InitOutcome Initialise(DxContext* context, DxSessionRecord* record, uint32_t sessionId, uint32_t domain,
                       uint32_t codec) {
    const bool decoder = (domain & DX_DOMAIN_DECODER) != 0;
    if (!decoder && (domain & DX_DOMAIN_ENCODER) == 0) {
        // Neither a decoder nor an encoder: refused, the firmware goes on.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX: Session domain 0x%x has no kind\n", __func__,
                         __LINE__, static_cast<unsigned>(domain));
        return InitOutcome{true, DX_ERR_INVALID_PARAMETER, 0};
    }
    const CodecEntry* entry = decoder ? Find(kDecoderCodecs, codec) : Find(kEncoderCodecs, codec);
    if (entry == nullptr) {
        // A codec no decoder has is dropped without a reply (so without a sequence number); an encoder
        // codec it does not know creates nothing and is answered with error 0.
        return InitOutcome{!decoder, 0, 0};
    }
    if (entry->initialiser == nullptr) {
        return InitOutcome{true, 0, entry->tag};
    }
    const DxSessionInitialiser initialiser = context->initialisers->*(entry->initialiser);
    // Unlike the null entry above, the codec is meant to have a session here but this context
    // supplies no function for it, so the host gets an error.
    if (initialiser == nullptr) {
        return InitOutcome{true, DX_ERR_SESSION_UNSUPPORTED, entry->tag};
    }
    const uint32_t error = initialiser(record, sessionId, codec, domain);
    // The kind is recorded only when an object was really created, not merely when the initialiser
    // reported no error.
    if (error == 0 && record->object != nullptr) {
        record->kind = decoder ? DxSessionKind::Decoder : DxSessionKind::Encoder;
    }
    return InitOutcome{true, error, entry->tag};
}

// Refusals and successes both pass through here, so each answered init takes one sequence number
// and reaches the host in order with the other completions. The message is built in the context's
// staging buffer.
void QueueInitReply(DxContext* context, uint32_t sessionId, uint32_t error) {
    const uint32_t message[kSessionInitReplyWords] = {
        kSessionInitReplyWords * 4, DX_MSG_SESSION_INIT_DONE, sessionId, error, 0, 0};
    (void)dx_QueueToReorder(context, dx_BuildCompletion(context->staging, dx_TakeSequence(context), message,
                                                        kSessionInitReplyWords));
}

} // namespace

// Returns 1 when the packet was queued and 0 when the queue was full, in which case the packet is
// not kept.
int dx_QueueCommand(DxContext* context, const uint32_t* packet) {
    if (packet[1] == DX_CMD_DECODE_PICTURE) {
        QuarnDiag_Printf(QUARN_DBG_PERF, "FW DXDEC : DX Session %x, Cmd %x.\n",
                         static_cast<unsigned>(packet[2]), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    } else if (packet[1] == DX_CMD_ENCODE_PICTURE) {
        QuarnDiag_Printf(QUARN_DBG_PERF, "FW DXENC : DX Session %x, Cmd %x.\n",
                         static_cast<unsigned>(packet[2]), static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    }
    if (vsys_queue_Push(&context->commandQueue, packet) != 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDX:CommandQ is full\n");
        return 0;
    }
    return 1;
}

// Packet lengths are checked before the words that routing depends on are read; a packet that is
// too short is dropped without a reply.
void dx_ProcessCommand(DxContext* decoder, DxContext* encoder, const uint32_t* packet) {
    const uint32_t type = packet[1];
    switch (type) {
    case DX_CMD_SET_RESOURCE:
    case DX_CMD_RELEASE_RESOURCE:
    case DX_CMD_SET_SYS_PROPERTY:
    case DX_CMD_GET_SYS_PROPERTY:
    case DX_CMD_SET_SYNC_OBJECT:
    case DX_CMD_SYNC_COMPLETE:
    case DX_CMD_SYNC_PENDING:
    case DX_CMD_COPY_DATA:
        Queue(decoder, packet);
        return;
    case DX_CMD_FENCE_COMPLETE:
        // Routing reads word 8, so at least nine words must be present.
        if (dx_PacketHolds(packet, 9)) {
            Queue(ByRoutingBits(decoder, encoder, packet[8]), packet);
        }
        return;
    case DX_CMD_FENCE_PENDING:
        if (dx_PacketHolds(packet, 5)) {
            // Without the decoder bit the packet goes to the encoder, whether or not the encoder
            // bit is set; a completed fence needs one of the two bits.
            Queue((packet[4] & DX_ROUTE_DECODER_CONTEXT) != 0 ? decoder : encoder, packet);
        }
        return;
    case DX_CMD_SESSION_INIT:
        if (dx_PacketHolds(packet, kSessionInitWords)) {
            if (DxContext* context = ByRoutingBits(decoder, encoder, packet[3])) {
                dx_createSession(context, packet);
            }
        }
        return;
    default:
        break;
    }
    if (!RoutedBySessionId(type) || !dx_PacketHolds(packet, 3)) {
        return;
    }
    const uint32_t sessionId = packet[2];
    // The decoder is asked first, so an identifier live in both contexts reaches the decoder.
    if (HasSession(decoder, sessionId)) {
        Queue(decoder, packet);
    } else if (HasSession(encoder, sessionId)) {
        Queue(encoder, packet);
    } else {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Uninitialized DX Session Id %d\n", __func__, __LINE__,
                         static_cast<int>(sessionId));
    }
}

void dx_createSession(DxContext* context, const uint32_t* packet) {
    if (!dx_PacketHolds(packet, kSessionInitWords)) {
        return;
    }
    const uint32_t sessionId = packet[2];
    const uint32_t domain = packet[3];
    const uint32_t codec = packet[4];
    // Identifiers index the 256 records: a larger one is answered as an identifier in use would be.
    if (sessionId >= DX_MAX_SESSIONS || context->sessions[sessionId].object != nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnDX: Invalid session id : %d\n", __func__, __LINE__,
                         static_cast<int>(sessionId));
        QueueInitReply(context, sessionId, DX_ERR_INVALID_SESSION_ID);
        return;
    }
    DxSessionRecord* record = &context->sessions[sessionId];
    // Cleared first so that an init dropped without a reply does not leave the tag of an earlier
    // session.
    record->tagIndex = 0;
    QuarnDiag_Printf(QUARN_DBG_MED, "QuarnDX: Session Domain = 0x%x, Session Codec = 0x%x\n",
                     static_cast<unsigned>(domain), static_cast<unsigned>(codec));
    const InitOutcome outcome = Initialise(context, record, sessionId, domain, codec);
    if (!outcome.reply) {
        return;
    }
    record->tagIndex = outcome.tag;
    QuarnThread_SetInfo(outcome.tag, sessionId, sessionId);
    QueueInitReply(context, sessionId, outcome.error);
}

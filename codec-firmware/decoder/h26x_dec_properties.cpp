// The H.26x sessions' set-property and get-property commands and the buffer-requirements reply.
#include <cstring>

#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"
#include "quarn_rrtask.h"
#include "vdec_checksum_record.h"

namespace {

// Applies the host's property records to a decoding session and answers its queries, including the
// list of buffers the session needs. A set command is walked record by record: the length is
// checked, the record is applied through the tables and the switch or given to the codec hook, and
// the first refusal ends the command with earlier records still in force. Extradata enables build
// up a mask and a byte size in the session, which the buffer requirements later report. A get
// command collects its records in one bounded reply that is sent after the last property.
constexpr uint32_t kExtradataEndBytes = 24;
// Counts the bytes of records alone. The reply array has four header words more, 1000 bytes in
// all.
constexpr uint32_t kReplyRoom = 984;
// One word for the property id and eight records of 32 bytes, 4 + 256, which is the most
// vDec_GetBufReqRecords writes. A further kind of buffer in that function needs a larger figure
// here.
constexpr uint32_t kBufReqBytes = 260;
// Input counts up to this value do not lead to a new queue, so the queue made at session creation
// must hold at least this many commands.
constexpr uint32_t kInputQueueDefault = 32;
constexpr uint32_t kNotKnown = 0xE; // the codec hook does not know the property

// Tells the host and nothing more. The session state is unchanged here, and the caller still
// returns its own code.
void SessionError(const H26xDecControl* control, const H26xDecSession* session, uint32_t code,
                  uint32_t argument) {
    QuarnHostDriver_PostEvent(control->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR, code,
                              argument, nullptr, 0);
}

// Colour-format record values of the uncompressed-format property: bit-depth class, chroma layout, plane
// variant, compressed, non-linear.
struct FormatRow {
    uint32_t format;
    uint32_t values[5];
};
// This is also the list of accepted formats, since a format without a row is refused when the
// property is set.
constexpr FormatRow kFormats[] = {
    {2, {0, 0, 0, 0, 0}},      {3, {0, 1, 0, 0, 0}},      {4, {0, 0, 0, 0, 1}},
    {5, {0, 1, 0, 0, 1}},      {6, {0, 2, 1, 0, 0}},      {7, {0, 2, 1, 0, 0}},
    {8, {0, 2, 1, 0, 0}},      {9, {0, 2, 1, 0, 0}},      {0xE, {0, 3, 2, 0, 0}},
    {0xF, {0, 4, 0, 0, 0}},    {0x4002, {2, 0, 0, 0, 1}}, {0x4003, {2, 0, 0, 0, 0}},
    {0x8002, {0, 0, 0, 1, 1}}, {0x8006, {0, 2, 1, 1, 1}}, {0x800E, {0, 3, 2, 1, 1}},
    {0xC002, {2, 0, 0, 1, 1}},
};

const FormatRow* FindFormat(uint32_t format) {
    for (const FormatRow& row : kFormats) {
        if (row.format == format) {
            return &row;
        }
    }
    return nullptr;
}

// Extradata enables: the mask bit and the bytes each adds.
struct ExtradataEnable {
    uint32_t property;
    uint32_t mask;
    uint32_t bytes;
};
// Holds the enables that need nothing but a mask bit and a size. Those that choose by a second
// word, log or need a pool are handled in the switch of Apply.
constexpr ExtradataEnable kExtradata[] = {
    {0x201009, 0x10, 92},        {0x1203007, 0x400, 24},    {0x120300A, 0x20, 24},
    {0x120300B, 0x40, 40},       {0x120300C, 0x80, 24},     {0x1203013, 0x8, 28},
    {0x1203014, 0x4, 28},        {0x1203018, 0x8000, 24},   {0x1203019, 0x10000, 28},
    {0x120301B, 0x20000, 76},    {0x120301E, 0x80000, 60},  {0x120301F, 0x100000, 28},
    {0x1203020, 0x400000, 1712}, {0x1203022, 0x800000, 76},
};

void EnableExtradata(H26xDecSession* session, uint32_t mask, uint32_t bytes) {
    // The closing record is counted once, with the first enable, so this test must come before the
    // mask changes. Starting from a size of 0, a first enable of 92 bytes gives 116, and a second
    // one of 24 bytes gives 140.
    if (session->extradataEnabled == 0) {
        session->extradataSize += kExtradataEndBytes;
    }
    session->extradataEnabled |= mask;
    session->extradataSize += bytes;
}

// The payload words each property needs.
uint32_t PayloadWords(uint32_t property) {
    // The walk in vDec_SetProperty uses this both to check a record and to step over it. A
    // property missing from the list counts as one word, so one that a codec hook accepts with a
    // longer payload needs a case here, or the walk would read its second word as the next
    // property id.
    switch (property) {
    case 0x1002:
    case 0x1003:
    case 0x1005:
    case 0x201006:
    case 0x20100C:
    case 0x1003001:
    case 0x1003002:
        return 2;
    case 0x201001:
        return 3;
    case 0x201002:
        // Two leading words, then four words for each of two planes. Apply refuses a record whose
        // plane count is not 2.
        return 2 + 2 * 4;
    case 0x1001:
        return 3;
    default:
        return 1;
    }
}

// Applies one property record: 0, or the refusal code (which ends the command).
uint32_t Apply(H26xDecControl* control, H26xDecSession* s, H26xDecPipeline* pipeline, const uint32_t* record,
               uint32_t words, H26xPropertyHook hook) {
    // The caller has already checked that the payload words of this property lie inside the
    // packet, so the cases below index v without further tests.
    const uint32_t id = record[0];
    const uint32_t* v = record + 1;
    if (id == 0x1003) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Uncompressed Format bufType:%x fmt:%x\n",
                         static_cast<unsigned>(v[0]), static_cast<unsigned>(v[1]));
        const FormatRow* row = FindFormat(v[1]);
        if (row == nullptr || (v[0] != 2 && v[0] != 3)) {
            SessionError(control, s, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, id);
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): UNCOMPRESSED_FORMAT_SELECT color format not supported\n", __func__,
                             __LINE__);
            return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
        }
        // Buffer type 2 is the first output and 3 the second. Both the alignment and the format
        // are kept per output.
        const uint32_t port = v[0] == 2 ? 0 : 1;
        vDec_SetColorFmtAlignment(&s->alignment[port], v[1]);
        s->colorFormat[port] = H26xColorFormat{v[1],           row->values[0], row->values[1],
                                               row->values[2], row->values[3], row->values[4]};
        return 0;
    }
    // Searched before the switch, so an id in the table never reaches a case or the hook. A value
    // of 0 is accepted and changes nothing.
    for (const ExtradataEnable& e : kExtradata) {
        if (e.property == id) {
            if (v[0] != 0) {
                EnableExtradata(s, e.mask, e.bytes);
            }
            return 0;
        }
    }
    switch (id) {
    case 0x1002:
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HFI_PROPERTY_PARAM_UNCOMPRESSED_PLANE_ACTUAL_INFO is set\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
    case 0x1001: // frame size: the codec's when it takes it, else that of the second output
        // Unless the hook answers that it does not know the property, its result is final,
        // including 0 for success. A session without a hook goes straight to the common handling.
        if (const uint32_t result = hook != nullptr ? hook(control, record, words) : kNotKnown;
            result != kNotKnown) {
            return result;
        }
        // Sizes for other buffer types are accepted without effect.
        if (v[0] == 3) {
            s->output2Width = v[1];
            s->output2Height = v[2];
        }
        return 0;
    case 0x100B:
        // The accepted values 1, 4, 8 and 0x10 are stored as 0, 1, 2 and 4.
        if (v[0] == 1) {
            s->nalFraming = 0;
        } else if (v[0] == 4 || v[0] == 8 || v[0] == 0x10) {
            s->nalFraming = v[0] / 4;
        } else {
            SessionError(control, s, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, id);
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): Error in HFI_PROPERTY_PARAM_NAL_STREAM_FORMAT_SELECT\n", __func__,
                             __LINE__);
            return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
        }
        return 0;
    case 0x1011:
        s->secure = v[0] != 0 ? 1 : 0;
        return 0;
    // Accepted without effect, so that a host sending it does not have its command ended by the
    // default case.
    case 0x1012:
        return 0;
    case 0x1015:
        s->workMode = v[0];
        QuarnDiag_Printf(QUARN_DBG_MED, "HFI_PROPERTY_PARAM_WORK_MODE: %x", static_cast<unsigned>(v[0]));
        return 0;
    case 0x2002:
        QuarnDiag_Printf(QUARN_DBG_MED, "HFI_PROPERTY_CONFIG_VIDEOCORES_USAGE: %x",
                         static_cast<unsigned>(v[0]));
        // Only 1, 2 and 3 select cores; any other value would wait for an acknowledgement no step gives.
        if (v[0] < 1 || v[0] > 3 || (v[0] == 2 && (QuarnHwGetFuses() & QUARN_FUSE_SECOND_LIMIT_SET) != 0)) {
            SessionError(control, s, HFI_ERR_SESSION_BAD_PACKET_SIZE, id);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error: Core ID: %d", __func__, __LINE__,
                             static_cast<int>(v[0]));
            return 2;
        }
        // Stored as 0 for the first core, 1 for the second and 2 for both, the same coding that
        // vDec_AttachInternalBuffers reads from activeCores.
        s->requestedCores = v[0] - 1;
        return 0;
    case 0x201001: {
        QuarnDiag_Printf(QUARN_DBG_MED, "HFI_PROPERTY_PARAM_BUFFER_COUNT_ACTUAL type:%d, min:%d, act:%d",
                         static_cast<int>(v[0]), static_cast<int>(v[2]), static_cast<int>(v[1]));
        if (v[0] == 1) {
            if (v[1] < s->inputMinimum) {
                return HFI_ERR_SESSION_INVALID_PARAMETER;
            }
            // The queue is replaced just for a count above both the default and the current one.
            // Going from 32 to 40 makes a new queue, while going from 40 back to 36 keeps it and
            // changes the count alone.
            if (v[1] > kInputQueueDefault && v[1] > s->inputCount) {
                // A larger queue is made only when the old one is empty and the new one can be made: the old
                // queue stays on any failure (a count above 2^31 has no power of two to round to).
                if (v[1] > 0x80000000u || !TaskQIsEmpty(pipeline->inputQueue)) {
                    QuarnDiag_Printf(
                        QUARN_DBG_ERROR,
                        "%s(%d): Decoder can't increase input max number since the input queue is "
                        "not empty.\n",
                        __func__, __LINE__);
                    return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
                }
                TaskQ* larger = nullptr;
                if (TaskQCreate(&larger, VDEC_EMPTY_BUFFER_CMD_SIZE, v[1]) == 0) {
                    return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
                }
                QuarnDiag_Printf(QUARN_DBG_MED, "Increase input max number to %d\n", static_cast<int>(v[1]));
                TaskQDestroy(&pipeline->inputQueue);
                pipeline->inputQueue = larger;
            }
            s->inputCount = v[1];
            return 0;
        }
        if (v[0] == 2 || v[0] == 3) {
            const uint32_t port = v[0] - 2;
            // The minimum is enforced once resources are loaded. Before that a smaller count is
            // stored as given.
            if (s->resourcesLoaded != 0 && v[1] < s->outputMinimum[port]) {
                return HFI_ERR_SESSION_INVALID_PARAMETER;
            }
            s->outputHostMinimum[port] = v[2];
            s->outputActual[port] = v[1];
            return 0;
        }
        return HFI_ERR_SESSION_INVALID_PARAMETER;
    }
    case 0x201002:
        // Plane information is checked for form but not stored. The count and the buffer type must
        // both be right for the command to go on.
        if (v[1] != 2) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the num of Planeinfo\n", __func__, __LINE__);
            return HFI_ERR_SESSION_INVALID_PARAMETER;
        }
        if (v[0] != 2 && v[0] != 3) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Planeinfo not expected\n", __func__, __LINE__);
            return HFI_ERR_SESSION_INVALID_PARAMETER;
        }
        return 0;
    case 0x201006:
        // The second word chooses the kind of extradata here, unlike the table entries above,
        // where the property id does.
        if (v[1] == 0x7F100003) {
            EnableExtradata(s, 0x800, 44);
        } else if (v[1] == 0x700000F) {
            // The MISR container: its header and the inner record of this hardware step (104 or 336 bytes).
            EnableExtradata(s, 0x200000, 20 + vDec_ChecksumPayload());
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in property setup\n", __func__, __LINE__);
            return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
        }
        return 0;
    case 0x20100C:
        if (v[0] == 2 || v[0] == 3) {
            const bool second = v[0] == 3;
            // The host may ask for larger buffers than the session computed but not for smaller
            // ones, and an equal size passes. The accepted size is kept apart from the computed
            // one.
            if (v[1] < (second ? s->output2Size : s->outputSize)) {
                SessionError(control, s, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, id);
                QuarnDiag_Printf(QUARN_DBG_ERROR,
                                 second ? "%s(%d): Actual buffer size is less than default for Output2\n"
                                        : "%s(%d): Actual buffer size is less than default for Output\n",
                                 __func__, __LINE__);
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            (second ? s->hostOutput2Size : s->hostOutputSize) = v[1];
            return 0;
        }
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Invalid Buffer type set in HFI_PROPERTY_PARAM_BUFFER_SIZE_MINIMUM",
                         __func__, __LINE__);
        return HFI_ERR_SESSION_INVALID_PARAMETER;
    case 0x202002: {
        const uint32_t old = s->priorityGroup;
        // Groups 0 to 2 and 3 to 5 form two halves with the same three levels. A value of 0 moves
        // the session to the upper half and other values to the lower, keeping the level: group 1
        // becomes 4, and 4 becomes 1 again. A session already in the right half stays put.
        const uint32_t group = v[0] == 0 ? (old < 3 ? old + 3 : old) : (old >= 3 ? old - 3 : old);
        if (group != old) {
            QuarnRRTask_MoveGroup(s->slot, old, group);
            s->priorityGroup = group;
        }
        return 0;
    }
    case 0x202003: {
        const uint32_t old = s->priorityGroup;
        // Sets the level inside the current half: 30 gives 0, 10 gives 2, and other values give 1.
        // A session in group 4 that receives 30 moves to group 3, so the half chosen by property
        // 0x202002 survives.
        const uint32_t group = (v[0] == 10 ? 2 : v[0] == 30 ? 0 : 1) + (old > 2 ? 3 : 0);
        // The task is moved only on a real change. The old group has to be passed along, so the
        // session's field is updated after the move.
        if (group != old) {
            QuarnRRTask_MoveGroup(s->slot, old, group);
            s->priorityGroup = group;
        }
        return 0;
    }
    case 0x1003001:
        if (v[0] == 2) {
            // The first output is bit 0 of the mode and the second is bit 1, switched separately.
            // Starting from mode 1, enabling the second gives 3, and then disabling the first
            // gives 2.
            s->outputMode = (s->outputMode & ~1u) | (v[1] != 0 ? 1u : 0u);
        } else if (v[0] == 3 && v[1] == 1) {
            QuarnDiag_Printf(QUARN_DBG_MED,
                             "HFI_PROPERTY_PARAM_VDEC_MULTI_STREAM DS Enable Width2 %d Height2 %d\n",
                             static_cast<int>(s->output2Width), static_cast<int>(s->output2Height));
            s->outputMode |= 2;
            s->postProcessing = 1;
            s->secondOutputEnabled = 1;
        } else if (v[0] == 3) {
            QuarnDiag_Printf(QUARN_DBG_MED, "HFI_PROPERTY_PARAM_VDEC_MULTI_STREAM DS disabled!\n");
            s->postProcessing = 0;
            s->secondOutputEnabled = 0;
            // The size of the second output is dropped as well, so it must be set again through
            // property 0x1001 after a later enable.
            s->output2Width = 0;
            s->output2Height = 0;
            s->outputMode &= ~2u;
        }
        return 0;
    case 0x1003002:
        s->concealColour[0] = v[0];
        s->concealColour[1] = v[1];
        return 0;
    case 0x1203004:
        // Bit 0 must be set and no bit above bit 2, which leaves 1, 3, 5 and 7.
        if ((v[0] & 1) == 0 || v[0] > 7) {
            SessionError(control, s, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, id);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalidate picture type\n", __func__, __LINE__);
            return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
        }
        s->pictureTypes = v[0];
        return 0;
    case 0x1203005:
        // Touches bit 2 alone, turning mode 1 into 5 or mode 2 into 6. The output choice stays as
        // it was, which is why the mode tests name both values of such a pair.
        s->outputMode = v[0] == 0x1000001 ? (s->outputMode & ~4u) : (s->outputMode | 4u);
        return 0;
    case 0x1203009:
        s->keepAspect = v[0];
        return 0;
    case 0x120300D:
        s->thumbnail = v[0];
        return 0;
    case 0x1203017:
        QuarnDiag_Printf(QUARN_DBG_MED, "Set property user data %d\n", static_cast<int>(v[0]));
        if (v[0] != 0) {
            EnableExtradata(s, 0x4000, 4096); // T.35 user-data records ahead of the others
        }
        return 0;
    case 0x120301C:
        if (v[0] != 0) {
            // The pool is made on the first enable and reused afterwards. It comes before the mask
            // change, so a failed creation leaves this extradata switched off.
            if (pipeline->seiPool == nullptr &&
                VBUF_CreatePool(17, 256, &pipeline->seiPool, VBUF_POOL_OWNED) == 0) {
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in PLEmx manager.\n", __func__, __LINE__);
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            EnableExtradata(s, 0x40000, 280);
        }
        return 0;
    case 0x1203021:
        s->downscaleEnabled = v[0] == 1 ? 1 : 0;
        // This overwrites what property 0x1203009 stored, so whichever of the two records comes
        // later decides.
        s->keepAspect = v[0] == 1 ? 1 : 0;
        return 0;
    default: {
        const uint32_t result = hook != nullptr ? hook(control, record, words) : kNotKnown;
        // Only an unknown property is reported to the host from here. Other hook failures are
        // passed up as they are, and any nonzero result ends the command.
        if (result == kNotKnown) {
            SessionError(control, s, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, id);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Property not supported yet\n", __func__, __LINE__);
        }
        return result;
    }
    }
}

// Writes eight words and moves the caller's pointer past them, so calls can follow one another.
// There is no bounds check, so the caller must have reserved the room. The text has to take four
// integers in the order minimum, host minimum, actual and size.
void PutRequirement(uint32_t*& out, uint32_t type, uint32_t size, uint32_t minimum, uint32_t hostMinimum,
                    uint32_t actual, uint32_t contiguous, uint32_t alignment, const char* text) {
    const uint32_t record[8] = {type, size, 0, minimum, hostMinimum, actual, contiguous, alignment};
    std::memcpy(out, record, sizeof record);
    out += 8;
    QuarnDiag_Printf(QUARN_DBG_LOW, text, static_cast<int>(minimum), static_cast<int>(hostMinimum),
                     static_cast<int>(actual), static_cast<int>(size));
}

} // namespace

uint32_t vDec_SetProperty(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet, H26xPropertyHook hook) {
    QuarnDiag_Printf(QUARN_DBG_MED, "Set property cmd type 0x%x received\n",
                     static_cast<unsigned>(packet[1]));
    // An idle session refuses the whole command before any record is read.
    if (control->state == H26X_STATE_IDLE) {
        SessionError(control, session, HFI_ERR_SESSION_INCORRECT_STATE, packet[1]);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for property 0x%X setup.\n",
                         __func__, __LINE__, static_cast<unsigned>(packet[4]));
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    // The size in bytes is rounded down to whole words, so a size of 30 allows 7 words. Records
    // start at word 4, after the header.
    const uint32_t words = packet[0] / 4;
    uint32_t at = 4;
    for (uint32_t i = 0; i < packet[3]; ++i) {
        // The first test keeps packet[at] inside the packet and stops the subtraction from
        // wrapping. With 8 words and a record of 0x201001 at word 4, the id and three payload
        // words fit exactly. A second record would then start at word 8 and be refused.
        if (at >= words || words - at < 1 + PayloadWords(packet[at])) {
            SessionError(control, session, HFI_ERR_SESSION_FATAL, packet[1]);
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): vDec_SetProperty packet size %d too small -- at property %8x !\n",
                             __func__, __LINE__, static_cast<int>(packet[0]),
                             static_cast<unsigned>(at < words ? packet[at] : 0));
            return HFI_ERR_SESSION_FATAL;
        }
        const uint32_t result = Apply(control, session, pipeline, packet + at, words - at, hook);
        if (result != 0) {
            return result;
        }
        // The step has to match the length checked above, so both come from PayloadWords.
        at += 1 + PayloadWords(packet[at]);
    }
    return 0;
}

// Returns the bytes written, id word included, which the caller adds to the reply's length. The
// reply must have room for kBufReqBytes.
uint32_t vDec_GetBufReqRecords(const H26xDecSession* s, uint32_t* reply) {
    uint32_t* out = reply;
    *out++ = HFI_PROPERTY_BUFFER_REQUIREMENTS;
    // Thumbnail decoding asks for a minimum of one input buffer, other decoding for four.
    PutRequirement(out, HFI_BUFFER_INPUT, s->inputSize, s->thumbnail != 0 ? 1 : 4, 1, s->inputCount, 0, 256,
                   "GetBufReq: input min %d, minHost %d, act %d, size %d");
    PutRequirement(out, HFI_BUFFER_OUTPUT, s->outputSize, s->outputMinimum[0], s->outputHostMinimum[0],
                   s->outputActual[0], 0, s->outputAlignment[0],
                   "GetBufReq: output min %d, minHost %d, act %d, size %d");
    // An extradata buffer accompanies each output buffer, so its counts repeat those of the output
    // and only the size and alignment differ.
    if (s->extradataEnabled != 0) {
        PutRequirement(out, HFI_BUFFER_EXTRADATA_OUTPUT, s->extradataSize, s->outputMinimum[0],
                       s->outputHostMinimum[0], s->outputActual[0], 0, 256,
                       "GetBufReq: outputextra min %d, minHost %d, act %d, size %d");
    }
    if (s->outputMode != 1 && s->outputMode != 5) {
        PutRequirement(out, HFI_BUFFER_OUTPUT2, s->output2Size, s->outputMinimum[1], s->outputHostMinimum[1],
                       s->outputActual[1], 0, s->outputAlignment[1],
                       "GetBufReq: output2 min %d, minHost %d, act %d, size %d");
        if (s->extradataEnabled != 0) {
            PutRequirement(out, HFI_BUFFER_EXTRADATA_OUTPUT2, s->extradataSize, s->outputMinimum[1],
                           s->outputHostMinimum[1], s->outputActual[1], 0, 256,
                           "GetBufReq: output2extra min %d, minHost %d, act %d, size %d");
        }
    }
    // Without a bin header there is nothing to carve from scratch, and vDec_AttachInternalBuffers
    // accepts a session that has no such buffer.
    if (s->binHeaderSize != 0) {
        PutRequirement(out, HFI_BUFFER_INTERNAL_SCRATCH, s->scratchRequirement, 1, 1, 1, 1, 256,
                       "GetBufReq: scratch min %d, minHost %d, act %d, size %d");
    }
    // One buffer of each internal kind is requested, aligned to 256 bytes. The carving begins with
    // the same alignment, so a buffer placed as requested loses no bytes at its start.
    PutRequirement(out, HFI_BUFFER_INTERNAL_SCRATCH_1, s->scratch1Requirement, 1, 1, 1, 1, 256,
                   "GetBufReq: scratch1 min %d, minHost %d, act %d, size %d");
    PutRequirement(out, HFI_BUFFER_INTERNAL_PERSIST_1, s->persist1Requirement, 1, 1, 1, 1, 256,
                   "GetBufReq: persist1 min %d, minHost %d, act %d, size %d");
    return static_cast<uint32_t>(out - reply) * 4;
}

uint32_t vDec_GetProperty(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline,
                          const uint32_t* packet, H26xBufReqHook bufReq) {
    (void)pipeline;
    // The count is the fourth word, so it is read only from a packet of at least 16 bytes.
    const uint32_t count = packet[0] >= 16 ? packet[3] : 0;
    // The size test comes first, so the subtraction cannot wrap. A packet of 24 bytes has room for
    // (24 - 16) / 4 = 2 property ids, and a count of 3 is refused.
    if (packet[0] < 20 || count == 0 || count > (packet[0] - 16) / 4) {
        SessionError(control, session, HFI_ERR_SESSION_BAD_PACKET_SIZE, packet[1]);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): vDec_GetProperty packet size wrong!\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_BAD_PACKET_SIZE;
    }
    // The first word, the total size, is filled in at the end when it is known. The words not
    // named here start at zero.
    uint32_t reply[4 + kReplyRoom / 4] = {0, HFI_MSG_SESSION_PROPERTY_INFO, session->sessionId, count};
    uint32_t used = 0; // bytes of records
    auto room = [&](uint32_t bytes, const char* text) {
        // Checked before a record is written. If each requirements record takes its full 260
        // bytes, three of them use 780, and a fourth would reach 1040 and be refused.
        if (used + bytes > kReplyRoom) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, text, __func__, __LINE__);
            return false;
        }
        return true;
    };
    for (uint32_t i = 0; i < count; ++i) {
        // Every record is a whole number of words, so used divides evenly by 4 and the next record
        // starts right behind the last.
        uint32_t* out = reply + 4 + used / 4;
        switch (packet[4 + i]) {
        case 0x1001:
            if (!room(16, "%s(%d): Insuffient memory for frame size property\n")) {
                // Running out of room drops the whole reply: the function leaves before the send,
                // including the records already gathered.
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            out[0] = 0x1001;
            out[1] = 2;
            out[2] = session->frameWidth;
            out[3] = session->frameHeight;
            used += 16;
            break;
        case 0x1003:
            if (!room(12, "%s(%d): Insuffient memory for uncompressed format property\n")) {
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            out[0] = 0x1003;
            out[1] = 2;
            // Reports the format of the first output, the one stored for buffer type 2.
            out[2] = session->colorFormat[0].format;
            used += 12;
            break;
        case 0x1005:
            if (!room(12, "%s(%d): Insuffient memory for profile level property\n")) {
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            out[0] = 0x1005;
            out[1] = session->hostProfile;
            out[2] = session->hostLevel;
            used += 12;
            break;
        case HFI_PROPERTY_BUFFER_REQUIREMENTS:
            if (!room(kBufReqBytes, "%s(%d): Insuffient memory for buffer requirements property\n")) {
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            // The codec's hook runs before the session's figures are read, so values it changes
            // appear in this reply.
            if (bufReq != nullptr) {
                bufReq(control);
            }
            // The query itself changes the session: the first output's host minimum becomes its
            // actual count, replacing the value set through property 0x201001. The second output's
            // figure is left alone.
            session->outputHostMinimum[0] = session->outputActual[0];
            used += vDec_GetBufReqRecords(session, out);
            break;
        case 0x1204004:
            if (!room(8, "")) {
                return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
            }
            out[0] = 0x1204004;
            out[1] = session->property1204004;
            used += 8;
            break;
        default:
            // An unknown id is reported as an event but does not stop the loop, unlike in the set
            // command, so the remaining properties are still answered.
            SessionError(control, session, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, packet[4 + i]);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Property is not supported yet.\n", __func__, __LINE__);
            break;
        }
    }
    // The size covers the 16 header bytes and the records written, not the whole array.
    reply[0] = 16 + used;
    QuarnHostDriver_SendSessionMsg(control->hostDriver, reply);
    return 0;
}

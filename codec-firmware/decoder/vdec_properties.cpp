// The generic decoder session's properties: set property (each identifier with its payload and effect)
// and get property (the records it answers).
#include <cstring>

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"
#include "video_decoder.h"

namespace {

// Serves the set and get property commands of a decoder session. A set packet is walked property
// by property: PayloadWords gives a payload's length, the walk checks it against the words left,
// and Apply stores the values or hands them to a helper, which can then read its payload without
// checking lengths again. Properties applied before a faulty one stay in force. A get packet is
// answered by a single reply built in the session's message buffer, one record per identifier.
// Both commands wait for the hardware before they read or change property state.
constexpr uint32_t kMaxBufferCount = 64;
constexpr uint32_t kGetProperty = 0x211009;
constexpr uint32_t kPropertyInfo = 0x221009;
// Room for the records alone: with the 16-byte reply header in front, a full reply is 2048 bytes.
constexpr uint32_t kReplyRecordBytes = 2032;
constexpr uint32_t kVp8 = 0x1000;
constexpr uint32_t kVp9 = 0x4000;

// Priority group of a frame-rate class and realtime flag.
uint32_t GroupOf(uint32_t frameRateClass, uint32_t realtime) {
    // Class 30 gives 0, class 10 gives 2 and any other class 1; without realtime 3 is added. Class
    // 10 with realtime 0 therefore lands in group 2 + 3 = 5, and the groups run from 0 to 5.
    const uint32_t base = frameRateClass == 30 ? 0u : frameRateClass == 10 ? 2u : 1u;
    return realtime != 0 ? base : base + 3;
}

// The stored group is the source of the next move, so it is updated together with the task. An
// unchanged group causes no call at all.
void MoveGroup(QuarnVideoDecoder* session, uint32_t group) {
    if (group != session->priorityGroup) {
        QuarnRRTask_MoveGroup(session->taskSlot, session->priorityGroup, group);
        session->priorityGroup = group;
    }
}

// Any one of the three signs is enough. Apply asks only when core 1 is requested, so the register
// is not read for core 0.
bool SingleCoreHardware() {
    return (hal_reg_read(QUARN_HW_FUSE_REG) & 0x1000u) != 0 || QuarnHwIsStep266() || QuarnHwIsStep522();
}

bool Vpx(const QuarnVideoDecoder* session) {
    return session->codec == kVp8 || session->codec == kVp9;
}

// Payload words of an identifier, the two-word header of the variable ones included; 0 when unknown.
uint32_t PayloadWords(uint32_t id, const uint32_t* payload, uint32_t available) {
    switch (id) {
    case 0x1001:
    case 0x201001:
        return 3;
    case 0x1003:
    case 0x1005:
    case 0x2001:
    case 0x201006:
    case 0x20100C:
    case 0x1003001:
    case 0x1003002:
        return 2;
    case 0x1002:
    case 0x201002: {
        // The entry count is in the second word, which cannot be read here. Answering 2, more than
        // is available, makes the caller refuse the property as too short.
        if (available < 2) {
            return 2;
        }
        // Computed in 64 bits because the count comes from the packet: 0x40000000 entries of 4
        // words would wrap to a length of 2 in 32 bits. An ordinary 0x1002 with 2 planes takes 2 +
        // 2 * 2 = 6 words. Results above 0xFFFF are capped before the narrowing.
        const uint64_t words = 2 + uint64_t{payload[1]} * (id == 0x1002 ? 2 : 4);
        return words > 0xFFFF ? 0xFFFF : static_cast<uint32_t>(words);
    }
    // Being listed here only gives an identifier a length. Some, such as 0x201009 and 0x120300A,
    // have no case in Apply and are stepped over without effect; taking one out would make a
    // packet that carries it stop with an unsupported property error.
    case 0x100b:
    case 0x1011:
    case 0x1015:
    case 0x2002:
    case 0x201009:
    case 0x202002:
    case 0x202003:
    case 0x100300B:
    case 0x1003007:
    case 0x1203003:
    case 0x1203004:
    case 0x1203005:
    case 0x1203009:
    case 0x120300A:
    case 0x120300B:
    case 0x120300C:
    case 0x120300D:
    case 0x1203021:
    case 0x1204002:
    case 0x2205001:
    case 0x1203007:
    case 0x1203013:
    case 0x1203014:
    case 0x1203016:
    case 0x1203017:
    case 0x1203018:
    case 0x1203019:
    case 0x120301D:
    case 0x1203022:
        return 1;
    default:
        // Known identifiers have at least one payload word, so 0 is free to mean unknown. The walk
        // has to stop there, since without a length the next property cannot be found.
        return 0;
    }
}

// Gives the extradataMask bit that a one-word property switches on, or 0 when the identifier is
// not such a switch and Apply must look at its own cases. A new entry also needs its length in
// PayloadWords, or the walk refuses it before Apply is reached.
uint32_t ExtradataBit(uint32_t id) {
    switch (id) {
    case 0x1203007:
        return 0x400;
    case 0x1203013:
        return 0x8;
    case 0x1203014:
        return 0x4;
    case 0x1203016:
        return 0x2000000;
    case 0x1203017:
        return 0x4000;
    case 0x1203018:
        return 0x8000;
    case 0x1203019:
        return 0x10000;
    case 0x120301D:
        return 0x1000000;
    case 0x1203022:
        return 0x800000;
    default:
        return 0;
    }
}

// Gate for property 0x1003: a format that is not listed leaves the port's constraints and layout
// as they were.
bool KnownFormat(uint32_t format) {
    switch (format) {
    case HFI_COLOR_FORMAT_NV12:
    case HFI_COLOR_FORMAT_NV21:
    case HFI_COLOR_FORMAT_NV12_4x4TILE:
    case HFI_COLOR_FORMAT_YUV420_TP10:
    case HFI_COLOR_FORMAT_P010:
    case HFI_COLOR_FORMAT_NV12_KPRS:
    case HFI_COLOR_FORMAT_YUV420_TP10_KPRS:
        return true;
    default:
        return false;
    }
}

// Input sizes become the session's frame size. Sizes for the second output are taken only after
// 0x1003001 has enabled it, so the order of properties matters. Any other type, the first output
// included, is answered with an error event.
void FrameSize(QuarnVideoDecoder* session, const uint32_t* p) {
    const uint32_t type = p[0];
    const uint32_t width = p[1];
    const uint32_t height = p[2];
    if (type == HFI_BUFFER_INPUT) {
        // Sizes feed macroblock counts, layouts and buffer sizes in 32 bits: only what the session can
        // decode is taken.
        if (width == 0 || height == 0 || width > session->maxWidth || height > session->maxHeight) {
            vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0x1001);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: frame size %dx%d out of range", __func__,
                             __LINE__, static_cast<int>(width), static_cast<int>(height));
            return;
        }
        // The comparison needs the previous size, so it comes before vDec_SetFrameSize gets the
        // new one. Growth in either direction gives 3: going from 1280x720 to 640x800 does,
        // although the width shrinks. An equal or smaller size gives 1.
        session->seqChangeState = (width > session->frameWidth || height > session->frameHeight) ? 3 : 1;
        vDec_SetFrameSize(session, width, height);
        return;
    }
    if (type == HFI_BUFFER_OUTPUT2) {
        if (session->secondOutputEnabled == 0) {
            vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0x1001);
            QuarnDiag_Printf(
                QUARN_DBG_ERROR,
                "%s(%d): HostDriver: Frame size set on output2 without setting multistream property!\n",
                __func__, __LINE__);
            return;
        }
        if (width == 0 || height == 0 || width > session->maxWidth || height > session->maxHeight) {
            vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0x1001);
            return;
        }
        // Both dimensions are rounded up to the alignment: a height of 1080 stays 1080 for VP9 and
        // becomes 1088 for the other codecs.
        const uint32_t align = session->codec == kVp9 ? 8 : 16;
        session->output2Width = (width + align - 1) / align * align;
        session->output2Height = (height + align - 1) / align * align;
        vDec_CalcPlaneLayout(session, VDEC_PORT_OUTPUT2);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "FrameSize Property(OUTPUT2) : Width=%d, Height=%d",
                         static_cast<int>(width), static_cast<int>(height));
        return;
    }
    // The first word is the message length in bytes, seven words of 4, and must change if the
    // array does.
    const uint32_t event[7] = {28,
                               HFI_MSG_EVENT_NOTIFY,
                               session->sessionId,
                               HFI_EVENT_SESSION_ERROR,
                               HFI_ERR_SESSION_UNSUPPORTED_SETTING,
                               0,
                               0};
    QuarnHostDriver_SendSessionMsg(session->hostDriver, event);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported buffer type in Frame size property!", __func__,
                     __LINE__);
}

// Port index of a buffer type 2 or 3; 2 for any other.
uint32_t PortOf(uint32_t type) {
    return type == HFI_BUFFER_OUTPUT ? 0u : type == HFI_BUFFER_OUTPUT2 ? 1u : 2u;
}

// Takes strides and scanlines from the host as they are. Whether two or four planes are expected
// depends on nonLinear in the port's constraints, so these must already describe the chosen format
// when this property is handled.
void PlaneInformation(QuarnVideoDecoder* session, const uint32_t* p) {
    const uint32_t port = PortOf(p[0]);
    if (port > 1) {
        return;
    }
    PlaneLayout& l = session->layouts[port];
    const uint32_t planes = p[1];
    const bool fourPlanes = session->constraints[port].nonLinear != 0;
    // The exact match also bounds the reads below: PayloadWords has secured 2 + 2 * planes words,
    // which reaches p[5] for two planes and p[9] for four.
    if (planes != (fourPlanes ? 4u : 2u)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: plane count %d does not match the format",
                         __func__, __LINE__, static_cast<int>(planes));
        return;
    }
    l.lumaStride = p[2];
    l.lumaScanlines = p[3];
    l.chromaStride = p[4];
    l.chromaScanlines = p[5];
    if (fourPlanes) {
        l.lumaMetaStride = p[6];
        l.lumaMetaScanlines = p[7];
        l.chromaMetaStride = p[8];
        l.chromaMetaScanlines = p[9];
    }
}

void PlaneConstraintsFromHost(QuarnVideoDecoder* session, const uint32_t* p) {
    const uint32_t port = PortOf(p[0]);
    if (port > 1) {
        return;
    }
    PlaneConstraints& c = session->constraints[port];
    // Planes beyond the array are skipped here, although their words still count in the payload
    // length. Planes the host does not send keep their earlier constraints.
    const uint32_t planes = p[1] < kPlaneCount ? p[1] : kPlaneCount;
    for (uint32_t i = 0; i < planes; ++i) {
        // Each plane takes four words after the two-word header, so plane 1 is read from p[6] to
        // p[9].
        c.planes[i] = PlaneConstraint{p[2 + 4 * i], p[3 + 4 * i], p[4 + 4 * i], p[5 + 4 * i]};
    }
    vDec_CalcPlaneLayout(session, port == 0 ? VDEC_PORT_OUTPUT : VDEC_PORT_OUTPUT2);
}

// 0x201001: 0, or 0x1008 for an internal buffer type.
uint32_t BufferCount(QuarnVideoDecoder* session, const uint32_t* p) {
    const uint32_t type = p[0];
    const uint32_t actual = p[1];
    const uint32_t minimum = p[2];
    // Internal types are refused through the return value, without a session error. This is the
    // one case in which a property changes the result of the whole set command.
    if (type >= HFI_BUFFER_INTERNAL_PERSIST && type <= HFI_BUFFER_INTERNAL_SCRATCH_1) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "Actual Count Internal is not read");
        return HFI_ERR_SESSION_UNSUPPORTED_SETTING;
    }
    if (type < HFI_BUFFER_INPUT || type > HFI_BUFFER_OUTPUT2) {
        vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_BUFFER_TYPE, HFI_CMD_SESSION_SET_PROPERTY);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: vDec_SessionSetProperty, Unsupported buffer type", __func__,
                         __LINE__);
        return 0;
    }
    // The counts size queues and pools: a count the session cannot hold changes nothing.
    if (actual == 0 || actual > kMaxBufferCount) {
        vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0x201001);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: buffer count %u out of range", __func__,
                         __LINE__, static_cast<unsigned>(actual));
        return 0;
    }
    // For the input only the count is kept. For the two outputs it also goes into the buffer
    // requirement, which the 0x202001 record later reports, so the two copies must be written
    // together.
    if (type == HFI_BUFFER_INPUT) {
        session->inputCount = actual;
    } else if (type == HFI_BUFFER_OUTPUT) {
        session->hostOutputCount = actual;
        vDec_Req(session, VDecBufferKind::Output).actualCount = actual;
        session->hostOutputMinCount = minimum;
    } else {
        session->hostOutput2Count = actual;
        vDec_Req(session, VDecBufferKind::Output2).actualCount = actual;
        session->hostOutput2MinCount = minimum;
    }
    return 0;
}

void BufferSize(QuarnVideoDecoder* session, const uint32_t* p) {
    const uint32_t port = PortOf(p[0]);
    if (port > 1) {
        return;
    }
    // Runs before the requirement is read, so that a size the hook changes is the one compared
    // below.
    if (session->bufSizeHook != nullptr) {
        session->bufSizeHook(session);
    }
    const uint32_t required =
        vDec_Req(session, port == 0 ? VDecBufferKind::Output : VDecBufferKind::Output2).size;
    // A size equal to the requirement passes and a larger one is stored as sent. A smaller one
    // leaves the earlier host size in place.
    if (p[1] < required) {
        vDec_SessionError(session, HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, 0x20100C);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         port == 0 ? "%s(%d): HostDriver: vDec_SessionSetProperty, Actual buffer size %d is "
                                     "less than default for Output %d"
                                   : "%s(%d): HostDriver: vDec_SessionSetProperty, Actual buffer size %d is "
                                     "less than default for Output2 %d",
                         __func__, __LINE__, static_cast<int>(p[1]), static_cast<int>(required));
        return;
    }
    session->hostBufferSize[port] = p[1];
}

void MultiStream(QuarnVideoDecoder* session, const uint32_t* p) {
    if (p[0] == HFI_BUFFER_OUTPUT) {
        if (p[1] != 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH,
                             session->primaryOutputEnabled != 0
                                 ? "VideoDecoder: Primary stream is already enabled"
                                 : "VideoDecoder: Enabling Primary stream, ignoring frame dimensions");
        } else {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "VideoDecoder: Disabling Primary stream");
        }
        session->primaryOutputEnabled = p[1] != 0 ? 1 : 0;
    } else if (p[0] == HFI_BUFFER_OUTPUT2) {
        // The mutex is held over both the flag and the layout, so other code that takes it cannot
        // find the second output newly enabled with its layout still to be calculated. The first
        // output's flag is set without it.
        QuarnMutex_Lock(session->output2Mutex);
        session->secondOutputEnabled = p[1] != 0 ? 1 : 0;
        if (p[1] != 0) {
            QuarnDiag_Printf(
                QUARN_DBG_HIGH,
                "Received HFI_PROPERTY_PARAM_VDEC_MULTI_STREAM for Output2. Enabling Downscaling");
            vDec_CalcPlaneLayout(session, VDEC_PORT_OUTPUT2);
        }
        QuarnMutex_Unlock(session->output2Mutex);
    }
}

// Only the value 1 switches the mode on. A repeated 1 matches neither branch, so counts the host
// has set since then are not overwritten.
void Thumbnail(QuarnVideoDecoder* session, uint32_t enable) {
    BufferRequirement& output = vDec_Req(session, VDecBufferKind::Output);
    BufferRequirement& output2 = vDec_Req(session, VDecBufferKind::Output2);
    if (enable == 1 && session->thumbnail == 0) {
        session->thumbnail = 1;
        const uint32_t count = session->codec == kVp9 ? 8 : 1;
        // Minimum and actual counts get the same value on both outputs, 8 for VP9 and 1 otherwise,
        // so no minimum is above its actual count.
        output.minCount = output.actualCount = output2.minCount = output2.actualCount = count;
        session->hostOutputCount = session->hostOutput2Count = count;
        if (Vpx(session)) {
            session->workMode = 0;
        }
    } else if (enable != 1) {
        session->thumbnail = 0;
        output.actualCount = session->hostOutputCount;
        output2.actualCount = session->hostOutput2Count;
    }
}

// Applies one property; false when the command ends here (a refused core request).
bool Apply(QuarnVideoDecoder* session, uint32_t id, const uint32_t* p, uint32_t* result) {
    // The extradata switches are handled before the main cases. Their bits accumulate over several
    // properties, and a zero payload leaves the mask as it is.
    if (const uint32_t bit = ExtradataBit(id)) {
        if (p[0] != 0) {
            session->extradataMask |= bit;
        }
        return true;
    }
    switch (id) {
    case 0x1001:
        FrameSize(session, p);
        break;
    case 0x1002:
        PlaneInformation(session, p);
        break;
    case 0x1003:
        if (PortOf(p[0]) <= 1 && KnownFormat(p[1])) {
            const uint32_t port = PortOf(p[0]);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Uncompressed Format Select; ");
            // The constraints are replaced first, so that the layout calculated next for the same
            // port is based on the new format.
            vDec_SetColorFormatConstraints(&session->constraints[port], p[1]);
            vDec_CalcPlaneLayout(session, port == 0 ? VDEC_PORT_OUTPUT : VDEC_PORT_OUTPUT2);
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid color format type! %d", __func__, __LINE__,
                             static_cast<int>(p[1]));
        }
        break;
    case 0x1005:
        // A zero in either word makes the pair ignored, so profile and level change together or
        // not at all.
        if (p[0] != 0 && p[1] != 0) {
            session->profile = p[0];
            session->level = p[1];
        }
        break;
    case 0x1011:
        session->protectionMode = p[0] != 0 ? 1 : 0;
        break;
    case 0x1015:
        // The sense is inverted: payload 1 stores 0, and any other value, 0 included, stores 1.
        session->workMode = p[0] != 1 ? 1 : 0;
        break;
    case 0x2001:
        QuarnDiag_Printf(QUARN_DBG_LOW, "VideoDecoder: Ignoring FrameRate property");
        break;
    case 0x2002: {
        // Only bit 1 of the payload picks the core: 2 and 3 ask for core 1, while 0 and 1 ask for
        // core 0.
        const uint32_t core = (p[0] >> 1) & 1u;
        if (core == 1 && SingleCoreHardware()) {
            // Not stored: a later load resources would place the session on a core that is not there.
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error: Core ID: %d", __func__, __LINE__, 1);
            vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, id);
            // The other error cases of this switch go on to the next property; this one leaves the
            // rest of the packet unapplied.
            return false;
        }
        session->requestedCore = core;
        break;
    }
    case 0x201001:
        *result = BufferCount(session, p) != 0 ? HFI_ERR_SESSION_UNSUPPORTED_SETTING : *result;
        break;
    case 0x201002:
        PlaneConstraintsFromHost(session, p);
        break;
    case 0x201006:
        if (p[0] != 0) {
            // Two extradata identifiers have a bit here; any other adds 0 and so changes nothing.
            session->extradataMask |= p[1] == 0x7F100003 ? 0x800u : p[1] == 0x700000F ? 0x200000u : 0u;
        }
        break;
    case 0x20100C:
        BufferSize(session, p);
        break;
    case 0x202002:
        session->realtime = p[0];
        // Realtime and frame-rate class may arrive in either order, because each case joins its
        // new value with the stored other one. Class 30 without realtime gives group 3, and a
        // later realtime of 1 moves the task to group 0.
        MoveGroup(session, GroupOf(session->frameRateClass, p[0]));
        break;
    case 0x202003:
        session->frameRateClass = p[0];
        MoveGroup(session, GroupOf(p[0], session->realtime));
        break;
    case 0x1003001:
        MultiStream(session, p);
        break;
    case 0x1003002:
        // Four identifiers share storedWords: this one uses slots 0 and 1, 0x100b slot 2,
        // 0x1203003 slot 3 and 0x1204002 slot 4. A further one must not reuse these.
        session->storedWords[0] = p[0];
        session->storedWords[1] = p[1];
        break;
    case 0x100b:
        session->storedWords[2] = p[0];
        break;
    case 0x1203003:
        session->storedWords[3] = p[0];
        break;
    case 0x1204002:
        session->storedWords[4] = p[0];
        break;
    case 0x100300B:
        // Only the value 1 turns this on, unlike 0x1011, where any nonzero value does.
        session->smallerFrameReport = p[0] == 1 ? 1 : 0;
        break;
    case 0x1003007:
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Unsupported property - HFI_PROPERTY_PARAM_VDEC_PIXEL_BITDEPTH", __func__,
                         __LINE__);
        break;
    case 0x1203004:
        // Every accepted value has bit 0 set. A 2 or a 5 raises a session error and keeps the
        // earlier setting, and the walk continues.
        if (p[0] == 1 || p[0] == 3 || p[0] == 7) {
            session->pictureTypes = p[0];
        } else {
            vDec_SessionError(session, HFI_ERR_SESSION_INVALID_PARAMETER, id);
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): HostDriver:  vpxDec_SessionSetProperty  - Picture Type I requred in "
                             "HFI_PROPERTY_PARAM_VDEC_PICTURE_TYPE_DECODE",
                             __func__, __LINE__);
        }
        break;
    case 0x1203005:
        session->decodeOrder = p[0];
        break;
    case 0x1203009:
        session->keepAspectRatio = p[0] == 1 ? 1 : 0;
        break;
    case 0x120300D:
        Thumbnail(session, p[0]);
        break;
    case 0x1203021:
        // For VP8 and VP9 the property is only logged. No session error is raised, and the
        // properties after it are still applied.
        if (Vpx(session)) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): DOWN_SCALER property not yet supported by vpx",
                             __func__, __LINE__);
            break;
        }
        // Set whatever the payload says, so turning the downscaler off also leaves the aspect
        // ratio kept. A later 0x1203009 can still change it.
        session->keepAspectRatio = 1;
        session->downscalerEnabled = p[0] == 1 ? 1 : 0;
        break;
    default: // ignored identifiers
        break;
    }
    return true;
}

// Appends one get-property record at cursor when it fits: its size in bytes, or 0.
uint32_t Record(QuarnVideoDecoder* session, uint32_t id, uint32_t* cursor, uint32_t room) {
    // The record is built here and copied only once its size is known, so one that does not fit
    // leaves the reply untouched. The array has room for the identifier and eight words for each
    // buffer kind.
    uint32_t words[1 + 8 * static_cast<uint32_t>(VDecBufferKind::Count) + 1] = {id};
    uint32_t count = 1;
    switch (id) {
    case 0x202001: {
        if (session->bufSizeHook != nullptr) {
            session->bufSizeHook(session);
        }
        // This query also changes the session: the host's output count takes over the actual count
        // of the requirement.
        session->hostOutputCount = vDec_Req(session, VDecBufferKind::Output).actualCount;
        const VDecBufferKind order[] = {VDecBufferKind::Output,   VDecBufferKind::OutputExtradata,
                                        VDecBufferKind::Output2,  VDecBufferKind::Output2Extradata,
                                        VDecBufferKind::Scratch1, VDecBufferKind::Scratch,
                                        VDecBufferKind::Persist,  VDecBufferKind::Input};
        for (VDecBufferKind kind : order) {
            const bool second = kind == VDecBufferKind::Output2 || kind == VDecBufferKind::Output2Extradata;
            if (second && session->secondOutputEnabled == 0) {
                continue;
            }
            // Internal buffers are listed only while they are required, and the persist buffer
            // drops out once it has been set. Entries therefore have no fixed position, and their
            // first word, the type, tells them apart.
            if ((kind == VDecBufferKind::Scratch1 && session->internalRequired[kVDecScratch1] == 0) ||
                (kind == VDecBufferKind::Scratch && session->internalRequired[kVDecScratch] == 0) ||
                (kind == VDecBufferKind::Persist &&
                 (session->internalRequired[kVDecPersist] == 0 || session->internalSet[kVDecPersist] != 0))) {
                continue;
            }
            const BufferRequirement& r = vDec_Req(session, kind);
            const uint32_t record[8] = {vDec_BufferKindType(kind),
                                        r.size,
                                        r.regionSize,
                                        r.minCount,
                                        r.minCountHost,
                                        r.actualCount,
                                        r.contiguous,
                                        r.alignment};
            std::memcpy(&words[count], record, sizeof record);
            // With all eight kinds listed, count ends at 1 + 8 * 8 = 65 words, a record of 260
            // bytes.
            count += 8;
        }
        break;
    }
    case 0x1001:
        words[1] = HFI_BUFFER_INPUT;
        words[2] = session->frameWidth;
        words[3] = session->frameHeight;
        count = 4;
        break;
    case 0x1003:
        words[1] = 2;
        words[2] = session->constraints[0].colorFormat;
        count = 3;
        break;
    case 0x1005:
        words[1] = session->profile;
        words[2] = session->level;
        count = 3;
        break;
    case 0x202002:
        words[1] = session->realtime;
        count = 2;
        break;
    case 0x202003:
        words[1] = session->priorityGroup;
        count = 2;
        break;
    default:
        vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, kGetProperty);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  vDec_SessionGetProperty unsupported property!\n", __func__,
                         __LINE__);
        // Zero bytes means that no record is counted; the caller goes on with the remaining
        // identifiers and still sends its reply.
        return 0;
    }
    if (4 * count > room) {
        return 0;
    }
    std::memcpy(cursor, words, 4 * count);
    return 4 * count;
}

} // namespace

// Word 0 of the packet is its length in bytes, word 3 the number of properties and word 4 the
// first identifier. Errors are reported through vDec_SessionError, and a return of 0 does not mean
// that every property was applied.
uint32_t vDec_SessionSetProperty(QuarnVideoDecoder* session, const uint32_t* packet) {
    QuarnDec_WaitHwDone(session);
    const uint32_t words = packet[0] / 4;
    // A packet of fewer than four words has no count word to read, so it is treated like one that
    // announces no properties and ends in the size error.
    const uint32_t count = words > 3 ? packet[3] : 0;
    if (count == 0) {
        vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, HFI_CMD_SESSION_SET_PROPERTY);
        return 0;
    }
    uint32_t result = 0;
    uint32_t at = 4;
    for (uint32_t i = 0; i < count; ++i) {
        // When the count promises more properties than the packet holds, at has reached the end
        // and nothing may be read there. The substitute id 0 and length 1 lead to the size error
        // below, not to the unknown-property one.
        const uint32_t id = at < words ? packet[at] : 0;
        const uint32_t available = at < words ? words - at - 1 : 0;
        const uint32_t need = at < words ? PayloadWords(id, packet + at + 1, available) : 1;
        if (at < words && need == 0) {
            vDec_SessionError(session, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, HFI_CMD_SESSION_SET_PROPERTY);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: the property ID %X not supported yet",
                             __func__, __LINE__, static_cast<unsigned>(id));
            return result;
        }
        // In a 24-byte packet, 6 words, a 0x1005 at word 4 has one word left but needs two, so it
        // is refused before Apply can read beyond the packet.
        if (at >= words || need > available) {
            vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, id);
            QuarnDiag_Printf(
                QUARN_DBG_ERROR,
                "%s(%d): HostDriver: vDec_SessionSetProperty, packet size %d too small, at property %X \n",
                __func__, __LINE__, static_cast<int>(packet[0]), static_cast<unsigned>(id));
            return result;
        }
        if (!Apply(session, id, packet + at + 1, &result)) {
            return result;
        }
        // Steps over the identifier and its payload: after a 0x1001 at word 4, with three payload
        // words, the next property is at word 8.
        at += 1 + need;
    }
    return result;
}

uint32_t vDec_SessionGetProperty(QuarnVideoDecoder* session, const uint32_t* packet) {
    const uint32_t n = packet[0] >= 16 ? packet[3] : 0;
    // Kept in 64 bits, since a count of 0x40000000 would wrap to 16 in 32 bits and match a bare
    // header. A count of 0 is valid and gives a reply without records.
    const uint64_t expected = 16 + uint64_t{4} * n;
    if (packet[0] < 16 || packet[0] != expected) {
        vDec_SessionError(session, HFI_ERR_SESSION_BAD_PACKET_SIZE, kGetProperty);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  vDec_SessionGetProperty packet size %d wrong -- expect %d !",
                         __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(expected));
        return 0;
    }
    QuarnDec_WaitHwDone(session);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDecoder: Session Get Property:");
    uint32_t* reply = session->messageBuffer;
    uint32_t used = 0;
    uint32_t records = 0;
    // The offset used is in bytes while reply is indexed in words. Records are whole words, so the
    // division is exact: after a first record of 16 bytes the next starts at word 4 + 4 = 8.
    for (uint32_t i = 0; i < n; ++i) {
        // Records that do not fit the reply are left out; word 3 counts the ones written.
        const uint32_t bytes = Record(session, packet[4 + i], reply + 4 + used / 4, kReplyRecordBytes - used);
        used += bytes;
        records += bytes != 0 ? 1 : 0;
    }
    // The header is written last, because its length and record count are known only after the
    // loop.
    reply[0] = 16 + used;
    reply[1] = kPropertyInfo;
    reply[2] = session->sessionId;
    reply[3] = records;
    QuarnHostDriver_SendSessionMsg(session->hostDriver, reply);
    return 1;
}

// Reads neither argument and sends no message; the result is a constant 1.
uint32_t vDec_SessionGetCapabilities(QuarnVideoDecoder* session, const uint32_t* packet) {
    (void)session;
    (void)packet;
    return 1;
}

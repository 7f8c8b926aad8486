// Encoder properties: SET_PROPERTY writes the host settings (and posts run-time changes into the dynamic
// configuration), GET_PROPERTY answers settings and the buffer requirements.
#include <cstring>
#include <type_traits>

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hwver.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_load_checks.h"
#include "quarn_venc_mappings.h"
#include "quarn_venc_session.h"
#include "vbuffer.h"

namespace {

// The header plus one property id, 16 + 4 bytes, so the count in packet[3] and the first id can be
// read once this much is present.
constexpr uint32_t kSetPropertyMinimum = 20;
// Four words. In a SET_PROPERTY packet word 0 is the size in bytes and word 3 the number of
// properties; a GET_PROPERTY reply uses the same length of header.
constexpr uint32_t kHeaderBytes = 16;
constexpr uint32_t kBufferTypeInput = 1;
constexpr uint32_t kBufferTypeOutput = 2;
constexpr uint32_t kBufferTypeInternal = 6;
constexpr uint32_t kMaxLtrCount = 4;
constexpr uint32_t kMaxHybridLayers = 5;
constexpr uint32_t kMaxHierBLayers = 3;
constexpr uint32_t kVp8MaxHierPLayers = 5;
// A layer number that addresses the whole stream; TargetBitrate accepts it although it is beyond
// the layer array.
constexpr uint32_t kLayerAll = 255;

// What a property handler asks of the loop.
enum class Outcome { Next, Stop };

struct Handler;

// One property being applied: its session, its payload and the bytes it may use.
struct PropertyCall {
    QuarnVencSession* s;
    const Handler* handler;
    // Points into the packet itself. Only the words of the handler's fixed payload are known to be
    // present; a handler that reads further must check against bytes first.
    const uint32_t* w; // payload words
    uint32_t bytes;    // bytes from the payload to the packet end
    // Starts as the handler's fixed payload. A handler with a variable length must raise it, or
    // the loop would take the rest of its payload for the next property id.
    uint32_t consumed; // bytes the property takes (the fixed size unless it says otherwise)
    // Must not be 0, since ApplyProperties returns 0 for success.
    uint32_t stopCode; // set with Outcome::Stop

    VencHostSettings& H() { return s->settings; }
    VencSharedParam& P() { return s->param; }
    // Records the code and returns Stop, so a handler can refuse in one statement. What the
    // handler stored before that stays stored.
    Outcome Stop(uint32_t code) {
        stopCode = code;
        return Outcome::Stop;
    }
};

using HandlerFunction = Outcome (*)(PropertyCall& call);

// One row of the dispatch table. ApplyProperties checks payload against the bytes left before it
// calls apply, so a handler may read its fixed words without a test of its own.
struct Handler {
    uint32_t id;
    const char* name; // null: no print
    uint32_t payload; // fixed payload bytes
    HandlerFunction apply;
    // Lets one id report under another: a short 0x2105002 payload is reported as 0x201001, the
    // code its handler also uses.
    uint32_t shortCode; // code of a short payload (0: the id)
};

void Print(const PropertyCall& c) {
    if (c.handler->name == nullptr) {
        return;
    }
    // Words beyond the fixed payload are printed as 0 and not read. An 8-byte property shows two
    // real words and a 0, and the sync frame request, with no payload, shows three zeros.
    const uint32_t words = c.handler->payload / 4;
    QuarnDiag_Printf(QUARN_DBG_LOW, "SET_PROPERTY: %s: 0x%x 0x%x 0x%x\n", c.handler->name,
                     static_cast<unsigned>(words > 0 ? c.w[0] : 0),
                     static_cast<unsigned>(words > 1 ? c.w[1] : 0),
                     static_cast<unsigned>(words > 2 ? c.w[2] : 0));
}

// Dynamic changes are written under the dynamic-configuration mutex, stamped with the next frame number.
struct DynLock {
    QuarnVencSession* s;
    // The lock is held for the lifetime of the object, so an early return from a handler releases
    // it too. Keep the object in scope until the last write to the pending configuration.
    explicit DynLock(QuarnVencSession* session) : s(session) { QuarnMutex_Lock(s->dynCfg.hDynCfgMutex); }
    ~DynLock() { QuarnMutex_Unlock(s->dynCfg.hDynCfgMutex); }
    VencRunConfig& Run() { return s->dynCfg.pending; }
    // For settings where only the latest value matters: the caller writes the field in Run()
    // first, then marks it here with its change bit and the current input frame index.
    void Stamp(uint32_t bit) { QuarnVencDynStamp(&s->dynCfg.pending, bit, s->input.nFrameIndex); }
    // For requests that go through a ring: the value is entered together with the input frame
    // index, and the change bit is set directly. The caller must hold the lock, which it does by
    // having this object.
    void Queue(QuarnVencRing* queue, uint32_t bit, uint32_t value) {
        (void)QuarnVenc_Queue_DynCfg(queue, value, s->input.nFrameIndex);
        s->dynCfg.pending.runChangeMask |= bit;
    }
};

// Called after a change of input size, input format or plane constraints. The constraints are
// settled first and the actual plane layout is calculated after them, both from the same settings.
void RecomputePlanes(QuarnVencSession* s) {
    QuarnVencDefaultPlaneConstraints(&s->settings, s->param.sessionKind);
    (void)encCalcActualPlaneInfo(&s->settings);
}

// Handles the input and the output size, told apart by the first word. A new input size also
// resets the crop to the whole frame, so a crop chosen earlier is lost.
Outcome FrameSize(PropertyCall& c) {
    VencHostSettings& h = c.H();
    const uint32_t width = c.w[1];
    const uint32_t height = c.w[2];
    if (c.w[0] == kBufferTypeInput) {
        h.inputWidth = width;
        h.inputHeight = height;
        h.cropWidth = width;
        h.cropHeight = height;
        h.cropLeft = 0;
        h.cropTop = 0;
        // The planes are worked out from the new input size, so this has to come after the fields
        // above are stored.
        RecomputePlanes(c.s);
        return Outcome::Next;
    }
    if (c.w[0] != kBufferTypeOutput) {
        return c.Stop(0x1001);
    }
    h.outputWidth = width;
    h.outputHeight = height;
    // An odd size is stored rounded down and still stops the packet: 1279x719 leaves 1278x718 in
    // the settings. The stop code is the range error here, not the property id.
    if ((width & 1) != 0 || (height & 1) != 0) {
        h.outputWidth = width & ~1u;
        h.outputHeight = height & ~1u;
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): SessionSetProperty  setting not supported -- at property %8X !\n", __func__,
                         __LINE__, 0x1001u);
        return c.Stop(QUARN_VENC_ERR_OUT_OF_RANGE);
    }
    return Outcome::Next;
}

// The plane properties: 8 bytes, then planes of entryBytes each, every plane inside the packet.
bool PlanesFit(PropertyCall& c, uint32_t entryBytes) {
    // Widened to 64 bits because the count comes from the packet: 0x20000000 planes of 8 bytes
    // would wrap to 0 in 32 bits and pass the test below.
    const uint64_t planes = c.w[1];
    const uint64_t need = 8 + planes * entryBytes;
    if (need > c.bytes) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Overflow has occured on nNumPlanes!", __func__, __LINE__);
        return false;
    }
    // The loop steps over every plane entry, also those the handler does not use. Two planes of 8
    // bytes take 8 + 16 = 24 bytes.
    c.consumed = static_cast<uint32_t>(need);
    return true;
}

Outcome PlaneActualInfo(PropertyCall& c) {
    // Zero planes pass PlanesFit with 8 bytes, but then words 2 and 3 need not be inside the
    // packet, so that case is refused separately.
    if (!PlanesFit(c, 8) || c.w[1] == 0) {
        return c.Stop(QUARN_VENC_ERR_BAD_PARAMETER);
    }
    if (c.w[0] != kBufferTypeInput) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): QuarnEncoder: PlaneActualInfo not expected for OUTPUT/INTERNAL buffer",
                         __func__, __LINE__);
        return c.Stop(QUARN_VENC_ERR_BAD_PARAMETER);
    }
    VencHostSettings& h = c.H();
    h.inputInfoActual = 1;
    h.plane0Stride = c.w[2];
    h.plane0Height = c.w[3];
    // Plane 1 is read only when the packet declares it. Entries after the second are accepted and
    // skipped.
    if (c.w[1] > 1) {
        h.plane1Stride = c.w[4];
        h.plane1Height = c.w[5];
    }
    return Outcome::Next;
}

// Like PlaneActualInfo but with four words per plane, and it recomputes the plane layout at the
// end. Refusals happen before any setting is changed.
Outcome PlaneConstraints(PropertyCall& c) {
    if (!PlanesFit(c, 16) || c.w[1] == 0) {
        return c.Stop(0x201002);
    }
    if (c.w[0] != kBufferTypeInput) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "QuarnEncoder: PlaneConstraintsInfo not expected for OUTPUT/INTERNAL buffer");
        return c.Stop(0x201002);
    }
    VencHostSettings& h = c.H();
    // The settings take at most two planes; further entries are skipped through consumed.
    const uint32_t planes = c.w[1] > 1 ? 2 : 1;
    for (uint32_t i = 0; i < planes; ++i) {
        // Entries start at word 2 and are four words long, so plane 0 is words 2 to 5 and plane 1
        // is words 6 to 9.
        h.planeConstraints[i] = {c.w[2 + 4 * i], c.w[3 + 4 * i], c.w[4 + 4 * i], c.w[5 + 4 * i]};
    }
    // Set before the recomputation, which is given these settings and should see the constraints
    // marked as present.
    h.planeConstraintsValid = 1;
    RecomputePlanes(c.s);
    return Outcome::Next;
}

// Splits the format word into a kprs flag (bit 15), a 10-bit range (from 0x4000) and a base code,
// and stores the base code minus one as inputFormat.
Outcome FormatSelect(PropertyCall& c) {
    VencHostSettings& h = c.H();
    if (c.w[0] != kBufferTypeInput) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): HostDriver: Encoder, Format Select %X cannot be applied to output/internal buffers of "
            "property HFI_PROPERTY_PARAM_UNCOMPRESSED_FORMAT_SELECT",
            __func__, __LINE__, static_cast<unsigned>(c.w[1]));
        return c.Stop(0x1003);
    }
    const uint32_t format = c.w[1];
    const bool kprs = (format & 0x8000u) != 0;
    h.inputKprs = kprs ? 1 : 0;
    h.kprsConfig[2] = kprs ? 1 : 0;
    uint32_t code = format & ~0x8000u;
    const bool tenBit = code >= 0x4000;
    h.inputBitDepth10 = tenBit ? 1 : 0;
    h.bitDepth10 = tenBit ? 1 : 0;
    // The 10-bit codes are moved down to the 8-bit numbering, with a different offset under kprs.
    // 0x4002 becomes 1 and gives format 0; 0xC002 loses bit 15, becomes 2 and gives format 1.
    // 0x4000 without kprs wraps to 0xFFFFFFFF and ends in the error branch.
    if (tenBit) {
        code -= kprs ? 0x4000 : 0x4001;
    }
    if (code >= 1 && code <= 9) {
        h.inputFormat = code - 1;
    } else if (code == 15) {
        h.inputFormat = QUARN_VENC_FORMAT_THREE_PLANE;
    } else {
        // inputFormat keeps its former value here. The error is posted directly and the handler
        // goes on, so the remaining properties of the packet are still applied.
        QuarnVencPostError(c.s, QUARN_VENC_ERR_BAD_PARAMETER, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: unsupported input color format: %X \n",
                         __func__, __LINE__, static_cast<unsigned>(format));
    }
    // In image mode a format without the kprs flag is reported as unsupported, again without
    // stopping the packet.
    if (!kprs && c.P().imageMode != 0) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_UNSUPPORTED, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: HKE only supports kprs as input color format \n", __func__,
                         __LINE__);
    }
    RecomputePlanes(c.s);
    return Outcome::Next;
}

// The meaning of the second word depends on the codec already in the settings. For HEVC the top
// four bits are the tier and the low 28 the level: 0x20000010 is tier 2, level 0x10. A tier of 0
// is stored as 1.
Outcome ProfileLevel(PropertyCall& c) {
    VencHostSettings& h = c.H();
    h.profile = c.w[0];
    if (h.codec == QUARN_VENC_CODEC_HEVC) {
        h.hostLevel = c.w[1] & 0x0FFFFFFFu;
        const uint32_t tier = c.w[1] >> 28;
        h.tier = tier == 0 ? 1 : tier;
    } else {
        h.hostLevel = c.w[1];
    }
    return Outcome::Next;
}

// Accepts just two formats: 1 stores 0 and 0x10 selects the length prefix. Any other value stops
// with the property id and leaves the setting alone.
Outcome NalFormat(PropertyCall& c) {
    if (c.w[0] != 1 && c.w[0] != 0x10) {
        return c.Stop(0x100b);
    }
    c.H().nalLengthPrefix = c.w[0] == 0x10 ? 1 : 0;
    return Outcome::Next;
}

Outcome Secure(PropertyCall& c) {
    c.s->bSecure = c.w[0] != 0 ? 1 : 0;
    return Outcome::Next;
}

// For properties that are accepted but change nothing. They need a table row all the same, because
// an unknown id ends the whole packet.
Outcome PrintOnly(PropertyCall&) {
    return Outcome::Next;
}

Outcome WorkMode(PropertyCall& c) {
    c.H().work_mode = c.w[0];
    return Outcome::Next;
}

// The rate is in 16.16 fixed point: 0x1E0000 is 30 frames per second, and a rate of 29.97 gives an
// integer part of 29. A rate for the output buffer updates the integer and run-time values but
// leaves frameRateQ16 alone.
Outcome FrameRate(PropertyCall& c) {
    if (c.w[0] != kBufferTypeInput && c.w[0] != kBufferTypeOutput) {
        return c.Stop(0x2001);
    }
    VencHostSettings& h = c.H();
    if (c.w[0] == kBufferTypeInput) {
        h.frameRateQ16 = c.w[1];
    }
    h.frameRateInt = c.w[1] >> 16;
    DynLock dyn(c.s);
    dyn.Run().runFrameRateQ16 = c.w[1];
    dyn.Stamp(QUARN_VENC_DYN_FRAME_RATE);
    return Outcome::Next;
}

// The mask has one bit per core. Mask 1 selects core 0, mask 2 core 1, and mask 3 core 0 with
// dual-core encoding; mask 0 changes nothing.
Outcome CoresUsage(PropertyCall& c) {
    const uint32_t mask = c.w[0];
    if (mask == 0) {
        return Outcome::Next;
    }
    {
        // The inner block releases the mutex before the fuse register is read and the settings are
        // written.
        DynLock dyn(c.s);
        dyn.Run().runDualCore = mask == 3 ? 1 : 0;
        dyn.Stamp(QUARN_VENC_DYN_DUAL_CORE);
    }
    const uint32_t core = (mask & 1u) == 0 ? 1 : 0;
    // A core the hardware configuration refuses is not taken.
    if (core == 1 && (hal_reg_read(QUARN_HW_FUSE_REG) & QUARN_FUSE_SECOND_LIMIT_SET) != 0) {
        return c.Stop(0x2002);
    }
    c.H().coreSelect = core;
    c.H().host_enable_dual_core_encoding = mask == 3 ? 1 : 0;
    return Outcome::Next;
}

// The buffer counts. A count the session cannot hold is refused here, before anything is sized by it.
Outcome BufferCount(PropertyCall& c, uint32_t code, bool withAux) {
    // Shared by the two- and three-word forms. The third word is read only when withAux is set,
    // since the short form's payload ends after two words.
    const uint32_t type = c.w[0];
    const uint32_t count = c.w[1];
    const uint32_t aux = withAux ? c.w[2] : 0;
    VencSharedParam& p = c.P();
    // A wrong buffer type is posted as an error but does not stop the packet, whereas a count out
    // of range does.
    if (type == kBufferTypeInternal) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "Actual Count Internal is not configurable");
        QuarnVencPostError(c.s, QUARN_VENC_ERR_BAD_PARAMETER, 0);
        return Outcome::Next;
    }
    if (type != kBufferTypeInput && type != kBufferTypeOutput) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_BAD_PARAMETER, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: unsupported buffer parameter %X of property "
                         "HFI_PROPERTY_PARAM_BUFFER_COUNT_ACTUAL! \n",
                         __func__, __LINE__, static_cast<unsigned>(type));
        return Outcome::Next;
    }
    if (count == 0 || count > QUARN_VENC_MAX_BUFFER_COUNT) {
        return c.Stop(code);
    }
    // The auxiliary count is replaced only by the three-word form; the two-word form leaves the
    // earlier one in place.
    if (type == kBufferTypeInput) {
        p.inputCountActual = count;
        if (withAux) {
            p.inputCountAux = aux;
        }
        return Outcome::Next;
    }
    p.outputCountActual = count;
    if (withAux) {
        p.outputCountAux = aux;
    }
    // The output pool is created on the first valid output count, with the count and buffer size
    // known at that moment. Later counts update outputCountActual but do not touch the existing
    // pool here.
    if (c.s->hOutputPool == nullptr) {
        // Both the return value and the handle are checked, because the pool is used right
        // afterwards.
        if (VBUF_CreatePool(p.outputCountActual, p.outputBufferSize, &c.s->hOutputPool, VBUF_POOL_EXTERNAL) !=
                1 ||
            c.s->hOutputPool == nullptr) {
            return c.Stop(code);
        }
        VBUF_SetAllowPartial(c.s->hOutputPool, 1);
    }
    return Outcome::Next;
}

Outcome BufferCount3(PropertyCall& c) {
    return BufferCount(c, 0x201001, true);
}
// The two-word variant has its own id, 0x2105002, but reports failures under 0x201001 like the
// other one.
Outcome BufferCount2(PropertyCall& c) {
    return BufferCount(c, 0x201001, false);
}

// The first word switches the extradata on or off and the second says which kind. Kinds other than
// these two are passed over without an error.
Outcome IndexExtradata(PropertyCall& c) {
    if (c.w[1] == 0x700000e) {
        c.H().extradataIndexA = c.w[0] != 0 ? 1 : 0;
    } else if (c.w[1] == 0x7f100003) {
        c.H().extradataIndexB = c.w[0] != 0 ? 1 : 0;
    }
    return Outcome::Next;
}

// Properties that store their first payload word (its low byte for 8-bit fields).
template <auto Field> Outcome Store(PropertyCall& c) {
    auto& field = c.H().*Field;
    // The cast follows the type of the field, so one template serves fields of different widths.
    // For an 8-bit field a word of 0x101 is stored as 1.
    field = static_cast<std::remove_reference_t<decltype(field)>>(c.w[0]);
    return Outcome::Next;
}
// Tests the whole word instead of cutting it to the field width: 0x100 gives 1 here, where Store
// into an 8-bit field would give 0.
template <auto Field> Outcome StoreFlag(PropertyCall& c) {
    c.H().*Field = c.w[0] != 0 ? 1 : 0;
    return Outcome::Next;
}

// Mode 2 switches CABAC on and any other value switches it off. The model is numbered from 1 in
// the packet and from 0 in the settings, so 3 is stored as 2.
Outcome Entropy(PropertyCall& c) {
    c.H().cabacEnable = c.w[0] == 2 ? 1 : 0;
    c.H().cabacModel = static_cast<uint8_t>(c.w[1] - 1);
    return Outcome::Next;
}

// Renumbers the modes: 1 stays 1, 2 stays 2, and 3 becomes 0. An unknown mode stops before the
// alpha and beta offsets are touched.
Outcome Deblock(PropertyCall& c) {
    VencHostSettings& h = c.H();
    switch (c.w[0]) {
    case 1:
        h.deblockModeCfg = 1;
        break;
    case 2:
        h.deblockModeCfg = 2;
        break;
    case 3:
        h.deblockModeCfg = 0;
        break;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid h264 disable deblocking filter idc.\n", __func__,
                         __LINE__);
        return c.Stop(0x2005003);
    }
    // The offsets are signed values carried in unsigned words: 0xFFFFFFFE is -2.
    h.deblockAlpha = static_cast<int32_t>(c.w[1]);
    h.deblockBeta = static_cast<int32_t>(c.w[2]);
    return Outcome::Next;
}

// The mapping needs the session kind as well as the requested type; a combination it rejects stops
// the packet with the property id.
Outcome RateControl(PropertyCall& c) {
    if (!encMappingRCType(&c.H(), c.P().sessionKind, c.w[0])) {
        return c.Stop(0x2005004);
    }
    return Outcome::Next;
}

// Each limit word packs I, P and B from the lowest byte up: 0x00101214 means I 20, P 18 and B 16.
// The minimum is word 0 and the maximum word 6; the other words of the 64-byte payload are not
// read.
Outcome QpRange(PropertyCall& c) {
    VencHostSettings& h = c.H();
    const uint32_t minimum = c.w[0];
    const uint32_t maximum = c.w[6];
    h.minQpI = static_cast<uint8_t>(minimum);
    h.minQpP = static_cast<uint8_t>(minimum >> 8);
    h.minQpB = static_cast<uint8_t>(minimum >> 16);
    h.maxQpI = static_cast<uint8_t>(maximum);
    h.maxQpP = static_cast<uint8_t>(maximum >> 8);
    h.maxQpB = static_cast<uint8_t>(maximum >> 16);
    return Outcome::Next;
}

// Renumbers the refresh modes: 1 becomes 0 and drops the count, 2 becomes 1, 4 becomes 3 and 5
// becomes 4. Mode 3 and all unlisted values are refused with nothing changed.
Outcome IntraRefresh(PropertyCall& c) {
    VencHostSettings& h = c.H();
    uint32_t count = c.w[1];
    switch (c.w[0]) {
    case 1:
        h.intraRefreshMode = 0;
        count = 0;
        break;
    case 2:
        h.intraRefreshMode = 1;
        break;
    case 4:
        h.intraRefreshMode = 3;
        break;
    case 5:
        h.intraRefreshMode = 4;
        break;
    default:
        return c.Stop(0x200500d);
    }
    const uint64_t wide = count;
    // HEVC stores the count divided by four and rounded up, the other codecs the count rounded up
    // to a multiple of four. A count of 10 gives 3 for HEVC and 12 otherwise.
    h.intraRefreshMbs =
        static_cast<uint32_t>(h.codec == QUARN_VENC_CODEC_HEVC ? (wide + 3) / 4 : (wide + 3) & ~3ull);
    return Outcome::Next;
}

// The first word is the mode, the second the slice size. Mode 1 turns slicing off, mode 2 stores
// the size as given and mode 3 stores eight times the size.
Outcome MultiSlice(PropertyCall& c) {
    VencHostSettings& h = c.H();
    uint32_t size = c.w[1];
    // Runs before the mode is looked at, so a host-parsed session with size 0 gets size 1 and
    // passes the zero test below.
    if (c.P().sessionKind == QUARN_VENC_KIND_HOST_PARSED && size == 0) {
        size = 1;
    }
    switch (c.w[0]) {
    case 1:
        h.hostMultiSliceMode = 0;
        break;
    case 2:
    case 3:
        // A slice of no size has no slice count (the load divides by it): refused.
        if (size == 0 || (c.w[0] == 3 && size > 0x1FFFFFFFu)) {
            return c.Stop(0x200500e);
        }
        h.hostMultiSliceMode = static_cast<uint8_t>(c.w[0] - 1);
        // For mode 3, a size of 1500 is stored as 12000 with hostMultiSliceMode 2; for mode 2 it
        // stays 1500 with hostMultiSliceMode 1.
        size = c.w[0] == 3 ? size * 8 : size;
        break;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported Multi-Slice mode\n", __func__, __LINE__);
        return c.Stop(0x200500e);
    }
    h.hostSliceSize = size;
    return Outcome::Next;
}

Outcome RawConfig(PropertyCall& c) {
    c.P().rawConfigAddr = c.w[0];
    return Outcome::Next;
}

Outcome AspectRatio(PropertyCall& c) {
    c.H().aspectRatioWidth = c.w[0];
    c.H().aspectRatioHeight = c.w[1];
    return Outcome::Next;
}

// The mode and the third word are stored before the count is tested, so they remain even when the
// count stops the packet.
Outcome LtrMode(PropertyCall& c) {
    VencHostSettings& h = c.H();
    h.ltrMode = c.w[0];
    h.ltrAux = c.w[2];
    // Too large a count is both limited and refused: asking for 6 leaves ltrCount at 4 and ends
    // the packet.
    if (c.w[1] > kMaxLtrCount) {
        h.ltrCount = kMaxLtrCount;
        return c.Stop(0x200501c);
    }
    h.ltrCount = c.w[1];
    return Outcome::Next;
}

Outcome SignalInfo(PropertyCall& c) {
    VencHostSettings& h = c.H();
    h.signalInfoEnable = c.w[0];
    h.videoFormat = c.w[1];
    h.videoFullRange = c.w[2];
    h.colourDescription = c.w[3];
    h.colourPrimaries = c.w[4];
    h.transferCharacteristics = c.w[5];
    h.matrixCoefficients = c.w[6];
    return Outcome::Next;
}

Outcome VuiTiming(PropertyCall& c) {
    // A time scale of 0 would put a forbidden 0 into the VUI: refused, the settings stay as they were.
    if (c.w[0] != 0 && c.w[2] == 0) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_OUT_OF_RANGE, 0x200501e);
        return Outcome::Next;
    }
    c.H().vuiTimingEnable = c.w[0];
    c.H().vuiFixedFrameRate = c.w[1];
    c.H().vuiTimeScale = c.w[2];
    return Outcome::Next;
}

Outcome Transform8x8(PropertyCall& c) {
    c.H().transform8x8 = c.w[0] != 0 ? 1 : 0;
    // Records that the host gave a choice, so that a chosen 0 can be told from a flag that was
    // never sent.
    c.H().transform8x8Set = 1;
    return Outcome::Next;
}

// Sets the layer limit and the enable flag that HierPLayers later checks, so this property has to
// be applied before a run-time layer change can take effect.
Outcome HierPMax(PropertyCall& c) {
    VencHostSettings& h = c.H();
    const uint8_t layers = static_cast<uint8_t>(c.w[0]);
    h.hier_p_max_num_layers = layers;
    // VP8 with 6 layers, for example, is set to 3 layers with hierarchical P enabled, and the
    // packet still stops. The stop code is the id handled by HierPLayers, not the id of this
    // property.
    if (h.codec == QUARN_VENC_CODEC_VP8 && layers > kVp8MaxHierPLayers) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VP8: HP >3 layers not supported.\n", __func__, __LINE__);
        h.hier_p_max_num_layers = 3;
        h.hostHierPEnable = 1;
        return c.Stop(0x200600b);
    }
    h.hostHierPEnable = c.w[0] != 0 ? 1 : 0;
    return Outcome::Next;
}

// Accepts HEVC only and at most three layers; both tests come before the write, so a refusal keeps
// the earlier value.
Outcome HierB(PropertyCall& c) {
    VencHostSettings& h = c.H();
    if (h.codec != QUARN_VENC_CODEC_HEVC || c.w[0] > kMaxHierBLayers) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HB not support or %d layers not supported.\n", __func__,
                         __LINE__, static_cast<int>(c.w[0]));
        return c.Stop(0x200502c);
    }
    h.hier_b_max_num_layers = static_cast<uint8_t>(c.w[0]);
    return Outcome::Next;
}

Outcome Hybrid(PropertyCall& c) {
    VencHostSettings& h = c.H();
    uint32_t layers = c.w[0];
    // Unlike HierB, too many layers do not end the packet: the error is posted, the count is cut
    // to 5 and the limited value is applied.
    if (layers > kMaxHybridLayers) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_UNSUPPORTED, 0x200502f);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: The number of enhancement layer must be less 5!\n", __func__,
                         __LINE__);
        layers = kMaxHybridLayers;
    }
    h.hybrid_layers = static_cast<uint8_t>(layers);
    // Besides selecting the layer structure, this flag makes SyncFrame ignore requests.
    h.hybridEnable = layers != 0 ? 1 : 0;
    return Outcome::Next;
}

Outcome PlemxSei(PropertyCall& c) {
    c.H().plemxSeiEnable = 1;
    c.H().plemxSeiVersion = c.w[0];
    return Outcome::Next;
}

Outcome Hdr10Sei(PropertyCall& c) {
    // The table reserves 48 payload bytes for this id, so the copied size must not grow beyond
    // that without a change to the table row.
    std::memcpy(c.P().hdr10PqSei, c.w, QUARN_VENC_HDR10_SEI_SIZE);
    c.P().hdr10PqSeiEnable = 1;
    return Outcome::Next;
}

// Writes the rate to the pending run-time slot of its layer, and to the settings as well when it
// concerns layer 0 or the whole stream.
Outcome TargetBitrate(PropertyCall& c) {
    const uint32_t rate = c.w[0];
    const uint32_t layer = c.w[1];
    // This keeps the array index below in range. Any other layer number is ignored without an
    // error, except 255, which is turned into slot 0.
    if (layer >= QUARN_VENC_LAYERS && layer != kLayerAll) {
        return Outcome::Next;
    }
    VencHostSettings& h = c.H();
    // Rate control divides by the rate: while it is on, a rate of 0 is refused.
    if (rate == 0 && h.rcFrameMode != 0) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_OUT_OF_RANGE, 0x2006001);
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Run().runLayerBitrate[layer == kLayerAll ? 0 : layer] = rate;
    dyn.Stamp(QUARN_VENC_DYN_BITRATE);
    // Layer 255 at 4000000 fills slot 0 and targetBitrate and clears layerBitrateGiven. Layer 2
    // fills slot 2, sets layerBitrateGiven and leaves targetBitrate alone. Layer 0 sets the target
    // but does not touch the flag.
    if (layer == 0 || layer == kLayerAll) {
        h.targetBitrate = rate;
    }
    if (layer == kLayerAll) {
        h.layerBitrateGiven = 0;
    } else if (layer != 0) {
        h.layerBitrateGiven = 1;
    }
    return Outcome::Next;
}

// Only H.264 and HEVC take an IDR period. For another codec the error is posted and the loop goes
// on with the next property.
Outcome IdrPeriod(PropertyCall& c) {
    const uint32_t codec = c.P().codec;
    if (codec != QUARN_VENC_CODEC_H264 && codec != QUARN_VENC_CODEC_HEVC) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_OUT_OF_RANGE, 0x2006002);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): IDR_PERIOD setting not supported for MPEG4/VP8/H263!\n",
                         __func__, __LINE__);
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Run().runIdrPeriod = c.w[0];
    dyn.Stamp(QUARN_VENC_DYN_IDR);
    return Outcome::Next;
}

// Ignored as a whole when the host has set a frame interval.
Outcome IntraPeriod(PropertyCall& c) {
    VencHostSettings& h = c.H();
    if (h.hostFrameInterval != 0) {
        return Outcome::Next;
    }
    const uint64_t pFrames = c.w[0];
    // The second word counts B frames per P frame, and this turns it into the total for the
    // period. With 29 P frames and 2 B frames each the total is 58, and the GOP length 29 + 58 + 1
    // = 88. Without P frames the word is taken as the total.
    const uint64_t bFrames = pFrames != 0 ? pFrames * c.w[1] : c.w[1];
    // The GOP length is P + B + 1: a period that does not fit 32 bits (or makes it 0) is refused.
    if (pFrames + bFrames + 1 > 0xFFFFFFFFu) {
        return c.Stop(0x2006003);
    }
    // The settings keep the per-P count as the host sent it, while the run-time fields below hold
    // the totals.
    h.hostBFrames = c.w[1];
    DynLock dyn(c.s);
    dyn.Run().runPeriodP = static_cast<uint32_t>(pFrames);
    dyn.Run().runPeriodB = static_cast<uint32_t>(bFrames);
    dyn.Stamp(QUARN_VENC_DYN_PERIOD);
    return Outcome::Next;
}

// Has no payload, so the payload words must not be read here. The request goes into a queue with
// the value 0, and its frame index tells when it was made.
Outcome SyncFrame(PropertyCall& c) {
    if (c.H().hybridEnable != 0) {
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Queue(&c.s->dynCfg.syncFrameQueue, QUARN_VENC_DYN_SYNC_FRAME, 0);
    return Outcome::Next;
}

Outcome SyncSeqHeader(PropertyCall& c) {
    DynLock dyn(c.s);
    dyn.Run().runSyncSeqHeader = c.w[0];
    dyn.Stamp(QUARN_VENC_DYN_SEQ_HEADER);
    return Outcome::Next;
}

// The index is stored and stamped first; an index above ltrCount then clears the change bit again.
// The bit is shared, so a mark that was still pending from an earlier property is dropped as well.
Outcome MarkLtr(PropertyCall& c) {
    DynLock dyn(c.s);
    dyn.Run().runMarkLtrIndex = c.w[0];
    dyn.Stamp(QUARN_VENC_DYN_MARK_LTR);
    if (c.w[0] > c.H().ltrCount) {
        dyn.Run().runChangeMask &= ~QUARN_VENC_DYN_MARK_LTR;
    }
    return Outcome::Next;
}

Outcome UseLtr(PropertyCall& c) {
    // A reference word of 0 selects no frame: nothing is stamped and a pending request stays as it
    // is.
    if (c.w[0] == 0) {
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Run().runUseLtrRef = c.w[0];
    dyn.Run().runUseLtrConstraint = c.w[1];
    dyn.Run().runUseLtrFrames = c.w[2];
    dyn.Stamp(QUARN_VENC_DYN_USE_LTR);
    return Outcome::Next;
}

// Changes the layer count while encoding. It has no effect unless HierPMax enabled hierarchical P,
// and it is bounded by the maximum given there.
Outcome HierPLayers(PropertyCall& c) {
    const VencHostSettings& h = c.H();
    if (h.hostHierPEnable == 0) {
        return Outcome::Next;
    }
    // More enhancement layers than the session was configured for have no layer structure.
    if (c.w[0] > h.hier_p_max_num_layers) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_OUT_OF_RANGE, 0x200600b);
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Queue(&c.s->dynCfg.hierPLayerQueue, QUARN_VENC_DYN_HIER_P, c.w[0]);
    return Outcome::Next;
}

Outcome VbvSize(PropertyCall& c) {
    // A session of this kind ignores the property without reporting an error.
    if (c.s->nKind == QUARN_VENC_KIND_COMMANDS) {
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Run().runVbvSize = c.w[0];
    dyn.Stamp(QUARN_VENC_DYN_VBV);
    return Outcome::Next;
}

// The settings keep the low byte only, while the pending configuration gets the whole word.
Outcome PerfMode(PropertyCall& c) {
    c.H().power_perf_mode = static_cast<uint8_t>(c.w[0]);
    DynLock dyn(c.s);
    dyn.Run().runPerfMode = c.w[0];
    dyn.Stamp(QUARN_VENC_DYN_PERF_MODE);
    return Outcome::Next;
}

// Stored as the pending value and also queued with its frame index; Queue sets the change bit, so
// no stamp is needed.
Outcome BasePriority(PropertyCall& c) {
    DynLock dyn(c.s);
    dyn.Run().runBasePriority = c.w[0];
    dyn.Queue(&c.s->dynCfg.basePriorityQueue, QUARN_VENC_DYN_BASE_PRIORITY, c.w[0]);
    return Outcome::Next;
}

// The size is in words 1 and 2. Word 0 is part of the 12-byte payload but is not used.
Outcome BlurSize(PropertyCall& c) {
    DynLock dyn(c.s);
    dyn.Run().runBlurWidth = c.w[1];
    dyn.Run().runBlurHeight = c.w[2];
    dyn.Stamp(QUARN_VENC_DYN_BLUR);
    return Outcome::Next;
}

Outcome FrameQp(PropertyCall& c) {
    DynLock dyn(c.s);
    dyn.Run().runFrameQp = c.w[0];
    dyn.Stamp(QUARN_VENC_DYN_FRAME_QP);
    return Outcome::Next;
}

Outcome FrameQpV2(PropertyCall& c) {
    VencHostSettings& h = c.H();
    const uint32_t packed = c.w[0];
    h.initQpI = static_cast<uint16_t>(packed & 0xFF);
    h.initQpP = static_cast<uint16_t>((packed >> 8) & 0xFF);
    h.initQpB = static_cast<uint16_t>((packed >> 16) & 0xFF);
    h.tuning.rcInitQpI = static_cast<uint8_t>(packed & 0xFF);
    h.initQpMask = static_cast<uint8_t>(c.w[2]);
    DynLock dyn(c.s);
    dyn.Run().runFrameQp = packed;
    dyn.Stamp(QUARN_VENC_DYN_FRAME_QP);
    return Outcome::Next;
}

Outcome HeicQuality(PropertyCall& c) {
    VencHostSettings& h = c.H();
    // Stored before the conversion below, which is handed the settings and not the word itself.
    // Without constant quality the value is kept and no frame QP is posted.
    h.heicQuality = c.w[0];
    if (h.constantQuality != 0) {
        DynLock dyn(c.s);
        dyn.Run().runFrameQp = QuarnVencHeicQualityToQp(&h);
        dyn.Stamp(QUARN_VENC_DYN_FRAME_QP);
    }
    return Outcome::Next;
}

// Passes both words to the mapping and turns a rejected combination into a stop under the property
// id.
Outcome VpeOperations(PropertyCall& c) {
    if (!QuarnVencMapRotationFlip(&c.H(), c.w[0], c.w[1])) {
        return c.Stop(0x3007001);
    }
    return Outcome::Next;
}

// Word 0 is the colour space and word 1 a bit mask of custom parts: bit 0 the matrix in words 2 to
// 10, bit 1 the bias in words 11 to 13, bit 2 the limits in words 14 to 19. That makes 20 words,
// the 80 bytes in the table.
Outcome ColourSpace(PropertyCall& c) {
    VencTuning& t = c.H().tuning;
    const uint32_t space = c.w[0];
    const uint32_t custom = c.w[1];
    t.cscColourSpace = space;
    t.cscCustom = 0;
    // Spaces 5 and 6 use mode 1 and are the only ones that take over the custom matrix bit in
    // cscCustom; 9 uses mode 2 and the rest mode 0.
    if (space == 5 || space == 6) {
        t.cscMode = 1;
        t.cscCustom = static_cast<uint8_t>(custom & 1u);
    } else {
        t.cscMode = space == 9 ? 2 : 0;
    }
    // Written on each call, so ranges from an earlier custom conversion do not remain.
    const uint16_t ranges[4] = {0, 255, 0, 255};
    std::memcpy(t.ppReg2838, ranges, sizeof ranges);
    // Any custom bit first resets bias and limits, so parts not sent get neutral values: mask 5
    // takes matrix and limits from the packet and leaves the bias at 0. With mask 0 the matrix,
    // bias and limits keep their former contents.
    if (custom != 0) {
        const uint16_t limits[6] = {0, 255, 0, 255, 0, 255};
        for (int16_t& bias : t.cscBias) {
            bias = 0;
        }
        std::memcpy(t.cscLimits, limits, sizeof limits);
        if ((custom & 1u) != 0) {
            for (uint32_t i = 0; i < 9; ++i) {
                t.cscMatrix[i] = static_cast<int16_t>(c.w[2 + i]);
            }
        }
        if ((custom & 2u) != 0) {
            for (uint32_t i = 0; i < 3; ++i) {
                t.cscBias[i] = static_cast<int16_t>(c.w[11 + i]);
            }
        }
        if ((custom & 4u) != 0) {
            for (uint32_t i = 0; i < 6; ++i) {
                t.cscLimits[i] = static_cast<uint16_t>(c.w[14 + i] & 0xFF);
            }
            // Only the first three limits are carried over; the fourth range entry keeps the 255
            // set above.
            for (uint32_t i = 0; i < 3; ++i) {
                t.ppReg2838[i] = t.cscLimits[i];
            }
        }
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "CSC: colour space %u custom %u\n", static_cast<unsigned>(space),
                     static_cast<unsigned>(custom));
    QuarnDiag_Printf(QUARN_DBG_LOW, "CSC: matrix %d %d %d ...\n", t.cscMatrix[0], t.cscMatrix[1],
                     t.cscMatrix[2]);
    QuarnDiag_Printf(QUARN_DBG_LOW, "CSC: bias %d %d %d\n", t.cscBias[0], t.cscBias[1], t.cscBias[2]);
    return Outcome::Next;
}

Outcome DynamicFlip(PropertyCall& c) {
    // Depends on the hardware step. Elsewhere the request is reported as unsupported, is not
    // queued, and the packet continues.
    if (!QuarnHwIsStep266()) {
        QuarnVencPostError(c.s, QUARN_VENC_ERR_UNSUPPORTED, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Dynamic flip property is not supported\n", __func__,
                         __LINE__);
        return Outcome::Next;
    }
    DynLock dyn(c.s);
    dyn.Queue(&c.s->dynCfg.flipQueue, QUARN_VENC_DYN_FLIP, c.w[0]);
    return Outcome::Next;
}

using H = VencHostSettings;

// Every property, in id order.
constexpr Handler kHandlers[] = {
    {0x1001, "FRAME_SIZE", 12, FrameSize, 0},
    {0x1002, "UNCOMPRESSED_PLANE_ACTUAL_INFO", 8, PlaneActualInfo, 0},
    {0x1003, "PARAM_UNCOMPRESSED_FORMAT_SELECT", 8, FormatSelect, 0},
    {0x1005, "PROFILE_LEVEL_CURRENT", 8, ProfileLevel, 0},
    {0x100b, "PARAM_NAL_STREAM_FORMAT_SELECT", 4, NalFormat, 0},
    {0x1011, nullptr, 4, Secure, 0},
    {0x1012, "HFI_PROPERTY_PARAM_USE_SYS_CACHE", 4, PrintOnly, 0},
    {0x1015, "HFI_PROPERTY_PARAM_WORK_MODE", 4, WorkMode, 0},
    {0x2001, "FRAME_RATE", 8, FrameRate, 0},
    {0x2002, "HFI_PROPERTY_CONFIG_VIDEOCORES_USAGE", 4, CoresUsage, 0},
    {0x2003, "HFI_PROPERTY_CONFIG_OPERATING_RATE", 4, PrintOnly, 0},
    {0x201001, "BUFFER_COUNT_ACTUAL", 12, BufferCount3, 0},
    {0x201002, "UNCOMPRESSED_PLANE_ACTUAL_CONSTRAINTS_INFO", 8, PlaneConstraints, 0},
    {0x201006, "INDEX_EXTRADATA", 8, IndexExtradata, 0},
    {0x201009, "S3D_FRAME_PACKING_EXTRADATA", 4, Store<&H::s3dFramePacking>, 0},
    {0x20100c, "SET_PROPERTY: HFI_PROPERTY_PARAM_BUFFER_SIZE_MINIMUM: Skipped for Encoder", 8, PrintOnly, 0},
    {0x20100e, "SYNC_BASED_INTERRUPT", 4, Store<&H::sync_based_interrupt>, 0},
    {0x202002, "CONFIG_REALTIME", 4, Store<&H::realtime>, 0},
    {0x202003, "CONFIG_PRIORITY", 4, Store<&H::priority>, 0},
    {0x2005001, "VENC_SLICE_DELIVERY_MODE", 4, Store<&H::hostSliceDeliveryMode>, 0},
    {0x2005002, "VENC_H264_ENTROPY_CONTROL", 8, Entropy, 0},
    {0x2005003, "VENC_H264_DEBLOCK_CONTROL", 12, Deblock, 0},
    {0x2005004, "VENC_RATE_CONTROL", 4, RateControl, 0},
    {0x2005009, "VENC_SESSION_QP_RANGE_V2", 64, QpRange, 0},
    {0x200500d, "VENC_INTRA_REFRESH_MODE", 8, IntraRefresh, 0},
    {0x200500e, "VENC_MULTI_SLICE_CONTROL", 8, MultiSlice, 0},
    {0x2005012, nullptr, 4, RawConfig, 0},
    {0x2005014, "VENC_H264_SPS_ID", 4, Store<&H::sps_id>, 0},
    {0x2005015, "VENC_H264_PPS_ID", 4, Store<&H::pps_id>, 0},
    {0x2005016, "VENC_GENERATE_AUDNAL", 4, Store<&H::generateAud>, 0},
    {0x2005017, "VENC_ASPECT_RATIO", 8, AspectRatio, 0},
    {0x200501c, "VENC_LTRMODE", 12, LtrMode, 0},
    {0x200501d, "VENC_VIDEO_SIGNAL_INFO", 28, SignalInfo, 0},
    {0x200501e, "VENC_VUI_TIMING_INFO", 12, VuiTiming, 0},
    {0x2005022, "VENC_LOW_LATENCY_MODE", 4, StoreFlag<&H::hostLowLatency>, 0},
    {0x2005023, "VENC_PRESERVE_TEXT_QUALITY", 4, Store<&H::preserveTextQuality>, 0},
    {0x2005025, "VENC_H264_TRANSFORM_8X8_FLAG", 4, Transform8x8, 0},
    {0x2005026, "VENC_HIER_P_MAX_NUM_ENH_LAYER", 4, HierPMax, 0},
    {0x2005027, "VENC_DISABLE_RC_TIMESTAMP", 4, Store<&H::disableRcTimestamp>, 0},
    {0x2005029, "VENC_VPX_ERROR_RESILIENCE_MODE", 4, Store<&H::vpxErrorResilience>, 0},
    {0x200502c, "VENC_HIER_B_MAX_NUM_ENH_LAYER", 4, HierB, 0},
    {0x200502d, "VENC_VIDEO_CHROMA_LOC_INFO", 4, Store<&H::chroma_loc_info>, 0},
    {0x200502f, "VENC_HIER_P_HYBRID_MODE", 4, Hybrid, 0},
    {0x2005031, "VENC_BITRATE_TYPE", 4, Store<&H::layer_wise_rc_enable>, 0},
    {0x2005033, "HFI_PROPERTY_PARAM_VENC_PLEMX_SEI_TYPE", 4, PlemxSei, 0},
    {0x2005034, "HFI_PROPERTY_PARAM_VENC_IFRAMESIZE", 4, Store<&H::iframeSize>, 0},
    {0x2005035, "VENC_SEND_OUTPUT_FOR_SKIPPED_FRAMES", 4, Store<&H::sendOutputForSkipped>, 0},
    {0x2005036, "HFI_PROPERTY_PARAM_VENC_HDR10_PQ_SEI", 48, Hdr10Sei, 0},
    {0x2005037, "HFI_PROPERTY_PARAM_VENC_ADAPTIVE_B", 4, Store<&H::adaptiveB>, 0},
    {0x2005038, "HFI_PROPERTY_PARAM_VENC_BITRATE_SAVINGS", 4, PrintOnly, 0},
    {0x2006001, "VENC_TARGET_BITRATE", 8, TargetBitrate, 0},
    {0x2006002, "VENC_IDR_PERIOD", 4, IdrPeriod, 0},
    {0x2006003, "VENC_INTRA_PERIOD", 8, IntraPeriod, 0},
    {0x2006004, "VENC_REQUEST_SYNC_FRAME", 0, SyncFrame, 0},
    {0x2006008, "VENC_SYNC_FRAME_SEQUENCE_HEADER", 4, SyncSeqHeader, 0},
    {0x2006009, "VENC_MARKLTRFRAME", 4, MarkLtr, 0},
    {0x200600a, "VENC_USELTRFRAME", 12, UseLtr, 0},
    {0x200600b, "VENC_HIER_P_NUM_ENH_LAYER", 4, HierPLayers, 0},
    {0x200600d, "VENC_VBV_HRD_BUF_SIZE", 4, VbvSize, 0},
    {0x200600e, "VENC_PERF_MODE", 4, PerfMode, 0},
    {0x200600f, "BASELAYER_PRIORITYID", 4, BasePriority, 0},
    {0x2006010, "HFI_PROPERTY_CONFIG_VENC_BLUR_FRAME_SIZE", 12, BlurSize, 0},
    {0x2006011, "CONFIG_VENC_FRAME_QP", 4, FrameQp, 0},
    {0x2006012, "CONFIG_VENC_FRAME_QP_V2", 24, FrameQpV2, 0},
    {0x2006013, "HFI_PROPERTY_CONFIG_HEIC_FRAME_CROP_INFO", 28, PrintOnly, 0},
    {0x2006014, "HEIC_FRAME_QUALITY", 16, HeicQuality, 0},
    {0x2006015, "HFI_PROPERTY_CONFIG_HEIC_GRID_ENABLE", 4, StoreFlag<&H::heicGridEnable>, 0},
    {0x2105002, "BUFFER_COUNT_ACTUAL", 8, BufferCount2, 0x201001},
    {0x2205001, "VENC_MULTI_SLICE_INFO", 4, Store<&H::extradataSliceInfo>, 0},
    {0x2205003, "VENC_LTR_INFO", 4, Store<&H::extradataLtrInfo>, 0},
    {0x2205005, "VENC_DMI_DUMPING", 4, Store<&H::mbi_dumping_extra_mode>, 0},
    {0x2205006, "VENC_FRAME_QP_EXTRADATA", 4, Store<&H::extradataFrameQp>, 0},
    {0x2205007, "HFI_PROPERTY_PARAM_VENC_YUVSTAT_INFO_EXTRADATA", 4, Store<&H::yuvStatExtradata>, 0},
    {0x2205008, "HFI_PROPERTY_PARAM_VENC_ROI_QP_EXTRADATA", 4, Store<&H::roiQpExtradata>, 0},
    {0x220500a, "HFI_PROPERTY_PARAM_VENC_HDR10PLUS_METADATA_EXTRADATA", 4, PrintOnly, 0},
    {0x2205777, "VENC_DEBUG_INFO_EXTRADATA", 4, Store<&H::extradataDebugInfo>, 0},
    {0x3007001, "VPE_OPERATIONS", 8, VpeOperations, 0},
    {0x3007002, "HFI_PROPERTY_PARAM_VPE_COLOR_SPACE_CONVERSION", 80, ColourSpace, 0},
    {0x3008001, "VPE_OPERATIONS", 4, DynamicFlip, 0},
};

// A binary search over the ids.
const Handler* FindHandler(uint32_t id) {
    // Searches the half-open range from low up to but excluding high. The table must stay in
    // strictly ascending id order; a row added out of place could be missed and its property
    // treated as unknown.
    uint32_t low = 0;
    uint32_t high = sizeof kHandlers / sizeof kHandlers[0];
    while (low < high) {
        const uint32_t middle = (low + high) / 2;
        if (kHandlers[middle].id == id) {
            return &kHandlers[middle];
        }
        if (kHandlers[middle].id < id) {
            // The middle entry has been ruled out, so it is left outside the range; this also
            // guarantees that the loop ends.
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return nullptr;
}

// Runs the properties of a packet; the stop code, or 0 when every one was applied.
uint32_t ApplyProperties(QuarnVencSession* s, const uint32_t* packet, uint32_t size, uint32_t count) {
    // A byte offset from the start of the packet, always a multiple of 4 because the fixed
    // payloads and plane entries are. Properties run in packet order, and those already applied
    // stay applied when a later one fails.
    uint32_t offset = kHeaderBytes;
    for (uint32_t i = 0; i < count; ++i) {
        // The count comes from the packet and may promise more properties than the size holds;
        // this keeps the read of the id inside the packet.
        if (offset + 4 > size) {
            return QUARN_VENC_ERR_PACKET_SIZE;
        }
        const uint32_t id = packet[offset / 4];
        offset += 4;
        const Handler* handler = FindHandler(id);
        // The length of an unknown property is not known, so the next id cannot be found and the
        // whole packet has to end here.
        if (handler == nullptr) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: Unsupported encoder propery %X !\n",
                             __func__, __LINE__, static_cast<unsigned>(id));
            return QUARN_VENC_ERR_UNSUPPORTED;
        }
        // The subtraction cannot wrap, as the id just read was checked to lie within size. The
        // payload length from the table is the default for consumed.
        PropertyCall call = {s, handler, packet + offset / 4, size - offset, handler->payload, 0};
        // Must come before Print and the handler, which both read payload words without checking.
        if (handler->payload > call.bytes) {
            return handler->shortCode != 0 ? handler->shortCode : id;
        }
        Print(call);
        if (handler->apply(call) == Outcome::Stop) {
            return call.stopCode;
        }
        // Uses consumed and not the table length: PlaneActualInfo with two planes moves on by 24
        // bytes although its row says 8.
        offset += call.consumed;
    }
    return 0;
}

// One buffer-requirement record.
struct Requirement {
    // Eight words in the order in which they appear in the reply; a change of order or type
    // changes the message.
    uint32_t type, size, zero, minimum, second, actual, one, alignment;
};
// Reply::Put reads the record as consecutive words, which holds only without padding and with
// exactly eight of them.
static_assert(sizeof(Requirement) == 32);

struct Reply {
    uint32_t* words;
    // Counts from the start of the buffer, header included, so it starts at 4 and gives the
    // message size at the end.
    uint32_t used; // words written
    bool full;
    // A word that does not fit is dropped and only sets full. Callers can therefore append without
    // testing each time, but full must be checked before the reply is sent.
    void Put(uint32_t word) {
        if (used >= QUARN_VENC_PROPERTY_REPLY_SIZE / 4) {
            full = true;
            return;
        }
        words[used++] = word;
    }
    void Put(const Requirement& r) {
        const uint32_t* w = &r.type;
        for (uint32_t i = 0; i < sizeof(Requirement) / 4; ++i) {
            Put(w[i]);
        }
    }
};

// In the loaded state the sizes are calculated afresh and remembered; in any other state the
// answer is made from the remembered sizes. The number of records varies with the settings.
void PutRequirements(QuarnVencSession* s, Reply& reply) {
    VencSharedParam& p = s->param;
    VencHostSettings& h = s->settings;
    // The load configuration is run before the first record is put, since the records are filled
    // from the session's parameters.
    if (s->eState == QUARN_VENC_STATE_LOADED) {
        (void)QuarnVencSessionLoadConfig(s);
        reply.Put(
            {1, p.inputYuvSize, 0, p.inputCountMin, p.inputCountAux, p.inputCountActual, 1, p.plane0Align});
        if (p.extradataNeeded == 1) {
            reply.Put({12, p.inputExtradataSize, 0, p.inputCountMin, p.inputCountAux, p.inputCountActual, 1,
                       p.inputExtradataAlign});
        }
        if (p.sliceDelivery == 1) {
            // Slice delivery asks for two output buffers per slice and raises the actual count to
            // at least that. With 4 slices the minimum is 8: an actual count of 5 is reported as
            // 8, and one of 12 stays 12.
            const uint32_t minimum = 2 * p.sliceCount;
            reply.Put({2, p.outputBufferSize, 0, minimum, p.outputCountAux,
                       minimum > p.outputCountActual ? minimum : p.outputCountActual, 1, p.bufAlign});
        } else {
            if (p.extradataAny == 1) {
                reply.Put({10, p.extradataAreaSize, 0, p.outputCountMin, p.outputCountAux,
                           p.outputCountActual, 1, p.extradataAreaAlign});
            }
            reply.Put(
                {2, p.outputBufferSize, 0, p.outputCountMin, p.outputCountAux, p.outputCountActual, 1, 256});
        }
        VencScratchRequirement scratch[3] = {};
        QuarnVencSizeScratch(s, scratch);
        for (uint32_t i = 0; i < 3; ++i) {
            // Scratch entries 0 to 2 are reported as types 6 to 8. Only the first may be left out
            // when it has no size; the other two are reported even with size 0.
            if (i == 0 && scratch[i].size == 0) {
                continue;
            }
            reply.Put({6 + i, scratch[i].size, 0, scratch[i].count, scratch[i].count, scratch[i].count, 1,
                       scratch[i].alignment});
        }
        // One record covers both reconstruction sizes, so it must carry the larger. It borrows the
        // alignment of the third scratch buffer.
        const uint32_t recon = p.recon9SizeA > p.recon9SizeB ? p.recon9SizeA : p.recon9SizeB;
        reply.Put({9, recon, 0, p.reconCount, p.reconCount, p.reconCount, 1, scratch[2].alignment});
        // Kept for queries made after the session has left the loaded state, where the sizes are
        // not calculated again.
        h.savedScratch6 = scratch[0].size;
        h.savedScratch7 = scratch[1].size;
        h.savedScratch8 = scratch[2].size;
        h.savedStatsSize = p.extradataAreaSize;
        return;
    }
    // Types 9 and 12 are not reported on this path, and the alignments and scratch counts are
    // fixed values.
    reply.Put({1, p.inputYuvSize, 0, p.inputCountMin, p.inputCountAux, p.inputCountActual, 1, 256});
    if (p.extradataAny == 1) {
        reply.Put({10, h.savedStatsSize, 0, p.outputCountMin, p.outputCountAux, p.outputCountActual, 1, 32});
    }
    reply.Put({2, p.outputBufferSize, 0, p.outputCountMin, p.outputCountAux, p.outputCountActual, 1, 256});
    if (h.savedScratch6 != 0) {
        reply.Put({6, h.savedScratch6, 0, 1, 1, 1, 1, 1});
    }
    reply.Put({7, h.savedScratch7, 0, 1, 1, 1, 1, 1});
    reply.Put({8, h.savedScratch8, 0, 1, 1, 1, 1, 1});
}

// Appends one entry; false for an id this session does not answer.
bool PutEntry(QuarnVencSession* s, uint32_t id, Reply& reply) {
    // Each answer begins with the property id, followed by its words.
    const VencHostSettings& h = s->settings;
    switch (id) {
    case 0x1003:
        reply.Put(id);
        reply.Put(kBufferTypeInput);
        reply.Put(h.inputFormat);
        return true;
    case 0x1005:
        reply.Put(id);
        reply.Put(h.profile);
        // Reports level, which is a different field from the hostLevel that ProfileLevel stores.
        reply.Put(h.level);
        return true;
    case 0x202002:
        reply.Put(id);
        reply.Put(h.realtime);
        return true;
    case 0x202003:
        reply.Put(id);
        reply.Put(h.priority);
        return true;
    // Has no row in the SET_PROPERTY table. The id is followed by a varying number of eight-word
    // records without a count, so the reader has to go by the message size.
    case 0x202001:
        reply.Put(id);
        PutRequirements(s, reply);
        return true;
    default:
        return false;
    }
}

// Both entry points get their session through this, so a null object reaches the assertion before
// anything is read from it.
QuarnVencSession* Session(void* object) {
    assert_loop(object != nullptr ? 1 : 0, __LINE__, QUARN_VENC_SESSION_SOURCE, nullptr);
    return static_cast<QuarnVencSession*>(object);
}

} // namespace

// Returns 1 when every property ran without a stop, and 0 after posting an error. Some handlers
// post an error themselves and continue, so 1 does not mean that no error was reported.
uint32_t venc_SessionSetProperty(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    const uint32_t size = packet[0];
    if (size < kSetPropertyMinimum) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): SessionSetProperty: Size of Command should at least be equal to size of Set Property "
            "Packet",
            __func__, __LINE__);
        return 0;
    }
    // The packet must end within the 32-bit address range. The sum is made in 64 bits because it
    // would wrap otherwise: 0xFFFFFF00 + 0x200 would look like 0x100.
    if (uint64_t{hal_fw_addr(packet)} + size > 0xFFFFFFFFu) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SessionSetProperty: Command size too large", __func__,
                         __LINE__);
        return 0;
    }
    // Has to come before eState is read, so that the test below does not act on a state that is
    // about to change.
    QuarnVencWaitStateChange(s);
    uint32_t error = 0;
    if (s->eState == QUARN_VENC_STATE_IDLE || s->eState == QUARN_VENC_STATE_ERROR) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SET_PROPERTY received in incorrect state!", __func__,
                         __LINE__);
        error = QUARN_VENC_ERR_WRONG_STATE;
    }
    const uint32_t count = packet[3];
    // Tested even after a wrong state and overwrites that error, so an empty packet in the wrong
    // state is reported as a bad parameter.
    if (count == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SET_PROPERTY with nNumProperties = 0!", __func__,
                         __LINE__);
        error = QUARN_VENC_ERR_BAD_PARAMETER;
    }
    if (error != 0) {
        QuarnVencPostError(s, error, 0);
        return 0;
    }
    const uint32_t code = ApplyProperties(s, packet, size, count);
    if (code != 0) {
        // The posted error is the same for each stop; the actual reason, usually the property id,
        // travels as the second value.
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, code);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SessionSetProperty  error at property %8X !\n", __func__,
                         __LINE__, static_cast<unsigned>(code));
        return 0;
    }
    return 1;
}

// Builds the reply in the session's own buffer and sends it only when all requested ids were
// answered and the result fits.
uint32_t venc_SessionGetProperty(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    const uint32_t count = packet[3];
    // The size must match the count exactly: two ids need 16 + 8 = 24 bytes. In 32 bits a count of
    // 0x40000000 would wrap to a size of 16 and let the loop read far past the packet.
    if (uint64_t{packet[0]} != kHeaderBytes + uint64_t{4} * count) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SessionGetProperty packet size wrong!\n", __func__,
                         __LINE__);
        return 0;
    }
    // Entries start behind the four header words, which are filled in at the end.
    Reply reply = {s->pPropertyReplyBuf, kHeaderBytes / 4, false};
    for (uint32_t i = 0; i < count; ++i) {
        // One unknown id discards the whole reply, including the entries already written to the
        // buffer.
        if (!PutEntry(s, packet[4 + i], reply)) {
            QuarnVencPostError(s, QUARN_VENC_ERR_UNSUPPORTED, 0);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SessionGetProperty with unsupported property!\n",
                             __func__, __LINE__);
            return 0;
        }
    }
    // A reply longer than the reply buffer is refused, never cut short.
    if (reply.full) {
        QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SessionGetProperty reply does not fit!\n", __func__,
                         __LINE__);
        return 0;
    }
    uint32_t* words = reply.words;
    // The length is known only now. A query for the realtime setting alone uses 4 + 2 = 6 words,
    // so 24 bytes are announced.
    words[0] = reply.used * 4;
    words[1] = QUARN_VENC_MSG_PROPERTY_INFO;
    words[2] = s->nSessionId;
    words[3] = count;
    QuarnVencSendMsg(s, words);
    return 1;
}

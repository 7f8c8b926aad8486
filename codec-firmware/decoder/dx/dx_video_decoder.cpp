// The common host-parsed decoder instance: session properties and output buffers.
#include "dx_video_decoder.h"

#include <cstring>

#include "dx_commands.h"
#include "quarn_debuglog.h"
#include "quarn_mem.h"
#include "vdec_buffer_req.h"
#include "vdec_messages.h"

namespace {

// Holds the settings of a decoder instance from creation to release. Property packets are walked
// by a bounded reader and applied one at a time to the instance; buffer packets store the output
// addresses or the MISR buffer. Order matters between them: choosing a colour format replaces the
// plane constraints, so strides must be set after it, and the MISR buffer is checked against the
// enable flag and output count already stored. The plane size calculation then works from the
// strides and scanlines kept in a layout.
constexpr uint32_t kDefaultWidth = 176;
constexpr uint32_t kDefaultHeight = 144;
constexpr uint32_t kPropertyWordsStart = 4; // packet words: size, type, session id, count, properties
constexpr uint32_t kBufferEntriesStart = 8; // set-buffers entries of two words from word 8
constexpr uint32_t kMisrBytesPerOutput = 32;
constexpr uint32_t kCompressedPlaneRounding = 4096;

constexpr uint32_t PROP_FRAME_SIZE = 0x1001;
constexpr uint32_t PROP_PLANE_ACTUAL_INFO = 0x1002;
constexpr uint32_t PROP_COLOR_FORMAT = 0x1003;
constexpr uint32_t PROP_PROFILE_LEVEL = 0x1005;
constexpr uint32_t PROP_SECURE_SESSION = 0x1011;
constexpr uint32_t PROP_REUSE_COLOCATED = 0x101001;
constexpr uint32_t PROP_BUFFER_ALLOC_MODE = 0x101002;
constexpr uint32_t PROP_MISR = 0x101101;
constexpr uint32_t PROP_IGNORED = 0x201001;
constexpr uint32_t PROP_MULTI_STREAM = 0x1003001;
constexpr uint32_t BUFFER_MISR = 0x2000102;

constexpr DxPlane kNoPlane = {};
constexpr DxPlane Plane(uint32_t strideMultiple, uint32_t heightMultiple, uint32_t alignment) {
    return {strideMultiple, 8192, heightMultiple, alignment, 0, 0};
}

// The plane constraints of each colour format the host may choose; false for any other format.
bool ConstraintsOf(uint32_t format, DxPlaneConstraints* out) {
    switch (format) {
    case HFI_COLOR_FORMAT_NV12:
    case HFI_COLOR_FORMAT_NV21:
        *out = {{Plane(256, 32, 256), Plane(256, 16, 256), kNoPlane, kNoPlane}, 0, 0};
        return true;
    case HFI_COLOR_FORMAT_P010:
        *out = {{Plane(128, 32, 256), Plane(128, 16, 256), kNoPlane, kNoPlane}, 0, 0};
        return true;
    case HFI_COLOR_FORMAT_NV12_KPRS:
        *out = {{Plane(128, 32, 4096), Plane(128, 32, 4096), Plane(64, 16, 4096), Plane(64, 16, 4096)}, 1, 1};
        return true;
    case HFI_COLOR_FORMAT_YUV420_TP10_KPRS:
        *out = {{Plane(256, 16, 4096), Plane(256, 16, 4096), Plane(64, 16, 4096), Plane(64, 16, 4096)}, 1, 1};
        return true;
    default:
        // 0x4002 is not offered: no host-parsed session programs its layout, and a session given it would
        // reach an engine set-up that stops the firmware.
        return false;
    }
}

// The property words of one packet, read no further than its size word.
class PropertyReader {
public:
    // The size word is in bytes; dividing rounds down, so a partial word at the end is not
    // counted. Reading starts at the first property.
    explicit PropertyReader(const uint32_t* packet)
        : packet_(packet), words_(packet[0] / 4), at_(kPropertyWordsStart) {}
    // Compares with what is left instead of adding, so a huge count cannot wrap. With 10 words and
    // the position at 8, two more are available and three are not.
    bool Has(uint32_t count) const { return at_ <= words_ && count <= words_ - at_; }
    // Does no check of its own: callers must first ask Has for as many words as they will read.
    uint32_t Next() { return packet_[at_++]; }

private:
    const uint32_t* packet_;
    uint32_t words_;
    uint32_t at_;
};

// Rounds up to a multiple of alignment (a power of two); false when that does not fit in 32 bits.
bool AlignUp(uint32_t value, uint32_t alignment, uint32_t* out) {
    // For 1080 and 16, 1095 with its low four bits cleared gives 1088. The 64-bit sum exposes
    // overflow: 0xFFFFFFF8 would become 0x100000000, which is refused. The output is written even
    // then, so callers must test the result.
    const uint64_t aligned = (uint64_t{value} + alignment - 1) & ~uint64_t{alignment - 1};
    *out = static_cast<uint32_t>(aligned);
    return aligned <= UINT32_MAX;
}

// Stores the size for one output port. Both dimensions are aligned before a field is changed, so a
// refused size leaves the old one whole. Ports other than the two outputs are accepted without
// effect.
bool SetFrameSize(DxDecInstance* d, uint32_t port, uint32_t width, uint32_t height) {
    // A height of 1080 stays 1080 for VP9, being a multiple of 8, and becomes 1088 for the other
    // codecs.
    const uint32_t alignment = d->codec == DX_CODEC_VP9 ? 8 : 16;
    uint32_t alignedWidth = 0;
    uint32_t alignedHeight = 0;
    if (!AlignUp(width, alignment, &alignedWidth) || !AlignUp(height, alignment, &alignedHeight)) {
        return false;
    }
    if (port == HFI_BUFFER_OUTPUT) {
        d->width = width;
        d->height = height;
        d->alignedWidth = alignedWidth;
        d->alignedHeight = alignedHeight;
        // Counts 16-sample units rounded up, for VP9 too: 1080 gives 68. The 64-bit sum keeps the
        // added 15 from wrapping.
        d->widthMbs = static_cast<uint32_t>((uint64_t{width} + 15) / 16);
        d->heightMbs = static_cast<uint32_t>((uint64_t{height} + 15) / 16);
    } else if (port == HFI_BUFFER_OUTPUT2) {
        d->secondWidth = width;
        d->secondHeight = height;
        d->secondAlignedWidth = alignedWidth;
        d->secondAlignedHeight = alignedHeight;
        // The display size follows the second output only; setting the first output leaves it
        // alone.
        d->displayWidth = width;
        d->displayHeight = height;
    }
    return true;
}

// Ties the plane count to the format. Only 2 or 4 can pass, which also keeps the caller's index
// within the four plane entries.
bool PlaneInfoAccepted(uint32_t port, uint32_t format, uint32_t planes) {
    const bool compressed =
        format == HFI_COLOR_FORMAT_NV12_KPRS || format == HFI_COLOR_FORMAT_YUV420_TP10_KPRS;
    if (port == HFI_BUFFER_OUTPUT) {
        return (format == HFI_COLOR_FORMAT_NV12 && planes == 2) || (compressed && planes == 4);
    }
    if (port == HFI_BUFFER_OUTPUT2) {
        return ((format == HFI_COLOR_FORMAT_NV12 || format == HFI_COLOR_FORMAT_P010) && planes == 2) ||
               (format == HFI_COLOR_FORMAT_NV12_KPRS && planes == 4);
    }
    return false;
}

bool SetPlaneInfo(DxDecInstance* d, PropertyReader& in) {
    if (!in.Has(2)) {
        return false;
    }
    const uint32_t port = in.Next();
    const uint32_t planes = in.Next();
    // The count is judged against the format the port has now, so a packet that changes both must
    // name the colour format first.
    const uint32_t format = port == HFI_BUFFER_OUTPUT2 ? d->secondColorFormat : d->colorFormat;
    // Acceptance is tested before the length, so the doubled plane count is at most 8 and cannot
    // overflow.
    if (!PlaneInfoAccepted(port, format, planes) || !in.Has(planes * 2)) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Illegal params: format = %d, output = %d, plane # = %d\n",
                         __func__, __LINE__, static_cast<int>(format), static_cast<int>(port),
                         static_cast<int>(planes));
        return false;
    }
    DxPlaneConstraints& constraints = port == HFI_BUFFER_OUTPUT2 ? d->secondConstraints : d->constraints;
    // Each plane takes two words, stride then scanlines: two planes use four words after the port
    // and count.
    for (uint32_t i = 0; i < planes; ++i) {
        constraints.planes[i].actualStride = in.Next();
        constraints.planes[i].actualScanlines = in.Next();
    }
    return true;
}

// Changes a port's format together with its plane constraints, so the two stay matched. Strides
// set earlier for that port are replaced and must be sent again.
bool SetColorFormat(DxDecInstance* d, uint32_t port, uint32_t format) {
    if (port != HFI_BUFFER_OUTPUT && port != HFI_BUFFER_OUTPUT2) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported output = %d\n", __func__, __LINE__,
                         static_cast<int>(port));
        return false;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "New output format = %x\n", static_cast<unsigned>(format));
    // These formats are refused for the first output when the host asks for them, although a new
    // instance starts with NV12 there because creation writes the field directly.
    const bool secondOnly =
        format == HFI_COLOR_FORMAT_NV12 || format == HFI_COLOR_FORMAT_NV21 || format == HFI_COLOR_FORMAT_P010;
    // Filled in a local copy first, so a refused format leaves the instance as it was.
    DxPlaneConstraints constraints{};
    if ((secondOnly && port == HFI_BUFFER_OUTPUT) || !ConstraintsOf(format, &constraints)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported plane format = %d\n", __func__, __LINE__,
                         static_cast<int>(format));
        return false;
    }
    if (port == HFI_BUFFER_OUTPUT) {
        d->colorFormat = format;
        d->constraints = constraints;
    } else {
        d->secondColorFormat = format;
        d->secondConstraints = constraints;
    }
    return true;
}

// Switches the second output on or off. A request for the first output succeeds without changing
// anything, whatever the value.
bool SetMultiStream(DxDecInstance* d, uint32_t port, uint32_t enable) {
    if (port == HFI_BUFFER_OUTPUT) {
        return true;
    }
    if (port != HFI_BUFFER_OUTPUT2) {
        // Refused rather than stopping the firmware: the port comes from the host.
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): VideoDecoder: MultiStream Property Set, Buffer Type not supported",
                         __func__, __LINE__);
        return false;
    }
    // Only 1 enables; each other value disables.
    if (enable == 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "Received HFI_PROPERTY_PARAM_VDEC_MULTI_STREAM for Output2. Enabling output2");
        d->secondOutputEnabled = 1;
        // Disabling later clears only the enable flag and leaves these two words as set.
        d->secondOutputWords[0] = 2;
        d->secondOutputWords[1] = 3;
    } else {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "Received HFI_PROPERTY_PARAM_VDEC_MULTI_STREAM for Output2. Disabling output2");
        d->secondOutputEnabled = 0;
    }
    return true;
}

// Carries out one property; false when it is refused (its payload past the packet included).
bool SetOne(DxDecInstance* d, uint32_t id, PropertyReader& in) {
    switch (id) {
    case PROP_FRAME_SIZE: {
        if (!in.Has(3)) {
            return false;
        }
        // Port and width are read in statements of their own because C++ does not fix the order in
        // which call arguments are evaluated; only the last read may sit in the call.
        const uint32_t port = in.Next();
        const uint32_t width = in.Next();
        return SetFrameSize(d, port, width, in.Next());
    }
    case PROP_PLANE_ACTUAL_INFO:
        return SetPlaneInfo(d, in);
    case PROP_COLOR_FORMAT: {
        if (!in.Has(2)) {
            return false;
        }
        const uint32_t port = in.Next();
        return SetColorFormat(d, port, in.Next());
    }
    case PROP_PROFILE_LEVEL: {
        if (!in.Has(2)) {
            return false;
        }
        const uint32_t profile = in.Next();
        const uint32_t level = in.Next();
        // A zero in either word leaves both stored values as they were, yet the property still
        // counts as accepted: profile 2 with level 0 changes nothing.
        if (profile != 0 && level != 0) {
            d->profile = profile;
            d->level = level;
        }
        return true;
    }
    case PROP_SECURE_SESSION:
        if (!in.Has(1)) {
            return false;
        }
        d->protectedSession = in.Next() != 0 ? 1 : 0;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "HFI_PROPERTY_SECURE_SESSION");
        return true;
    case PROP_REUSE_COLOCATED:
        if (!in.Has(1)) {
            return false;
        }
        d->reuseColocated = in.Next();
        QuarnDiag_Printf(QUARN_DBG_HIGH, "REUSE CO_MV BUFFER");
        return true;
    case PROP_BUFFER_ALLOC_MODE: {
        if (!in.Has(2)) {
            return false;
        }
        const uint32_t port = in.Next();
        const uint32_t mode = in.Next();
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "SET_PROPERTY: HFI_CMD_SESSION_BUFFER_ALLOC_MODE_TYPE: BufType %d, BufMode %d\n",
                         static_cast<int>(port), static_cast<int>(mode));
        // Another port is accepted without effect, so the remaining properties in the packet are
        // still applied.
        if (port == HFI_BUFFER_OUTPUT) {
            d->bufferMode = mode;
        } else if (port == HFI_BUFFER_OUTPUT2) {
            d->secondBufferMode = mode;
        }
        return true;
    }
    case PROP_MISR:
        if (!in.Has(1)) {
            return false;
        }
        // Must be set before the MISR buffer is sent, because SetMisrBuffer discards the address
        // while this is 0.
        d->misrEnabled = in.Next();
        QuarnDiag_Printf(QUARN_DBG_HIGH, "HFI_PROPERTY_PARAM_MISR");
        return true;
    case PROP_IGNORED:
        // No payload is consumed, so the word after this identifier is read as the next property's
        // identifier.
        return true;
    case PROP_MULTI_STREAM: {
        if (!in.Has(2)) {
            return false;
        }
        const uint32_t port = in.Next();
        return SetMultiStream(d, port, in.Next());
    }
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid set property = 0x%x\n", __func__, __LINE__,
                         static_cast<unsigned>(id));
        return false;
    }
}

// Records the output buffer addresses. The array is allocated on the first call and does not grow:
// a later call may name more buffers than the first, but only up to the capacity chosen then.
uint32_t SetOutputBuffers(DxDecInstance* d, const uint32_t* packet, uint32_t count) {
    QuarnDiag_Printf(QUARN_DBG_HIGH, "SET_BUFFERS (OUTPUT): Number of buffers %d\n", static_cast<int>(count));
    if (d->outputAddresses == nullptr) {
        // The count is bounded by the packet, so the array's size cannot wrap.
        const uint32_t capacity = count < DX_MIN_OUTPUT_ENTRIES ? DX_MIN_OUTPUT_ENTRIES : count;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Allocating YUVBufArray of %d size\n", static_cast<int>(capacity));
        d->outputAddresses = static_cast<uint32_t*>(QuarnMem_Alloc(capacity * 4));
        if (d->outputAddresses == nullptr) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "QuarnDecoder: Error creating pDecYuvBufManager");
            return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
        }
        std::memset(d->outputAddresses, 0, capacity * 4);
        d->outputCapacity = capacity;
    } else if (d->outputCapacity < count) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): YUV buffer pool already allocated with less buffers",
                         __func__, __LINE__);
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Entries are two words long and only the first is kept, so addresses come from words 8,
        // 10, 12 and so on. After a smaller second set, old addresses remain beyond the new count,
        // and outputCount marks where the valid ones end.
        d->outputAddresses[i] = packet[kBufferEntriesStart + 2 * i];
    }
    d->outputCount = count;
    d->outputBufferSize = packet[4];
    return 0;
}

// With MISR disabled the stored address is cleared and the call succeeds.
uint32_t SetMisrBuffer(DxDecInstance* d, const uint32_t* packet, uint32_t count) {
    if (d->misrEnabled == 0) {
        d->misrAddress = 0;
        return 0;
    }
    const uint32_t size = packet[4];
    // The buffer needs 32 bytes for each output already set, so 10 outputs require 320. Output
    // buffers should therefore be sent first: with none recorded, any size passes.
    if (count == 0 || uint64_t{size} < uint64_t{kMisrBytesPerOutput} * d->outputCount) {
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    d->misrAddress = packet[kBufferEntriesStart];
    d->misrSize = size;
    return 0;
}

} // namespace

// Creates an instance with default settings, or returns null when memory runs out. The caller owns
// the result and releases it with dx_vDec_DestroyInstance.
DxDecInstance* dx_vDec_CreateInstance(uint32_t sessionId, uint32_t codec) {
    auto* d = static_cast<DxDecInstance*>(QuarnMem_Alloc(sizeof(DxDecInstance)));
    if (d == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "dx_QuarnDecoder: No memory to create the decoder instance.");
        return nullptr;
    }
    // Later code depends on the zeroes: a null outputAddresses makes SetOutputBuffers allocate on
    // its first call and lets the release skip the array.
    std::memset(d, 0, sizeof(DxDecInstance));
    d->sessionId = sessionId;
    // Must be stored before the default size, since SetFrameSize chooses its alignment from it.
    // The default of 176 by 144 is already aligned and gives 11 by 9 units of 16.
    d->codec = codec;
    (void)SetFrameSize(d, HFI_BUFFER_OUTPUT, kDefaultWidth, kDefaultHeight);
    d->colorFormat = HFI_COLOR_FORMAT_NV12;
    (void)ConstraintsOf(HFI_COLOR_FORMAT_NV12, &d->constraints);
    return d;
}

// Applies the listed properties in packet order and stops at the first refusal. Those before it
// stay in force; those after it are not read, since only SetOne knows how long each payload is.
uint32_t dx_vDec_SessionSetProperty(DxDecInstance* instance, const uint32_t* packet) {
    if (!dx_PacketHolds(packet, kPropertyWordsStart)) {
        return DX_PROPERTY_REFUSED;
    }
    PropertyReader in(packet);
    const uint32_t count = packet[3];
    for (uint32_t i = 0; i < count; ++i) {
        // Also ends the loop when the count claims more properties than the packet holds.
        if (!in.Has(1) || !SetOne(instance, in.Next(), in)) {
            return DX_PROPERTY_REFUSED;
        }
    }
    return 0;
}

// Checks that the packet holds its eight leading words and all the entries it claims, then stores
// the buffers by type. The entry check applies to each type, even those that store nothing.
uint32_t dx_vDec_SessionSetBuffers(DxDecInstance* instance, const uint32_t* packet) {
    if (!dx_PacketHolds(packet, kBufferEntriesStart)) {
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    const uint32_t type = packet[3];
    // In a packet of 80 bytes, 20 words leave 12 from word 8 on, so a count of up to 6 is
    // accepted.
    const uint32_t count = packet[7];
    // Every entry the count names must lie inside the packet.
    if (uint64_t{count} * 2 > packet[0] / 4 - kBufferEntriesStart) {
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    switch (type) {
    case HFI_BUFFER_OUTPUT:
        return SetOutputBuffers(instance, packet, count);
    case HFI_BUFFER_INTERNAL_SCRATCH:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "QuarnDecoder: Internal buffers set in codec specific functions");
        return 0;
    case BUFFER_MISR:
        return SetMisrBuffer(instance, packet, count);
    default:
        return HFI_ERR_SESSION_UNSUPPORTED_SETTING;
    }
}

// Computes each plane's bytes as stride times scanlines; a plane with either at 0 gets size 0. On
// false, sizes of earlier planes may already be written, so the caller must not use the array.
bool dx_vDec_CalcPlaneSizes(uint32_t colorFormat, const DxPlaneConstraints& layout, uint32_t sizes[4]) {
    const bool rounded = colorFormat == HFI_COLOR_FORMAT_NV12_KPRS;
    for (uint32_t i = 0; i < 4; ++i) {
        uint64_t bytes = uint64_t{layout.planes[i].actualStride} * layout.planes[i].actualScanlines;
        // Rounds up to whole 4096-byte units: 10000 bytes become 12288. Even the largest 32-bit by
        // 32-bit product leaves room in 64 bits for the added 4095.
        if (rounded) {
            bytes =
                (bytes + kCompressedPlaneRounding - 1) / kCompressedPlaneRounding * kCompressedPlaneRounding;
        }
        if (bytes > UINT32_MAX) {
            return false;
        }
        sizes[i] = static_cast<uint32_t>(bytes);
    }
    return true;
}

// Frees the output array before the instance, because the only pointer to it used here lives in
// the instance. A null instance is accepted, and the result is 0 either way.
uint32_t dx_vDec_DestroyInstance(DxDecInstance* instance) {
    if (instance == nullptr) {
        return 0;
    }
    if (instance->outputAddresses != nullptr) {
        QuarnMem_Free(instance->outputAddresses);
    }
    QuarnMem_Free(instance);
    return 0;
}

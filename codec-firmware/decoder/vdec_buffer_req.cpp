// Buffer requirements, plane layouts, output pools and the generic extradata records.
#include "vdec_buffer_req.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"
#include "vdec_messages.h"
#include "video_decoder.h"

namespace {

// Works out the size and layout of the decoder's output buffers, creates their pools and writes
// the extradata records that go with pictures. A colour format selects a row of constraints, which
// the plane layout combines with the picture size into strides and scanlines; the frame size and
// then the buffer requirements are computed from these, so the layout must come first. Results
// live in the session, at index 0 for the first output and 1 for the second. The record writers
// share a cursor and a count of remaining bytes, and a closing record takes up what is left.
constexpr const char* kSource = "video_decoder";
constexpr uint32_t kVp9Codec = 0x4000;
constexpr uint32_t kExtradataEndBytes = 24;
constexpr uint32_t kExtradataAlignment = 256;
constexpr uint32_t kRecordHeader = sizeof(ExtradataRecord);

// One row per supported format, copied into a port's constraints when the format is selected. A
// format missing from the table ends in the assertion of vDec_SetColorFormatConstraints.
struct FormatEntry {
    uint32_t format;
    const char* name;
    PlaneConstraint luma;
    PlaneConstraint chroma;
    PlaneConstraint meta; // both metadata planes; all 0 for formats without them
    // Decides how many planes vDec_GetPlaneLayout reports: 4 when set, otherwise 2.
    uint32_t nonLinear;
    uint32_t compressed;
    uint32_t bitDepthCode;
};

constexpr FormatEntry kFormats[] = {
    {HFI_COLOR_FORMAT_NV12, "HFI_COLOR_FORMAT_NV12", {128, 8192, 32, 256}, {128, 2048, 16, 256}, {}, 0, 0, 0},
    {HFI_COLOR_FORMAT_NV21, "HFI_COLOR_FORMAT_NV21", {128, 8192, 32, 256}, {128, 2048, 16, 256}, {}, 0, 0, 0},
    {HFI_COLOR_FORMAT_NV12_4x4TILE, "HFI_COLOR_FORMAT_NV12_4x4TILE", {128, 8192, 32, 4096},
     {128, 8192, 32, 4096}, {}, 1, 0, 0},
    {HFI_COLOR_FORMAT_YUV420_TP10, "HFI_COLOR_FORMAT_YUV420_TP10", {256, 8192, 16, 4096},
     {256, 8192, 16, 4096}, {}, 1, 0, 2},
    {HFI_COLOR_FORMAT_P010, "HFI_COLOR_FORMAT_P010", {128, 8192, 32, 256}, {128, 8192, 16, 256}, {}, 0, 0, 2},
    {HFI_COLOR_FORMAT_NV12_KPRS, "HFI_COLOR_FORMAT_NV12_KPRS", {128, 8192, 32, 4096}, {128, 8192, 32, 4096},
     {64, 8192, 16, 4096}, 1, 1, 0},
    {HFI_COLOR_FORMAT_YUV420_TP10_KPRS, "HFI_COLOR_FORMAT_YUV420_TP10_KPRS", {256, 8192, 16, 4096},
     {256, 8192, 16, 4096}, {64, 8192, 16, 4096}, 1, 1, 2},
};

// x rounded up to a multiple of m (m 0 leaves x).
uint32_t Align(uint32_t x, uint32_t m) {
    // Rows without metadata planes have multiples of 0. Without this exit the mask below would
    // turn their values into 0 instead of leaving them as they are.
    if (m == 0) {
        return x;
    }
    // Masking rounds correctly only for powers of two: 1080 with m = 32 gives 1111 with the low
    // five bits cleared, 1088. Other multiples take the division.
    if ((m & (m - 1)) == 0) {
        return (x + m - 1) & ~(m - 1);
    }
    return (x + m - 1) / m * m;
}

// Divides rounding up, so a partly filled block counts as a whole one: 1081 lines halve to 541. n
// must not be 0.
uint32_t Ceil(uint32_t x, uint32_t n) {
    return (x + n - 1) / n;
}

// The byte counts include the record header: bit 0x400 has 24, a 20-byte header and 4 bytes of
// data. They must match what the writers below put out, or the buffer is sized wrongly.
struct ExtradataBit {
    uint32_t bit;
    uint32_t bytes;
};
constexpr ExtradataBit kExtradataBits[] = {
    {0x4, 28},      {0x800, 44},    {0x2000000, 48}, {0x4000, 4096}, {0x10000, 28},
    {0x8000, 24},   {0x400, 24},    {0x1000000, 36}, {0x800000, 76},
};
// Kept out of the table because its payload depends on the hardware.
constexpr uint32_t kChecksumBit = 0x200000;

void WriteWords(uint32_t address, const uint32_t* words, uint32_t count) {
    std::memcpy(hal_fw_ptr(address), words, count * sizeof(uint32_t));
}

// Writes a record header at *cursor and moves past the whole record.
uint32_t BeginRecord(uint32_t* cursor, uint32_t* remaining, uint32_t port, uint32_t type, uint32_t dataSize) {
    // There is no room check here. Callers must have made sure that header and data fit, since
    // remaining is unsigned and would wrap. The size field counts the header too: 4 bytes of data
    // make a record of 24, and the cursor moves by 24.
    const ExtradataRecord header = {dataSize + kRecordHeader, VDEC_EXTRADATA_VERSION, port, type,
                                    dataSize};
    std::memcpy(hal_fw_ptr(*cursor), &header, sizeof header);
    // Taken before the cursor moves, because the caller fills in the data at this address
    // afterwards.
    const uint32_t data = *cursor + sizeof header;
    *cursor += header.size;
    *remaining -= header.size;
    return data;
}

} // namespace

uint32_t vDec_BufferKindType(VDecBufferKind kind) {
    // Indexed by the numeric value of the kind, so the order must follow the enumeration. Values
    // past the end give 0.
    constexpr uint32_t kTypes[] = {HFI_BUFFER_INPUT,          HFI_BUFFER_OUTPUT,
                                   HFI_BUFFER_EXTRADATA_OUTPUT, HFI_BUFFER_OUTPUT2,
                                   HFI_BUFFER_EXTRADATA_OUTPUT2, HFI_BUFFER_INTERNAL_SCRATCH_1,
                                   HFI_BUFFER_INTERNAL_SCRATCH, HFI_BUFFER_INTERNAL_PERSIST_1};
    const auto index = static_cast<uint32_t>(kind);
    return index < sizeof kTypes / sizeof kTypes[0] ? kTypes[index] : 0;
}

// Copies the matching row, using its one metadata constraint for both metadata planes. An unknown
// format leaves the constraints untouched and asserts.
void vDec_SetColorFormatConstraints(PlaneConstraints* constraints, uint32_t colorFormat) {
    for (const FormatEntry& entry : kFormats) {
        if (entry.format == colorFormat) {
            *constraints = PlaneConstraints{colorFormat, {entry.luma, entry.chroma, entry.meta, entry.meta},
                                            entry.compressed, entry.nonLinear, entry.bitDepthCode};
            QuarnDiag_Printf(QUARN_DBG_LOW, " Format Select %s", entry.name);
            return;
        }
    }
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid color format type! %d", __func__, __LINE__,
                     static_cast<int>(colorFormat));
    QUARN_ASSERT(false, kSource);
}

// Turns the port's constraints and picture size into strides and scanlines. Each handled format
// clears the layout first, so metadata values of an earlier format can't remain. It must run again
// after a change of size or format, as nothing here notices one.
void vDec_CalcPlaneLayout(QuarnVideoDecoder* session, uint32_t port) {
    const uint32_t index = vDec_PortIndex(port);
    const PlaneConstraints& c = session->constraints[index];
    PlaneLayout& l = session->layouts[index];
    const uint32_t w = index == 0 ? session->width : session->output2Width;
    const uint32_t h = index == 0 ? session->height : session->output2Height;
    const PlaneConstraint& luma = c.planes[kPlaneLuma];
    const PlaneConstraint& chroma = c.planes[kPlaneChroma];
    const PlaneConstraint& lumaMeta = c.planes[kPlaneLumaMeta];
    const PlaneConstraint& chromaMeta = c.planes[kPlaneChromaMeta];
    switch (c.colorFormat) {
    case HFI_COLOR_FORMAT_NV12:
    case HFI_COLOR_FORMAT_NV21:
    case HFI_COLOR_FORMAT_P010: {
        // P010 stores each sample in two bytes, so a width of 1920 needs a stride of 3840.
        const uint32_t bytesWide = c.colorFormat == HFI_COLOR_FORMAT_P010 ? 2 * w : w;
        l = PlaneLayout{};
        l.lumaStride = Align(bytesWide, luma.strideMultiple);
        l.lumaScanlines = Align(h, luma.heightMultiple);
        l.chromaStride = Align(bytesWide, chroma.strideMultiple);
        // Chroma has half the lines but the full stride, because its two components are
        // interleaved. A height of 1080 gives 540, aligned to 544.
        l.chromaScanlines = Align(Ceil(h, 2), chroma.heightMultiple);
        break;
    }
    case HFI_COLOR_FORMAT_YUV420_TP10:
        l = PlaneLayout{};
        // Packs 192 samples into 256 bytes: a width of 1920 is 10 such groups, a stride of 2560.
        l.lumaStride = Align(Ceil(w, 192) * 256, luma.strideMultiple);
        l.lumaScanlines = Align(h, luma.heightMultiple);
        l.chromaStride = Align(Ceil(w, 192) * 256, chroma.strideMultiple);
        l.chromaScanlines = Align(Ceil(h, 2), chroma.heightMultiple);
        break;
    case HFI_COLOR_FORMAT_NV12_4x4TILE:
    case HFI_COLOR_FORMAT_NV12_KPRS: {
        // With a field layout the planes describe one field. For the first output, vDec_CalcBufReq
        // doubles the size afterwards to hold both.
        const uint32_t fieldHeight = h >> (session->fieldLayout != 0 ? 1 : 0);
        l = PlaneLayout{};
        l.lumaStride = Align(w, luma.strideMultiple);
        l.lumaScanlines = Align(fieldHeight, luma.heightMultiple);
        l.chromaStride = Align(w, chroma.strideMultiple);
        l.chromaScanlines = Align(Ceil(fieldHeight, 2), chroma.heightMultiple);
        // One metadata byte covers a block of 32x8 luma samples. For 1920x1080 compressed frames
        // that is 60 by 135, aligned to 64 by 144.
        l.lumaMetaStride = Align(Ceil(w, 32), lumaMeta.strideMultiple);
        l.lumaMetaScanlines = Align(Ceil(fieldHeight, 8), lumaMeta.heightMultiple);
        l.chromaMetaStride = Align(Ceil(Ceil(w, 2), 16), chromaMeta.strideMultiple);
        l.chromaMetaScanlines = Align(Ceil(Ceil(fieldHeight, 2), 8), chromaMeta.heightMultiple);
        break;
    }
    case HFI_COLOR_FORMAT_YUV420_TP10_KPRS:
        l = PlaneLayout{};
        l.lumaStride = Align(Ceil(w, 192) * 256, luma.strideMultiple);
        l.chromaStride = Align(Ceil(w, 192) * 256, chroma.strideMultiple);
        l.lumaScanlines = Align(h, luma.heightMultiple);
        l.chromaScanlines = Align(Ceil(h, 2), chroma.heightMultiple);
        // The 10-bit compressed format uses blocks of 48x4 luma samples: 1920x1080 gives 40 by
        // 270, aligned to 64 by 272.
        l.lumaMetaStride = Align(Ceil(w, 48), lumaMeta.strideMultiple);
        l.lumaMetaScanlines = Align(Ceil(h, 4), lumaMeta.heightMultiple);
        l.chromaMetaStride = Align(Ceil(Ceil(w, 2), 24), chromaMeta.strideMultiple);
        l.chromaMetaScanlines = Align(Ceil(Ceil(h, 2), 4), chromaMeta.heightMultiple);
        break;
    // With no format chosen, the old layout stays and layoutComputed is not set.
    case HFI_COLOR_FORMAT_NONE:
        return;
    default:
        QUARN_ASSERT(false, kSource);
        return;
    }
    session->layoutComputed[index] = 1;
}

void vDec_CalcFrameSize(const PlaneConstraints* constraints, PlaneLayout* layout, uint32_t* size,
                        uint32_t* alignment) {
    // The products are stored for all four planes, but only the compressed formats add the
    // metadata planes to the total.
    layout->planeSize[kPlaneLuma] = layout->lumaStride * layout->lumaScanlines;
    layout->planeSize[kPlaneChroma] = layout->chromaStride * layout->chromaScanlines;
    layout->planeSize[kPlaneLumaMeta] = layout->lumaMetaStride * layout->lumaMetaScanlines;
    layout->planeSize[kPlaneChromaMeta] = layout->chromaMetaStride * layout->chromaMetaScanlines;
    const uint32_t* planes = layout->planeSize;
    // Compressed formats round each plane up to 4096 bytes, so the next one starts on a page
    // boundary. NV12_KPRS at 1920x1080 without fields: 2,088,960 + 1,044,480 + 12,288 (from 9,216)
    // + 8,192 (from 5,120) = 3,153,920 bytes.
    switch (constraints->colorFormat) {
    case HFI_COLOR_FORMAT_NV12_KPRS:
    case HFI_COLOR_FORMAT_YUV420_TP10_KPRS:
        *size = Align(planes[kPlaneLuma], 4096) + Align(planes[kPlaneChroma], 4096) +
                Align(planes[kPlaneLumaMeta], 4096) + Align(planes[kPlaneChromaMeta], 4096);
        *alignment = 4096;
        break;
    case HFI_COLOR_FORMAT_YUV420_TP10:
        *size = planes[kPlaneLuma] + planes[kPlaneChroma];
        *alignment = 4096;
        break;
    default:
        *size = planes[kPlaneLuma] + planes[kPlaneChroma];
        *alignment = 256;
        break;
    }
}

// Reports a layout already computed and calculates nothing itself. If the second output is off, it
// returns false and leaves info unchanged.
bool vDec_GetPlaneLayout(const QuarnVideoDecoder* session, VDecPlaneInfo* info, uint32_t port) {
    const uint32_t index = vDec_PortIndex(port);
    if (index == 1 && session->secondOutputEnabled == 0) {
        return false;
    }
    const PlaneConstraints& c = session->constraints[index];
    const PlaneLayout& l = session->layouts[index];
    *info = VDecPlaneInfo{};
    info->colorFormat = c.colorFormat;
    info->planes = c.nonLinear != 0 ? 4 : 2;
    // Both arrays must list the planes in the order of the plane indices, because the loop pairs
    // them with the constraints by position.
    const uint32_t strides[kPlaneCount] = {l.lumaStride, l.chromaStride, l.lumaMetaStride, l.chromaMetaStride};
    const uint32_t lines[kPlaneCount] = {l.lumaScanlines, l.chromaScanlines, l.lumaMetaScanlines,
                                         l.chromaMetaScanlines};
    for (uint32_t plane = 0; plane < info->planes; ++plane) {
        info->stride[plane] = strides[plane];
        info->scanlines[plane] = lines[plane];
        info->alignment[plane] = c.planes[plane].bufferAlignment;
    }
    return true;
}

uint32_t vDec_CalcExtradataSize(uint32_t mask) {
    uint32_t size = 0;
    for (const ExtradataBit& bit : kExtradataBits) {
        if ((mask & bit.bit) != 0) {
            size += bit.bytes;
        }
    }
    if ((mask & kChecksumBit) != 0) {
        size += kRecordHeader + vDec_ChecksumPayload();
    }
    // Room for the closing record is added only when some record is enabled. Mask 0x10400 gives 24
    // + 28 + 24 = 76 bytes; 0 tells vDec_CalcBufReq that extradata is off.
    return size != 0 ? size + kExtradataEndBytes : 0;
}

void vDec_CalcBufReq(QuarnVideoDecoder* session) {
    const uint32_t extradata = vDec_CalcExtradataSize(session->extradataMask);
    session->extradataEnabled[0] = extradata != 0 ? 1 : 0;
    vDec_Req(session, VDecBufferKind::OutputExtradata) =
        BufferRequirement{extradata, 0, 0, 0, session->hostOutputCount, 0, kExtradataAlignment};
    BufferRequirement& output = vDec_Req(session, VDecBufferKind::Output);
    vDec_CalcFrameSize(&session->constraints[0], &session->layouts[0], &output.size, &output.alignment);
    // Doubles the size when the picture is stored as two fields.
    output.size <<= session->fieldLayout != 0 ? 1 : 0;
    output.regionSize = 0;
    output.actualCount = session->hostOutputCount;
    if (session->secondOutputEnabled == 0) {
        return;
    }
    session->extradataEnabled[1] = extradata != 0 ? 1 : 0;
    vDec_Req(session, VDecBufferKind::Output2Extradata) =
        BufferRequirement{extradata, 0, 0, 0, session->hostOutput2Count, 0, kExtradataAlignment};
    // The second output's size comes from its stored layout, so vDec_CalcPlaneLayout must have run
    // for that port.
    QUARN_ASSERT(session->layoutComputed[1] != 0, kSource);
    BufferRequirement& output2 = vDec_Req(session, VDecBufferKind::Output2);
    vDec_CalcFrameSize(&session->constraints[1], &session->layouts[1], &output2.size, &output2.alignment);
    output2.regionSize = 0;
    output2.contiguous = 0;
    output2.actualCount = session->hostOutput2Count;
}

// Returns 1 when each port in use has a large enough pool, and 0 after posting a session error. A
// failure on the second port does not undo a pool already replaced on the first.
int vDec_CreateBufferPools(QuarnVideoDecoder* session) {
    struct PortPool {
        VbufPool** pool;
        uint32_t* held;
        uint32_t count;
        const char* kept;
        bool used;
    };
    // VP9 asks for eight entries beyond the host's count, on the first output only: 10 host
    // buffers make a pool of 18.
    const PortPool ports[2] = {
        {&session->outputPool, &session->outputsHeld,
         session->hostOutputCount + (session->codec == kVp9Codec ? 8u : 0u),
         "Existing YUV buffer pool is big enough. Not destroying the pool.", true},
        {&session->output2Pool, &session->outputs2Held, session->hostOutput2Count,
         "Existing YUV2 buffer pool is big enough. Not destroying the pool.", session->secondOutputEnabled != 0},
    };
    for (const PortPool& port : ports) {
        if (!port.used) {
            continue;
        }
        // A kept pool also keeps its held count, which is reset only when a new pool is made.
        if (*port.pool != nullptr && (*port.pool)->expectedCount >= port.count) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "%s", port.kept);
            continue;
        }
        // The sequence decision tests give states 2 and 4 to inter frames of another size, which
        // still need their references. The existing pool can't be replaced then, so one that is
        // too small or absent is an error.
        if (session->seqChangeState == 2 || session->seqChangeState == 4) {
            QuarnHostDriver_PostEvent(session->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR,
                                      HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
            return 0;
        }
        VBUF_DestroyPool(port.pool);
        if (VBUF_CreatePool(port.count, 0, port.pool, VBUF_POOL_EXTERNAL) == 0) {
            QuarnHostDriver_PostEvent(session->hostDriver, session->sessionId, HFI_EVENT_SESSION_ERROR,
                                      HFI_ERR_SESSION_INSUFFICIENT_RESOURCES, 0, nullptr, 0);
            return 0;
        }
        VBUF_SetAllowPartial(*port.pool, 1); // the host's buffers arrive one fill-buffer command at a time
        *port.held = 0;
    }
    return 1;
}

void vDec_WriteExtradataEnd(uint32_t area, uint32_t areaSize, uint32_t used, uint32_t port) {
    // The first test keeps the subtraction from wrapping. With less than a header left, no closing
    // record is written.
    if (used > areaSize || areaSize - used < kRecordHeader) {
        return;
    }
    const uint32_t rest = areaSize - used;
    // The closing record claims all that is left, so the record sizes add up to the whole area:
    // with 24 of 100 bytes used, its size is 76 and its data size 56.
    const ExtradataRecord end = {rest, VDEC_EXTRADATA_VERSION, port, VDEC_EXTRADATA_END,
                                 rest - kRecordHeader};
    std::memcpy(hal_fw_ptr(area + used), &end, sizeof end);
    QuarnCache_InvalidateRange(area + used, kExtradataEndBytes);
}

bool vDec_AppendExtradata(uint32_t* cursor, uint32_t* remaining, uint32_t port, uint32_t type,
                          const void* data, uint32_t dataSize) {
    // Compared in two steps so that a huge dataSize can't overflow a sum with the header. On
    // false, cursor and remaining are unchanged.
    if (*remaining < kRecordHeader || *remaining - kRecordHeader < dataSize) {
        return false;
    }
    const uint32_t at = BeginRecord(cursor, remaining, port, type, dataSize);
    std::memcpy(hal_fw_ptr(at), data, dataSize);
    return true;
}

// Writes the records that the mask enables and returns the bytes used. A record that doesn't fit
// is skipped, and a smaller one after it may still be written.
uint32_t vDec_WriteOptionalExtradata(const QuarnVideoDecoder* session, const VDecExtradataPicture* picture,
                                     uint32_t* cursor, uint32_t* remaining, uint32_t port) {
    const uint32_t mask = session->extradataMask;
    const uint32_t before = *remaining;
    if ((mask & 0x400) != 0 && *remaining >= 24) {
        const uint32_t data = BeginRecord(cursor, remaining, port, 0x7F100001, 4);
        WriteWords(data, &picture->word7F100001, 1);
    }
    if ((mask & 0x10000) != 0 && *remaining >= 28) {
        const uint32_t data = BeginRecord(cursor, remaining, port, 0x10, 8);
        WriteWords(data, picture->words10, 2);
    }
    if ((mask & 0x800000) != 0 && *remaining >= 76) {
        const uint32_t data = BeginRecord(cursor, remaining, port, 0x19, 56);
        // The data is 28 bytes specific to the port, followed by 28 zero bytes.
        std::memcpy(hal_fw_ptr(data), picture->portInfo[vDec_PortIndex(port)], 28);
        std::memset(hal_fw_ptr(data + 28), 0, 28);
    }
    return before - *remaining;
}

// Both the size calculation and the writer take the payload from here, which keeps them in step.
// With the header, a record is 336 or 104 bytes.
uint32_t vDec_ChecksumPayload() {
    return QuarnHwIsStep266() || QuarnHwIsStep522() ? 316 : 84;
}

uint32_t vDec_WriteChecksumExtradata(const QuarnVideoDecoder* session, uint32_t pictureNumber,
                                     const uint32_t (&words)[3], const VDecExtradataPicture* picture,
                                     uint32_t* cursor, uint32_t* remaining, uint32_t port) {
    const uint32_t payload = vDec_ChecksumPayload();
    if ((session->extradataMask & kChecksumBit) == 0 || *remaining < payload + kRecordHeader) {
        return 0;
    }
    const uint32_t data = BeginRecord(cursor, remaining, port, VDEC_EXTRADATA_CHECKSUM, payload);
    // Sized for the larger payload and cleared, so words not set below go out as zeros.
    uint32_t body[316 / 4] = {};
    const uint32_t head[] = {0x700000F, 80, VDEC_EXTRADATA_VERSION, port, 0, 0, pictureNumber,
                             words[0], words[1], words[2], pictureNumber, pictureNumber};
    std::memcpy(body, head, sizeof head);
    constexpr uint32_t kFirst = sizeof head / 4;
    if (payload == 84) {
        // The head fills words 0 to 11, so the four values take words 12 to 15 of 21.
        for (uint32_t i = 0; i < 4; ++i) {
            body[kFirst + i] = picture->misr[i];
        }
    } else {
        body[kFirst] = 1;
        for (uint32_t i = 0; i < 4; ++i) {
            // In the 79-word payload the values are 8 words apart, at words 13, 21, 29 and 37,
            // between the ones at words 12 and 45.
            body[kFirst + 1 + 8 * i] = picture->misr[i];
        }
        body[kFirst + 33] = 1;
    }
    WriteWords(data, body, payload / 4);
    QuarnDiag_Printf(QUARN_DBG_LOW, "FBD MISRs %x %x %x %x", static_cast<unsigned>(picture->misr[0]),
                     static_cast<unsigned>(picture->misr[1]), static_cast<unsigned>(picture->misr[2]),
                     static_cast<unsigned>(picture->misr[3]));
    return payload + kRecordHeader;
}

#include "vpx_hw_prog.h"

#include "h264_hw_prog.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "vpx_prob_buffers.h"
#include "vpx_vp9_slots.h"

namespace {

constexpr const char* kSource = "vpx_hw_prog";
constexpr uint32_t kVp8Standard = 7;
constexpr uint32_t kVp9Standard = 8;
constexpr uint32_t kAbsentSize = 0xFFFFFF01;
constexpr uint32_t kDirectBinLength = 0xFFFFFF00;
constexpr uint32_t kVp8Partitions = 8;
// The concealment colour of 8-bit content (mid grey in the engine's colour format), and the bit that
// makes the pixel engine paint it.
constexpr uint32_t kConcealColour = 0x8020080;
constexpr uint32_t kPaintColour = 1u << 31;

void Write(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(vpxDec_Reg(core, offset), value);
}

uint32_t Align8(uint32_t value) {
    return (value + 7) & ~7u;
}

// The size the engines decode, rounded up to 8: a VP9 frame's own (an inter frame smaller than the
// session's is decoded in place at its size), a VP8 frame's coded size.
uint32_t DecodeWidth(const VpxDecoder* d, const VpxFrameInfo* f) {
    return Align8(vpxDec_IsVp9(d) && f->width != 0 ? f->width : f->codedWidth);
}

uint32_t DecodeHeight(const VpxDecoder* d, const VpxFrameInfo* f) {
    return Align8(vpxDec_IsVp9(d) && f->height != 0 ? f->height : f->codedHeight);
}

// The output layout's colour-format code: bit 0 a compressed layout, bit 1 10-bit samples.
uint32_t ColourFormatCode(const QuarnVideoDecoder* base) {
    const PlaneConstraints& constraints = base->constraints[0];
    return (constraints.compressed != 0 ? 1u : 0u) | (constraints.bitDepthCode != 0 ? 2u : 0u);
}

uint32_t ColourFormatBits(const QuarnVideoDecoder* base) {
    const uint32_t code = ColourFormatCode(base);
    return code << 16 | code << 19;
}

// The stream-engine configuration word: the codec's standard code, the non-key flag, the colour format,
// the VP9 profile bits, and direct mode.
uint32_t StreamConfig(const VpxDecoder* d, const VpxFrameInfo* f) {
    const bool vp9 = vpxDec_IsVp9(d);
    uint32_t word = vp9 ? kVp9Standard : kVp8Standard;
    word |= (f->keyFrame != 0 ? 0u : 1u) << 6;
    word |= ColourFormatBits(d->base);
    word |= 1u << 14;
    if (vp9) {
        word |= f->vp9.profileLow << 23 | f->vp9.profileHigh << 24;
    }
    if (f->twoStage == 0) {
        word |= 1u << 30;
    }
    return word;
}

void SetWindow(uint32_t core, uint32_t group, uint32_t id, uint32_t base, uint32_t size) {
    h264HWSetWindow(core, group, id, base, size);
}

void SetAbsent(uint32_t core, uint32_t group, uint32_t id) {
    h264HWSetWindow(core, group, id, 0, kAbsentSize);
}

// The four planes of a picture whose buffer data starts at data: metadata planes first.
struct Planes {
    uint32_t luma;
    uint32_t chroma;
    uint32_t lumaMeta;
    uint32_t chromaMeta;
};

Planes PlanesAtLuma(uint32_t luma, const PlaneLayout& layout) {
    if (luma == 0) {
        return {};
    }
    const uint32_t* size = layout.planeSize;
    return {luma, luma + size[kPlaneLuma] + size[kPlaneChromaMeta], luma - size[kPlaneLumaMeta],
            luma + size[kPlaneLuma]};
}

Planes PlanesOfBuffer(const VbufHandle* buffer, const PlaneLayout& layout) {
    if (buffer == nullptr) {
        return {};
    }
    uint32_t data = 0;
    VBUF_GetData(const_cast<VbufHandle*>(buffer), &data);
    return PlanesAtLuma(data + layout.planeSize[kPlaneLumaMeta], layout);
}

// The windows of a picture's planes, by the ids of its luma, chroma, luma-metadata and chroma-metadata
// windows; a metadata plane the layout does not have is absent.
void SetPlaneWindows(uint32_t core, const uint32_t (&ids)[4], const Planes& planes,
                     const PlaneLayout& layout) {
    const uint32_t* size = layout.planeSize;
    SetWindow(core, H264_WINDOWS_VPP, ids[0], planes.luma, size[kPlaneLuma]);
    SetWindow(core, H264_WINDOWS_VPP, ids[1], planes.chroma, size[kPlaneChroma]);
    if (size[kPlaneLumaMeta] != 0) {
        SetWindow(core, H264_WINDOWS_VPP, ids[2], planes.lumaMeta, size[kPlaneLumaMeta]);
    } else {
        SetAbsent(core, H264_WINDOWS_VPP, ids[2]);
    }
    if (size[kPlaneChromaMeta] != 0) {
        SetWindow(core, H264_WINDOWS_VPP, ids[3], planes.chromaMeta, size[kPlaneChromaMeta]);
    } else {
        SetAbsent(core, H264_WINDOWS_VPP, ids[3]);
    }
}

// The references a frame is decoded from: LAST, GOLDEN and ALTREF by their planes and sizes (a key
// frame, or any frame in thumbnail mode, names its own; a reference without an output takes the first of
// the three that has one, else the frame's own).
struct References {
    Planes planes[3];
    uint32_t sizes[3]; // width | height << 16, 0 when absent
    uint32_t strides[3];
};

References ChooseReferences(const VpxDecoder* d, const VpxFrameInfo* f) {
    const QuarnVideoDecoder* base = d->base;
    const PlaneLayout& layout = f->layout;
    const Planes own = PlanesAtLuma(f->lumaAddress, layout);
    const uint32_t ownSize = f->width | f->height << 16;
    const uint32_t stride = layout.lumaStride | layout.chromaStride << 16;
    References refs = {{own, own, own}, {ownSize, ownSize, ownSize}, {stride, stride, stride}};
    if (f->keyFrame != 0 || base->thumbnail != 0) {
        return refs;
    }
    bool present[3] = {};
    if (vpxDec_IsVp9(d)) {
        for (uint32_t i = 0; i < 3; ++i) {
            const VpxFrameInfo* ref = vpxDec_FrameAt(f->refFrame[i]);
            present[i] = ref->lumaAddress != 0 && ref->output != nullptr;
            refs.planes[i] = present[i] ? PlanesAtLuma(ref->lumaAddress, ref->layout) : Planes{};
            refs.sizes[i] = present[i] ? (ref->width | ref->height << 16) : 0;
        }
    } else {
        const VbufHandle* slots[3] = {static_cast<const VbufHandle*>(d->vp8Slots.last),
                                      static_cast<const VbufHandle*>(d->vp8Slots.golden),
                                      static_cast<const VbufHandle*>(d->vp8Slots.altref)};
        for (uint32_t i = 0; i < 3; ++i) {
            present[i] = slots[i] != nullptr;
            refs.planes[i] = PlanesOfBuffer(slots[i], layout);
        }
    }
    int32_t fallback = -1;
    for (int32_t i = 0; i < 3 && fallback < 0; ++i) {
        fallback = present[i] ? i : -1;
    }
    for (uint32_t i = 0; i < 3; ++i) {
        if (!present[i]) {
            refs.planes[i] = fallback >= 0 ? refs.planes[fallback] : own;
        }
    }
    return refs;
}

void ProgramReferences(uint32_t core, const References& refs, const PlaneLayout& layout) {
    static constexpr uint32_t kIds[3][4] = {
        {0x10A6, 0x10B6, 0x10A7, 0x10B7}, {0x11A6, 0x11B6, 0x11A7, 0x11B7}, {0x12A6, 0x12B6, 0x12A7, 0x12B7}};
    static constexpr const char* kNames[3] = {"vpxDec LAST pLuma = 0x%x, pChroma = 0x%x",
                                              "vpxDec GOLDEN pLuma = 0x%x, pChroma = 0x%x",
                                              "vpxDec ALTREF pLuma = 0x%x, pChroma = 0x%x"};
    for (uint32_t i = 0; i < 3; ++i) {
        QuarnDiag_Printf(QUARN_DBG_LOW, kNames[i], static_cast<unsigned>(refs.planes[i].luma),
                         static_cast<unsigned>(refs.planes[i].chroma));
        SetPlaneWindows(core, kIds[i], refs.planes[i], layout);
    }
}

// 0x180C: the filters. VP8: the version's loop and interpolation filter; VP9: the interpolation filter.
uint32_t FilterWord(const VpxDecoder* d, const VpxFrameInfo* f) {
    if (!vpxDec_IsVp9(d)) {
        const uint32_t version = f->vp8.version;
        return 0x70u | (version == 0 ? (1u << 19 | 1u << 12) : 0u) | (version == 3 ? 1u << 9 : 0u);
    }
    // Kept filters 0 regular, 1 smooth, 2 sharp, 3 bilinear, 4 switchable; the engine's codes.
    static constexpr uint32_t kCodes[5] = {2, 4, 3, 0, 5};
    const uint32_t code = f->interpolationFilter < 5 ? kCodes[f->interpolationFilter] : 0u;
    return 0x80u | code << 12 | code << 19;
}

// The second output: the downscaler loaded with the frame's image, set to run inline with the pixel
// engine (0x2810 bit 0) and enabled (0x2800), writing the second-output buffer's planes, which its windows
// and the downscaler's own view name.
void ProgramSecondOutput(uint32_t core, const VpxFrameInfo* f) {
    vDec_LoadDownscalerImage(core, f->downscalerImage);
    Write(core, 0x2810, 1);
    Write(core, 0x2800, 1);
    const Planes planes = PlanesOfBuffer(f->output2, f->layout2);
    SetPlaneWindows(core, {0x46, 0x56, 0x47, 0x57}, planes, f->layout2);
    SetPlaneWindows(core, {0x1046, 0x1056, 0x1047, 0x1057}, planes, f->layout2);
    SetPlaneWindows(core, {0x26, 0x36, 0x27, 0x37}, planes, f->layout2);
    SetPlaneWindows(core, {0x1026, 0x1036, 0x1027, 0x1037}, planes, f->layout2);
}

} // namespace

uint32_t vpxDec_StreamStart(const VpxFrameInfo* f) {
    return (f->dataStart & 0xFFu) + f->headerLength + f->subFrameOffset;
}

void vpxSwiProgramBSE(const VpxFrameInfo* f, const VpxDecoder* d) {
    const uint32_t core = d->base->coreIndex;
    const bool vp9 = vpxDec_IsVp9(d);
    Write(core, 0xC00, StreamConfig(d, f));
    Write(core, 0xC04, DecodeHeight(d, f) | DecodeWidth(d, f) << 16);
    Write(core, 0xCD0, 0);
    Write(core, 0xCF8, 0);
    Write(core, 0xD64, 0);
    QUARN_ASSERT(f->filledLength != 0 && f->dataStart != 0, kSource);
    // The input window ends at the host buffer's end rounded up to 256, never past it by more.
    const uint32_t base = f->dataStart & ~0xFFu;
    const uint64_t end = (uint64_t{f->input.packetBuffer} + f->input.allocLength + 0xFF) & ~uint64_t{0xFF};
    const auto size = static_cast<uint32_t>(end - base);
    SetWindow(core, H264_WINDOWS_VSP, 0x1061, base, size);
    if (!vp9) {
        // The token partitions follow the first partition in the same input.
        for (uint32_t i = 0; i < kVp8Partitions; ++i) {
            SetWindow(core, H264_WINDOWS_VSP, 0x1071 + 0x10 * i, base, size);
        }
    }
    if (f->twoStage != 0) {
        SetWindow(core, H264_WINDOWS_VSP, 0x61, f->bins[0].start, f->bins[0].size);
        SetWindow(core, H264_WINDOWS_VSP, 0x71, f->bins[1].start, f->bins[1].size);
    } else {
        SetAbsent(core, H264_WINDOWS_VSP, 0x61);
        SetAbsent(core, H264_WINDOWS_VSP, 0x71);
    }
    if (f->prob != nullptr) {
        // The engine writes the frame's probabilities into its own buffer and reads them from the context.
        uint32_t own = 0;
        VBUF_GetData(f->prob, &own);
        SetWindow(core, H264_WINDOWS_VSP, 0x31, own, VPX_PROB_WINDOW_SIZE);
        SetWindow(core, H264_WINDOWS_VSP, 0x1041, f->probRead != 0 ? f->probRead : own, VPX_PROB_WINDOW_SIZE);
    }
    const uint32_t section8 = d->scratchSections[VPX_SCRATCH_SECTIONS - 1];
    QUARN_ASSERT(section8 != 0 && d->blockData != 0, kSource);
    const uint32_t section8Size = d->scratchSizes[VPX_SCRATCH_SECTIONS - 1];
    SetWindow(core, H264_WINDOWS_VSP, 0x01, section8, section8Size);
    SetWindow(core, H264_WINDOWS_VSP, 0x1001, section8, section8Size);
    const uint32_t blockSize = vp9 ? VPX_VP9_BLOCK_DATA_SIZE : d->scratchSizes[VPX_VP8_BLOCK_DATA];
    SetWindow(core, H264_WINDOWS_VSP, 0x51, d->blockData, blockSize);
    SetWindow(core, H264_WINDOWS_VSP, 0x1031, d->blockData, blockSize);
    Write(core, 0xC1C, vp9 && f->vp9.showExistingFrame != 0 ? 0x2000000u : 0u);
    Write(core, 0xD68, f->filledLength);
    if (!vp9) {
        Write(core, 0xE30, f->vp8.firstPartSize);
        return;
    }
    const Vp9FrameHeader& h = f->vp9;
    Write(core, 0xC38, f->headerBitRemainder);
    const uint32_t flags = (f->interpolationFilter & 7u) << 7 | h.allowHighPrecisionMv << 10 |
                           h.frameParallelDecodingMode << 11 | h.refreshFrameContext << 12 |
                           h.errorResilientMode << 13 | h.subsamplingX << 15 | h.subsamplingY << 16 |
                           h.intraOnly << 17 | f->prevNonKey << 18 | h.signBias[0] << 19 |
                           h.signBias[1] << 20 | h.signBias[2] << 21 | f->usePrevMvs << 24 |
                           (f->sameSizeAsLast != 0 ? 0u : 1u) << 25;
    Write(core, 0xE20, flags);
}

void vpxSwiProgramSDE(const VpxFrameInfo* f, uint32_t core) {
    QuarnDiag_Printf(QUARN_DBG_LOW, "Programming SDE - pFI->headerOffset %d   pFI->nSubframeOffset %d",
                     static_cast<int>(f->headerLength), static_cast<int>(f->subFrameOffset));
    Write(core, 0xC30, vpxDec_StreamStart(f));
}

VpxBseStatus vpxDec_ReadBseStatus(const VpxDecoder* d, VpxFrameInfo* f) {
    const uint32_t core = d->base->coreIndex;
    const uint32_t status = hal_reg_read(vpxDec_Reg(core, 0xDEC));
    VpxBseStatus result = {
        {(status >> 1) & 1u, (status >> 2) & 1u, (status >> 3) & 1u, (status >> 4) & 3u, (status >> 6) & 3u},
        (status >> 8) & 1u,
        status & VPX_STREAM_ERRORS};
    if (f->twoStage != 0) {
        f->binBits[0] = hal_reg_read(vpxDec_Reg(core, 0xD44));
        f->binBits[1] = hal_reg_read(vpxDec_Reg(core, 0xD54));
        QuarnDiag_Printf(QUARN_DBG_MED, "Bin length returned by BSE - HDR %d  RESIDUE %d",
                         static_cast<int>(f->binBits[0]), static_cast<int>(f->binBits[1]));
        QuarnDiag_Printf(QUARN_DBG_LOW, "pFI->binBufferSize %d pFI->binBuffer2Size %d",
                         static_cast<int>(f->bins[0].size), static_cast<int>(f->bins[1].size));
        for (uint32_t i = 0; i < 2; ++i) {
            const uint64_t bytes = ((uint64_t{f->binBits[i]} + 7) / 8 + 127) & ~uint64_t{127};
            if (bytes > f->bins[i].size) {
                // The bins ran past the frame's block into the next frame's: nothing of them is kept, and
                // the pixel engine is never asked to read them.
                QuarnDiag_Printf(QUARN_DBG_ERROR, "Bin len decoded greater than bin buffer size..");
                f->errorCode = VPX_ERROR_STREAM;
                f->decodable = 0;
            }
        }
    }
    const uint32_t header = 8 * f->headerLength;
    f->endBitPosition =
        f->vp9.showExistingFrame != 0 ? header : hal_reg_read(vpxDec_Reg(core, 0xD88)) + header;
    return result;
}

void vpxSwiProgramVPP(const VpxDecoder* d, const VpxFrameInfo* f) {
    const QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    const bool vp9 = vpxDec_IsVp9(d);
    const PlaneLayout& layout = f->layout;
    const uint32_t codec = vp9 ? kVp9Standard : kVp8Standard;
    const uint32_t engineCodec = vp9 ? 3u : 1u;
    const uint32_t format = ColourFormatBits(base);
    const uint32_t size8 = DecodeWidth(d, f) | DecodeHeight(d, f) << 16;
    Write(core, 0x2000, engineCodec);
    Write(core, 0x2004, layout.planeSize[kPlaneLumaMeta] == 0 ? 1u << 22 : 0u);
    Write(core, 0x2008, size8);
    Write(core, 0x2010, format | 0x400000u | codec);
    Write(core, 0x1800, size8);
    Write(core, 0x1804, format | (f->keyFrame != 0 ? 0u : 1u) << 22 | 0x200u | engineCodec);
    Write(core, 0x180C, FilterWord(d, f));
    Write(core, 0x1880, 0);
    Write(core, 0x1890, 0);
    const References refs = ChooseReferences(d, f);
    if (vp9 && f->keyFrame == 0) {
        for (uint32_t i = 0; i < 3; ++i) {
            const VpxFrameInfo* ref = vpxDec_FrameAt(f->refFrame[i]);
            Write(core, 0x1810 + 4 * i, ref->width | ref->height << 16);
            Write(core, 0x181C + 4 * i,
                  (static_cast<uint32_t>(f->scaleX[i]) & 0xFFFFu) | static_cast<uint32_t>(f->scaleY[i])
                                                                        << 16);
        }
    }
    Write(core, 0x1C00, format | 0x400000u | codec << 2);
    Write(core, 0x140C, DecodeHeight(d, f) | DecodeWidth(d, f) << 16);
    Write(core, 0x1408, (StreamConfig(d, f) & ~0x4000u) | 0x100u);
    Write(core, 0x15A0, engineCodec << 30);
    QuarnDiag_Printf(QUARN_DBG_LOW, "Programming offset: Offset for pBinBuffer = %d", 0);
    QuarnDiag_Printf(QUARN_DBG_LOW, "Programming offset: Offset for pBinBuffer2 = %d", 0);
    if (f->twoStage != 0) {
        SetWindow(core, H264_WINDOWS_VPP, 0x10B2, f->bins[0].start, f->bins[0].size);
        SetWindow(core, H264_WINDOWS_VPP, 0x10C2, f->bins[1].start, f->bins[1].size);
    } else {
        SetAbsent(core, H264_WINDOWS_VPP, 0x10B2);
        SetAbsent(core, H264_WINDOWS_VPP, 0x10C2);
    }
    Write(core, 0x1468, 0);
    Write(core, 0x1474, 0);
    Write(core, 0x1470, f->twoStage != 0 ? (f->binBits[0] + 7) / 8 : kDirectBinLength);
    Write(core, 0x147C, f->twoStage != 0 ? (f->binBits[1] + 7) / 8 : kDirectBinLength);
    if (f->concealment != 0 && f->vp9.showExistingFrame == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Painting YUV To %x", kConcealColour);
        Write(core, 0x1880, kConcealColour | kPaintColour);
    }
    if (f->output2 != nullptr && f->secondOutput != 0) {
        ProgramSecondOutput(core, f);
    } else {
        // The second output is off: the downscaler is not loaded.
        Write(core, 0x2810, 0);
        Write(core, 0x28A8, 0xFFFFFFFFu);
    }
    const Planes own = PlanesAtLuma(f->lumaAddress, layout);
    SetPlaneWindows(core, {0x06, 0x16, 0x07, 0x17}, own, layout);
    SetPlaneWindows(core, {0x1006, 0x1016, 0x1007, 0x1017}, own, layout);
    ProgramReferences(core, refs, layout);
    for (uint32_t i = 0; i < 3; ++i) {
        Write(core, 0x384C + 4 * i, refs.sizes[i]);
    }
    Write(core, 0x386C, layout.lumaStride | layout.chromaStride << 16);
    for (uint32_t i = 0; i < 3; ++i) {
        static constexpr uint32_t kStrideRegisters[3] = {0x387C, 0x3880, 0x3884};
        Write(core, kStrideRegisters[i], refs.sizes[i] != 0 ? refs.strides[i] : 0u);
    }
}

void vpxSwiStartVPP(uint32_t core) {
    Write(core, 0x1404, 1);
}

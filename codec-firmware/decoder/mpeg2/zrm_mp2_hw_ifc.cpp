// The register-level layer of the MPEG-1/MPEG-2 decoder: the picture start that drives the header
// engine's reader over one input for the parser and decides whether the sequence changed, the buffer-size
// hook, and the stream-engine (VSP) and pixel-engine (VPP) programming of one picture. Every offset, bit
// and value written here is a hardware format.
#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "mp2_decoder.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_sys.h"
#include "vdec_messages.h"

namespace {

constexpr const char* kSource = "zrm_mp2_hw_ifc";
// Takes the place of the size for a window without memory. Real sizes are written with their low 8
// bits cleared, so no real size can equal this value.
constexpr uint32_t kAbsentSize = 0xFFFFFF01u;
// 352 x 288 x 3 / 2 = 152064 bytes, so it joins the formula in mpeg2Dec_CalcBufSize without a step
// at 352x288.
constexpr uint32_t kInputMinimum = 152064;

// The default intra matrix of ISO/IEC 13818-2 in raster order.
constexpr uint8_t kDefaultIntra[64] = {8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
                                       19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
                                       22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
                                       26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

// Each core has a register block of 0x8000 bytes: offset 0xC00 of core 1 is at 0xE0008C00.
uint32_t Reg(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

void Write(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(Reg(core, offset), value);
}

// The four registers through which an engine's windows are declared. They are shared by the
// windows of the group, so one declaration must be written completely before the next begins.
struct GroupRegisters {
    uint32_t id;
    uint32_t base;
    uint32_t secondId;
    uint32_t size;
};
constexpr GroupRegisters kVspGroup = {0x3A5C, 0x3A58, 0x3ADC, 0x3AD8};
constexpr GroupRegisters kVppGroup = {0x3A54, 0x3A50, 0x3AD4, 0x3AD0};

// One window {id, base, id, size with the low 8 bits cleared}, under the core's hardware lock with
// interrupts locked. A window without memory is declared absent.
void SetWindow(uint32_t core, const GroupRegisters& group, uint32_t id, uint32_t base, uint32_t size) {
    // A zero base or a zero size is enough to make the window absent; callers rely on this and
    // pass zeros for planes they don't have.
    const bool absent = base == 0 || size == 0;
    // The hardware lock is taken before interrupts are locked, and the two are released in reverse
    // order. Without them another writer could get between the four writes and mix two windows.
    QuarnCoreCtrl_LockHw(core);
    QuarnSys_IntLock();
    Write(core, group.id, id);
    Write(core, group.base, absent ? 0 : base);
    Write(core, group.secondId, id);
    // The size is rounded down to a multiple of 256: 0x1234 is written as 0x1200.
    Write(core, group.size, absent ? kAbsentSize : (size & ~0xFFu));
    (void)QuarnSys_IntFree();
    QuarnCoreCtrl_UnlockHw(core);
}

// The four planes of a buffer in its format's order: {luma, chroma, luma metadata, chroma metadata}.
struct Planes {
    // Both arrays are indexed by the kPlane constants; an address of 0 marks a plane that the
    // buffer doesn't have.
    uint32_t address[kPlaneCount];
    uint32_t size[kPlaneCount];
};

// Splits one contiguous buffer into plane addresses by adding up the plane sizes of the layout. A
// zero buffer gives zeros throughout, which SetPictureWindows turns into absent windows.
Planes PlanesOf(uint32_t buffer, const PlaneLayout& layout, uint32_t compressed) {
    Planes planes{};
    if (buffer == 0) {
        return planes;
    }
    const uint32_t* sizes = layout.planeSize;
    if (compressed != 0) {
        // Luma metadata, luma, chroma metadata, chroma.
        planes.address[kPlaneLumaMeta] = buffer;
        // Each plane starts where the one before it ends, so the order of these lines matters.
        // With sizes of 0x1000 for luma metadata, 0x8000 for luma and 0x800 for chroma metadata, a
        // buffer at 0x100000 has luma at 0x101000, chroma metadata at 0x109000 and chroma at
        // 0x109800.
        planes.address[kPlaneLuma] = buffer + sizes[kPlaneLumaMeta];
        planes.address[kPlaneChromaMeta] = planes.address[kPlaneLuma] + sizes[kPlaneLuma];
        planes.address[kPlaneChroma] = planes.address[kPlaneChromaMeta] + sizes[kPlaneChromaMeta];
        for (uint32_t i = 0; i < kPlaneCount; ++i) {
            planes.size[i] = sizes[i];
        }
    } else {
        // The metadata entries stay zero, so their windows are declared absent for an uncompressed
        // buffer.
        planes.address[kPlaneLuma] = buffer;
        planes.address[kPlaneChroma] = buffer + sizes[kPlaneLuma];
        planes.size[kPlaneLuma] = sizes[kPlaneLuma];
        planes.size[kPlaneChroma] = sizes[kPlaneChroma];
    }
    return planes;
}

// Windows of one picture buffer: ids for luma, chroma, luma metadata, chroma metadata.
void SetPictureWindows(uint32_t core, const uint32_t (&ids)[kPlaneCount], const Planes& planes,
                       uint32_t shift) {
    for (uint32_t i = 0; i < kPlaneCount; ++i) {
        const uint32_t address = planes.address[i];
        // The shift is added to present planes only; added to a zero address it would turn an
        // absent plane into a window at the shift itself.
        SetWindow(core, kVppGroup, ids[i], address != 0 ? address + shift : 0, planes.size[i]);
    }
}

// Gives bit 23 of the picture control words. The value 2 is what the sequence extension parser
// stores for profile code 4, and also what it falls back to for an unsupported profile.
uint32_t MainProfile(const Mpeg2Decoder* decoder) {
    return decoder->seq.profile == 2 ? 1u : 0u;
}

// Lines of the picture: Hm x 16 for frames, ((Hm + 1) rounded down to even) x 8 for fields.
uint32_t Lines(const Mpeg2Picture* p) {
    // With 68 macroblock rows a frame has 1088 lines and a field 544. With 45 rows a frame has 720
    // lines, while a field has 46 x 8 = 368 because the row count is first made even.
    switch (p->fieldKind) {
    case 0:
    case 3:
        return p->heightMbs * 16;
    case 1:
    case 2:
        return ((p->heightMbs + 1) & ~1u) * 8;
    default:
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): MPEG2Decoder: Invalid frame height and invalid Pic Type\n",
                         __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
        return 0;
    }
}

// The bitstream window of an input: from its start rounded down to 256 to the buffer's end rounded up to
// 256, so that it covers the data and nothing outside the buffer's last block.
void BitstreamWindow(const Mpeg2Picture* p, uint32_t* base, uint32_t* size) {
    *base = p->streamStart & ~0xFFu;
    // The sum is done in 64 bits so that a buffer near the top of the address space doesn't wrap.
    // A buffer at 0x10000000 of 0x1234 bytes with its stream at 0x10000150 gives base 0x10000100,
    // end 0x10001300 and size 0x1200.
    const uint64_t end = (uint64_t{p->commandBuffer} + p->allocLength + 0xFF) & ~uint64_t{0xFF};
    *size = static_cast<uint32_t>(end - *base);
}

} // namespace

// Starts from the common requirements and then replaces those of the persistent and input buffers,
// so the common calculation has to run first or it could overwrite the values set here.
void mpeg2Dec_CalcBufSize(QuarnVideoDecoder* session) {
    vDec_CalcBufReq(session);
    // The persistent buffer is where ZrmMp2HwIfcVppProg puts the quantiser matrices for the pixel
    // engine.
    if (session->internalRequired[kVDecPersist] != 0) {
        vDec_Req(session, VDecBufferKind::Persist) = BufferRequirement{MP2_PERSIST_SIZE, 0, 1, 1, 1, 1, 256};
    }
    BufferRequirement& input = vDec_Req(session, VDecBufferKind::Input);
    input.regionSize = 0;
    input.contiguous = 0;
    input.alignment = 256;
    input.actualCount = session->inputCount;
    // Both dimensions must reach 352x288 for the size to follow the picture: 1920x1088 gives
    // 3133440 bytes, 176x144 gets the minimum.
    input.size = session->frameWidth >= 352 && session->frameHeight >= 288
                     ? session->frameWidth * session->frameHeight * 3 / 2
                     : kInputMinimum;
}

// Runs the parser over the input until a picture is complete or the input gives out, then passes
// on what is left of the input, and last compares the sequence with the session's. On a change it
// recalculates layouts and requirements and reports through seqChangeState whether the present
// buffers are enough.
void QuarnZrmMp2DecoderPictureStart(Mpeg2Decoder* d, Mpeg2Picture* p) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t protectedSession = base->protectionMode == 1 ? 1u : 0u;
    uint32_t windowBase = 0;
    uint32_t windowSize = 0;
    BitstreamWindow(p, &windowBase, &windowSize);
    // The window starts up to 255 bytes before the stream, and the reader's offset counts from the
    // window. A stream at 0x...150 has its window at 0x...100 and a lead of 0x50.
    const uint32_t lead = p->streamStart - windowBase;
    const uint32_t start = QuarnCoreCtrl_ReadTimer();
    uint32_t result = 0;
    // Each pass parses one start code. The reader is loaded anew at p->position, because the
    // parser moves that position by a varying number of bytes or leaves it on a start code that
    // belongs to the next picture. Step 6 means the picture is complete.
    while (result == 0 && d->seq.parseStep != 6) {
        CceReader_Load(&d->reader, CCE_MODE_RAW, windowBase, windowSize, lead + p->position,
                       p->streamLength - p->position, protectedSession, protectedSession != 0 ? 4u : 0u);
        result = ZrmMp2ParsePicElement(d, p);
        CceReader_Stop(&d->reader);
    }
    QuarnDiag_Printf(QUARN_DBG_PERF, "PROFILING: Header Parsing (frame# %d) (start&end) - %x - %x",
                     static_cast<int>(p->number), static_cast<unsigned>(start),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    p->seqHeaderSeen = d->seq.seqHeaderSeen;
    // Result 1 is a failed read. If slices were already seen (step 5), the picture is taken as
    // complete and goes on to decoding; in an earlier step it falls into the no-data case below.
    if (result == 1) {
        p->inputConsumed = 1;
        if (d->seq.parseStep == 5) {
            d->seq.parseStep = 6;
        }
    }
    // The input ended without a complete picture, for example after headers alone. It is handed
    // back as consumed and empty, while header values already parsed stay in d->seq for the next
    // input.
    if (d->seq.parseStep != 6) {
        p->noData = 1;
        p->inputConsumed = 1;
        p->filledLength = 0;
    }
    // Step 0 is where the next picture starts: it accepts sequence, group and picture headers, but
    // no slices.
    d->seq.parseStep = 0;
    if (p->inputConsumed == 0) {
        // The next picture of the same input begins at the start code that ended this one.
        d->input.offset += p->position;
        // With 5000 bytes filled and the picture ending at 3000, the input keeps 2000 bytes at an
        // offset 3000 further on, and streamLength becomes 3000, the length that is later given to
        // the stream engine.
        d->input.filledLength -= p->position;
        p->streamLength = p->position;
    }
    // The sequence as the hardware sees it.
    const uint32_t mpeg1 = d->seq.mpeg1;
    // Sizes are rounded up to macroblocks, and MPEG-2 heights to an even number of rows so that
    // both fields get the same count. A height of 720 gives 45 rows for MPEG-1 and 2 x (751 / 32)
    // = 46 for MPEG-2; 1080 gives 68 in both.
    const uint32_t widthMbs = (d->seq.frameWidth + 15) / 16;
    const uint32_t heightMbs =
        mpeg1 != 0 ? (d->seq.frameHeight + 15) / 16 : 2 * ((d->seq.frameHeight + 31) / 32);
    // The comparison is in macroblocks, so a width going from 1918 to 1920 is no change: both are
    // 120. The first frame counts as a change whatever its size.
    const bool unchanged = widthMbs == base->widthMbs && heightMbs == base->heightMbs &&
                           (mpeg1 != 0) == (base->fieldLayout == 0) && base->firstFrame == 0;
    // Without a picture the comparison is put off; firstFrame keeps its value, so the first real
    // picture still gets the full set-up.
    if (unchanged || p->noData != 0) {
        return;
    }
    // The new dimensions must be in the session before the layout and requirement calls below,
    // which are handed nothing but the session.
    base->frameWidth = d->seq.frameWidth;
    base->frameHeight = d->seq.frameHeight;
    base->widthMbs = widthMbs;
    base->heightMbs = heightMbs;
    base->width = widthMbs * 16;
    base->height = heightMbs * 16;
    base->fieldLayout = mpeg1 != 0 ? 0 : 1;
    vDec_CalcPlaneLayout(base, VDEC_PORT_OUTPUT);
    base->firstFrame = 0;
    if (base->secondOutputEnabled != 0) {
        vDec_CalcPlaneLayout(base, VDEC_PORT_OUTPUT2);
    }
    mpeg2Dec_CalcBufSize(base);
    const BufferRequirement& output = vDec_Req(base, VDecBufferKind::Output);
    // Checks what the host has already supplied against the new requirements. Internal buffers and
    // the second output count only where the session uses them.
    bool sufficient = base->hostOutputCount >= output.minCount && base->hostBufferSize[0] >= output.size;
    if (base->internalRequired[kVDecPersist] != 0) {
        sufficient =
            sufficient && base->internalSize[kVDecPersist] >= vDec_Req(base, VDecBufferKind::Persist).size;
    }
    if (base->internalRequired[kVDecScratch1] != 0) {
        sufficient =
            sufficient && base->internalSize[kVDecScratch1] >= vDec_Req(base, VDecBufferKind::Scratch1).size;
    }
    if (base->secondOutputEnabled != 0) {
        const BufferRequirement& output2 = vDec_Req(base, VDecBufferKind::Output2);
        sufficient = sufficient && base->hostOutput2Count >= output2.minCount &&
                     base->hostBufferSize[1] >= output2.size;
    }
    if (sufficient) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Mp2d Decoder:Seq Changed, Sufficient Buffers\n");
        base->seqChangeState = 1;
    } else {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Mp2d Decoder:Seq Changed, Insufficient Buffers\n");
        // Clearing the recorded sizes makes buffers of the old sequence fail the size comparison
        // until new sizes are recorded. The persistent buffer's recorded size is kept.
        vDec_Req(base, VDecBufferKind::Output).actualCount = 6;
        base->seqChangeState = 3;
        base->hostBufferSize[0] = 0;
        base->hostBufferSize[1] = 0;
        base->internalSize[kVDecScratch1] = 0;
    }
}

// Hands the stream engine the header values that the parser left in the picture, together with the
// bitstream window, so parsing must be finished first.
void ZrmMp2HwIfcVspProg(uint32_t core, Mpeg2Decoder* d, const Mpeg2Picture* p) {
    const uint32_t s = p->hwStandard;
    const uint32_t t = p->codingType;
    const uint32_t k = p->fieldKind;
    const uint32_t lines = Lines(p);
    // For a P frame (coding type 1) with standard 4, field kind 3 and the profile bit set, the
    // word is 0x40804074.
    Write(core, 0xC00, (t << 6) | s | (k << 4) | (1u << 30) | (MainProfile(d) << 23) | 0x4000);
    Write(core, 0xC04, lines | (p->widthMbs << 20));
    Write(core, 0xD64, 0x40);
    uint32_t windowBase = 0;
    uint32_t windowSize = 0;
    BitstreamWindow(p, &windowBase, &windowSize);
    // The same window as the header parser read through, so that byte and bit positions found
    // while parsing still refer to the same data.
    SetWindow(core, kVspGroup, MP2_BITSTREAM_WINDOW, windowBase, windowSize);
    SetWindow(core, kVspGroup, 0x61, 0, 0);
    SetWindow(core, kVspGroup, 0x71, 0, 0);
    Write(core, 0xCD0, 0);
    Write(core, 0xCF8, 0);
    Write(core, 0xC1C, p->referenceMode);
    // PictureStart has cut this length to the current picture if the input holds another one after
    // it.
    Write(core, 0xD68, p->streamLength);
    Write(core, 0xC38, p->firstSliceBit);
    // The f_codes take four bits each: forward 2, 2 and backward 15, 15 give 0xFF22 in the low
    // half. The full-pel bits come from the picture header, most of the others from the picture
    // coding extension or, without one, from the defaults of PictureHeader.
    const uint32_t e20 = uint32_t{p->fCode[0][0]} | (uint32_t{p->fCode[0][1]} << 4) |
                         (uint32_t{p->fCode[1][0]} << 8) | (uint32_t{p->fCode[1][1]} << 12) |
                         (uint32_t{p->framePredFrameDct} << 16) | (uint32_t{p->intraVlcFormat} << 17) |
                         (uint32_t{p->concealmentMv} << 18) | (uint32_t{p->topFieldFirst} << 19) |
                         (uint32_t{p->qScaleType} << 20) | (uint32_t{p->fullPelForward} << 23) |
                         (uint32_t{p->fullPelBackward} << 24) | (p->secondField << 25) |
                         (uint32_t{p->intraDcPrecision} << 26) | (uint32_t{p->alternateScan} << 28) |
                         (p->lostFirstField << 29);
    Write(core, 0xE20, e20);
}

// Programs the picture geometry, then the matrices, then the windows of the output and reference
// planes. The matrices must be in memory before the engine runs, since it reads them through a
// window.
void ZrmMp2HwIfcVppProg(uint32_t core, Mpeg2Decoder* d, const Mpeg2Picture* p) {
    const uint32_t s = p->hwStandard;
    const uint32_t k = p->fieldKind;
    const uint32_t w = p->widthMbs;
    const uint32_t lines = Lines(p);
    // This reference mode makes the pixel engine treat the picture as type 1 (P), whatever its
    // coding type; the stream engine still gets the real type in 0xC00.
    const uint32_t tPrime = p->referenceMode == 0x20000000u ? 1u : p->codingType;
    const bool field = k == 1 || k == 2;
    Write(core, 0x2000, (k << 2) | 1u);
    // Macroblocks times 16 in the low half, lines in the high half: 1920x1088 is 0x04400780.
    Write(core, 0x2008, ((w & 0xFFFu) << 4) | (lines << 16));
    Write(core, 0x2010, s | 0x400000);
    Write(core, 0x1800, ((w & 0x3FFu) << 4) | ((lines & 0x3FFFu) << 16));
    Write(core, 0x180C, (s << 4) | 0x408000);
    Write(core, 0x1804, (tPrime << 22) | (k << 7) | 0x201);
    Write(core, 0x1880, d->dmaImage.control | (p->skip << 31));
    Write(core, 0x1890, 0);
    Write(core, 0x1884, p->skip != 0 ? 1u : 0u);
    Write(core, 0x1C00, (s << 2) | 0x400000);
    // Field height isn't rounded to an even row count here, unlike in Lines: 45 rows give 360, not
    // 368. For an even count the two agree.
    Write(core, 0x140C, ((p->heightMbs * (field ? 8u : 16u)) & 0xFFFFu) | (w << 20));
    Write(core, 0x1408, (tPrime << 6) | s | (k << 4) | (1u << 30) | (MainProfile(d) << 23) | 0x100);
    Write(core, 0x15A0, (uint32_t{p->alternateScan} << 28) | 0x40000000u);
    Write(core, 0x15A4, 0x80000000u);
    // The quantiser matrices in the persistent buffer: intra then non-intra, raster order.
    const uint32_t persist = d->base->internalAddress[kVDecPersist];
    // Without a persistent buffer no matrices are stored, and the zero base below declares the
    // matrix window absent.
    if (persist != 0) {
        auto* matrices = static_cast<uint8_t*>(hal_fw_ptr(persist));
        std::memcpy(matrices, p->intraLoaded != 0 ? p->intraMatrix : kDefaultIntra, 64);
        if (p->nonIntraLoaded != 0) {
            std::memcpy(matrices + 64, p->nonIntraMatrix, 64);
        } else {
            // The default non-intra matrix of the standard is 16 throughout.
            std::memset(matrices + 64, 16, 64);
        }
        // The first intra entry carries the DC multiplier: precision 0, 1, 2, 3 gives 8, 4, 2, 1.
        // It has to follow the copy, which would otherwise overwrite it.
        matrices[0] = static_cast<uint8_t>(1u << (3 - (p->intraDcPrecision & 3u)));
        // Writes the matrices back from the cache so that the engine finds them in memory; the
        // length equals that of the window.
        QuarnCache_CleanRange(persist, 512);
    }
    SetWindow(core, kVppGroup, MP2_MATRIX_WINDOW, persist, 0x200);
    for (uint32_t offset : {0x3A70u, 0x3A74u, 0x3A78u, 0x3A7Cu}) {
        Write(core, offset, p->fieldSize);
    }
    uint32_t outputBuffer = 0;
    // Without an output buffer the address stays 0 and the picture's own windows are declared
    // absent.
    if (p->output != nullptr) {
        VBUF_GetData(p->output, &outputBuffer);
    }
    // A bottom field is written fieldSize beyond the start of each plane, so both fields share one
    // buffer.
    const uint32_t shift = p->structure == kMp2Bottom ? p->fieldSize : 0;
    const Planes own = PlanesOf(outputBuffer, p->layout[0], p->compressed[0]);
    SetPictureWindows(core, {6, 0x16, 7, 0x17}, own, shift);
    SetPictureWindows(core, {0x1006, 0x1016, 0x1007, 0x1017}, own, shift);
    // References are split with the current picture's layout and compression flag, so they must
    // have been written in the same format. A missing reference is 0 and gives absent windows.
    const Planes forward = PlanesOf(p->refForward, p->layout[0], p->compressed[0]);
    SetPictureWindows(core, {0x10A6, 0x10B6, 0x10A7, 0x10B7}, forward, 0);
    SetPictureWindows(core, {0x10C6, 0x10D6, 0x10C7, 0x10D7}, forward, 0);
    const Planes backward = PlanesOf(p->refBackward, p->layout[0], p->compressed[0]);
    SetPictureWindows(core, {0x11A6, 0x11B6, 0x11A7, 0x11B7}, backward, 0);
    SetPictureWindows(core, {0x11C6, 0x11D6, 0x11C7, 0x11D7}, backward, 0);
    // The picture's own buffer once more, this time without the field shift. In MPEG-2 the second
    // field of a P frame can predict from the first field of the same frame.
    SetPictureWindows(core, {0x12A6, 0x12B6, 0x12A7, 0x12B7}, own, 0);
    SetPictureWindows(core, {0x12C6, 0x12D6, 0x12C7, 0x12D7}, own, 0);
    Write(core, 0x386C, p->layout[0].lumaStride | (p->layout[0].chromaStride << 16));
    SetWindow(core, kVppGroup, 0x10B2, 0, 0);
    SetWindow(core, kVppGroup, 0x10C2, 0, 0);
    Write(core, 0x1470, 0xFFFFFF00u);
    Write(core, 0x147C, 0xFFFFFF00u);
    Write(core, 0x1468, 0);
    Write(core, 0x1474, 0);
}

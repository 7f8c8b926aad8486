// The buffer requirements of an H.264 session from its active SPS: output buffers, co-located buffers,
// bins, command rings, line buffers and the internal buffer that holds them.
#include "h264_dec_session.h"
#include "h264_hw_prog.h"
#include "h264_param_sets.h"
#include "h26x_dec_framework.h"
#include "quarn_debuglog.h"

namespace {

// A picture with fewer macroblocks than this gets direct mode: 1280 x 720 is 80 x 45 = 3600 and
// does, 1920 x 1088 is 120 x 68 = 8160 and does not by size alone.
constexpr uint32_t kDirectModeMacroblocks = 3681;
constexpr uint32_t kBinsLimit = 3133440; // 1920 x 1088 x 3 / 2
constexpr uint32_t kMaxOutputs = 130;
constexpr uint32_t kMaxSlices = 1800;
constexpr uint32_t kStreamCommandBytes = 128;
constexpr uint32_t kPixelCommandBytes = 400;
constexpr uint32_t kSliceMemoryReserve = 256;

// Rounds up by division, so the alignment need not be a power of two, and 0 leaves the value
// unchanged. Align(300, 256) gives 555 / 256 * 256 = 512.
uint32_t Align(uint32_t value, uint32_t alignment) {
    return alignment == 0 ? value : (value + alignment - 1) / alignment * alignment;
}

// The internal buffer a set of needs takes in the carving order of the framework: the two command rings,
// the per-core line buffers (of each core in use), the co-located buffers and the hardware picture records,
// with room for the alignments.
uint32_t Scratch1Bytes(const H264BufferNeeds& n, uint32_t cores) {
    uint32_t lines = 0;
    for (uint32_t size : n.lineSizes) {
        lines += size;
    }
    return Align(n.sliceCount * (kStreamCommandBytes + kPixelCommandBytes) + cores * lines +
                     n.outputCount * n.colocSize + H264_HW_PIC_COUNT * H264_HW_PIC_SIZE + 0x2FF,
                 256);
}

} // namespace

uint32_t h264DecOutputSize(const H26xDecSession* s, uint32_t width, uint32_t height, bool interlaced,
                           uint32_t port) {
    H264Planes planes{};
    h264DecOutputPlanes(s, width, height, interlaced, &planes, port);
    const uint32_t field = planes.size[0] + planes.size[1] + planes.size[2] + planes.size[3];
    // For interlaced content the planes describe one field, hence the doubling. words[0] rounds
    // the size only when words[1] is set; otherwise an alignment of 1 leaves the sum as it is.
    return Align(interlaced ? 2 * field : field,
                 s->alignment[0].words[1] != 0 ? s->alignment[0].words[0] : 1);
}

// Builds the needs in a fresh record and compares them with what the host has provided. Returns 1
// when the buffers do not suffice, 0 when they do or no SPS is active. The session takes over the
// new needs only when they do not fit, have grown, or the caller forces it.
uint32_t h264DecCalcBufReq(H264DecSession* session, bool force) {
    H26xDecSession& c = session->common;
    const H264Sps* sps = session->core.params.activeSps;
    if (sps == nullptr) {
        return 0;
    }
    const uint32_t W = sps->PicWidthInMbs;
    const uint32_t Hm = sps->FrameHeightInMbs;
    const uint32_t width = 16 * W;
    const uint32_t height = 16 * Hm;
    const uint32_t S = width * height * 3 / 2;
    const uint32_t f = sps->frame_mbs_only_flag != 0 ? 0 : 1;
    H264BufferNeeds n{};
    session->core.PicSizeInMbs = W * Hm;
    // Direct mode works without bins, so binHeader and binResidue then keep the zeros of the
    // initialisation, and the scratch buffer is neither checked nor requested below.
    n.directMode = c.requestedCores == H26X_BOTH_CORES || W * Hm < kDirectModeMacroblocks ? 1
                   : c.workMode == 1                                                      ? 1
                                                                                          : 0;
    if (n.directMode != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "core_id == 2 or small resolution, use direct mode only");
    }
    // For 1920 x 1088 the first part is 34 rows of 480 bytes = 16320, doubled and rounded to
    // 32768; the second is 34 x 120 x 128 = 522240. One co-located buffer then takes 555008 bytes.
    const uint32_t A = Align(2 * Align(((Hm + 1) / 2) * Align(4 * W, 16), 64), 512);
    const uint32_t B = Align(((Hm + 1) / 2) * W * 128, 512);
    n.colocSize = A + B;
    const bool linear = c.colorFormat[0].compressed == 0 && c.colorFormat[0].nonLinear == 0;
    if (f != 0 && linear) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Interlace + disable-KPRS is not supported\n", __func__,
                         __LINE__);
    }
    n.outputSize = h264DecOutputSize(&c, width, height, f != 0);
    const uint32_t dpbMaximum = h264DpbGetMaxDpbFrames(session->core.dpb);
    const uint32_t dpbFrames = dpbMaximum > sps->MaxDpbFrames ? dpbMaximum : sps->MaxDpbFrames;
    // Two buffers are added to the larger frame count, so 4 DPB frames ask for 6 outputs;
    // thumbnail mode needs a single one. The co-located buffers follow the same count.
    n.outputCount = c.thumbnail != 0 ? 1 : (dpbFrames + 2 < kMaxOutputs ? dpbFrames + 2 : kMaxOutputs);
    const uint32_t lumaRows = Align(height, c.alignment[0].words[1]) / 16;
    // Twelve entries per macroblock row: 68 rows give 816. From 150 rows on the limit of 1800
    // holds, which the rounding to 16 turns into 1808.
    n.sliceCount = Align(12 * lumaRows < kMaxSlices ? 12 * lumaRows : kMaxSlices, 16);
    if (n.directMode == 0) {
        // Up to the limit the bins grow with the picture, S for the header and 2S for the residue;
        // larger pictures get only 3/5 and 3/2 of S.
        n.binHeader = Align(S <= kBinsLimit ? S : 3 * (S / 5), 256);
        n.binResidue = Align(S <= kBinsLimit ? 2 * S : 3 * (S / 2), 256);
    }
    // The position in this list is the region index used for coreRegionSize, so the order matters.
    // The shift by f doubles four of the entries when the sequence may hold fields.
    const uint32_t lines[H264_LINE_BUFFERS] = {
        W * 128, Hm,     16 * W, (4u << f) * width, (4u << f) * width, (8u << f) * width,
        64 * Hm, W << f, 64 * W};
    for (uint32_t i = 0; i < H264_LINE_BUFFERS; ++i) {
        n.lineSizes[i] = Align(lines[i], 256);
    }
    n.formatClass = sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0 ? 2 : 0;
    const uint32_t cores = c.requestedCores == H26X_BOTH_CORES ? 2 : 1;
    n.internalSize = Scratch1Bytes(n, cores);

    H264BufferNeeds& old = session->needs;
    // An output count of 0 means that none is set yet and does not count as a shortage. The 256
    // extra bytes must match those in scratchRequirement below.
    bool insufficient = c.hostOutputSize < n.outputSize || c.scratch1Size < n.internalSize ||
                        (c.outputActual[0] != 0 && c.outputActual[0] < n.outputCount) ||
                        (n.directMode == 0 && c.scratchSize < n.binHeader + n.binResidue + 256);
    if (!insufficient) {
        // The host's buffers are large enough here, but the stored ring and line sizes may be too
        // small for the new sequence. Growth causes them to be stored again without reporting a
        // shortage to the caller.
        bool grew = n.sliceCount > old.sliceCount;
        for (uint32_t i = 0; i < H264_LINE_BUFFERS; ++i) {
            grew = grew || n.lineSizes[i] > old.lineSizes[i];
        }
        if (grew) {
            n.internalChanged = 1;
        }
    }
    if (insufficient || force || n.internalChanged != 0) {
        n.requirementsChanged = 1;
        old = n;
        c.outputSize = n.outputSize;
        c.outputAlignment[0] =
            c.colorFormat[0].compressed != 0 || c.colorFormat[0].nonLinear != 0 ? 4096 : 256;
        c.outputMinimum[0] = n.outputCount;
        // The count in use is only ever raised here: with 6 needed, 8 stays 8 and 5 becomes 6.
        if (c.outputActual[0] == 0 || c.outputActual[0] < n.outputCount) {
            c.outputActual[0] = n.outputCount;
        }
        c.singlePass = n.directMode;
        c.binHeaderSize = n.binHeader;
        c.binResidueSize = n.binResidue;
        c.colocSize = n.colocSize;
        c.colocCount = n.outputCount;
        c.vspRingSize = n.sliceCount * kStreamCommandBytes;
        c.vppRingSize = n.sliceCount * kPixelCommandBytes;
        for (uint32_t i = 0; i < H26X_CORE_REGIONS; ++i) {
            c.coreRegionSize[i] = i < H264_LINE_BUFFERS ? n.lineSizes[i] : 0;
        }
        c.scratch1Requirement = n.internalSize;
        c.scratchRequirement = n.directMode == 0 ? n.binHeader + n.binResidue + 256 : 0;
        c.sliceMemorySize = H264_SLICE_MEMORY_BUFFERS * H264_SLICE_MEMORY_BUFFER_SIZE;
        c.persist1Requirement = c.sliceMemorySize + kSliceMemoryReserve;
        c.frameWidth = width;
        c.frameHeight = height;
    }
    if (c.secondOutputEnabled != 0) {
        const uint32_t cropWidth = width - 2u * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
        // Crop offsets count in units of 2 lines, or 4 when fields are possible. A height of 1088
        // with a bottom offset of 4 gives 1080 in a frame-only sequence.
        const uint32_t cropHeight =
            height - (f != 0 ? 4u : 2u) * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
        if (vDec_UpdateDownscalingInfo(&session->control, &c, cropWidth, cropHeight) == 1) {
            const uint32_t size =
                h264DecOutputSize(&c, c.output2DisplayWidth, c.output2DisplayHeight, false, 1);
            // This comes after the needs were stored, so a second output that is too small changes
            // the return value but does not trigger the storing above.
            if (c.hostOutput2Size < size) {
                insufficient = true;
            }
            vDec_StoreOutput2Requirement(&c, size, n.outputCount);
        }
    }
    // From 3600 macroblocks on, which includes 1280 x 720, an input buffer is half an output
    // buffer; smaller pictures get the full output size.
    c.inputSize = Align(W * Hm > 3599 ? n.outputSize / 2 : n.outputSize, 256);
    if (c.inputCount == 0) {
        c.inputCount = 4;
        c.inputMinimum = 4;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Resource usage:\n");
    QuarnDiag_Printf(QUARN_DBG_LOW, "input width          %d\n", static_cast<int>(width));
    QuarnDiag_Printf(QUARN_DBG_LOW, "input height         %d\n", static_cast<int>(height));
    QuarnDiag_Printf(QUARN_DBG_LOW, "output buffer size   %d\n", static_cast<int>(n.outputSize));
    QuarnDiag_Printf(QUARN_DBG_LOW, "output buffer num    %d\n", static_cast<int>(n.outputCount));
    QuarnDiag_Printf(QUARN_DBG_LOW, "colloc buffer size   %d\n", static_cast<int>(n.colocSize));
    QuarnDiag_Printf(QUARN_DBG_LOW, "bin buffer hdr size  %d\n", static_cast<int>(n.binHeader));
    QuarnDiag_Printf(QUARN_DBG_LOW, "bin buffer res size  %d\n", static_cast<int>(n.binResidue));
    QuarnDiag_Printf(QUARN_DBG_LOW, "hw_pic buffer size   %d\n", static_cast<int>(H264_HW_PIC_SIZE));
    QuarnDiag_Printf(QUARN_DBG_LOW, "hw_pic buffer num    %d\n", static_cast<int>(H264_HW_PIC_COUNT));
    QuarnDiag_Printf(QUARN_DBG_LOW, "hw_slice buffer num  %d\n", static_cast<int>(n.sliceCount));
    QuarnDiag_Printf(QUARN_DBG_LOW, "internal buffer size %d\n", static_cast<int>(n.internalSize));
    QuarnDiag_Printf(QUARN_DBG_LOW, "sps size             %d\n", static_cast<int>(sizeof(H264Sps)));
    QuarnDiag_Printf(QUARN_DBG_LOW, "pps size             %d\n", static_cast<int>(sizeof(H264Pps)));
    return insufficient ? 1 : 0;
}

// Called by the framework when the host queries a property. The forced run stores the needs even
// if the present buffers fit, and the shortage result is of no interest here.
void h264Dec_BufReqHook(H26xDecControl* control) {
    (void)h264DecCalcBufReq(static_cast<H264DecSession*>(control->owner), true);
}

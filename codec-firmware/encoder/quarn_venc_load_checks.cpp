/*
 * Decides whether a configured session may have its resources, then creates them. Control enters
 * at QuarnVencLoadResourcesChecked, which runs the configuration load and then
 * QuarnVencCheckLoadable on the live block that load has filled, so the two cannot change places.
 * For a raw block, the configuration load itself calls the prefix check straight after the copy
 * and the derived check at its end. The checks defined here return a VencRefusal and post nothing;
 * the load function posts the event and returns false. Components and scratch memory are touched
 * after the checks have passed, so an early refusal leaves nothing to undo.
 */
#include "quarn_venc_load_checks.h"

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_hwver.h"
#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_hal.h"
#include "quarn_venc_session.h"

namespace {

constexpr uint32_t kPropRawConfig = 0x2005012;
constexpr uint32_t kPropFrameSize = 0x1001;
constexpr uint32_t kPropFormat = 0x1003;
constexpr uint32_t kPropPlaneInfo = 0x1002;
constexpr uint32_t kPropBufferCount = 0x201001;
constexpr uint32_t kPropMultiSlice = 0x200500e;
constexpr uint32_t kPropHierPLayers = 0x2005026;
constexpr uint32_t kFilterTables = 8;
constexpr uint32_t kFormatTable = 28;
constexpr uint32_t kTestModes = 7;

constexpr VencRefusal kNone = {0, 0};
// One refusal serves each broken raw-block rule, so the host learns that the block is wrong but
// not which field.
constexpr VencRefusal kRawBlock = {QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig};

bool KnownFormat(uint32_t format) {
    // Two ranges are accepted: everything up to the last two-plane format, and the RGBA formats
    // through the three-plane one. Codes in a gap between the ranges are refused even though they
    // lie below the table size.
    return format < kFormatTable &&
           (format <= QUARN_VENC_FORMAT_TWO_PLANE_LAST ||
            (format >= QUARN_VENC_FORMAT_RGBA_FIRST && format <= QUARN_VENC_FORMAT_THREE_PLANE));
}

// The intra shapes are written into one register whose H.264 and HEVC fields have bits that must be 0.
bool IntraShapesFit(const VencTuning& t, uint32_t codec) {
    if (codec == QUARN_VENC_CODEC_H264) {
        // Only bit 1 is tested: the values 0, 1, 4 and 5 pass, 2 and 3 do not.
        return (t.intraShapeD & 2) == 0 && (t.intraShape8x8 & 2) == 0;
    }
    if (codec == QUARN_VENC_CODEC_HEVC) {
        // The top three bits of the byte must be clear, so 31 passes and 32 is refused.
        return (t.intraShapeD & 0xE0) == 0;
    }
    return true;
}

// VP8 and VP9 macroblock-level rate control needs QP-adjust bytes of one pattern.
bool QpAdjustFits(const VencSharedParam* p) {
    const VencTuning& t = *p->tuning;
    const bool vp8 = p->codec == QUARN_VENC_CODEC_VP8;
    if ((!vp8 && p->codec != QUARN_VENC_CODEC_VP9) || t.mbRcEnable == 0) {
        return true;
    }
    // The first byte is the step that the others are measured by. It is tested for zero before the
    // remainders are taken, because the short-circuit keeps a zero from becoming a divisor. A VP8
    // block with bytes 3, 3, 3, 3 needs a maximum delta of 6 and a minimum of 3; for VP9 the same
    // step needs 12 and 9.
    const uint32_t step = t.qpAdjustMode[0];
    if (t.vp8Check != 1 || step == 0 || t.qpAdjustMode[1] != step || t.qpAdjustMode[2] % step != 0 ||
        t.qpAdjustMode[3] % step != 0) {
        return false;
    }
    return vp8 ? (t.qpMaxDelta == 2 * step && t.qpMinDelta == step)
               : (t.qpMaxDelta == 4 * step && t.qpMinDelta == 3 * step);
}

// The test maps of a raw block: modes 1 to 7 with nonzero counts; mode 4 only without slicing.
bool TestMapsFit(const VencSharedParam* p) {
    const VencTuning& t = *p->tuning;
    // Without a map or a mode there is nothing to test, so zero counts are then accepted.
    if (p->irMapSize == 0 || p->irModeCode == 0) {
        return true;
    }
    if (p->irModeCode > kTestModes || t.testMapSkip == 0 || t.testMapMark == 0) {
        return false;
    }
    return p->irModeCode != 4 || (p->sliceModeLive == 0 && t.sliceInfoNeeded != 1 && t.streamingOff != 0);
}

// Adds the fixed lists (one, plus one each for pairing, P runs and B runs) to the pipeline lists,
// which double for pairing and again for scaling with rotation. With pairing, both runs,
// pipelineExtra 1 and no rotation this is 4 + (2 << 1) = 8.
uint32_t FrameListCount(const VencSharedParam* p, const VencRunConfig& pending) {
    const uint32_t reserved = p->enable_pair_process + (pending.runPeriodP != 0 ? 1u : 0u) +
                              (pending.runPeriodB != 0 ? 1u : 0u) + 1u;
    return reserved + ((p->pipelineExtra + 1u) << (p->enable_pair_process + p->vpssDsRotation));
}

} // namespace

VencRefusal QuarnVencCheckRawPrefix(const VencHostSettings* h, uint32_t sessionCodec) {
    const VencTuning& t = h->tuning;
    // Modes 1 and 3 later divide by the slice size, so a size of 0 is refused for them.
    const bool sliced = h->multiSliceMode == 1 || h->multiSliceMode == 3;
    // These rules guard later arithmetic: GopAndPairs divides by bFrames + 1, which would wrap to
    // 0 for 0xFFFFFFFF, and subtracts 1 from gopLength, which would wrap for 0. The filter
    // selectors are signed, hence the separate test for negative values.
    if (h->codec != sessionCodec || h->bFrames == 0xFFFFFFFFu || h->gopLength == 0 || h->multiSliceMode > 3 ||
        (sliced && h->sliceSize == 0) || !KnownFormat(h->inputFormat) || t.ppFilterSel0 < 0 ||
        t.ppFilterSel0 >= static_cast<int16_t>(kFilterTables) || t.ppFilterSel1 < 0 ||
        t.ppFilterSel1 >= static_cast<int16_t>(kFilterTables) || !IntraShapesFit(t, sessionCodec)) {
        return kRawBlock;
    }
    return kNone;
}

VencRefusal QuarnVencCheckRawDerived(const VencSharedParam* p) {
    if (!QpAdjustFits(p) || !TestMapsFit(p)) {
        return kRawBlock;
    }
    // In this mode GeometryAndSlices turns the slice size into whole block rows by dividing by
    // blocksWide. With 60 blocks across, a size of 59 would give 0 rows.
    if (p->mode2D != 0 && p->multiSliceMode == 1 && p->sliceSize < p->blocksWide) {
        return kRawBlock;
    }
    return kNone;
}

uint32_t QuarnVencInputDescriptorCount(const QuarnVencSession* s) {
    const VencSharedParam& p = s->param;
    const VencHostSettings& h = s->settings;
    if (p.heicGridEnable == 0) {
        // A count of 0xFFFFFFFF wraps to 0 here, and the caller treats 0 descriptors as out of
        // range.
        return p.inputCountActual + 1;
    }
    const uint64_t w = p.encWidth;
    const uint64_t ht = p.encHeight;
    // Guards the division below; the 0 it returns is refused by QuarnVencCheckLoadable.
    if (w == 0 || ht == 0) {
        return 0;
    }
    // The encoded size cancels out, leaving tiles across times tiles down. An input of 4096x3072
    // with an encoded size of 512x512 gives 8 * 6 = 48.
    const uint64_t tiles = QuarnVencCeilDiv(h.inputWidth, static_cast<uint32_t>(w)) * w *
                           QuarnVencCeilDiv(h.inputHeight, static_cast<uint32_t>(ht)) * ht / (w * ht);
    // Saturates instead of truncating, so a huge grid cannot shrink to a small count that passes
    // the limit.
    return tiles > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(tiles);
}

VencRefusal QuarnVencCheckLoadable(const QuarnVencSession* s) {
    const VencSharedParam* p = &s->param;
    const VencHostSettings* h = &s->settings;
    // The output needs three coding blocks across (the scaler divides by its width) and sizes that keep
    // the size arithmetic within 32 bits; the input likewise.
    if (p->blocksWide < QUARN_VENC_MIN_COLUMNS || p->blocksHigh == 0 ||
        p->outputWidth > QUARN_VENC_MAX_DIMENSION || p->outputHeight > QUARN_VENC_MAX_DIMENSION ||
        h->inputWidth == 0 || h->inputHeight == 0 || h->inputWidth > QUARN_VENC_MAX_DIMENSION ||
        h->inputHeight > QUARN_VENC_MAX_DIMENSION) {
        return {QUARN_VENC_ERR_OUT_OF_RANGE, kPropFrameSize};
    }
    if (p->imageMode != 0 && p->inputBitDepth10 != 0) {
        return {QUARN_VENC_ERR_UNSUPPORTED, kPropFormat};
    }
    // Rate control keeps a model of at most six temporal layers; run-time layer changes stay within the
    // configured maximum.
    if (p->rcFrameMode != 0 && p->temporalLayers > QUARN_VENC_MAX_RC_LAYERS) {
        return {QUARN_VENC_ERR_UNSUPPORTED, p->rawConfigUsed != 0 ? kPropRawConfig : kPropHierPLayers};
    }
    if (p->inputLayoutValid == 0) {
        return {QUARN_VENC_ERR_UNSUPPORTED, kPropPlaneInfo};
    }
    if (p->reconCount > QUARN_VENC_DPB_ENTRIES) {
        return {QUARN_VENC_ERR_OUT_OF_RANGE, 0};
    }
    const uint32_t descriptors = QuarnVencInputDescriptorCount(s);
    // The raw count is tested as well because a grid session derives its descriptors from the
    // tiles and would not notice a count that cannot be incremented.
    if (descriptors == 0 || descriptors > QUARN_VENC_MAX_INPUT_FRAMES || p->inputCountActual >= 0xFFFFFFFFu) {
        return {QUARN_VENC_ERR_OUT_OF_RANGE, kPropBufferCount};
    }
    if (QuarnVencReorderQueueCapacity(p) > QUARN_VENC_MAX_REORDER_ENTRIES) {
        return {QUARN_VENC_ERR_OUT_OF_RANGE, kPropMultiSlice};
    }
    // The fixed tables of the pools and of the intra-refresh records.
    const uint32_t pair = p->enable_pair_process;
    // One list per pipeline stage, doubled for pairing, plus one. With pipelineExtra 1,
    // pipelineAux 0 and pairing this is (2 << 1) + 1 = 5, and the header buffers must cover the
    // same number less the extra one, 4.
    const uint32_t ppLists = ((p->pipelineExtra + p->pipelineAux + 1u) << pair) + 1u;
    const uint32_t unitLists = (p->pipelineExtra + 1u) << pair;
    if (FrameListCount(p, s->dynCfg.pending) > QUARN_VENC_FRAME_LIST_BUFFERS ||
        ppLists > QUARN_VENC_PP_LIST_BUFFERS || ppLists - 1 > QUARN_VENC_HEADER_BUFFERS ||
        unitLists > QUARN_VENC_IR_UNIT_LISTS || p->irMapCount > QUARN_VENC_IR_MAPS ||
        p->secondOutputCount > QUARN_VENC_EXTRA_POOL_BUFFERS || p->listAuxBufCount > QUARN_VENC_COST_TABLES) {
        return {QUARN_VENC_ERR_UNSUPPORTED, p->rawConfigUsed != 0 ? kPropRawConfig : kPropBufferCount};
    }
    // The hardware layer has its say last, once sizes and counts are known to be within the limits
    // above.
    return QuarnVencHalCheckLoadable(s);
}

bool QuarnVencLoadResourcesChecked(QuarnVencSession* s) {
    VencSharedParam* p = &s->param;
    // The encoder has no VP9 frame path: such a session is configured like a VP8 one and refused here.
    VencRefusal refusal = {QUARN_VENC_ERR_UNSUPPORTED, QUARN_VENC_CODEC_VP9};
    if (p->codec != QUARN_VENC_CODEC_VP9) {
        refusal = QuarnVencSessionLoadConfig(s);
        if (!refusal.refused()) {
            refusal = QuarnVencCheckLoadable(s);
        }
    }
    // Whatever a raw block breaks, the block is what the host has to mend.
    if (refusal.refused() && p->rawConfigUsed != 0 && p->codec != QUARN_VENC_CODEC_VP9) {
        refusal = {QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig};
    }
    if (refusal.refused()) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR, "%s(%d): FW venc: configuration refused in LoadResources: 0x%x 0x%x\n", __func__,
            __LINE__, static_cast<unsigned>(refusal.code), static_cast<unsigned>(refusal.detail));
        QuarnVencPostError(s, refusal.code, refusal.detail);
        return false;
    }
    // Applies to parts with the reduced-resolution fuse. The limit is compared in 16x16
    // macroblocks: 1920x1088 counts as 120 * 68 = 8160.
    if ((hal_reg_read(QUARN_HW_FUSE_REG) & QUARN_FUSE_REDUCED_RESOLUTION) != 0 &&
        (p->encWidth >> 4) * (p->encHeight >> 4) > QuarnHwGetFrameSizeLimit()) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): FW venc: unsupported stream in LoadResources: Current Resolution is beyond the "
            "capability \n",
            __func__, __LINE__);
        QuarnVencPostError(s, QUARN_VENC_ERR_BEYOND_CAPABILITY, 0);
        return false;
    }
    QuarnVencCreateComponents(s);
    uint32_t failedType = 0;
    const VencCarveResult carved = QuarnVencCarveScratch(s, &failedType);
    if (carved != VencCarveResult::Done) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FW venc: internal buffer of type %d refused (%d)\n",
                         __func__, __LINE__, static_cast<int>(failedType), static_cast<int>(carved));
        // The components already exist when carving fails, so they are destroyed before the error
        // is posted and the session stays loaded without them.
        QuarnVencDestroyComponents(s);
        QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, failedType);
        return false;
    }
    p->reg1c20Mode = 0;
    // The mode is 0 unless macroblock-level rate control or byte-sized slices are active. Either
    // one makes it 1, or 2 when pipelineMode is 1 or mbRcExtra is set.
    if (p->mbRcActive != 0 || p->sliceModeLive == 2) {
        p->reg1c20Mode = p->pipelineMode == 1 || p->tuning->mbRcExtra != 0 ? 2 : 1;
    }
    return true;
}

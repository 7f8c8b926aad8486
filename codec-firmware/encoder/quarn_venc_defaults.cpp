// Session defaults: the host settings and tuning block of a new session, by codec, and the session
// fields the defaults own.
#include "quarn_venc_defaults.h"

#include <cstring>

#include "quarn_debuglog.h"
#include "quarn_hwver.h"
#include "quarn_main_task.h"
#include "quarn_venc_session.h"

namespace {

// The four default columns.
enum class Column { H264, Hevc, Image, Vp8 };

// The image mode counts only for HEVC: H.264 or VP8 with a nonzero imageMode keeps its own column.
// A codec that is neither HEVC nor VP8 takes the H.264 column.
Column ColumnOf(uint32_t codec, uint32_t imageMode) {
    if (codec == QUARN_VENC_CODEC_HEVC) {
        return imageMode != 0 ? Column::Image : Column::Hevc;
    }
    return codec == QUARN_VENC_CODEC_VP8 ? Column::Vp8 : Column::H264;
}

// N and T are deduced from both arguments, so a table row whose length or element type differs
// from the target field fails to compile instead of leaving part of it unset.
template <typename T, uint32_t N> void Fill(T (&target)[N], const T (&values)[N]) {
    for (uint32_t i = 0; i < N; ++i) {
        target[i] = values[i];
    }
}

// Picks the value of the session's column: H.264's unless another column states its own.
template <typename T> struct ByColumn {
    // The member order is the order of the enumerators in Column, and the braced lists below rely
    // on it: {192, 192, 96, 128} gives 96 for Image and 128 for Vp8.
    T h264, hevc, image, vp8;
    T of(Column c) const {
        switch (c) {
        case Column::Hevc:
            return hevc;
        case Column::Image:
            return image;
        case Column::Vp8:
            return vp8;
        case Column::H264:
            break;
        }
        return h264;
    }
};

// The first eight bytes of each reg2448Table row. Both arrays must keep the same length, because
// the copy below takes its size from this one for either column.
constexpr int8_t kReg2448RowStart[8] = {0, 1, 2, 21, 22, 7, 11, 8};
constexpr int8_t kReg2448RowStartImage[8] = {23, 0, 2, 21, 22, 7, 11, 8};

// Fills the tuning block for one column. Tables with four rows are indexed by the enumerator's
// number, so their rows must stay in the order H264, Hevc, Image, Vp8. Fields set only inside an
// if keep whatever the caller's block held when the column is another one.
void SetTuningDefaults(VencTuning& t, Column c) {
    // False for the image column although its codec is HEVC, so each hevc test below leaves image
    // sessions out unless image is named as well.
    const bool hevc = c == Column::Hevc;
    const bool image = c == Column::Image;
    const bool vp8 = c == Column::Vp8;

    t.gopCodeBase = image ? 2 : 3;
    t.reg2430Gate = image ? 1 : 0;
    t.saoMode = hevc ? 1 : 0;
    t.bSearchRangeX = 96;
    t.bSearchRangeY = image ? 48 : 32;
    t.pSearchRangeX = ByColumn<uint32_t>{192, 192, 96, 128}.of(c);
    t.pSearchRangeY = vp8 ? 32 : 48;
    // The || binds tighter than the ?:, so HEVC and VP8 get 1 while H.264 and image get 0.
    t.deblockAcrossSlices = hevc || vp8 ? 1 : 0;
    t.loopFilterAcrossTiles = 1;
    t.loopFilterDisable = image ? 1 : 0;
    const uint32_t reg2444[4][6] = {
        {0, 0, 5, 5, 2, 3}, {4, 4, 4, 4, 1, 3}, {8, 8, 8, 8, 0, 0}, {4, 5, 5, 5, 2, 1}};
    Fill(t.reg2444Fields, reg2444[static_cast<int>(c)]);
    t.reg1c04Skip = image ? 0 : 1;
    t.refModeWord = hevc ? 1 : 0;
    // Only two rows here: the second is for image and the first is shared by the other three
    // columns, so the index is the image flag and not the column number.
    const uint32_t reg2504[2][7] = {{1, 1, 1, 1, 3, 1, 1}, {10, 0, 2, 2, 3, 5, 5}};
    Fill(t.reg2504Fields, reg2504[image ? 1 : 0]);
    t.reg2508Value = image ? 500 : 100;
    // Steps by two to write four identical pairs: 46862 at the even indices and 12021 at the odd
    // ones.
    for (uint32_t i = 0; i < 8; i += 2) {
        t.reg1c08Pairs[i] = 46862;
        t.reg1c08Pairs[i + 1] = 12021;
    }
    t.intraShapeA = ByColumn<int32_t>{0, 7, 3, 0}.of(c);
    t.intraShape16x16 = ByColumn<int32_t>{13, 7, 0, 15}.of(c);
    t.intraShape8x8 = ByColumn<int32_t>{109, 7, 0, 0}.of(c);
    t.meSplitMode = 3;
    const uint8_t qpAdjust[4] = {1, 1, 2, 1};
    Fill(t.qpAdjustMode, qpAdjust);
    t.qpMaxDelta = hevc ? 5 : 3;
    t.qpMinDelta = hevc ? 5 : 2;
    t.ppMode2810 = ByColumn<uint8_t>{15, 15, 0, 1}.of(c);
    t.dynDownscaleEnable = 1;
    t.rotationSetting = 1;
    t.ppFlag2818 = image ? 1 : 0;
    t.cscColourSpace = 1;
    // The cast is needed because a conditional with a runtime test is an int, which a braced
    // uint16_t list refuses as narrowing. Image ends its second range at 259, the others at 255.
    const uint16_t ranges[4] = {0, 255, 0, static_cast<uint16_t>(image ? 259 : 255)};
    Fill(t.ppReg2838, ranges);
    t.streamingOff = 1;
    t.sliceInfoNeeded = image ? 1 : 0;
    // Sixteen pairs, each (2, 1) for HEVC. The other columns get zeros written explicitly, so
    // nothing from an earlier fill remains.
    for (uint32_t i = 0; i < 32; i += 2) {
        t.saoGroups[i] = hevc ? 2 : 0;
        t.saoGroups[i + 1] = hevc ? 1 : 0;
    }
    t.reg2404Field = image ? 1 : 2;
    const uint32_t reg2430[4][5] = {{0, 0, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 0, 0, 1, 1}, {0, 0, 1, 1, 1}};
    Fill(t.reg2430Flags, reg2430[static_cast<int>(c)]);
    const uint32_t reg2430Hevc[3] = {1, 4, 6};
    // Stored for HEVC only; in the other columns these three words are not written at all.
    if (hevc) {
        Fill(t.reg2430Hevc, reg2430Hevc);
    }
    const uint32_t reg2434[4][6] = {
        {1, 0, 3, 0, 5, 0}, {0, 8, 15, 15, 8, 0}, {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
    Fill(t.reg2434Fields, reg2434[static_cast<int>(c)]);
    const uint32_t reg2438[4][5] = {{2, 2, 2, 2, 2}, {2, 2, 2, 2, 2}, {3, 3, 3, 3, 3}, {0, 0, 3, 3, 3}};
    Fill(t.reg2438Limits, reg2438[static_cast<int>(c)]);
    t.reg2438A = vp8 ? 3 : 0;
    t.reg2438B = vp8 ? 3 : 0;
    // Each row gets its eight starting bytes at offset row * QUARN_VENC_REG2448_ROW; bytes of a
    // row beyond those eight are not touched.
    for (uint32_t row = 0; row < QUARN_VENC_REG2448_ROWS; ++row) {
        std::memcpy(&t.reg2448Table[row * QUARN_VENC_REG2448_ROW],
                    image ? kReg2448RowStartImage : kReg2448RowStart, sizeof kReg2448RowStart);
    }
    t.reg241cHiOverride = image ? 65535 : 0;
    t.reg241cLoOverride = image ? 65535 : 0;
    t.temporalMvpEnable = image ? 0 : 1;
    const uint32_t intraBias[4][12] = {{117, 15, 0, 0, 100, 20, 0, 0, 100, 20, 0, 0},
                                       {0, 1, 5, 10, 5, 20, 40, 50, 5, 20, 40, 50},
                                       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                       {127, 15, 0, 0, 127, 40, 10, 0, 127, 40, 10, 0}};
    Fill(t.intraBias, intraBias[static_cast<int>(c)]);
    const uint32_t reg1864[9] = {0, 4, 16, 0, 4, 16, 0, 4, 16};
    if (hevc) {
        Fill(t.reg1864Fields, reg1864);
    }
    t.reg1844Count = hevc ? 4 : 0;
    t.reg1844Mask = vp8 ? 0 : 0x3FFFFFF;
    t.maxNumMergeCand = hevc ? 3 : 5;
    // An identity table: entry 0 holds 0, entry 17 holds 17.
    for (uint32_t i = 0; i < 18; ++i) {
        t.reg1848Fields[i] = i;
    }
    t.reg1840Select = vp8 ? 0 : 1;
    // HEVC and image share the second row, which differs from the H.264 and VP8 row only in its
    // third value, -1 instead of 0.
    const int32_t reg1854[2][5] = {{0, 0, 0, 0, -1}, {0, 0, -1, 0, -1}};
    Fill(t.reg1854Fields, reg1854[hevc || image ? 1 : 0]);
    const uint32_t reg185c[4][5] = {{5, 3, 1, 0, 0}, {1, 4, 1, 4, 1}, {0, 0, 0, 0, 0}, {5, 3, 1, 5, 3}};
    Fill(t.reg185cFields, reg185c[static_cast<int>(c)]);
    const uint32_t reg1858[8] = {4, 3, 0, 4, 3, 0, 4, 0};
    const uint32_t reg182c[6] = {6, 3, 2, 6, 3, 2};
    if (hevc) {
        Fill(t.reg1858Fields, reg1858);
        Fill(t.reg182cFields, reg182c);
    }
    const uint32_t reg1830[4][6] = {
        {4, 4, 4, 4, 4, 4}, {6, 3, 2, 6, 3, 2}, {0, 0, 0, 0, 0, 0}, {4, 4, 4, 4, 4, 4}};
    Fill(t.reg1830Fields, reg1830[static_cast<int>(c)]);
    const int8_t reg1868[4][5] = {{0, 0, -4, 8, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, -4, 4}};
    Fill(t.reg1868Fields, reg1868[static_cast<int>(c)]);
    const uint8_t vp8Reg1838[10] = {1, 2, 3, 5, 5, 5, 4, 5, 5, 6};
    const uint8_t reg183c[4] = {5, 1, 3, 3};
    if (vp8) {
        Fill(t.vp8Reg1838Fields, vp8Reg1838);
        Fill(t.reg183cFields, reg183c);
    }
    const uint8_t reg1844Flags[4][5] = {{1, 1, 1, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 1}};
    Fill(t.reg1844Flags, reg1844Flags[static_cast<int>(c)]);
    t.reg1828Flag = image ? 1 : 0;
    t.vp8GoldenRefresh = vp8 ? 1 : 0;
    t.vp8Rege2cValue = 255;
    t.idmdDisable = image ? 1 : 0;
    t.reg2500Hi = image || vp8 ? 0 : 220;
    t.reg2500Lo = ByColumn<uint16_t>{230, 210, 0, 0}.of(c);
    const uint32_t memPolicy[5] = {0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0xAAAAAAAAu, 0};
    Fill(t.memPolicy, memPolicy);
    t.narrowSearch = vp8 ? 1 : 0;
}

// The host's starting profile, level, rate and QPs, by column.
struct CodecDefaults {
    uint32_t profile, level, targetBitrate;
    uint16_t initQp[3];
    uint8_t cabac;
};

// One entry per column in ByColumn's member order, so swapping two lines would hand a codec the
// other's start values. HEVC video starts at 30,000,000 and the image column at 400,000. The three
// QPs go to I, P and B in that order.
constexpr ByColumn<CodecDefaults> kCodecDefaults = {
    {4, 0x4000, 5000000, {22, 23, 24}, 1},
    {0, 0, 30000000, {22, 23, 24}, 0},
    {0, 0, 400000, {28, 29, 30}, 0},
    {1, 5, 1000000, {18, 19, 20}, 1},
};

} // namespace

// Overwrites the settings with the start values of the column, then fills the tuning block inside
// them. It does not store the codec or the QP limits; QuarnVencSetDefaults adds those afterwards,
// so a caller that uses this function alone must set them itself.
void QuarnVencSetHostDefaults(VencHostSettings* h, uint32_t codec, uint32_t imageMode,
                              uint32_t /*gridEnable*/) {
    const Column c = ColumnOf(codec, imageMode);
    const CodecDefaults d = kCodecDefaults.of(c);
    h->profile = d.profile;
    h->level = d.level;
    h->tier = 1;
    const bool earlyStep = QuarnHwIsStep266() || QuarnHwIsStep522();
    // Zero for image sessions on any hardware and for any session on steps 266 and 522; one
    // otherwise. Step 1034 counts only in the bank bit test below.
    h->coreSelect = c == Column::Image || earlyStep ? 0 : 1;
    h->inputWidth = 1280;
    h->inputHeight = 720;
    h->outputWidth = 1280;
    h->outputHeight = 720;
    h->inputKprs = 1;
    h->gopLength = 32;
    h->tileWidth = 0;
    h->tileHeight = 0;
    const bool lowBankBit = QuarnHwIsStep1034() || QuarnHwIsStep266() || QuarnHwIsStep522();
    // Entry 6 is the highest bank bit: 14 on steps 1034, 266 and 522, 15 elsewhere. Entries 4 and
    // 7 start at 0 and are the ones the MAL override rewrites. Entry 3 is 0 only for image.
    const uint8_t kprs[8] = {1,
                             1,
                             1,
                             static_cast<uint8_t>(c == Column::Image ? 0 : 1),
                             0,
                             1,
                             static_cast<uint8_t>(lowBankBit ? 14 : 15),
                             0};
    Fill(h->kprsConfig, kprs);
    h->rcFrameMode = 0;
    h->rcType = 0;
    h->targetBitrate = d.targetBitrate;
    h->initQpI = d.initQp[0];
    h->initQpP = d.initQp[1];
    h->initQpB = d.initQp[2];
    h->multiSliceMode = 0;
    h->sliceSize = 0;
    h->hostMultiSliceMode = 0;
    h->hostSliceSize = 0;
    h->adaptiveB = 0;
    h->bFrames = 0;
    h->hier_b_max_num_layers = 0;
    h->gopVariant = 0;
    h->deblockAlpha = 0;
    h->deblockBeta = 0;
    h->cabacEnable = d.cabac;
    h->vp8Version = 0;
    h->auxCodingFlagA = 0;
    h->auxCodingFlagB = 0;
    h->pipelineMode = 2;
    // Derived from the column and not copied from the argument: HEVC with imageMode 1 stores 2,
    // while H.264 with imageMode 1 stores 0.
    h->imageMode = c == Column::Image ? 2 : 0;
    h->pipelineExtra = 1;
    h->pipelineAux = 1;
    h->inputBitDepth10 = 0;
    h->bitDepth10 = 0;
    h->ltrCount = 0;
    h->ltrAux = 0;
    h->perfClassNormal = 0;
    h->lowLatency = 0;
    SetTuningDefaults(h->tuning, c);

    // The platform's override record is set by a system property that this image does not have yet.
    const VencKprsOverride none = {0, 0, 0};
    // Has to follow the kprsConfig fill above, which would otherwise wipe out an override. With
    // flags 0 neither branch is taken.
    QuarnVencApplyKprsOverride(h, none);
}

// The two flag bits act independently. With flags 6, highestBankBit 15 and malValue 0, entry 6
// becomes 15, entry 7 becomes 0 and entry 4 becomes 1. Only the low byte of each value is kept.
void QuarnVencApplyKprsOverride(VencHostSettings* h, const VencKprsOverride& override) {
    if ((override.flags & 4u) != 0) {
        h->kprsConfig[6] = static_cast<uint8_t>(override.highestBankBit);
        QuarnDiag_Printf(QUARN_DBG_LOW, "KPRS Override: highest bank bit set to %u.\n",
                         static_cast<unsigned>(h->kprsConfig[6]));
    }
    // Besides the MAL value this turns on entry 4, the level 1 bank swizzle, even when malValue is
    // 0. The log reports 32 bits for 0 and 64 for anything else.
    if ((override.flags & 2u) != 0) {
        h->kprsConfig[7] = static_cast<uint8_t>(override.malValue);
        h->kprsConfig[4] = 1;
        QuarnDiag_Printf(QUARN_DBG_LOW, "KPRS Override: MAL size set to %u-bit. bnk_swiz_lvl_1_en %d\n",
                         h->kprsConfig[7] == 0 ? 32u : 64u, 1);
    }
}

// Reads imageMode and heicGridEnable from the session's shared parameters to pick the column, so
// both must hold their final values before the call. The host settings come first, then the
// session fields, and last the dynamic configuration, property state and extradata headers.
void QuarnVencSetDefaults(QuarnVencSession* s, uint32_t codec) {
    VencHostSettings* h = &s->settings;
    VencSharedParam* p = &s->param;
    QuarnVencSetHostDefaults(h, codec, p->imageMode, p->heicGridEnable);

    s->nPriorityGroup = 0;
    s->nOutputBufsHeld = 0;
    QuarnVencClearInternalBuffers(s);
    s->nFlushType = 0;
    s->bVppsgAcked = 0;
    s->bVspapAcked = 0;
    s->bReorderAcked = 0;
    s->eState = QUARN_VENC_STATE_LOADED;
    s->bSecure = 0;
    s->pHostDriver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
    p->hwVersion = QuarnHwGetVersion();
    // The codec is kept twice, in the shared parameters and in the host settings, and the two are
    // set together here so that they agree.
    p->codec = codec;
    h->codec = codec;

    h->power_perf_mode = 2;
    h->lowLatency = 0;
    h->layerBitrateGiven = 0;
    h->transform8x8Set = 0;
    h->roiQpExtradata = 0;
    h->work_mode = 0;
    h->host_enable_dual_core_encoding = 0;
    h->hostLevel = 0;
    h->hostSliceDeliveryMode = 0;
    h->hostBFrames = 0;
    h->hier_p_max_num_layers = 0;
    h->hostHierPEnable = 0;
    h->hostLowLatency = 0;
    h->aspectRatioWidth = 0;
    h->aspectRatioHeight = 0;
    h->vuiRestrictDefault = 1;
    h->vuiTimingEnable = 0;
    h->vuiFixedFrameRate = 0;
    h->vuiTimeScale = 0;
    h->chroma_loc_info = 255;
    h->extradataSliceInfo = 0;
    h->extradataLtrInfo = 0;
    h->extradataFrameQp = 0;
    h->extradataDebugInfo = 0;
    h->extradataIndexA = 0;
    h->extradataIndexB = 0;
    h->extradataMetadata = 0;
    h->yuvStatExtradata = 0;
    h->s3dFramePacking = 0;
    h->sendOutputForSkipped = 1;
    h->mbi_dumping_extra_mode = 0x10;
    h->timingWindow = 2000;
    h->intraRefreshMode = 0;
    h->intraRefreshMbs = 0;
    h->realtime = 1;
    h->priority = 20;
    h->hostPicOrderCntType = 2;
    h->generateAud = 0;
    h->iframeSize = 1;
    h->nalLengthPrefix = 0;
    h->heicGridEnable = 0;
    h->layer_wise_rc_enable = 0xFF;

    h->minQpI = 0;
    h->minQpP = 0;
    h->minQpB = 0;
    // The top of each codec's quantizer scale: VP8 indices run from 0 to 127, H.264 and 8-bit HEVC
    // from 0 to 51. Image sessions are HEVC and get 51 too.
    const uint8_t maxQp = codec == QUARN_VENC_CODEC_VP8 ? 127 : 51;
    h->maxQpI = maxQp;
    h->maxQpP = maxQp;
    h->maxQpB = maxQp;

    // Creates a mutex and four queues, so each call needs a matching QuarnVencDynCfgDestroy;
    // running it again on a live session would overwrite the handle of the mutex in use.
    QuarnVencDynCfgCreate(&s->dynCfg);
    QuarnVencInitPropertyState(s);
    QuarnVencInitExtradataHeaders(p);
    s->nLastTimestamp = 0;
    s->bEosSeen = 1;
}

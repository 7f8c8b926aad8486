// The configuration check of the hardware layer, run when a session loads its resources: every list the
// layer will build for the configuration must fit its buffer, every on-chip layout its memory, and the
// configuration must be one the layer can program at all. A configuration that fails is refused there,
// so that no frame later stops the firmware on it.
#include "quarn_venc_commands.h"
#include "quarn_venc_hal_internal.h"

using namespace quarn_venc_hal;

namespace {

constexpr uint32_t kPropFrameSize = 0x1001;
constexpr uint32_t kPropRawConfig = 0x2005012;
constexpr uint32_t kPropMultiSlice = 0x200500e;
constexpr uint32_t kMaxPcmDepth = 8;

constexpr VencRefusal kNone = {0, 0};

// The frame kinds whose lists differ: I, P with one and with two references, B.
struct FrameKind {
    uint8_t type;
    uint8_t l0;
    uint8_t l1;
};
constexpr FrameKind kKinds[4] = {{QUARN_VENC_FRAME_I, 0, 0},
                                 {QUARN_VENC_FRAME_P, 1, 0},
                                 {QUARN_VENC_FRAME_P, 2, 0},
                                 {QUARN_VENC_FRAME_B, 1, 1}};

// Builds one list in counting mode: whether it fits capacity pairs and the hardware's limits.
template <typename Build> bool Fits(uint32_t capacity, Build build) {
    bool failed = false;
    QuarnVencCmdList list = QuarnVencCmdListCounting(capacity);
    build(&list, &failed);
    return !failed && list.overflow == 0;
}

} // namespace

VencRefusal QuarnVencHalCheckLoadable(const QuarnVencSession* session) {
    auto* s = const_cast<QuarnVencSession*>(session);
    const VencSharedParam& p = s->param;
    const VencTuning& t = *p.tuning;
    if (p.imageMode != 0 &&
        (p.cropWidth != p.outputWidth || p.cropHeight != p.outputHeight || (t.rotateCode & 1) != 0)) {
        return {QUARN_VENC_ERR_UNSUPPORTED, kPropFrameSize};
    }
    if (p.codec == QUARN_VENC_CODEC_HEVC && t.pcmEnabled != 0 &&
        (t.pcmBitDepthLuma < 1 || t.pcmBitDepthLuma > kMaxPcmDepth || t.pcmBitDepthChroma < 1 ||
         t.pcmBitDepthChroma > kMaxPcmDepth)) {
        return {QUARN_VENC_ERR_UNSUPPORTED, kPropRawConfig};
    }
    const uint32_t framePairs = p.frameCmdListSize / sizeof(QuarnVencCmdPair);
    const uint32_t ppPairs = p.ppCmdListSize / sizeof(QuarnVencCmdPair);
    const VencRefusal tooBig = {QUARN_VENC_ERR_UNSUPPORTED,
                                p.tilesEnable != 0 ? kPropMultiSlice : kPropRawConfig};
    for (bool mode2 : {false, true}) {
        // A still image's passes are programmed by the multi-pass lists alone: it has no pre-processing pool.
        if (mode2 != (p.pipelineMode == 2) || p.imageMode != 0) {
            continue;
        }
        VencFrameDecision none{};
        const Records r(s, &none, nullptr);
        if (!Fits(ppPairs,
                  [&](QuarnVencCmdList* list, bool*) { (void)QuarnVencStaticPpList(r, list, mode2); })) {
            return tooBig;
        }
    }
    for (const FrameKind& kind : kKinds) {
        // Only the frame kinds the configuration can produce: P frames with two references need two
        // default list-0 references or long-term references, B frames need B frames.
        if ((kind.l0 == 2 && p.numRefIdxL0Default < 2 && p.ltrMode == 0) ||
            (kind.type == QUARN_VENC_FRAME_B && p.bFrames == 0)) {
            continue;
        }
        VencFrameDecision d{};
        d.frame_type = kind.type;
        d.num_ref_idx_l0 = kind.l0;
        d.num_ref_idx_l1 = kind.l1;
        d.num_ref_idx_active = kind.l0;
        bool failed = false;
        const Records r(s, &d, &failed);
        if (p.imageMode == 0) {
            if (!Fits(framePairs, [&](QuarnVencCmdList* list, bool* f) {
                    (void)QuarnVencSessionLevelList(r, list);
                    *f = failed;
                })) {
                return tooBig;
            }
            if (!Fits(ppPairs, [&](QuarnVencCmdList* list, bool*) {
                    (void)QuarnVencFramePpList(r, list, &d, 0, p.pipelineMode == 2);
                })) {
                return tooBig;
            }
            for (uint32_t job = QUARN_VENC_JOB_ORDINARY; job <= QUARN_VENC_JOB_SECOND; ++job) {
                if (job != QUARN_VENC_JOB_ORDINARY && p.vpssDsRotation == 0) {
                    continue;
                }
                d.framePass = job == QUARN_VENC_JOB_SECOND ? 1 : 0;
                if (!QuarnVencReg38dc(r, job).ok) {
                    return {QUARN_VENC_ERR_UNSUPPORTED, kPropFrameSize};
                }
            }
            d.framePass = 0;
            if (t.streamOnlyFrame != 0 || p.vpssDsRotation != 0) {
                // The stream job's memory list needs an input; the check counts with a stand-in.
                VencInputFrame input{};
                input.inputAddr = 0x100;
                d.inputDesc = &input;
                if (!Fits(framePairs, [&](QuarnVencCmdList* list, bool* f) {
                        (void)QuarnVencStreamScalerList(r, list);
                        (void)QuarnVencStreamMemoryList(r, list);
                        *f = failed;
                    })) {
                    return tooBig;
                }
                d.inputDesc = nullptr;
            }
        } else {
            uint32_t passes = 0;
            const uint8_t* schedule =
                QuarnVencHalGetPassTable(static_cast<int8_t>(p.imageMode), kind.type, &passes);
            for (uint32_t i = 0; i < passes && schedule != nullptr; ++i) {
                if (!QuarnVencPassLayoutFits(p, schedule[i], kind.l1)) {
                    return {QUARN_VENC_ERR_UNSUPPORTED, kPropFrameSize};
                }
            }
        }
    }
    return kNone;
}

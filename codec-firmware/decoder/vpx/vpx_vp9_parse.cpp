/*
 * Reads a VP9 frame header through the header engine and completes the frame record from it. The
 * entry point hands the frame to one of four handlers (show-existing, key, intra-only, inter),
 * which settle its size and its three references. The size is then weighed against the session's
 * buffers, which may raise a sequence change and move the session to the new size. Colour, bit
 * depth and last-frame state live in the decoder and pass from frame to frame, so headers must be
 * parsed in stream order and the old values read before they are replaced.
 */
#include "vpx_vp9_parse.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "vpx_fwd_path.h"
#include "vpx_seq_decision.h"

namespace {

constexpr const char* kSource = "vpx_vp9_parse";
constexpr uint32_t kColourSpaceRgb = 7;
constexpr uint32_t kColourSpaceBt601 = 1;
constexpr uint32_t kProfileLevel = 0x200;
constexpr uint32_t kTenBitCode = 2;
constexpr uint32_t kAllSlots = 0xFF;

// The mask keeps the index within the eight slots; an empty slot, address 0, gives null, which
// callers must handle.
const VpxFrameInfo* SlotFrame(const VpxDecoder* d, uint32_t slot) {
    const uint32_t address = d->vp9Slots.frame[slot & 7u];
    return address != 0 ? vpxDec_FrameAt(address) : nullptr;
}

bool AnySlotHeld(const VpxDecoder* d) {
    for (uint32_t address : d->vp9Slots.frame) {
        if (address != 0) {
            return true;
        }
    }
    return false;
}

// A frame that is not an inter frame reads the bin buffer in two-stage mode whatever came before.
void UpdateBinRequirement(VpxDecoder* d) {
    QuarnDiag_Printf(QUARN_DBG_LOW, "Mode is %d \n", static_cast<int>(d->twoStage));
    if (d->twoStage != 0) {
        d->base->internalRequired[kVDecScratch] = 1;
    }
}

// Key and intra-only frames: 10-bit content from profile 2 on; a change of depth within a stream is a
// new sequence that needs new buffers.
void BitDepth(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t code = f->vp9.profileHigh != 0 ? kTenBitCode : 0u;
    // While streamStart is set the depth is only recorded, so the first depth of a stream does not
    // count as a change.
    if (code != d->bitDepthCode && base->streamStart == 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Bitdepth changed from %d to %d", static_cast<int>(d->bitDepthCode),
                         static_cast<int>(code));
        // Written directly and ahead of the size decision; Raise then leaves this 3 in place
        // whatever the size alone would have given.
        base->seqChangeState = 3;
    }
    d->bitDepthCode = code;
}

bool ColourConfig(VpxDecoder* d, const Vp9FrameHeader& h) {
    // Refused before the decoder's colour state is touched, so the values of earlier frames
    // survive a rejected header.
    if (h.colorSpace == kColourSpaceRgb) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): RGB not supported in profile 0", __func__, __LINE__);
        return false;
    }
    d->colorSpace = h.colorSpace;
    d->colorRange = h.colorRange;
    d->reservedBit = h.reservedBit;
    // 4:2:0 is stored whatever subsampling the header holds; CommonEnd copies these two back into
    // the frame's header.
    d->subsamplingX = 1;
    d->subsamplingY = 1;
    return true;
}

// Must run once the frame size is final, because without an explicit render size it copies the
// width and height as they stand.
void RenderSize(Vp9FrameHeader& h) {
    if (h.renderAndFrameSizeDifferent == 0) {
        h.renderWidth = h.width;
        h.renderHeight = h.height;
    }
}

// Needs the three reference addresses and the header's final size, since each address is followed
// without a null check. A reference to the frame itself is measured by the header size, so both
// sides of the ratio are equal and the scale is one to one.
void ScaleFactors(VpxFrameInfo* f) {
    for (uint32_t r = 0; r < 3; ++r) {
        const VpxFrameInfo* ref = vpxDec_FrameAt(f->refFrame[r]);
        const uint32_t rw = ref == f ? f->vp9.width : ref->width;
        const uint32_t rh = ref == f ? f->vp9.height : ref->height;
        vpxDecVP9ScaleFactors(&f->scaleX[r], &f->scaleY[r], rw, rh, f->vp9.width, f->vp9.height);
    }
}

void AllReferencesSelf(VpxFrameInfo* f) {
    const uint32_t self = vpxDec_FrameAddress(f);
    for (uint32_t& ref : f->refFrame) {
        ref = self;
    }
}

// A state the decision raised; an insufficient state already raised (a bit-depth change) stays.
void Raise(QuarnVideoDecoder* base, uint32_t state) {
    // A decision of 0 does not clear a state raised earlier for the same frame.
    if (state != 0 && base->seqChangeState != 3) {
        base->seqChangeState = static_cast<uint8_t>(state);
    }
}

// Inter, intra-only and show-existing frames: a larger frame, or too few outputs, needs new buffers (the
// references kept unless the output count itself is short); a smaller one decodes in place unless the host
// asked to hear of it.
void InterSequenceDecision(VpxDecoder* d, uint32_t w, uint32_t h, bool showExisting) {
    QuarnVideoDecoder* base = d->base;
    // The facts must be gathered before vpxDec_SetVp9SessionSize below replaces the session sizes
    // they are compared with.
    VpxSeqFacts facts = vpxDec_SessionSeqFacts(d, w, h, false);
    if (showExisting) {
        // With the report off, a smaller shown frame can no longer give state 2: with the buffers
        // in place it gives 0 and smallerInPlace.
        facts.smallerFrameReport = false;
    }
    const VpxSeqDecision decision = vpxDec_SequenceDecision(facts);
    switch (decision.state) {
    case 3:
    case 4:
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         showExisting ? "VPx Decoder (INTER FRAME): Sequence changed,insufficient resources, "
                                        "Need to preserver references.\n"
                                      : "VPx Decoder (INTER FRAME): Sequence changed %d, insufficient "
                                        "resources.\n",
                         static_cast<int>(decision.state));
        break;
    case 2:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder: INTER_FRAME Sequence changed,sufficient resources\n");
        break;
    case 1:
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "VP9 Decoder: INTER_FRAME Sequence changed,sufficient resources For Init\n");
        break;
    default:
        if (decision.smallerInPlace) {
            QuarnDiag_Printf(QUARN_DBG_HIGH,
                             "VPx Decoder: INTER_FRAME Sequence changed,sufficient resources\n");
        }
        break;
    }
    Raise(base, decision.state);
    // Saved because vpxDec_SetVp9SessionSize overwrites the coded size as well as the exact one.
    const uint32_t codedWidth = base->width;
    const uint32_t codedHeight = base->height;
    vpxDec_SetVp9SessionSize(base, w, h);
    // States 0 and 1 put back only the coded size. For a 1280x720 frame shown in place in a
    // 1920x1080 session, frameWidth and widthMbs become 1280 and 80 while width returns to 1920,
    // the value later recorded as the frame's codedWidth.
    if (decision.state < 2) {
        // The session's buffers stay those of its coded size.
        base->width = codedWidth;
        base->height = codedHeight;
    }
    // Cleared only after the decision, which reports state 1 for a first frame of unchanged size.
    base->firstFrame = 0;
}

// Rewrites the header as that of an inter frame whose three references are all the shown frame,
// with neutral context and filter settings, so the later stages need no separate record layout. It
// cannot fail: an empty slot makes the frame its own reference at the session's coded size.
bool ShowExisting(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    Vp9FrameHeader& h = f->vp9;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VP9: Frame %d is Show Existing Frame. Frame id to show %d",
                     static_cast<int>(f->frameNumber), static_cast<int>(h.frameToShowMapIdx));
    const VpxFrameInfo* shown = SlotFrame(d, h.frameToShowMapIdx);
    const uint32_t ref =
        shown != nullptr ? d->vp9Slots.frame[h.frameToShowMapIdx & 7u] : vpxDec_FrameAddress(f);
    for (uint32_t& r : f->refFrame) {
        r = ref;
    }
    h.width = shown != nullptr ? shown->width : base->width;
    h.height = shown != nullptr ? shown->height : base->height;
    h.nonKey = 1;
    // No flag set makes vpxDecVP9RefreshRefs return without changing a slot, so showing a frame
    // leaves the references as they were.
    h.refreshFrameFlags = 0;
    h.showFrame = 1;
    h.errorResilientMode = 1;
    h.subsamplingX = 1;
    h.subsamplingY = 1;
    h.intraOnly = 0;
    h.resetFrameContext = 0;
    for (uint32_t r = 0; r < 3; ++r) {
        h.refFrameIdx[r] = h.frameToShowMapIdx;
        h.signBias[r] = 0;
        h.foundRef[r] = 0;
    }
    h.renderWidth = h.width;
    h.renderHeight = h.height;
    h.allowHighPrecisionMv = 0;
    h.isFilterSwitchable = 0;
    h.refreshFrameContext = 0;
    h.frameParallelDecodingMode = 1;
    h.frameContextIdx = 0;
    f->interpolationFilter = 0;
    // The record's size is set before the scale factors and the decision; the references have the
    // same size as the frame here, so the scale is one to one.
    f->width = h.width;
    f->height = h.height;
    ScaleFactors(f);
    // This path skips CommonEnd, so the last-frame state is read but not replaced: the next
    // decoded frame still compares itself with the last decoded one, not with the one shown here.
    f->prevNonKey = d->lastNonKey;
    f->sameSizeAsLast = h.width == d->lastWidth && h.height == d->lastHeight ? 1u : 0u;
    f->usePrevMvs = 0;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Show Existing frame W%d H%d", static_cast<int>(h.width),
                     static_cast<int>(h.height));
    InterSequenceDecision(d, h.width, h.height, true);
    return true;
}

bool KeyFrame(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    Vp9FrameHeader& h = f->vp9;
    // Comes before the size decision so that a depth change, state 3, outranks a milder result
    // from the size.
    BitDepth(d, f);
    if (!ColourConfig(d, h)) {
        return false;
    }
    // A key frame replaces every reference, so all eight slot bits are set here rather than taken
    // from the header.
    h.refreshFrameFlags = kAllSlots;
    RenderSize(h);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VP9 Header (KEY FRAME):Width=%d Height=%d", static_cast<int>(h.width),
                     static_cast<int>(h.height));
    UpdateBinRequirement(d);
    const VpxSeqDecision decision =
        vpxDec_SequenceDecision(vpxDec_SessionSeqFacts(d, h.width, h.height, true));
    if (decision.state == 3) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder: (KEY FRAME)Sequence changed,insufficient resources\n");
    } else if (decision.state == 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         base->firstFrame != 0
                             ? "VP9 Decoder: Sequence changed,sufficient resources For Init\n"
                             : "VPx Decoder: (KEY FRAME)Sequence changed,sufficient resources\n");
    }
    // The decision above compared against the old session size, so the new size is stored only
    // afterwards. Unlike InterSequenceDecision, the coded size is replaced for every state: a key
    // frame keeps no reference that depends on the old one.
    Raise(base, decision.state);
    base->firstFrame = 0;
    vpxDec_SetVp9SessionSize(base, h.width, h.height);
    f->width = h.width;
    f->height = h.height;
    // With no earlier frame to predict from, the frame names itself, which keeps the addresses
    // non-zero for the assertion in vpxDec_ParseVp9FrameHeader.
    AllReferencesSelf(f);
    return true;
}

bool IntraOnly(VpxDecoder* d, VpxFrameInfo* f) {
    Vp9FrameHeader& h = f->vp9;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VP9: Frame %d is Intra only Frame", static_cast<int>(f->frameNumber));
    BitDepth(d, f);
    // A profile 0 intra-only header carries no colour configuration, so BT.601 and 4:2:0 are
    // filled in; higher profiles carry one and go through ColourConfig.
    if (h.profileLow == 0 && h.profileHigh == 0) {
        d->colorSpace = kColourSpaceBt601;
        d->subsamplingX = 1;
        d->subsamplingY = 1;
    } else if (!ColourConfig(d, h)) {
        return false;
    }
    // CommonEnd copies this into prevNonKey, so an intra-only frame sees a non-key predecessor
    // even directly after a key frame.
    d->lastNonKey = 1;
    RenderSize(h);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VP9 Header (IntraOnly INTER FRAME):Width=%d Height=%d",
                     static_cast<int>(h.width), static_cast<int>(h.height));
    f->width = h.width;
    f->height = h.height;
    AllReferencesSelf(f);
    // No held slot means decoding begins at this frame without a key frame before it, so the bin
    // requirement that KeyFrame would have set is set here.
    if (!AnySlotHeld(d)) {
        UpdateBinRequirement(d);
    }
    return true;
}

// The values a frame takes when it has to stand in for a reference that no slot holds.
void SetupMissingRef(const VpxDecoder* d, VpxFrameInfo* f) {
    Vp9FrameHeader& h = f->vp9;
    // The session's coded size stands in here, but InterFrame settles the final size afterwards
    // from a found reference or from the header.
    h.width = d->base->width;
    h.height = d->base->height;
    h.nonKey = 1;
    h.errorResilientMode = 1;
    h.subsamplingX = 1;
    h.subsamplingY = 1;
    h.intraOnly = 0;
    h.resetFrameContext = 0;
    for (uint32_t r = 0; r < 3; ++r) {
        h.refFrameIdx[r] = 0;
        h.signBias[r] = 0;
        h.foundRef[r] = 0;
    }
    h.renderWidth = h.width;
    h.renderHeight = h.height;
    h.refreshFrameContext = 0;
    h.frameParallelDecodingMode = 1;
    h.frameContextIdx = 0;
    f->usePrevMvs = 0;
    // Also serves as the guard in InterFrame: the substitution is made once, however many
    // references are missing.
    f->concealment = 1;
}

// Resolves the three references first, then the frame size, then the scale factors, each step
// needing the one before. A missing reference does not fail the frame: it becomes the frame itself
// and marks it as concealment.
bool InterFrame(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    Vp9FrameHeader& h = f->vp9;
    QuarnDiag_Printf(QUARN_DBG_LOW, "Inter frame - refresh flag 0x%x - Ref Indices %d, %d, %d",
                     static_cast<unsigned>(h.refreshFrameFlags), static_cast<int>(h.refFrameIdx[0]),
                     static_cast<int>(h.refFrameIdx[1]), static_cast<int>(h.refFrameIdx[2]));
    const void* slots[VPX_VP9_SLOTS] = {};
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        slots[i] = d->vp9Slots.handle[i];
    }
    const uint32_t self = vpxDec_FrameAddress(f);
    // The reference word as the header gave it; a stand-in frame takes the missing reference's values.
    const Vp9FrameHeader given = h;
    for (uint32_t r = 0; r < 3; ++r) {
        const int32_t slot =
            vpxDec_Vp9ChooseReference(slots, given.refFrameIdx, static_cast<Vp9Reference>(r));
        if (slot >= 0) {
            f->refFrame[r] = d->vp9Slots.frame[slot];
        } else {
            f->refFrame[r] = self;
            if (f->concealment == 0) {
                SetupMissingRef(d, f);
            }
        }
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Ref 1 - 0x%x,  Ref 2 - 0x%x, Ref 3 - 0x%x, ",
                     static_cast<unsigned>(f->refFrame[0]), static_cast<unsigned>(f->refFrame[1]),
                     static_cast<unsigned>(f->refFrame[2]));
    // The first reference flagged as carrying the size wins: foundRef of 0, 1, 1 stops at 1, and
    // the size comes from the slot named by refFrameIdx[1].
    int32_t found = -1;
    for (uint32_t r = 0; r < 3 && found < 0; ++r) {
        if (given.foundRef[r] != 0) {
            found = static_cast<int32_t>(r);
        }
    }
    if (f->concealment == 0) {
        for (uint32_t r = 0; r < 3; ++r) {
            h.signBias[r] = given.signBias[r];
            h.foundRef[r] = given.foundRef[r];
        }
    }
    if (found >= 0) {
        const VpxFrameInfo* sized = SlotFrame(d, given.refFrameIdx[found]);
        if (sized != nullptr) {
            h.width = sized->width;
            h.height = sized->height;
        } else {
            QuarnDiag_Printf(QUARN_DBG_HIGH,
                             "Active Ref not found. Using current frame and baseDec frame size values");
            // The size source is gone, so this reference becomes the frame itself and the
            // session's coded size is used, which gives it a one to one scale.
            f->refFrame[found] = self;
            h.width = base->width;
            h.height = base->height;
        }
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         "VP9 Header (INTER FRAME - from active_ref_idx_enabled):Width=%d Height=%d",
                         static_cast<int>(h.width), static_cast<int>(h.height));
    } else {
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         "No active reference idx enabled, reading frame dimensions from stream");
        // Restored from the copy, because SetupMissingRef may have put the session's size in the
        // header.
        h.width = given.width;
        h.height = given.height;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "VP9 Header (INTER FRAME):Width=%d Height=%d",
                         static_cast<int>(h.width), static_cast<int>(h.height));
    }
    h.renderAndFrameSizeDifferent = given.renderAndFrameSizeDifferent;
    h.renderWidth = given.renderWidth;
    h.renderHeight = given.renderHeight;
    // Runs after the size is settled, so a frame without its own render size gets the size
    // inherited from its reference.
    RenderSize(h);
    d->allowHighPrecisionMv = h.allowHighPrecisionMv;
    f->width = h.width;
    f->height = h.height;
    ScaleFactors(f);
    return true;
}

// Every frame but a show-existing one: the context fields, the previous frame's state, the colour.
void CommonEnd(VpxDecoder* d, VpxFrameInfo* f) {
    Vp9FrameHeader& h = f->vp9;
    // Error-resilient frames must not depend on or update adaptive contexts, so both fields are
    // forced whatever the header engine returned.
    if (h.errorResilientMode != 0) {
        h.refreshFrameContext = 0;
        h.frameParallelDecodingMode = 1;
    }
    const uint32_t w = f->width;
    const uint32_t hh = f->height;
    // Compared before lastWidth and lastHeight are replaced below; afterwards the test would
    // always hold.
    f->sameSizeAsLast = w == d->lastWidth && hh == d->lastHeight ? 1u : 0u;
    // Previous motion vectors need a shown predecessor of equal size: after a hidden 1280x720
    // frame, a 1280x720 inter frame still gets 0.
    f->usePrevMvs =
        f->sameSizeAsLast != 0 && h.errorResilientMode == 0 && h.intraOnly == 0 && d->lastShowFrame != 0 ? 1u
                                                                                                         : 0u;
    if (h.nonKey == 0 || h.intraOnly != 0 || h.errorResilientMode != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VP8D: Key/Intra_only frame or Error resilient mode");
        for (uint32_t& bias : h.signBias) {
            bias = 0;
        }
    }
    f->colorSpace = d->colorSpace;
    f->colorRange = d->colorRange;
    h.subsamplingX = d->subsamplingX;
    h.subsamplingY = d->subsamplingY;
    h.reservedBit = d->reservedBit;
    d->lastWidth = w;
    d->lastHeight = hh;
    // The frame takes the previous values before the decoder's are overwritten with its own; the
    // order of these four lines matters.
    f->prevNonKey = d->lastNonKey;
    f->prevShowFrame = d->lastShowFrame;
    d->lastNonKey = h.nonKey;
    d->lastShowFrame = h.showFrame;
}

} // namespace

// For 1918x1078 the exact size is kept, the macroblocks are 120 x 68 and the coded size is
// 1920x1080. The plane layout is calculated last because it follows from the sizes set here.
void vpxDec_SetVp9SessionSize(QuarnVideoDecoder* session, uint32_t width, uint32_t height) {
    session->frameWidth = width;
    session->frameHeight = height;
    session->widthMbs = (width + 15) / 16;
    session->heightMbs = (height + 15) / 16;
    session->width = (width + 7) & ~7u;
    session->height = (height + 7) & ~7u;
    vDec_CalcPlaneLayout(session, VDEC_PORT_OUTPUT);
}

bool vpxDec_ParseVp9FrameHeader(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    Vp9FrameHeader& h = f->vp9;
    uint32_t bits = 0;
    if (!vpxDec_ReadVp9Header(&d->reader, &h, &bits)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): error in parsing CCE_DEC_RESULT", __func__, __LINE__);
        return false;
    }
    base->profile = h.profileHigh != 0 ? 4u : 1u;
    base->level = kProfileLevel;
    // Subsampling other than 4:2:0 sets the frame's error code, but parsing goes on and the record
    // is still completed.
    if (h.profileLow != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): 422/444 not supported", __func__, __LINE__);
        f->errorCode = VPX_ERROR_STREAM;
    }
    // Set before the handlers because ShowExisting replaces it with 0; the decoder's copy is taken
    // after them.
    f->interpolationFilter = vpxDec_Vp9InterpolationFilter(h.isFilterSwitchable, h.rawInterpolationFilter);
    bool parsed = false;
    // Tested first, since a show-existing header has most other fields replaced and its nonKey and
    // intraOnly are not to be relied on.
    if (h.showExistingFrame != 0) {
        parsed = ShowExisting(d, f);
    } else if (h.nonKey == 0) {
        parsed = KeyFrame(d, f);
    } else if (h.intraOnly != 0) {
        parsed = IntraOnly(d, f);
        if (parsed) {
            // IntraOnly and InterFrame only settle the frame's size, so the decision is made here;
            // KeyFrame and ShowExisting make their own.
            InterSequenceDecision(d, f->width, f->height, false);
        }
    } else {
        parsed = InterFrame(d, f);
        if (parsed) {
            InterSequenceDecision(d, f->width, f->height, false);
        }
    }
    // A rejected frame leaves before CommonEnd and the frame counter, so the last-frame state does
    // not take its size.
    if (!parsed) {
        return false;
    }
    d->interpolationFilter = f->interpolationFilter;
    if (h.showExistingFrame == 0) {
        CommonEnd(d, f);
    }
    QUARN_ASSERT(f->refFrame[0] != 0 && f->refFrame[1] != 0 && f->refFrame[2] != 0, kSource);
    f->keyFrame = h.nonKey == 0 ? 1u : 0u;
    f->showFrame = h.showFrame;
    f->bitDepthCode = d->bitDepthCode;
    // Read after the sequence decision, so a smaller frame decoded in place records the larger
    // coded size of the buffers it lies in.
    f->codedWidth = base->width;
    f->codedHeight = base->height;
    ++d->frameCounter;
    // The number is assigned only here, so messages printed by the handlers above show what the
    // record held before.
    f->frameNumber = d->frameCounter;
    QuarnDiag_Printf(
        QUARN_DBG_HIGH, "PARSED Frame%d: KEY_FRAME=%d W=%d H=%d SEF=%d bShowFrame=%d intra_only=%d",
        static_cast<int>(f->frameNumber), static_cast<int>(f->keyFrame), static_cast<int>(f->width),
        static_cast<int>(f->height), static_cast<int>(h.showExistingFrame), static_cast<int>(h.showFrame),
        static_cast<int>(h.intraOnly));
    QuarnDiag_Printf(QUARN_DBG_HIGH,
                     "PARSED(cont..) Frame%d: frame_ctx_idx=%d erro_res=%d reset_fr_context=%d "
                     "refresh_frm_ctx=%d frame_id_to_show=%d",
                     static_cast<int>(f->frameNumber), static_cast<int>(h.frameContextIdx),
                     static_cast<int>(h.errorResilientMode), static_cast<int>(h.resetFrameContext),
                     static_cast<int>(h.refreshFrameContext),
                     h.showExistingFrame != 0 ? static_cast<int>(h.frameToShowMapIdx) : 9999);
    if (h.showFrame != 0) {
        // Advances by one 4:2:0 picture at eight bits: 1920x1080 adds 3,110,400 bytes. Hidden
        // frames add nothing.
        d->yuvOffset += f->width * f->height * 3 / 2;
        QuarnDiag_Printf(QUARN_DBG_LOW, "YUV offset Frame #%d = 0x%x", static_cast<int>(f->frameNumber),
                         static_cast<unsigned>(d->yuvOffset));
    }
    if (h.showExistingFrame == 0) {
        if (bits == 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "VPxDec ParseHdr:BitCount is 0");
        } else {
            // The header's end is kept as whole bytes and leftover bits: 131 bits give a length of
            // 16 and a remainder of 3.
            f->headerLength = bits / 8;
            f->headerBitRemainder = bits % 8;
        }
    }
    return true;
}

#include "vpx_engine_steps.h"

#include <initializer_list>

#include "h264_hw_prog.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_sys.h"
#include "vpx_frame_info.h"
#include "vpx_prob_buffers.h"
#include "vpx_refs.h"
#include "vpx_vp9_slots.h"

namespace {

constexpr const char* kSource = "vpx_engine_steps";
constexpr uint32_t kGoOn = 0;
constexpr uint32_t kStop = 1;
constexpr uint32_t kVp8Standard = 7;
constexpr uint32_t kVp9Standard = 8;
constexpr uint32_t kSdeWatchdogBase = 72000000;
constexpr uint32_t kVppWatchdogBase = 10000000;
constexpr uint32_t kVppWatchdogPerMb = 5520;
// The concealment colour of 8-bit content (mid grey in the engine's colour format), and the bit that
// makes the pixel engine paint it.
constexpr uint32_t kConcealColour = 0x8020080;
constexpr uint32_t kPaintColour = 1u << 31;

uint32_t Reg(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

void ToReorder(VpxDecoder* d, VpxFrameInfo* f) {
    vpxDec_Push(&d->reorderQueue, f, "%s(%d): HW Driver: Reorder TaskQ is full\n");
    vDec_Wake(d->base, kVDecStepReverse);
}

void ToPixel(VpxDecoder* d, VpxFrameInfo* f) {
    vpxDec_Push(&d->vppQueue, f, "%s(%d): vpxDecoder: VPP TaskQ is full\n");
    vDec_Wake(d->base, kVDecStepPixel);
}

// The stream-engine configuration word: the codec's standard code, the non-key flag, and direct mode.
uint32_t StreamConfig(const VpxDecoder* d, const VpxFrameInfo* f) {
    const bool vp9 = vpxDec_IsVp9(d);
    uint32_t word = vp9 ? kVp9Standard : kVp8Standard;
    word |= (f->keyFrame != 0 ? 0u : 1u) << 6;
    word |= 1u << 14;
    if (vp9) {
        word |= f->vp9.profileLow << 23 | f->vp9.profileHigh << 24;
    }
    if (f->twoStage == 0) {
        word |= 1u << 30;
    }
    return word;
}

// The registers both stages share: the configuration, the frame size, and the input window.
void ProgramStream(const VpxDecoder* d, const VpxFrameInfo* f) {
    const uint32_t core = d->base->coreIndex;
    hal_reg_write(Reg(core, 0xC00), StreamConfig(d, f));
    const uint32_t width8 = (f->codedWidth + 7) & ~7u;
    const uint32_t height8 = (f->codedHeight + 7) & ~7u;
    hal_reg_write(Reg(core, 0xC04), height8 | width8 << 16);
    hal_reg_write(Reg(core, 0xD64), 0);
    QUARN_ASSERT(f->filledLength != 0 && f->dataStart != 0, kSource);
    // The window ends at the host buffer's end rounded up to 256, never past it by more.
    const uint32_t base = f->dataStart & ~0xFFu;
    const uint64_t end = (uint64_t{f->input.packetBuffer} + f->input.allocLength + 0xFF) & ~uint64_t{0xFF};
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1061, base, static_cast<uint32_t>(end - base));
    if (f->prob != nullptr) {
        // The engine writes the frame's probabilities into its own buffer and reads them from the context.
        uint32_t own = 0;
        VBUF_GetData(f->prob, &own);
        h264HWSetWindow(core, H264_WINDOWS_VSP, 0x31, own, VPX_PROB_WINDOW_SIZE);
        h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1041, f->probRead != 0 ? f->probRead : own,
                        VPX_PROB_WINDOW_SIZE);
    }
    hal_reg_write(Reg(core, 0xD68), f->filledLength);
    if (!vpxDec_IsVp9(d)) {
        hal_reg_write(Reg(core, 0xE30), f->vp8.firstPartSize);
        return;
    }
    const Vp9FrameHeader& h = f->vp9;
    hal_reg_write(Reg(core, 0xC1C), h.showExistingFrame != 0 ? 0x2000000u : 0u);
    hal_reg_write(Reg(core, 0xC38), f->headerBitRemainder);
    const uint32_t flags = (f->interpolationFilter & 7u) << 7 | h.allowHighPrecisionMv << 10 |
                           h.frameParallelDecodingMode << 11 | h.refreshFrameContext << 12 |
                           h.errorResilientMode << 13 | h.subsamplingX << 15 | h.subsamplingY << 16 |
                           h.intraOnly << 17 | f->prevNonKey << 18 | h.signBias[0] << 19 |
                           h.signBias[1] << 20 | h.signBias[2] << 21 | f->usePrevMvs << 24 |
                           (f->sameSizeAsLast != 0 ? 0u : 1u) << 25;
    hal_reg_write(Reg(core, 0xE20), flags);
}

uint32_t StreamStart(const VpxFrameInfo* f) {
    return (f->dataStart & 0xFFu) + f->headerLength + f->subFrameOffset;
}

// The output planes of the frame and the planes of its LAST, GOLDEN and ALTREF references: a key frame
// (or any frame in thumbnail mode) names its own; a reference without an output takes the first of the
// three that has one, else the frame's own.
void ProgramReferences(const VpxDecoder* d, const VpxFrameInfo* f) {
    const uint32_t core = d->base->coreIndex;
    const PlaneLayout& layout = d->base->layouts[0];
    h264HWSetWindow(core, H264_WINDOWS_VPP, 0x06, f->lumaAddress, layout.planeSize[kPlaneLuma]);
    h264HWSetWindow(core, H264_WINDOWS_VPP, 0x16, f->chromaAddress, layout.planeSize[kPlaneChroma]);
    const VpxFrameInfo* refs[3] = {f, f, f};
    if (vpxDec_IsVp9(d) && f->keyFrame == 0 && d->base->thumbnail == 0) {
        const VpxFrameInfo* fallback = nullptr;
        for (uint32_t i = 0; i < 3; ++i) {
            refs[i] = vpxDec_FrameAt(f->refFrame[i]);
            if (fallback == nullptr && refs[i]->lumaAddress != 0 && refs[i]->output != nullptr) {
                fallback = refs[i];
            }
        }
        for (const VpxFrameInfo*& ref : refs) {
            if (ref->lumaAddress == 0 || ref->output == nullptr) {
                ref = fallback != nullptr ? fallback : f;
            }
        }
    }
    static constexpr uint32_t kLumaIds[3] = {0x10A6, 0x11A6, 0x12A6};
    static constexpr const char* kNames[3] = {"vpxDec LAST pLuma = 0x%x, pChroma = 0x%x",
                                              "vpxDec GOLDEN pLuma = 0x%x, pChroma = 0x%x",
                                              "vpxDec ALTREF pLuma = 0x%x, pChroma = 0x%x"};
    for (uint32_t i = 0; i < 3; ++i) {
        QuarnDiag_Printf(QUARN_DBG_LOW, kNames[i], static_cast<unsigned>(refs[i]->lumaAddress),
                         static_cast<unsigned>(refs[i]->chromaAddress));
        h264HWSetWindow(core, H264_WINDOWS_VPP, kLumaIds[i], refs[i]->lumaAddress,
                        layout.planeSize[kPlaneLuma]);
        h264HWSetWindow(core, H264_WINDOWS_VPP, kLumaIds[i] + 0x10, refs[i]->chromaAddress,
                        layout.planeSize[kPlaneChroma]);
    }
}

// The pixel-engine registers; concealed frames are painted with the concealment colour.
void ProgramPixel(const VpxDecoder* d, const VpxFrameInfo* f) {
    const uint32_t core = d->base->coreIndex;
    const uint32_t config = StreamConfig(d, f);
    hal_reg_write(Reg(core, 0x1408), (config & ~0x4000u) | 0x100u);
    hal_reg_write(Reg(core, 0x1880), 0);
    if (vpxDec_IsVp9(d) && f->keyFrame == 0) {
        for (uint32_t i = 0; i < 3; ++i) {
            const VpxFrameInfo* ref = vpxDec_FrameAt(f->refFrame[i]);
            hal_reg_write(Reg(core, 0x1810 + 4 * i), ref->width | ref->height << 16);
            hal_reg_write(Reg(core, 0x181C + 4 * i), (static_cast<uint32_t>(f->scaleX[i]) & 0xFFFFu) |
                                                         static_cast<uint32_t>(f->scaleY[i]) << 16);
        }
    }
    ProgramReferences(d, f);
    if (f->concealment != 0 && f->vp9.showExistingFrame == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Painting YUV To %x", kConcealColour);
        hal_reg_write(Reg(core, 0x1880), kConcealColour | kPaintColour);
    }
}

// 2 for a key frame with errors in at least three quarters of its macroblocks; 1 for an inter frame in
// thumbnail mode or without any reference (which is then corrupt); otherwise 0.
uint32_t ConcealmentType(const VpxDecoder* d, VpxFrameInfo* f) {
    const QuarnVideoDecoder* base = d->base;
    if (f->keyFrame != 0 || f->vp9.showExistingFrame != 0) {
        if (f->vp9.showExistingFrame != 0) {
            return 0;
        }
        const uint32_t mbs = base->widthMbs * base->heightMbs;
        if (mbs != 0 && uint64_t{f->errorMbs} * 4 >= uint64_t{mbs} * 3) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Post Concealing I frame", __func__, __LINE__);
            return 2;
        }
        return 0;
    }
    if (base->thumbnail != 0) {
        return 1;
    }
    // A VP9 frame whose header found no reference stands in for it and was given type 1 there; references
    // whose buffers went back to the host leave nothing to predict from either.
    const bool noReferences =
        vpxDec_IsVp9(d)
            ? f->concealment == 1 || (f->vp9.intraOnly == 0 && !vpxDec_Vp9ReferencesHavePixels(f))
            : d->vp8Slots.last == nullptr && d->vp8Slots.golden == nullptr && d->vp8Slots.altref == nullptr;
    if (noReferences) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VPx - Concealing frame. P frame with no Refs", __func__,
                         __LINE__);
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
        return 1;
    }
    return 0;
}

// Paints the frame's output with the concealment colour: one run of both engines.
void ColourConcealment(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    (void)QuarnSignal_Clear(base->corePixel20);
    ProgramPixel(d, f);
    ProgramStream(d, f);
    const uint32_t stream = f->filledLength * 96 + kSdeWatchdogBase;
    const uint32_t pixel = base->widthMbs * base->heightMbs * kVppWatchdogPerMb + kVppWatchdogBase;
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetVppWatchdog(core, stream > pixel ? stream : pixel);
    hal_reg_write(Reg(core, 0x1404), 1);
    hal_reg_write(Reg(core, 0xC30), StreamStart(f));
    (void)QuarnSys_IntFree();
    QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder-VPP: Waiting for VPP IRQ for frame %d",
                     static_cast<int>(f->frameNumber));
    (void)QuarnSignal_Wait(base->corePixel20);
    (void)QuarnSignal_Clear(base->corePixel20);
    if (QuarnCoreCtrl_VppWatchdogFired(core) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): VPP hang for frame #%d when trying to conceal error KEY Frame", __func__,
                         __LINE__, static_cast<int>(f->frameNumber));
        hal_reg_write(Reg(core, 0x410), 2);
        hal_reg_write(Reg(core, 0x1008), 0x3F);
    }
}

// The probabilities a VP8 frame leaves: refresh_entropy_probs comes with the stream engine's status.
void ReadProbabilities(VpxDecoder* d, VpxFrameInfo* f) {
    const uint32_t status = hal_reg_read(Reg(d->base->coreIndex, 0xDEC));
    vpxDec_ReadProbBuffer(d, f, (status & 0x100u) != 0);
}

// Two-stage mode, state 3: the stream engine runs the frame on its own.
void StreamProcess(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder:SDE Processing Frame %d\n",
                     static_cast<int>(f->frameNumber));
    QuarnCoreCtrl_SdeDecStart(core, core, base->codec, base->protectionMode == 1 ? 1u : 0u);
    (void)QuarnSignal_Clear(base->coreStream);
    f->probRead = vpxDec_WriteProbBuffer(d, f);
    ProgramStream(d, f);
    QuarnCache_CleanAll();
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetSdeWatchdog(core, f->filledLength * 96 + kSdeWatchdogBase);
    hal_reg_write(Reg(core, 0xC30), StreamStart(f));
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(base->coreStream);
    (void)QuarnSignal_Clear(base->coreStream);
    if (QuarnCoreCtrl_SdeWatchdogFired(core) != 0) {
        f->bseHang = 1;
        f->errorMbs = base->widthMbs * base->heightMbs;
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
        hal_reg_write(Reg(core, 0x410), 2);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): BSE Hung. (Two stage Mode):  MBs in error = %d", __func__,
                         __LINE__, static_cast<int>(f->errorMbs));
    } else if (const uint32_t errors = QuarnCoreCtrl_ReadErrorLcuCount(core); errors != 0) {
        f->errorMbs = errors;
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "BSE reported error in frame decode (Two stage Mode):  MBs in error = %d",
                         static_cast<int>(errors));
    }
    if (f->bseHang == 0) {
        if (vpxDec_IsVp9(d)) {
            vpxDec_ReadProbBuffer(d, f, false);
        } else {
            ReadProbabilities(d, f);
        }
    }
    QuarnCoreCtrl_SdeDecDone(core);
    vpxDec_ReleaseProbBuffers(f);
    vDec_Wake(base, kVDecStepForward);
}

// The refresh and copy flags the stream engine reports after a VP8 frame.
Vp8RefreshFlags ReadBseStatus(uint32_t core) {
    const uint32_t status = hal_reg_read(Reg(core, 0xDEC));
    return {(status >> 1) & 1u, (status >> 2) & 1u, (status >> 3) & 1u, (status >> 4) & 3u,
            (status >> 6) & 3u};
}

// The VP8 references after a decoded frame, from the stream engine's flags; the buffers replaced go to
// the frame's release list, and each slot the frame enters holds a count of its output buffer.
void Vp8References(VpxDecoder* d, VpxFrameInfo* f) {
    const Vp8RefreshFlags flags = ReadBseStatus(d->base->coreIndex);
    QuarnDiag_Printf(QUARN_DBG_LOW, "Current Frame No %d", static_cast<int>(f->frameNumber));
    bool unknownGolden = false;
    bool unknownAltRef = false;
    const Vp8UpdateCodes codes =
        vpxDec_Vp8UpdateCodes(flags, f->keyFrame != 0, &unknownGolden, &unknownAltRef);
    if (unknownGolden) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Unknown gold frame refresh code! Proceeding without refresh", __func__,
                         __LINE__);
    }
    if (unknownAltRef) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Unknown Alt frame refresh code! Proceeding without refresh", __func__,
                         __LINE__);
    }
    const Vp8SlotUpdate update = vpxDec_Vp8UpdateSlots(d->vp8Slots, codes, f->output);
    for (uint32_t i = 0; i < 3; ++i) {
        f->release[i] = static_cast<VbufHandle*>(const_cast<void*>(update.release[i]));
    }
    // Each slot that changed holds a count of its new buffer; the old one is in the release list.
    const void* before[3] = {d->vp8Slots.last, d->vp8Slots.golden, d->vp8Slots.altref};
    const void* after[3] = {update.slots.last, update.slots.golden, update.slots.altref};
    for (uint32_t i = 0; i < 3; ++i) {
        if (after[i] != before[i] && after[i] != nullptr) {
            (void)VBUF_AddRef(static_cast<VbufHandle*>(const_cast<void*>(after[i])));
        }
    }
    d->vp8Slots = update.slots;
    f->isReference = update.reference ? 1u : 0u;
}

void PixelProcess(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    const bool direct = f->twoStage == 0;
    if (f->bseHang != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "BSE hung: Bypass VPP processing");
        return;
    }
    f->concealment = ConcealmentType(d, f);
    QuarnDiag_Printf(QUARN_DBG_LOW, "VPP driver - Concealment type %d", static_cast<int>(f->concealment));
    const QuarnFrameInfo frame = {f->codedWidth, f->codedHeight, {}};
    QuarnCoreCtrl_VppDecStart(core, core, direct ? 0u : 1u, base->codec, &frame,
                              base->protectionMode == 1 ? 1u : 0u);
    if (f->concealment == 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         direct ? "------->> Concealing P frame in Direct Mode because of no refs"
                                : "------>>> Concealing P frame in 2 Stage Mode because of no refs");
        ColourConcealment(d, f);
    }
    (void)QuarnSignal_Clear(base->corePixel20);
    if (direct) {
        f->probRead = vpxDec_WriteProbBuffer(d, f);
        ProgramStream(d, f);
    }
    ProgramPixel(d, f);
    const uint32_t mbs = base->widthMbs * base->heightMbs;
    uint32_t watchdog = mbs * kVppWatchdogPerMb + kVppWatchdogBase;
    if (direct) {
        const uint32_t stream = f->filledLength * 96 + kSdeWatchdogBase;
        watchdog = stream > watchdog ? stream : watchdog;
    }
    QuarnCache_CleanAll();
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetVppWatchdog(core, watchdog);
    hal_reg_write(Reg(core, 0x1404), 1);
    if (direct) {
        hal_reg_write(Reg(core, 0xC30), StreamStart(f));
    }
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(base->corePixel20);
    (void)QuarnSignal_Clear(base->corePixel20);
    if (QuarnCoreCtrl_VppWatchdogFired(core) != 0) {
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
        if (direct) {
            f->errorMbs = QuarnCoreCtrl_ReadErrorLcuCount(core);
            hal_reg_write(Reg(core, 0x410), 2);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): BSE Hung. (Direct Mode):  MBs in error = %d", __func__,
                             __LINE__, static_cast<int>(f->errorMbs));
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VPP Hung. (Two stage Mode) !!!!", __func__, __LINE__);
        }
        hal_reg_write(Reg(core, 0x1008), 0x3F);
    } else {
        if (direct) {
            uint32_t polls = 0;
            while ((hal_reg_read(Reg(core, 0xDE0)) & 1u) == 0 && polls < 1000) {
                ++polls;
            }
            if (const uint32_t errors = QuarnCoreCtrl_ReadErrorLcuCount(core); errors != 0) {
                f->errorMbs = errors;
                f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
                QuarnDiag_Printf(
                    QUARN_DBG_ERROR,
                    "%s(%d): BSE reported error in frame decode (Direct Mode):  MBs in error = %d", __func__,
                    __LINE__, static_cast<int>(errors));
            }
            if (vpxDec_IsVp9(d)) {
                vpxDec_ReadProbBuffer(d, f, false);
            } else {
                ReadProbabilities(d, f);
            }
        }
        if (!vpxDec_IsVp9(d)) {
            Vp8References(d, f);
        }
    }
    uint32_t misrs[4] = {};
    QuarnCoreCtrl_VppDecDone(core, direct ? 0u : 1u, 0, misrs);
    if (direct) {
        vpxDec_ReleaseProbBuffers(f);
        vDec_Wake(base, kVDecStepForward);
    }
}

// VPP state 0: records that get no output buffer go on to the reorder queue at once.
uint32_t PixelGetInput(VpxDecoder* d, VpxFrameInfo** current) {
    VpxFrameInfo* f = vpxDec_Pop(&d->vppQueue);
    if (f == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VPP queue is empty");
        return kStop;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "VpxDecoder: VPP processing - pPacketPtr =0x%x \n",
                     static_cast<unsigned>(f->input.packetBuffer));
    if (f->markerState != 0 && !vpxDec_IsVp9(d)) {
        // A VP8 sequence change gives up every reference.
        const void* slots[3] = {d->vp8Slots.last, d->vp8Slots.altref, d->vp8Slots.golden};
        for (uint32_t i = 0; i < 3; ++i) {
            f->release[i] = static_cast<VbufHandle*>(const_cast<void*>(slots[i]));
        }
        d->vp8Slots = Vp8Slots{};
    }
    const bool noOutput = f->markerState != 0 || f->eosType == kVpxEosNoBuffer ||
                          (f->decodable == 0 && f->eosType == kVpxNoEos && f->input.markTarget == 0);
    if (noOutput) {
        if (f->inputHeld != 0 && f->lastOfInput != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec VPP: Releasing Error frame");
        }
        vpxDec_SendInputDone(d, f);
        ToReorder(d, f);
        return kGoOn;
    }
    *current = f;
    d->vppState = 1;
    return kGoOn;
}

uint32_t PixelGetOutput(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    if (base->outputPool == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VPxDecoder: Waiting for Buffer pool to be created\n");
        return kStop;
    }
    uint32_t data = 0;
    VBUF_New(base->outputPool, &f->output, &data);
    if (f->output == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VPxDecoder: All YUV buffers taken\n");
        if (vsys_queue_IsEmpty(&d->reorderQueue) == 0) {
            vDec_Wake(base, kVDecStepReverse);
        }
        return kStop;
    }
    PlaneLayout layout = base->layouts[0];
    uint32_t size = 0;
    uint32_t alignment = 0;
    vDec_CalcFrameSize(&base->constraints[0], &layout, &size, &alignment);
    f->planeBytes = layout.planeSize[0] + layout.planeSize[1] + layout.planeSize[2] + layout.planeSize[3];
    f->lumaAddress = data + layout.planeSize[kPlaneLumaMeta];
    f->chromaAddress = f->lumaAddress + layout.planeSize[kPlaneLuma] + layout.planeSize[kPlaneChromaMeta];
    if (vpxDec_IsVp9(d)) {
        vpxDecAddRefFrmBuf(f);
    }
    d->vppState = f->twoStage != 0 ? 3 : 4;
    return kGoOn;
}

} // namespace

void vpxDec_RunStreamDriver(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    for (;;) {
        VpxFrameInfo* f = vpxDec_Pop(&d->bseQueue);
        if (f == nullptr) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "SDE queue is empty");
            return;
        }
        if (d->twoStage == 0) {
            ToPixel(d, f);
            vDec_Wake(base, kVDecStepForward);
            if (vsys_queue_IsEmpty(&d->bseQueue) == 0) {
                vDec_Wake(base, kVDecStepStream);
            }
            return;
        }
        if (vpxDec_HasPicture(f) && f->filledLength != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "VPxDec SDE:pPacketBuffer = 0x%x\n",
                             static_cast<unsigned>(f->input.packetBuffer));
            StreamProcess(d, f);
        } else if (f->inputHeld != 0 && f->lastOfInput != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec SDE: Releasing Error frame\n");
            vpxDec_SendInputDone(d, f);
        }
        ToPixel(d, f);
    }
}

void vpxDec_RunPixelDriver(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    for (;;) {
        VpxFrameInfo* f = d->vppFrame != 0 ? vpxDec_FrameAt(d->vppFrame) : nullptr;
        uint32_t result = kStop;
        switch (d->vppState) {
        case 0:
            result = PixelGetInput(d, &f);
            break;
        case 1:
            result = PixelGetOutput(d, f);
            break;
        case 3:
        case 4:
            if (vpxDec_HasPicture(f)) {
                PixelProcess(d, f);
            }
            vpxDec_SendInputDone(d, f);
            ToReorder(d, f);
            vDec_Wake(base, kVDecStepStream);
            f = nullptr;
            d->vppState = 0;
            result = kGoOn;
            break;
        default:
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Unkown VPP Driver state.", __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
            break;
        }
        d->vppFrame = 0;
        if (f != nullptr) {
            uint32_t data = 0;
            VBUF_GetData(f->self, &data);
            d->vppFrame = data;
        }
        if (result != kGoOn) {
            if (d->fwdState == 5) {
                vDec_Wake(base, kVDecStepForward);
            }
            return;
        }
    }
}

void vpxDec_StreamFlush(VpxDecoder* d) {
    while (VpxFrameInfo* f = vpxDec_Pop(&d->bseQueue)) {
        vpxDec_ReleaseProbBuffers(f);
        f->decodable = 0;
        vpxDec_SendInputDone(d, f);
        QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder-SDE: Tunneling to VPP");
        vpxDec_Push(&d->vppQueue, f, "%s(%d): vpxDecoder: VPP TaskQ is full\n");
    }
}

void vpxDec_PixelFlush(VpxDecoder* d) {
    QuarnDiag_Printf(QUARN_DBG_LOW, "VPP Driver: Flush - Releasing unprocessed tasks");
    if (d->vppFrame != 0) {
        VpxFrameInfo* f = vpxDec_FrameAt(d->vppFrame);
        d->vppFrame = 0;
        d->vppState = 0;
        f->decodable = 0;
        vpxDec_SendInputDone(d, f);
        vpxDec_Push(&d->reorderQueue, f, "%s(%d): HW Driver: Reorder TaskQ is full\n");
    }
    while (VpxFrameInfo* f = vpxDec_Pop(&d->vppQueue)) {
        f->decodable = 0;
        vpxDec_SendInputDone(d, f);
        vpxDec_Push(&d->reorderQueue, f, "%s(%d): HW Driver: Reorder TaskQ is full\n");
    }
}

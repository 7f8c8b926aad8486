/*
 * Carries VP8 and VP9 frame records through two hardware engines with two resumable state
 * machines. The stream driver pops bseQueue and, in two-stage mode, reserves bin space and runs
 * the stream engine. Records pass through vppQueue to the pixel driver, which obtains output
 * buffers, runs the pixel engine, gives back bins and input, and pushes them to reorderQueue. In
 * direct mode both engines run together in the pixel step. When a queue, bin ring or pool has
 * nothing to offer, a driver returns with its state and frame kept in the session, so the next
 * wake resumes there.
 */
#include "vpx_engine_steps.h"

#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hwver.h"
#include "quarn_sys.h"
#include "vpx_frame_info.h"
#include "vpx_hw_prog.h"
#include "vpx_prob_buffers.h"
#include "vpx_refs.h"
#include "vpx_vp9_slots.h"

namespace {

constexpr const char* kSource = "vpx_engine_steps";
// Results of the pixel driver's state handlers: kGoOn runs the next state at once, kStop leaves
// the loop until the step is woken again.
constexpr uint32_t kGoOn = 0;
constexpr uint32_t kStop = 1;
constexpr uint32_t kSdeWatchdogBase = 72000000;
constexpr uint32_t kVppWatchdogBase = 10000000;
constexpr uint32_t kVppWatchdogPerMb = 5520;
constexpr uint32_t kWatchdogCap = 30000000;

void ToReorder(VpxDecoder* d, VpxFrameInfo* f) {
    // The record is queued before the wake, so the step that runs finds it.
    vpxDec_Push(&d->reorderQueue, f, "%s(%d): HW Driver: Reorder TaskQ is full\n");
    vDec_Wake(d->base, kVDecStepReverse);
}

void ToPixel(VpxDecoder* d, VpxFrameInfo* f) {
    vpxDec_Push(&d->vppQueue, f, "%s(%d): vpxDecoder: VPP TaskQ is full\n");
    vDec_Wake(d->base, kVDecStepPixel);
}

// Two-stage mode, states 1 and 2: the frame's block in bin buffer 1 (header bins) or 2 (residue bins), a
// quarter of the buffer's size rounded up to 256 bytes. False when the ring has no room now.
bool ReserveBins(VpxDecoder* d, VpxFrameInfo* f, uint32_t which) {
    CBufferManager* manager = which == 0 ? d->bin1Manager : d->bin2Manager;
    const uint32_t area = which == 0 ? d->binSizes.header : d->binSizes.residue;
    // A header area of 100000 bytes gives 25000 per frame, rounded up to 25088 (0x6200).
    const uint32_t size = (area / 4 + 0xFFu) & ~0xFFu;
    // A ring that is absent or not set up yields address 0 and so takes the same path as a full
    // one: the frame stays in its state and asks again at the next wake.
    const uint32_t address =
        manager != nullptr && manager->start != 0 ? CBuffer_ReserveContiguous(manager, size) : 0;
    if (address == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         which == 0 ? "SDE: All BinBuffers Taken\n" : "SDE: All BinBuffers2 Taken\n");
        return false;
    }
    const uint32_t start = (address + 0xFFu) & ~0xFFu;
    f->bins[which] = {start, size, address + size};
    // Counted on the header block only, so a frame that later gets its residue block too still
    // counts once, matching the single decrement in ReleaseBins.
    if (which == 0) {
        ++d->framesHoldingBins;
    }
    return true;
}

// Gives the frame's bin blocks back to their rings (the frames consume them in order).
void ReleaseBins(VpxDecoder* d, VpxFrameInfo* f) {
    // The header block is reserved first, so an empty one means the frame holds no bins. Both
    // entries are cleared below, which makes a second call for the same frame do nothing.
    if (f->bins[0].size == 0) {
        return;
    }
    CBufferManager* managers[2] = {d->bin1Manager, d->bin2Manager};
    for (uint32_t i = 0; i < 2; ++i) {
        if (f->bins[i].size != 0 && managers[i] != nullptr && managers[i]->start != 0) {
            // The block's end becomes the ring's read position, so the space is returned by
            // position and not by block; the order of release matters.
            CBuffer_SetReadPos(managers[i], f->bins[i].end, 0);
        }
    }
    f->bins[0] = {};
    f->bins[1] = {};
    QUARN_ASSERT(d->framesHoldingBins != 0, kSource);
    --d->framesHoldingBins;
    // The stream driver may have stopped in state 1 or 2 for lack of this space.
    vDec_Wake(d->base, kVDecStepStream);
}

// 2 for a key frame with errors in at least three quarters of its macroblocks; 1 for an inter frame in
// thumbnail mode or without any reference (which is then corrupt); otherwise 0.
uint32_t ConcealmentType(const VpxDecoder* d, VpxFrameInfo* f) {
    const QuarnVideoDecoder* base = d->base;
    if (f->keyFrame != 0 || f->vp9.showExistingFrame != 0) {
        // A shown existing frame is let through before the thumbnail and reference checks, because
        // nothing is decoded for it.
        if (f->vp9.showExistingFrame != 0) {
            return 0;
        }
        const uint32_t mbs = base->widthMbs * base->heightMbs;
        // With 8160 macroblocks, 6120 errors give 24480 on both sides and so type 2, while 6119 do
        // not. The 64-bit products cannot wrap, and the zero test keeps an empty picture from
        // matching as 0 >= 0.
        if (mbs != 0 && uint64_t{f->errorMbs} * 4 >= uint64_t{mbs} * 3) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Post Concealing I frame", __func__, __LINE__);
            return 2;
        }
        return 0;
    }
    // Type 1 for a thumbnail comes without the corrupt flag that the missing-reference case below
    // sets.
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

// The larger of the two engines' watchdogs, for a run of both.
uint32_t DirectWatchdog(const QuarnVideoDecoder* base, const VpxFrameInfo* f) {
    // For 50000 input bytes and 8160 macroblocks the stream value is 4800000 + 72000000 = 76800000
    // and the pixel value 45043200 + 10000000 = 55043200, so the stream value is used.
    const uint32_t stream = f->filledLength * 96 + kSdeWatchdogBase;
    const uint32_t pixel = base->widthMbs * base->heightMbs * kVppWatchdogPerMb + kVppWatchdogBase;
    return stream > pixel ? stream : pixel;
}

// Paints the frame's output with the concealment colour: one run of both engines.
void ColourConcealment(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    (void)QuarnSignal_Clear(base->corePixel20);
    // The pixel signal is cleared before the engines are set up, so a completion left from an
    // earlier run cannot end the wait below. Both engines are fully programmed before either is
    // started.
    vpxSwiProgramVPP(d, f);
    vpxSwiProgramBSE(f, d);
    // With interrupts locked, nothing can come between arming the watchdog and starting the two
    // engines.
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetVppWatchdog(core, DirectWatchdog(base, f));
    vpxSwiStartVPP(core);
    vpxSwiProgramSDE(f, core);
    (void)QuarnSys_IntFree();
    QuarnDiag_Printf(
        QUARN_DBG_HIGH,
        "VPx Decoder: (Error Concealment started in Direct Mode) Sending Frame %d (W:%dxH:%d) to "
        "VPP-SDE Session %d\n",
        static_cast<int>(f->frameNumber), static_cast<int>(f->codedWidth), static_cast<int>(f->codedHeight),
        static_cast<int>(f->sessionIndex));
    QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDecoder-VPP: Waiting for VPP IRQ for frame %d",
                     static_cast<int>(f->frameNumber));
    (void)QuarnSignal_Wait(base->corePixel20);
    (void)QuarnSignal_Clear(base->corePixel20);
    // The wait takes no timeout and returns after a hang as well, so this flag is what tells a
    // finished run from a hung one.
    if (QuarnCoreCtrl_VppWatchdogFired(core) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): VPP hang for frame #%d when trying to conceal error KEY Frame", __func__,
                         __LINE__, static_cast<int>(f->frameNumber));
        // Both registers are written because both engines were running. Elsewhere 0x410 is written
        // when the hung run included the stream engine, and 0x1008 when it included the pixel
        // engine.
        hal_reg_write(vpxDec_Reg(core, 0x410), 2);
        hal_reg_write(vpxDec_Reg(core, 0x1008), 0x3F);
    }
}

// The engine's status after a run that did not hang: its refresh and copy flags (kept with the frame, for
// the references after its pixel-engine run), its errors, and the probabilities it left.
// Returns whether the engine reported errors (their count is then the frame's error-macroblock count).
bool TakeStreamResults(VpxDecoder* d, VpxFrameInfo* f) {
    const VpxBseStatus status = vpxDec_ReadBseStatus(d, f);
    f->vp8Flags = status.vp8;
    if (status.errors != 0) {
        // The count is read only when errors are reported; otherwise errorMbs keeps the value it
        // had.
        f->errorMbs = QuarnCoreCtrl_ReadErrorLcuCount(d->base->coreIndex);
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    // The status has to be read first, since its entropy refresh flag decides the last argument
    // for VP8. VP9 passes false here.
    vpxDec_ReadProbBuffer(d, f, !vpxDec_IsVp9(d) && status.refreshEntropyProbs != 0);
    return status.errors != 0;
}

// Two-stage mode, state 3: the stream engine runs the frame on its own.
void StreamProcess(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder:SDE Processing Frame %d\n",
                     static_cast<int>(f->frameNumber));
    // Opens the stream engine's run; QuarnCoreCtrl_SdeDecDone below closes it on the hang path as
    // well as the normal one.
    QuarnCoreCtrl_SdeDecStart(core, core, base->codec, base->protectionMode == 1 ? 1u : 0u);
    (void)QuarnSignal_Clear(base->coreStream);
    // The probability tables are in place before the engine is programmed, and probRead is kept in
    // the record.
    f->probRead = vpxDec_WriteProbBuffer(d, f);
    vpxSwiProgramBSE(f, d);
    // Cleaning comes after the CPU has written the tables and before the start, so the engine
    // reads current memory and not data still held in the cache.
    QuarnCache_CleanAll();
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetSdeWatchdog(core, f->filledLength * 96 + kSdeWatchdogBase);
    vpxSwiProgramSDE(f, core);
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(base->coreStream);
    (void)QuarnSignal_Clear(base->coreStream);
    // After a hang the whole picture counts as errors and the engine's results are not read.
    // bseHang then makes PixelProcess skip the frame, so its VP8 refresh flags are not used for
    // the references.
    if (QuarnCoreCtrl_SdeWatchdogFired(core) != 0) {
        f->bseHang = 1;
        f->errorMbs = base->widthMbs * base->heightMbs;
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
        hal_reg_write(vpxDec_Reg(core, 0x410), 2);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): BSE Hung. (Two stage Mode):  MBs in error = %d", __func__,
                         __LINE__, static_cast<int>(f->errorMbs));
    } else if (TakeStreamResults(d, f)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "BSE reported error in frame decode (Two stage Mode):  MBs in error = %d",
                         static_cast<int>(f->errorMbs));
    }
    QuarnCoreCtrl_SdeDecDone(core);
    // Released only after TakeStreamResults has read the probabilities back; the forward step is
    // woken after that.
    vpxDec_ReleaseProbBuffers(f);
    vDec_Wake(base, kVDecStepForward);
}

// The VP8 references after a decoded frame, from the stream engine's flags; the buffers replaced go to
// the frame's release list, and each slot the frame enters holds a count of its output buffer.
void Vp8References(VpxDecoder* d, VpxFrameInfo* f) {
    const Vp8RefreshFlags& flags = f->vp8Flags;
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
    // The new slots come back in update while d->vp8Slots still holds the old ones, which the
    // comparison below depends on. The session's slots are therefore replaced only at the end.
    const Vp8SlotUpdate update = vpxDec_Vp8UpdateSlots(d->vp8Slots, codes, f->output);
    for (uint32_t i = 0; i < 3; ++i) {
        // The replaced buffers are only noted in the record here; their counts are not dropped in
        // this function.
        f->release[i] = static_cast<VbufHandle*>(const_cast<void*>(update.release[i]));
    }
    // Each slot that changed holds a count of its new buffer; the old one is in the release list.
    const void* before[3] = {d->vp8Slots.last, d->vp8Slots.golden, d->vp8Slots.altref};
    const void* after[3] = {update.slots.last, update.slots.golden, update.slots.altref};
    for (uint32_t i = 0; i < 3; ++i) {
        // An unchanged slot keeps the count it already has, and an empty one has nothing to count.
        // A frame that enters both last and golden gets two counts, one for each slot.
        if (after[i] != before[i] && after[i] != nullptr) {
            (void)VBUF_AddRef(static_cast<VbufHandle*>(const_cast<void*>(after[i])));
        }
    }
    d->vp8Slots = update.slots;
    f->isReference = update.reference ? 1u : 0u;
}

// Runs the pixel engine for one frame and blocks until that run ends. In two-stage mode
// StreamProcess has already dealt with the probabilities and stream results; in direct mode the
// stream engine runs in the same pass, so that work is done here. The caller returns bins and
// input afterwards whatever the outcome.
void PixelProcess(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t core = base->coreIndex;
    const bool direct = f->twoStage == 0;
    // Only StreamProcess sets this in these steps. Returning before QuarnCoreCtrl_VppDecStart
    // means there is no run to close, and the VP8 slots stay as they were before the frame.
    if (f->bseHang != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "BSE hung: Bypass VPP processing");
        return;
    }
    // In two-stage mode the stream errors are already known, so type 2 can come out here. In
    // direct mode they are known only after the run, which is why the type is worked out again
    // below.
    f->concealment = ConcealmentType(d, f);
    QuarnDiag_Printf(QUARN_DBG_LOW, "VPP driver - Concealment type %d", static_cast<int>(f->concealment));
    QuarnFrameInfo frame = {f->codedWidth, f->codedHeight, {}};
    // The session's words of the shared DMA table: the internal-memory partition, then the on-chip
    // placement (groups, mode words) and the units used.
    static_assert(QUARN_DMA_PARTITION_ENTRIES + 2 == QUARN_DMA_SESSION_WORDS);
    std::memcpy(frame.dmaWords, f->dma.stream.partition, sizeof f->dma.stream.partition);
    // Placement flags sit from bit 0 and the mode words from bits 8 and 16. The values
    // vpxDec_ConfigFrameDma sets add 0x200 for VP8 (2, 0) and 0x10000 for VP9 (0, 1).
    frame.dmaWords[QUARN_DMA_PARTITION_ENTRIES] =
        f->dma.onChipPlaced | f->dma.modeWords[0] << 8 | f->dma.modeWords[1] << 16;
    frame.dmaWords[QUARN_DMA_PARTITION_ENTRIES + 1] = f->dma.onChipUnits;
    QuarnCoreCtrl_VppDecStart(core, core, direct ? 0u : 1u, base->codec, &frame,
                              base->protectionMode == 1 ? 1u : 0u);
    // The colour pass does not replace the normal run: the frame is still programmed and started
    // below, with the concealment type left in its record.
    if (f->concealment == 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH,
                         direct ? "------->> Concealing P frame in Direct Mode because of no refs"
                                : "------>>> Concealing P frame in 2 Stage Mode because of no refs");
        ColourConcealment(d, f);
        if (!direct) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "------>>> Concealing P frame in 2 Stage Mode done");
        }
    }
    (void)QuarnSignal_Clear(base->corePixel20);
    // In direct mode the tables are written after any colour pass, which uses the stream engine
    // too, and before that engine is programmed for the real run.
    if (direct) {
        f->probRead = vpxDec_WriteProbBuffer(d, f);
    }
    vpxSwiProgramVPP(d, f);
    if (direct) {
        vpxSwiProgramBSE(f, d);
    }
    const uint32_t mbs = base->widthMbs * base->heightMbs;
    uint32_t watchdog = direct ? DirectWatchdog(base, f) : mbs * kVppWatchdogPerMb + kVppWatchdogBase;
    // On this hardware the cap applies to pixel-only runs above 3623 macroblocks: 3600 give
    // 29872000 and keep it, while 8160 give 55043200 and are cut to 30000000.
    if (QuarnHwIsStep1034() && watchdog > kWatchdogCap) {
        watchdog = kWatchdogCap;
    }
    // The cache is cleaned after the tables are written and the engines programmed, and before
    // either starts, so they see what the CPU stored.
    QuarnCache_CleanAll();
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetVppWatchdog(core, watchdog);
    // The pixel engine starts first and the stream engine after it, the same order as in
    // ColourConcealment.
    vpxSwiStartVPP(core);
    if (direct) {
        vpxSwiProgramSDE(f, core);
    }
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(base->corePixel20);
    (void)QuarnSignal_Clear(base->corePixel20);
    // On a hang the frame is marked corrupt and enters no VP8 reference slot, because the stream
    // results and the slot update belong to the other branch.
    if (QuarnCoreCtrl_VppWatchdogFired(core) != 0) {
        f->flags |= HFI_BUFFERFLAG_DATACORRUPT;
        if (direct) {
            f->errorMbs = QuarnCoreCtrl_ReadErrorLcuCount(core);
            hal_reg_write(vpxDec_Reg(core, 0x410), 2);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): BSE Hung. (Direct Mode):  MBs in error = %d", __func__,
                             __LINE__, static_cast<int>(f->errorMbs));
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VPP Hung. (Two stage Mode) !!!!", __func__, __LINE__);
        }
        hal_reg_write(vpxDec_Reg(core, 0x1008), 0x3F);
    } else {
        if (direct) {
            uint32_t polls = 0;
            // The wait above was for the pixel signal only, so this bit is polled before the
            // stream results are read. The limit of 1000 polls keeps a bit that stays clear from
            // holding up the step.
            while ((hal_reg_read(vpxDec_Reg(core, 0xDE0)) & 1u) == 0 && polls < 1000) {
                ++polls;
            }
            if (TakeStreamResults(d, f)) {
                QuarnDiag_Printf(
                    QUARN_DBG_ERROR,
                    "%s(%d): BSE reported error in frame decode (Direct Mode):  MBs in error = %d", __func__,
                    __LINE__, static_cast<int>(f->errorMbs));
                // The error count now exists, so a key frame with enough errors becomes type 2 and
                // its output is painted over in a second run.
                f->concealment = ConcealmentType(d, f);
                if (f->concealment == 2) {
                    QuarnDiag_Printf(QUARN_DBG_HIGH,
                                     "---------->>  Concealing error KEY Frame in Direct Mode");
                    ColourConcealment(d, f);
                }
            }
        }
        // This has to follow the stream results, since the refresh flags come from them: read just
        // above in direct mode, or stored by StreamProcess in two-stage mode.
        if (!vpxDec_IsVp9(d)) {
            Vp8References(d, f);
        }
    }
    uint32_t misrs[4] = {};
    QuarnCoreCtrl_VppDecDone(core, direct ? 0u : 1u, 0, misrs);
    // Type 2 has been dealt with by now and is cleared, while type 1 stays in the record.
    if (f->concealment == 2) {
        f->concealment = 0;
    }
    // In two-stage mode StreamProcess has already released these buffers and woken the forward
    // step.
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
            // The slots' counts pass to this record's release list, so emptying the slots below
            // drops no count by itself.
            f->release[i] = static_cast<VbufHandle*>(const_cast<void*>(slots[i]));
        }
        d->vp8Slots = Vp8Slots{};
    }
    // An undecodable record still gets a buffer if it carries a mark target or an end-of-stream
    // type other than kVpxEosNoBuffer. A sequence change does not get one.
    const bool noOutput = f->markerState != 0 || f->eosType == kVpxEosNoBuffer ||
                          (f->decodable == 0 && f->eosType == kVpxNoEos && f->input.markTarget == 0);
    if (noOutput) {
        // The record skips states 3 and 4, where bins are normally given back, so any it holds
        // must be returned here.
        ReleaseBins(d, f);
        if (f->inputHeld != 0 && f->lastOfInput != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec VPP: Releasing Error frame");
        }
        vpxDec_SendInputDone(d, f);
        ToReorder(d, f);
        // The state is still 0 and no frame is kept, so the driver's loop goes straight on to the
        // next record.
        return kGoOn;
    }
    *current = f;
    d->vppState = 1;
    return kGoOn;
}

// VPP states 1 and 2: a buffer of the output pool, then, with the second output on, one of its pool.
uint32_t PixelGetOutput(VpxDecoder* d, VpxFrameInfo* f, uint32_t port) {
    QuarnVideoDecoder* base = d->base;
    VbufPool* pool = port == 0 ? base->outputPool : base->output2Pool;
    if (pool == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VPxDecoder: Waiting for Buffer pool to be created\n");
        return kStop;
    }
    VbufHandle*& buffer = port == 0 ? f->output : f->output2;
    uint32_t data = 0;
    VBUF_New(pool, &buffer, &data);
    // The state does not advance, so the next wake asks the same pool again; in state 2 the first
    // output buffer is kept meanwhile. Frames in the reorder queue can hold pool buffers, hence
    // the wake of that step.
    if (buffer == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_LOW, port == 0 ? "VPxDecoder: All YUV buffers taken\n"
                                                  : "VPxDecoder: All YUV2 buffers taken\n");
        if (vsys_queue_IsEmpty(&d->reorderQueue) == 0) {
            vDec_Wake(base, kVDecStepReverse);
        }
        return kStop;
    }
    // Works on a copy, so the sizes calculated for this frame do not alter the session's layout.
    PlaneLayout layout = base->layouts[port];
    uint32_t size = 0;
    uint32_t alignment = 0;
    vDec_CalcFrameSize(&base->constraints[port], &layout, &size, &alignment);
    const uint32_t bytes =
        layout.planeSize[0] + layout.planeSize[1] + layout.planeSize[2] + layout.planeSize[3];
    if (port == 0) {
        f->planeBytes = bytes;
        f->layout = layout;
        // The planes lie in the order luma metadata, luma, chroma metadata, chroma. With data at
        // 0x10000000, metadata planes of 0x1000 and luma of 0x200000, luma starts at 0x10001000
        // and chroma at 0x10202000.
        f->lumaAddress = data + layout.planeSize[kPlaneLumaMeta];
        f->chromaAddress = f->lumaAddress + layout.planeSize[kPlaneLuma] + layout.planeSize[kPlaneChromaMeta];
        if (vpxDec_IsVp9(d)) {
            vpxDecAddRefFrmBuf(f);
        }
    } else {
        f->planeBytes2 = bytes;
        f->layout2 = layout;
    }
    // A two-stage frame with the second output on goes through states 1, 2, 3; a direct one
    // without it through 1, 4. The driver treats 3 and 4 alike, and PixelProcess looks at twoStage
    // itself.
    const uint32_t process = f->twoStage != 0 ? 3 : 4;
    d->vppState = port == 0 && base->secondOutputEnabled != 0 ? 2 : process;
    return kGoOn;
}

} // namespace

void vpxDec_RunStreamDriver(VpxDecoder* d) {
    QuarnVideoDecoder* base = d->base;
    for (;;) {
        // A frame left waiting for bin space by an earlier call is picked up again here.
        VpxFrameInfo* f = d->bseFrame != 0 ? vpxDec_FrameAt(d->bseFrame) : nullptr;
        if (d->bseState == 0) {
            f = vpxDec_Pop(&d->bseQueue);
            if (f == nullptr) {
                QuarnDiag_Printf(QUARN_DBG_LOW, "SDE queue is empty");
                return;
            }
            // Direct mode forwards one record per call and wakes its own step again if more are
            // queued, instead of looping.
            if (d->twoStage == 0) {
                ToPixel(d, f);
                vDec_Wake(base, kVDecStepForward);
                if (vsys_queue_IsEmpty(&d->bseQueue) == 0) {
                    vDec_Wake(base, kVDecStepStream);
                }
                return;
            }
            // Nothing here for the stream engine to run: the record moves on without taking bins,
            // and its input goes back now if it is the last record using it.
            if (!vpxDec_HasPicture(f) || f->filledLength == 0) {
                if (f->inputHeld != 0 && f->lastOfInput != 0) {
                    QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec SDE: Releasing Error frame\n");
                    vpxDec_SendInputDone(d, f);
                }
                ToPixel(d, f);
                continue;
            }
            QuarnDiag_Printf(QUARN_DBG_LOW, "VPxDec SDE:pPacketBuffer = 0x%x\n",
                             static_cast<unsigned>(f->input.packetBuffer));
            d->bseFrame = vpxDec_FrameAddress(f);
            d->bseState = 1;
        }
        if (d->bseState == 1 || d->bseState == 2) {
            // Retried when the pixel-engine step gives bins back.
            if (!ReserveBins(d, f, d->bseState - 1u)) {
                return;
            }
            // Moving from state 1 to 2 records that the header block is held, so a wait for
            // residue space does not reserve it twice.
            ++d->bseState;
            continue;
        }
        if (d->bseState != 3) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Unknow SDEDriver state", __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        StreamProcess(d, f);
        // The session lets go of the frame before it is queued, so a later flush cannot handle the
        // same record twice.
        d->bseFrame = 0;
        d->bseState = 0;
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
        case 2:
            result = PixelGetOutput(d, f, d->vppState - 1u);
            break;
        case 3:
        case 4:
            // A record can have an output buffer and no picture, such as an end-of-stream one; it
            // skips the engine but follows the same way out.
            if (vpxDec_HasPicture(f)) {
                PixelProcess(d, f);
            }
            ReleaseBins(d, f);
            vpxDec_SendInputDone(d, f);
            ToReorder(d, f);
            // ReleaseBins wakes the stream step only for a frame that held bins, so this wake
            // covers the others.
            vDec_Wake(base, kVDecStepStream);
            // The record now belongs to the reorder queue; a null frame makes the code below clear
            // vppFrame.
            f = nullptr;
            d->vppState = 0;
            result = kGoOn;
            break;
        default:
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Unkown VPP Driver state.", __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
            break;
        }
        // Stored on every pass, so a stop for lack of an output buffer resumes with the same
        // frame.
        d->vppFrame = 0;
        if (f != nullptr) {
            d->vppFrame = vpxDec_FrameAddress(f);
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
    // This frame was popped before those still in the queue, so it is passed on first to keep
    // their order.
    if (d->bseFrame != 0) {
        // The frame waiting for bin space, and whatever space it had.
        VpxFrameInfo* f = vpxDec_FrameAt(d->bseFrame);
        d->bseFrame = 0;
        d->bseState = 0;
        ReleaseBins(d, f);
        vpxDec_ReleaseProbBuffers(f);
        // With this cleared, PixelGetInput passes the record on without an output buffer, unless a
        // mark target or end of stream calls for one.
        f->decodable = 0;
        vpxDec_SendInputDone(d, f);
        vpxDec_Push(&d->vppQueue, f, "%s(%d): vpxDecoder: VPP TaskQ is full\n");
    }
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
    // A frame stopped in state 1 or 2 goes out ahead of the queued ones, as it was popped first.
    // An output buffer it already has stays in the record.
    if (d->vppFrame != 0) {
        VpxFrameInfo* f = vpxDec_FrameAt(d->vppFrame);
        d->vppFrame = 0;
        d->vppState = 0;
        ReleaseBins(d, f);
        f->decodable = 0;
        vpxDec_SendInputDone(d, f);
        vpxDec_Push(&d->reorderQueue, f, "%s(%d): HW Driver: Reorder TaskQ is full\n");
    }
    // Records tunnelled by vpxDec_StreamFlush arrive in this queue, so flushing the stream step
    // first lets this loop drain them as well.
    while (VpxFrameInfo* f = vpxDec_Pop(&d->vppQueue)) {
        ReleaseBins(d, f);
        f->decodable = 0;
        vpxDec_SendInputDone(d, f);
        vpxDec_Push(&d->reorderQueue, f, "%s(%d): HW Driver: Reorder TaskQ is full\n");
    }
}

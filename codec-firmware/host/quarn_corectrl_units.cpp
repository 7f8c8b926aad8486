// Hardware unit start and done operations: the decoder and encoder pairs of the copy engine (CCE), the
// stream engine (SDE), the pixel engine (VPP) and the downscaler (VPSS). Locks are taken VPP before SDE.
#include "quarn_corectrl_units.h"

#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_regs.h"
#include "quarn_corectrl_state.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hwver.h"
#include "quarn_llc.h"

using namespace quarn_corectrl;

namespace {

// Masks every copy-engine source when an encoder start asks for no callbacks. A set bit in these
// mask registers holds a source back, which is why the starts write the complement of the bits
// they want, such as ~1u.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;
// Serves two registers: the starts write it to the clear register to drop pending completions, and
// CceDone writes it to the mask register. Bits 3, 26, 27 and 31 are left out.
constexpr uint32_t kCceClearAll = 0x73FFFFF7u;
// Bits 0, 1, 2, 6 and 7. Written as it stands it masks the stream engine, and its complement opens
// all five.
constexpr uint32_t kSdeAll = 0xC7u;
constexpr uint32_t kVppSourcesAll = 0x3F;
constexpr uint32_t kVppControl = 0x3B50;
constexpr uint32_t kVppStartMask = 0x3BA0;
constexpr uint32_t kDmaFirstPicture = 0x3920;
constexpr uint32_t kDma3924 = 0x3924;
// The downscaler's wrapper word of each core.
constexpr uint32_t kVpssWrapper[QUARN_NUM_CORES] = {0xE00E0088u, 0xE00E0108u};

// Does not check the core. The public functions test ValidCore before they get here, and a new
// caller must do the same.
void Write(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(CoreReg(core, offset), value);
}

// The registration itself runs inside the assertion's condition, so that condition has to be
// evaluated in every build. A refused registration stops the firmware instead of leaving a session
// waiting for a signal that cannot come.
void Register(uint32_t core, uint32_t slot, QuarnCoreCb function, QuarnCoreCbContext* context) {
    QUARN_ASSERT_MSG(QuarnCoreCtrl_RegisterCb(slot, function, context, core) == 1, kSource,
                     "Callback registration failed");
}

// Slot, function and core must be those of the matching Register call. A done called with another
// codec, vppOnly or flags than its start asks for a callback that was not registered, and that is
// fatal.
void Unregister(uint32_t core, uint32_t slot, QuarnCoreCb function) {
    QUARN_ASSERT_MSG(QuarnCoreCtrl_UnRegisterCb(slot, function, core) == 1, kSource,
                     "Callback unregistration failed");
}

// The start's callback context: which core's tasks to wake, and the encoder's flags.
QuarnCoreCbContext* Bind(QuarnCoreCbContext* context, uint32_t taskIndex, uint32_t flags) {
    // Rewrites the one context a unit has on this core, so it may run only while that unit's lock
    // is held. The core field is left as it stands, and the watchdog callbacks read it to find
    // their registers.
    context->taskIndex = taskIndex;
    context->flags = flags;
    return context;
}

// Start and done both decide by this test, so both need the same codec. For other codecs the copy
// engine runs without completion or watchdog callbacks.
bool DecoderCceCallbacks(uint32_t codec) {
    return codec == QUARN_CODEC_H264 || codec == QUARN_CODEC_HEVC || codec == QUARN_CODEC_MPEG2;
}

bool HasBandwidthRegisters() {
    return QuarnHwIsStep1034() || QuarnHwIsStep266() || QuarnHwIsStep522();
}

// (width x height / 256) macroblocks at 5 %, the division towards zero, the product truncated.
uint32_t MacroblockBandwidth(uint32_t width, uint32_t height) {
    // The product is formed in 64 bits because 65536 x 65536 would wrap to 0 in 32. A 1920 x 1080
    // picture gives 2073600 / 256 = 8100.
    const uint32_t macroblocks = static_cast<uint32_t>(uint64_t{width} * height / 256);
    // 8100 macroblocks give 405. Small pictures can end at zero: 64 x 64 is 16 macroblocks, and
    // 0.8 truncates to 0.
    return static_cast<uint32_t>(static_cast<double>(macroblocks) * 0.05);
}

void DecoderBandwidth(uint32_t core, const QuarnFrameInfo* frame) {
    if (!HasBandwidthRegisters()) {
        return;
    }
    // Decoders use a fixed figure with a peak 5 % above it, the same ratio the encoder applies to
    // its configured value. Without a frame the macroblock figure is written as 0, so no figure of
    // an earlier session stays behind.
    Write(core, QUARN_VPP_BANDWIDTH, 200);
    Write(core, QUARN_VPP_BANDWIDTH_PEAK, 210);
    Write(core, QUARN_VPP_BANDWIDTH_MB,
          frame != nullptr ? MacroblockBandwidth(frame->width, frame->height) : 0);
}

void EncoderBandwidth(uint32_t core, const QuarnEncUnitConfig* config) {
    // Without a configuration the three registers keep their contents, unlike the decoder's path,
    // which writes them even without a frame.
    if (!HasBandwidthRegisters() || config == nullptr) {
        return;
    }
    Write(core, QUARN_VPP_BANDWIDTH, config->bandwidth);
    // The peak is 5 % above the configured bandwidth, truncated: 200 gives 210 and 30 gives 31.
    Write(core, QUARN_VPP_BANDWIDTH_PEAK,
          static_cast<uint32_t>(static_cast<double>(config->bandwidth) * 1.05));
    Write(core, QUARN_VPP_BANDWIDTH_MB, MacroblockBandwidth(config->frameWidth, config->frameHeight));
}

// The pixel-engine DMA tables: the shared table followed by the session's register values.
void LoadVppTables(uint32_t core, const QuarnFrameInfo* frame) {
    // A null frame loads the shared table without session words, the same call the encoder's start
    // makes.
    QuarnDma_LoadSharedTable(core, frame != nullptr ? frame->dmaWords : nullptr);
}

void ReleaseVppOutputs(uint32_t core) {
    // Raises bits 16 to 21 and then drops them, so the register ends at zero. Both writes are
    // needed, in this order.
    Write(core, kVppControl, 0x3F0000);
    Write(core, kVppControl, 0);
}

// Encoder pixel-engine callbacks: the first case that fits the flags.
enum class EncPixelCase { PostProcessing, PixelEvent, VppOnly, Both };

// The order of the tests decides: 0x40 wins over 0x80, and both win over vppOnly. Flags of 0xC0
// therefore select PostProcessing, and 0x80 selects PixelEvent even when vppOnly is zero.
// Registration and unregistration share this function, so a new case must be added to both
// switches.
EncPixelCase EncPixelCaseOf(uint32_t vppOnly, uint32_t flags) {
    if ((flags & 0x40u) != 0) {
        return EncPixelCase::PostProcessing;
    }
    if ((flags & 0x80u) != 0) {
        return EncPixelCase::PixelEvent;
    }
    return vppOnly != 0 ? EncPixelCase::VppOnly : EncPixelCase::Both;
}

// Runs with the pixel engine's lock held, and in the Both case with the stream engine's lock too.
// It resets the completion counters if the flags ask for it, opens the interrupts of the selected
// case and fills its callback slots. UnregisterEncPixel must later get the same vppOnly and flags.
void RegisterEncPixel(uint32_t core, uint32_t vppOnly, uint32_t flags, QuarnCoreCbContext* vpp) {
    // Bits 0 and 2 restart the counting. The partition test is nested, so flags of 0x8 clear
    // nothing, 0x1 clears the pixel count and 0x9 clears both counts.
    if ((flags & 0x5u) != 0) {
        QuarnCoreCtrl_ClearVppCompletions();
        if ((flags & QUARN_ENC_FLAG_PARTITION) != 0) {
            QuarnCoreCtrl_ClearSdeCompletions();
        }
    }
    switch (EncPixelCaseOf(vppOnly, flags)) {
    case EncPixelCase::PostProcessing:
        // Bit 0 of the post mask is reached through bit 4 of the source mask. The decoder's
        // downscaler start opens the same pair, and both bits must be open for the completion to
        // arrive.
        Write(core, QUARN_POST_MASK, ~1u);
        Write(core, QUARN_VPP_SOURCE_MASK, ~0x10u);
        Register(core, QUARN_CB_POST_DONE, QuarnCoreCtrl_EncPostDoneCb, vpp);
        break;
    case EncPixelCase::PixelEvent:
        // The pixel event needs bit 0 of its own mask and bit 0 of the source mask.
        Write(core, QUARN_ENC_EVENT_MASK, ~1u);
        Write(core, QUARN_VPP_SOURCE_MASK, ~1u);
        Register(core, QUARN_CB_ENC_PIXEL_EVENT, QuarnCoreCtrl_EncPixelEventCb, vpp);
        break;
    case EncPixelCase::VppOnly:
        // Completions left from an earlier use are cleared before the masks open, otherwise they
        // would wake the new session at once.
        Write(core, QUARN_VPP_CLEAR, 1);
        Write(core, QUARN_VPP_MASK, ~1u);
        Write(core, QUARN_ENC_EVENT_CLEAR, 0x103);
        Write(core, QUARN_POST_MASK, ~1u);
        Write(core, QUARN_ENC_EVENT_MASK, ~1u);
        // Opens source bits 0 and 3, one for each callback registered below: the pixel event and
        // the pixel engine's completion. Bit 4, which the post-processing case uses, stays masked.
        Write(core, QUARN_VPP_SOURCE_MASK, ~9u);
        Register(core, QUARN_CB_ENC_PIXEL_EVENT, QuarnCoreCtrl_EncPixelEventCb, vpp);
        Register(core, QUARN_CB_VPP_DONE, QuarnCoreCtrl_EncVppDoneCb, vpp);
        break;
    // Reached only with vppOnly zero, so VppEncStart already holds the stream engine's lock and
    // its context may be bound here.
    case EncPixelCase::Both:
        Write(core, QUARN_VPP_CLEAR, 1);
        Write(core, QUARN_VPP_MASK, ~1u);
        Write(core, QUARN_ENC_EVENT_CLEAR, 0x103);
        Write(core, QUARN_POST_MASK, ~1u);
        // The pixel events are masked in this case and only source bit 3 is opened below. The
        // session is woken by the two completions, not by events.
        Write(core, QUARN_ENC_EVENT_MASK, 0x103);
        Write(core, QUARN_VPP_SOURCE_MASK, ~8u);
        // Opens all five stream-engine bits, where SdeEncStart opens bit 0 alone.
        Write(core, QUARN_SDE_MASK, ~kSdeAll);
        // The stream engine's completion wakes the same session through the stream engine's context.
        Register(core, QUARN_CB_SDE_DONE, QuarnCoreCtrl_EncSdeDoneCb,
                 Bind(QuarnCoreCtrl_SdeContext(core), vpp->taskIndex, vpp->flags));
        Register(core, QUARN_CB_VPP_DONE, QuarnCoreCtrl_EncVppDoneCb, vpp);
        break;
    }
    // Every case gets the watchdog, so a hung pixel engine still wakes the session whichever
    // completion it waits for.
    Register(core, QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb, vpp);
}

void UnregisterEncPixel(uint32_t core, uint32_t vppOnly, uint32_t flags) {
    // The pixel-engine masks close before any slot is given back, so no new completion is raised
    // for a slot that is already empty. They are written alike for every case, since together they
    // cover what the cases open in this engine.
    Write(core, QUARN_VPP_SOURCE_MASK, kVppSourcesAll);
    Write(core, QUARN_POST_MASK, 1);
    Write(core, QUARN_ENC_EVENT_MASK, 0x103);
    Write(core, QUARN_VPP_MASK, 1);
    // Mirrors the switch in RegisterEncPixel slot by slot. Taking back a slot the start did not
    // fill is fatal.
    switch (EncPixelCaseOf(vppOnly, flags)) {
    case EncPixelCase::PostProcessing:
        Unregister(core, QUARN_CB_POST_DONE, QuarnCoreCtrl_EncPostDoneCb);
        break;
    case EncPixelCase::PixelEvent:
        Unregister(core, QUARN_CB_ENC_PIXEL_EVENT, QuarnCoreCtrl_EncPixelEventCb);
        break;
    case EncPixelCase::VppOnly:
        Unregister(core, QUARN_CB_ENC_PIXEL_EVENT, QuarnCoreCtrl_EncPixelEventCb);
        Unregister(core, QUARN_CB_VPP_DONE, QuarnCoreCtrl_EncVppDoneCb);
        break;
    case EncPixelCase::Both:
        Unregister(core, QUARN_CB_SDE_DONE, QuarnCoreCtrl_EncSdeDoneCb);
        Unregister(core, QUARN_CB_VPP_DONE, QuarnCoreCtrl_EncVppDoneCb);
        break;
    }
    Unregister(core, QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb);
}

// The stream engine's start and done, alike for decoders and the encoder but for the mode, the wanted
// completion bit and the completion callback.
void SdeStart(uint32_t core, uint32_t taskIndex, uint32_t flags, uint32_t secure, uint32_t mode,
              uint32_t mask, QuarnCoreCb done) {
    // The lock stays held after the return and is released by SdeDone, so each start needs its
    // done, also after a timeout. It also protects the context bound below.
    QuarnCoreCtrl_LockSde(core);
    (void)QuarnCoreCtrl_PowerVoteOn(core);
    QuarnCoreCtrl_ResetSde(core, mode);
    // Written after the reset, so the reset cannot undo the session's secure setting.
    Write(core, QUARN_SDE_SECURE, secure);
    QuarnCoreCbContext* context = Bind(QuarnCoreCtrl_SdeContext(core), taskIndex, flags);
    // Pending completions are cleared before the mask opens. A stale one would otherwise signal
    // the new task before its work has begun.
    Write(core, QUARN_SDE_CLEAR, kSdeAll);
    Write(core, QUARN_SDE_MASK, mask);
    Register(core, QUARN_CB_SDE_DONE, done, context);
    Register(core, QUARN_CB_SDE_WATCHDOG, QuarnCoreCtrl_SdeWatchdogCb, context);
}

void SdeDone(uint32_t core, QuarnCoreCb done) {
    // Masking comes first so that no completion is raised while the slots are emptied. The
    // callback passed in must be the one the start registered: SdeDoneCb for decoders,
    // EncSdeDoneCb for the encoder.
    Write(core, QUARN_SDE_MASK, kSdeAll);
    Unregister(core, QUARN_CB_SDE_DONE, done);
    Unregister(core, QUARN_CB_SDE_WATCHDOG, QuarnCoreCtrl_SdeWatchdogCb);
    (void)QuarnCoreCtrl_PowerVoteOff(core);
    // Comes last because the next session may reset the unit and rebind its context as soon as it
    // gets the lock.
    QuarnCoreCtrl_UnlockSde(core);
}

// The copy engine's done: with callbacks, mask the engine and take its completion and watchdog slots back.
void CceDone(uint32_t core, bool callbacks, QuarnCoreCb done) {
    // A start without callbacks left both slots empty, and unregistering them would be fatal. In
    // that case only the power vote and the lock are given back.
    if (callbacks) {
        Write(core, QUARN_CCE_MASK, kCceClearAll);
        Unregister(core, QUARN_CB_CCE_DONE, done);
        Unregister(core, QUARN_CB_CCE_WATCHDOG, QuarnCoreCtrl_CceWatchdogCb);
    }
    (void)QuarnCoreCtrl_PowerVoteOff(core);
    QuarnCoreCtrl_UnlockCce(core);
}

} // namespace

// --- Decoder units ---------------------------------------------------------------------------------------

void QuarnCoreCtrl_CceDecStart(uint32_t core, uint32_t taskIndex, uint32_t codec) {
    // An invalid core returns before the lock and the vote. The done returns on the same test, so
    // the pair stays balanced.
    if (!ValidCore(core)) {
        return;
    }
    QuarnCoreCtrl_LockCce(core);
    (void)QuarnCoreCtrl_PowerVoteOn(core);
    QuarnCoreCtrl_ResetCce(core, QUARN_UNIT_MODE_DECODE);
    // For the other codecs the context, the clear register and the mask are not touched, and this
    // start sets up nothing that would wake the task.
    if (DecoderCceCallbacks(codec)) {
        QuarnCoreCbContext* context = Bind(QuarnCoreCtrl_CceContext(core), taskIndex, 0);
        Write(core, QUARN_CCE_CLEAR, kCceClearAll);
        // Opens bits 4 and 8 only. The encoder waits for bits 1 and 9 of the same register.
        Write(core, QUARN_CCE_MASK, ~0x110u);
        Register(core, QUARN_CB_CCE_DONE, QuarnCoreCtrl_CceDoneCb, context);
        Register(core, QUARN_CB_CCE_WATCHDOG, QuarnCoreCtrl_CceWatchdogCb, context);
    }
    QuarnDma_LoadUnit0Table(core);
    QuarnLlc_ProgramDecoder(core);
}

void QuarnCoreCtrl_CceDecDone(uint32_t core, uint32_t codec) {
    if (ValidCore(core)) {
        // The codec is tested again here rather than remembered, so the caller must pass the one
        // it gave the start.
        CceDone(core, DecoderCceCallbacks(codec), QuarnCoreCtrl_CceDoneCb);
    }
}

void QuarnCoreCtrl_SdeDecStart(uint32_t core, uint32_t taskIndex, uint32_t codec, uint32_t secure) {
    if (!ValidCore(core)) {
        return;
    }
    // H.264 and HEVC complete on bit 1 of the stream engine, the other codecs on bit 0. Unmasking
    // the wrong bit would leave the session waiting until the watchdog fires.
    const bool h26x = codec == QUARN_CODEC_H264 || codec == QUARN_CODEC_HEVC;
    SdeStart(core, taskIndex, 0, secure, QUARN_UNIT_MODE_DECODE, h26x ? ~2u : ~1u, QuarnCoreCtrl_SdeDoneCb);
    QuarnDma_LoadUnit1Table(core);
    QuarnLlc_ProgramDecoder(core);
    // Written after the table load so that zero is the value that stands. VppDecStart does the
    // same when it includes the stream engine.
    Write(core, kDma3924, 0);
}

void QuarnCoreCtrl_SdeDecDone(uint32_t core) {
    if (ValidCore(core)) {
        // Needs no codec, because the start registers the same callback for every codec and the
        // done masks all the completion bits.
        SdeDone(core, QuarnCoreCtrl_SdeDoneCb);
    }
}

void QuarnCoreCtrl_VppDecStart(uint32_t core, uint32_t taskIndex, uint32_t vppOnly, uint32_t codec,
                               const QuarnFrameInfo* frame, uint32_t secure) {
    (void)codec; // the pixel engine is programmed alike for every codec
    if (!ValidCore(core)) {
        return;
    }
    // The pixel engine is locked first wherever both are taken. Two sessions taking the pair in
    // opposite orders could each hold one lock and wait for the other.
    QuarnCoreCtrl_LockVpp(core);
    if (vppOnly == 0) {
        QuarnCoreCtrl_LockSde(core);
    }
    (void)QuarnCoreCtrl_PowerVoteOn(core);
    // With vppOnly set, another session may own the stream engine. Its reset, secure word, mask
    // and DMA table are therefore touched only when this call holds its lock.
    if (vppOnly == 0) {
        QuarnCoreCtrl_ResetSde(core, QUARN_UNIT_MODE_DECODE);
    }
    QuarnCoreCtrl_ResetVpp(core, QUARN_UNIT_MODE_DECODE);
    Write(core, kVppStartMask, 0x3F);
    Write(core, QUARN_VPP_SECURE, secure);
    if (vppOnly == 0) {
        Write(core, QUARN_SDE_SECURE, secure);
    }
    // Stays in force until VppDecDone calls SecureSIDRestore.
    QuarnCoreCtrl_SecureSIDProgVPP(core, secure, 0);
    DecoderBandwidth(core, frame);

    // Flags of zero make the watchdog callback wake pixel8 rather than pixel10.
    QuarnCoreCbContext* context = Bind(QuarnCoreCtrl_VppContext(core), taskIndex, 0);
    Write(core, QUARN_VPP_CLEAR, 1);
    Write(core, QUARN_VPP_MASK, ~1u);
    Write(core, QUARN_POST_CLEAR, 1);
    Write(core, QUARN_POST_MASK, ~1u);
    // Leaves source bit 3 as the only open one of the six. It is written after the stale
    // completions have been cleared.
    Write(core, QUARN_VPP_SOURCE_MASK, ~8u);
    if (vppOnly == 0) {
        Write(core, QUARN_SDE_MASK, kSdeAll); // one stage: the stream engine's completion is not used
    }
    Register(core, QUARN_CB_VPP_DONE, QuarnCoreCtrl_VppDoneCb, context);
    Register(core, QUARN_CB_POST_DONE, QuarnCoreCtrl_PostDoneCb, context);
    Register(core, QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb, context);

    if (vppOnly == 0) {
        QuarnDma_LoadUnit1Table(core);
        Write(core, kDma3924, 0);
    }
    LoadVppTables(core, frame);
    QuarnLlc_ProgramDecoder(core);
}

// Takes back what VppDecStart set up and needs the same vppOnly, because that decides whether the
// stream engine's lock is released. The misrs argument may be null, and the values are then only
// logged.
void QuarnCoreCtrl_VppDecDone(uint32_t core, uint32_t vppOnly, uint32_t ignored, uint32_t* misrs) {
    (void)ignored;
    if (!ValidCore(core)) {
        return;
    }
    Write(core, QUARN_VPP_SOURCE_MASK, kVppSourcesAll);
    Write(core, QUARN_POST_MASK, 1);
    Write(core, QUARN_VPP_MASK, 1);
    Unregister(core, QUARN_CB_POST_DONE, QuarnCoreCtrl_PostDoneCb);
    Unregister(core, QUARN_CB_VPP_DONE, QuarnCoreCtrl_VppDoneCb);
    Unregister(core, QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb);
    uint32_t values[4];
    // Read while the locks and the power vote are still held and before the outputs are released.
    // After the unlock another session could start the engine and replace the values.
    QuarnCoreCtrl_ReadMisrs(core, values);
    QuarnDiag_Printf(QUARN_DBG_PERF, "MISRs DPB/OPB %x %x %x %x\n", static_cast<unsigned>(values[0]),
                     static_cast<unsigned>(values[1]), static_cast<unsigned>(values[2]),
                     static_cast<unsigned>(values[3]));
    if (misrs != nullptr) {
        for (uint32_t i = 0; i < 4; ++i) {
            misrs[i] = values[i];
        }
    }
    ReleaseVppOutputs(core);
    QuarnCoreCtrl_SecureSIDRestore(core);
    // The register is cleared only when the stream engine took part and the picture did not time
    // out. The fired flag still holds the result of this picture, since it is reset only when the
    // watchdog is next armed or by ClearWatchdogFlags.
    if (QuarnCoreCtrl_VppWatchdogFired(core) == 0 && vppOnly == 0) {
        Write(core, kDmaFirstPicture, 0);
    }
    (void)QuarnCoreCtrl_PowerVoteOff(core);
    // The locks are released in the reverse of the order they were taken.
    if (vppOnly == 0) {
        QuarnCoreCtrl_UnlockSde(core);
    }
    QuarnCoreCtrl_UnlockVpp(core);
}

// Runs the downscaler under the pixel engine's lock, context and watchdog slot, so it cannot
// overlap a pixel-engine use on the same core. Only the post completion and the watchdog wake the
// task, and VpssDecDone must get the same vppOnly.
void QuarnCoreCtrl_VpssDecStart(uint32_t core, uint32_t taskIndex, uint32_t vppOnly,
                                const QuarnFrameInfo* frame, uint32_t secure) {
    if (!ValidCore(core)) {
        return;
    }
    QuarnCoreCtrl_LockVpp(core);
    if (vppOnly == 0) {
        QuarnCoreCtrl_LockSde(core);
    }
    (void)QuarnCoreCtrl_PowerVoteOn(core);
    QuarnCoreCtrl_ResetSde(core, QUARN_UNIT_MODE_DECODE);
    QuarnCoreCtrl_ResetVpp(core, QUARN_UNIT_MODE_ENCODE);
    Write(core, QUARN_VPP_SECURE, secure);
    QuarnCoreCbContext* context = Bind(QuarnCoreCtrl_VppContext(core), taskIndex, 0);
    // The wrapper table holds full addresses, one for each core, so the write bypasses CoreReg.
    // The index is in range because the core was checked above.
    hal_reg_write(kVpssWrapper[core], 0);
    // The clear bit is raised and dropped again here, where VppDecStart only raises it.
    Write(core, QUARN_POST_CLEAR, 1);
    Write(core, QUARN_POST_CLEAR, 0);
    Write(core, QUARN_POST_MASK, ~1u);
    Write(core, QUARN_VPP_SOURCE_MASK, ~0x10u);
    Register(core, QUARN_CB_POST_DONE, QuarnCoreCtrl_PostDoneCb, context);
    Register(core, QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb, context);
    LoadVppTables(core, frame);
    QuarnLlc_ProgramDecoder(core);
}

// Undoes VpssDecStart: it masks, takes back the two slots, logs the MISRs, releases the outputs
// and gives up the vote and the locks. Unlike VppDecDone it hands no MISRs to the caller.
void QuarnCoreCtrl_VpssDecDone(uint32_t core, uint32_t vppOnly) {
    if (!ValidCore(core)) {
        return;
    }
    Write(core, QUARN_POST_MASK, 1);
    Write(core, QUARN_VPP_SOURCE_MASK, kVppSourcesAll);
    Unregister(core, QUARN_CB_POST_DONE, QuarnCoreCtrl_PostDoneCb);
    Unregister(core, QUARN_CB_VPP_WATCHDOG, QuarnCoreCtrl_VppWatchdogCb);
    uint32_t values[4];
    QuarnCoreCtrl_ReadMisrs(core, values);
    QuarnDiag_Printf(QUARN_DBG_PERF, "MISRs VPSS %x %x %x %x\n", static_cast<unsigned>(values[0]),
                     static_cast<unsigned>(values[1]), static_cast<unsigned>(values[2]),
                     static_cast<unsigned>(values[3]));
    ReleaseVppOutputs(core);
    // Cleared on every call, whereas VppDecDone skips this write after a watchdog or when vppOnly
    // is set.
    Write(core, kDmaFirstPicture, 0);
    (void)QuarnCoreCtrl_PowerVoteOff(core);
    if (vppOnly == 0) {
        QuarnCoreCtrl_UnlockSde(core);
    }
    QuarnCoreCtrl_UnlockVpp(core);
}

// --- Encoder units ---------------------------------------------------------------------------------------

void QuarnCoreCtrl_CceEncStart(uint32_t core, uint32_t taskIndex, uint32_t, uint32_t,
                               uint32_t withCallbacks) {
    if (!ValidCore(core)) {
        return;
    }
    QuarnCoreCtrl_LockCce(core);
    (void)QuarnCoreCtrl_PowerVoteOn(core);
    QuarnCoreCtrl_ResetCce(core, QUARN_UNIT_MODE_ENCODE);
    // Pending completions are dropped with or without callbacks, so neither path inherits any from
    // an earlier use.
    Write(core, QUARN_CCE_CLEAR, kCceClearAll);
    if (withCallbacks != 0) {
        QuarnCoreCbContext* context = Bind(QuarnCoreCtrl_CceContext(core), taskIndex, 0);
        // Opens bits 1 and 9, the encoder's completion bits, and leaves the others masked.
        Write(core, QUARN_CCE_MASK, ~0x202u);
        Register(core, QUARN_CB_CCE_DONE, QuarnCoreCtrl_EncCceDoneCb, context);
        Register(core, QUARN_CB_CCE_WATCHDOG, QuarnCoreCtrl_CceWatchdogCb, context);
    } else {
        // With no slot filled, no source may be left open to raise an interrupt.
        Write(core, QUARN_CCE_MASK, kAllOnes);
    }
    QuarnDma_LoadUnit0Table(core);
    QuarnLlc_ProgramEncoder(core, 0);
}

void QuarnCoreCtrl_CceEncDone(uint32_t core, uint32_t, uint32_t withCallbacks) {
    if (ValidCore(core)) {
        // The flag must equal the one given to the start. Nonzero after a start without callbacks
        // is fatal, and zero after a start with them leaves the slots occupied.
        CceDone(core, withCallbacks != 0, QuarnCoreCtrl_EncCceDoneCb);
    }
}

void QuarnCoreCtrl_SdeEncStart(uint32_t core, uint32_t taskIndex, uint32_t flags, uint32_t secure) {
    if (!ValidCore(core)) {
        return;
    }
    // The flags go into the context, where the callbacks can read them.
    SdeStart(core, taskIndex, flags, secure, QUARN_UNIT_MODE_ENCODE, ~1u, QuarnCoreCtrl_EncSdeDoneCb);
    // Flags of 0x1 or 0x4 restart the count. This runs under the lock and before the caller can
    // program the unit, so no completion of this use is lost.
    if ((flags & 0x5u) != 0) {
        QuarnCoreCtrl_ClearSdeCompletions();
    }
    QuarnDma_LoadUnit1Table(core);
    QuarnLlc_ProgramEncoder(core, flags);
}

void QuarnCoreCtrl_SdeEncDone(uint32_t core) {
    if (ValidCore(core)) {
        SdeDone(core, QuarnCoreCtrl_EncSdeDoneCb);
    }
}

void QuarnCoreCtrl_VppEncStart(uint32_t core, uint32_t taskIndex, uint32_t vppOnly, uint32_t flags,
                               uint32_t secure, const QuarnEncUnitConfig* config) {
    if (!ValidCore(core)) {
        return;
    }
    QuarnCoreCtrl_LockVpp(core);
    // Only a start that includes the stream engine locks and resets it, always after the pixel
    // engine's lock. VppEncDone releases both in reverse.
    if (vppOnly == 0) {
        QuarnCoreCtrl_LockSde(core);
        QuarnCoreCtrl_ResetSde(core, QUARN_UNIT_MODE_ENCODE);
    }
    (void)QuarnCoreCtrl_PowerVoteOn(core);
    QuarnCoreCtrl_ResetVpp(core, QUARN_UNIT_MODE_ENCODE);
    Write(core, QUARN_VPP_SECURE, secure);
    if (vppOnly == 0) {
        Write(core, QUARN_SDE_SECURE, secure);
    }
    // The signed byte is widened with its sign before it becomes unsigned, so -1 is passed on as
    // 0xFFFFFFFF and not as 0xFF. Without a configuration it is 0.
    const int8_t secureDebug = config != nullptr ? config->secureDebug : 0;
    QuarnCoreCtrl_SecureSIDProgVPP(core, secure, static_cast<uint32_t>(static_cast<int32_t>(secureDebug)));
    EncoderBandwidth(core, config);
    // Bit 0x10 of these flags later decides which pixel signal the watchdog callback sets.
    QuarnCoreCbContext* vpp = Bind(QuarnCoreCtrl_VppContext(core), taskIndex, flags);
    RegisterEncPixel(core, vppOnly, flags, vpp);
    if (vppOnly == 0) {
        QuarnDma_LoadUnit1Table(core);
    }
    // Bits 0, 1 and 9 each ask for the shared table: flags of 0x2 or 0x200 load it, 0x4 alone does
    // not. The encoder adds no session words.
    if ((flags & 0x201u) != 0 || (flags & 0x2u) != 0) {
        QuarnDma_LoadSharedTable(core, nullptr);
    }
    QuarnLlc_ProgramEncoder(core, flags);
}

void QuarnCoreCtrl_VppEncDone(uint32_t core, uint32_t, uint32_t vppOnly, uint32_t flags) {
    if (!ValidCore(core)) {
        return;
    }
    // The count is cleared here whatever the flags are, while the start clears it only for bits 0
    // and 2. A caller that needs the count must read it before the done.
    QuarnCoreCtrl_ClearVppCompletions();
    // Must see the start's vppOnly and flags, since they select the slots to take back.
    UnregisterEncPixel(core, vppOnly, flags);
    ReleaseVppOutputs(core);
    Write(core, kDmaFirstPicture, 0);
    QuarnCoreCtrl_SecureSIDRestore(core);
    (void)QuarnCoreCtrl_PowerVoteOff(core);
    if (vppOnly == 0) {
        QuarnCoreCtrl_UnlockSde(core);
    }
    QuarnCoreCtrl_UnlockVpp(core);
}

// --- Helpers ---------------------------------------------------------------------------------------------

void QuarnCoreCtrl_ReadMisrs(uint32_t core, uint32_t misrs[4]) {
    for (uint32_t i = 0; i < 4; ++i) {
        // An invalid core yields four zeros, so the array is filled in every case. It must have
        // room for four words.
        misrs[i] = ValidCore(core) ? hal_reg_read(CoreReg(core, QUARN_MISR_OFFSETS[i])) : 0;
    }
}

uint32_t QuarnCoreCtrl_ReadErrorLcuCount(uint32_t core) {
    // Zero is also what a core without errors reports, so the result does not tell a caller that
    // the core number was wrong.
    if (!ValidCore(core)) {
        return 0;
    }
    const uint32_t count = hal_reg_read(CoreReg(core, 0xDB8));
    QuarnDiag_Printf(QUARN_DBG_MED, "Error LCU num is %u\n", static_cast<unsigned>(count));
    return count;
}

void QuarnCoreCtrl_ReadKprsStats(uint32_t core, uint32_t withOutput, uint32_t index, uint32_t* record) {
    // The last word this call would write in the entries. Index 1 with output fills words 7 to 13
    // and 21 to 27, so it ends at 27. Index 3 with output would end at 41, and the call returns
    // without writing anything. The limit of 36 keeps the entries off the cache-miss word.
    const uint32_t lastWord = withOutput != 0 ? 7 * index + 20 : 7 * index + 6;
    if (!ValidCore(core) || record == nullptr || lastWord >= 36) {
        return;
    }
    // Reads seven consecutive registers, four bytes apart: from 0x3B10 the last one is 0x3B28.
    auto copy = [&](uint32_t firstOffset, uint32_t* entry) {
        for (uint32_t i = 0; i < 7; ++i) {
            entry[i] = hal_reg_read(CoreReg(core, firstOffset + 4 * i));
        }
    };
    uint32_t* dpb = record + 7 * index;
    copy(0x3B10, dpb);
    QuarnDiag_Printf(QUARN_DBG_PERF, "KPRS CR DPB %x %x %x %x %x %x %x", static_cast<unsigned>(dpb[0]),
                     static_cast<unsigned>(dpb[1]), static_cast<unsigned>(dpb[2]),
                     static_cast<unsigned>(dpb[3]), static_cast<unsigned>(dpb[4]),
                     static_cast<unsigned>(dpb[5]), static_cast<unsigned>(dpb[6]));
    if (withOutput != 0) {
        // The output entry lies 14 words, two entries, behind the reference entry of the same
        // index.
        uint32_t* opb = record + 7 * index + 14;
        copy(0x3B30, opb);
        QuarnDiag_Printf(QUARN_DBG_PERF, "KPRS CR OPB %x %x %x %x %x %x %x", static_cast<unsigned>(opb[0]),
                         static_cast<unsigned>(opb[1]), static_cast<unsigned>(opb[2]),
                         static_cast<unsigned>(opb[3]), static_cast<unsigned>(opb[4]),
                         static_cast<unsigned>(opb[5]), static_cast<unsigned>(opb[6]));
    }
    const uint32_t luma = hal_reg_read(CoreReg(core, 0x390C));
    const uint32_t chroma = hal_reg_read(CoreReg(core, 0x3914));
    // Written by every call whatever the index, so the record needs all 37 words and keeps only
    // the latest figure. Counts of 3 and 1 give 1024, and the sum wraps at 32 bits.
    record[36] = (luma + chroma) * 256;
    QuarnDiag_Printf(QUARN_DBG_PERF, "Cache miss: luma %x chroma %x", static_cast<unsigned>(luma),
                     static_cast<unsigned>(chroma));
}

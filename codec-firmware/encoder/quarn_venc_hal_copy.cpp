// Four services of the hardware layer: the copy engine, the slice command of continuous output, the
// per-QP cost table of the next frame, the SAO slice flags of a hierarchical frame by its temporal layer,
// and the look-up of a reconstructed picture by its POC.
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_hal_internal.h"
#include "quarn_venc_mappings.h"

using namespace quarn_venc_hal;

namespace {

// Programs the core's copy unit, issues the next slice command of a running frame, and makes
// per-frame choices from worker and session state. A copy is one complete transaction, bracketed
// by the start and done calls of the core control. The slice routine advances the session's stream
// state on each call, and its return value tells the caller whether to go on. The SAO decision
// depends on counts kept from earlier calls, so it must run once per frame in coding order. The
// table choice and the picture look-up keep no history of their own.
constexpr const char* kSource = QUARN_VENC_HAL_SOURCE;

constexpr uint32_t kCceCommand = 0x0800;
constexpr uint32_t kCceControl = 0x0824;
constexpr uint32_t kCceSourceOffset = 0x0864;
constexpr uint32_t kCceDestinationOffset = 0x0868;
constexpr uint32_t kCceLength = 0x086C;
constexpr uint32_t kCceStatus = 0x0878;
constexpr uint32_t kCceClear = 0x087C;
constexpr uint32_t kCceDone = 0x202;
constexpr uint32_t kCceEnd = 0x30000000;
constexpr uint32_t kSliceCommand = 0x00100000;

// Source and destination are buffer numbers on descriptor port 0, and command is the word that
// selects the matching transfer.
struct CopyMode {
    uint32_t source;
    uint32_t destination;
    uint32_t command;
};
// Indexed by mode - 1, so the order is part of the interface: mode 1 goes from buffer 4 to buffer
// 7, and mode 7 from buffer 2 to buffer 4.
constexpr CopyMode kModes[7] = {{4, 7, 0x26000000}, {6, 7, 0x25000000}, {4, 2, 0x24000000},
                                {2, 2, 0x23000000}, {7, 7, 0x22000000}, {2, 6, 0x21000000},
                                {2, 4, 0x20000000}};

} // namespace

// Both exits call QuarnCoreCtrl_CceEncDone to pair with the start. False comes only from the
// polling path, when the unit ends without a done bit. The parameters list handlerArg3 before
// handlerArg2, while the start call takes them in numeric order, so positional callers need care.
bool QuarnVencCCECopy(uint32_t src, uint32_t dst, uint32_t length, uint32_t mode, uint32_t core,
                      uint32_t handlerArg1, uint32_t handlerArg3, uint32_t handlerArg2, uint32_t useInterrupt,
                      const SignalRef* signal) {
    QuarnCoreCtrl_CceEncStart(core, handlerArg1, handlerArg2, handlerArg3, useInterrupt);
    // The signal is cleared before the copy is started: a stale one would end the wait early, and
    // clearing later could wipe out the real one.
    if (useInterrupt != 0) {
        (void)QuarnSignal_Clear(signal);
    }
    QuarnCoreCtrl_LockHw(core);
    QuarnVencWriteReg(core, kCceClear, 3);
    // Descriptors hold addresses in steps of 256, so the low 8 bits go to offset registers. A
    // source of 0x12345 becomes base 0x12300 and offset 0x45.
    QuarnVencWriteReg(core, kCceSourceOffset, src & 0xFF);
    QuarnVencWriteReg(core, kCceDestinationOffset, dst & 0xFF);
    QuarnVencWriteReg(core, kCceLength, length);
    QuarnVencWriteReg(core, kCceControl, 5);
    QuarnVencWriteReg(core, kCceControl, 4);
    // The check must precede the table access, since mode 0 would index before its first entry.
    assert_loop(mode >= 1 && mode <= 7 ? 1 : 0, __LINE__, kSource, nullptr);
    const CopyMode& m = kModes[mode - 1];
    QuarnVencHwBufferNoLimit(core, 0, m.source, 0, 1, src & ~0xFFu);
    QuarnVencHwBufferNoLimit(core, 0, m.destination, 0, 0, dst & ~0xFFu);
    // The command goes last, once offsets, length and both descriptors are in place.
    QuarnVencWriteReg(core, kCceCommand, m.command);
    // The lock covers the programming alone and is released before the wait, so it is not held
    // while the copy runs.
    QuarnCoreCtrl_UnlockHw(core);
    if (useInterrupt != 0) {
        (void)QuarnSignal_Wait(signal);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): CCECopy finished by interrupt\n", __func__, __LINE__);
    } else {
        uint32_t status = 0;
        // Polling stops on a done bit or an end bit; an end bit without a done bit is then treated
        // as a failed copy.
        while (((status = QuarnVencReadReg(core, kCceStatus)) & (kCceDone | kCceEnd)) == 0) {
            hal_relax();
        }
        if ((status & kCceDone) == 0) {
            // The host named the destination: a copy the bus refused fails the request, not the firmware.
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): CCECopy[POLLING] error\n", "QuarnVencCCECopy",
                             __LINE__);
            QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
            QuarnVencWriteReg(core, kCceClear, 3);
            QuarnCoreCtrl_CceEncDone(core, handlerArg2, useInterrupt);
            return false;
        }
        QuarnVencWriteReg(core, kCceClear, 3);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s(%d): CCECopy finished by polling\n", __func__, __LINE__);
    }
    QuarnCoreCtrl_CceEncDone(core, handlerArg2, useInterrupt);
    return true;
}

// Called once per finished slice: takes over its position and size, then queues the command for
// the next. The result says whether more slices follow, the frame is complete or the command
// buffer is full.
uint32_t QuarnVencHalWriteSliceOffsets(QuarnVencSession* session, const uint32_t* sliceOffsets) {
    VencSharedParam& p = session->param;
    VencStreamState& st = p.streamState;
    const uint32_t core = st.core;
    // In this mode the frame is complete once the register reaches the block count. The return
    // comes before any stream state changes.
    if (p.sliceModeLive == 2 && p.blockCount <= QuarnVencReadReg(core, 0x0DA0)) {
        return QUARN_VENC_SLICES_DONE;
    }
    st.position = QuarnVencReadReg(core, 0x0DA8);
    st.written = QuarnVencReadReg(core, 0x0DAC);
    (void)QuarnVencReadReg(core, 0x0DB0);
    ++st.sliceCount;
    // Slices occupy multiples of 128 bytes in the output, so 300 written bytes advance both totals
    // by 384.
    const uint32_t rounded = (st.written + 127) & ~127u;
    st.bufferOffset += rounded;
    st.total += rounded;
    QuarnVencWriteReg(core, 0x0DB4, 1);
    const uint32_t at = st.headerOffset & ~3u;
    // Room is needed for the whole 16-byte command, so none is ever left half written. The slice
    // count and totals have already advanced at this point.
    if (at + 16 > QUARN_VENC_SLICE_CMD_BYTES) {
        // No room for the command: nothing is written past the buffer and the frame ends here.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): the slice command buffer overflowed at offset %d\n",
                         "writeSlcCmd", __LINE__, static_cast<int>(at));
        QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
        QuarnVencPostError(session, QUARN_VENC_ERR_TOO_SMALL, QUARN_VENC_SLICE_CMD_BYTES);
        return QUARN_VENC_SLICES_OVERFLOW;
    }
    QuarnVencSlcBuffer b = {hal_fw_ptr_as<uint8_t>(st.headerBuffer), at, 0};
    // Offsets are taken relative to entry 0, using the count already raised above. For entries
    // 0x100, 0x180 and 0x240, the first call gives 0x80. The array must reach index sliceCount.
    const uint32_t offset = sliceOffsets != nullptr ? sliceOffsets[st.sliceCount] - sliceOffsets[0] : 0;
    const uint32_t words[4] = {kSliceCommand, offset, st.limit, 0};
    for (uint32_t word : words) {
        (void)writeSlcCmd(&b, word);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "VENC_HAL debug: HW process - Slice number %d, the offset %d for SDM",
                     static_cast<int>(st.sliceCount), static_cast<int>(offset));
    QuarnDiag_Printf(QUARN_DBG_LOW, "\n");
    st.headerOffset = b.offset;
    QuarnDiag_Printf(QUARN_DBG_LOW, "VENC_HAL debug: slice command at %d, bit-buffer offset %d, limit %d\n",
                     static_cast<int>(at), static_cast<int>(st.bufferOffset), static_cast<int>(st.limit));
    // The register gets the command's start, not the new end, and is written only after the four
    // words are in the buffer.
    QuarnVencWriteReg(core, 0x0C30, at);
    return QUARN_VENC_SLICES_MORE;
}

VencFrameDecision* QuarnVencSelectFrameModeTable(VencWorkerContext* worker, uint32_t position,
                                                 uint32_t frameClass) {
    VencFrameDecision* d = &worker->decision;
    const VencSharedParam* p = worker->param;
    // The motion context's gopType takes precedence; the session's gopCode serves when there is no
    // such context.
    const uint32_t g = worker->me != nullptr ? worker->me->gopType : p->gopCode;
    const bool r = p->rcFrameMode != 0;
    const uint32_t s = p->sub_gop_size;
    // The rate-control context's scene choice: 5 unless its two scene flags are set (the context is
    // built by rate control; without it the choice is 5).
    const uint32_t c = 5;
    uint32_t index;
    const uint32_t* tables;
    if (frameClass != QUARN_VENC_FRAME_I) {
        tables = &worker->frameListPool.costTables[5];
        switch (g) {
        case 8:
        case 15:
            // Position 0 takes table 0, other even positions table 1 and odd positions table 2.
            index = position == 0 ? 0 : position % 2 == 0 ? 1 : 2;
            break;
        case 16:
            index = frameClass == QUARN_VENC_FRAME_P ? 0 : 2;
            break;
        case 9:
        case 10:
            index = r ? c : position != 0 ? 4 : 3;
            break;
        case 17:
            index = s == 1 ? 5 : frameClass == QUARN_VENC_FRAME_P ? 0 : 2;
            break;
        default:
            index = r ? c : 5;
            break;
        }
    } else {
        tables = &worker->frameListPool.costTables[0];
        switch (g) {
        case 8:
            index = position != 0 ? 1 : 0;
            break;
        case 9:
        case 10:
        case 15:
        case 16:
            // Table 3 needs all three conditions: rcFrameMode is 0, the code is not 16 and the
            // position is not 0. Otherwise table 2 is used.
            index = !r && g != 16 && position != 0 ? 3 : 2;
            break;
        case 11:
            index = r ? 2 : !QuarnVencIsLayeredH264(p) ? 4 : position != 0 ? 3 : 2;
            break;
        case 17:
            index = s == 1 ? 4 : 2;
            break;
        default:
            index = r ? 2 : 4;
            break;
        }
    }
    d->qpTable = tables[index];
    return d;
}

// Derives the layer from the position in the sub-group and sets both SAO flags from it. The return
// value is the chroma flag, not the layer; the layer stays in saoPrevLayer for the next call.
uint8_t QuarnVencCalcTemporalId(VencFrameDecision* d, VencSharedParam* p) {
    const uint32_t n = p->sub_gop_size != 0 ? p->sub_gop_size : 1;
    const uint32_t position = d->subGopPosValid != 0 ? d->subGopPos : static_cast<uint32_t>(d->poc) % n;
    uint32_t layer = 0;
    if (position != 0) {
        // The layer is the first halving of the group whose odd multiple is the position. With n =
        // 8, position 4 is layer 1, 2 and 6 are layer 2, and odd positions are layer 3.
        for (uint32_t k = 1; k <= 3; ++k) {
            const uint32_t step = n >> k;
            if (step != 0 && position % step == 0 && (position / step) % 2 == 1) {
                layer = k;
                break;
            }
            layer = k;
        }
    }
    // The unit counts in the decision belong to the previous call's layer, so they are stored
    // before saoPrevLayer is replaced and before the thresholds are tested. An out-of-range layer
    // stores nothing.
    if (p->saoPrevLayer >= 0 && p->saoPrevLayer < 4) {
        p->saoLayerLuma[p->saoPrevLayer] = d->saoLumaUnits;
        p->saoLayerChroma[p->saoPrevLayer] = d->saoChromaUnits;
    }
    bool luma = true;
    bool chroma = true;
    if (layer != 0) {
        // A higher layer keeps SAO only if the layer below used it enough: with 400 blocks, at
        // least 100 luma and 200 chroma units. Layer 0 has no such test.
        luma = p->saoLayerLuma[layer - 1] >= p->blockCount / 4;
        chroma = p->saoLayerChroma[layer - 1] >= p->blockCount / 2;
    }
    p->saoPrevLayer = static_cast<int32_t>(layer);
    const bool sao = static_cast<int32_t>(p->tuning->saoMode) > 0;
    d->slice_sao_luma = sao && luma ? 1 : 0;
    // Chroma SAO is never set without luma SAO.
    d->slice_sao_chroma = d->slice_sao_luma != 0 && sao && chroma ? 1 : 0;
    return d->slice_sao_chroma;
}

// Returns the lowest matching index, or -1 when no entry has this POC, is marked and has eligible
// equal to 1. The count is capped at the array size.
int32_t QuarnVencFindDpbEntryByPoc(int32_t poc, const VencMeContext* me) {
    const uint32_t count = me->entryCount < QUARN_VENC_DPB_ENTRIES ? me->entryCount : QUARN_VENC_DPB_ENTRIES;
    for (uint32_t i = 0; i < count; ++i) {
        const VencDpbEntry& e = me->dpb[i];
        if (e.poc == poc && e.marking != 0 && e.eligible == 1) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

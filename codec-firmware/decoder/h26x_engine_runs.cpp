// The engine runs of the H.26x pipeline steps, as both codecs make them: the stream engine (and, in
// single-stage mode, the pixel engine with it) started at the picture's first slice command with its
// watchdog armed, then waited for; a first watchdog resets the engines and has the step run the picture
// again with its slice commands marked for concealment. Also the header engine's start on the forward
// path and the signals that wake the pixel-engine steps.
#include "h26x_dec_framework.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "quarn_sys.h"

namespace {

uint32_t Reg(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

} // namespace

void vDec_MarkSliceCommands(const ChunkRingBuf* ring, uint32_t first, uint32_t count, uint32_t commandBytes,
                            uint32_t mark) {
    uint32_t command = first;
    for (uint32_t i = 0; i < count; ++i) {
        static_cast<uint32_t*>(hal_fw_ptr(command))[3] |= mark;
        command += commandBytes;
        if (command >= ring->end) {
            command = ring->start + (command - ring->end);
        }
    }
}

H26xStreamRun vDec_RunStreamEngine(H26xDecControl* control, const H26xDecSession* session, uint32_t core,
                                   uint32_t start, uint32_t watchdog, H26xStreamRedo redo) {
    (void)QuarnSignal_Clear(control->streamDone);
    QuarnCache_CleanAll();
    QuarnSys_IntLock();
    QuarnCoreCtrl_SetSdeWatchdog(core, session->watchdogEnable != 0 ? watchdog : 0);
    hal_reg_write(Reg(core, 0xC30), start | 1u << 31);
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(control->streamDone);
    if (QuarnCoreCtrl_SdeWatchdogFired(core) == 0) {
        *redo.mark = 0; // a re-run produced the bins
        return H26xStreamRun::Done;
    }
    QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VSP %d wd fired\n", redo.caller, __LINE__,
                     static_cast<int>(core));
    hal_reg_write(Reg(core, 0x410), 2);
    if (*redo.mark != 0) {
        return H26xStreamRun::Fired;
    }
    *redo.mark = 1;
    vDec_MarkSliceCommands(redo.ring, redo.firstSlice, redo.sliceCount, redo.commandBytes, redo.markBit);
    QuarnCoreCtrl_SdeDecDone(core);
    QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): re-do VSP to conceal Bins", redo.caller, __LINE__);
    (void)QuarnSignal_Set(&control->signals[kStepStream]);
    return H26xStreamRun::Redo;
}

H26xStreamRun vDec_RunPixelEngine(H26xDecControl* control, const H26xDecSession* session,
                                  const H26xPixelRun& run, H26xStreamRedo redo) {
    const uint32_t k = run.core;
    if (run.cleanCaches) {
        QuarnCache_CleanAll();
    }
    QuarnSys_IntLock();
    hal_reg_write(Reg(k, 0x1404), 1);
    if (run.twoStage == 0) {
        hal_reg_write(Reg(k, 0xC30), run.streamStart | 1u << 31);
    }
    QuarnCoreCtrl_SetVppWatchdog(k, session->watchdogEnable != 0 ? run.watchdog : 0);
    (void)QuarnSys_IntFree();
    (void)QuarnSignal_Wait(control->pixelDone[k]);
    const bool fired = QuarnCoreCtrl_VppWatchdogFired(k) != 0;
    if (run.twoStage != 0) {
        if (fired) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VPP wd fired\n", redo.caller, __LINE__);
            hal_reg_write(Reg(k, 0x1008), 0x3F);
        }
        return fired ? H26xStreamRun::Fired : H26xStreamRun::Done;
    }
    if (fired) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VPP %d wd fired\n", redo.caller, __LINE__,
                         static_cast<int>(k));
        hal_reg_write(Reg(k, 0x410), 2);
        hal_reg_write(Reg(k, 0x1008), 0x3F);
        if (*redo.mark != 0) {
            return H26xStreamRun::Fired;
        }
        *redo.mark = 1;
        vDec_MarkSliceCommands(redo.ring, redo.firstSlice, redo.sliceCount, redo.commandBytes, redo.markBit);
        QuarnCoreCtrl_VppDecDone(k, run.twoStage, run.codec, run.misr);
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): re-do VSP/VPP to conceal Bins", redo.caller, __LINE__);
        return H26xStreamRun::Redo;
    }
    // Both engines ran as one stage: the stream engine's done bit follows the pixel engine's interrupt.
    uint32_t polls = 0;
    while ((hal_reg_read(Reg(k, 0xDE0)) & 1u) == 0 && ++polls < 10000) {
        hal_relax();
    }
    if (polls >= 10000) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HW polling reached max iterations.", redo.caller,
                         __LINE__);
    }
    return H26xStreamRun::Done;
}

void vDec_SignalPixelSteps(H26xDecControl* control, const H26xDecSession* session, uint32_t first) {
    if (session->activeCores == H26X_BOTH_CORES) {
        (void)QuarnSignal_Set(&control->signals[kStepPixel0 + (first & 1)]);
        (void)QuarnSignal_Set(&control->signals[kStepPixel0 + ((first + 1) & 1)]);
    } else {
        (void)QuarnSignal_Set(&control->signals[session->activeCores == 1 ? kStepPixel1 : kStepPixel0]);
    }
}

void vDec_StartHeaderEngine(uint32_t* started, uint32_t* core, uint32_t threadIndex, uint32_t codec) {
    if (*started == 0) {
        *core = threadIndex;
        QuarnCoreCtrl_CceDecStart(*core, *core, codec);
        *started = 1;
    }
}

// A stand-in for the fatal path's hardware-error report, linked only while the platform provides none
// (weak: the fatal path's definition replaces it). It records the report's text as the failure message and
// stops through assert_loop, so that a rogue interrupt or a bus error never goes unnoticed.
#include <cstdio>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_corectrl_regs.h"
#include "quarn_fatal.h"

__attribute__((weak)) void QuarnFatal_HwError(uint32_t kind, uint32_t core) {
    char text[QUARN_FATAL_TEXT_SIZE];
    if (kind == 0) {
        std::snprintf(text, sizeof(text), "Rogue core%u ISR: status =0x%x,0x%x,0x%x", static_cast<unsigned>(core),
                      static_cast<unsigned>(hal_reg_read(quarn_corectrl::CoreReg(core & 1u, 0x34))),
                      static_cast<unsigned>(hal_reg_read(quarn_corectrl::CoreReg(core & 1u, 0x400))),
                      static_cast<unsigned>(hal_reg_read(quarn_corectrl::CoreReg(core & 1u, 0x1000))));
    } else {
        std::snprintf(text, sizeof(text), "vcodec core%u NOC error", static_cast<unsigned>(core));
    }
    assert_loop(0, __LINE__, "quarn_corectrl", text);
    for (;;) {
        hal_halt();
    }
}

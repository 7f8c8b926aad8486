// Secure stream-identifier overrides of protected sessions and the latched secure configuration.
#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_corectrl_regs.h"
#include "quarn_corectrl_state.h"
#include "quarn_debuglog.h"

using namespace quarn_corectrl;

namespace {

// Holds register addresses, not values.
struct OverrideWords {
    uint32_t sid9;    // stream identifier 9 override
    uint32_t secSidF; // secure stream identifier F override
    uint32_t allowA;  // the trust engine's permission words
    uint32_t allowB;
};
// Spelled out per core because the distance varies: 0xF4 for the override words but 0xA8 for the
// permission words, so the 0x80 stride of WrapperReg does not fit.
constexpr OverrideWords kOverrides[QUARN_NUM_CORES] = {
    {0xE00E1044u, 0xE00E105Cu, 0xE00E10D0u, 0xE00E10E8u},
    {0xE00E1138u, 0xE00E1150u, 0xE00E1178u, 0xE00E1190u},
};

// Both words must read exactly 1. The core indexes the table unchecked, so callers test ValidCore
// first.
bool OverrideAllowed(uint32_t core) {
    return hal_reg_read(kOverrides[core].allowA) == 1 && hal_reg_read(kOverrides[core].allowB) == 1;
}

} // namespace

// A secure value other than 1 changes nothing; it does not undo earlier overrides, which takes
// SecureSIDRestore.
void QuarnCoreCtrl_SecureSIDProgVPP(uint32_t core, uint32_t secure, uint32_t debug) {
    if (secure != 1 || !ValidCore(core)) {
        return;
    }
    const OverrideWords& words = kOverrides[core];
    if (!OverrideAllowed(core)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ERROR:HKE secure session support failed", __func__,
                         __LINE__);
        return;
    }
    // The log lines read the registers back, so they show what the hardware holds rather than what
    // was written.
    if (debug == 0) {
        hal_reg_write(words.sid9, 3);
        hal_reg_write(words.secSidF, 3);
        QuarnDiag_Printf(
            QUARN_DBG_HIGH,
            core == 0 ? "HKE: VCODEC0_SID_9_SECURE_OVERRIDE=%d, VCODEC0_SEC_SID_F_SECURE_OVERRIDE=%d\n"
                      : "HKE: VCODEC1_SID_9_SECURE_OVERRIDE=%d, VCODEC1_SEC_SID_F_SECURE_OVERRIDE=%d\n",
            static_cast<int>(hal_reg_read(words.sid9)), static_cast<int>(hal_reg_read(words.secSidF)));
    } else {
        hal_reg_write(words.sid9, 4);
        hal_reg_write(words.secSidF, 0);
        QuarnDiag_Printf(
            QUARN_DBG_MED,
            core == 0 ? "DEBUG:VCODEC0_SID_9_SECURE_OVERRIDE=%d, VCODEC0_SEC_SID_F_SECURE_OVERRIDE=%d\n"
                      : "DEBUG:VCODEC1_SID_9_SECURE_OVERRIDE=%d, VCODEC1_SEC_SID_F_SECURE_OVERRIDE=%d\n",
            static_cast<int>(hal_reg_read(words.sid9)), static_cast<int>(hal_reg_read(words.secSidF)));
    }
}

// Needs the same permission as programming; without it the overrides silently keep their values.
void QuarnCoreCtrl_SecureSIDRestore(uint32_t core) {
    if (!ValidCore(core) || !OverrideAllowed(core)) {
        return;
    }
    hal_reg_write(kOverrides[core].sid9, 0);
    hal_reg_write(kOverrides[core].secSidF, 0);
}

// Tests the copy latched in the controller state, so a later change of the register does not show
// here.
bool QuarnCoreCtrl_IsSecureChannelEnabled() {
    return (State().secCsr1 & kSecCsr1SecureChannel) != 0;
}

uint32_t QuarnCoreCtrl_GetSecCsr2() {
    return State().secCsr2;
}

// The H.265 parse-mode hooks.
#include "h265_parse_mode.h"

#include "h265_param_sets.h"
#include "h265_rps.h"
#include "quarn_boot_state.h"

namespace {

// Keeps the hook table in boot-state storage that starts out holding the firmware-parsed set, so a
// lookup before any install still finds usable functions. Installing copies the whole set over the
// hooks and leaves generation alone.
constexpr H265DecParseModeHooks kFirmwareParsed = {
    h265DpbInit,        ox_h265BuildRefList,       ox_h265VspParseRps,   ox_h265VspParsePps,
    ox_h265VspParseSps, ox_h265VspNumPicTotalCurr, ox_h265VspParseRpsLt, ox_h265DecSetupNewPic,
};

struct HookState {
    uint32_t generation = 0;
    H265DecParseModeHooks hooks = kFirmwareParsed;
};
HookState g_state = {};

HookState& State() {
    return QuarnBoot_State(g_state);
}

} // namespace

const H265DecParseModeHooks& h265DecParseModeHooks() {
    return State().hooks;
}

void h265DecInstallFirmwareParsedHooks() {
    State().hooks = kFirmwareParsed;
}

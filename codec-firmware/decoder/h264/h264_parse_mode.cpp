// The H.264 parse-mode hooks and the DPB set-up that goes through them.
#include "h264_parse_mode.h"

#include "h264_decoder.h"
#include "h264_param_parsers.h"
#include "quarn_boot_state.h"

namespace {

// Holds the table of parse-mode hooks and starts the DPB through it.
// h264DecInstallFirmwareParsedHooks copies the constant table into the state that State() returns,
// and h264DecParseModeHooks reads it back, so installation must come before h264DecInitDpb for the
// DPB to be set up.
void* OxFrmBufInfo(H264Dpb* dpb, uint32_t store) {
    return dpb->bufferRecords != nullptr ? &dpb->bufferRecords[store] : nullptr;
}
uint32_t OxFrmRefAddr(const H264Dpb* dpb, uint32_t store) {
    return dpb->stores[store].refAddress;
}
uint32_t OxFrmAuxAddr(const H264Dpb* dpb, uint32_t store) {
    return dpb->stores[store].auxAddress;
}

constexpr DecParseModeHooks kFirmwareParsed = {
    ox_h264VspParseSps, ox_h264VspParseSubsetSps, ox_h264VspParsePps, ox_h264DecSetupNewPic,
    ox_h264DpbInit,     ox_h264IsSecondFieldOfPair, OxFrmBufInfo,     OxFrmRefAddr,
    OxFrmAuxAddr,       nullptr,                  nullptr,            nullptr,
    nullptr,
};

struct HookState {
    uint32_t generation;
    DecParseModeHooks hooks;
};
HookState g_state = {};

HookState& State() {
    return QuarnBoot_State(g_state);
}

} // namespace

const DecParseModeHooks& h264DecParseModeHooks() {
    return State().hooks;
}

void h264DecInstallFirmwareParsedHooks() {
    State().hooks = kFirmwareParsed;
}

void h264DecInitDpb(H264Decoder* decoder) {
    const H264ParamSetStore& params = decoder->params;
    // The DPB is sized for the largest stored SPS, not just the active one: with 4 frames active
    // and 6 in another slot, 6 is passed on.
    uint32_t largest = params.activeSps != nullptr ? params.activeSps->MaxDpbFrames : 0;
    for (const H264Sps* sps : params.sps) {
        if (sps != nullptr && sps->MaxDpbFrames > largest) {
            largest = sps->MaxDpbFrames;
        }
    }
    const DecParseModeHooks& hooks = h264DecParseModeHooks();
    // A null hook leaves the DPB untouched, and the caller is not told.
    if (hooks.DpbInit != nullptr) {
        hooks.DpbInit(decoder->dpb, params.activeSps, largest);
    }
}

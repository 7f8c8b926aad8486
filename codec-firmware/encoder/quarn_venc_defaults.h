// Session defaults, the validator of host settings, the automatic level choice and the tuning presets.
// The defaults run once when the session object is created; the validator, the level choice and the
// preset loader run inside the configuration load.
#pragma once

#include <cstdint>

#include "quarn_venc_param.h"
#include "quarn_venc_settings.h"

struct QuarnVencSession;

inline constexpr uint32_t QUARN_VENC_PRESETS = 6;

// The KPRS override record of the platform: flag bit 1 overrides the MAL size and bank swizzle, bit 2
// the highest bank bit.
struct VencKprsOverride {
    uint32_t flags;
    uint32_t malValue;
    uint32_t highestBankBit;
};

void QuarnVencSetDefaults(QuarnVencSession* session, uint32_t codec);
void QuarnVencSetHostDefaults(VencHostSettings* settings, uint32_t codec, uint32_t imageMode,
                              uint32_t gridEnable);
void QuarnVencApplyKprsOverride(VencHostSettings* settings, const VencKprsOverride& override);
void QuarnVencImageDefaults(VencHostSettings* settings);
void QuarnVencValidateHostSettings(VencHostSettings* settings, uint32_t gridEnable);
void QuarnVencChooseLevel(VencHostSettings* settings, const VencSharedParam* param);
// Loads a preset's tool values (false for a preset index of 6 or more: nothing changed).
bool QuarnVencLoadTuningPreset(VencTuning* tuning, uint32_t preset, uint32_t codec,
                               const VencHostSettings* settings);

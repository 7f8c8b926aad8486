// The session's short-term reference picture sets: one per position of the GOP structure, built from
// per-structure tables or, for layered coding, position by position; the per-position QP offsets; and
// the extra sets the reference setup falls back on. The H.265 SPS carries the sets; the reference layer
// picks references by them.
#pragma once

#include <cstdint>

#include "quarn_venc_codec_h265.h"
#include "quarn_venc_param.h"

struct QuarnVencSession;

// The temporal layer of a POC offset in a structure of n layers: n - 1 - (the trailing zero bits of x,
// counted up to n - 1).
[[nodiscard]] uint32_t QuarnVencTemporalLevel(uint32_t x, uint32_t n);

// Builds the sets (allocated on first use), the QP offsets and sub_gop_size into the session's parameter
// block. Runs at session start and whenever the sequence header is generated, for every codec.
void QuarnVencMEInit(QuarnVencSession* session);
// The same on a parameter block (the sets array must hold QUARN_VENC_RPS_CAPACITY sets).
void QuarnVencBuildRpsSets(VencSharedParam* param, QuarnVencStRps* sets);
// The 32 positions of layered coding.
void QuarnVencBuildLayeredRps(VencSharedParam* param, QuarnVencStRps* sets);

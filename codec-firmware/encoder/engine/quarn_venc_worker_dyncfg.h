// The Worker's handling of run-time configuration at a frame boundary: the due changes are pulled into
// the applied copy, then each changed setting is handed to the part that uses it (the reference layer's
// key-frame requests, rate control's rates and periods, the tool preset, flip, pair processing and the
// dynamic downscale factor).
#pragma once

#include <cstdint>

struct QuarnVencSession;
struct VencWorkerContext;
struct VencSharedParam;
struct VencMeContext;
struct VencRunConfig;

void workerProcessDynamicCfg(QuarnVencSession* session, VencWorkerContext* worker);
// Layered H.264 and hybrid hier-P coding: the intra period is a whole number of layer patterns (at least
// one); the copy's period word follows it.
void QuarnVencAlignLayeredPeriod(VencSharedParam* param, const VencMeContext* me, VencRunConfig* run);
// The downscale factor of a dynamic resize to width x height of an output of outWidth x outHeight: 1 from
// 80 % on, 2 from 60 %, 3 from 40 %, else 4; 0 for an unchanged size or a zero dimension.
[[nodiscard]] uint32_t QuarnVencDynamicDownscaleFactor(uint32_t width, uint32_t height, uint32_t outWidth,
                                                       uint32_t outHeight);

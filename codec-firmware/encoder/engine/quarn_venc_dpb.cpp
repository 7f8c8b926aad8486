/*
 * Picks the reconstruction entry for an H.265 picture and computes fixed-point scale factors
 * between picture distances, where 256 stands for one. Both finders share one search over the
 * motion-estimation context's entries and differ in whether buffers in flight are excluded.
 */
#include "quarn_venc_dpb.h"

#include <algorithm>

#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

uint32_t FindFree(const VencMeContext* me, uint32_t busyA, uint32_t busyB) {
    int32_t best = -1;
    const uint32_t count = me->entryCount < QUARN_VENC_DPB_ENTRIES ? me->entryCount : QUARN_VENC_DPB_ENTRIES;
    for (uint32_t i = 0; i < count; ++i) {
        const VencDpbEntry& e = me->dpb[i];
        // A busy address of 0 excludes nothing, which is how the single-core finder uses this
        // search.
        if (e.marking != 0 || e.reconAddr == 0 || (busyA != 0 && e.reconAddr == busyA) ||
            (busyB != 0 && e.reconAddr == busyB)) {
            continue;
        }
        if (e.poc == QUARN_VENC_POC_FREE) {
            return i;
        }
        if (best < 0 || e.poc < me->dpb[best].poc) {
            best = static_cast<int32_t>(i);
        }
    }
    if (best < 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Venc H265 can not find reconstructed buffer!\n",
                         "QuarnMEFindRecBuffer_H265", __LINE__);
        assert_loop(0, __LINE__, QUARN_VENC_ME_SOURCE, nullptr);
        return 0;
    }
    return static_cast<uint32_t>(best);
}

} // namespace

uint32_t QuarnMEFindRecBuffer_H265(const VencMeContext* me) {
    return FindFree(me, 0, 0);
}

uint32_t QuarnMEFindRecBuffer_H265_dualcore(const VencMeContext* me, uint32_t busyA, uint32_t busyB) {
    return FindFree(me, busyA, busyB);
}

int32_t QuarnVencMvScaleFactor(int32_t a, int32_t b, int32_t c, int32_t d) {
    int32_t tb = a - b;
    int32_t td = c - d;
    if (td == tb) {
        return 256;
    }
    // Equality is tested before this clamp, so 200 against 200 gives 256 directly. For 1 against
    // 2, tx is (16384 + 1) / 2 = 8192 and the result is (8192 + 32) >> 6 = 128.
    tb = std::clamp(tb, -128, 127);
    td = std::clamp(td, -128, 127);
    if (td == 0) {
        return 256;
    }
    const int32_t half = td >> 1;
    const int32_t tx = (16384 + (half < 0 ? -half : half)) / td;
    return std::clamp((tb * tx + 32) >> 6, -4096, 4095);
}

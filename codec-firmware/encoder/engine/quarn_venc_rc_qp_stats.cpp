/*
 * Keeps a ring of five per-frame measurements and turns their recent means into a QP offset. A
 * frame is first recorded with its QP, then given its output QP, and later the feedback replaces
 * its default complexity with a measured one. Recording, applying and the two feedback paths each
 * have their own counter into the ring, so each must advance once per frame and in the same frame
 * order to meet in the same entry. The tables must be reset after creation, because a new object
 * holds no defaults or table pointers.
 */
#include "quarn_venc_rc_qp_stats.h"

#include <cstring>

#include "hal_memory.h"
#include "pmx.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_venc_rate_control.h"
#include "quarn_venc_rc_tables.h"

namespace {

constexpr const char* kSource = QUARN_VENC_RC_SOURCE;
constexpr RCQpStatsDefaults kNarrowDefaults = {55, 18251, 63, 1, 26};
constexpr RCQpStatsDefaults kWideDefaults = {27, 26156, 107, 1, 31};
// About ln 10 in Q16; it converts a base-10 logarithm into a natural one.
constexpr uint64_t kLn10Q16 = 150903;

// A product of zero means nothing usable was measured and yields the default. Otherwise the added
// 1 keeps the result above zero: a base-10 logarithm of 12 gives 12 * 150903 / 65536 = 27, plus 1
// = 28.
uint64_t LogComplexity(const RCQpStats* s, uint64_t v) {
    if (v == 0) {
        return s->defaults.complexity;
    }
    return static_cast<uint64_t>(QuarnRCLog10Floor(v + 1)) * kLn10Q16 / 65536 + 1;
}

// Blocks whose mode bits (the low two bits of the block's first word) are 0, and the unit's estimate word;
// HEVC reports sixteen 8-byte records per block, both figures are then per block. The block records lie in
// the frame's ping-pong buffer; the estimate is the word the unit reports after that buffer's address.
struct BlockCount {
    uint64_t count;
    uint64_t estimate;
};

BlockCount CountBlocks(const VencSharedParam* p, const VencVppFeedback* fb) {
    const uint32_t blocks = p->blockCount;
    assert_loop(blocks != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    const bool hevc = p->codec == QUARN_VENC_CODEC_HEVC;
    const uint32_t records = hevc ? blocks * 16 : blocks;
    const uint32_t stride = hevc ? 8 : 64;
    uint64_t count = 0;
    // Without a buffer address the count stays 0, but the estimate word is still used.
    if (fb->pingPongAddr != 0) {
        const auto* base = hal_fw_ptr_as<const uint8_t>(fb->pingPongAddr);
        for (uint32_t i = 0; i < records; ++i) {
            uint32_t word = 0;
            std::memcpy(&word, base + static_cast<size_t>(i) * stride, sizeof(word));
            if ((word & 3) == 0) {
                ++count;
            }
        }
    }
    uint64_t estimate = fb->word88;
    if (hevc) {
        // The division truncates: 40 matching HEVC records count as 2 blocks.
        count /= 16;
        estimate /= 16;
    }
    return {count, estimate};
}

// The fallback also replaces a mean that truncates to zero, so one empty measurement cannot wipe
// out the product built from the means.
uint64_t MeanOrDefault(uint64_t sum, uint64_t n, uint64_t fallback) {
    const uint64_t mean = n != 0 ? sum / n : 0;
    return mean != 0 ? mean : fallback;
}

} // namespace

RCQpStats* QuarnRCStatsCreate() {
    auto* stats = static_cast<RCQpStats*>(QuarnMem_Alloc(sizeof(RCQpStats)));
    assert_loop(stats != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    std::memset(stats, 0, sizeof(*stats));
    return stats;
}

void QuarnRCStatsDestroy(RCQpStats* stats) {
    if (stats != nullptr) {
        (void)PMXSYS_Free(stats);
    }
}

// Chooses the defaults and tables by width, with 3840 itself counting as wide, and drops all
// history. The counters return to zero together so that they stay aligned on the same entries.
void QuarnRCResetTables(const VencSharedParam* p, RCQpStats* s) {
    if (p == nullptr || s == nullptr) {
        return;
    }
    const bool wide = p->inputWidth >= kQuarnRCWideWidth;
    s->defaults = wide ? kWideDefaults : kNarrowDefaults;
    s->complexityTable = wide ? kQuarnRCComplexityWide.data() : kQuarnRCComplexityNarrow.data();
    s->auxTable = wide ? kQuarnRCStatsAuxWide.data() : kQuarnRCStatsAuxNarrow.data();
    s->rowQps = kQuarnRCRowQps.data();
    s->cleared = 0;
    std::memset(s->entries, 0, sizeof(s->entries));
    s->appliedCount = s->recordIndex = s->vppIndex = s->vspIndex = 0;
}

// The complexity is the logarithm of QP, coded bits, estimate and block count multiplied together.
// The added ones keep a zero count or estimate from cancelling the rest; zero bits or a zero QP
// lead to the default.
void QuarnRCStatsFromVppFeedback(RCQpStats* s, const VencSharedParam* p, const VencVppFeedback* fb) {
    const BlockCount c = CountBlocks(p, fb);
    RCQpStatsEntry& e = s->entries[s->vppIndex % QUARN_RC_STATS_ENTRIES];
    const uint64_t bits = static_cast<uint64_t>(fb->headerBits) + fb->textureBits;
    const uint64_t v = e.qpOut * bits * (c.estimate + 1) * (c.count + 1);
    e.logComplexity = LogComplexity(s, v);
    ++s->vppIndex;
}

// Used when the bit counts come from the stream side: everything but the bits is saved here, and
// the entry's complexity stays as it is until QuarnRCStatsFromVspFeedback supplies them.
void QuarnRCStatsFromVppFeedbackSplit(RCQpStats* s, const VencSharedParam* p, const VencVppFeedback* fb) {
    const BlockCount c = CountBlocks(p, fb);
    RCQpStatsEntry& e = s->entries[s->vppIndex % QUARN_RC_STATS_ENTRIES];
    e.savedProduct = e.qpOut * (c.estimate + 1) * (c.count + 1);
    ++s->vppIndex;
}

// Must come after the split feedback of the same frame. Recording does not clear savedProduct, so
// an earlier call would multiply by the factor of the frame that last used this entry.
void QuarnRCStatsFromVspFeedback(RCQpStats* s, const uint32_t values[2]) {
    RCQpStatsEntry& e = s->entries[s->vspIndex % QUARN_RC_STATS_ENTRIES];
    const uint64_t reported = static_cast<uint64_t>(values[0]) + values[1];
    e.logComplexity = LogComplexity(s, reported * e.savedProduct);
    ++s->vspIndex;
}

void QuarnRCStatsRecordFrame(RCQpStats* s, uint32_t qp, const RCQpMeasurements* m) {
    assert_loop(s != nullptr && m != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    RCQpStatsEntry& e = s->entries[s->recordIndex % QUARN_RC_STATS_ENTRIES];
    // A measurement of zero is treated as absent and replaced by the default of the width class.
    e.texture = m->texture != 0 ? m->texture : s->defaults.texture;
    e.lumaInQ16 = m->luma != 0 ? m->luma : s->defaults.luma;
    e.frameDiff = m->frameDiff != 0 ? m->frameDiff : s->defaults.frameDiff;
    if (e.spare == 0) {
        e.spare = s->defaults.spare;
    }
    // The entry is reused every five frames, so the old complexity is overwritten until feedback
    // for this frame arrives. Setting qpOut here gives that feedback a QP even if no offset is
    // applied.
    e.logComplexity = s->defaults.complexity;
    e.qpIn = e.qpOut = static_cast<uint8_t>(qp);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "QP stats record %d: texture %d luma %d frame difference %d qp %d\n",
                     static_cast<int>(s->recordIndex), static_cast<int>(e.texture),
                     static_cast<int>(e.lumaInQ16), static_cast<int>(e.frameDiff), static_cast<int>(qp));
    ++s->recordIndex;
}

uint32_t QuarnRCStatsDeltaQpIndex(const RCQpStats* s) {
    // The window ends at the frame about to be applied and holds at most five entries: a count of
    // 2 averages entries 0 to 2, a count of 7 averages frames 3 to 7.
    const uint32_t first = s->appliedCount >= 4 ? s->appliedCount - 4 : 0;
    uint64_t texture = 0;
    uint64_t luma = 0;
    uint64_t diff = 0;
    uint64_t complexity = 0;
    uint64_t n = 0;
    for (uint32_t i = first; i <= s->appliedCount; ++i, ++n) {
        const RCQpStatsEntry& e = s->entries[i % QUARN_RC_STATS_ENTRIES];
        texture += e.texture;
        luma += e.lumaInQ16;
        diff += e.frameDiff;
        complexity += e.logComplexity;
    }
    texture = MeanOrDefault(texture, n, s->defaults.texture);
    luma = MeanOrDefault(luma, n, s->defaults.luma);
    diff = MeanOrDefault(diff, n, s->defaults.frameDiff);
    complexity = MeanOrDefault(complexity, n, s->defaults.complexity);
    // Dividing by 65536 removes the Q16 scale of the luma. The narrow defaults give 26 * 55 *
    // 18251 * 63 / 65536 = 25088.
    const uint64_t product = complexity * texture * luma * diff / 65536;
    QuarnDiag_Printf(QUARN_DBG_LOW, "QP stats means: complexity %d texture %d luma %d frame difference %d\n",
                     static_cast<int>(complexity), static_cast<int>(texture), static_cast<int>(luma),
                     static_cast<int>(diff));
    const uint32_t qpIn = s->entries[s->appliedCount % QUARN_RC_STATS_ENTRIES].qpIn;
    uint32_t row = 0;
    uint32_t rowDistance = UINT32_MAX;
    for (uint32_t r = 0; r < kQuarnRCRowQps.size(); ++r) {
        const uint32_t rq = s->rowQps[r];
        const uint32_t d = rq > qpIn ? rq - qpIn : qpIn - rq;
        // On a tie the lower row QP wins, so a QP of 21 uses the row for 20. QPs outside 16..34
        // use the nearest end row.
        if (d < rowDistance) {
            row = r;
            rowDistance = d;
        }
    }
    uint32_t column = 0;
    uint64_t columnDistance = UINT64_MAX;
    for (uint32_t c = 0; c < 9; ++c) {
        const uint64_t value = s->complexityTable[row][c];
        // Empty cells must be skipped, or a small product would match their zero.
        if (value == 0) {
            continue;
        }
        const uint64_t d = value > product ? value - product : product - value;
        if (d < columnDistance) {
            column = c;
            columnDistance = d;
        }
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "QP stats delta index %d\n", static_cast<int>(column));
    return column;
}

// Raises the recorded QP by the chosen column, 0 to 8: a recorded 28 with column 3 gives 31. The
// index is looked up before appliedCount advances, because the lookup uses that counter to find
// the current frame. The stored qpOut is what the later feedback multiplies by.
uint32_t QuarnRCStatsApplyDeltaQp(RCQpStats* s, uint32_t adjust, const VencSharedParam*) {
    assert_loop(s->recordIndex != 0 ? 1 : 0, __LINE__, kSource, nullptr);
    if (s->recordIndex == 0) {
        return 0;
    }
    RCQpStatsEntry& e = s->entries[s->appliedCount % QUARN_RC_STATS_ENTRIES];
    const uint32_t q = adjust != 0 ? e.qpIn + QuarnRCStatsDeltaQpIndex(s) : e.qpIn;
    e.qpOut = static_cast<uint8_t>(q);
    ++s->appliedCount;
    return q;
}

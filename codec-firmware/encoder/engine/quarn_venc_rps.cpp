/*
 * Turns the session's GOP code into reference picture sets, one per coding position, each naming
 * the pictures to keep as POC distances. QuarnVencMEInit supplies the array to
 * QuarnVencBuildRpsSets, which clears it, picks a fixed table, the 16-structure builder or the
 * layered builder, and forms the sets through MakeSet. It then adds up to two single-reference
 * sets and publishes the counts in the parameter block. The clearing comes first because the raw
 * HEVC low-delay case returns early without building a set.
 */
#include "quarn_venc_rps.h"

#include <cstring>

#include "quarn_fatal.h"
#include "quarn_mem.h"
#include "quarn_venc_mappings.h"
#include "quarn_venc_motion_estimate.h"
#include "quarn_venc_session.h"

namespace {

constexpr uint32_t kPositions = 32;
constexpr uint32_t kMaxDeltas = 4;
constexpr uint32_t kLayeredLevels = 6;

// One GOP position of a structure table.
struct Position {
    int8_t deltas[kMaxDeltas];
    uint8_t count;
    uint8_t used; // U: the number of references used
    uint8_t pocOffset;
    uint8_t referenced;
    int8_t qpOffset;
};

// Positions are in coding order and the deltas count from the position's own POC offset. The
// fourth entry, at offset 1, keeps -1, 1, 3 and 7, which are offsets 0, 2, 4 and 8, all coded
// before it.
constexpr Position kGop8[] = {
    {{-8, -10}, 2, 2, 8, 1, 1},     {{-4, 4}, 2, 1, 4, 1, 2},        {{-2, 2, 6}, 3, 1, 2, 1, 3},
    {{-1, 1, 3, 7}, 4, 1, 1, 0, 4}, {{-1, -3, 1, 5}, 4, 1, 3, 0, 4}, {{-2, 2}, 2, 1, 6, 1, 3},
    {{-1, 1, 3}, 3, 1, 5, 0, 4},    {{-1, 1}, 2, 1, 7, 0, 4},
};
constexpr Position kGop15[] = {
    {{-4, -6}, 2, 2, 4, 1, 1},
    {{-2, 2}, 2, 1, 2, 1, 2},
    {{-1, 1, 3}, 3, 1, 1, 0, 3},
    {{-1, 1}, 2, 1, 3, 0, 3},
};
// Each position keeps the picture just before it and the nearest older one at a multiple of four:
// offset 3 keeps 2 and 0, offset 1 keeps 0 and -4.
constexpr Position kLowDelay[] = {
    {{-1, -5}, 2, 2, 1, 1, 3},
    {{-1, -2}, 2, 2, 2, 1, 2},
    {{-1, -3}, 2, 2, 3, 1, 3},
    {{-1, -4}, 2, 2, 4, 1, 1},
};
constexpr Position kGop13[] = {{{-1, -2}, 2, 2, 1, 1, 1}};
constexpr Position kSingle[] = {{{-1}, 1, 1, 1, 1, 1}};
constexpr Position kNoReference[] = {{{0}, 0, 0, 1, 1, 0}};
constexpr Position kTwoPicture[] = {
    {{-2}, 1, 1, 2, 1, 1},
    {{-1, 1}, 2, 1, 1, 0, 2},
};

// A set from its deltas (negative first, nearest first, then positive) and its used count.
QuarnVencStRps MakeSet(const int8_t* deltas, uint32_t count, uint32_t used, uint32_t pocOffset,
                       uint32_t referenced, bool everyNegativeUsed) {
    QuarnVencStRps set = {};
    uint32_t usedNegatives = 0;
    for (uint32_t i = 0; i < count && i < kMaxDeltas; ++i) {
        set.deltaPoc[i] = deltas[i];
        if (deltas[i] < 0) {
            ++set.numNegative;
            // The used count limits the negative deltas alone; positive ones are used whenever it
            // is not zero. Deltas -1, -3, 1, 5 with a count of 1 give the flags 1, 0, 1, 1.
            const bool usedHere = used != 0 && (everyNegativeUsed || usedNegatives < used);
            set.used[i] = usedHere ? 1 : 0;
            if (!everyNegativeUsed) {
                ++usedNegatives;
            }
        } else {
            ++set.numPositive;
            set.used[i] = used != 0 ? 1 : 0;
        }
    }
    set.usedRefs = static_cast<uint8_t>(used);
    set.pocOffset = static_cast<uint8_t>(pocOffset);
    set.refFlag = static_cast<uint8_t>(referenced);
    return set;
}

// A copy of a set turned into one used negative reference.
QuarnVencStRps SingleNegative(const QuarnVencStRps& base, int8_t delta) {
    QuarnVencStRps set = base;
    set.numNegative = 1;
    set.numPositive = 0;
    set.longTermCount = 0;
    set.usedRefs = 1;
    // Both arrays are cleared so that no delta of the base stays behind slot 0; pocOffset and
    // refFlag keep the base's values.
    std::memset(set.deltaPoc, 0, sizeof set.deltaPoc);
    std::memset(set.used, 0, sizeof set.used);
    set.deltaPoc[0] = delta;
    set.used[0] = 1;
    return set;
}

// The 16-structure of a codec other than HEVC: L + 1 positions for L B frames (at most 3).
uint32_t BuildGop16(VencSharedParam* p, QuarnVencStRps* sets, bool everyNegativeUsed) {
    const uint32_t l = p->bFrames < 3 ? p->bFrames : 3;
    static constexpr uint8_t kUsed[4] = {2, 1, 1, 1};
    static constexpr int8_t kQp[4] = {1, 2, 3, 3};
    // With two B frames the anchor is coded first at offset 3 with delta -3, then offsets 1 and 2
    // follow with -1, 2 and -2, 1, so B pictures refer to the anchors only.
    const int8_t first[1] = {static_cast<int8_t>(-static_cast<int32_t>(l + 1))};
    sets[0] = MakeSet(first, 1, kUsed[0], l + 1, 1, everyNegativeUsed);
    p->gopQpOffset[0] = kQp[0];
    for (uint32_t i = 1; i <= l; ++i) {
        const int8_t deltas[2] = {static_cast<int8_t>(-static_cast<int32_t>(i)),
                                  static_cast<int8_t>(l + 1 - i)};
        sets[i] = MakeSet(deltas, 2, kUsed[i], i, 0, everyNegativeUsed);
        p->gopQpOffset[i] = kQp[i];
    }
    return l + 1;
}

} // namespace

uint32_t QuarnVencTemporalLevel(uint32_t x, uint32_t n) {
    if (n == 0) {
        return 0;
    }
    uint32_t zeros = 0;
    // The bound n - 1 also ends the loop for x = 0, which has no set bit, and gives level 0. With
    // n = 6, x = 12 has two trailing zeros and lands on level 3.
    while (zeros < n - 1 && (x & (1u << zeros)) == 0) {
        ++zeros;
    }
    return n - 1 - zeros;
}

void QuarnVencBuildLayeredRps(VencSharedParam* p, QuarnVencStRps* sets) {
    const bool everyNegativeUsed = p->rawConfigUsed != 0 && p->codec == QUARN_VENC_CODEC_HEVC;
    int8_t previous[kMaxDeltas] = {};
    uint32_t previousCount = 0;
    uint32_t largest = 0;
    for (uint32_t k = 1; k <= kPositions; ++k) {
        int8_t deltas[kMaxDeltas] = {};
        // Clearing the lowest set bit of k gives its main reference: k = 6 refers to 4 and k = 8
        // to 0. The result is even for every k, which is why odd positions are marked as not
        // referenced.
        const uint32_t m = k & (k - 1);
        deltas[0] = static_cast<int8_t>(static_cast<int32_t>(m) - static_cast<int32_t>(k));
        uint32_t count = 1;
        for (uint32_t i = 0; k > 1 && i < previousCount && count < kMaxDeltas; ++i) {
            const int32_t d = previous[i];
            // pic is the offset of a picture the previous position kept. It goes when deltas[0]
            // already covers it, or when it is nonzero and one level below position k - 1;
            // otherwise its distance grows by one. At k = 3 picture 0 is carried as -3 beside -1;
            // at k = 4 picture 2 goes and only -4 remains.
            const int32_t pic = static_cast<int32_t>(k - 1) + d;
            const bool skip =
                pic == static_cast<int32_t>(m) ||
                (pic != 0 && QuarnVencTemporalLevel(k - 1, kLayeredLevels) ==
                                 QuarnVencTemporalLevel(static_cast<uint32_t>(pic), kLayeredLevels) + 1);
            if (!skip) {
                deltas[count++] = static_cast<int8_t>(d - 1);
            }
        }
        // Negative deltas nearest first: the list is built that way (every delta is negative).
        sets[k - 1] = MakeSet(deltas, count, 1, k, k % 2 == 0 ? 1 : 0, everyNegativeUsed);
        p->gopQpOffset[k - 1] = 0;
        largest = count > largest ? count : largest;
        std::memcpy(previous, deltas, sizeof previous);
        previousCount = count;
    }
    p->maxNumRefFrames = static_cast<uint8_t>(largest);
}

void QuarnVencBuildRpsSets(VencSharedParam* p, QuarnVencStRps* sets) {
    std::memset(sets, 0, sizeof(QuarnVencStRps) * QUARN_VENC_RPS_CAPACITY);
    std::memset(p->gopQpOffset, 0, sizeof p->gopQpOffset);
    const bool hevc = p->codec == QUARN_VENC_CODEC_HEVC;
    const bool everyNegativeUsed = p->rawConfigUsed != 0 && hevc;
    const Position* table = nullptr;
    uint32_t positions = 0;
    uint32_t gopSize = 0;
    bool extraMinusOne = false;
    bool layered = false;
    switch (p->gopCode) {
    case 8:
        table = kGop8;
        positions = 8;
        break;
    case 15:
        table = kGop15;
        positions = 4;
        break;
    case 13:
    case 14:
        table = kGop13;
        positions = 1;
        break;
    case 11:
        if (p->temporalLayers <= 1 && p->hybridEnable != 1) {
            table = kSingle;
            positions = 1;
        } else {
            layered = true;
        }
        break;
    case 12:
        table = kNoReference;
        positions = 1;
        break;
    case 16:
        extraMinusOne = true;
        if (!hevc) {
            positions = BuildGop16(p, sets, everyNegativeUsed);
            // table stays null here, so the table copy below is skipped and gopSize has to come
            // from the builder's count.
            gopSize = positions;
            break;
        }
        table = kTwoPicture;
        positions = 2;
        break;
    case 17:
        extraMinusOne = true;
        table = kTwoPicture;
        positions = 2;
        break;
    default:
        // The low-delay structure (9, 10 and any other code); a raw HEVC block builds none.
        if (hevc && p->rawConfigUsed != 0) {
            p->numStRps = 0;
            p->sub_gop_size = 4;
            return;
        }
        table = kLowDelay;
        positions = 4;
        break;
    }
    if (layered) {
        QuarnVencBuildLayeredRps(p, sets);
        const uint32_t layers = p->hybridEnable == 1 ? p->hybridLayerCount : p->temporalLayers;
        // Three layers give a period of four pictures; zero layers count as one, which keeps the
        // shift from going negative.
        gopSize = 1u << (layers > 0 ? layers - 1 : 0);
        positions = kPositions;
    } else if (table != nullptr) {
        for (uint32_t i = 0; i < positions; ++i) {
            const Position& pos = table[i];
            sets[i] =
                MakeSet(pos.deltas, pos.count, pos.used, pos.pocOffset, pos.referenced, everyNegativeUsed);
            p->gopQpOffset[i] = pos.qpOffset;
        }
        gopSize = positions;
    }
    uint32_t extras = 0;
    // The bound leaves room for two more sets. With the eight-picture table index 8 receives a
    // lone -8; with the two-picture table indexes 2 and 3 receive -2 and -1, so numStRps becomes
    // 4.
    if (gopSize > 1 && gopSize < QUARN_VENC_RPS_CAPACITY - 2) {
        sets[gopSize] = SingleNegative(sets[0], sets[0].deltaPoc[0]);
        ++extras;
        if (extraMinusOne) {
            sets[gopSize + 1] = SingleNegative(sets[0], -1);
            ++extras;
        }
    }
    p->sub_gop_size = static_cast<uint8_t>(gopSize);
    const bool layeredH264 = QuarnVencIsLayeredH264(p);
    const uint32_t count = (layeredH264 && !(hevc && p->rawConfigUsed != 0) ? kPositions : gopSize) + extras;
    p->numStRps = static_cast<uint8_t>(count < QUARN_VENC_RPS_CAPACITY ? count : QUARN_VENC_RPS_CAPACITY - 1);
}

void QuarnVencMEInit(QuarnVencSession* s) {
    VencSharedParam* p = &s->param;
    if (p->stRps == nullptr) {
        p->stRps =
            static_cast<QuarnVencStRps*>(QuarnMem_Alloc(sizeof(QuarnVencStRps) * QUARN_VENC_RPS_CAPACITY));
        assert_loop(p->stRps != nullptr ? 1 : 0, __LINE__, QUARN_VENC_ME_SOURCE, nullptr);
    }
    QuarnVencBuildRpsSets(p, p->stRps);
}

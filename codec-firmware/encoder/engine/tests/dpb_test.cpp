// The decoded-picture buffer's choice of the entry to reconstruct into and the temporal scale factor.
#include <gtest/gtest.h>

#include "quarn_venc_dpb.h"

namespace {

// Entries are filled in list order, so a list position is the index the tests expect back.
VencMeContext Dpb(std::initializer_list<std::pair<int32_t, uint8_t>> entries) {
    VencMeContext me{};
    uint32_t i = 0;
    for (const auto& [poc, marking] : entries) {
        me.dpb[i].poc = poc;
        me.dpb[i].marking = marking;
        // Counting from i + 1 keeps entry 0's address nonzero, since a zero address marks an entry
        // without a buffer.
        me.dpb[i].reconAddr = 0x1000u * (i + 1);
        ++i;
    }
    me.entryCount = i;
    return me;
}

TEST(ReconstructionEntry, AFreePocWinsElseTheSmallestUnreferencedPoc) {
    // Entry 3 holds the smallest unreferenced POC, 2, yet the free entry 2 wins.
    const VencMeContext freePoc = Dpb({{4, 1}, {7, 0}, {QUARN_VENC_POC_FREE, 0}, {2, 0}});
    EXPECT_EQ(QuarnMEFindRecBuffer_H265(&freePoc), 2u);
    const VencMeContext ties = Dpb({{4, 1}, {7, 0}, {2, 0}, {2, 0}});
    EXPECT_EQ(QuarnMEFindRecBuffer_H265(&ties), 2u) << "the lowest index on ties";
    VencMeContext me = Dpb({{QUARN_VENC_POC_FREE, 0}, {5, 0}, {6, 0}});
    // Addresses 0x1000 and 0x2000 rule out the free entry 0 and POC 5, leaving POC 6.
    EXPECT_EQ(QuarnMEFindRecBuffer_H265_dualcore(&me, me.dpb[0].reconAddr, me.dpb[1].reconAddr), 2u)
        << "the pair's buffers in flight are skipped";
}

TEST(ReconstructionEntry, AnEntryWithoutBufferIsNeverChosen) {
    VencMeContext me = Dpb({{QUARN_VENC_POC_FREE, 0}, {3, 0}});
    // Without its buffer the free entry loses to entry 1, which would otherwise come second.
    me.dpb[0].reconAddr = 0;
    EXPECT_EQ(QuarnMEFindRecBuffer_H265(&me), 1u);
}

TEST(TemporalScaleFactor, FollowsTheDistanceRatio) {
    EXPECT_EQ(QuarnVencMvScaleFactor(5, 3, 9, 7), 256) << "equal distances";
    // tb = 1, td = -3: td >> 1 is -2 (an arithmetic shift), tx = (16384 + 2) / -3 = -5462, the factor -85.
    EXPECT_EQ(QuarnVencMvScaleFactor(1, 0, 0, 3), -85);
    EXPECT_EQ(QuarnVencMvScaleFactor(2, 0, 1, 0), 512);
    // Here tb = 127 and td = 1 give tx = 16384 and (127 * 16384 + 32) >> 6 = 32512, above the
    // limit of 4095.
    EXPECT_EQ(QuarnVencMvScaleFactor(127, 0, 1, 0), 4095) << "clipped";
}

} // namespace

// The H.265 DPB fed with hand-made pictures as the forward path feeds it: a frame-info record at the
// picture's first slice, its reference set derived, stored and bumped at its end, and the output and
// release lists processed as the backward path does (a released record is free again).
#include <gtest/gtest.h>

#include <vector>

#include "h265_dpb.h"
#include "h265_slice_header.h"

namespace {

struct Picture {
    int32_t poc;
    std::vector<int32_t> refs; // DeltaPoc of used short-term entries (negative first, closest first)
    bool output = true;
    uint8_t nalType = 1; // 19 IDR, 21 CRA
    bool noOutputOfPriorPics = false;
    std::vector<int32_t> unused = {}; // entries kept but not used by the picture
};

struct Output {
    int32_t poc;
    bool discard;
    bool noOutput;
    bool operator==(const Output&) const = default;
};

class Harness {
public:
    explicit Harness(uint32_t size, uint8_t reorder, uint32_t latencyPlus1 = 0)
        : reorder_(reorder), latency_(latencyPlus1) {
        h265DpbInit(&dpb, size);
    }

    // One picture through the DPB; the POCs output while it was stored.
    std::vector<Output> Decode(const Picture& p) {
        uint8_t index = 0;
        EXPECT_TRUE(h265DpbAllocFrmInfo(&dpb, p.poc, 0, &index));
        H265StRps rps{};
        for (int32_t delta : p.refs) {
            rps.DeltaPoc[rps.NumDeltaPocs] = delta;
            rps.UsedByCurrPic[rps.NumDeltaPocs++] = 1;
            (delta < 0 ? rps.NumNegativePics : rps.NumPositivePics)++;
        }
        for (int32_t delta : p.unused) {
            rps.DeltaPoc[rps.NumDeltaPocs++] = delta;
            (delta < 0 ? rps.NumNegativePics : rps.NumPositivePics)++;
        }
        const uint32_t lsb[16] = {};
        const bool idr = p.nalType == 19;
        ox_h265BuildRefList(&dpb, {&rps, lsb, p.poc, 8, static_cast<uint8_t>(idr ? 1 : 0),
                                   static_cast<uint8_t>(p.refs.empty() ? H265_SLICE_I : H265_SLICE_P)});
        H265OutList list{};
        h265DpbAttachList(&dpb, &list);
        const H265DpbPicture picture{static_cast<uint8_t>(idr ? 1 : 0),
                                     0,
                                     static_cast<uint8_t>(p.nalType == 21 ? 1 : 0),
                                     static_cast<uint8_t>(p.noOutputOfPriorPics ? 1 : 0),
                                     static_cast<uint8_t>(p.output ? 1 : 0),
                                     reorder_,
                                     latency_};
        h265DpbStoreAndBump(&dpb, picture);
        return Retire(list);
    }

    std::vector<Output> Flush() {
        H265OutList list{};
        h265DpbAttachList(&dpb, &list);
        h265DpbMarkAllUnused(&dpb);
        return Retire(list);
    }

    std::vector<Output> Retire(const H265OutList& list) {
        std::vector<Output> outputs;
        for (uint32_t i = 0; i < list.outputCount; ++i) {
            const H265FrameInfo& f = dpb.frames[list.outputs[i]];
            outputs.push_back({f.discard != 0 ? -1 : f.PicOrderCntVal, f.discard != 0, f.noOutput != 0});
        }
        for (uint32_t i = 0; i < list.releaseCount; ++i) {
            released.push_back(dpb.frames[list.releases[i]].PicOrderCntVal);
            h265DpbResetFrmInfo(&dpb.frames[list.releases[i]]);
        }
        return outputs;
    }

    H265Dpb dpb{};
    std::vector<int32_t> released;

private:
    uint8_t reorder_;
    uint32_t latency_;
};

std::vector<Output> Shown(std::initializer_list<int32_t> pocs) {
    std::vector<Output> outputs;
    for (int32_t poc : pocs) {
        outputs.push_back({poc, false, false});
    }
    return outputs;
}

TEST(H265Dpb, WithoutReorderEveryPictureIsOutputAtOnce) {
    Harness h(6, 0);
    EXPECT_EQ(h.Decode({0, {}, true, 19}), Shown({0}));
    EXPECT_EQ(h.Decode({1, {-1}}), Shown({1}));
    EXPECT_EQ(h.Decode({2, {-1}}), Shown({2}));
}

TEST(H265Dpb, ReorderTwoWaitsForThreeAndOutputsTheSmallestFirst) {
    Harness h(6, 2);
    EXPECT_EQ(h.Decode({0, {}, true, 19}), Shown({}));
    EXPECT_EQ(h.Decode({4, {-4}}), Shown({}));
    EXPECT_EQ(h.Decode({2, {-2, 2}}), Shown({0}));
    EXPECT_EQ(h.Decode({1, {-1, 1, 3}}), Shown({1}));
    EXPECT_EQ(h.Decode({3, {-1, 1}, true, 1, false, {-3}}), Shown({2}));
    EXPECT_EQ(h.Flush(), Shown({3, 4}));
}

TEST(H265Dpb, LatencyCountsOnlyPicturesThatPrecedeInOutputOrder) {
    // Reorder 4, max_latency_increase_plus1 1: a picture waits for at most 4 that precede it.
    Harness late(16, 4, 1);
    EXPECT_EQ(late.Decode({8, {}, true, 19}), Shown({}));
    for (int32_t poc : {1, 2, 3}) {
        EXPECT_EQ(late.Decode({poc, {}}), Shown({})) << poc;
    }
    EXPECT_EQ(late.Decode({4, {}}), Shown({1, 2, 3, 4, 8}));
    // The same without the latency limit: only the reorder bound outputs.
    Harness reorderOnly(16, 4, 0);
    for (int32_t poc : {8, 1, 2, 3}) {
        (void)reorderOnly.Decode({poc, {}});
    }
    EXPECT_EQ(reorderOnly.Decode({4, {}}), Shown({1}));
    // Pictures decoded after it with greater POCs do not count.
    Harness greater(16, 4, 1);
    for (int32_t poc : {8, 9, 10, 11}) {
        EXPECT_EQ(greater.Decode({poc, {}}), Shown({})) << poc;
    }
}

TEST(H265Dpb, APictureNotForOutputIsReleasedButNeverShown) {
    Harness h(6, 0);
    (void)h.Decode({0, {}, true, 19});
    EXPECT_EQ(h.Decode({1, {-1}, false}), Shown({}));
    EXPECT_EQ(h.Decode({2, {-1}}), Shown({2})); // 1 still a reference, 0 released
    EXPECT_EQ(h.Decode({3, {-1}}), (std::vector<Output>{{1, false, true}, {3, false, false}}));
    EXPECT_EQ(h.released, (std::vector<int32_t>{0, 1}));
}

TEST(H265Dpb, AnIdrWithNoOutputOfPriorPicsReturnsWaitingPicturesAsDiscard) {
    for (const bool noOutput : {true, false}) {
        Harness h(6, 4);
        (void)h.Decode({0, {}, true, 19});
        (void)h.Decode({4, {-4}});
        (void)h.Decode({2, {-2, 2}});
        const std::vector<Output> outputs = h.Decode({0, {}, true, 19, noOutput});
        if (noOutput) {
            EXPECT_EQ(outputs,
                      (std::vector<Output>{{-1, true, false}, {-1, true, false}, {-1, true, false}}));
        } else {
            EXPECT_EQ(outputs, Shown({0, 2, 4}));
        }
        EXPECT_EQ(h.dpb.length, 1u);
    }
}

TEST(H265Dpb, ACraFlushesOnlyWithNoOutputOfPriorPics) {
    // A CRA after an end of sequence carries NoOutputOfPriorPicsFlag 1; one in the middle of a stream 0.
    Harness h(6, 4);
    (void)h.Decode({0, {}, true, 19});
    (void)h.Decode({1, {-1}});
    EXPECT_EQ(h.Decode({8, {}, true, 21, false}), Shown({}));
    EXPECT_EQ(h.dpb.length, 3u);
    EXPECT_EQ(h.Decode({0, {}, true, 21, true}).size(), 3u);
    EXPECT_EQ(h.dpb.length, 1u);
}

TEST(H265Dpb, AFullListOfReferencesEndsInForcedEvictionNotALoop) {
    // Size 2, nothing waiting (reorder 0), every picture a reference of the next: F > D with W = 0.
    Harness h(2, 0);
    (void)h.Decode({0, {}, true, 19});
    (void)h.Decode({1, {-1}});
    EXPECT_EQ(h.Decode({2, {-1, -2}}), Shown({2}));
    EXPECT_EQ(h.dpb.length, 2u);
    EXPECT_EQ(h.released, (std::vector<int32_t>{0})); // the oldest short-term picture
}

TEST(H265Dpb, EvictionAmongLongTermPicturesTakesTheSmallestPoc) {
    Harness h(2, 0);
    (void)h.Decode({5, {}, true, 19});
    (void)h.Decode({7, {-2}});
    for (uint32_t i = 0; i < h.dpb.length; ++i) {
        h.dpb.frames[h.dpb.list[i]].longTerm = 1;
    }
    H265OutList list{};
    h265DpbAttachList(&h.dpb, &list);
    h265DpbForcePopOnePic(&h.dpb);
    ASSERT_EQ(list.releaseCount, 1);
    EXPECT_EQ(h.dpb.frames[list.releases[0]].PicOrderCntVal, 5);
}

TEST(H265Dpb, NoFreeRecordRefusesThePicture) {
    H265Dpb dpb{};
    h265DpbInit(&dpb, 16);
    uint8_t index = 0;
    for (uint32_t i = 0; i < H265_DPB_RECORDS; ++i) {
        ASSERT_TRUE(h265DpbAllocFrmInfo(&dpb, static_cast<int32_t>(i), 0, &index));
    }
    index = 7;
    EXPECT_FALSE(h265DpbAllocFrmInfo(&dpb, 99, 0, &index));
    EXPECT_EQ(index, 7); // never -1
}

TEST(H265ReferenceSets, LostReferencesAreConcealedWithTheNearestPicture) {
    Harness h(6, 0);
    (void)h.Decode({0, {}, true, 19});
    (void)h.Decode({4, {-4}});
    // POC 2 was never decoded (a skipped RASL picture, say): 6 refers to it and to 4.
    (void)h.Decode({6, {-2, -4}});
    EXPECT_NE(h.dpb.concealment & H265_CONCEAL_MISSING, 0);
    ASSERT_EQ(h.dpb.StCurrBefore.count, 2);
    EXPECT_EQ(h.dpb.StCurrBefore.index[1], h.dpb.StCurrBefore.index[0]); // the previous entry
    EXPECT_EQ(h.dpb.dependencyCount, 2);
    // A P picture whose references are all missing sets both bits.
    (void)h.Decode({9, {-1, -2}});
    EXPECT_EQ(h.dpb.concealment, H265_CONCEAL_MISSING | H265_CONCEAL_NO_REFERENCE);
}

TEST(H265ReferenceSets, LongTermEntriesMatchByLsbsOrWholePocAndALostOneIsMarked) {
    H265Dpb dpb{};
    h265DpbInit(&dpb, 6);
    for (int32_t poc : {300, 301}) {
        uint8_t index = 0;
        ASSERT_TRUE(h265DpbAllocFrmInfo(&dpb, poc, 0, &index));
        H265OutList list{};
        h265DpbAttachList(&dpb, &list);
        h265DpbStoreAndBump(&dpb, {0, 0, 0, 0, 1, 0, 0});
    }
    H265StRps rps{};
    rps.NumDeltaPocs = 0;
    rps.num_long_term_pics = 2;
    rps.DeltaPoc[1] = H265_LT_LSB_ONLY; // the first read: lsb 300 & 255 = 44
    rps.UsedByCurrPic[1] = 1;
    rps.DeltaPoc[0] = 5; // the second read: 310 - 5 = 305, never decoded
    rps.UsedByCurrPic[0] = 1;
    const uint32_t lsb[16] = {0, 44};
    uint8_t index = 0;
    ASSERT_TRUE(h265DpbAllocFrmInfo(&dpb, 310, 0, &index));
    ox_h265BuildRefList(&dpb, {&rps, lsb, 310, 8, 0, H265_SLICE_P});
    ASSERT_EQ(dpb.LtCurr.count, 2);
    EXPECT_EQ(dpb.frames[dpb.LtCurr.index[0]].PicOrderCntVal, 300);
    EXPECT_EQ(dpb.frames[dpb.LtCurr.index[0]].longTerm, 1);
    EXPECT_EQ(dpb.LtCurr.index[1], dpb.LtCurr.index[0]); // 305 is lost: the previous entry
    ASSERT_EQ(dpb.dependencyCount, 2);
    EXPECT_EQ(dpb.dependency[1], H265_NO_PICTURE); // nothing to wait for
    EXPECT_EQ(dpb.concealment, H265_CONCEAL_MISSING);
}

TEST(H265ReferenceLists, CandidatesRepeatUpToTheActiveCountAndFollowTheEntries) {
    Harness h(6, 4);
    (void)h.Decode({0, {}, true, 19});
    (void)h.Decode({8, {-8}});
    (void)h.Decode({4, {-4, 4}});
    const uint32_t zero = h.dpb.StCurrBefore.index[0];
    const uint32_t eight = h.dpb.StCurrAfter.index[0];
    const uint8_t entries[2][16] = {{1, 1, 0}, {}};
    H265SliceLists slice{H265_SLICE_B, 4, 2, {0, 0}, {entries[0], entries[1]}};
    h265DecBuildSliceRefLists(&h.dpb, slice);
    EXPECT_EQ((std::vector<uint32_t>(h.dpb.RefPicList0, h.dpb.RefPicList0 + 5)),
              (std::vector<uint32_t>{zero, eight, zero, eight, 0xFFFFFFFFu}));
    EXPECT_EQ((std::vector<uint32_t>(h.dpb.RefPicList1, h.dpb.RefPicList1 + 3)),
              (std::vector<uint32_t>{eight, zero, 0xFFFFFFFFu}));
    slice.modification[0] = 1;
    slice.num_ref_idx_l0_active = 3;
    h265DecBuildSliceRefLists(&h.dpb, slice);
    EXPECT_EQ((std::vector<uint32_t>(h.dpb.RefPicList0, h.dpb.RefPicList0 + 4)),
              (std::vector<uint32_t>{eight, eight, zero, 0xFFFFFFFFu}));
    slice.sliceType = H265_SLICE_I;
    h265DecBuildSliceRefLists(&h.dpb, slice);
    EXPECT_EQ(h.dpb.RefPicList0[0], 0xFFFFFFFFu);
}

} // namespace

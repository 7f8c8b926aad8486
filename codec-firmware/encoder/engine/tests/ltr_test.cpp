// Long-term references and the H.264 reference syntax: the run-time LTR mark and use requests of the
// host, auto-marking after an IDR, the memory-management operations and list modifications a decoder
// follows the firmware's decoded-picture buffer by, and the frame-number arithmetic of both.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "frame_path_rig.h"
#include "quarn_venc_dyncfg.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_ltr.h"
#include "quarn_venc_references.h"

namespace {

// A DPB of short-term pictures with frame numbers, the current one at `current`.
struct SmallDpb {
    // Every entry starts out free and without a slot. The long-term index has to be -1 because 0
    // is a valid slot number.
    explicit SmallDpb(uint32_t maxFrameNumber) {
        me.maxFrameNumber = maxFrameNumber;
        me.entryCount = 4;
        me.ltrSlotCount = 2;
        for (VencDpbEntry& e : me.dpb) {
            e.poc = QUARN_VENC_POC_FREE;
            e.longTermIndex = -1;
        }
    }
    // Marking 1 is a short-term picture and 3 a long-term one. The long-term index is not set
    // here, so a caller that passes 3 must fill it in afterwards.
    void Put(uint32_t i, int32_t poc, uint32_t frameNumber, uint8_t marking = 1) {
        me.dpb[i].poc = poc;
        me.dpb[i].frameNumber = frameNumber;
        me.dpb[i].marking = marking;
        me.dpb[i].eligible = 1;
    }
    VencMeContext me{};
    VencFrameDecision d{};
};

TEST(H264ReferenceSyntax, FrameNumbersWrapTheShortWay) {
    // Max frame number 16: the reference three frames back across the wrap (14, 15, 0 -> 1).
    SmallDpb dpb(16);
    dpb.Put(0, 28, 14);
    dpb.Put(1, 34, 1);
    dpb.me.currentEntry = 1;
    dpb.me.layering = 1;
    // The newest reference has POC 32, not the 28 of entry 0, so entry 0 is not the default first
    // entry and the list has to be modified.
    dpb.me.maxRefPoc = 32;
    QuarnVencH264RefListModification(&dpb.me, &dpb.d, 0);
    ASSERT_EQ(dpb.d.ref_mod_count, 1u);
    EXPECT_EQ(dpb.d.ref_mod[0].first, 0u) << "subtract";
    // The distance is 1 - 14 + 16 = 3, written less one as 2. The decision's frame_num is still 0
    // at this point and would have given 1, so the number comes from the current DPB entry.
    EXPECT_EQ(dpb.d.ref_mod[0].second, 2u) << "abs_diff_pic_num_minus1";

    dpb.d.frame_num = 1;
    QuarnVencMeAddMmco(&dpb.me, &dpb.d, 1, 0);
    ASSERT_EQ(dpb.d.mmco_count, 1u);
    EXPECT_EQ(dpb.d.mmco[0].first, 1u);
    EXPECT_EQ(dpb.d.mmco[0].second, 2u) << "difference_of_pic_nums_minus1 across the wrap";
    EXPECT_EQ(dpb.me.dpb[0].marking, 0) << "the entry leaves the DPB with the operation";
}

TEST(H264ReferenceSyntax, ListZeroIsModifiedOnlyWhenItsFirstReferenceIsNotTheNewest) {
    SmallDpb dpb(16);
    dpb.Put(0, 4, 2);
    dpb.Put(1, 6, 3);
    dpb.Put(2, 8, 4);
    dpb.me.currentEntry = 2;
    dpb.me.maxRefPoc = 6;
    dpb.me.layering = 1;
    QuarnVencH264RefListModification(&dpb.me, &dpb.d, 1);
    // Entry 1 has POC 6, equal to maxRefPoc, so no command is written.
    EXPECT_EQ(dpb.d.ref_mod_count, 0u) << "the newest reference is the default first entry";
    QuarnVencH264RefListModification(&dpb.me, &dpb.d, 0);
    ASSERT_EQ(dpb.d.ref_mod_count, 1u);
    EXPECT_EQ(dpb.d.ref_mod[0].first, 0u);
    // Frame numbers 4 and 2 are two apart, coded as 1.
    EXPECT_EQ(dpb.d.ref_mod[0].second, 1u);
    dpb.me.layering = 0;
    QuarnVencH264RefListModification(&dpb.me, &dpb.d, 0);
    // The count falls from 1 back to 0, so each call starts the command list afresh rather than
    // adding to it.
    EXPECT_EQ(dpb.d.ref_mod_count, 0u) << "without layering the default order stands";
    // A chosen long-term picture is put first in the list even while layering is off, and it is
    // named by its slot instead of a frame-number distance.
    dpb.me.ltrUseChosen = 1;
    dpb.me.useSlot = 1;
    QuarnVencH264RefListModification(&dpb.me, &dpb.d, 0);
    ASSERT_EQ(dpb.d.ref_mod_count, 1u);
    EXPECT_EQ(dpb.d.ref_mod[0].first, 2u) << "long_term_pic_num";
    EXPECT_EQ(dpb.d.ref_mod[0].second, 1u);
}

TEST(LongTermUse, TheNewestPictureOfTheMaskIsChosenAndTheConstraintHidesLaterOnes) {
    SmallDpb dpb(16);
    dpb.Put(0, 0, 0, 3);
    dpb.me.dpb[0].longTermIndex = 0;
    dpb.Put(1, 4, 2, 3);
    dpb.me.dpb[1].longTermIndex = 1;
    dpb.Put(2, 6, 3);
    dpb.Put(3, 8, 4);
    dpb.me.currentEntry = 3;
    dpb.me.ltrPoc[0] = 0;
    dpb.me.ltrPoc[1] = 4;
    dpb.me.ltrUseActive = 1;
    // Bits 0 and 1 offer both slots. Slot 1 wins because its picture has POC 4 against 0 in slot
    // 0.
    dpb.me.useMask = 3;
    dpb.me.useConstraint = 1;
    dpb.d.frame_type = QUARN_VENC_FRAME_P;
    QuarnVencLTRtoUse(&dpb.me, &dpb.d);
    EXPECT_EQ(dpb.me.useSlot, 1u);
    // The shift binds before the OR. The low half 0xFFFF says that no picture is marked, and the
    // high half is a mask of the slots used, so slot 1 is bit 16 + 1 = 17.
    EXPECT_EQ(dpb.d.ltrInfo, 0xFFFFu | 1u << 17);
    // Its POC of 6 lies after the chosen 4, so under the constraint it may not be referenced;
    // entry 1 is the chosen picture itself and stays eligible.
    EXPECT_EQ(dpb.me.dpb[2].eligible, 0) << "coded after the long-term picture";
    EXPECT_EQ(dpb.me.dpb[1].eligible, 1);

    // Bit 2 asks for slot 2, but ltrSlotCount is 2 and only slots 0 and 1 exist. The choice left
    // by the first call must be dropped as well, including its bit in ltrInfo.
    dpb.me.useMask = 0x4; // a slot the session does not have
    QuarnVencLTRtoUse(&dpb.me, &dpb.d);
    EXPECT_EQ(dpb.me.ltrUseActive, 0u) << "no picture to use: the use is cancelled";
    EXPECT_EQ(dpb.me.ltrUseChosen, 0u);
    EXPECT_EQ(dpb.d.ltrInfo, 0xFFFFu);
}

// An H.264 P-only session with two LTR slots coded through the frame-type decision and the reference
// setup, with the host's run-time mark and use requests.
class LongTermSequence : public ::testing::Test {
protected:
    void SetUp() override {
        rig_.s->param.ltrMode = 1;
        rig_.s->param.ltrCount = 2;
        rig_.s->param.sessionKind = 1;
        rig_.Open(QUARN_VENC_CODEC_H264, 30, 1);
        decision_.frameNumber = -2;
        decision_.inputDesc = &taken_;
    }
    // The request is placed in the pending set before a picture is queued, and the helper queues
    // that picture itself. A test must therefore count one more picture to code for each request.
    void QueueMark(uint32_t slot) {
        rig_.s->dynCfg.pending.runChangeMask |= QUARN_VENC_DYN_MARK_LTR;
        rig_.s->dynCfg.pending.runMarkLtrIndex = slot;
        ASSERT_TRUE(rig_.Queue(0, 1000));
    }
    void QueueUse(uint32_t mask) {
        rig_.s->dynCfg.pending.runChangeMask |= QUARN_VENC_DYN_USE_LTR;
        rig_.s->dynCfg.pending.runUseLtrRef = mask;
        ASSERT_TRUE(rig_.Queue(0, 1000));
    }
    void Queue(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(rig_.Queue(0, 1000));
        }
    }
    // Codes the next picture: false when the decision waits.
    bool Code() {
        const VencFrameTypeJob job{&rig_.s->param, &rig_.me, &rig_.s->input, &decision_,   &state_,
                                   &eos_,          1,        nullptr,        rig_.s.get(), nullptr};
        // When the decision waits there is no new picture, and setting up references would work on
        // the decision of the previous one.
        if (QuarnVencDecideFrameType(job) == 0) {
            return false;
        }
        QuarnVencMeSetupReferences(&rig_.s->param, &rig_.me, &decision_, &state_);
        return true;
    }
    using Ops = std::vector<std::pair<uint32_t, uint32_t>>;
    // Gives the operations as pairs of operation number and argument, in the order they were
    // added, so a whole sequence can be compared at once.
    Ops Mmcos() const {
        Ops ops;
        for (uint32_t i = 0; i < decision_.mmco_count; ++i) {
            ops.emplace_back(decision_.mmco[i].first, decision_.mmco[i].second);
        }
        return ops;
    }
    // The current entry moves with each coded picture, so this has to be called again after Code
    // instead of keeping the reference.
    const VencDpbEntry& Current() const { return rig_.me.dpb[rig_.me.currentEntry]; }

    venctest::FramePathRig rig_;
    VencFrameDecision decision_{};
    VencFrameTypeState state_{};
    VencInputFrame taken_{};
    uint8_t eos_ = 0;
};

TEST_F(LongTermSequence, AutoMarkingFillsTheSlotsAfterAnIdr) {
    Queue(4);
    ASSERT_TRUE(Code());
    EXPECT_EQ(decision_.idr, 1);
    EXPECT_EQ(Current().marking, 3) << "the IDR is long-term picture 0 (long_term_reference_flag)";
    EXPECT_EQ(Current().longTermIndex, 0);
    // The low half of ltrInfo is the slot just marked, here 0, and not the 0xFFFF of an unmarked
    // picture.
    EXPECT_EQ(decision_.ltrInfo & 0xFFFF, 0u);
    ASSERT_TRUE(Code());
    // The first P picture opens both slots (MaxLongTermFrameIdx was 0 after the IDR) and takes slot 1.
    EXPECT_EQ(Mmcos(), (Ops{{4, 2}, {6, 1}}));
    EXPECT_EQ(Current().longTermIndex, 1);
    ASSERT_EQ(decision_.ref_mod_count, 1u) << "its reference, the IDR, is long-term";
    EXPECT_EQ(decision_.ref_mod[0].first, 2u);
    EXPECT_EQ(decision_.ref_mod[0].second, 0u);
    ASSERT_TRUE(Code());
    EXPECT_TRUE(Mmcos().empty()) << "both slots are full: auto-marking ends";
    EXPECT_EQ(Current().marking, 1);
}

TEST_F(LongTermSequence, ARunTimeMarkReplacesTheSlotAndAUseReferencesIt) {
    Queue(3);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Code());
    }
    // Auto-marking has filled slot 1 by now; its POC is kept to show later that another picture
    // took the slot.
    const int32_t before = rig_.me.ltrPoc[1];
    QueueMark(1);
    ASSERT_TRUE(Code());
    // Operation 4 is absent because both slots were already opened by the first P picture; only
    // the marking of the current one is sent.
    EXPECT_EQ(Mmcos(), (Ops{{6, 1}}));
    EXPECT_NE(rig_.me.ltrPoc[1], before);
    // Two entries claiming slot 1 would make the long-term index ambiguous for the decoder, so the
    // whole DPB is searched for holders.
    uint32_t holders = 0;
    for (const VencDpbEntry& e : rig_.me.dpb) {
        holders += e.marking == 3 && e.longTermIndex == 1 ? 1 : 0;
    }
    EXPECT_EQ(holders, 1u) << "the slot's previous picture left the DPB";
    // Two ordinary pictures go in between, so the IDR is no longer near the current picture and
    // can only be its reference through the request.
    Queue(2);
    ASSERT_TRUE(Code());
    ASSERT_TRUE(Code());
    QueueUse(1u << 0);
    ASSERT_TRUE(Code());
    EXPECT_EQ(Current().l0Poc[0], 0) << "the IDR in slot 0";
    EXPECT_EQ(decision_.num_ref_idx_l0, 1);
    // The high half is the mask of slots used, bit 0 for slot 0.
    EXPECT_EQ(decision_.ltrInfo >> 16, 1u << 0);
    ASSERT_EQ(decision_.ref_mod_count, 1u);
    EXPECT_EQ(decision_.ref_mod[0].first, 2u);
    EXPECT_EQ(decision_.ref_mod[0].second, 0u);
}

TEST_F(LongTermSequence, AMarkOnAnIdrGoesToSlotZeroAndAnUnconfiguredSlotMarksNothing) {
    QueueMark(1);
    ASSERT_TRUE(Code());
    EXPECT_EQ(decision_.idr, 1);
    // The host asked for slot 1, yet the IDR takes slot 0 and slot 1 stays at -1, which means
    // empty.
    EXPECT_EQ(rig_.me.ltrPoc[0], 0);
    EXPECT_EQ(rig_.me.ltrPoc[1], -1);
    Queue(2);
    ASSERT_TRUE(Code()); // auto-marked into slot 1
    QueueMark(3);
    ASSERT_TRUE(Code());
    EXPECT_TRUE(Mmcos().empty()) << "slot 3 is not configured";
    EXPECT_EQ(Current().marking, 1);
}

} // namespace

// The frame-type decision of H.264 and HEVC: the GOP walk over the pending inputs (hierarchical B frames
// taken out of display order, the short GOP before the next I picture, the end-of-stream flush), IDRs
// after a restart, NAL unit types of HEVC layers, and the QP a picture gets without rate control.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "frame_path_rig.h"
#include "quarn_venc_codec_h265.h"
#include "quarn_venc_frame_type.h"
#include "quarn_venc_gop.h"
#include "quarn_venc_references.h"
#include "quarn_venc_rps.h"
#include "quarn_venc_session.h"

namespace {

// What one call decided.
struct Picture {
    int32_t poc;
    uint8_t type;
    uint32_t input; // the display number of the input taken
    uint8_t isRef;
    uint8_t idr;
    uint8_t nal;
    uint8_t temporalId;
    uint8_t qp;
};

// A session record with its pending list, the reference layer's GOP state and the decision.
class FrameTypeDecision : public ::testing::Test {
protected:
    void Open(uint32_t codec, uint32_t period, uint8_t gopCode, uint8_t layers = 0) {
        rig_.Open(codec, period, gopCode, layers);
        decision_.frameNumber = -2;
        decision_.inputDesc = &taken_;
    }

    // Queues the next input (a frame of the given filled length; flags as the host sends them).
    void Queue(uint32_t count = 1, uint32_t flags = 0, uint32_t filled = 1000) {
        for (uint32_t i = 0; i < count; ++i) {
            ASSERT_TRUE(rig_.Queue(flags, filled));
        }
    }

    std::optional<Picture> Next() {
        const VencFrameTypeJob job{&s_->param,   &me_, &s_->input, &decision_, &state_,
                                   &eosVariant_, 1,    nullptr,    s_.get(),   nullptr};
        if (QuarnVencDecideFrameType(job) == 0) {
            return std::nullopt;
        }
        const VencFrameDecision& d = decision_;
        return Picture{d.poc, d.frame_type,    taken_.inputFrameNumber, d.is_ref,
                       d.idr, d.nal_unit_type, d.temporal_id,           d.slice_qp};
    }

    // The decision and then the references of the next picture.
    struct Coded {
        Picture picture;
        int32_t ref0 = -1; // the POCs of the references used
        int32_t ref1 = -1;
        uint32_t recon = 0;
    };
    std::optional<Coded> Code() {
        const auto picture = Next();
        if (!picture) {
            return std::nullopt;
        }
        QuarnVencMeSetupReferences(&s_->param, &me_, &decision_, &state_);
        Coded c{*picture};
        c.picture.type = decision_.frame_type;
        c.picture.isRef = decision_.is_ref;
        c.picture.qp = decision_.slice_qp;
        const VencDpbEntry& e = me_.dpb[me_.currentEntry];
        c.ref0 = e.l0Poc[0];
        c.ref1 = decision_.frame_type == QUARN_VENC_FRAME_B ? e.l1Poc[0] : e.l0Poc[1];
        c.recon = decision_.reconAddr;
        return c;
    }

    std::vector<Picture> Drain() {
        std::vector<Picture> out;
        while (auto picture = Next()) {
            out.push_back(*picture);
        }
        return out;
    }

    venctest::FramePathRig rig_;
    std::unique_ptr<QuarnVencSession>& s_ = rig_.s;
    VencMeContext& me_ = rig_.me;
    VencFrameDecision decision_{};
    VencFrameTypeState state_{};
    VencInputFrame taken_{};
    uint8_t eosVariant_ = 0;
};

std::vector<int32_t> Pocs(const std::vector<Picture>& pictures) {
    std::vector<int32_t> pocs;
    for (const Picture& p : pictures) {
        pocs.push_back(p.poc);
    }
    return pocs;
}

TEST_F(FrameTypeDecision, HierarchicalEightCodesOutOfDisplayOrderAfterTheIdr) {
    Open(QUARN_VENC_CODEC_H264, 30, 8, 4);
    Queue(9);
    const auto idr = Next();
    ASSERT_TRUE(idr);
    EXPECT_EQ(idr->type, QUARN_VENC_FRAME_I);
    EXPECT_EQ(idr->idr, 1);
    EXPECT_EQ(idr->poc, 0);
    EXPECT_EQ(idr->nal, 19);
    const auto gop = Drain();
    EXPECT_EQ(Pocs(gop), (std::vector<int32_t>{8, 4, 2, 1, 3, 6, 5, 7}));
    // Display numbers are the POCs: the input taken is the one shown at that POC.
    for (const Picture& p : gop) {
        EXPECT_EQ(p.input, static_cast<uint32_t>(p.poc));
    }
    const std::vector<uint8_t> types = {1, 2, 2, 2, 2, 2, 2, 2};
    const std::vector<uint8_t> refs = {1, 1, 1, 0, 0, 1, 0, 0};
    const std::vector<uint8_t> layers = {0, 1, 2, 3, 3, 2, 3, 3};
    for (std::size_t i = 0; i < gop.size(); ++i) {
        EXPECT_EQ(gop[i].type, types[i]) << "POC " << gop[i].poc;
        EXPECT_EQ(gop[i].isRef, refs[i]) << "POC " << gop[i].poc;
        EXPECT_EQ(gop[i].temporalId, layers[i]) << "POC " << gop[i].poc;
    }
}

TEST_F(FrameTypeDecision, AnIncompleteGopWaitsAndEndOfStreamCodesWhatExists) {
    Open(QUARN_VENC_CODEC_H264, 30, 8, 4);
    Queue(6); // the IDR and five more
    ASSERT_TRUE(Next());
    EXPECT_FALSE(Next()) << "position 0 wants the eighth pending input";
    EXPECT_EQ(s_->input.nPendingInputs, 5u);
    Queue(1, QUARN_VENC_FLAG_EOS, 0); // the end of stream: an empty input
    const auto rest = Drain();
    // The positions whose inputs exist, in coding order: POCs 4 (index 3), 2, 1, 3, then 5 (position 6:
    // position 5 wants index 1, the empty end of stream); the empty input goes last, at position 7.
    ASSERT_EQ(rest.size(), 6u);
    EXPECT_EQ(Pocs(rest), (std::vector<int32_t>{4, 2, 1, 3, 5, 7}));
    for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
        EXPECT_EQ(rest[i].input, static_cast<uint32_t>(rest[i].poc));
    }
    EXPECT_EQ(rest.back().input, 6u);
    EXPECT_EQ(decision_.frameDrop, 1);
    EXPECT_EQ(s_->input.nPendingInputs, 0u);
    EXPECT_EQ(decision_.eosFlag, 1);
    EXPECT_EQ(eosVariant_, 1) << "the last input had a filled length of 0";
}

TEST_F(FrameTypeDecision, TheGopBeforeTheNextIPictureIsShort) {
    Open(QUARN_VENC_CODEC_H264, 30, 8, 4);
    Queue(40);
    std::vector<Picture> pictures;
    for (int i = 0; i < 31; ++i) {
        const auto p = Next();
        ASSERT_TRUE(p) << "picture " << i;
        pictures.push_back(*p);
    }
    // After the IDR three full GOPs (POCs 1-24), then five frames remain before the I picture at 30.
    const std::vector<int32_t> pocs = Pocs(pictures);
    const std::vector<int32_t> tail(pocs.begin() + 25, pocs.end());
    EXPECT_EQ(tail, (std::vector<int32_t>{28, 26, 25, 27, 29, 30}));
    EXPECT_EQ(pictures.back().type, QUARN_VENC_FRAME_I);
    EXPECT_EQ(pictures.back().idr, 0) << "no IDR period: the I picture is not an IDR";
    EXPECT_EQ(pictures.back().nal, 1);
}

TEST_F(FrameTypeDecision, LowDelayPFramesFollowTheIntraPeriodAndARestartGivesAnIdr) {
    Open(QUARN_VENC_CODEC_H264, 4, 11);
    Queue(10);
    std::vector<uint8_t> types;
    std::vector<int32_t> pocs;
    for (int i = 0; i < 9; ++i) {
        const auto p = Next();
        ASSERT_TRUE(p);
        types.push_back(p->type);
        pocs.push_back(p->poc);
        EXPECT_EQ(p->input, static_cast<uint32_t>(i)) << "P frames are coded in display order";
        EXPECT_EQ(p->qp, p->type == QUARN_VENC_FRAME_I ? 30 : 32) << "the configured QPs of the types";
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{0, 1, 1, 1, 0, 1, 1, 1, 0}));
    EXPECT_EQ(pocs, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    // A Worker restart: the display number -2 forces an IDR at POC 0.
    QuarnVencMeRestart(&s_->param, nullptr, &me_);
    decision_.frameNumber = -2;
    const auto idr = Next();
    ASSERT_TRUE(idr);
    EXPECT_EQ(idr->idr, 1);
    EXPECT_EQ(idr->poc, 0);
    EXPECT_EQ(idr->nal, 19);
    EXPECT_EQ(state_.restartIdr, 1) << "a command-driven session without repeated headers";
}

TEST_F(FrameTypeDecision, HevcLayersGetTheirNalUnitTypes) {
    Open(QUARN_VENC_CODEC_HEVC, 64, 11, 3);
    Queue(9);
    ASSERT_TRUE(Next()); // the IDR
    const auto pictures = Drain();
    ASSERT_GE(pictures.size(), 4u);
    for (const Picture& p : pictures) {
        const uint8_t expected = p.temporalId == 0 ? 1 : p.temporalId == 2 ? 2 : 3;
        EXPECT_EQ(p.nal, expected) << "POC " << p.poc << " layer " << int{p.temporalId};
    }
    EXPECT_EQ(pictures[0].temporalId, 2);
    EXPECT_EQ(pictures[1].temporalId, 1);
    EXPECT_EQ(pictures[3].temporalId, 0);
}

TEST_F(FrameTypeDecision, RegionQpsStayWithinTheTypesLimits) {
    Open(QUARN_VENC_CODEC_H264, 30, 11);
    VencSharedParam& p = s_->param;
    p.pq_enable = 1;
    p.minQpI = 28;
    p.maxQpI = 33;
    Queue(1);
    const auto idr = Next();
    ASSERT_TRUE(idr);
    EXPECT_EQ(idr->qp, 30);
    EXPECT_EQ(decision_.segQp[0], 28);
    EXPECT_EQ(decision_.segQp[1], 29);
    EXPECT_EQ(decision_.segQp[2], 32);
    EXPECT_EQ(decision_.segQp[3], 33);
}

TEST_F(FrameTypeDecision, AnInputWithoutBufferIsDroppedAsTheEndOfStream) {
    Open(QUARN_VENC_CODEC_H264, 30, 11);
    Queue(1);
    ASSERT_TRUE(Next());
    const uint32_t packet[16] = {64, 0x211004, 1, 0, 0, 0, QUARN_VENC_FLAG_EOS, 0, 0, 0, 0, 0, 7, 0};
    ASSERT_NE(QuarnVencQueueInputFrame(s_.get(), &s_->input, packet), nullptr);
    ASSERT_TRUE(Next());
    EXPECT_EQ(decision_.frameDrop, 1);
    EXPECT_EQ(decision_.eosFlag, 1);
    EXPECT_EQ(eosVariant_, 2);
}

TEST_F(FrameTypeDecision, ReferencesFollowTheHierarchy) {
    Open(QUARN_VENC_CODEC_H264, 30, 8, 4);
    Queue(9);
    std::vector<Coded> coded;
    while (auto c = Code()) {
        coded.push_back(*c);
    }
    ASSERT_EQ(coded.size(), 9u);
    // POC 8 (P) from 0; 4 between 0 and 8; 2 between 0 and 4; 1 between 0 and 2; 3 between 2 and 4; 6
    // between 4 and 8; 5 between 4 and 6; 7 between 6 and 8.
    const std::vector<std::pair<int32_t, int32_t>> refs = {{-1, -1}, {0, -1}, {0, 8}, {0, 4}, {0, 2},
                                                           {2, 4},   {4, 8},  {4, 6}, {6, 8}};
    for (std::size_t i = 0; i < coded.size(); ++i) {
        EXPECT_EQ(coded[i].ref0, refs[i].first) << "POC " << coded[i].picture.poc;
        EXPECT_EQ(coded[i].ref1, refs[i].second) << "POC " << coded[i].picture.poc;
    }
    // Every picture of the GOP is reconstructed into an entry no held reference uses.
    for (std::size_t i = 1; i < coded.size(); ++i) {
        EXPECT_NE(coded[i].recon, 0u);
    }
}

TEST_F(FrameTypeDecision, ABFrameWithoutItsLaterReferenceBecomesP) {
    Open(QUARN_VENC_CODEC_H264, 30, 8, 4);
    Queue(6);
    ASSERT_TRUE(Code()); // the IDR
    Queue(1, QUARN_VENC_FLAG_EOS, 0);
    const auto first = Code();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->picture.poc, 4);
    EXPECT_EQ(first->picture.type, QUARN_VENC_FRAME_P) << "POC 8 was never coded";
    EXPECT_EQ(first->picture.isRef, 1);
    EXPECT_EQ(first->ref0, 0);
    EXPECT_EQ(first->picture.qp, 32) << "the P QP";
    const auto second = Code();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->picture.poc, 2);
    EXPECT_EQ(second->picture.type, QUARN_VENC_FRAME_B);
    EXPECT_EQ(second->ref1, 4);
}

TEST_F(FrameTypeDecision, AnIdrFreesEveryEntryAndPFramesReferenceTheLastPicture) {
    Open(QUARN_VENC_CODEC_H264, 30, 11);
    Queue(20);
    std::vector<Coded> coded;
    for (int i = 0; i < 12; ++i) {
        const auto c = Code();
        ASSERT_TRUE(c);
        coded.push_back(*c);
    }
    for (std::size_t i = 1; i < coded.size(); ++i) {
        EXPECT_EQ(coded[i].ref0, coded[i - 1].picture.poc);
        EXPECT_NE(coded[i].recon, coded[i - 1].recon) << "the reference is not overwritten";
    }
    EXPECT_EQ(decision_.frame_num, 11u);
    // A restart: the IDR frees all nine entries.
    for (VencDpbEntry& e : me_.dpb) {
        e.marking = 1;
        e.poc = 3;
    }
    QuarnVencMeRestart(&s_->param, nullptr, &me_);
    decision_.frameNumber = -2;
    const auto idr = Code();
    ASSERT_TRUE(idr);
    EXPECT_EQ(decision_.frame_num, 0u);
    uint32_t marked = 0;
    for (const VencDpbEntry& e : me_.dpb) {
        marked += e.marking != 0 ? 1 : 0;
    }
    EXPECT_EQ(marked, 1u) << "only the IDR itself";
}

TEST(AdaptiveSubGop, BFramesOnGiveAGopOfTwoAndOffAGopOfOne) {
    VencMeContext me{};
    me.gopLength = 2;
    me.numB = 1;
    QuarnVencUpdateSubGopSize(&me, 30, 5);
    EXPECT_EQ(me.gopLength, 2u);
    EXPECT_EQ(me.pocOffset[0], 2);
    EXPECT_EQ(me.pocOffset[1], 1);
    EXPECT_EQ(me.inputIndex[0], 1);
    EXPECT_EQ(me.inputIndex[1], 0);
    EXPECT_EQ(me.rpsIndex, 0u);
    QuarnVencUpdateSubGopSize(&me, 30, 29);
    EXPECT_EQ(me.gopLength, 1u) << "one frame left before the I picture";
    EXPECT_EQ(me.rpsIndex, 3u);
    me.numB = 0;
    QuarnVencUpdateSubGopSize(&me, 30, 5);
    EXPECT_EQ(me.gopLength, 1u) << "B frames off";
    me.numB = 1;
    QuarnVencUpdateSubGopSize(&me, 30, 30);
    EXPECT_EQ(me.gopLength, 1u) << "an I picture is due: nothing changes";
    EXPECT_EQ(me.previousGopLength, 1u);
}

} // namespace

// VP8 encoding support: the frame tag and header the firmware writes before the hardware continues the
// first partition (read back with the simulator's RFC 6386 boolean decoder), the two copies of the header
// (the Worker's and the one the hardware reads), the temporal-layer slots and refresh choices, the loop
// filter and the rotation of the probability buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "pmx_test_machine.h"
#include "quarn_mem.h"
#include "quarn_venc_codec_vpx.h"
#include "vp8_first_partition.h"

namespace {

// The size of the header buffers and also the limit handed to the writers, so the two stay in step
// when it is changed.
constexpr uint32_t kCapacity = 256;

// A VP8 session's parameter block and tuning block.
struct Vp8Session {
    // The size is checked byte by byte in the key-frame test, so changing it means changing the
    // bytes expected there. p.tuning points at the tuning member of this same object, so a copied
    // session would go on reading the original's tuning.
    Vp8Session() {
        p.codec = QUARN_VENC_CODEC_VP8;
        p.outputWidth = 640;
        p.outputHeight = 480;
        p.tuning = &tuning;
    }
    VencSharedParam p{};
    VencTuning tuning{};
    VencVp8Controls controls{};
};

// The decision of a frame at quantiser index qp.
VencFrameDecision Frame(const VencSharedParam& p, uint8_t type, uint8_t qp) {
    VencFrameDecision d{};
    d.vp8.frameType = type;
    d.slice_qp = qp;
    d.is_ref = 1;
    // Every segment starts at the frame's own quantiser, which makes its delta 0; a test that
    // wants other deltas overwrites segQp afterwards.
    for (int16_t& s : d.segQp) {
        s = qp;
    }
    // The filter level depends on the version and tuning in p as they are now, so a test sets
    // those before it calls Frame.
    QuarnVencVp8LoopFilter(&p, qp, &d);
    return d;
}

// The header fields as the boolean decoder reads them back: the header written and then enough bits to
// push every decided bit out of the coder.
codecsim::Vp8RefreshReport ReadBack(const VencFrameTask& task, const Vp8Session& s) {
    // Plain host memory rather than QuarnMem_Alloc, so the layer test can call this outside
    // OnFirmware.
    std::vector<uint8_t> bytes(kCapacity);
    QuarnVencBoolWriter w;
    QuarnVencBoolWriterInit(&w, bytes.data(), kCapacity);
    (void)QuarnVencVp8WriteFrameHeader(&w, &task, &s.p, s.controls);
    QuarnVencBoolWriteLiteral(&w, 0, 16);
    QuarnVencBoolWriteLiteral(&w, 0, 16);
    const bool key = QuarnVencTaskVp8(&task)->frameType == QUARN_VENC_VP8_KEY;
    // The 7 bytes are 3 of start code and 4 of width and height, which are not boolean coded. An
    // inter frame has neither, so its coded data starts at byte 0.
    const std::size_t skip = key ? 7 : 0; // the start code and the size
    return codecsim::ReadVp8FirstPartition(std::span(bytes).subspan(skip, w.byteCount - skip), key);
}

// The frame task the Worker commits for the decision.
VencFrameTask TaskOf(const VencFrameDecision& d) {
    VencFrameTask t{};
    // This is a snapshot: what changes in the decision afterwards does not reach the task.
    // Anything the header needs from the vp8 block, such as refreshWord, has to be stored in d
    // before the call. segQp is not copied on its own.
    std::memcpy(t.vp8Block, &d.vp8, sizeof t.vp8Block);
    t.head.lead.qp = d.slice_qp;
    return t;
}

// Runs the body on the simulated machine and requires that it ends idle. The tests that take
// memory from QuarnMem_Alloc go through here. An ASSERT that fails inside a body leaves just that
// lambda, not the test around it.
void OnFirmware(const std::function<void()>& body) {
    pmxtest::FirmwareRun run;
    ASSERT_EQ(run.Run(body), codecsim::RunResult::Idle);
}

// The buffer holds 12 bytes of frame-size header, the 3-byte tag at 12, the start code at 15 and
// the dimensions at 18, so boolean-coded data begins at byte 22. The dimensions are little-endian:
// 640 is 0x0280, stored as 80 02, and 480 is 0x01E0, stored as E0 01.
TEST(Vp8Header, KeyFrameTagStartCodeAndSize) {
    OnFirmware([] {
        Vp8Session s;
        VencFrameDecision key = Frame(s.p, QUARN_VENC_VP8_KEY, 40);
        auto* buffer = static_cast<uint8_t*>(QuarnMem_Alloc(kCapacity));
        QuarnVencVp8BuildHeader(&key, &s.p, s.controls, buffer, kCapacity);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 12), std::vector<uint8_t>(12, 0))
            << "the frame-size header";
        EXPECT_EQ(buffer[12], 0x10) << "key frame, version 0, shown";
        EXPECT_EQ(std::vector<uint8_t>(buffer + 15, buffer + 22),
                  (std::vector<uint8_t>{0x9D, 0x01, 0x2A, 0x80, 0x02, 0xE0, 0x01}));
        EXPECT_EQ(key.vp8.handOver.headerOffset, 15u);
        // Both count from the start of the buffer, not from headerOffset, which is why the bound
        // below is 22 whole bytes.
        EXPECT_EQ(key.vp8.handOver.bitPosition, key.vp8.headerBits);
        EXPECT_GT(key.vp8.headerBits, 22u * 8);

        VencFrameDecision inter = Frame(s.p, QUARN_VENC_VP8_INTER, 40);
        QuarnVencVp8BuildHeader(&inter, &s.p, s.controls, buffer, kCapacity);
        // Bit 0 of the tag is set for an inter frame; the shown bit, 0x10, stays.
        EXPECT_EQ(buffer[12], 0x11);
        s.p.vp8Version = 3;
        QuarnVencVp8BuildHeader(&inter, &s.p, s.controls, buffer, kCapacity);
        // The version sits above the frame-type bit: 3 << 1 is 6, so the byte is 0x17.
        EXPECT_EQ(buffer[12], 0x11 | 3 << 1);
        QuarnMem_Free(buffer);
    });
}

TEST(Vp8Header, TheHardwareCopyEqualsTheWorkersAndCarriesTheSegmentQuantisers) {
    OnFirmware([] {
        Vp8Session s;
        VencFrameDecision d = Frame(s.p, QUARN_VENC_VP8_INTER, 60);
        // The header carries differences from the frame's 60: 50 gives -10, 70 gives 10 and 65
        // gives 5, while segment 0 keeps 60 and gives 0.
        d.segQp[1] = 50;
        d.segQp[2] = 70;
        d.segQp[3] = 65;
        d.vp8.refreshWord = QUARN_VENC_VP8_REFRESH_LAST | QUARN_VENC_VP8_REFRESH_GOLDEN;
        auto* worker = static_cast<uint8_t*>(QuarnMem_Alloc(kCapacity));
        auto* hardware = static_cast<uint8_t*>(QuarnMem_Alloc(kCapacity));
        // The two fills differ, so a byte that either writer skipped would show up as a mismatch
        // in the comparison below.
        std::memset(worker, 0xEE, kCapacity);
        std::memset(hardware, 0x77, kCapacity);
        QuarnVencVp8BuildHeader(&d, &s.p, s.controls, worker, kCapacity);
        // Taken after the Worker's header is built, so that the block already holds headerBits and
        // the coder state when it is copied.
        VencFrameTask task = TaskOf(d);
        QuarnVencVp8WriteHeaders(&task, &s.p, s.controls, hardware, kCapacity);
        const VencVp8Block& b = *QuarnVencTaskVp8(&task);
        ASSERT_EQ(b.headerBits, d.vp8.headerBits);
        // Rounded up so that a last, partly filled byte is compared too: 177 bits would give 23
        // bytes.
        const uint32_t bytes = (b.headerBits + 7) / 8;
        EXPECT_EQ(std::vector<uint8_t>(hardware, hardware + bytes),
                  std::vector<uint8_t>(worker, worker + bytes));
        EXPECT_EQ(std::memcmp(&b.handOver, &d.vp8.handOver, sizeof b.handOver), 0) << "the coder state";

        // ReadBack encodes the header again from the task, so these checks show what the task
        // carries; the byte comparison above covers the hardware's buffer.
        const codecsim::Vp8RefreshReport r = ReadBack(task, s);
        EXPECT_TRUE(r.segmentation);
        EXPECT_EQ(std::vector<int32_t>(r.segmentQuantizer, r.segmentQuantizer + 4),
                  (std::vector<int32_t>{0, -10, 10, 5}))
            << "the deltas the segments were quantised with";
        EXPECT_EQ(r.yAcQi, 60u);
        EXPECT_TRUE(r.refreshLast);
        EXPECT_TRUE(r.refreshGolden);
        EXPECT_FALSE(r.refreshAltRef);
        QuarnMem_Free(worker);
        QuarnMem_Free(hardware);
    });
}

TEST(Vp8LoopFilter, LevelFollowsTheQuantiserAndVersionThreeHasNone) {
    Vp8Session s;
    struct Case {
        uint8_t version;
        uint8_t qp;
        uint8_t type;
        uint8_t level;
    };
    // Both non-zero levels equal qp * 3 / 8 rounded down: 300 / 8 gives 37 and 381 / 8 gives 47.
    // Version 1 keeps the level of version 0 but changes the filter type.
    for (const Case c : {Case{0, 100, 0, 37}, Case{0, 127, 0, 47}, Case{1, 100, 1, 37}, Case{3, 100, 0, 0}}) {
        s.p.vp8Version = c.version;
        const VencFrameDecision d = Frame(s.p, QUARN_VENC_VP8_INTER, c.qp);
        EXPECT_EQ(d.vp8_filter_level, c.level) << "version " << int{c.version} << " qp " << int{c.qp};
        EXPECT_EQ(d.vp8_filter_type, c.type);
    }
    // The loop left version 3 behind, which would give level 0 by itself. With version 0 and qp
    // 100 the level was 37, so a 0 now comes from the tuning switch.
    s.p.vp8Version = 0;
    s.tuning.loopFilterDisable = 1;
    EXPECT_EQ(Frame(s.p, QUARN_VENC_VP8_INTER, 100).vp8_filter_level, 0);
}

// Three temporal layers coded through the slot choice and update, as the Worker's frame setup runs them.
TEST(Vp8Layers, ThreeLayersReferenceAndRefreshAsTheTablesSay) {
    Vp8Session s;
    s.p.layerStructure = 1;
    s.p.temporalLayers = 3;
    VencMeContext me{};
    for (uint32_t i = 0; i < QUARN_VENC_DPB_ENTRIES; ++i) {
        me.dpb[i].reconAddr = 0x1000u * (i + 1);
    }
    // What one position must do. Id 2 refreshes nothing, so no later frame can depend on it. Id 1
    // refreshes last alone, and id 0 refreshes last and golden, so golden holds only the key frame
    // or an id 0 frame.
    struct Step {
        uint32_t temporalId;
        uint8_t refSlot;
        bool refreshLast;
        bool refreshGolden;
    };
    // Position 0 is the key frame; then ids 2, 1, 2, 0, 2, 1, 2 for positions 1 to 7.
    const std::vector<Step> expected = {{2, 0, false, false}, {1, 0, true, false},  {2, 0, false, false},
                                        {0, 1, true, true},   {2, 0, false, false}, {1, 0, true, false},
                                        {2, 0, false, false}};
    me.currentEntry = 0;
    VencFrameDecision key = Frame(s.p, QUARN_VENC_VP8_KEY, 40);
    QuarnVencVp8ChooseReferences(&me, &s.p, s.controls, &key);
    // The result has one bit for each of the three slots, and a key frame sets them all: 1 + 2 + 4
    // is 7.
    EXPECT_EQ(QuarnVencVp8UpdateSlots(&me, &s.p, s.controls, &key), 7u);
    for (uint32_t slot = 0; slot < 3; ++slot) {
        EXPECT_EQ(me.vp8SlotEntries[slot], 0) << "every slot holds the key frame";
    }
    for (uint32_t q = 1; q <= expected.size(); ++q) {
        const Step& e = expected[q - 1];
        const uint32_t id = QuarnVencVp8TemporalId(q, 3);
        // Fatal, because the reference and refresh checks that follow mean nothing for a frame of
        // another layer.
        ASSERT_EQ(id, e.temporalId) << "position " << q;
        VencFrameDecision d = Frame(s.p, QUARN_VENC_VP8_INTER, 40);
        d.temporal_id = static_cast<uint8_t>(id);
        // Frame marks each decision as a reference, so the top layer has to clear it here.
        d.is_ref = id != 2 ? 1 : 0;
        me.currentEntry = q % QUARN_VENC_DPB_ENTRIES;
        // References are chosen before the slots are updated, since the update can put the current
        // frame in a slot it should predict from.
        QuarnVencVp8ChooseReferences(&me, &s.p, s.controls, &d);
        EXPECT_EQ(d.vp8.refSlot[0], e.refSlot) << "position " << q;
        // Stored in the decision before TaskOf copies it, as the header's refresh flags are read
        // back from the task.
        d.vp8.refreshWord = QuarnVencVp8UpdateSlots(&me, &s.p, s.controls, &d);
        const codecsim::Vp8RefreshReport r = ReadBack(TaskOf(d), s);
        EXPECT_EQ(r.refreshLast, e.refreshLast) << "position " << q;
        EXPECT_EQ(r.refreshGolden, e.refreshGolden) << "position " << q;
        EXPECT_FALSE(r.refreshAltRef);
    }
}

TEST(Vp8ProbBuffers, AdaptingFramesReadWhatThePreviousOneWrote) {
    OnFirmware([] {
        Vp8Session s;
        // Distinct addresses, so that comparing two of them tells which buffer was picked. They
        // are only compared here; the defaults are written through the separate pointer.
        for (uint32_t i = 0; i < 4; ++i) {
            s.p.vp8ProbBufs[i] = 0x100000u * (i + 1);
        }
        auto* defaults = static_cast<uint8_t*>(QuarnMem_Alloc(QUARN_VENC_VP8_PROB_BYTES));
        VencVp8Block b{};
        QuarnVencVp8RotateProbBuffers(&b, &s.p, s.controls, defaults);
        EXPECT_EQ(s.p.vp8ProbDefaultsDone, 1);
        EXPECT_EQ(defaults[1536 + 3], 162) << "the chroma mode defaults";
        EXPECT_EQ(defaults[1552], 162) << "the first motion-vector probability";
        EXPECT_EQ(defaults[1616], 128);
        b.frameType = QUARN_VENC_VP8_INTER;
        // A marker over the 128 checked above: a second write of the defaults would put 128 back.
        defaults[1616] = 1; // buffer 3 is written only once
        for (int frame = 0; frame < 3; ++frame) {
            QuarnVencVp8RotateProbBuffers(&b, &s.p, s.controls, defaults);
            EXPECT_EQ(b.probBuf[0], s.p.vp8ProbBufs[3])
                << "without adaptation every frame reads the defaults";
        }
        EXPECT_EQ(defaults[1616], 1);

        s.controls.probAdaptation = 1;
        b.frameType = QUARN_VENC_VP8_KEY;
        // A key frame starts the adapting chain, and its output is what the first inter frame must
        // read.
        QuarnVencVp8RotateProbBuffers(&b, &s.p, s.controls, defaults);
        b.frameType = QUARN_VENC_VP8_INTER;
        // Saved before the loop because each rotation overwrites b.probBuf.
        uint32_t previousOutput = b.probBuf[2];
        // Six frames are more than the three buffers left once the defaults are set aside, so the
        // rotation has to come back to used ones without writing over what the frame reads.
        for (int frame = 0; frame < 6; ++frame) {
            QuarnVencVp8RotateProbBuffers(&b, &s.p, s.controls, defaults);
            EXPECT_EQ(b.probBuf[0], previousOutput) << "frame " << frame;
            EXPECT_NE(b.probBuf[2], s.p.vp8ProbBufs[3]) << "the defaults are never overwritten";
            EXPECT_NE(b.probBuf[2], b.probBuf[0]);
            EXPECT_NE(b.probBuf[2], b.probBuf[1]);
            previousOutput = b.probBuf[2];
        }
        QuarnMem_Free(defaults);
    });
}

} // namespace

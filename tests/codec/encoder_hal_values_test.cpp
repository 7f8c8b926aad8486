// Worked values of the encoder's hardware layer: the register words a loaded session's lists carry for
// a frame the test programs (QP anchors, frame and scaler sizes, on-chip placement, header commands), the
// list and slice-command primitives, the pools' rotation and the watchdog cap of a started job.
#include <algorithm>
#include <cstring>
#include <functional>

#include "encoder_units_fixture.h"

namespace e2e {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

Pairs ListPairs(uint32_t address, uint32_t count) {
    Pairs pairs;
    const auto* list = hal_fw_ptr_as<const QuarnVencCmdPair>(address);
    for (uint32_t i = 0; i < count; ++i) {
        pairs.emplace_back(list[i].offset, list[i].value);
    }
    return pairs;
}

// Every value the pairs write to offset, in order.
std::vector<uint32_t> ValuesOf(const Pairs& pairs, uint32_t offset) {
    std::vector<uint32_t> values;
    for (const auto& [o, v] : pairs) {
        if (o == offset) {
            values.push_back(v);
        }
    }
    return values;
}

class EncoderHalValues : public EncoderUnits {
protected:
    // The lists of one programmed frame: the cached frame-level list, the per-frame blocks, the static and
    // the frame's pre-processing lists, and the header-command bytes.
    struct Programmed {
        Pairs cached, frame, staticPp, pp;
        std::vector<uint8_t> headerCommands;
        Pairs all() const {
            Pairs pairs = cached;
            for (const Pairs* p : {&frame, &staticPp, &pp}) {
                pairs.insert(pairs.end(), p->begin(), p->end());
            }
            return pairs;
        }
    };

    // adjust: the test's own decision fields, set last.
    Programmed Program(uint8_t type, uint8_t qp, uint8_t headerFlags,
                       const std::function<void(VencFrameDecision&, VencInputFrame&)>& adjust = {}) {
        QuarnVencSession* s = Session();
        VencSharedParam& p = s->param;
        VencFrameDecision& d = s->pWorker->decision;
        input_ = VencInputFrame{};
        input_.inputAddr = Alloc(p.inputYuvSize);
        d.frame_type = type;
        d.idr = type == 0 ? 1 : 0;
        d.is_ref = 1;
        d.slice_qp = qp;
        d.num_ref_idx_active = 1;
        d.num_ref_idx_l0 = type == 0 ? 0 : 1;
        d.num_ref_idx_l1 = type == 2 ? 1 : 0;
        d.header_flags = headerFlags;
        d.inputDesc = &input_;
        d.reconAddr = Alloc(p.recon9SizeA);
        d.refAddr0 = type == 0 ? 0 : Alloc(p.recon9SizeA);
        d.win_p2b8_addr = Alloc(p.win_p2b8_size);
        d.qpTable = Alloc(256);
        if (type == 2) {
            d.refAddr1 = Alloc(p.recon9SizeA);
        }
        if (adjust) {
            adjust(d, input_);
        }
        QuarnVencHalProgramFrame(s, &d, &p);
        EXPECT_TRUE(QuarnVencHalProgramPreproc(s, &d, &p));
        Programmed out;
        out.cached = ListPairs(d.cachedList.address, d.cachedList.count);
        out.frame = ListPairs(d.dynListA.address, d.dynListA.count);
        out.staticPp = ListPairs(p.staticPpList, p.staticPpCount);
        out.pp = ListPairs(d.ppList.address, d.ppList.count);
        const auto* header = hal_fw_ptr_as<const uint8_t>(d.hdrCmd.address);
        out.headerCommands.assign(header, header + d.hdrCmd.count);
        return out;
    }

    static uint32_t WordAt(const std::vector<uint8_t>& bytes, std::size_t offset) {
        return offset + 4 <= bytes.size() ? bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
                                                static_cast<uint32_t>(bytes[offset + 3]) << 24
                                          : 0xDEADu;
    }
};

// The QP anchors of a P frame at slice QP 30: X = {24, 30, 36, 42}; anchor 0 (X0 = 24, d = 2) gives
// A = 80, B = 96, C = 41 and s = 155.
TEST_F(EncoderHalValues, QpAnchorsAtQp30AndTheSearchWordsOfASingleReferencePFrame) {
    Load(kUnitsWidth, kUnitsHeight, false);
    const Pairs frame = Program(1, 30, 0).frame;
    EXPECT_EQ(ValuesOf(frame, 0x242C), std::vector<uint32_t>{24 | 30 << 8 | 36 << 16});
    EXPECT_EQ(ValuesOf(frame, 0x240C), std::vector<uint32_t>{0x29605026});
    EXPECT_EQ(ValuesOf(frame, 0x241C), std::vector<uint32_t>{38 << 16 | 155});
    EXPECT_TRUE(ValuesOf(frame, 0x243C).empty());
    EXPECT_TRUE(ValuesOf(frame, 0x2440).empty());
    EXPECT_TRUE(ValuesOf(frame, 0x2404).empty());
    EXPECT_EQ(ValuesOf(frame, 0x2408).size(), 1u);
    EXPECT_EQ(ValuesOf(frame, 0x1C24), std::vector<uint32_t>{30});
}

TEST_F(EncoderHalValues, AQpAnchorBelowZeroIsClampedToZero) {
    Load(kUnitsWidth, kUnitsHeight, false);
    const auto anchors = ValuesOf(Program(1, 3, 0).frame, 0x242C);
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0], 0u | 3u << 8 | 9u << 16);
}

// The frame size words of a session coded at 1920 x 1080.
TEST_F(EncoderHalValues, FrameSizeWordsOfA1920x1080CodedSession) {
    Load(1920, 1080, false);
    VencSharedParam& p = Session()->param;
    EXPECT_EQ(p.encHeight, 1088u) << "the output height rounded up to whole macroblocks";
    p.encHeight = 1080;
    const uint32_t buffer = Alloc(8192);
    QuarnVencCmdList list = QuarnVencCmdListOn(buffer, 8192);
    (void)QuarnVencHalBuildSessionLevelList(Session(), &list);
    ASSERT_EQ(list.overflow, 0);
    const Pairs pairs = ListPairs(buffer, list.count);
    EXPECT_EQ(ValuesOf(pairs, 0x1800), std::vector<uint32_t>{0x04380780});
    EXPECT_EQ(ValuesOf(pairs, 0x2008), std::vector<uint32_t>{0x04380780});
    p.encHeight = 1088;
}

// A 1920 x 1080 session: unity scaling, and the on-chip placement of a 16-pixel-block 8-bit session.
TEST_F(EncoderHalValues, A1080pSessionsScalerAndOnChipWords) {
    Load(1920, 1080, false);
    const Pairs all = Program(0, 30, QUARN_VENC_HDR_PARAM_SETS).all();
    EXPECT_EQ(ValuesOf(all, 0x2820).back(), 0x40000u) << "unity in Q18";
    EXPECT_EQ(ValuesOf(all, 0x2898).back(), 0x400000u) << "unity in Q22";
    EXPECT_EQ(ValuesOf(all, 0x3940), (std::vector<uint32_t>{0x180000, 0x180000}));
    EXPECT_EQ(ValuesOf(all, 0x3944), (std::vector<uint32_t>{0x100018, 0x100018}));
    EXPECT_EQ(ValuesOf(all, 0x3948).back(), 0x100028u);
    EXPECT_EQ(ValuesOf(all, 0x3978).back(), 0x100028u);
    EXPECT_EQ(ValuesOf(all, 0x394C).back(), 0x80038u);
    EXPECT_EQ(ValuesOf(all, 0x397C).back(), 0x80038u);
    EXPECT_EQ(ValuesOf(all, 0x38D4).back(), 0u) << "an I frame";
}

// A 4096-wide source coded 512 wide: 4 x 512 and 7 x 512 both stay below 4096, so both decimations are on
// (by 4 in 0x2818 bit 6, by 7 in 0x2810 bit 9) and the step is (4096 << 16) / 512 = 0x80000.
TEST_F(EncoderHalValues, A4096WideSourceCoded512WideDecimatesTwice) {
    OpenEncoder();
    ASSERT_TRUE(SetProperties({{0x1001, {1, 4096, 1024}},
                               {0x1001, {2, 512, 128}},
                               {0x1003, {1, 0x2}},
                               {0x201001, {1, 4, 0}},
                               {0x201001, {2, 4, 0}}})
                    .empty());
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    const Pairs all = Program(0, 30, QUARN_VENC_HDR_PARAM_SETS).all();
    ASSERT_FALSE(ValuesOf(all, 0x2820).empty());
    EXPECT_EQ(ValuesOf(all, 0x2820).back(), 0x80000u);
    ASSERT_FALSE(ValuesOf(all, 0x2818).empty());
    ASSERT_FALSE(ValuesOf(all, 0x2810).empty());
    EXPECT_EQ(ValuesOf(all, 0x2818).back() & (1u << 6), 1u << 6) << "by 4";
    EXPECT_EQ(ValuesOf(all, 0x2810).back() & (1u << 9), 1u << 9) << "by 7";
}

// A grid of two columns and three rows: 0x1428, then the six tile origins in row order, then one 0x14A8
// word a column.
TEST_F(EncoderHalValues, ATwoByThreeGridNamesItsTilesInRowOrder) {
    Load(kUnitsWidth, kUnitsHeight, false);
    VencSharedParam& p = Session()->param;
    p.tilesEnable = 1;
    p.tileColumns = 2;
    p.tileRows = 3;
    p.tileWidth = 96;
    p.tileHeight = 48;
    Pairs grid;
    for (const auto& [offset, value] : Program(1, 30, 0).all()) {
        if (offset == 0x1428 || offset == 0x1420 || offset == 0x1424 ||
            (offset >= 0x14A8 && offset <= 0x14B4)) {
            grid.emplace_back(offset, value);
        }
    }
    const Pairs expected = {{0x1428, 1u | 3u << 1 | 2u << 15},
                            {0x1420, 0},
                            {0x1424, 0},
                            {0x1420, 96},
                            {0x1424, 0},
                            {0x1420, 0},
                            {0x1424, 48},
                            {0x1420, 96},
                            {0x1424, 48},
                            {0x1420, 0},
                            {0x1424, 96},
                            {0x1420, 96},
                            {0x1424, 96},
                            {0x14A8, 0},
                            {0x14AC, 0}};
    EXPECT_EQ(grid, expected);
}

// The header commands of a P frame without header flags: the group header, then the NAL-header entry
// (8 bits) and the slice-header entry at 32; an I frame without parameter sets announces an empty
// access-unit entry.
TEST_F(EncoderHalValues, HeaderCommandGroupWordsAndEntryOffsets) {
    Load(kUnitsWidth, kUnitsHeight, false);
    const std::vector<uint8_t> p = Program(1, 30, 0).headerCommands;
    EXPECT_EQ(WordAt(p, 0), 0x00100003u);
    EXPECT_EQ(WordAt(p, 4), 0u);
    EXPECT_EQ(WordAt(p, 12), 0u);
    EXPECT_EQ(WordAt(p, 16), 8u) << "the NAL-header entry";
    EXPECT_GT(WordAt(p, 32), 0u) << "the slice-header entry";
    EXPECT_EQ(p.size() % 16, 0u);
    const std::vector<uint8_t> i = Program(0, 30, 0).headerCommands;
    EXPECT_EQ(WordAt(i, 0), 0x0010000Bu);
    EXPECT_EQ(WordAt(i, 16), 0u) << "an access-unit entry of length 0";
    EXPECT_EQ(WordAt(i, 32), 8u);
}

// The B-frame distance factor: half way between the references is 2^30 + 1, and so are references that
// carry one time stamp (no distance to divide by).
TEST_F(EncoderHalValues, BFrameDistanceFactorOfEqualDistancesAndOfEqualStamps) {
    Load(kUnitsWidth, kUnitsHeight, false);
    ASSERT_NE(Session()->param.h264PocStep, 0u);
    const auto halfWay = [](VencFrameDecision& d, VencInputFrame& input) {
        d.refTime0 = 1000000;
        d.refTime1 = 3000000;
        input.nTimeStampLo = 2000000;
    };
    EXPECT_EQ(ValuesOf(Program(2, 30, 0, halfWay).frame, 0x1448), std::vector<uint32_t>{(1u << 30) + 1});
    const auto oneStamp = [](VencFrameDecision& d, VencInputFrame& input) {
        d.refTime0 = 2000000;
        d.refTime1 = 2000000;
        input.nTimeStampLo = 2000000;
    };
    EXPECT_EQ(ValuesOf(Program(2, 30, 0, oneStamp).frame, 0x1448), std::vector<uint32_t>{(1u << 30) + 1});
}

// A sequence header asked for before the host registered the scratch buffer, and one of a VP8 session
// (no parameter sets), get status 6 and nothing written.
TEST_F(EncoderHalValues, SequenceHeaderWithoutScratchOrParameterSetsIsStatus6) {
    OpenEncoder();
    Configure(kUnitsWidth, kUnitsHeight);
    const uint32_t buffer = Alloc(1024);
    EXPECT_EQ(SendWords(venc::SequenceHeader(kSession, 1024, buffer)),
              (std::vector<Words>{{24, venc::MSG_SEQUENCE_HEADER, kSession, 6, 0, buffer}}));
    TearDownSession();
    OpenEncoder(QUARN_CODEC_VP8);
    Configure(kUnitsWidth, kUnitsHeight);
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    EXPECT_EQ(SendWords(venc::SequenceHeader(kSession, 1024, buffer)),
              (std::vector<Words>{{24, venc::MSG_SEQUENCE_HEADER, kSession, 6, 0, buffer}}));
    EXPECT_EQ(hostBuffers.read(buffer, 1024), std::vector<uint8_t>(1024, 0));
}

// The watchdog of an intra job is capped: 20,000,000 x 17 would be 340,000,000.
TEST_F(EncoderHalValues, TheJobWatchdogIsCappedAt250000000) {
    Load(kUnitsWidth, kUnitsHeight, false);
    Session()->param.mbCycleEstimate = 20000000;
    core0.clear_log();
    (void)Encode({0, 30, 1, 0, 0}, 0, {});
    std::vector<uint32_t> watchdog;
    for (const auto& w : core0.log()) {
        if (w.offset == 0x18 && w.value != 0) {
            watchdog.push_back(w.value);
        }
    }
    EXPECT_EQ(watchdog, std::vector<uint32_t>{250000000});
}

// An image's passes share one list: image mode 2 takes an inter image through six passes (codes 1 to 6)
// and an intra image through two. Each pass ends on an even pair count and starts where the one before
// ended; the search passes carry the H.264 codec byte in 0x143C and the coding pass the H.265 one; the
// parameter block keeps its own codec, CTB size and tile width afterwards.
TEST_F(EncoderHalValues, AnImagesPassesEndEvenAndTheSessionKeepsItsCodecWords) {
    OpenEncoder(QUARN_CODEC_HEIC);
    // 640 x 480: smaller images are coded in one pass (image mode 1).
    ASSERT_TRUE(SetProperties({{0x1001, {1, 640, 480}}, {0x1001, {2, 640, 480}}}).empty());
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    QuarnVencSession* s = Session();
    ASSERT_NE(s, nullptr);
    VencSharedParam& p = s->param;
    ASSERT_EQ(p.imageMode, 2);
    const uint32_t codec = p.codec, tileWidth = p.tileWidth;
    const uint8_t ctbSize = p.ctbSize;
    struct Case {
        uint8_t type;
        std::vector<std::vector<uint32_t>> codecBytes; // 0x143C of each pass
    };
    const std::vector<uint32_t> none, h264{0x10101010}, h265{0x20202020};
    for (const Case& c : {Case{1, {none, none, h264, h264, h264, h265}}, Case{0, {none, none}}}) {
        SCOPED_TRACE(::testing::Message() << "frame type " << int{c.type});
        VencFrameDecision& d = s->pWorker->decision;
        d = VencFrameDecision{};
        input_ = VencInputFrame{};
        input_.inputAddr = Alloc(p.inputYuvSize);
        d.frame_type = c.type;
        d.slice_qp = 30;
        d.num_ref_idx_l0 = c.type == 0 ? 0 : 1;
        d.inputDesc = &input_;
        d.reconAddr = Alloc(p.recon9SizeA);
        d.refAddr0 = Alloc(p.recon9SizeA);
        d.win_p2b8_addr = Alloc(p.win_p2b8_size);
        d.qpTable = Alloc(256);
        QuarnVencHalProgramMultiPass(s, &d, &p);
        ASSERT_EQ(d.passCount, c.codecBytes.size());
        const Pairs pairs = ListPairs(d.dynListA.address, d.dynListA.count);
        uint32_t start = 0;
        for (uint32_t i = 0; i < d.passCount; ++i) {
            const uint32_t end = d.passEnd[i];
            EXPECT_GT(end, start) << "pass " << i;
            EXPECT_EQ(end % 2, 0u) << "pass " << i;
            const Pairs pass(pairs.begin() + start, pairs.begin() + std::min<std::size_t>(end, pairs.size()));
            EXPECT_EQ(ValuesOf(pass, 0x143C), c.codecBytes[i]) << "pass " << i;
            start = end;
        }
        EXPECT_EQ(d.dynListA.count, start);
        EXPECT_EQ(p.codec, codec);
        EXPECT_EQ(p.ctbSize, ctbSize);
        EXPECT_EQ(p.tileWidth, tileWidth);
    }
}

// List and slice-command primitives, and the frame pool's rotation.
class EncoderHalPrimitives : public EncoderUnits {};

TEST_F(EncoderHalPrimitives, BufferLimitsRoundUpTo256AndTheLaterPairWins) {
    Load(kUnitsWidth, kUnitsHeight, false);
    const uint32_t buffer = Alloc(256);
    QuarnVencCmdList list = QuarnVencCmdListOn(buffer, 256);
    for (uint32_t size : {1u, 256u, 257u}) {
        QuarnVencCmdBuffer(6, 2, 0, 0, 0x100, size, &list);
    }
    EXPECT_EQ(ValuesOf(ListPairs(buffer, list.count), 0x3AD0), (std::vector<uint32_t>{256, 256, 512}));
    EXPECT_EQ(QuarnVencCmdLookup(0x3AD0, hal_fw_ptr_as<const QuarnVencCmdPair>(buffer), list.count), 512u);
    EXPECT_EQ(ValuesOf(ListPairs(buffer, list.count), 0x3A54).front(), 0x26u) << "port 6, buffer 2";
}

// The header's bytes are padded to 28 so that the entry (its length word and the bytes) fills the 16-byte
// grid: 4 + 28 = 32 bytes.
TEST_F(EncoderHalPrimitives, AThirteenByteHeaderIsPaddedToTwentyEightBytes) {
    Load(kUnitsWidth, kUnitsHeight, false);
    const uint32_t buffer = Alloc(256);
    QuarnVencSlcBuffer b = {hal_fw_ptr_as<uint8_t>(buffer), 0, 0};
    uint8_t header[32] = {};
    for (int i = 0; i < 13; ++i) {
        header[i] = static_cast<uint8_t>(0x10 + i);
    }
    ASSERT_TRUE(writeSlcCmd(&b, 13 * 8));
    QuarnVencSlcCmdPutHeader(&b, 13 * 8, 1, header);
    EXPECT_EQ(b.offset, 32u);
    const std::vector<uint8_t> bytes = hostBuffers.read(buffer, 32);
    EXPECT_EQ(bytes[4], 0x10);
    EXPECT_EQ(bytes[16], 0x1C);
    EXPECT_TRUE(std::all_of(bytes.begin() + 17, bytes.end(), [](uint8_t v) { return v == 0xFF; }));
}

TEST_F(EncoderHalPrimitives, TheSliceCommandBufferTakesExactly20480Bytes) {
    Load(kUnitsWidth, kUnitsHeight, false);
    const uint32_t buffer = Alloc(32768);
    QuarnVencSlcBuffer b = {hal_fw_ptr_as<uint8_t>(buffer), 0, 0};
    for (uint32_t i = 0; i < 20480 / 4; ++i) {
        ASSERT_TRUE(writeSlcCmd(&b, i));
    }
    EXPECT_EQ(b.overflow, 0);
    EXPECT_FALSE(writeSlcCmd(&b, 0x55AA55AA));
    EXPECT_NE(b.overflow, 0);
    EXPECT_EQ(b.offset, 20480u);
    EXPECT_EQ(hostBuffers.read(buffer + 20480, 4), std::vector<uint8_t>(4, 0)) << "nothing past the buffer";
}

// Continuous output of a frame of very many slices: each slice-done event appends a 16-byte slice command
// and hands its offset to the stream processor; the first that finds no room in the 20,480 bytes writes
// nothing, starts nothing, and ends the frame with an error event (0x1009, 20480) instead of a stop.
TEST_F(EncoderHalPrimitives, ASliceCommandPastTheBufferEndsTheFrameWithAnErrorEvent) {
    Load(kUnitsWidth, kUnitsHeight, false);
    VencSharedParam& p = Session()->param;
    const uint32_t buffer = Alloc(32768);
    hostBuffers.write(buffer, std::vector<uint8_t>(32768, 0xEE));
    p.sliceModeLive = 1;
    p.streamState = {};
    p.streamState.headerBuffer = buffer;
    p.streamState.headerOffset = 20480 - 32;
    p.streamState.limit = p.bitstreamBufSize;
    const uint32_t sliceOffsets[4] = {0x100, 0x300, 0x500, 0x700};
    core0.clear_log();
    EXPECT_EQ(QuarnVencHalWriteSliceOffsets(Session(), sliceOffsets), QUARN_VENC_SLICES_MORE);
    EXPECT_EQ(QuarnVencHalWriteSliceOffsets(Session(), sliceOffsets), QUARN_VENC_SLICES_MORE);
    EXPECT_EQ(p.streamState.headerOffset, 20480u);
    EXPECT_EQ(QuarnVencHalWriteSliceOffsets(Session(), sliceOffsets), QUARN_VENC_SLICES_OVERFLOW);
    EXPECT_EQ(p.streamState.headerOffset, 20480u);

    const std::vector<uint8_t> last = hostBuffers.read(buffer + 20464, 16);
    EXPECT_EQ(std::vector<uint8_t>(last.begin(), last.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x00, 0x10, 0x00, 0x00, 0x04, 0x00, 0x00}))
        << "0x00100000, then the second slice's offset 0x400";
    EXPECT_EQ(hostBuffers.read(buffer + 20480, 32768 - 20480), std::vector<uint8_t>(32768 - 20480, 0xEE));
    std::vector<uint32_t> started;
    for (const auto& w : core0.log()) {
        if (w.offset == 0x0C30) {
            started.push_back(w.value);
        }
    }
    EXPECT_EQ(started, (std::vector<uint32_t>{20448, 20464})) << "the overflowing command is never started";
    EXPECT_EQ(peer.run(), RunResult::Idle) << HaltText();
    std::vector<Words> events;
    for (const HostPacket& packet : Only(HostPacket::Queue::Message)) {
        events.push_back(packet.words);
    }
    EXPECT_EQ(events, std::vector<Words>{SessionError(kSession, 0x1009, 20480)});
}

// A frame's slice header written again at the task's offset (after the header commands, or after an
// overflow): it goes where it fits and ends on the 16-byte grid; where the header would pass the 20,480
// bytes of the slice command buffer nothing is written past them and the offset stays where it was.
TEST_F(EncoderHalPrimitives, ASliceHeaderRewrittenNearTheEndNeverPassesTheSliceCommandBuffer) {
    Load(kUnitsWidth, kUnitsHeight, false);
    VencSharedParam& p = Session()->param;
    struct Case {
        uint32_t start;       // the task's slice start offset
        uint32_t prefixBytes; // the slice header's bytes before slice_qp_delta
        bool written;
    };
    const Case cases[] = {{0, 5, true},          {20464 - 16, 5, true}, {20464, 5, true},
                          {20464, 11, false},    {20464, 12, false},    {20472, 3, false},
                          {20480 - 4, 1, false}, {20480, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "start " << c.start << ", " << c.prefixBytes << " bytes");
        const uint32_t buffer = Alloc(32768);
        hostBuffers.write(buffer, std::vector<uint8_t>(32768, 0xEE));
        uint8_t* base = hal_fw_ptr_as<uint8_t>(buffer);
        // The slice header as the header commands left it: its writer snapshot, at the start of the buffer.
        QuarnVencBitWriter w;
        QuarnVencBitWriterInit(&w, base + 4, 256, 1);
        for (uint32_t i = 0; i < c.prefixBytes; ++i) {
            QuarnVencPutBits(&w, 0xA0 + i, 8);
        }
        VencFrameTask task{};
        task.head.lead.qp = 30;
        task.sliceStartOffset = c.start;
        std::memcpy(task.sliceHeaderWriter, &w, sizeof w);
        const uint32_t end = QuarnVencHalWriteFrameHeaders(&task, &p, buffer);
        EXPECT_EQ(hostBuffers.read(buffer + 20480, 32768 - 20480), std::vector<uint8_t>(32768 - 20480, 0xEE));
        if (c.written) {
            EXPECT_GT(end, c.start);
            EXPECT_LE(end, 20480u);
            EXPECT_EQ(end % 16, 0u);
            EXPECT_EQ(hostBuffers.read(buffer + c.start + 4, 1), std::vector<uint8_t>{0xA0}) << "moved there";
        } else {
            EXPECT_EQ(end, c.start);
        }
    }
}

TEST(EncoderHalPools, ReservedFrameListBuffersNeverRotate) {
    QuarnVencFrameListPool pool{};
    pool.count = 6;
    pool.reservedCount = 2;
    for (uint32_t i = 0; i < 6; ++i) {
        pool.buffers[i] = 0x1000 * (i + 1);
    }
    std::vector<uint32_t> visited;
    for (int i = 0; i < 5; ++i) {
        visited.push_back(pool.rotateIndex);
        QuarnVencFramePoolAdvance(&pool, pool.count - pool.reservedCount);
    }
    EXPECT_EQ(visited, (std::vector<uint32_t>{0, 1, 2, 3, 0}));
    EXPECT_EQ(QuarnVencFramePoolReserved(&pool, 0), 0x5000u);
    EXPECT_EQ(QuarnVencFramePoolReserved(&pool, 1), 0x6000u);
}

} // namespace
} // namespace e2e

// The scratch buffers through the host peer: the requirements the host is told hold every working buffer
// the load carves (checked piece by piece against the registered buffers), pair processing twins its
// pieces, and registrations that cannot hold them are refused at load resources.
#include "encoder_session_fixture.h"

#include <map>

#include "quarn_venc_components.h"
#include "quarn_venc_records.h"

namespace e2e {
namespace {

// Asks the session for its buffer requirements, registers scratch buffers of exactly those sizes,
// loads resources and then checks the addresses the load handed out against the registered ranges.
// Because the registrations have no slack, a requirement reported too small shows up as a refused
// load or as a piece outside its buffer. The order matters: properties first, then the
// requirements, then registration and load, since the sizes follow from the properties. Other
// tests spoil one registration before the load, or look at the twin addresses and the VP8 areas
// after it.
class EncoderCarving : public EncoderSessionTest {
protected:
    struct Extent {
        uint32_t address, size;
        // The end is computed in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32 bits and
        // the range would seem empty. Only the given address is tested, not the length of a piece.
        bool contains(uint32_t a) const { return a >= address && a < uint64_t{address} + size; }
    };

    // Registers every scratch buffer exactly at its reported size; returns them by type.
    std::map<uint32_t, Extent> RegisterExact() {
        std::map<uint32_t, Extent> extents;
        for (const venc::Requirement& r : Requirements()) {
            // The host is told of other buffer types too; only the scratch types are carved by the
            // load, so the rest are passed over.
            if (r.type >= venc::BUFFER_SCRATCH && r.type <= venc::BUFFER_SCRATCH_2) {
                const uint32_t address = hostBuffers.allocate(r.size);
                EXPECT_TRUE(SendWords(venc::SetBuffers(kSession, r.type, r.size, {address})).empty());
                extents[r.type] = {address, r.size};
            }
        }
        return extents;
    }

    // Every working buffer the carving gave lies inside the buffer it belongs to.
    void ExpectPiecesInside(const std::map<uint32_t, Extent>& extents) {
        const VencSharedParam& p = Session()->param;
        // at() throws if either type was not reported, so the checks cannot pass by having nothing
        // to compare.
        const Extent b = extents.at(7);
        const Extent c = extents.at(8);
        const uint32_t inB[] = {p.winP1b5Addr, p.winP2b0Addr, p.winP4b2Addr, p.winP4b3Addr,
                                p.winP4b4Addr, p.winP4b0Addr, p.winP4b1Addr, p.winP2b1Addr,
                                p.winP3b0Addr, p.auxWorkBufA, p.paramSetBuf, p.auxWorkBufB,
                                p.winP1b9Addr, p.winP1b8Addr, p.winP1b0Addr, p.seqHdrBuf};
        for (uint32_t address : inB) {
            EXPECT_TRUE(b.contains(address)) << std::hex << address;
        }
        for (int32_t i = 0; i < p.winP2bBufCount; ++i) {
            EXPECT_TRUE(b.contains(p.winP2b9Addrs[i]) && b.contains(p.winP2b8Addrs[i]));
        }
        for (uint32_t i = 0; i < 8; ++i) {
            // A zero address marks a search window this configuration does not use.
            EXPECT_TRUE(p.searchWindowAddr[i] == 0 || b.contains(p.searchWindowAddr[i]));
        }
        const VencWorkerContext* w = Session()->pWorker;
        for (uint32_t i = 0; i < w->frameListPool.count; ++i) {
            EXPECT_TRUE(b.contains(w->frameListPool.buffers[i]));
        }
        for (uint32_t i = 0; i < w->ppListPool.count; ++i) {
            EXPECT_TRUE(b.contains(w->ppListPool.buffers[i]));
        }
        for (uint32_t i = 0; i < p.listAuxBufCount; ++i) {
            EXPECT_TRUE(b.contains(w->frameListPool.costTables[i]));
        }
        for (uint32_t address : p.workerScratchA) {
            EXPECT_TRUE(c.contains(address));
        }
        // Each reference picture is split over two buffers: its reconstruction lies in type 8 and
        // its colocated data in type 7. The companion entry must point at the same colocated data,
        // not at a second copy.
        for (uint32_t i = 0; i < p.reconCount; ++i) {
            EXPECT_TRUE(c.contains(w->me->dpb[i].reconAddr));
            EXPECT_TRUE(b.contains(w->me->dpb[i].colocatedAddr));
            EXPECT_EQ(w->me->companions[i].colocatedAddr, w->me->dpb[i].colocatedAddr);
        }
        // Type 6 is not required by every configuration; when it is, the load must have made a
        // pool from it.
        if (extents.count(6) != 0) {
            EXPECT_NE(Session()->hExtraPool, nullptr);
        }
    }
};

TEST_F(EncoderCarving, BuffersOfExactlyTheReportedSizesHoldEveryPiece) {
    struct Case {
        const char* what;
        uint32_t codec, width, height;
        std::vector<venc::Property> extra;
    };
    // The cases vary codec, size and features, because each can change which pieces are carved and
    // how large they are.
    const Case cases[] = {
        {"H.264 with a stream stage", QUARN_CODEC_H264, 1280, 720, {}},
        {"H.264 direct", QUARN_CODEC_H264, 640, 480, {}},
        {"HEVC 1080p", QUARN_CODEC_HEVC, 1920, 1080, {}},
        {"VP8", QUARN_CODEC_VP8, 1280, 720, {}},
        {"H.264 low latency", QUARN_CODEC_H264, 1920, 1080, {{0x2005022, {1}}}},
        {"H.264 with intra refresh", QUARN_CODEC_H264, 1280, 720, {{0x200500d, {2, 40}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenEncoder(c.codec);
        Configure(c.width, c.height);
        if (!c.extra.empty()) {
            ASSERT_TRUE(SetProperties(c.extra).empty());
        }
        // Must follow every property of the case, or the buffers would be sized for another
        // configuration.
        const auto extents = RegisterExact();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        ExpectPiecesInside(extents);
        ASSERT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES).size(), 1u);
        // Releasing the resources clears the carved addresses, so none is left pointing into
        // memory the host may take back.
        EXPECT_EQ(Session()->param.seqHdrBuf, 0u);
        TearDownSession();
    }
}

TEST_F(EncoderCarving, PairProcessingTwinsEveryTwinnedPiece) {
    OpenEncoder();
    Configure();
    // Measured before pair processing is turned on, as the size to compare with.
    const uint32_t single = Find(Requirements(), 7)->size;
    // Both cores and an all-intra GOP: pair processing.
    ASSERT_TRUE(SetProperties({{0x2002, {3}}, {0x2006003, {0, 0}}}).empty());
    const auto extents = RegisterExact();
    // Already set before the load: the requirements request inside RegisterExact applied the
    // properties.
    ASSERT_EQ(Session()->param.enable_pair_process, 1);
    EXPECT_GT(extents.at(7).size, single);
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    const VencSharedParam& p = Session()->param;
    ExpectPiecesInside(extents);
    // Each pair names the first of two neighbouring slots; the slot after it holds the twin.
    const std::pair<VencPairWin, uint32_t> twins[] = {
        {VencPairWin::P1b5, p.winP1b5Addr}, {VencPairWin::P2b0, p.winP2b0Addr},
        {VencPairWin::P4b2, p.winP4b2Addr}, {VencPairWin::P4b3, p.winP4b3Addr},
        {VencPairWin::P4b4, p.winP4b4Addr}, {VencPairWin::P4b0, p.winP4b0Addr},
        {VencPairWin::P4b1, p.winP4b1Addr}, {VencPairWin::P2b1, p.winP2b1Addr},
        {VencPairWin::P1b0, p.winP1b0Addr}, {VencPairWin::P1b9, p.winP1b9Addr},
        {VencPairWin::P1b8, p.winP1b8Addr}, {VencPairWin::P3b0, p.winP3b0Addr},
    };
    for (const auto& [pair, first] : twins) {
        const uint32_t at = static_cast<uint32_t>(pair);
        // The first slot repeats the ordinary address. The twin must differ from it yet lie in the
        // same registered buffer, or the two pictures of a pair would share working memory.
        EXPECT_EQ(p.pairWinAddr[at], first) << at;
        EXPECT_NE(p.pairWinAddr[at + 1], first) << at;
        EXPECT_TRUE(extents.at(7).contains(p.pairWinAddr[at + 1])) << at;
    }
    for (uint32_t i = 0; i < 8; ++i) {
        // Search windows are not twinned: their eight addresses are copied as they are into
        // consecutive slots.
        EXPECT_EQ(p.pairWinAddr[static_cast<uint32_t>(VencPairWin::SearchCopy) + i], p.searchWindowAddr[i]);
    }
}

TEST_F(EncoderCarving, RegistrationsThatCannotHoldThePiecesAreRefusedAtLoad) {
    struct Case {
        const char* what;
        uint32_t type;
        int kind; // 0 half the size, 1 overlapping SCRATCH_1, 2 not registered, 3 wrapping the address space
    };
    const Case cases[] = {
        {"SCRATCH_1 half its size", 7, 0},
        {"SCRATCH_2 half its size", 8, 0},
        {"SCRATCH_2 inside SCRATCH_1", 8, 1},
        {"SCRATCH_2 never registered", 8, 2},
        {"SCRATCH_1 past the end of the address space", 7, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpenEncoder();
        Configure();
        // Starts from a registration that would load, so the one change made below is the only
        // cause of the refusal.
        auto extents = RegisterExact();
        const Extent own = extents.at(c.type);
        switch (c.kind) {
        case 0:
            // A second registration of the same type replaces the first, here with half the size
            // at the same address.
            ASSERT_TRUE(SendWords(venc::SetBuffers(kSession, c.type, own.size / 2, {own.address})).empty());
            break;
        case 1:
            // The size is right, but the buffer starts 256 bytes into SCRATCH_1, so the two would
            // overwrite each other.
            ASSERT_TRUE(SendWords(venc::SetBuffers(kSession, c.type, own.size, {extents.at(7).address + 256}))
                            .empty());
            break;
        case 2:
            ASSERT_TRUE(
                SendWords(venc::ReleaseBuffers(kSession, c.type, own.size, 0, {own.address})).empty());
            break;
        default:
            // 0xFFFFF000 + 0x2000 passes the 32-bit limit and would end at 0x1000, so a check that
            // let the sum wrap would accept it.
            ASSERT_TRUE(SendWords(venc::SetBuffers(kSession, c.type, 0x2000, {0xFFFFF000})).empty());
            break;
        }
        // The event's detail names the buffer type at fault; for the overlap that is type 8, not
        // the buffer it lies in.
        EXPECT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES),
                  std::vector<Words>{SessionError(kSession, 0x1008, c.type)});
        // A refused load must leave nothing half built: the state is unchanged and neither the
        // worker nor the reorder stage exists.
        EXPECT_EQ(Session()->eState, QUARN_VENC_STATE_LOADED);
        EXPECT_EQ(Session()->pWorker, nullptr);
        EXPECT_EQ(Session()->pReorder, nullptr);
        TearDownSession();
    }
    EXPECT_FALSE(machine.halted());
}

TEST_F(EncoderCarving, Vp8GivesEveryReorderSlotItsHeaderAreaAndLeavesTheQueueEmpty) {
    OpenEncoder(QUARN_CODEC_VP8);
    Configure();
    RegisterExact();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    const VencSharedParam& p = Session()->param;
    QuarnVencRing* queue = Session()->pReorder->queue;
    // The load writes header areas straight into the slots' storage, and this must not count as
    // queued entries.
    EXPECT_EQ(queue->count, 0);
    EXPECT_EQ(queue->writeIndex, 0u);
    ASSERT_GE(queue->capacity, p.outputCountActual + 1);
    const auto* slots = reinterpret_cast<const VencReorderEntry*>(queue->storage);
    // The bound is inclusive: with four output buffers, five slots get an area, each 256 bytes
    // after the one before.
    for (uint32_t i = 0; i <= p.outputCountActual; ++i) {
        EXPECT_NE(slots[i].vp8HeaderArea, 0u);
        if (i > 0) {
            EXPECT_EQ(slots[i].vp8HeaderArea, slots[i - 1].vp8HeaderArea + 256);
        }
    }
    EXPECT_EQ(p.vp8AuxBufs[1], p.vp8AuxBufs[0] + 3072);
    // The probability buffers follow 256 bytes and four areas of 3072, so they start 12544 bytes
    // into the region.
    EXPECT_EQ(p.vp8ProbBufs[0], p.vp8RegionAddr + 256 + 3072 * 4);
}

} // namespace
} // namespace e2e

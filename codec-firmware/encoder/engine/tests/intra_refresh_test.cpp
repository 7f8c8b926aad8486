// Intra refresh through the control map: the tiled block order of the map, the cyclic band that wraps at
// the end of the picture, the previous band cleared, and I frames leaving the map and its index alone.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "hal_memory.h"
#include "pmx_test_machine.h"
#include "quarn_mem.h"
#include "quarn_venc_intra_refresh.h"

namespace {

struct TileCase {
    uint32_t index;
    uint32_t expected;
};

// The tile layout can only be told from raster order when the picture has several rows and tile
// columns, so the same index 13 is tried both ways: it stays 13 without tiles and becomes 7 with
// them.
TEST(RefreshIndexToMb, FollowsTheTileColumnsOfTheMap) {
    VencSharedParam p{};
    p.blocksWide = 10;
    p.blocksHigh = 4;
    EXPECT_EQ(QuarnVencRefreshIndexToMb(13, &p), 13u) << "without tiles the raster index is the address";
    // Tiles of 64 samples over blocks of 16: three tile columns of 4, 4 and 2 blocks.
    p.tilesEnable = 1;
    p.tileWidth = 64;
    p.ctbSize = 16;
    p.tileColumns = 3;
    // The blocks of a whole tile column come before the next column. Raster 13 is row 1, column 3:
    // 1 * 4 + 3 = 7 in the first. Raster 5 is row 0, column 5: 16 blocks of the first column plus
    // 1 gives 17. Raster 19 is row 1, column 9: 32 + 1 * 2 + 1 = 35, as the last column is only 2
    // wide.
    for (const TileCase& c :
         {TileCase{0, 0}, TileCase{5, 17}, TileCase{13, 7}, TileCase{19, 35}, TileCase{39, 39}}) {
        EXPECT_EQ(QuarnVencRefreshIndexToMb(c.index, &p), c.expected) << "raster index " << c.index;
    }
}

class IntraRefresh : public ::testing::Test {
protected:
    static constexpr uint32_t kBlocks = 10;

    // The maps come from the firmware allocator, so they are made, used and freed inside one
    // firmware run. They exist only while body runs, which is why Frame must be called from within
    // it.
    void OnFirmware(const std::function<void()>& body) {
        pmxtest::FirmwareRun run;
        ASSERT_EQ(run.Run([&] {
            for (uint32_t i = 0; i < 2; ++i) {
                map_[i] = static_cast<uint16_t*>(QuarnMem_Alloc(kBlocks * 2));
                std::memset(map_[i], 0, kBlocks * 2);
                // The record holds the address as the firmware sees it, while map_ keeps the
                // pointer through which Frame reads the same memory back.
                maps_[i].words[0] = hal_fw_addr(map_[i]);
                hal_.irUnitLists[i] = lists_[i];
            }
            body();
            QuarnMem_Free(map_[0]);
            QuarnMem_Free(map_[1]);
        }),
                  codecsim::RunResult::Idle);
    }
    // Programs a frame of the type; the blocks of the map it took that are forced to intra.
    std::vector<uint32_t> Frame(uint8_t type) {
        d_.frame_type = type;
        // The call may move index_ on to the next map, so the index is saved first; reading with
        // the new one would look at a map this frame did not take.
        const uint32_t taken = index_;
        workerProgramIR_OverRide(&p_, maps_, &index_, &d_, &hal_);
        EXPECT_EQ(d_.controlMap, maps_[taken].words[0]);
        std::vector<uint32_t> intra;
        for (uint32_t b = 0; b < kBlocks; ++b) {
            if (map_[taken][b] == QUARN_VENC_MAP_FORCE_INTRA) {
                intra.push_back(b);
            }
        }
        return intra;
    }

    VencSharedParam p_ = [] {
        VencSharedParam p{};
        p.blockCount = kBlocks;
        p.blocksWide = kBlocks;
        p.blocksHigh = 1;
        p.irMode = QUARN_VENC_IR_CYCLIC;
        p.irUnitsPerFrame = 4;
        // With a single map each frame rewrites the one before it, so a band that was not cleared
        // would show up in the next result.
        p.irMapCount = 1;
        p.irMapSize = kBlocks * 2;
        return p;
    }();
    VencIrMapRecord maps_[QUARN_VENC_IR_MAPS] = {};
    uint16_t* map_[2] = {};
    uint16_t lists_[2][8] = {{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}, {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
    QuarnVencHalCtx hal_ = [] {
        QuarnVencHalCtx h{};
        // The position is the last block refreshed, so -1 makes the first band start at block 0.
        // Bands of four then leave it at 3, 7 and, after the wrap in ten blocks, 1.
        h.irPosition = -1;
        return h;
    }();
    VencFrameDecision d_{};
    uint8_t index_ = 0;
};

TEST_F(IntraRefresh, ACyclicBandMovesOnAndWrapsToTheStartOfThePicture) {
    OnFirmware([&] {
        EXPECT_EQ(Frame(QUARN_VENC_FRAME_P), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(Frame(QUARN_VENC_FRAME_P), (std::vector<uint32_t>{4, 5, 6, 7}))
            << "the last band is cleared";
        // The band runs 8, 9, 0, 1; Frame scans the map in ascending order and therefore lists the
        // wrapped blocks first.
        EXPECT_EQ(Frame(QUARN_VENC_FRAME_P), (std::vector<uint32_t>{0, 1, 8, 9}));
        EXPECT_EQ(hal_.irPosition, 1);
    });
}

TEST_F(IntraRefresh, IFramesKeepTheMapForTheNextPFrame) {
    p_.irMapCount = 2;
    OnFirmware([&] {
        EXPECT_EQ(Frame(QUARN_VENC_FRAME_P), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(index_, 1u);
        EXPECT_TRUE(Frame(QUARN_VENC_FRAME_I).empty());
        EXPECT_EQ(index_, 1u) << "an I frame does not advance the map";
        EXPECT_EQ(Frame(QUARN_VENC_FRAME_P), (std::vector<uint32_t>{4, 5, 6, 7}));
        EXPECT_EQ(index_, 0u);
    });
}

TEST_F(IntraRefresh, AnUnsupportedModeCodesTheFrameWithoutRefresh) {
    OnFirmware([&] {
        EXPECT_EQ(Frame(QUARN_VENC_FRAME_P).size(), 4u);
        // The one map still holds the band of the frame before, so an empty result needs the
        // clearing to happen even though the mode is refused.
        p_.irMode = 3;
        EXPECT_TRUE(Frame(QUARN_VENC_FRAME_P).empty()) << "the earlier band is cleared, no new one set";
    });
}

} // namespace

// Two sessions encoding at once keep their rate control apart: the long-term mode's history, the VP8
// region's sizing and the hardware QP tables are the session's own, so interleaving them frame by frame
// gives each the targets, QPs and table contents it has alone, and no frame's table is rewritten while the
// frame is in flight.
#include "rc_harness.h"

namespace {

using namespace rctest;

struct SessionRun {
    std::vector<FrameRecord> records;
    std::vector<std::vector<uint32_t>> tables;
    uint32_t tableRewrites = 0;
};

Config Vp8LongTerm(uint32_t width, uint32_t height, uint32_t bitrate) {
    Config config;
    config.codec = QUARN_VENC_CODEC_VP8;
    config.longTermMode = 1;
    config.width = width;
    config.height = height;
    config.bitrate = bitrate;
    return config;
}

Config HevcCbr() {
    Config config;
    config.codec = QUARN_VENC_CODEC_HEVC;
    config.width = 352;
    config.height = 288;
    config.bitrate = 600000;
    return config;
}

void Prepare(Rig& rig) {
    rig.param().rc.vp8RegionEnable = 1;
    rig.Create();
    rig.Init();
}

Scene SceneOf(uint32_t session, uint32_t n) {
    Scene s;
    s.interShare = session == 0 ? 0.1 + 0.02 * (n % 7) : 0.25;
    s.intraBitsPerPixel = session == 1 ? 25.0 : 40.0;
    return s;
}

void Keep(SessionRun& run, const ClosedLoop& loop) {
    run.records = loop.records;
    run.tables = loop.tables;
    run.tableRewrites = loop.tableRewrites;
}

void ExpectSame(const SessionRun& alone, const SessionRun& together, const char* name) {
    ASSERT_EQ(alone.records.size(), together.records.size());
    for (size_t n = 0; n < alone.records.size(); ++n) {
        EXPECT_EQ(alone.records[n].target, together.records[n].target) << name << " frame " << n;
        EXPECT_EQ(alone.records[n].qp, together.records[n].qp) << name << " frame " << n;
        EXPECT_EQ(alone.records[n].window, together.records[n].window) << name << " frame " << n;
        EXPECT_EQ(alone.tables[n], together.tables[n]) << name << " table of frame " << n;
    }
    EXPECT_EQ(together.tableRewrites, 0u) << name;
}

TEST(RcSessions, SessionsInterleavedFrameByFrameMatchEachRunAlone) {
    constexpr uint32_t kFrames = 48;
    constexpr uint32_t kSessions = 3;
    const Config configs[kSessions] = {Vp8LongTerm(176, 144, 200000), Vp8LongTerm(352, 288, 500000),
                                       HevcCbr()};
    const char* names[kSessions] = {"vp8 qcif", "vp8 cif", "hevc cif"};
    SessionRun alone[kSessions];
    for (uint32_t s = 0; s < kSessions; ++s) {
        Rig rig(configs[s]);
        OnFirmware([&] {
            Prepare(rig);
            Plant plant(rig);
            ClosedLoop loop(rig, plant);
            loop.lag = 3;
            loop.scene = [s](uint32_t n) { return SceneOf(s, n); };
            (void)loop.Run(kFrames);
            Keep(alone[s], loop);
            rig.Destroy();
        });
    }
    std::vector<std::unique_ptr<Rig>> rigs;
    for (const Config& config : configs) {
        rigs.push_back(std::make_unique<Rig>(config));
    }
    SessionRun together[kSessions];
    OnFirmware([&] {
        std::vector<std::unique_ptr<Plant>> plants;
        std::vector<std::unique_ptr<ClosedLoop>> loops;
        for (uint32_t s = 0; s < kSessions; ++s) {
            Prepare(*rigs[s]);
            plants.push_back(std::make_unique<Plant>(*rigs[s]));
            loops.push_back(std::make_unique<ClosedLoop>(*rigs[s], *plants[s]));
            loops[s]->lag = 3;
            loops[s]->scene = [s](uint32_t n) { return SceneOf(s, n); };
        }
        for (uint32_t n = 0; n < kFrames; ++n) {
            for (auto& loop : loops) {
                loop->Step(n);
            }
        }
        for (uint32_t s = 0; s < kSessions; ++s) {
            loops[s]->Finish();
            Keep(together[s], *loops[s]);
        }
        // Each VP8 session's long-term mode set a rate of its own and each sized its own region.
        EXPECT_NE(rigs[0]->rc->sessionBlock->longTermRate, 0u);
        EXPECT_NE(rigs[1]->rc->sessionBlock->longTermRate, 0u);
        EXPECT_NE(rigs[0]->rc->sessionBlock->longTermRate, rigs[1]->rc->sessionBlock->longTermRate);
        EXPECT_EQ(rigs[0]->rc->sessionBlock->regionNeedsSizing, 0);
        EXPECT_EQ(rigs[1]->rc->sessionBlock->regionNeedsSizing, 0);
        for (auto& rig : rigs) {
            rig->Destroy();
        }
    });
    for (uint32_t s = 0; s < kSessions; ++s) {
        ExpectSame(alone[s], together[s], names[s]);
    }
    // The tables do change from frame to frame, so one table for every frame would have shown.
    bool changes = false;
    for (size_t n = 1; n < together[0].tables.size(); ++n) {
        changes = changes || together[0].tables[n] != together[0].tables[n - 1];
    }
    EXPECT_TRUE(changes);
}

} // namespace

// What the host can and cannot hand rate control through an encode session: a zero bit rate is refused
// while rate control is on, and no configuration that loads reaches rate control's fatal checks (a GOP
// of no frames, more than six layers).
#include "encoder_session_fixture.h"
#include "quarn_venc_rate_control.h"

namespace e2e {
namespace {

constexpr uint32_t kRateControl = 0x2005004;
constexpr uint32_t kCbr = 0x1000005;
constexpr uint32_t kTargetBitrate = 0x2006001;
constexpr uint32_t kHierPMax = 0x2005026;
constexpr uint32_t kIntraPeriod = 0x2006003;

class EncoderRateControl : public EncoderSessionTest {};

TEST_F(EncoderRateControl, AZeroBitRateIsRefusedWhileRateControlIsOn) {
    OpenEncoder();
    ASSERT_TRUE(SetProperties({{kTargetBitrate, {0, 0}}}).empty()); // rate control still off
    ASSERT_TRUE(SetProperties({{kRateControl, {kCbr}}, {kTargetBitrate, {900000, 0}}}).empty());
    for (const uint32_t layer : {0u, 2u, 255u}) {
        EXPECT_EQ(SetProperties({{kTargetBitrate, {0, layer}}}),
                  std::vector<Words>{SessionError(kSession, 0x1008, kTargetBitrate)})
            << layer;
    }
    EXPECT_EQ(Session()->settings.targetBitrate, 900000u);
    EXPECT_EQ(Session()->dynCfg.pending.runLayerBitrate[0], 900000u);
    EXPECT_EQ(Session()->dynCfg.pending.runLayerBitrate[2], 0u);
}

// The layering and GOP rate control takes from a loaded session.
RCLayering LayeringOf(QuarnVencSession* s) {
    return QuarnRCLayering(&s->param, &s->dynCfg.pending);
}

TEST_F(EncoderRateControl, NoLoadableConfigurationReachesRateControlsFatalChecks) {
    struct Case {
        const char* what;
        bool rateControl;
        uint32_t hierPMax; // enhancement layers
        bool loads;
    };
    for (const Case& c : {
             Case{"six layers with rate control", true, 5, true},
             Case{"seven layers with rate control", true, 6, false},
             Case{"nine layers with rate control", true, 8, false},
             Case{"seven layers without rate control", false, 6, true},
         }) {
        OpenEncoder();
        Configure();
        std::vector<venc::Property> properties = {{kHierPMax, {c.hierPMax}}, {kIntraPeriod, {0xFFFFFFFE, 0}}};
        if (c.rateControl) {
            properties.push_back({kRateControl, {kCbr}});
            properties.push_back({kTargetBitrate, {900000, 0}});
        }
        ASSERT_TRUE(SetProperties(properties).empty()) << c.what;
        RegisterScratch();
        const auto replies = Lifecycle(venc::CMD_LOAD_RESOURCES);
        if (c.loads) {
            EXPECT_EQ(replies, std::vector<Words>{Status(venc::MSG_LOAD, 0)}) << c.what;
            if (c.rateControl) {
                const RCLayering layering = LayeringOf(Session());
                EXPECT_EQ(layering.layerMode, 1) << c.what;
                EXPECT_LE(layering.nLayers, QUARN_RC_LAYERS) << c.what;
                EXPECT_GE(layering.nLayers, 1u) << c.what;
                EXPECT_NE(QuarnRCGopLength(&Session()->param, &Session()->dynCfg.pending), 0u) << c.what;
            }
            ASSERT_EQ(Lifecycle(venc::CMD_RELEASE_RESOURCES).size(), 1u);
        } else {
            EXPECT_EQ(replies, std::vector<Words>{SessionError(kSession, 0x1007, kHierPMax)}) << c.what;
        }
        TearDownSession();
    }
}

} // namespace
} // namespace e2e

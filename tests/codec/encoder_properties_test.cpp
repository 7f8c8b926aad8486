// Encoder properties through the host peer: the set-property parser and its stops, the values the
// properties store, the refusals of host values the session cannot hold, and get-property with the
// buffer requirements (fresh while loaded, remembered afterwards).
#include "encoder_session_fixture.h"

namespace e2e {
namespace {

class EncoderProperties : public EncoderSessionTest {
protected:
    // The event a stopped set-property posts: 0x100e with the stop code.
    static Words Stopped(uint32_t code) { return SessionError(kSession, 0x100e, code); }
    // A reference into the live session, so each call sees what the last packet stored. It needs
    // an opened session.
    VencHostSettings& Settings() { return Session()->settings; }
};

TEST_F(EncoderProperties, AnEmptyPayloadFitsOnlyAPropertyWithoutOne) {
    OpenEncoder();
    // The packet is written out by hand: size in bytes, command, session, property count, then the
    // id. Its 20 bytes end right after the id, which is enough for 0x2006004 and marks bit 0x10 as
    // pending.
    EXPECT_TRUE(SendWords({20, venc::CMD_SET_PROPERTY, kSession, 1, 0x2006004}).empty());
    EXPECT_EQ(QuarnVencDynPending(Session()) & 0x10u, 0x10u);
    // 0x2001 needs a value, and none is left in the packet, so the parser stops with the
    // property's own id as the code.
    EXPECT_EQ(SendWords({20, venc::CMD_SET_PROPERTY, kSession, 1, 0x2001}),
              std::vector<Words>{Stopped(0x2001)});
    // More properties counted than the packet holds.
    EXPECT_EQ(SendWords({20, venc::CMD_SET_PROPERTY, kSession, 2, 0x2006004}),
              std::vector<Words>{Stopped(0x100e)});
}

TEST_F(EncoderProperties, AStopKeepsTheEarlierPropertiesApplied) {
    OpenEncoder();
    // Properties are applied one by one with no rollback: the first switches generateAud on, then
    // the second stops the packet.
    EXPECT_EQ(SetProperties({{0x2005016, {1}}, {0x2005018, {1}}}), std::vector<Words>{Stopped(0x1007)});
    EXPECT_EQ(Settings().generateAud, 1);
    // The stop comes at the first property here, so the odd width of 1281 is not stored and the 0
    // for generateAud behind it is never read.
    EXPECT_EQ(SetProperties({{0x1001, {2, 1281, 720}}, {0x2005016, {0}}}),
              std::vector<Words>{Stopped(0x1008)});
    EXPECT_EQ(Settings().outputWidth, 1280u);
    EXPECT_EQ(Settings().outputHeight, 720u);
    EXPECT_EQ(Settings().generateAud, 1); // not reached
    EXPECT_EQ(SetProperties({{0x200501c, {1, 6, 0}}}), std::vector<Words>{Stopped(0x200501c)});
    EXPECT_EQ(Settings().ltrCount, 4u);
}

TEST_F(EncoderProperties, HybridLayersAboveFiveAreCutAndProcessingGoesOn) {
    OpenEncoder();
    // Unlike a stop, this event carries 0x1007 with the property id behind it, and the parser
    // moves on. The 7 is stored as 5, and generateAud from the next property is still set.
    EXPECT_EQ(SetProperties({{0x200502f, {7}}, {0x2005016, {1}}}),
              std::vector<Words>{SessionError(kSession, 0x1007, 0x200502f)});
    EXPECT_EQ(Settings().hybrid_layers, 5);
    EXPECT_EQ(Settings().hybridEnable, 1);
    EXPECT_EQ(Settings().generateAud, 1);
}

TEST_F(EncoderProperties, RefusedStatesAndEmptyPackets) {
    Loaded();
    EXPECT_EQ(SetProperties({{0x2005016, {1}}}), std::vector<Words>{SessionError(kSession, 0x1006)});
    // No lifecycle command comes in between, yet a count of zero and a packet too short for an id
    // get codes of their own instead of the 0x1006 above.
    EXPECT_EQ(SendWords({20, venc::CMD_SET_PROPERTY, kSession, 0, 0}),
              std::vector<Words>{SessionError(kSession, 0x1002)});
    EXPECT_EQ(SendWords({16, venc::CMD_SET_PROPERTY, kSession, 0}),
              std::vector<Words>{SessionError(kSession, 0x100e)});
}

TEST_F(EncoderProperties, HostValuesTheSessionCannotHoldAreRefusedAtTheProperty) {
    OpenEncoder();
    struct Case {
        const char* what;
        venc::Property property;
        uint32_t code;
    };
    // The large values aim at 32-bit wrap-around: a P count of 0xFFFFFFFF plus the intra frame is
    // 0, and 0x10000 x 0x10000 is 2^32, which also wraps to 0. Checks made after such arithmetic
    // would see a harmless small number.
    const Case cases[] = {
        {"no input buffers", {0x201001, {1, 0, 0}}, 0x201001},
        {"too many output buffers", {0x201001, {2, 65, 0}}, 0x201001},
        {"a count that wraps", {0x201001, {1, 0xFFFFFFFF, 0}}, 0x201001},
        {"a P count that makes the GOP length 0", {0x2006003, {0xFFFFFFFF, 0}}, 0x2006003},
        {"a period product beyond 32 bits", {0x2006003, {0x10000, 0x10000}}, 0x2006003},
        {"block slices of no size", {0x200500e, {2, 0}}, 0x200500e},
        {"byte slices of no size", {0x200500e, {3, 0}}, 0x200500e},
        {"an unknown rate-control code", {0x2005004, {0x2000001}}, 0x2005004},
        {"a rotation outside 1 to 4", {0x3007001, {5, 0}}, 0x3007001},
        {"a frame size of another buffer type", {0x1001, {6, 64, 64}}, 0x1001},
    };
    // All cases share one session, so the checks after the loop cover what any of them might have
    // left behind.
    for (const Case& c : cases) {
        EXPECT_EQ(SetProperties({c.property}), std::vector<Words>{Stopped(c.code)}) << c.what;
    }
    EXPECT_EQ(Session()->param.inputCountActual, 0u);
    EXPECT_EQ(Session()->hOutputPool, nullptr);
    EXPECT_EQ(QuarnVencDynPending(Session()) & 0x2u, 0x2u); // only the initial intra period is pending
    // Neither refused period reached the pending configuration, which still holds the P count of
    // 14.
    EXPECT_EQ(Session()->dynCfg.pending.runPeriodP, 14u);
}

// VUI timing with a time scale of 0 would write a time_scale both standards forbid: refused with an event,
// the earlier timing kept, and the properties after it still applied. Timing switched off needs no scale.
TEST_F(EncoderProperties, VuiTimingWithATimeScaleOfZeroIsRefusedAndTheEarlierTimingKept) {
    OpenEncoder();
    const VencHostSettings& h = Session()->settings;
    // The three values are the enable flag, the fixed frame rate flag and the time scale. This
    // valid timing is what the refused one below must not overwrite, not even in part.
    ASSERT_TRUE(SetProperties({{0x200501e, {1, 1, 30000}}}).empty());
    EXPECT_EQ(SetProperties({{0x200501e, {1, 0, 0}}, {0x2005016, {1}}}),
              std::vector<Words>{SessionError(kSession, 0x1008, 0x200501e)});
    EXPECT_EQ(h.vuiTimingEnable, 1u);
    EXPECT_EQ(h.vuiFixedFrameRate, 1u);
    EXPECT_EQ(h.vuiTimeScale, 30000u);
    EXPECT_EQ(h.generateAud, 1) << "the property after the refused one";
    // The same zero scale is accepted here because the enable flag is 0.
    EXPECT_TRUE(SetProperties({{0x200501e, {0, 0, 0}}}).empty());
    EXPECT_EQ(h.vuiTimingEnable, 0u);
}

TEST_F(EncoderProperties, HierPLayerChangesAboveTheConfiguredMaximumAreNotQueued) {
    OpenEncoder();
    // Sets the maximum to 3 layers. A change to 40 is then refused before it reaches the queue,
    // while a change to 2 is queued and raises pending bit 0x100.
    ASSERT_TRUE(SetProperties({{0x2005026, {3}}}).empty());
    EXPECT_EQ(SetProperties({{0x200600b, {40}}}),
              std::vector<Words>{SessionError(kSession, 0x1008, 0x200600b)});
    EXPECT_EQ(QuarnVencRingCount(&Session()->dynCfg.hierPLayerQueue), 0);
    EXPECT_TRUE(SetProperties({{0x200600b, {2}}}).empty());
    EXPECT_EQ(QuarnVencRingCount(&Session()->dynCfg.hierPLayerQueue), 1);
    EXPECT_EQ(QuarnVencDynPending(Session()) & 0x100u, 0x100u);
}

TEST_F(EncoderProperties, ACoreTheConfigurationRefusesIsNotTaken) {
    // The fuses are set before the session opens, so they are in force for both core choices.
    // Value 1 is accepted and coreSelect reads 0; value 2 stops the packet and must leave that 0
    // in place.
    powerReset.set_fuses(1u << 12);
    OpenEncoder();
    ASSERT_TRUE(SetProperties({{0x2002, {1}}}).empty());
    EXPECT_EQ(Settings().coreSelect, 0u);
    EXPECT_EQ(SetProperties({{0x2002, {2}}}), std::vector<Words>{Stopped(0x2002)});
    EXPECT_EQ(Settings().coreSelect, 0u);
}

TEST_F(EncoderProperties, FormatSelectMapsTheColourFormats) {
    OpenEncoder();
    struct Case {
        uint32_t format;
        uint32_t index;
        uint32_t kprs;
        uint8_t tenBit;
    };
    // The index does not follow from the low bits alone: 0x2, 0x8002 and 0xC002 give 1, but 0x4002
    // gives 0.
    const Case cases[] = {
        {0x2, 1, 0, 0}, {0x8002, 1, 1, 0}, {0xC002, 1, 1, 1}, {0x4002, 0, 0, 1}, {0xF, 25, 0, 0}};
    // The formats run in one session, so their order matters: 0x4002 after 0xC002 shows that
    // inputKprs is cleared again, and 0xF after 0x4002 shows the same for inputBitDepth10.
    for (const Case& c : cases) {
        ASSERT_TRUE(SetProperties({{0x1003, {1, c.format}}}).empty()) << c.format;
        EXPECT_EQ(Settings().inputFormat, c.index) << c.format;
        EXPECT_EQ(Settings().inputKprs, c.kprs) << c.format;
        EXPECT_EQ(Settings().kprsConfig[2], c.kprs) << c.format;
        EXPECT_EQ(Settings().inputBitDepth10, c.tenBit) << c.format;
    }
    EXPECT_EQ(SetProperties({{0x1003, {1, 0x20}}}), std::vector<Words>{SessionError(kSession, 0x1002)});
}

TEST_F(EncoderProperties, GetPropertyAnswersSettingsInRequestOrder) {
    OpenEncoder();
    ASSERT_TRUE(SetProperties({{0x202003, {30}}}).empty());
    // The reply has four header words and an id and value pair for each request, so two ids make 8
    // words or 32 bytes.
    EXPECT_EQ(SendWords(venc::GetProperty(kSession, {0x202002, 0x202003})),
              (std::vector<Words>{{32, venc::MSG_PROPERTY_INFO, kSession, 2, 0x202002, 1, 0x202003, 30}}));
    EXPECT_EQ(SendWords(venc::GetProperty(kSession, {0x1234})),
              std::vector<Words>{SessionError(kSession, 0x1007)});
    // The size is checked without wrap-around: 0x40000001 ids do not fit a 20-byte packet.
    EXPECT_EQ(SendWords({20, venc::CMD_GET_PROPERTY, kSession, 0x40000001, 0x202002}),
              std::vector<Words>{SessionError(kSession, 0x100e)});
    // A reply longer than the 2,048-byte buffer is refused, not cut.
    Configure();
    // Asking for one id eleven times makes the reply long. With 16 header bytes, it passes 2,048
    // once each answer takes more than about 184 bytes.
    const std::vector<uint32_t> ids(11, 0x202001);
    EXPECT_EQ(SendWords(venc::GetProperty(kSession, ids)),
              std::vector<Words>{SessionError(kSession, 0x1008)});
}

TEST_F(EncoderProperties, BufferRequirementsOf1080pLinearInput) {
    OpenEncoder();
    Configure(1920, 1080);
    ASSERT_TRUE(SetProperties({{0x1003, {1, 1}}}).empty()); // linear, format 0
    const auto list = Requirements();
    const venc::Requirement* input = Find(list, 1);
    ASSERT_NE(input, nullptr);
    // 3,133,440 is 1920 x 1088 x 3/2: the 1080 rows are rounded up to 1088, the next multiple of
    // 16, and chroma adds half of the luma size.
    EXPECT_EQ(input->size, 3133440u);
    EXPECT_EQ(input->alignment, 256u);
    // 1920 wide H.264 has a stream stage of its own: the second output pool is in SCRATCH.
    ASSERT_NE(Find(list, 6), nullptr);
    ASSERT_NE(Find(list, 7), nullptr);
    ASSERT_NE(Find(list, 8), nullptr);
    const venc::Requirement* recon = Find(list, 9);
    ASSERT_NE(recon, nullptr);
    const VencSharedParam& p = Session()->param;
    // The larger of the two sizes is reported, so one buffer can hold either.
    EXPECT_EQ(recon->size, std::max(p.recon9SizeA, p.recon9SizeB));
    EXPECT_EQ(recon->actual, p.reconCount);
    const venc::Requirement* output = Find(list, 2);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->size, p.outputBufferSize);
    EXPECT_EQ(output->minimum, 2u);
    EXPECT_EQ(output->actual, 4u);
}

TEST_F(EncoderProperties, HevcHasNoScratchTypeSixAndLaterStatesAnswerRememberedSizes) {
    OpenEncoder(QUARN_CODEC_HEVC);
    Configure(1920, 1080);
    // Taken before the load, as the reference for the remembered answer: type 7 must keep its size
    // afterwards.
    const auto fresh = Requirements();
    EXPECT_EQ(Find(fresh, 6), nullptr);
    RegisterScratch();
    ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
    const auto remembered = Requirements();
    ASSERT_NE(Find(remembered, 7), nullptr);
    EXPECT_EQ(Find(remembered, 7)->size, Find(fresh, 7)->size);
    // Not every field survives the load: type 7 now reports an alignment of 1, whereas the input
    // buffers still report 256, and type 9 is no longer listed.
    EXPECT_EQ(Find(remembered, 7)->alignment, 1u);
    EXPECT_EQ(Find(remembered, 1)->alignment, 256u);
    EXPECT_EQ(Find(remembered, 9), nullptr);
}

} // namespace
} // namespace e2e

// Set-property and get-property of H.264 sessions through the host peer: the settings the properties
// store, the requirement records, and the values that would leave the host driver waiting for ever or the
// firmware without its input queue.
#include "h264_session_fixture.h"
#include "quarn_hwver.h"

namespace h264e2e {
namespace {

using Properties = H264SessionTest;

uint32_t ErrorEvents(DecoderHostSession& host, uint32_t code) {
    uint32_t count = 0;
    for (const HostPacket& event : host.events(2)) {
        count += event.word(4) == code ? 1 : 0;
    }
    return count;
}

TEST_F(Properties, CoreUsageOutsideOneToThreeAndCoreOneOnASingleCorePartAreRefused) {
    Open();
    host->set_property(0x2002, {3});
    EXPECT_EQ(Session()->common.requestedCores, 2u); // both cores
    for (uint32_t value : {0u, 4u, 0xFFFFFFFFu}) {
        host->clear();
        host->set_property(0x2002, {value});
        EXPECT_EQ(ErrorEvents(*host, 0x100e), 1u) << value;
        EXPECT_EQ(Session()->common.requestedCores, 2u) << value;
    }
    QuarnHwSetIdentity(QuarnHwGetVersion(), QuarnHwGetFuses() | QUARN_FUSE_SECOND_LIMIT_SET);
    host->clear();
    host->set_property(0x2002, {2});
    EXPECT_EQ(ErrorEvents(*host, 0x100e), 1u);
    EXPECT_EQ(Session()->common.requestedCores, 2u);
    EXPECT_TRUE(host->logged("Error: Core ID: 2"));
}

TEST_F(Properties, AnInputCountAboveTheQueueMakesALargerQueueOrKeepsTheOldOne) {
    Open();
    TaskQ* before = Session()->pipeline.inputQueue;
    host->set_property(0x201001, {1, 0x80000001u, 4}); // no power of two to round to
    EXPECT_EQ(Session()->pipeline.inputQueue, before);
    EXPECT_EQ(Session()->pipeline.inputQueue->capacity, 32u);
    host->set_property(0x201001, {1, 48, 4});
    EXPECT_EQ(Session()->pipeline.inputQueue->capacity, 64u);
    EXPECT_EQ(Session()->common.inputCount, 48u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(Properties, ExtradataEnablesAddTheirRecordsAndOneEndRecord) {
    Open();
    host->set_property(0x1203013, {1});
    host->set_property(0x1203014, {1});
    EXPECT_EQ(Session()->common.extradataSize, 80u);
    EXPECT_EQ(Session()->common.extradataEnabled, 0xCu);
}

TEST_F(Properties, TheRequirementsOfTheDefaultSequenceAskEighteenOutputs) {
    Open();
    const auto requirements = host->buffer_requirements();
    ASSERT_TRUE(requirements.has_value());
    std::vector<uint32_t> types;
    for (const DecoderHostSession::Requirement& r : *requirements) {
        types.push_back(r.type);
        if (r.type == 2) {
            // Level 52 with 11x9 macroblocks: MaxDpbFrames 16, and two more.
            EXPECT_EQ(r.minCount, 18u);
            EXPECT_EQ(r.actualCount, 18u);
        }
    }
    // Output mode 1 and no extradata: input, output, then the internal buffers (direct mode: no bins).
    EXPECT_EQ(types, (std::vector<uint32_t>{1, 2, 7, 5}));
}

TEST_F(Properties, AGetPropertyWithoutIdentifiersIsABadPacket) {
    Open();
    host->clear();
    host->send({16, 0x211009, kSessionId, 0});
    host->send({20, 0x211009, kSessionId, 2, 0x202001});
    EXPECT_EQ(ErrorEvents(*host, 0x100e), 2u);
    EXPECT_TRUE(host->messages(0x221009).empty());
}

} // namespace
} // namespace h264e2e

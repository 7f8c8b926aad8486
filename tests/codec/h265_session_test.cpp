// H.265 decode sessions (codec 0x2000) through the host peer: creation by the front-end table, the
// scaling-matrix buffers and tile table carved from persist1, the command states relayed through the five
// pipeline steps, destroy and abort, and the refusal of a core whose fuses turn H.265 decoding off.
#include <gtest/gtest.h>

#include "h265_parse_mode.h"
#include "h265_session_fixture.h"
#include "quarn_rrtask.h"

namespace {

using namespace h265suite;

// Only open has run at this point, with no buffers given and no stream queued, so the values
// checked are the ones creation itself leaves.
TEST_F(H265Sessions, OpenCreatesTheH265ObjectWithItsPartsAndStartValues) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    EXPECT_TRUE(hevc->logged("HostDriver: HEVC Decoder Session Created"));
    H265DecSession* s = Hevc();
    // Hevc() gives null when slot 0 of the host driver is empty, so the test has to stop here
    // before the reads through s.
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->common.sessionId, h264host::kSessionId);
    EXPECT_EQ(s->common.hwPicSize, 1120u);
    EXPECT_EQ(s->common.watchdogEnable, 1u);
    EXPECT_EQ(s->common.concealColour[0], 0x8020080u);
    EXPECT_EQ(s->common.concealColour[1], 0x8020080u);
    EXPECT_EQ(s->core.framedInput, 0u);
    ASSERT_NE(s->core.params.activeSps, nullptr) << "the default parameter sets";
    EXPECT_NE(s->pipeline.messageBuffer, nullptr);
    EXPECT_NE(s->dpb, nullptr);
    EXPECT_EQ(h265DecParseModeHooks().SpsParseHook, &ox_h265VspParseSps) << "the firmware-parsed hooks";
    EXPECT_EQ(h265DecParseModeHooks().BuildRefList, &ox_h265BuildRefList);
}

TEST_F(H265Sessions, Persist1CarriesTheScalingMatrixBuffersAndTheTileTableBehindThem) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    // One byte past a multiple of 256: the buffers start at the next one.
    const uint32_t persist1 = hostBuffers.allocate("persist1", kPersist1 + 512) + 1;
    // With persist1 at 256n + 1, rounding up skips 255 bytes. A size of kPersist1 + 255 = 119,043
    // therefore leaves exactly the 118,788 bytes needed: 102,400 in front of the tile table and
    // 16,388 from its start on. This is the smallest size that is accepted at this address.
    hevc->set_buffers(5, kPersist1 + 255, std::vector<uint32_t>{persist1});
    const uint32_t aligned = (persist1 + 255) & ~255u;
    EXPECT_EQ(Hevc()->tileTable, aligned + 102400);
    // Bit 2 of the mask records that the type 5 buffer was accepted. The next test expects it
    // clear after a refusal.
    EXPECT_NE(Hevc()->common.setBufferMask & 4u, 0u);
}

// The counterpart of the test before: same address, one byte less. After the 255 skipped bytes
// only 118,787 remain, and the refusal must leave both the mask bit and the tile table address
// untouched.
TEST_F(H265Sessions, APersist1ShortOfTheScalingBuffersAndTileTableIsRefused) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    const uint32_t persist1 = hostBuffers.allocate("persist1", kPersist1 + 512) + 1;
    hevc->set_buffers(5, kPersist1 + 254, std::vector<uint32_t>{persist1}); // one byte short after alignment
    EXPECT_EQ(Hevc()->common.setBufferMask & 4u, 0u);
    EXPECT_EQ(Hevc()->tileTable, 0u);
}

// Walks one session through its whole life in order: load, start, flush, stop, release, end. The
// end tried between stop and release must be refused without harming the session, because the
// release and the second end still have to succeed on it.
TEST_F(H265Sessions, CommandsRelayThroughTheStepsAndDestroyWaitsForTheLoadedState) {
    Start();
    ToIdle();
    hevc->start();
    EXPECT_EQ(HevcReply(hfi::START_DONE), 0u) << Halt();
    // The forward path decodes no picture yet: a flush of everything gives the queued input back.
    hevc->empty_buffer(hevc->input_buffer({0, 0, 0, 1, 0x40, 0x01}, 7));
    // The flush comes after the input buffer was queued, and its FLUSH_DONE is awaited before the
    // INPUT_DONE messages are counted. Counting earlier could miss the returned buffer.
    hevc->flush(0x1000004);
    EXPECT_TRUE(hevc->wait_for(hfi::FLUSH_DONE).has_value()) << Halt();
    EXPECT_TRUE(hevc->logged("Start flushing all"));
    EXPECT_EQ(hevc->messages(hfi::INPUT_DONE).size(), 1u);
    hevc->stop();
    EXPECT_EQ(HevcReply(hfi::STOP_DONE), 0u) << Halt();
    // Stop ends execution but keeps the resources loaded, so end answers with an error here. It
    // returns 0 only after release_resources below.
    EXPECT_EQ(hevc->end(), 0x1006u) << "destroy while the resources are loaded";
    EXPECT_TRUE(hevc->logged("Error in the vdec state for session destroy."));
    hevc->release_resources();
    EXPECT_EQ(HevcReply(hfi::RELEASE_RESOURCES_DONE), 0u);
    EXPECT_EQ(hevc->end(), 0u) << Halt();
    EXPECT_TRUE(hevc->logged("Destroying Session."));
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    // Checks slot 0 of the four round-robin tasks on both cores. A pointer left there would still
    // refer to the session that was just destroyed.
    ExpectEveryStepOff();
}

// Unlike end, abort is accepted straight from the executing state, with no stop or release before
// it. Opening a second session under another id then shows that the driver can still take one.
TEST_F(H265Sessions, AbortWhileExecutingFreesTheSessionAndItsSlotServesTheNext) {
    Start();
    ToIdle();
    hevc->start();
    ASSERT_EQ(HevcReply(hfi::START_DONE), 0u) << Halt();
    EXPECT_EQ(hevc->abort(), 0u) << Halt();
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    ExpectEveryStepOff();
    DecoderHostSession next(peer, hostBuffers, h264host::kSessionId + 1, kHevc);
    EXPECT_EQ(next.open(), 0u);
}

TEST_F(H265Sessions, ACoreWithH265DecodingFusedOffRefusesTheSession) {
    // The fuses are set before Start because Start boots the image.
    powerReset.set_fuses(0x2);
    Start();
    EXPECT_NE(hevc->open(), 0u);
    // A refused open must not leave a half-made session in the slot.
    EXPECT_EQ(Driver()->sessions[0], nullptr);
    // H.264 still opens.
    DecoderHostSession avc(peer, hostBuffers, h264host::kSessionId + 1);
    EXPECT_EQ(avc.open(), 0u);
}

// An active SPS of the given size, CTB size and bit depth, as the parser leaves it.
void SetActiveSps(H265DecSession* s, uint32_t width, uint32_t height, uint32_t ctbLog2,
                  uint32_t bitDepthMinus8, uint32_t dpbSize = 6) {
    // Writes through activeSps, which the session has once it is open, so callers open first. The
    // fields are set directly, without a bitstream, and keep the CTB counts consistent with the
    // size.
    H265Sps* sps = s->core.params.activeSps;
    sps->pic_width_in_luma_samples = static_cast<uint16_t>(width);
    sps->pic_height_in_luma_samples = static_cast<uint16_t>(height);
    sps->CtbLog2SizeY = static_cast<uint8_t>(ctbLog2);
    // The field has 8 bits, so ctbLog2 can be at most 7; the tests use 4 to 6.
    sps->CtbSizeY = static_cast<uint8_t>(1u << ctbLog2);
    // Rounds up, so a partly covered CTB at the right or bottom edge counts as a whole one. For
    // 1920x1080 with ctbLog2 6, (1920 + 63) >> 6 = 30 and (1080 + 63) >> 6 = 17, together 510
    // CTBs.
    sps->PicWidthInCtbsY = static_cast<uint16_t>((width + sps->CtbSizeY - 1) >> ctbLog2);
    sps->PicHeightInCtbsY = static_cast<uint16_t>((height + sps->CtbSizeY - 1) >> ctbLog2);
    sps->bit_depth_luma_minus8 = static_cast<uint8_t>(bitDepthMinus8);
    sps->bit_depth_chroma_minus8 = static_cast<uint8_t>(bitDepthMinus8);
    // Only entry 7 of the two arrays is filled. The co-located buffer count follows from this one
    // plus 2: a dpbSize of 6 gives 8 buffers, 5 gives 7.
    sps->max_dec_pic_buffering[7] = static_cast<uint8_t>(dpbSize);
    sps->num_reorder_pics[7] = 2;
}

TEST_F(H265Sessions, BufferRequirementsFollowTheCtbSizeAndPictureSize) {
    struct Case {
        uint32_t width, height, ctbLog2, colocSize, direct;
    };
    // 1920x1080 in 64x64 CTBs: 510 CTBs of 256 co-located bytes, above 0xE6000 >> 12 = 230, so two-stage;
    // 352x288 in 16x16 CTBs: 396 CTBs of 16 bytes (6,336), within 0xE6000 >> 8 = 3,680, so direct;
    // 1280x720 in 32x32 CTBs: 920 CTBs, just within 0xE6000 >> 10.
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    // The third case has 60 x 34 = 2,040 CTBs of 64 bytes, again 130,560 bytes, but lies above the
    // limit of 920 and is two-stage. The fourth has 40 x 23 = 920 CTBs, exactly the limit, and
    // still goes direct, which pins the comparison as inclusive.
    for (const Case& c : {Case{1920, 1080, 6, 130560, 0}, Case{352, 288, 4, 6400, 1},
                          Case{1920, 1080, 5, 130560, 0}, Case{1280, 720, 5, 58880, 1}}) {
        SetActiveSps(s, c.width, c.height, c.ctbLog2, 0, 6);
        (void)h265DecCalcBufReq(s, true);
        // The size is rounded up to a multiple of 256: the 6,336 bytes of the 352x288 case become
        // 6,400, while the other sizes are multiples already.
        EXPECT_EQ(s->common.colocSize, c.colocSize) << c.width;
        EXPECT_EQ(s->common.colocCount, 8u) << "DPB size 6 + 2";
        EXPECT_EQ(s->common.singlePass, c.direct) << c.width;
        // Bins are needed only when decoding takes two stages, so a direct picture size must ask
        // for none.
        EXPECT_EQ(s->common.binHeaderSize != 0, c.direct == 0) << c.width;
        EXPECT_EQ(s->common.scratch1Requirement % 256, 0u);
        // The same for all four cases: persist1 does not depend on the picture. It equals
        // kPersist1, without room for aligning the start.
        EXPECT_EQ(s->common.persist1Requirement, 118788u);
        EXPECT_EQ(s->common.frameWidth, c.width);
    }
}

TEST_F(H265Sessions, BuffersThatNoLongerSufficeOrARequirementThatGrewAreTold) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    SetActiveSps(s, 640, 360, 5, 0, 4);
    ASSERT_EQ(h265DecCalcBufReq(s, true), H265_BUFFERS_GREW) << "nothing was stored before";
    const uint32_t outputSize = s->common.outputSize;
    const uint32_t internal = s->common.scratch1Requirement;
    // From here the test plays the host and records buffers as given. They match the requirement
    // just computed, except scratch1, which gets 1 MiB to spare. One more co-located buffer at
    // 640x360 takes 20 x 12 x 64 = 15,360 bytes and fits in that, so the next change counts as
    // growth and not as a shortage.
    s->common.hostOutputSize = outputSize;
    s->common.scratch1Size = internal + (1u << 20);
    s->common.outputActual[0] = 10; // the host gave ten output buffers
    s->common.scratchSize = s->common.scratchRequirement;
    EXPECT_EQ(h265DecCalcBufReq(s, false), H265_BUFFERS_SUFFICE) << "the same sequence again";
    SetActiveSps(s, 640, 360, 5, 0, 5);
    EXPECT_EQ(h265DecCalcBufReq(s, false), H265_BUFFERS_GREW) << "one co-located buffer more";
    EXPECT_EQ(s->common.colocCount, 7u);
    EXPECT_EQ(s->common.scratch1Requirement, internal) << "the internal sizes are not stored on growth";
    // The larger picture needs bigger output buffers than hostOutputSize records. In this outcome
    // the new internal sizes are stored, unlike after mere growth.
    SetActiveSps(s, 1280, 720, 5, 0, 5);
    EXPECT_EQ(h265DecCalcBufReq(s, false), H265_BUFFERS_INSUFFICIENT);
    EXPECT_GT(s->common.outputSize, outputSize);
    EXPECT_GT(s->common.scratch1Requirement, internal);
}

TEST_F(H265Sessions, GetPropertyAnswersFromTheRequirementsOfTheActiveSps) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    SetActiveSps(Hevc(), 1920, 1080, 6, 0);
    const auto requirements = hevc->buffer_requirements();
    ASSERT_TRUE(requirements.has_value()) << Halt();
    bool scratch1 = false, persist1 = false;
    for (const DecoderHostSession::Requirement& r : *requirements) {
        if (r.type == 7) {
            scratch1 = true;
            EXPECT_EQ(r.size, Hevc()->common.scratch1Requirement);
            // 8 x 130,560 = 1,044,480 bytes. The comparison is strict because scratch1 holds more
            // than the co-located buffers.
            EXPECT_GT(r.size, 8u * 130560u) << "eight co-located buffers at least";
        }
        if (r.type == 5) {
            persist1 = true;
            EXPECT_EQ(r.size, 118788u);
        }
    }
    // Without this check the loop would pass on a reply that lists neither type.
    EXPECT_TRUE(scratch1 && persist1);
}

TEST_F(H265Sessions, InternalBuffersOfExactlyTheAnnouncedSizesHoldEverythingCarvedFromThem) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    SetActiveSps(s, 1920, 1080, 6, 0);
    // Set before the requirements are asked for, so that the announced sizes and the later loading
    // are based on the same format.
    s->common.colorFormat[0].nonLinear = 1; // the compressed decoded-picture format
    s->common.colorFormat[0].compressed = 1;
    const auto requirements = hevc->buffer_requirements();
    ASSERT_TRUE(requirements.has_value()) << Halt();
    uint32_t scratch = 0, scratch1 = 0;
    for (const DecoderHostSession::Requirement& r : *requirements) {
        scratch = r.type == 6 ? r.size : scratch;
        scratch1 = r.type == 7 ? r.size : scratch1;
    }
    ASSERT_NE(scratch, 0u) << "a two-stage picture size needs bins";
    hevc->set_buffers(6, scratch, 1);
    hevc->set_buffers(7, scratch1, 1);
    // The 256 extra bytes cover the up to 255 that aligning the start can cost.
    hevc->set_buffers(5, kPersist1 + 256, 1);
    hevc->load_resources();
    EXPECT_EQ(HevcReply(hfi::LOAD_RESOURCES_DONE), 0u) << Halt() << Lines();
    EXPECT_NE(s->pipeline.colocPool, nullptr);
}

TEST_F(H265Sessions, TheFrameSizePropertySetsTheActiveSpsAndTheSecondOutputSize) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    SetActiveSps(s, 352, 288, 4, 0);
    // Cleared first, so that the 1 found after the property can only come from it.
    s->core.params.defaultSps->forceChange = 0;
    // The words are buffer type, width and height. 1917 becomes 1920, while 1080 = 135 x 8 stays.
    // The CTB size remains 16 from the SPS set above, which gives 120 x ((1080 + 15) >> 4) = 120 x
    // 68 CTBs.
    hevc->set_property(0x1001, {1, 1917, 1080});
    const H265Sps* sps = s->core.params.activeSps;
    EXPECT_EQ(sps->pic_width_in_luma_samples, 1920u) << "rounded up to 8";
    EXPECT_EQ(sps->pic_height_in_luma_samples, 1080u);
    EXPECT_EQ(sps->PicWidthInCtbsY, 120u);
    EXPECT_EQ(sps->PicHeightInCtbsY, 68u);
    EXPECT_EQ(s->core.params.defaultSps->forceChange, 1u) << "the next SPS starts a sequence";
    hevc->set_property(0x1001, {3, 641, 361});
    EXPECT_TRUE(hevc->logged("Odd resolution set for Output2 641x361, make it even and continue"));
    EXPECT_EQ(s->common.output2Width, 640u);
    EXPECT_EQ(s->common.output2Height, 360u);
    hevc->set_property(0x1001, {2, 640, 360});
    EXPECT_TRUE(hevc->logged("Unsupported buffer type in frame size set property!"));
    // Sizes the SPS's 16-bit fields cannot hold, or none, are refused rather than cut to 16 bits.
    for (const std::vector<uint32_t>& bad : {std::vector<uint32_t>{1, 0, 1080}, {1, 0x10000 + 640, 360}}) {
        // Drops what was logged before, so the error line must come from this pass. Cut to 16
        // bits, 0x10000 + 640 would look like a valid width of 640; the width staying at 1920
        // shows that it was not taken.
        hevc->clear();
        hevc->set_property(0x1001, bad);
        EXPECT_TRUE(hevc->logged("Error in input dimension setup."));
        EXPECT_EQ(sps->pic_width_in_luma_samples, 1920u);
    }
}

TEST_F(H265Sessions, TheProfileAndLevelPropertyReachesTheActiveSps) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    SetActiveSps(s, 1920, 1080, 6, 0);
    uint32_t profile = 0, level = 0;
    // Asks for the values derived from the SPS itself, so the property is given a pair that fits
    // the stream size.
    h265DecGetProfileLevel(s->core.params.activeSps, &profile, &level);
    hevc->set_property(0x1005, {profile, level});
    EXPECT_EQ(s->hostProfile, profile);
    EXPECT_EQ(s->hostLevel, level);
    // The two words are judged separately from zero: a missing profile must not wipe the one
    // stored before.
    hevc->set_property(0x1005, {0, level});
    EXPECT_EQ(s->hostProfile, profile) << "a zero value is not taken";
}

TEST_F(H265Sessions, ASwitchFrom8BitTo10BitContentAsksForNewBuffersEvenWhenTheSizesFit) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    SetActiveSps(s, 352, 288, 4, 0);
    (void)h265DecCalcBufReq(s, true);
    // 64 MiB for each buffer kind rules out size as a reason, so only the change of bit depth can
    // make the second event say insufficient.
    s->common.hostOutputSize = 64u << 20;
    s->common.scratch1Size = 64u << 20;
    s->common.scratchSize = 64u << 20;
    ASSERT_EQ(h265DecSendSeqChange(s), 1u);
    (void)peer.run(100000000);
    std::vector<codecsim::HostPacket> events = hevc->events(0x1000003);
    ASSERT_EQ(events.size(), 1u) << Halt();
    // Word 0 is the packet length in bytes, here 44 words.
    EXPECT_EQ(events[0].word(0), 176u);
    EXPECT_EQ(events[0].word(4), 0x1000001u) << "sufficient";
    EXPECT_EQ(events[0].word(6), 0x1001u);
    EXPECT_EQ(events[0].word(8), 352u);
    EXPECT_EQ(events[0].word(9), 288u);
    EXPECT_TRUE(hevc->logged("Seq changed event sent! sufficient 1 is_cont_transfer 0"));
    SetActiveSps(s, 352, 288, 4, 2);
    ASSERT_EQ(h265DecSendSeqChange(s), 1u);
    (void)peer.run(100000000);
    events = hevc->events(0x1000003);
    // The count is 2 because events() still holds the first one; the new event is at index 1.
    ASSERT_EQ(events.size(), 2u) << Halt();
    EXPECT_EQ(events[1].word(4), 0x1000002u) << "insufficient";
    // One depth sits in each 16-bit half: 10 - 8 = 2 in both gives 0x20002.
    EXPECT_EQ(events[1].word(15), 2u | 2u << 16) << "bit depths less 8";
    EXPECT_EQ(s->common.hostOutputSize, 0u) << "the host must give new buffers";
}

TEST_F(H265Sessions, ASequenceBeyondTheEnginesGetsTheUnsupportedStreamEvent) {
    Start();
    ASSERT_EQ(hevc->open(), 0u) << Halt();
    H265DecSession* s = Hevc();
    // The picture has 1,048,576 samples, fewer than 1920x1080 with 2,073,600, so it is the width
    // and not the area that goes too far.
    SetActiveSps(s, 16384, 64, 6, 0);
    EXPECT_EQ(h265DecSendSeqChange(s), 0u);
    (void)peer.run(100000000);
    std::vector<codecsim::HostPacket> errors = hevc->events(2);
    ASSERT_EQ(errors.size(), 1u) << Halt();
    EXPECT_EQ(errors[0].word(4), 0x100Du);
    // The error event replaces the sequence change; the host must not get both.
    EXPECT_TRUE(hevc->events(0x1000003).empty());
}

} // namespace

namespace {

// Load-resources checks a second output against the stream's size first: one the downscaler can make
// stays on with its display size; one beyond 8:1 turns the second output off (with the session-error
// event 0x1012) and the session loads all the same.
TEST_F(H265Sessions, LoadResourcesTurnsOffASecondOutputTheDownscalerCannotMake) {
    // Against the 352x288 stream, 88x72 is a 4:1 reduction in both directions. 16x16 would be 22:1
    // across and 18:1 down, both beyond 8:1.
    const struct {
        uint32_t width, height;
        bool stays;
    } cases[] = {{88, 72, true}, {16, 16, false}};
    Start();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        hevc = std::make_unique<DecoderHostSession>(peer, hostBuffers, h264host::kSessionId, kHevc);
        ASSERT_EQ(hevc->open(), 0u) << Halt();
        // No stream is parsed here, so this property supplies the size that the second output is
        // compared with. Type 3 below is the second output, which is switched on before its size
        // is set.
        hevc->set_property(0x1001, {1, 352, 288});
        hevc->set_property(0x1003001, {3, 1});
        hevc->set_property(0x1001, {3, c.width, c.height});
        // Makes sure the output is on before loading, so that a 0 afterwards is the work of the
        // load-resources check.
        ASSERT_EQ(Hevc()->common.secondOutputEnabled, 1u);
        LoadSmallestResources();
        EXPECT_EQ(Hevc()->common.secondOutputEnabled, c.stays ? 1u : 0u);
        EXPECT_EQ(hevc->logged("PPE disabled due to error!"), !c.stays);
        EXPECT_EQ(hevc->events(2).size(), c.stays ? 0u : 1u);
        if (c.stays) {
            EXPECT_EQ(Hevc()->common.output2DisplayWidth, 88u);
            EXPECT_EQ(Hevc()->common.frameWidth, 352u);
        }
        // Release has to precede end, which is refused while resources are loaded. The session
        // must be gone before the next pass opens one under the same id.
        hevc->release_resources();
        EXPECT_EQ(HevcReply(hfi::RELEASE_RESOURCES_DONE), 0u);
        EXPECT_EQ(hevc->end(), 0u) << Halt();
    }
}

} // namespace

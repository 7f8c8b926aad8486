// The MPEG-2 session through the host peer: the generic session's states and commands, its limits and
// refusals, the corrupt marks of pictures without their references, engine faults, extradata, and the
// outside input that must not reach past what the host gave.
#include <cstring>

#include "mpeg2_session_fixture.h"

namespace mpeg2e2e {
namespace {

using codecstreams::CachedStream;
using codecstreams::ReadBytes;
using codecstreams::SplitMpeg2Pictures;

// Makes a test-pattern clip of 25 frames a second through CachedStream and cuts it into one input
// per picture, in coded order. Each caller pairs its own file name with its own encoder options.
// Without a path from CachedStream the list comes back empty.
std::vector<std::vector<uint8_t>> StreamPictures(const std::string& name, const std::string& options,
                                                 uint32_t frames, const std::string& size = "176x144") {
    const auto path = CachedStream(name, "-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " +
                                             std::to_string(frames) + " -pix_fmt yuv420p " + options);
    return path ? SplitMpeg2Pictures(ReadBytes(*path)) : std::vector<std::vector<uint8_t>>{};
}

// With two B pictures between anchors and a group of 12, the coded order is I0 P3 B1 B2 P6 B4 B5
// P9 B7 B8 I12 B10 B11. The tests count on this: inputs[1] is P3, which is shown only after
// inputs[2] and inputs[3].
std::vector<std::vector<uint8_t>> OpenGop() {
    return StreamPictures("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video", 13);
}

// Adds two readers to the session fixture: one for the error events still with the host, one for
// the corrupt flags of the outputs that Serve() has collected.
class Mpeg2States : public Mpeg2Session {
protected:
    // Word 3 of an event is 2 for a session error and word 4 is its code. Reading through
    // messages() does not use the events up, so the count for a code grows over a test: a second
    // refusal with the same code is expected as 2, not 1.
    std::vector<HostPacket> Errors(uint32_t code) {
        std::vector<HostPacket> found;
        for (const HostPacket& e : host->messages(hfi::EVENT)) {
            if (e.word(3) == 2 && e.word(4) == code) {
                found.push_back(e);
            }
        }
        return found;
    }
    // The corrupt flag of every delivered picture, in delivery order.
    std::vector<bool> Corrupt() const {
        std::vector<bool> flags;
        // Outputs with a filled length of zero are skipped, as in Pictures(), so an empty buffer
        // returned at the end of the stream adds no entry and index i here is picture i there.
        for (const HostPacket& p : outputs) {
            if (p.word(13) != 0) {
                flags.push_back((p.word(8) & 0x8u) != 0);
            }
        }
        return flags;
    }
};

// A frame size and the status that the load-resources reply must carry for it.
struct LimitCase {
    uint32_t width;
    uint32_t height;
    uint32_t status;
};

class Mpeg2Limits : public Mpeg2States, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Mpeg2Limits, LoadResourcesChecksTheFrameAgainstTheLimits) {
    const LimitCase c = GetParam();
    // Setting the size is not where these limits bite: Open() only sets the property, and the
    // verdict is read from the load reply that Load() returns.
    Open(kMpeg2, c.width, c.height);
    EXPECT_EQ(Load(), c.status) << Halt();
}

// 1088 and 1104 lines are 68 and 69 macroblock rows of 16, so the first two cases lie one row
// apart on either side of the upper limit. The third is refused for a width of 80 at an ordinary
// height.
INSTANTIATE_TEST_SUITE_P(Frames, Mpeg2Limits,
                         ::testing::Values(LimitCase{1920, 1088, 0}, LimitCase{1920, 1104, 0x1008},
                                           LimitCase{80, 144, 0x1008}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(Mpeg2States, ALinearFormatWithoutSecondOutputIsRefusedWithoutReply) {
    Open(kMpeg2, 176, 144, 2);
    // ~0u stands for a reply that never came. The refusal arrives as an error event instead, whose
    // word 5 names the property at fault, here the format 0x1003 set by Open().
    EXPECT_EQ(Load(), ~0u);
    const std::vector<HostPacket> refused = Errors(0x1007);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].word(5), 0x1003u);
}

// One session is walked through its states, and each command relies on the state the one before it
// left. A refused command must not move the session, otherwise the next expected status no longer
// fits.
TEST_F(Mpeg2States, StateCommandsAnswerAsTheStateAllows) {
    Open();
    ToExecuting();
    host->start();
    EXPECT_EQ(Reply(hfi::START_DONE), 0x1001002u);
    host->flush(0x1000005);
    EXPECT_EQ(Reply(hfi::FLUSH_DONE), 0x1002u);
    host->flush(0x1000003);
    EXPECT_EQ(Reply(hfi::FLUSH_DONE), 0x1002u);
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1006u);
    host->flush(0x1000004);
    EXPECT_EQ(Reply(hfi::FLUSH_DONE), 0u) << "EXECUTE stays";
    host->suspend();
    EXPECT_EQ(Reply(hfi::SUSPEND_DONE), 0u);
    host->resume();
    EXPECT_EQ(Reply(hfi::RESUME_DONE), 0u);
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0u);
    host->stop();
    EXPECT_EQ(Reply(hfi::STOP_DONE), 0x1001002u);
    // The refused destroy must leave the session alive, since the release and the second destroy
    // below still have to succeed on it.
    EXPECT_EQ(host->end(), 0x1006u) << "destroy in IDLE is refused";
    host->release_resources();
    EXPECT_EQ(Reply(hfi::RELEASE_RESOURCES_DONE), 0u);
    EXPECT_EQ(host->end(), 0u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(Mpeg2States, ACodecOtherThanMpeg1OrMpeg2LeavesNoSession) {
    // Open() asserts that the session opens, so it cannot be used here. The test brings the peer
    // up step by step, drops what was received until then, and asks for a codec value that is
    // neither kMpeg1 nor kMpeg2.
    ASSERT_EQ(peer.release(), codecsim::RunResult::Idle);
    peer.setup_queues();
    ASSERT_EQ(peer.run(), codecsim::RunResult::Idle);
    peer.send({12, 0x10001, 1});
    peer.take_received();
    host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId, 0x20);
    EXPECT_NE(host->open(), 0u);
}

TEST_F(Mpeg2States, StopInExecuteRepliesAfterTheQueuedInputsCameBack) {
    Open();
    ToExecuting();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    // No output buffers are given, so these inputs have nowhere to be decoded to and are still
    // with the firmware when the stop arrives.
    for (uint32_t i = 0; i < 3; ++i) {
        host->empty_buffer(host->input_buffer(inputs[i], i + 1));
    }
    host->stop();
    const std::vector<HostPacket>& all = host->all();
    // The list size serves as "not found yet": an input reply counts only while stopAt still has
    // that value, and the assertion below fails if no stop reply came at all.
    std::size_t stopAt = all.size();
    uint32_t inputsBefore = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].type() == hfi::STOP_DONE) {
            stopAt = i;
        } else if (all[i].type() == hfi::INPUT_DONE && stopAt == all.size()) {
            ++inputsBefore;
        }
    }
    ASSERT_LT(stopAt, all.size());
    EXPECT_EQ(inputsBefore, 3u);
}

// A request for core 1 is kept on a machine of two cores and refused, not stored, on one of a single
// core (fuse bit 12): the session then loads and decodes on core 0.
struct CoreCase {
    const char* name;
    uint32_t fuses;
    // The core expected to do the work: every engine run must be on it and none on the other.
    uint32_t core;
    // How many 0x100e errors the core request must raise: none where it is kept, one where it is
    // refused.
    std::size_t refusals;
};

class Mpeg2Cores : public Mpeg2States, public ::testing::WithParamInterface<CoreCase> {};

TEST_P(Mpeg2Cores, ACore1RequestIsKeptOnlyWhereTheCoreExists) {
    const CoreCase c = GetParam();
    // The fuses are set before Open(), which boots the image, so the firmware runs with them from
    // its start.
    powerReset.set_fuses(c.fuses);
    Open();
    host->set_property(0x2002, {2});
    EXPECT_EQ(Errors(0x100e).size(), c.refusals);
    ToExecuting();
    GiveOutputs();
    Decode({OpenGop()[0]});
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_EQ(Pictures().size(), 1u);
    // Both cores are looked at, because a delivered picture alone would not tell which of them
    // decoded it.
    const codecsim::CoreRegisterBlock& used = c.core == 0 ? core0 : core1;
    const codecsim::CoreRegisterBlock& other = c.core == 0 ? core1 : core0;
    EXPECT_FALSE(used.runs().empty());
    EXPECT_TRUE(other.runs().empty());
}

// 0x1000 is bit 12 alone. With it the request is refused once and core 0 does the runs; with no
// fuse set the request holds and core 1 does them.
INSTANTIATE_TEST_SUITE_P(Machines, Mpeg2Cores,
                         ::testing::Values(CoreCase{"TwoCores", 0, 1, 0},
                                           CoreCase{"SingleCore", 0x1000, 0, 1}),
                         [](const ::testing::TestParamInfo<CoreCase>& info) { return info.param.name; });

TEST_F(Mpeg2States, LoadResourcesInExecuteIsRefusedAndTheHeldOutputsStay) {
    Open();
    ToExecuting();
    GiveOutputs();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    // The four inputs are I0 P3 B1 B2. No end of stream is sent, so P3 stays in the display order
    // when the load is tried.
    Decode({inputs.begin(), inputs.begin() + 4}, false);
    const std::size_t before = Pictures().size();
    host->load_resources();
    EXPECT_EQ(Reply(hfi::LOAD_RESOURCES_DONE), 0x1006u);
    // The pictures still held come out in the buffers the host gave, none is lost.
    Decode({}, true);
    ASSERT_FALSE(machine.halted()) << Halt();
    // Fewer than four pictures before the refused load proves that one really was held. Without
    // this check the count of four below would say nothing about held pictures.
    EXPECT_LT(before, 4u);
    const std::vector<HostPacket> pictures = Pictures();
    ASSERT_EQ(pictures.size(), 4u);
    for (const HostPacket& p : pictures) {
        // Word 23 is the buffer address of an output; it must be one that GiveOutputs() recorded.
        EXPECT_EQ(outputsByBuffer.count(p.word(23)), 1u);
    }
}

TEST_F(Mpeg2States, AFailedLoadLeavesTheSessionLoadedSoThatItCanBeRepeated) {
    Open(kMpeg2, 1920, 1104);
    EXPECT_EQ(Load(), 0x1008u);
    // Only the height is corrected. Load() then repeats the whole sequence, so the output size is
    // queried anew for the new frame before it is set.
    host->set_property(0x1001, {1, 1920, 1088});
    EXPECT_EQ(Load(), 0u) << "not 0x1001002: the failed load left the session LOADED";
    host->start();
    EXPECT_EQ(Reply(hfi::START_DONE), 0u);
}

// Suspend walks steps 4-5-6 through the driver and reverse steps: a resume queued right behind it waits
// for the suspend to complete and then finds the session paused.
TEST_F(Mpeg2States, ACommandQueuedBehindASuspendWaitsForItsSteps) {
    Open();
    ToExecuting();
    GiveOutputs();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    host->empty_buffer(host->input_buffer(inputs[0], 1));
    // Both commands are in the queue before the single doorbell, so the resume is already waiting
    // while the suspend takes its steps. Waiting for the suspend's reply before sending the resume
    // would not test that.
    ASSERT_TRUE(peer.queue_command({12, hfi::SUSPEND, kSessionId}));
    ASSERT_TRUE(peer.queue_command({12, hfi::RESUME, kSessionId}));
    peer.ring_doorbell();
    (void)peer.run(100000000);
    // The replies are collected in order of arrival. A resume that overtook the suspend shows up
    // as a swapped pair, one that failed as a non-zero status in word 3.
    std::vector<uint32_t> order;
    for (const HostPacket& p : host->all()) {
        if (p.type() == hfi::SUSPEND_DONE || p.type() == hfi::RESUME_DONE) {
            order.push_back(p.type());
            EXPECT_EQ(p.word(3), 0u);
        }
    }
    EXPECT_EQ(order, (std::vector<uint32_t>{hfi::SUSPEND_DONE, hfi::RESUME_DONE}));
    // Together with the input sent before the suspend these are I0 P3 B1 B2, and the end of stream
    // that Decode() adds brings out the held P3, which makes four.
    Decode({inputs[1], inputs[2], inputs[3]});
    ASSERT_FALSE(machine.halted()) << Halt();
    EXPECT_EQ(Pictures().size(), 4u) << "decoding goes on after the resume";
}

// Abort walks steps 7-8-9: the inputs in the pipeline are dropped, the engines are left idle and the
// session ends; a new one opens in its place.
TEST_F(Mpeg2States, AnAbortInTheMiddleOfDecodingEndsTheSession) {
    Open();
    ToExecuting();
    GiveOutputs();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    // The inputs go in without Serve(), so no finished output is given back before the abort.
    for (uint32_t i = 0; i < 4; ++i) {
        host->empty_buffer(host->input_buffer(inputs[i], i + 1));
    }
    EXPECT_EQ(host->abort(), 0u);
    ASSERT_FALSE(machine.halted()) << Halt();
    // An engine run still open here would go on working for a session that no longer exists.
    for (const codecsim::EngineRun& run : core0.runs()) {
        EXPECT_NE(run.end, codecsim::EngineRun::End::Running);
    }
    EXPECT_TRUE(hardware_violations().empty());
    // The same session id is opened again without another boot; Open() would start the image
    // afresh and hide an id or resource that the abort failed to give up.
    host = std::make_unique<codecsim::DecoderHostSession>(peer, hostBuffers, kSessionId, kMpeg2);
    EXPECT_EQ(host->open(), 0u) << Halt();
}

// A flush in EXECUTE delivers the picture the display order holds back before it replies.
class Mpeg2FlushHeld : public Mpeg2States, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(Mpeg2FlushHeld, TheHeldPictureComesOutBeforeTheFlushReply) {
    Open();
    ToExecuting();
    GiveOutputs();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    Decode({inputs[0], inputs[1]}, false);
    ASSERT_EQ(Pictures().size(), 1u) << "I0 out, P3 held";
    host->flush(GetParam());
    const std::vector<HostPacket>& all = host->all();
    // Both positions start at the list size. If the held picture never comes, heldAt keeps that
    // value and the final comparison with flushAt fails.
    std::size_t flushAt = all.size();
    std::size_t heldAt = all.size();
    // The held picture is known by its buffer. Pictures() reads only what Serve() collected before
    // the flush, so its first entry remains I0, and an output with a picture in another buffer
    // must be P3.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].type() == hfi::FLUSH_DONE && flushAt == all.size()) {
            flushAt = i;
            EXPECT_EQ(all[i].word(3), 0u);
        } else if (all[i].type() == hfi::OUTPUT_DONE && all[i].word(13) != 0 &&
                   all[i].word(23) != Pictures()[0].word(23)) {
            heldAt = i;
        }
    }
    ASSERT_LT(flushAt, all.size());
    EXPECT_LT(heldAt, flushAt);
}

// Both flush types have to bring the held picture out, although only the second one covers
// everything.
INSTANTIATE_TEST_SUITE_P(Types, Mpeg2FlushHeld, ::testing::Values(0x1000002u, 0x1000004u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == 0x1000002u ? "Output" : "All";
                         });

// A flush of everything frees the picture records and keeps them: after it the whole stream, more
// pictures than there are records, decodes again.
TEST_F(Mpeg2States, AFlushOfEverythingKeepsThePictureRecordsForWhatFollows) {
    Open();
    ToExecuting();
    GiveOutputs();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    ASSERT_EQ(inputs.size(), 13u);
    Decode({inputs[0], inputs[1]}, false);
    host->flush(0x1000004);
    EXPECT_EQ(Reply(hfi::FLUSH_DONE), 0u);
    // The flush made the held P3 come out, but it is not in outputs until Serve() takes it.
    // Without this call it would be counted among the pictures of the second pass.
    Serve();
    const std::size_t before = Pictures().size();
    EXPECT_EQ(before, 2u) << "I0, then the held P3 by the flush";
    Decode(inputs);
    ASSERT_FALSE(machine.halted()) << Halt();
    EXPECT_EQ(Pictures().size() - before, 13u);
    // The last output is checked rather than the last picture, so the flag may also arrive on a
    // buffer without a picture.
    EXPECT_NE(outputs.back().word(8) & hfi::EOS_FLAG, 0u);
}

// A picture input that carries the end of stream: whatever the display order still holds reaches the
// host at once, the last one with the flag, without waiting for a flush.
struct EndCase {
    const char* name;
    std::size_t pictures;              // of the open group, in decode order
    std::vector<uint32_t> shownInputs; // the input tags in delivery order
};

class Mpeg2EndOfStream : public Mpeg2States, public ::testing::WithParamInterface<EndCase> {};

TEST_P(Mpeg2EndOfStream, TheHeldPictureFollowsWithTheFlag) {
    const EndCase c = GetParam();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    ASSERT_GE(inputs.size(), c.pictures);
    Open();
    ToExecuting();
    GiveOutputs();
    for (uint32_t i = 0; i < c.pictures; ++i) {
        codecsim::DecoderHostSession::Input input = host->input_buffer(inputs[i], i + 1);
        // The flag travels on the last picture's own input, and no separate end-of-stream command
        // is sent. Decode() would add one, which is why the inputs are fed by hand here.
        if (i + 1 == c.pictures) {
            input.flags |= hfi::EOS_FLAG;
        }
        host->empty_buffer(input);
        Serve();
    }
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<HostPacket> shown = Pictures();
    std::vector<uint32_t> tags;
    for (const HostPacket& p : shown) {
        // Word 19 of an output is the tag of the input its picture came from, so the tags show the
        // delivery order.
        tags.push_back(p.word(19));
    }
    EXPECT_EQ(tags, c.shownInputs);
    ASSERT_FALSE(shown.empty());
    EXPECT_NE(shown.back().word(8) & hfi::EOS_FLAG, 0u);
    // A flag on an earlier picture would tell the host that the stream had ended while pictures
    // were still to come.
    for (std::size_t i = 0; i + 1 < shown.size(); ++i) {
        EXPECT_EQ(shown[i].word(8) & hfi::EOS_FLAG, 0u) << i;
    }
}

// In OnAB the inputs I0 P3 B1 B2 carry the tags 1 to 4 and are shown as I0 B1 B2 P3, hence 1, 3,
// 4, 2. The flag comes in with input 4 but must go out on the picture of input 2. In OnAP the
// order does not change.
INSTANTIATE_TEST_SUITE_P(Pictures, Mpeg2EndOfStream,
                         ::testing::Values(EndCase{"OnAB", 4, {1, 3, 4, 2}}, EndCase{"OnAP", 2, {1, 2}}),
                         [](const ::testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// The pixel-engine start writes the session's internal-memory partition behind the shared DMA table.
TEST_F(Mpeg2States, ThePixelEngineStartLoadsTheSessionsMemoryPartition) {
    Open();
    ToExecuting();
    GiveOutputs();
    // One picture is enough, since the values are written when the pixel engine is started; the
    // assertion below makes sure that it was.
    Decode({OpenGop()[0]});
    ASSERT_FALSE(PixelRuns().empty());
    // 16x16 blocks without a second output: (0, 36) and (36, 24) in both sets, (60, 256) and (316, 128),
    // and behind the 444 units two lines of 11 units (176 / 16); entries are offset | size << 16.
    const std::pair<uint32_t, uint32_t> expected[] = {{0x3940, 0x240000},
                                                      {0x3944, 0x180024},
                                                      {0x3948, 0},
                                                      {0x394C, 0},
                                                      {0x3958, 0x240000},
                                                      {0x395C, 0x180024},
                                                      {0x3960, 0},
                                                      {0x3964, 0},
                                                      {0x3970, 0},
                                                      {0x3974, 0},
                                                      {0x3980, 0x100003C},
                                                      {0x3984, 0x80013C},
                                                      {0x3988, 444 | 11 << 16},
                                                      {0x398C, 455 | 11 << 16}};
    // The regions follow one another without gaps. 0x180024 is 24 units at 36 and ends at 60,
    // where 0x100003C begins with 256 units; 60 + 256 = 316, and 128 more give 444, the start of
    // the first line. A changed size therefore moves the offsets behind it.
    for (const auto& [offset, value] : expected) {
        EXPECT_EQ(core0.word(offset), value) << std::hex << offset;
    }
}

TEST_F(Mpeg2States, ReleaseBuffersOfTheScratchNeedsItsOwnAddress) {
    Open();
    const std::vector<uint32_t> scratch = host->set_buffers(7, 0x10000, 1);
    ASSERT_TRUE(Errors(0x1009).empty());
    // An address 0x100 beside the real one must be refused and must leave the scratch buffer held,
    // or the correct release that follows could not succeed.
    host->release_buffers(7, 0x10000, {scratch[0] + 0x100}, true);
    EXPECT_EQ(Errors(0x1002).size(), 1u);
    host->release_buffers(7, 0x10000, {scratch[0]}, true);
    // A count of exactly one also shows that the refused release before it got no done reply.
    EXPECT_EQ(host->messages(hfi::RELEASE_BUFFERS_DONE).size(), 1u);
    host->release_buffers(7, 0x10000, {scratch[0]}, true);
    EXPECT_EQ(Errors(0x1002).size(), 2u) << "released: no scratch address is held";
}

TEST_F(Mpeg2States, ASetPropertyWithoutPropertiesIsRefused) {
    Open();
    // The first command has a property count of zero. The second is 12 bytes long and ends before
    // the count word, so the firmware must check the length before it reads the count.
    host->send({16, hfi::SET_PROPERTY, kSessionId, 0});
    host->send({12, hfi::SET_PROPERTY, kSessionId});
    EXPECT_EQ(Errors(0x100e).size(), 2u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

// A second output: MPEG-2 refuses it when a picture comes; MPEG-1 fills one stream-1 buffer per picture.
class Mpeg2SecondOutput : public Mpeg2States {
protected:
    // Prepares a session whose second output is enabled, sized and supplied with buffers. The load
    // and the start have to succeed for both codecs, so a refusal can only show once a picture is
    // decoded.
    void OpenWithSecondOutput(uint32_t codec) {
        Open(codec);
        host->set_property(0x1003001, {3, 1});
        host->set_property(0x1003, {3, kKprs});
        // Query() keeps only the types 1, 2 and 10, so the requirement of the second output, type
        // 3, is picked out of the full list here.
        const auto requirements = host->buffer_requirements();
        ASSERT_TRUE(requirements.has_value());
        for (const codecsim::DecoderHostSession::Requirement& r : *requirements) {
            if (r.type == 3) {
                output2Size = r.size;
            }
        }
        ASSERT_NE(output2Size, 0u);
        host->set_property(0x20100C, {3, output2Size});
        ToExecuting();
        GiveOutputs();
        for (uint32_t i = 0; i < kOutputs; ++i) {
            // These buffers are not entered in outputsByBuffer, so Refill() ignores them and each
            // is filled at most once. Six are enough for the three pictures of the MPEG-1 test.
            // Their tags start at 0x900, apart from those GiveOutputs() hands out from 0x100.
            host->fill_buffer(host->output_buffer(output2Size, 0x900 + i, 1));
        }
    }
    uint32_t output2Size = 0;
};

TEST_F(Mpeg2SecondOutput, Mpeg2RefusesTheSecondOutput) {
    OpenWithSecondOutput(kMpeg2);
    Decode({OpenGop()[0]});
    ASSERT_FALSE(machine.halted()) << Halt();
    EXPECT_TRUE(host->logged("OPB is not supported in MPEG2 Decoder"));
    bool refused = false;
    // Serve() has already taken the events from the host, so the error is looked for in the
    // fixture's own list and not through Errors().
    for (const HostPacket& e : events) {
        refused = refused || (e.word(3) == 2 && e.word(4) == 0x1008);
    }
    EXPECT_TRUE(refused) << "session error 0x1008";
    EXPECT_TRUE(Pictures().empty());
}

TEST_F(Mpeg2SecondOutput, Mpeg1FillsAStream1OutputPerPicture) {
    const auto path = CachedStream("mpeg1_ip.m1v", "-f lavfi -i testsrc=size=176x144:rate=25 -frames:v 3 "
                                                   "-pix_fmt yuv420p -c:v mpeg1video -f mpeg1video");
    ASSERT_TRUE(path.has_value());
    OpenWithSecondOutput(kMpeg1);
    Decode(SplitMpeg2Pictures(ReadBytes(*path)));
    ASSERT_FALSE(machine.halted()) << Halt();
    uint32_t stream0 = 0;
    uint32_t stream1 = 0;
    for (const HostPacket& p : outputs) {
        // Each picture is reported twice, once per stream, with the stream number in word 3. Empty
        // outputs are left out so that the end of stream does not count as a picture.
        if (p.word(13) == 0) {
            continue;
        }
        ++(p.word(3) == 1 ? stream1 : stream0);
    }
    EXPECT_EQ(stream0, 3u);
    EXPECT_EQ(stream1, 3u);
}

TEST_F(Mpeg2States, InputRequirementFollowsTheFrameSize) {
    Open(kMpeg2, 176, 144);
    // The requirement is no fixed multiple of the frame area: 176 x 144 = 25,344 gives six times
    // that, 152,064, while 720 x 576 = 414,720 gives one and a half times, 622,080.
    EXPECT_EQ(Query().input, 152064u);
    host->set_property(0x1001, {1, 720, 576});
    EXPECT_EQ(Query().input, 622080u);
}

TEST_F(Mpeg2States, SizesAndCountsBeyondTheSessionAreRefusedAndChangeNothing) {
    Open(kMpeg2, 720, 576);
    // The product of these two sizes wraps to 256 in 32 bits, so a limit tested on the product
    // alone would let them pass. The next two lines try a width of zero and a huge buffer count.
    host->set_property(0x1001, {1, 0xFFFFFFF0u, 0xFFFFFFF0u});
    host->set_property(0x1001, {1, 0, 576});
    host->set_property(0x201001, {1, 0xFFFFFFFFu, 1});
    EXPECT_EQ(Errors(0x1008).size(), 3u);
    EXPECT_EQ(Query().input, 622080u) << "the size stays 720x576";
    // A stored count of 0xFFFFFFFF would show here, when the load makes the queue from it.
    EXPECT_EQ(Load(), 0u) << "the input queue is made";
}

TEST_F(Mpeg2States, GetPropertyWritesTheRecordsThatFitAndCountsThem) {
    Open();
    // Four header words and sixteen identifiers make 80 bytes. The same identifier is asked for
    // sixteen times to ask for more than one reply can hold.
    Words command = {16 + 4 * 16, 0x211009, kSessionId, 16};
    for (int i = 0; i < 16; ++i) {
        command.push_back(0x202001);
    }
    host->send(command);
    const std::optional<HostPacket> reply = host->take(0x221009);
    ASSERT_TRUE(reply.has_value());
    EXPECT_LE(reply->word(0), 16u + 2032u);
    // Each record: the identifier and four requirements (output, its extradata, persistent, input).
    EXPECT_EQ(reply->word(3), 15u);
    // A record takes 4 + 4 x 32 = 132 bytes. Fifteen make 1,980 and fit in 2,032, sixteen would
    // need 2,112, so the last is left out whole and the count in word 3 says so.
    EXPECT_EQ(reply->word(0), 16u + 15u * (4u + 4 * 32u));
}

TEST_F(Mpeg2States, ReleaseBuffersCountsThatWrapOrReadNothingAreRefused) {
    Open();
    ToExecuting();
    host->send({32, hfi::RELEASE_BUFFERS, kSessionId, 7, 0, 0, 1, 0});
    // 0x40000000 addresses of four bytes are 2^32 bytes, which is 0 in 32 bits, so a length check
    // on the wrapped product would accept the command and read far behind it. The commands around
    // it carry a zero in the same word.
    host->send({36, hfi::RELEASE_BUFFERS, kSessionId, 7, 0, 0, 1, 0x40000000u, 0x1234});
    host->send({32, hfi::SET_BUFFERS, kSessionId, 5, 768, 0, 0, 0});
    EXPECT_EQ(Errors(0x100e).size(), 3u);
    EXPECT_TRUE(host->messages(hfi::RELEASE_BUFFERS_DONE).empty());
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(Mpeg2States, InputsReachingPastTheirBufferAreRefusedAndOffsetsAreHonoured) {
    Open();
    ToExecuting();
    GiveOutputs();
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    // 64 filler bytes stand in front of the picture, so decoding works only if the offset of 0x40
    // is applied.
    std::vector<uint8_t> shifted(0x40, 0xAA);
    shifted.insert(shifted.end(), inputs[0].begin(), inputs[0].end());
    codecsim::DecoderHostSession::Input input = host->input_buffer(shifted, 1);
    input.offset = 0x40;
    // The filled length of 1,000 fits the buffer by itself; only with the offset does the end,
    // 1,064, lie beyond it. The check has to use the sum.
    input.allocLength = 1000;
    input.filledLength = 1000;
    host->empty_buffer(input);
    std::optional<HostPacket> refused = host->take(hfi::INPUT_DONE);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->word(3), 0x1002u);
    // The same buffer is sent again with lengths that hold: its size rounded up to 256, and a
    // filled length that leaves the filler out.
    input.allocLength = static_cast<uint32_t>((shifted.size() + 255) / 256 * 256);
    input.filledLength = static_cast<uint32_t>(inputs[0].size());
    host->empty_buffer(input);
    Serve();
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_FALSE(StreamRuns().empty());
    const codecsim::EngineRun run = StreamRuns()[0];
    // The engine's window on the input must cover the host's buffer exactly, from its base and not
    // from the offset, so that the engine can reach nothing outside it.
    for (const codecsim::Window& w : run.windows) {
        if (w.id == 0x1061) {
            EXPECT_EQ(w.base, input.buffer);
            EXPECT_EQ(w.base + w.size, input.buffer + input.allocLength);
        }
    }
    EXPECT_TRUE(hardware_violations().empty());
}

TEST_F(Mpeg2States, AFullInputQueueAnswersTheInputWith0x1001) {
    Open();
    ToExecuting();
    // A suspended session takes no input from its queue, so the inputs pile up in it.
    host->suspend();
    ASSERT_EQ(Reply(hfi::SUSPEND_DONE), 0u);
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    for (uint32_t i = 0; i < 8; ++i) {
        host->empty_buffer(host->input_buffer(inputs[i], i + 1));
    }
    const std::vector<HostPacket> done = host->messages(hfi::INPUT_DONE);
    // Eight inputs go in and one comes back, so seven are kept. Its tag, 8, shows that the newest
    // is turned away and no older one is pushed out.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].word(3), 0x1001u);
    EXPECT_EQ(done[0].word(6), 8u);
}

TEST_F(Mpeg2States, PicturesWithoutTheirReferencesAreMarkedCorrupt) {
    const std::vector<std::vector<uint8_t>> open = OpenGop();
    // A stream cut at its first P picture (with the sequence headers in front): the P decodes against its
    // own buffer, and the B pictures that follow it lack their forward reference.
    std::vector<std::vector<uint8_t>> cut(open.begin() + 1, open.begin() + 4);
    std::size_t picture = 0;
    // Looks for the picture start code 00 00 01 00 in the first input; all that stands before it
    // is headers, which the cut stream needs in front of its P picture to be decodable.
    while (picture + 3 < open[0].size() && !(open[0][picture] == 0 && open[0][picture + 1] == 0 &&
                                             open[0][picture + 2] == 1 && open[0][picture + 3] == 0)) {
        ++picture;
    }
    cut[0].insert(cut[0].begin(), open[0].begin(), open[0].begin() + static_cast<std::ptrdiff_t>(picture));
    Open();
    ToExecuting();
    GiveOutputs();
    Decode(cut);
    ASSERT_FALSE(machine.halted()) << Halt();
    for (bool corrupt : Corrupt()) {
        EXPECT_TRUE(corrupt);
    }
}

TEST_F(Mpeg2States, BPicturesAfterAClosedGroupsIntraAreNotCorrupt) {
    // The high scene-change threshold keeps the encoder from starting groups of its own, so they
    // begin only where the group length of 6 puts them.
    const auto closed =
        StreamPictures("closed_gop.m2v",
                       "-c:v mpeg2video -bf 2 -g 6 -flags +cgop -sc_threshold 1000000000 -f mpeg2video", 9);
    Open();
    ToExecuting();
    GiveOutputs();
    // The closed stream whole.
    Decode(closed, false);
    for (bool corrupt : Corrupt()) {
        EXPECT_FALSE(corrupt);
    }
    ASSERT_FALSE(machine.halted()) << Halt();
}

TEST_F(Mpeg2States, AnOpenGroupsLeadingBPicturesAreCorruptWhenItsFirstGroupIsMissing) {
    const auto open = StreamPictures("open_gop6.m2v", "-c:v mpeg2video -bf 2 -g 6 -f mpeg2video", 13);
    // Decode order I0 P3 B1 B2 P6 B4 B5 I9 B7 B8 ...: the stream from I9 on, with its sequence header.
    std::vector<std::vector<uint8_t>> second;
    for (std::size_t i = 0; i < open.size(); ++i) {
        // A later input that begins with the sequence header code 00 00 01 B3 opens a new group; i
        // > 0 skips the one at the start of the stream.
        if (open[i].size() > 8 && open[i][3] == 0xB3 && i > 0) {
            second.assign(open.begin() + static_cast<std::ptrdiff_t>(i), open.end());
            break;
        }
    }
    ASSERT_GE(second.size(), 3u);
    Open();
    ToExecuting();
    GiveOutputs();
    Decode(second);
    ASSERT_FALSE(machine.halted()) << Halt();
    // The flags are in delivery order, not decode order: the two B pictures are decoded after the
    // intra picture but shown before it, so they take places 0 and 1 and the intra picture place
    // 2.
    const std::vector<bool> corrupt = Corrupt();
    ASSERT_GE(corrupt.size(), 3u);
    EXPECT_TRUE(corrupt[0]) << "the leading B picture";
    EXPECT_TRUE(corrupt[1]);
    EXPECT_FALSE(corrupt[2]) << "the intra picture";
}

TEST_F(Mpeg2States, ErrorMacroblocksOfThePaddingRowAreNotCorruption) {
    // With a group length of 1 both pictures are intra, so a corrupt mark cannot have spread from
    // one to the other.
    const auto hd = StreamPictures("hd1080.m2v", "-c:v mpeg2video -g 1 -f mpeg2video", 2, "1920x1080");
    Open(kMpeg2, 1920, 1080);
    ToExecuting();
    GiveOutputs();
    // One count for each picture. A row of 1920 pixels has 120 macroblocks, and 1080 lines are
    // coded as 1088, so 120 errors can be the last, partly unseen row. Five errors match no whole
    // row and must mark the picture.
    core0.stream_engine().queue_error_units({120, 5});
    Decode(hd);
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<bool> corrupt = Corrupt();
    ASSERT_EQ(corrupt.size(), 2u);
    EXPECT_FALSE(corrupt[0]) << "120 = the padding row of 1080 lines";
    EXPECT_TRUE(corrupt[1]);
}

TEST_F(Mpeg2States, AnEngineThatNeverCompletesEndsInTheWatchdogAndACorruptPicture) {
    Open();
    ToExecuting();
    GiveOutputs();
    // The engine is made to hang only after the session is executing, so the first picture is what
    // runs into it.
    core0.pixel_engine().set_hang(true);
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    Decode({inputs[0]}, true);
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<bool> corrupt = Corrupt();
    // Corrupt() counts only outputs with a filled length, so the picture is still delivered with
    // its data marked, and neither dropped nor returned empty.
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_TRUE(corrupt[0]);
    EXPECT_EQ(core0.values_written(0x410).back(), 2u);
    EXPECT_EQ(core0.values_written(0x1008).back(), 0x3Fu);
}

TEST_F(Mpeg2States, AStreamEngineWithoutItsDoneBitTimesOutIntoACorruptPicture) {
    Open();
    ToExecuting();
    GiveOutputs();
    // Here it is the stream engine that fails, and the firmware gives up by counting its polls, as
    // the log line checked below shows, and not through the watchdog.
    core0.stream_engine().set_done_bit_missing(true);
    Decode({OpenGop()[0]});
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<bool> corrupt = Corrupt();
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_TRUE(corrupt[0]);
    EXPECT_TRUE(host->logged("HW polling reached max iterations."));
}

TEST_F(Mpeg2States, ExtradataCarriesTheAspectPairAndClosesWithItsRecord) {
    const auto pal =
        StreamPictures("pal43.m2v", "-c:v mpeg2video -g 1 -aspect 4:3 -f mpeg2video", 1, "720x576");
    Open(kMpeg2, 720, 576);
    // Both properties come before GiveOutputs(), which sizes the extradata areas from the
    // requirement; set later, the buffers would have no room for the records.
    host->set_property(0x201006, {1, 0x7F100003});
    host->set_property(0x1203014, {1});
    ToExecuting();
    GiveOutputs(kOutputs);
    Decode(pal);
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_FALSE(outputs.empty());
    const HostPacket& first = outputs.front();
    EXPECT_NE(first.word(8) & 0x40u, 0u);
    const Words& area = extradataAtDone.front();
    const std::vector<AreaRecord> records = AreaRecords(area);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].type, 2u) << "interlace";
    // Each record begins with five header words, so word 5 of the area is the first data word of
    // the first record.
    EXPECT_NE(area[5] & 0x20u, 0u) << "MPEG-2";
    EXPECT_EQ(records[1].type, 0x7F100002u);
    // The pair is the pixel aspect of a 4:3 picture of 720 x 576, left unreduced: 4 x 576 = 2,304
    // to 3 x 720 = 2,160, that is 16:15.
    EXPECT_EQ(area[16], 2304u);
    EXPECT_EQ(area[17], 2160u);
    EXPECT_EQ(records.back().type, 0u) << "closing record";
}

TEST_F(Mpeg2States, UserDataBlocksAreCopiedOnlyAsFarAsTheAreaHasRoom) {
    std::vector<std::vector<uint8_t>> inputs = OpenGop();
    // Two 3,000-byte user-data blocks in front of the first picture's first slice.
    std::vector<uint8_t>& first = inputs[0];
    std::size_t slice = 0;
    // 00 00 01 01 is the start code of the first slice. User data has to stand before it, in the
    // picture's headers, to belong to this picture.
    for (std::size_t i = 0; i + 3 < first.size(); ++i) {
        if (first[i] == 0 && first[i + 1] == 0 && first[i + 2] == 1 && first[i + 3] == 0x01) {
            slice = i;
            break;
        }
    }
    ASSERT_NE(slice, 0u);
    std::vector<uint8_t> block = {0, 0, 1, 0xB2};
    block.resize(4 + 3000, 0x5A);
    first.insert(first.begin() + static_cast<std::ptrdiff_t>(slice), block.begin(), block.end());
    // Both blocks go in at the same place, so the second lands before the first; they are equal,
    // so the order does not matter.
    first.insert(first.begin() + static_cast<std::ptrdiff_t>(slice), block.begin(), block.end());
    Open();
    host->set_property(0x1203017, {1});
    ToExecuting();
    GiveOutputs(kOutputs);
    // The area holds 4,120 bytes. One record of 3,024 fits, two would need 6,048, so the second
    // block cannot be copied whole.
    ASSERT_EQ(extradataSize, 4096u + 24u);
    Decode({first});
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_FALSE(outputs.empty());
    const std::vector<AreaRecord> records = AreaRecords(extradataAtDone.front());
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].type, 0xEu);
    EXPECT_EQ(records[0].size, 3024u);
    std::size_t end = 0;
    // The loop leaves the end of the last record in bytes: its start is counted in words, its size
    // in bytes.
    for (const AreaRecord& r : records) {
        end = 4 * r.at + r.size;
    }
    EXPECT_LE(end, extradataSize) << "nothing beyond the area";
    // Past the area nothing may ever be written: read at the end, after every output came back.
    const uint32_t area = outputs.front().word(24);
    // 4,120 rounds up to 4,352, so the bytes between the end of the area and the next multiple of
    // 256 are read and must still be zero.
    for (uint32_t at = extradataSize; at < (extradataSize + 255) / 256 * 256; at += 4) {
        EXPECT_EQ(hostBuffers.read32(area + at), 0u);
    }
}

} // namespace
} // namespace mpeg2e2e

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

std::vector<std::vector<uint8_t>> StreamPictures(const std::string& name, const std::string& options,
                                                 uint32_t frames, const std::string& size = "176x144") {
    const auto path = CachedStream(name, "-f lavfi -i testsrc=size=" + size + ":rate=25 -frames:v " +
                                             std::to_string(frames) + " -pix_fmt yuv420p " + options);
    return path ? SplitMpeg2Pictures(ReadBytes(*path)) : std::vector<std::vector<uint8_t>>{};
}

std::vector<std::vector<uint8_t>> OpenGop() {
    return StreamPictures("open_gop.m2v", "-c:v mpeg2video -bf 2 -g 12 -f mpeg2video", 13);
}

class Mpeg2States : public Mpeg2Session {
protected:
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
        for (const HostPacket& p : outputs) {
            if (p.word(13) != 0) {
                flags.push_back((p.word(8) & 0x8u) != 0);
            }
        }
        return flags;
    }
};

struct LimitCase {
    uint32_t width;
    uint32_t height;
    uint32_t status;
};

class Mpeg2Limits : public Mpeg2States, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(Mpeg2Limits, LoadResourcesChecksTheFrameAgainstTheLimits) {
    const LimitCase c = GetParam();
    Open(kMpeg2, c.width, c.height);
    EXPECT_EQ(Load(), c.status) << Halt();
}

INSTANTIATE_TEST_SUITE_P(Frames, Mpeg2Limits,
                         ::testing::Values(LimitCase{1920, 1088, 0}, LimitCase{1920, 1104, 0x1008},
                                           LimitCase{80, 144, 0x1008}),
                         [](const ::testing::TestParamInfo<LimitCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST_F(Mpeg2States, ALinearFormatWithoutSecondOutputIsRefusedWithoutReply) {
    Open(kMpeg2, 176, 144, 2);
    EXPECT_EQ(Load(), ~0u);
    const std::vector<HostPacket> refused = Errors(0x1007);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].word(5), 0x1003u);
}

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
    EXPECT_EQ(host->end(), 0x1006u) << "destroy in IDLE is refused";
    host->release_resources();
    EXPECT_EQ(Reply(hfi::RELEASE_RESOURCES_DONE), 0u);
    EXPECT_EQ(host->end(), 0u);
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(Mpeg2States, ACodecOtherThanMpeg1OrMpeg2LeavesNoSession) {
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
    for (uint32_t i = 0; i < 3; ++i) {
        host->empty_buffer(host->input_buffer(inputs[i], i + 1));
    }
    host->stop();
    const std::vector<HostPacket>& all = host->all();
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

TEST_F(Mpeg2States, InputRequirementFollowsTheFrameSize) {
    Open(kMpeg2, 176, 144);
    EXPECT_EQ(Query().input, 152064u);
    host->set_property(0x1001, {1, 720, 576});
    EXPECT_EQ(Query().input, 622080u);
}

TEST_F(Mpeg2States, SizesAndCountsBeyondTheSessionAreRefusedAndChangeNothing) {
    Open(kMpeg2, 720, 576);
    host->set_property(0x1001, {1, 0xFFFFFFF0u, 0xFFFFFFF0u});
    host->set_property(0x1001, {1, 0, 576});
    host->set_property(0x201001, {1, 0xFFFFFFFFu, 1});
    EXPECT_EQ(Errors(0x1008).size(), 3u);
    EXPECT_EQ(Query().input, 622080u) << "the size stays 720x576";
    EXPECT_EQ(Load(), 0u) << "the input queue is made";
}

TEST_F(Mpeg2States, GetPropertyWritesTheRecordsThatFitAndCountsThem) {
    Open();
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
    EXPECT_EQ(reply->word(0), 16u + 15u * (4u + 4 * 32u));
}

TEST_F(Mpeg2States, ReleaseBuffersCountsThatWrapOrReadNothingAreRefused) {
    Open();
    ToExecuting();
    host->send({32, hfi::RELEASE_BUFFERS, kSessionId, 7, 0, 0, 1, 0});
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
    std::vector<uint8_t> shifted(0x40, 0xAA);
    shifted.insert(shifted.end(), inputs[0].begin(), inputs[0].end());
    codecsim::DecoderHostSession::Input input = host->input_buffer(shifted, 1);
    input.offset = 0x40;
    input.allocLength = 1000;
    input.filledLength = 1000;
    host->empty_buffer(input);
    std::optional<HostPacket> refused = host->take(hfi::INPUT_DONE);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->word(3), 0x1002u);
    input.allocLength = static_cast<uint32_t>((shifted.size() + 255) / 256 * 256);
    input.filledLength = static_cast<uint32_t>(inputs[0].size());
    host->empty_buffer(input);
    Serve();
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_FALSE(StreamRuns().empty());
    const codecsim::EngineRun run = StreamRuns()[0];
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
    host->suspend();
    ASSERT_EQ(Reply(hfi::SUSPEND_DONE), 0u);
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    for (uint32_t i = 0; i < 8; ++i) {
        host->empty_buffer(host->input_buffer(inputs[i], i + 1));
    }
    const std::vector<HostPacket> done = host->messages(hfi::INPUT_DONE);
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
    const std::vector<bool> corrupt = Corrupt();
    ASSERT_GE(corrupt.size(), 3u);
    EXPECT_TRUE(corrupt[0]) << "the leading B picture";
    EXPECT_TRUE(corrupt[1]);
    EXPECT_FALSE(corrupt[2]) << "the intra picture";
}

TEST_F(Mpeg2States, ErrorMacroblocksOfThePaddingRowAreNotCorruption) {
    const auto hd = StreamPictures("hd1080.m2v", "-c:v mpeg2video -g 1 -f mpeg2video", 2, "1920x1080");
    Open(kMpeg2, 1920, 1080);
    ToExecuting();
    GiveOutputs();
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
    core0.pixel_engine().set_hang(true);
    const std::vector<std::vector<uint8_t>> inputs = OpenGop();
    Decode({inputs[0]}, true);
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<bool> corrupt = Corrupt();
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_TRUE(corrupt[0]);
    EXPECT_EQ(core0.values_written(0x410).back(), 2u);
    EXPECT_EQ(core0.values_written(0x1008).back(), 0x3Fu);
}

TEST_F(Mpeg2States, AStreamEngineWithoutItsDoneBitTimesOutIntoACorruptPicture) {
    Open();
    ToExecuting();
    GiveOutputs();
    core0.stream_engine().set_done_bit_missing(true);
    Decode({OpenGop()[0]});
    ASSERT_FALSE(machine.halted()) << Halt();
    const std::vector<bool> corrupt = Corrupt();
    ASSERT_EQ(corrupt.size(), 1u);
    EXPECT_TRUE(corrupt[0]);
    EXPECT_TRUE(host->logged("HW polling reached max iterations."));
}

uint32_t Word(codecsim::HostBufferRegion& buffers, uint32_t address) {
    return buffers.read32(address);
}

// The records of an extradata area: {type, data size, offset} until the closing record.
struct Record {
    uint32_t type;
    uint32_t size;
    uint32_t offset;
};
std::vector<Record> Records(codecsim::HostBufferRegion& buffers, uint32_t area, uint32_t areaSize) {
    std::vector<Record> records;
    for (uint32_t at = 0; at + 20 <= areaSize;) {
        const uint32_t size = Word(buffers, area + at);
        const uint32_t type = Word(buffers, area + at + 12);
        records.push_back(Record{type, size, at});
        if (size < 20 || type == 0 || type == 0x7FE00002) {
            break;
        }
        at += size;
    }
    return records;
}

TEST_F(Mpeg2States, ExtradataCarriesTheAspectPairAndClosesWithItsRecord) {
    const auto pal =
        StreamPictures("pal43.m2v", "-c:v mpeg2video -g 1 -aspect 4:3 -f mpeg2video", 1, "720x576");
    Open(kMpeg2, 720, 576);
    host->set_property(0x201006, {1, 0x7F100003});
    host->set_property(0x1203014, {1});
    ToExecuting();
    GiveOutputs(kOutputs);
    Decode(pal);
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_FALSE(outputs.empty());
    const HostPacket& first = outputs.front();
    EXPECT_NE(first.word(8) & 0x40u, 0u);
    const std::vector<Record> records = Records(hostBuffers, first.word(24), extradataSize);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records[0].type, 2u) << "interlace";
    EXPECT_NE(Word(hostBuffers, first.word(24) + 20) & 0x20u, 0u) << "MPEG-2";
    EXPECT_EQ(records[1].type, 0x7F100002u);
    EXPECT_EQ(Word(hostBuffers, first.word(24) + 28 + 36), 2304u);
    EXPECT_EQ(Word(hostBuffers, first.word(24) + 28 + 40), 2160u);
    EXPECT_EQ(records.back().type, 0u) << "closing record";
}

TEST_F(Mpeg2States, UserDataBlocksAreCopiedOnlyAsFarAsTheAreaHasRoom) {
    std::vector<std::vector<uint8_t>> inputs = OpenGop();
    // Two 3,000-byte user-data blocks in front of the first picture's first slice.
    std::vector<uint8_t>& first = inputs[0];
    std::size_t slice = 0;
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
    first.insert(first.begin() + static_cast<std::ptrdiff_t>(slice), block.begin(), block.end());
    Open();
    host->set_property(0x1203017, {1});
    ToExecuting();
    GiveOutputs(kOutputs);
    ASSERT_EQ(extradataSize, 4096u + 24u);
    Decode({first});
    ASSERT_FALSE(machine.halted()) << Halt();
    ASSERT_FALSE(outputs.empty());
    const uint32_t area = outputs.front().word(24);
    const std::vector<Record> records = Records(hostBuffers, area, extradataSize);
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].type, 0xEu);
    EXPECT_EQ(records[0].size, 3024u);
    uint32_t end = 0;
    for (const Record& r : records) {
        end = r.offset + r.size;
    }
    EXPECT_LE(end, extradataSize) << "nothing beyond the area";
    for (uint32_t at = extradataSize; at < (extradataSize + 255) / 256 * 256; at += 4) {
        EXPECT_EQ(Word(hostBuffers, area + at), 0u);
    }
}

} // namespace
} // namespace mpeg2e2e

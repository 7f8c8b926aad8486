// Buffer commands of H.264 sessions through the host peer: inputs and outputs refused or handed back with
// their codes, internal buffers set and released, and the host packets whose sizes, counts or queues
// would have made the firmware read or keep what it must not.
#include "h264_session_fixture.h"

namespace h264e2e {
namespace {

using Buffers = H264SessionTest;

Words SessionError(uint32_t code, uint32_t argument) {
    return hfi::SessionErrorMessage(kSessionId, code, argument);
}
Words InputDone(uint32_t status, uint32_t tag, uint32_t buffer) {
    return hfi::InputDoneMessage(kSessionId, status, tag, buffer);
}
Words Unfilled(uint32_t error, uint32_t stream, uint32_t buffer) {
    return hfi::UnfilledOutputMessage(kSessionId, error, stream, buffer);
}

std::vector<Words> WordsOf(const std::vector<HostPacket>& packets) {
    std::vector<Words> words;
    for (const HostPacket& p : packets) {
        words.push_back(p.words);
    }
    return words;
}

TEST_F(Buffers, EmptyBufferInIdleIsHandedBackWithTheStateCode) {
    ToIdle();
    host->clear();
    DecoderHostSession::Input input = host->input_buffer({0, 0, 0, 1, 0x65}, 0x77);
    host->empty_buffer(input);
    EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{InputDone(0x1006, 0x77, input.buffer)});
}

// The input is walked as a ring of its allocation from its offset: no allocation, an offset at or past
// it, or a filled length above it would divide by zero or read outside the buffer.
TEST_F(Buffers, AnInputWhoseOffsetOrLengthLiesOutsideItsAllocationComesBackRefused) {
    ToExecuting();
    const struct {
        uint32_t allocLength, offset, filledLength;
    } cases[] = {{0, 0, 6}, {256, 256, 6}, {256, 300, 6}, {256, 0, 257}};
    uint32_t tag = 1;
    for (const auto& c : cases) {
        host->clear();
        DecoderHostSession::Input input = host->input_buffer({0, 0, 0, 1, 0x09, 0xF0}, tag++);
        input.allocLength = c.allocLength;
        input.offset = c.offset;
        input.filledLength = c.filledLength;
        host->empty_buffer(input);
        EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{InputDone(0x1002, input.inputTag, input.buffer)})
            << c.allocLength << " " << c.offset << " " << c.filledLength;
    }
    EXPECT_TRUE(TaskQIsEmpty(Session()->pipeline.inputQueue));
    EXPECT_FALSE(machine.halted()) << Halt();
}

TEST_F(Buffers, AnInputBeyondTheQueueComesBackInsteadOfBeingLost) {
    ToExecuting();
    host->clear();
    DecoderHostSession::Input input = host->input_buffer({0, 0, 0, 1, 0x09, 0xF0}, 0);
    for (uint32_t tag = 1; tag <= 33; ++tag) {
        input.inputTag = tag;
        host->empty_buffer(input);
    }
    EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{InputDone(0x1001, 33, input.buffer)});
}

TEST_F(Buffers, FillBufferOneByteShortOfTheSecondOutputIsHandedBackUnfilled) {
    ToExecuting();
    Session()->common.output2Size = 0x3000;
    host->clear();
    const DecoderHostSession::Output output = host->output_buffer(0x2FFF, 0x91, 1);
    host->fill_buffer(output);
    EXPECT_EQ(WordsOf(host->all()), (std::vector<Words>{SessionError(0x1009, hfi::FILL_BUFFER),
                                                        Unfilled(0x1009, 1, output.buffer)}));
    host->clear();
    DecoderHostSession::Output third = host->output_buffer(0x3000, 0x92, 2);
    host->fill_buffer(third);
    EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{Unfilled(0x1002, 2, third.buffer)});
}

TEST_F(Buffers, OutputsBeyondTheYuvQueueComeBackUnfilled) {
    ToExecuting();
    host->clear();
    std::vector<DecoderHostSession::Output> outputs;
    for (uint32_t tag = 0; tag < 33; ++tag) {
        outputs.push_back(host->output_buffer(0x1000, tag));
        host->fill_buffer(outputs.back());
    }
    EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{Unfilled(0x1009, 0, outputs.back().buffer)});
    // A flush gives every queued buffer back.
    host->clear();
    host->flush(0x1000003);
    EXPECT_EQ(host->messages(hfi::OUTPUT_DONE).size(), 32u);
}

TEST_F(Buffers, ReleasingOneScratchBufferWithAReplyAnswers28Bytes) {
    ToExecuting();
    const std::vector<uint32_t> scratch = host->set_buffers(6, 0x1000, 1);
    EXPECT_EQ(Session()->common.setBufferMask & 0x10, 0x10u);
    host->clear();
    host->release_buffers(6, 0x1000, scratch, true);
    EXPECT_EQ(WordsOf(host->all()),
              (std::vector<Words>{{28, hfi::RELEASE_BUFFERS_DONE, kSessionId, 0, 1, scratch[0], 0}}));
    EXPECT_EQ(Session()->common.setBufferMask & 0x10, 0u);
}

TEST_F(Buffers, AReleaseWhoseReplyWouldNotFitTheMessageBufferReleasesNothing) {
    ToIdle();
    const uint32_t mask = Session()->common.setBufferMask;
    host->clear();
    // 20 + 8 x 123 = 1004 bytes: more than the 1000-byte message buffer holds.
    host->release_buffers(7, 0x10000, std::vector<uint32_t>(123, 0x81000000), true);
    EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{SessionError(0x1002, hfi::RELEASE_BUFFERS)});
    EXPECT_EQ(Session()->common.setBufferMask, mask);
    host->clear();
    host->release_buffers(7, 0x10000, std::vector<uint32_t>(122, 0x81000000), true);
    EXPECT_EQ(host->messages(hfi::RELEASE_BUFFERS_DONE).size(), 1u);
    EXPECT_EQ(host->messages(hfi::RELEASE_BUFFERS_DONE)[0].size(), 20u + 8 * 122);
}

TEST_F(Buffers, SetBuffersCountsThatWrapAndInternalTypesWithoutAnAddressAreRefused) {
    Open();
    host->clear();
    // 32 + 0x40000000 x 4 is 32 in 32 bits: the packet would be read far past its end.
    host->send({32, hfi::SET_BUFFERS, kSessionId, 7, 0x1000, 0, 0, 0x40000000});
    for (uint32_t type : {5u, 6u, 7u}) {
        host->send({32, hfi::SET_BUFFERS, kSessionId, type, 0x1000, 0, 0, 0});
    }
    host->send({32, hfi::RELEASE_BUFFERS, kSessionId, 7, 0x1000, 0, 1, 0x40000000});
    const Words sizeError = SessionError(0x100e, hfi::SET_BUFFERS);
    EXPECT_EQ(WordsOf(host->all()), (std::vector<Words>{sizeError, sizeError, sizeError, sizeError,
                                                        SessionError(0x100e, hfi::RELEASE_BUFFERS)}));
    EXPECT_EQ(Session()->common.setBufferMask, 0u);
}

TEST_F(Buffers, SetBuffersWithARefusedAddressResetsRingsAndPools) {
    Open();
    Session()->common.vspRingSize = 0x1000;
    ToIdle();
    host->start();
    ASSERT_NE(Session()->pipeline.vspRing->start, 0u);
    Session()->common.protection = 0x7FFFFFFF; // never set: no buffer can be trusted
    host->clear();
    const std::vector<uint32_t> scratch1 = host->set_buffers(7, 0x10000, 1);
    EXPECT_EQ(WordsOf(host->all()), std::vector<Words>{SessionError(0x1001, scratch1[0])});
    EXPECT_EQ(Session()->pipeline.vspRing->start, 0u);
    EXPECT_EQ(Session()->pipeline.hwPicPool->attachedCount, 0u);
}

} // namespace
} // namespace h264e2e

// GET_SEQUENCE_HEADER with the host buffer the packet names: the copy engine writes only into host memory.
// A buffer at address 0 (the firmware's code) or one that runs past host memory is refused with 0x1002 and
// no copy, as is one whose copy the bus refuses (host memory with nothing behind it), and the session answers
// the next request into a sound buffer.
#include <gtest/gtest.h>

#include "encode_session_rig.h"

namespace {

using encodefuzz::kSession;

struct BadBuffer {
    const char* name;
    uint32_t address;
    uint32_t size;
};

struct CodecCase {
    const char* name;
    uint32_t codec;
};

class SequenceHeaderBuffer : public ::testing::TestWithParam<CodecCase> {};

TEST_P(SequenceHeaderBuffer, AHostBufferOutsideHostMemoryGetsNoCopy) {
    encodefuzz::Rig rig;
    ASSERT_TRUE(rig.Prepare(GetParam().codec, encodefuzz::Stage::Executing));
    for (const BadBuffer& bad : {BadBuffer{"address 0", 0, 0x1000}, BadBuffer{"firmware code", 0x100, 0x400},
                                 BadBuffer{"past host memory", 0xDFFFFF00u, 0x1000},
                                 BadBuffer{"host memory the bus refuses", 0x87F00000u, 0x1000}}) {
        SCOPED_TRACE(bad.name);
        const auto replies = rig.Send(encodefuzz::venc::SequenceHeader(kSession, bad.size, bad.address));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].word(3), 0x1002u);
        EXPECT_EQ(replies[0].word(4), 0u);
    }
    const uint32_t host = rig.hostBuffers.allocate(1024);
    const auto replies = rig.Send(encodefuzz::venc::SequenceHeader(kSession, 1024, host));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].word(3), 0u);
    const uint32_t size = replies[0].word(4);
    ASSERT_GT(size, 4u);
    EXPECT_EQ(rig.hostBuffers.read(host, 4), (std::vector<uint8_t>{0, 0, 0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Codecs, SequenceHeaderBuffer,
                         ::testing::Values(CodecCase{"h264", QUARN_CODEC_H264},
                                           CodecCase{"image", QUARN_CODEC_HEIC}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

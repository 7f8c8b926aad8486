// How the VP8/VP9 forward path takes inputs: the end of the stream with and without data or a buffer, and
// a VP9 superframe split into its frames at their offsets, the input going back with the last one.
#include <gtest/gtest.h>

#include <vector>

#include "vpx_fwd_input.h"

namespace {

VDecEmptyBufferCmd Command(uint32_t buffer, uint32_t offset, uint32_t length, uint32_t flags) {
    VDecEmptyBufferCmd command{};
    command.size = 60;
    command.packetBuffer = buffer;
    command.offset = offset;
    command.allocLength = offset + length + 256;
    command.filledLength = length;
    command.flags = flags;
    return command;
}

TEST(VpxFwdInput, EndsOfStreamWithAndWithoutDataOrABuffer) {
    const VpxTakenInput frame = vpxDec_TakeInput(Command(0x50001000, 0x40, 1000, 0));
    EXPECT_EQ(frame.dataStart, 0x50001040u);
    EXPECT_EQ(frame.dataEnd, 0x50001040u + 1000);
    EXPECT_FALSE(frame.endOfStream || frame.noData || frame.invalidInput);
    EXPECT_TRUE(vpxDec_MayHoldSuperframeIndex(frame));

    const VpxTakenInput last = vpxDec_TakeInput(Command(0x50001000, 0, 1000, 1));
    EXPECT_TRUE(last.endOfStream);
    EXPECT_FALSE(last.noData);

    const VpxTakenInput empty = vpxDec_TakeInput(Command(0x50001000, 0, 0, 1));
    EXPECT_TRUE(empty.endOfStream && empty.noData);
    EXPECT_FALSE(empty.invalidInput);
    EXPECT_FALSE(vpxDec_MayHoldSuperframeIndex(empty));

    // No buffer but a length: never read (its "index" would be at offset + length - 1 of address 0).
    const VpxTakenInput unbuffered = vpxDec_TakeInput(Command(0, 0x20, 500, 1));
    EXPECT_TRUE(unbuffered.endOfStream && unbuffered.noData && unbuffered.invalidInput);
    EXPECT_EQ(unbuffered.dataStart, 0u);
    EXPECT_FALSE(vpxDec_MayHoldSuperframeIndex(unbuffered));

    // 2 bytes are never examined for an index.
    EXPECT_FALSE(vpxDec_MayHoldSuperframeIndex(vpxDec_TakeInput(Command(0x50001000, 0, 2, 0))));
}

TEST(VpxFwdInput, ASuperframeIsTakenFrameByFrameAtItsOffsets) {
    std::vector<uint8_t> input(7, 0x55);
    input.insert(input.end(), {0xC1, 3, 4, 0xC1}); // index size 4
    VpxSubFrameState state{};
    vpxDec_ResetSubFrames(&state);
    bool corrupt = false;
    ASSERT_EQ(vpxDec_ParseForSuperFrame(input.data(), 11, 11, false, 1, &state, &corrupt), 1u);
    EXPECT_FALSE(corrupt);
    const VpxSubFrame first = vpxDec_NextSubFrame(&state);
    EXPECT_EQ(first.offset, 0u);
    EXPECT_EQ(first.size, 3u);
    EXPECT_FALSE(first.lastOfInput);
    const VpxSubFrame second = vpxDec_NextSubFrame(&state);
    EXPECT_EQ(second.offset, 3u); // the first frame's size
    EXPECT_EQ(second.size, 4u);
    EXPECT_TRUE(second.lastOfInput);
    EXPECT_EQ(state.noSubFramePending, 1u);

    // The copy of a protected input's last bytes is checked against the filled length as well.
    std::vector<uint8_t> claims(6, 0);
    claims.insert(claims.end(), {0xC1, 3, 4, 0xC1});
    corrupt = false;
    EXPECT_EQ(vpxDec_ParseForSuperFrame(claims.data(), 10, 10, true, 2, &state, &corrupt), 0u);
    EXPECT_TRUE(corrupt);
    EXPECT_EQ(state.noSubFramePending, 1u);

    // A first size of 0 marks the input corrupt and ends the split.
    std::vector<uint8_t> zero(5, 0x55);
    zero.insert(zero.end(), {0xC1, 0, 5, 0xC1});
    corrupt = false;
    ASSERT_EQ(vpxDec_ParseForSuperFrame(zero.data(), 9, 9, false, 3, &state, &corrupt), 1u);
    const VpxSubFrame empty = vpxDec_NextSubFrame(&state);
    EXPECT_TRUE(empty.corrupt);
    EXPECT_TRUE(empty.lastOfInput);
    EXPECT_EQ(state.noSubFramePending, 1u);
}

} // namespace

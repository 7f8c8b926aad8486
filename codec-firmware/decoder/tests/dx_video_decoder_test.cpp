// The common host-parsed decoder instance on the simulated processor: frame sizes per codec, colour
// formats and plane information, multi-stream, output and MISR buffers, with every read bounded by the
// packet's size word.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "dx_commands.h"
#include "dx_video_decoder.h"
#include "task_log_rig.h"

namespace {

using codecsim::RunResult;
using tasklogtest::TaskLogRig;
using Words = std::vector<uint32_t>;

// A set-property packet {size, 0x11001, session 1, count, properties...}.
Words Properties(uint32_t count, const Words& properties) {
    Words packet = {0, 0x11001, 1, count};
    packet.insert(packet.end(), properties.begin(), properties.end());
    packet[0] = static_cast<uint32_t>(packet.size() * 4);
    return packet;
}

// A set-buffers packet {size, 0x11002, session 1, type, size, -, -, count, entries of two words}.
Words Buffers(uint32_t type, uint32_t bufferSize, uint32_t count, uint32_t entries) {
    Words packet = {0, 0x11002, 1, type, bufferSize, 0, 0, count};
    for (uint32_t i = 0; i < entries; ++i) {
        packet.push_back(0x40100000u + i * 0x1000);
        packet.push_back(0);
    }
    packet[0] = static_cast<uint32_t>(packet.size() * 4);
    return packet;
}

uint32_t SetProperty(DxDecInstance* d, const Words& packet) {
    return dx_vDec_SessionSetProperty(d, packet.data());
}
uint32_t SetBuffers(DxDecInstance* d, const Words& packet) {
    return dx_vDec_SessionSetBuffers(d, packet.data());
}

// Runs body with a fresh instance of the codec inside a firmware task.
void WithInstance(uint32_t codec, std::function<void(DxDecInstance*)> body) {
    TaskLogRig rig;
    static std::function<void(DxDecInstance*)> current;
    static uint32_t currentCodec;
    current = std::move(body);
    currentCodec = codec;
    ASSERT_EQ(rig.Run([] {
        DxDecInstance* instance = dx_vDec_CreateInstance(1, currentCodec);
        ASSERT_NE(instance, nullptr);
        current(instance);
        EXPECT_EQ(dx_vDec_DestroyInstance(instance), 0u);
    }),
              RunResult::Idle)
        << rig.Fatal();
}

TEST(DxDecInstance, DefaultsAndFrameSizeAlignmentPerCodec) {
    struct Case {
        uint32_t codec;
        uint32_t alignedWidth;
    };
    for (const Case c : {Case{DX_CODEC_VP9, 1000}, Case{DX_CODEC_H264, 1008}}) {
        static Case current;
        current = c;
        WithInstance(c.codec, [](DxDecInstance* d) {
            EXPECT_EQ(d->width, 176u);
            EXPECT_EQ(d->heightMbs, 9u);
            EXPECT_EQ(d->colorFormat, 2u);
            EXPECT_EQ(d->constraints.planes[0].heightMultiple, 32u);
            EXPECT_EQ(SetProperty(d, Properties(1, {0x1001, 2, 1000, 540})), 0u);
            EXPECT_EQ(d->alignedWidth, current.alignedWidth);
            EXPECT_EQ(d->widthMbs, 63u);
            EXPECT_EQ(d->heightMbs, 34u);
            // A width whose alignment would wrap is refused and the size stays.
            EXPECT_EQ(SetProperty(d, Properties(1, {0x1001, 2, 0xFFFFFFFF, 16})), 2u);
            EXPECT_EQ(d->width, 1000u);
        });
    }
}

TEST(DxDecInstance, ColourFormatsPlaneInfoAndMultiStreamRefusals) {
    WithInstance(DX_CODEC_H264, [](DxDecInstance* d) {
        // 0x8002 for the output, then plane information for 2 planes: refused.
        EXPECT_EQ(SetProperty(d, Properties(2, {0x1003, 2, 0x8002, 0x1002, 2, 2, 256, 64, 256, 32})), 2u);
        EXPECT_EQ(d->colorFormat, 0x8002u);
        EXPECT_EQ(d->constraints.compressed, 1u);
        // Four planes are taken.
        EXPECT_EQ(SetProperty(d, Properties(1, {0x1002, 2, 4, 1024, 544, 1024, 288, 64, 32, 64, 16})), 0u);
        EXPECT_EQ(d->constraints.planes[1].actualScanlines, 288u);
        uint32_t sizes[4] = {};
        ASSERT_TRUE(dx_vDec_CalcPlaneSizes(d->colorFormat, d->constraints, sizes));
        EXPECT_EQ(sizes[0], 1024u * 544u);
        EXPECT_EQ(sizes[2], 4096u); // 64 x 32 rounded up to 4096
        // NV12 only for the second output; 0x4002 for neither; a port other than 2 or 3 refused.
        for (const Words& refused : {Words{0x1003, 2, 2}, Words{0x1003, 2, 0x4002}, Words{0x1003, 3, 0x4002},
                                     Words{0x1003, 5, 0x8002}, Words{0x1003001, 4, 1}, Words{0x77, 0}}) {
            EXPECT_EQ(SetProperty(d, Properties(1, refused)), 2u) << std::hex << refused[0];
        }
        EXPECT_EQ(d->colorFormat, 0x8002u);
        // Multi-stream on the second output turns it on and sets its two words.
        EXPECT_EQ(SetProperty(d, Properties(2, {0x1003, 3, 2, 0x1003001, 3, 1})), 0u);
        EXPECT_EQ(d->secondOutputEnabled, 1u);
        EXPECT_EQ(d->secondOutputWords[1], 3u);
        // Profile and level only when both are non-zero; a refused property stops the walk.
        EXPECT_EQ(SetProperty(d, Properties(3, {0x1005, 100, 0, 0x77, 0x1011, 1})), 2u);
        EXPECT_EQ(d->profile, 0u);
        EXPECT_EQ(d->protectedSession, 0u);
    });
}

TEST(DxDecInstance, ReadsStopAtThePacketsSize) {
    WithInstance(DX_CODEC_H264, [](DxDecInstance* d) {
        // A count beyond the properties the size covers, and a payload cut by the size word.
        EXPECT_EQ(SetProperty(d, Properties(2, {0x1011, 1})), 2u);
        EXPECT_EQ(d->protectedSession, 1u);
        Words cut = Properties(1, {0x1001, 2, 640, 480});
        cut[0] -= 4; // the height is past the size
        EXPECT_EQ(SetProperty(d, cut), 2u);
        EXPECT_EQ(d->width, 176u);
        Words planes = Properties(1, {0x1002, 2, 2, 256, 64, 256});
        EXPECT_EQ(SetProperty(d, planes), 2u); // the second pair is not there
        // Set buffers whose count names entries past the packet.
        EXPECT_EQ(SetBuffers(d, Buffers(2, 0x10000, 4, 3)), 0x1009u);
        EXPECT_EQ(SetBuffers(d, Buffers(2, 0x10000, 0x80000001, 1)), 0x1009u);
        EXPECT_EQ(d->outputAddresses, nullptr);
    });
}

TEST(DxDecInstance, OutputBuffersGrowWithinTheirArrayAndMisrNeedsRoomPerBuffer) {
    WithInstance(DX_CODEC_H264, [](DxDecInstance* d) {
        EXPECT_EQ(SetBuffers(d, Buffers(2, 0x60000, 10, 10)), 0u);
        EXPECT_EQ(d->outputCapacity, 32u);
        EXPECT_EQ(d->outputCount, 10u);
        EXPECT_EQ(d->outputAddresses[9], 0x40109000u);
        EXPECT_EQ(d->outputBufferSize, 0x60000u);
        EXPECT_EQ(SetBuffers(d, Buffers(2, 0x60000, 32, 32)), 0u);
        EXPECT_EQ(SetBuffers(d, Buffers(2, 0x60000, 40, 40)), 0x1009u);
        EXPECT_EQ(d->outputCount, 32u);
        // Input and co-located buffers are the codec's or nobody's.
        EXPECT_EQ(SetBuffers(d, Buffers(1, 0x1000, 1, 1)), 0x1008u);
        EXPECT_EQ(SetBuffers(d, Buffers(0x2000001, 0x1000, 1, 1)), 0x1008u);
        EXPECT_EQ(SetBuffers(d, Buffers(6, 0x1000, 1, 1)), 0u);
        // MISR: off clears the address; on needs 32 bytes per output buffer.
        EXPECT_EQ(SetBuffers(d, Buffers(0x2000102, 1024, 1, 1)), 0u);
        EXPECT_EQ(d->misrAddress, 0u);
        EXPECT_EQ(SetProperty(d, Properties(1, {0x101101, 1})), 0u);
        EXPECT_EQ(SetBuffers(d, Buffers(0x2000102, 1023, 1, 1)), 0x1009u);
        EXPECT_EQ(SetBuffers(d, Buffers(0x2000102, 1024, 1, 1)), 0u);
        EXPECT_EQ(d->misrAddress, 0x40100000u);
    });
}

} // namespace

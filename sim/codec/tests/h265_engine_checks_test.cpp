// The H.265 checks of the stream and pixel engine models, driven straight through a core's registers: a
// good picture of two slice segments in two tile columns passes and gives its log line; each fault the
// hardware would trip over (slice data past the bitstream window, end positions out of order, tile FIFO
// values that do not match the tile word or exceed 160, the single-stage bit without the pixel engine,
// a DPB slot region away from the output layout) is a violation naming it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core_register_block.h"
#include "machine.h"

namespace {

using codecsim::CoreRegisterBlock;
using codecsim::EngineRun;
using codecsim::Machine;

constexpr uint32_t kRing = 0x20000000;
constexpr uint32_t kBitstream = 0x20010000;
constexpr uint32_t kOutput = 0x20020000;
constexpr uint32_t kReference = 0x20040000;

// A 256x128 picture of 64x64 CTBs (4x2), two tile columns starting at 0 and 128.
struct Picture {
    uint32_t control = 9;
    uint32_t columns[3] = {0, 128, 0};
    uint32_t columnCount = 2;
    uint32_t tileColumnsWord = 2;
    uint32_t sliceLength = 0x100;
    // End positions (CTB x, y) of the two slices: the first tile ends at (1, 1), the picture at (3, 1).
    uint32_t ends[2][2] = {{1, 1}, {3, 1}};
};

class H265EngineChecks : public ::testing::Test {
protected:
    H265EngineChecks() {
        machine.back_region(kRing, 0x1000, "ring");
        machine.back_region(kBitstream, 0x1000, "bitstream");
        machine.back_region(kOutput, 0x20000, "output");
        machine.back_region(kReference, 0x20000, "reference");
    }
    void Write(uint32_t offset, uint32_t value) { core.write(offset, value); }
    void Window(uint32_t idRegister, uint32_t id, uint32_t base, uint32_t size) {
        Write(idRegister, id);
        Write(idRegister - 4, base);
        Write(idRegister + 0x80, id);
        Write(idRegister + 0x80 - 4, size);
    }
    static uint32_t EndWord(uint32_t x, uint32_t y) { return (y * 64 / 8) << 12 | ((x * 64 / 2) & 0xFFCu); }

    void StartStream(const Picture& p) {
        Window(0x3A5C, 0x1051, kRing, 0x1000);
        Window(0x3A5C, 0x1061, kBitstream, 0x1000);
        uint32_t commands[2][16] = {};
        for (uint32_t i = 0; i < 2; ++i) {
            commands[i][1] = 0x10 + i * 0x200;
            commands[i][2] = p.sliceLength;
            commands[i][3] = 1; // P
            commands[i][8] = i; // list 0: slot 0 (first slice), slot 1 (second)
            commands[i][6] = EndWord(p.ends[i][0], p.ends[i][1]);
        }
        commands[0][0] = 2u << 20;
        std::memcpy(machine.pointer(kRing + 0x40), commands, sizeof commands);
        Write(0xC00, p.control);
        Write(0xC04, 128 | 256u << 16);
        Write(0xE20, 1 | 6u << 5);
        Write(0xC20, 1 | 1u << 1 | p.tileColumnsWord << 15);
        for (uint32_t i = 0; i < p.columnCount; ++i) {
            Write(0xC24, p.columns[i]);
        }
        Write(0xC28, 0);
        Write(0xE8C, 8);
        Write(0xE90, 4);
        Write(0xE94, static_cast<uint32_t>(-2));
        Write(0xC30, 0x40 | 1u << 31);
    }
    std::vector<std::string> Violations() const {
        std::vector<std::string> texts;
        for (const auto& v : core.violations()) {
            texts.push_back(v.text);
        }
        return texts;
    }

    Machine machine;
    CoreRegisterBlock core{machine, 0};
};

TEST_F(H265EngineChecks, AGoodPictureReadsItsSlicesAndGivesItsLogLine) {
    StartStream(Picture{});
    EXPECT_TRUE(Violations().empty()) << Violations()[0];
    ASSERT_TRUE(core.runs().back().h265.has_value());
    EXPECT_EQ(core.runs().back().h265->line(0),
              "  h265 pic=0 poc=8 size=256x128 ctb=64 bd=8/8 tiles=2x1 slices=2 refs=4,-2");
}

TEST_F(H265EngineChecks, WhatTheStreamEngineWouldTripOverIsAViolation) {
    const struct {
        const char* name;
        std::function<void(Picture&)> change;
        const char* violation;
    } cases[] = {
        {"slice data past the window", [](Picture& p) { p.sliceLength = 0x1000; }, "outside window 0x1061"},
        {"no slice data", [](Picture& p) { p.sliceLength = 0; }, "outside window 0x1061"},
        // In tile-scan order the first tile ends after (1, 1): (0, 1) comes before it.
        {"end positions out of order",
         [](Picture& p) {
             p.ends[0][0] = 3;
             p.ends[1][0] = 1;
         },
         "does not follow"},
        {"fewer column values than the tile word", [](Picture& p) { p.columnCount = 1; }, "took 1 values"},
        {"over 160 tile columns", [](Picture& p) { p.tileColumnsWord = 161; }, "at most 160"},
        {"column starts not rising", [](Picture& p) { p.columns[1] = 0; }, "not a rising CTB start"},
        {"column start off the CTB grid", [](Picture& p) { p.columns[1] = 100; }, "not a rising CTB start"},
        {"single stage without the pixel engine", [](Picture& p) { p.control |= 1u << 30; }, "on its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core.clear_runs();
        const std::size_t before = core.violations().size();
        Picture p;
        c.change(p);
        StartStream(p);
        machine.clock().advance(100'000);
        machine.clock().run_due();
        const std::vector<std::string> texts = Violations();
        ASSERT_GT(texts.size(), before);
        EXPECT_NE(texts[before].find(c.violation), std::string::npos) << texts[before];
    }
}

TEST_F(H265EngineChecks, PixelEngineSlotRegionsFollowTheOutputLayout) {
    const uint32_t planes[4] = {0x06, 0x16, 0x07, 0x17};
    const uint32_t offsets[4] = {0, 0x8000, 0x10000, 0x14000};
    const uint32_t regions[4] = {0x10A6, 0x10B6, 0x10A7, 0x10B7};
    auto program = [&](uint32_t wrongOffset) {
        Write(0x1408, 9);
        for (uint32_t plane = 0; plane < 4; ++plane) {
            Window(0x3A54, planes[plane], kOutput + offsets[plane], 0x4000);
        }
        for (uint32_t slot = 0; slot < 16; ++slot) {
            for (uint32_t plane = 0; plane < 4; ++plane) {
                const uint32_t shift = slot == 5 && plane == 2 ? wrongOffset : 0;
                Window(0x3A54, slot << 8 | regions[plane], kReference + offsets[plane] + shift, 0x4000);
            }
        }
        Window(0x3A54, 0x1072, kRing, 0x1000);
        Write(0x1464, 0xC0);
        for (uint32_t offset = 0x15A4; offset <= 0x15AC; offset += 4) {
            Write(offset, 0);
        }
        Write(0x1404, 1);
        machine.clock().advance(100'000);
        machine.clock().run_due();
    };
    program(0);
    EXPECT_TRUE(Violations().empty()) << Violations()[0];
    program(0x100);
    ASSERT_EQ(Violations().size(), 1u);
    EXPECT_NE(Violations()[0].find("0x15a7"), std::string::npos) << Violations()[0];
}

} // namespace

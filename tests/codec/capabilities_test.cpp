// What the host learns of the firmware: the capability properties of the system-initialisation reply,
// which follow the hardware version and fuses the core controller latched at start (the default version
// and other steps and fuse sets), and the image version record of system property 6.
#include "host_interface_fixture.h"

#include <cstring>
#include <ostream>
#include <string>

#include "quarn_hwver.h"
#include "quarn_version.h"

namespace e2e {
namespace {

// One pair of properties from the reply: a four-word head, whose leading 0x100E is checked by
// Split and not kept, and the payload of the property named in its last word.
struct Capability {
    uint32_t mask;
    uint32_t domain;
    uint32_t property;
    Words payload;
};

// Payload length of a capability property, from its own counts.
size_t PayloadWords(uint32_t property, const uint32_t* p) {
    switch (property) {
    case 0x1004: {
        // Two words come first, the second being the number of formats; each format then takes two
        // words plus four for each of its entries. One format with two entries gives 2 + 2 + 8 =
        // 12 words.
        size_t at = 2;
        for (uint32_t format = 0; format < p[1]; ++format) {
            at += 2 + 4 * p[at + 1];
        }
        return at;
    }
    case 0x1006:
        return 1 + 2 * p[0];
    case 0x1007:
        return 1 + 4 * p[0];
    case 0x1008:
        return 1 + p[0];
    default:
        return 1;
    }
}

std::vector<Capability> Split(const Words& reply) {
    std::vector<Capability> caps;
    // Records start after the seven leading words of the reply. They carry no length of their own,
    // so each step relies on PayloadWords; a wrong length there shows up as a failed 0x100E check
    // on the next record.
    for (size_t at = 7; at + 4 <= reply.size();) {
        // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and
        // cannot be used in a function that returns one.
        EXPECT_EQ(reply[at], 0x100Eu) << "word " << at;
        Capability cap{reply[at + 1], reply[at + 2], reply[at + 3], {}};
        const size_t n = PayloadWords(cap.property, &reply[at + 4]);
        cap.payload.assign(reply.begin() + static_cast<long>(at + 4),
                           reply.begin() + static_cast<long>(at + 4 + n));
        caps.push_back(cap);
        at += 4 + n;
    }
    return caps;
}

// {minimum, maximum, step} of a capability type in the first range record of the domain and mask.
Words Range(const std::vector<Capability>& caps, uint32_t domain, uint32_t mask, uint32_t type) {
    for (const Capability& c : caps) {
        // The mask must match exactly, not merely overlap: it tells apart records of one domain
        // that hold the same type.
        if (c.domain != domain || c.mask != mask || c.property != 0x1007) {
            continue;
        }
        for (uint32_t i = 0; i < c.payload[0]; ++i) {
            // Entries of four words {type, minimum, maximum, step} follow the count, so entry 1
            // has its type at word 5 and its limits at 6 to 8.
            if (c.payload[1 + 4 * i] == type) {
                return {c.payload[2 + 4 * i], c.payload[3 + 4 * i], c.payload[4 + 4 * i]};
            }
        }
    }
    // An empty result differs from any three-word expectation, so a missing range fails the
    // comparison in the test.
    return {};
}

// One hardware variant and the limits its reply must report. The name also becomes the test name,
// so it has to be unique and made of letters and digits.
struct HardwareCase {
    const char* name;
    uint32_t version; // 0: the power and reset block's default
    uint32_t fuses;
    // Decoder: width, macroblocks per frame, macroblocks per second in records 10 and 11, rate, type 43.
    uint32_t width, mbpf, mbps10, mbps11, fps, n43;
    // Encoder: width, macroblocks per second, H.265 width.
    uint32_t encoderWidth, encoderMbps, encoderHevcWidth;
    uint32_t avcLevel;
};

// Without this GoogleTest would print the raw bytes of the struct, including the pointer value of
// the name.
std::ostream& operator<<(std::ostream& out, const HardwareCase& c) {
    return out << c.name;
}

class Capabilities : public HostInterfaceTest, public ::testing::WithParamInterface<HardwareCase> {};

TEST_P(Capabilities, SystemInitialisationAnswersWithTheLimitsOfTheHardware) {
    const HardwareCase& c = GetParam();
    if (c.version != 0) {
        powerReset.set_version(c.version);
    }
    // Version and fuses have to be set before Boot, since the core controller latches them at
    // start.
    powerReset.set_fuses(c.fuses);
    Boot();
    const auto replies = Send(SysInitCommand(1));
    ASSERT_EQ(replies.size(), 1u);
    const Words& reply = replies[0].words;
    EXPECT_EQ(reply[3], 1u + 30u + 42u); // the first property, 15 decoder and 21 encoder pairs
    const std::vector<Capability> caps = Split(reply);
    // Each pair counts as two properties in word 3 but becomes one entry here, hence 36 for 72.
    // ASSERT protects the indexed accesses below.
    ASSERT_EQ(caps.size(), 36u);

    // Fuse bit 0x2 removes 0x2000 from the decoder masks, so the lookups must follow it: 0x5002 is
    // searched as 0x7002 normally and as 0x5002 when fused. The encoder lookup of 0x2000 further
    // down does not depend on this fuse.
    const uint32_t hevc = (c.fuses & 0x2) != 0 ? 0 : 0x2000;
    EXPECT_EQ(caps[0].mask, 0x501Au | hevc);
    EXPECT_EQ(Range(caps, 2, 0x5002 | hevc, 1), (Words{96, c.width, 1}));
    EXPECT_EQ(Range(caps, 2, 0x5002 | hevc, 3), (Words{1, c.mbpf, 1}));
    EXPECT_EQ(Range(caps, 2, 0x4002 | hevc, 4), (Words{1, c.mbps10, 1}));
    EXPECT_EQ(Range(caps, 2, 0x4002 | hevc, 5), (Words{1, c.fps, 1}));
    // Same type as the macroblock rate above but in a record with another mask; the two differ on
    // step522, with 1944000 there and 1036800 here.
    EXPECT_EQ(Range(caps, 2, 0x1000, 4), (Words{1, c.mbps11, 1}));
    EXPECT_EQ(Range(caps, 2, 0x0002 | hevc, 43), (Words{1, c.n43, 1}));
    // Range only searches 0x1007 records, so this list is reached by its position: a count of 5
    // and then five pairs, 11 words in all.
    EXPECT_EQ(caps[8].payload,
              (Words{5, 0x20, c.avcLevel, 0x40, c.avcLevel, 2, c.avcLevel, 4, c.avcLevel, 1, c.avcLevel}));
    EXPECT_EQ(Range(caps, 1, 0x2, 1), (Words{96, c.encoderWidth, 16}));
    EXPECT_EQ(Range(caps, 1, 0x2, 4), (Words{1, c.encoderMbps, 1}));
    EXPECT_EQ(Range(caps, 1, 0x2000, 1), (Words{96, c.encoderHevcWidth, 1}));
    for (size_t i = 0; i < caps.size(); ++i) {
        EXPECT_EQ(caps[i].domain, i < 15 ? 2u : 1u) << i;
    }
}

// Initialisers are positional and must follow the field order of HardwareCase. The limits of a
// case are related: with fuse 0x1, 3808 is 238 x 16, 31654 is 238 x 133 and 949620 is 31654 x 30.
INSTANTIATE_TEST_SUITE_P(
    StepsAndFuses, Capabilities,
    ::testing::Values(HardwareCase{"default", 0, 0, 5792, 65522, 1965660, 1965660, 480, 2, 5792, 2087160,
                                   5792, 0x10000},
                      HardwareCase{"step266", 0x4044010A, 0, 5760, 64800, 1944000, 1944000, 240, 1, 4096,
                                   972000, 4096, 0x8000},
                      HardwareCase{"step522", 0x4044020A, 0, 5760, 64800, 1944000, 1036800, 240, 1, 4096,
                                   972000, 4096, 0x8000},
                      HardwareCase{"step1034SecondSet", 0x4044040A, 0x1000, 5760, 64800, 1944000, 1944000,
                                   240, 1, 5792, 2087160, 5792, 0x10000},
                      HardwareCase{"step31", 0x4044001F, 0, 4096, 36864, 2073600, 1036800, 480, 2, 4096,
                                   1036800, 7680, 0x10000},
                      HardwareCase{"step266ReducedResolution", 0x4044010A, 0x1, 3808, 31654, 949620, 949620,
                                   240, 1, 3808, 949620, 3808, 0x8000},
                      HardwareCase{"step266HevcDecodeFused", 0x4044010A, 0x2, 5760, 64800, 1944000, 1944000,
                                   240, 1, 4096, 972000, 4096, 0x8000}),
    [](const ::testing::TestParamInfo<HardwareCase>& info) { return std::string(info.param.name); });

class FrameLimit : public HostInterfaceTest {};

TEST_F(FrameLimit, AFrameAboveTheLimitOfTheLatchedHardwareIsRefused) {
    // The same version and fuse as the step266ReducedResolution case; with the fuse clear the
    // limit would be 64800 and both frames below would fit.
    powerReset.set_version(0x4044010A);
    powerReset.set_fuses(0x1);
    Boot();
    ASSERT_EQ(Send(SysInitCommand(1)).size(), 1u);
    // The frame-size limit is valid from system initialisation on.
    EXPECT_FALSE(QuarnFrameExceedsHwLimit(238, 133)); // 31654
    // One more row gives 238 x 134 = 31892, just above the limit, while the frame before equals it
    // and is still accepted.
    EXPECT_TRUE(QuarnFrameExceedsHwLimit(238, 134));
}

class VersionProperty : public HostInterfaceTest {};

TEST_F(VersionProperty, TheRecordCarriesTheValuesOfTheThreeImageStrings) {
    BootAndInit();
    const auto replies = Send({16, HFI_CMD_SYS_GET_PROPERTY, 1, 6});
    ASSERT_EQ(replies.size(), 1u);
    const Words& words = replies[0].words;
    // Four leading words and a record of 32 words, which is the 128 bytes copied below.
    ASSERT_EQ(words.size(), 36u);
    std::string record(128, '\0');
    std::memcpy(record.data(), &words[4], 128);
    EXPECT_EQ(record.substr(0, 3), "14:");
    // The expected value is what follows the first '=' of the build string, so the test does not
    // depend on the version itself.
    const std::string image = std::strchr(QUARN_IMAGE_VERSION_STRING, '=') + 1;
    // Reading through c_str() stops at the first zero byte, so this also checks that the value is
    // terminated.
    EXPECT_EQ(std::string(record.c_str() + 3), image);
    EXPECT_EQ(std::string(record.c_str() + 75), "PROD");
    EXPECT_EQ(record[96], ':');
    EXPECT_EQ(std::string(record.c_str() + 97), std::strchr(QUARN_OEM_IMAGE_VERSION_STRING, '=') + 1);
    // Unused bytes are zero.
    EXPECT_EQ(record.find_first_not_of('\0', 3 + image.size()), 75u);
}

} // namespace
} // namespace e2e

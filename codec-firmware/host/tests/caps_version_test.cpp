// Capability packets for each configured hardware, and the image version record.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quarn_caps.h"
#include "quarn_hwver.h"
#include "quarn_version.h"

namespace {

// One property as packed; the payload leaves out the id word.
struct Property {
    uint32_t id;
    std::vector<uint32_t> payload;
};
// A codec mask header with the one property that follows it. Domain 1 is the encoder and 2 the
// decoder.
struct Capability {
    uint32_t mask;
    uint32_t domain;
    Property property;
};

// Payload length of a property, from its own counts.
size_t PayloadWords(uint32_t id, const uint32_t* p) {
    switch (id) {
    case HFI_PROPERTY_SUPPORTED_FORMATS: {
        // Formats start at word 2, after the format count in p[1]. Each takes an id, a plane count
        // and 4 words per plane, so one format with 4 planes ends at 2 + 2 + 16 = 20.
        size_t at = 2;
        for (uint32_t f = 0; f < p[1]; ++f) {
            at += 2 + 4 * p[at + 1];
        }
        return at;
    }
    case HFI_PROPERTY_PROFILE_LEVELS:
        return 1 + 2 * p[0];
    case HFI_PROPERTY_CAPABILITY_RANGES:
        // A count, then four words per range: type, minimum, maximum and step.
        return 1 + 4 * p[0];
    case HFI_PROPERTY_SUPPORTED_PROPERTIES:
        return 1 + p[0];
    default:
        // A property with a longer payload needs its own case; otherwise Build resumes inside that
        // payload and its header check fails.
        return 1;
    }
}

// Builds the capabilities into a reply-sized buffer and splits them into header-and-property pairs.
struct Built {
    // The packer's own return value. It counts headers as well as properties, so 15 records give
    // 30.
    uint32_t count = 0;
    size_t words = 0;
    std::vector<Capability> caps;
};

Built Build(bool encoder, uint32_t modeFlag) {
    // The fill pattern makes a word the packer skipped differ from a header or a zero.
    std::vector<uint32_t> buffer(1024, 0xCCCCCCCC);
    // The packer advances this pointer past what it wrote, and the word count is taken from the
    // difference.
    uint32_t* position = buffer.data();
    Built built;
    built.count = encoder ? QuarnPackCapabilitiesExt(&position, modeFlag, nullptr)
                          : QuarnPackCapabilities(&position, modeFlag);
    built.words = static_cast<size_t>(position - buffer.data());
    for (size_t at = 0; at < built.words;) {
        // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
        EXPECT_EQ(buffer[at], HFI_PROPERTY_CODEC_MASK_HEADER);
        Capability cap{buffer[at + 1], buffer[at + 2], {buffer[at + 3], {}}};
        const size_t n = PayloadWords(cap.property.id, &buffer[at + 4]);
        cap.property.payload.assign(buffer.begin() + static_cast<long>(at + 4),
                                    buffer.begin() + static_cast<long>(at + 4 + n));
        built.caps.push_back(cap);
        // Three header words, the property id and the payload.
        at += 4 + n;
    }
    return built;
}

// The range of a capability type in the first 0x1007 record with the given mask.
std::vector<uint32_t> FindRange(const Built& built, uint32_t mask, uint32_t type) {
    // Returns minimum, maximum and step of the first match. With no match the result is empty, so
    // a comparison with an expected range fails cleanly instead of reading out of bounds.
    for (const Capability& c : built.caps) {
        if (c.mask != mask || c.property.id != HFI_PROPERTY_CAPABILITY_RANGES) {
            continue;
        }
        for (uint32_t i = 0; i < c.property.payload[0]; ++i) {
            const uint32_t* q = &c.property.payload[1 + 4 * i];
            if (q[0] == type) {
                return {q[1], q[2], q[3]};
            }
        }
    }
    return {};
}

TEST(QuarnCaps, DecoderOnStep266HostModeOne) {
    // The identity must be set before building, since the packed limits follow the version and the
    // fuses.
    QuarnHwSetIdentity(0x4044010A, 0);
    const Built b = Build(false, 0);
    EXPECT_EQ(b.count, 30u);
    ASSERT_EQ(b.caps.size(), 15u);
    EXPECT_EQ(QuarnHwGetFrameSizeLimit(), 64800u);
    for (const Capability& c : b.caps) {
        EXPECT_EQ(c.domain, 2u);
    }
    // Record 1: NV12 compressed with the four K8 planes.
    EXPECT_EQ(b.caps[0].mask, 0x701Au);
    EXPECT_EQ(b.caps[0].property.payload,
              (std::vector<uint32_t>{2,  1,    0x8002, 4,    64, 8192, 16,  4096, 128, 8192,
                                     32, 4096, 64,     8192, 16, 4096, 128, 8192, 32,  4096}));
    // Record 2 carries the linear mode-1 constraints.
    EXPECT_EQ(b.caps[1].property.payload[0], 3u);
    EXPECT_EQ(b.caps[1].property.payload[1], 3u);
    // If the first format has four planes, it ends at word 20: that word is then the second
    // format's id, 21 its plane count and 22 its first constraint value.
    EXPECT_EQ(b.caps[1].property.payload[20], 0x2u);
    EXPECT_EQ(b.caps[1].property.payload[22], 128u);
    EXPECT_EQ(b.caps[8].mask, 0x2u);
    EXPECT_EQ(b.caps[8].property.payload,
              (std::vector<uint32_t>{5, 0x20, 0x8000, 0x40, 0x8000, 2, 0x8000, 4, 0x8000, 1, 0x8000}));
    EXPECT_EQ(FindRange(b, 0x6002, 4), (std::vector<uint32_t>{1, 1944000, 1}));
    EXPECT_EQ(FindRange(b, 0x7002, 1), (std::vector<uint32_t>{96, 5760, 1}));
    EXPECT_EQ(FindRange(b, 0x7002, 44), (std::vector<uint32_t>{1, 3, 1}));
    EXPECT_EQ(FindRange(b, 0x5018, 43), (std::vector<uint32_t>{1, 1, 1}));
}

// Expected maxima for one version and fuse word. The mbps10 value is read from mask 0x6002 and
// mbps11 from mask 0x1000, as the same capability type 4 can differ between codecs.
struct LimitCase {
    uint32_t version, fuses;
    uint32_t width, mbpf, mbps10, mbps11, fps, n43;
};

TEST(QuarnCaps, DecoderLimitsFollowTheHardware) {
    // On the first row the rate is 30 times the frame size: 64800 * 30 = 1944000. Fuse 0x1000
    // brings step 1034 down to the limits of step 266. Fuse 0x1 lowers size and rate, but fps and
    // n43 still follow the version.
    const LimitCase cases[] = {
        {0x4044010A, 0, 5760, 64800, 1944000, 1944000, 240, 1},
        {0x4044020A, 0, 5760, 64800, 1944000, 1036800, 240, 1},
        {0x4044040A, 0, 5792, 65522, 1965660, 1965660, 480, 2},
        {0x4044040A, 0x1000, 5760, 64800, 1944000, 1944000, 240, 1},
        {0x4044001F, 0, 4096, 36864, 2073600, 1036800, 480, 2},
        {0x4044010A, 0x1, 3808, 31654, 949620, 949620, 240, 1},
        {0x4044001F, 0x1, 3808, 31654, 949620, 949620, 480, 2},
    };
    for (const LimitCase& c : cases) {
        QuarnHwSetIdentity(c.version, c.fuses);
        const Built b = Build(false, 0);
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " fuses " << c.fuses);
        // The limit used for frame checks and the packed maximum of type 3 must be the same
        // number.
        EXPECT_EQ(QuarnHwGetFrameSizeLimit(), c.mbpf);
        EXPECT_EQ(FindRange(b, 0x7002, 1), (std::vector<uint32_t>{96, c.width, 1}));
        EXPECT_EQ(FindRange(b, 0x7002, 3), (std::vector<uint32_t>{1, c.mbpf, 1}));
        EXPECT_EQ(FindRange(b, 0x6002, 4), (std::vector<uint32_t>{1, c.mbps10, 1}));
        EXPECT_EQ(FindRange(b, 0x6002, 5), (std::vector<uint32_t>{1, c.fps, 1}));
        EXPECT_EQ(FindRange(b, 0x1000, 4), (std::vector<uint32_t>{1, c.mbps11, 1}));
        EXPECT_EQ(FindRange(b, 0x2002, 43), (std::vector<uint32_t>{1, c.n43, 1}));
    }
}

TEST(QuarnCaps, DecoderHostParsedModeDropsMpeg2AndListsProperties) {
    QuarnHwSetIdentity(0x4044010A, 0);
    const Built b = Build(false, 1);
    // Each record counts twice, so 30 - 2 * 2 + 2 = 28.
    EXPECT_EQ(b.count, 28u); // records 5 and 13 gone, the property list added
    // The host-parsed form drops bits 0x18 from the mask: 0x701A becomes 0x7002, and likewise
    // 0x5018 becomes 0x5000 below.
    EXPECT_EQ(b.caps[0].mask, 0x7002u);
    EXPECT_EQ(b.caps[1].property.payload[22], 256u); // linear planes use the mode-2 constraints
    EXPECT_EQ(FindRange(b, 0x7002, 44), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(FindRange(b, 0x5000, 43), (std::vector<uint32_t>{1, 1, 1}));
    EXPECT_EQ(b.caps.back().mask, 0x2002u);
    EXPECT_EQ(b.caps.back().property.id, HFI_PROPERTY_SUPPORTED_PROPERTIES);
    // The first word is the number of property ids that follow.
    EXPECT_EQ(b.caps.back().property.payload, (std::vector<uint32_t>{4, 0x201001, 0x1001, 0x1003, 0x1002}));
}

TEST(QuarnCaps, HevcDecodeFuseRemovesH265FromEveryDecoderMask) {
    QuarnHwSetIdentity(0x4044010A, 0x2);
    const Built b = Build(false, 0);
    for (const Capability& c : b.caps) {
        EXPECT_EQ(c.mask & 0x2000u, 0u);
    }
    // 0x701A without the H.265 bit 0x2000.
    EXPECT_EQ(b.caps[0].mask, 0x501Au);
}

TEST(QuarnCaps, EncoderOnStep266AndItsHostParsedForm) {
    QuarnHwSetIdentity(0x4044010A, 0);
    const Built b = Build(true, 0);
    // 21 records of a header and a property each.
    EXPECT_EQ(b.count, 42u);
    for (const Capability& c : b.caps) {
        EXPECT_EQ(c.domain, 1u);
    }
    EXPECT_EQ(b.caps[0].property.payload[1], 5u);
    EXPECT_EQ(FindRange(b, 0x2, 1), (std::vector<uint32_t>{96, 4096, 16}));
    // Half of the decoder's 1944000 on the same hardware.
    EXPECT_EQ(FindRange(b, 0x2, 4), (std::vector<uint32_t>{1, 972000, 1}));
    EXPECT_EQ(FindRange(b, 0x2002, 5), (std::vector<uint32_t>{1, 240, 1}));
    EXPECT_EQ(FindRange(b, 0x1000, 16), (std::vector<uint32_t>{0, 3, 1}));
    EXPECT_EQ(b.caps.back().property.id, 0x1016u);

    const Built hp = Build(true, 1);
    // 42 - 6 * 2 = 30.
    EXPECT_EQ(hp.count, 30u); // six records fewer
    EXPECT_EQ(hp.caps[0].mask, 0x2002u);
    EXPECT_EQ(FindRange(hp, 0x2, 9), (std::vector<uint32_t>{0, 2, 1}));
    EXPECT_EQ(FindRange(hp, 0x2, 20), (std::vector<uint32_t>{16, 16, 1}));
    EXPECT_EQ(FindRange(hp, 0x2000, 19), (std::vector<uint32_t>{0, 1, 1}));
}

TEST(QuarnCaps, EncoderLimitsFollowTheHardware) {
    QuarnHwSetIdentity(0x4044040A, 0);
    Built b = Build(true, 0);
    EXPECT_EQ(FindRange(b, 0x2, 1), (std::vector<uint32_t>{96, 5792, 16}));
    EXPECT_EQ(FindRange(b, 0x2, 4), (std::vector<uint32_t>{1, 2087160, 1}));
    EXPECT_EQ(FindRange(b, 0x2002, 5), (std::vector<uint32_t>{1, 480, 1}));
    EXPECT_EQ(FindRange(b, 0x2002, 43), (std::vector<uint32_t>{1, 3, 1}));
    QuarnHwSetIdentity(0x4044001F, 0);
    b = Build(true, 0);
    EXPECT_EQ(FindRange(b, 0x2000, 1), (std::vector<uint32_t>{96, 7680, 1}));
    EXPECT_EQ(FindRange(b, 0x2000, 3), (std::vector<uint32_t>{1, 230400, 1}));
    EXPECT_EQ(FindRange(b, 0x2, 4), (std::vector<uint32_t>{1, 1036800, 1}));
    QuarnHwSetIdentity(0x4044010A, 0x1);
    b = Build(true, 0);
    // The reduced-resolution fuse gives the encoder the same frame size as the decoder, 31654.
    EXPECT_EQ(FindRange(b, 0x2, 3), (std::vector<uint32_t>{1, 31654, 1}));
}

TEST(QuarnCaps, EveryConfigurationFitsTheReplyBuffer) {
    // The reply has 7 words before the capabilities and holds 1024.
    for (uint32_t version : {0x4044010Au, 0x4044020Au, 0x4044040Au, 0x4044001Fu, 0x4044000Bu}) {
        for (uint32_t mode : {0u, 1u}) {
            QuarnHwSetIdentity(version, 0);
            // The sum is checked because one reply carries the decoder and the encoder
            // capabilities together, after its 7 leading words.
            EXPECT_LE(Build(false, mode).words + Build(true, mode).words + 7, 1024u);
        }
    }
}

TEST(QuarnVersion, RecordLayout) {
    // Fill comes first: the getter is read here for the record that this call builds.
    QuarnHostDriver_FillVersionRecord();
    const uint8_t* r = QuarnHostDriver_GetVersionRecord();
    EXPECT_EQ(std::memcmp(r, "14:", 3), 0);
    // Expects a KEY=value string; without an '=' strchr returns null and the pointer would be
    // meaningless.
    const char* image = std::strchr(QUARN_IMAGE_VERSION_STRING, '=') + 1;
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 3), image);
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 75), "PROD");
    // Layout of the 128 bytes: prefix at 0, image at 3 (72 bytes), variant at 75 (20), a zero at
    // 95, the colon at 96 and the OEM image at 97 (31).
    EXPECT_EQ(r[96], ':');
    const char* oem = std::strchr(QUARN_OEM_IMAGE_VERSION_STRING, '=') + 1;
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 97), oem);
    EXPECT_EQ(r[127], 0);
}

// Each field keeps at most its size minus one characters (72, 20 and 31 bytes) and a zero; the separators
// stay where they are whatever the values' lengths.
TEST(QuarnVersion, FieldsAreCutToTheirSizeLessOne) {
    struct Case {
        std::size_t image, variant, oem;             // value lengths given
        std::size_t imageKept, variantKept, oemKept; // characters in the record
    };
    const Case cases[] = {
        {71, 19, 30, 71, 19, 30}, // the longest that fit
        {72, 20, 31, 71, 19, 30}, // one more: cut
        {200, 64, 90, 71, 19, 30},
        {0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.image << "/" << c.variant << "/" << c.oem);
        const std::string image = "ZT_IMAGE_VERSION_STRING=" + std::string(c.image, 'i');
        const std::string variant = "IMAGE_VARIANT_STRING=" + std::string(c.variant, 'v');
        const std::string oem = "OEM_IMAGE_VERSION_STRING=" + std::string(c.oem, 'o');
        uint8_t r[128];
        // A non-zero fill exposes any byte that the builder leaves unwritten, as the unused ones
        // must read as zero.
        std::memset(r, 0xEE, sizeof r);
        QuarnVersion_BuildRecord(r, image.c_str(), variant.c_str(), oem.c_str());
        EXPECT_EQ(std::memcmp(r, "14:", 3), 0);
        // The conversion stops at the first zero, so this checks the kept length and the
        // terminator at once.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 3)), std::string(c.imageKept, 'i'));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 75)), std::string(c.variantKept, 'v'));
        EXPECT_EQ(r[95], 0);
        EXPECT_EQ(r[96], ':');
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 97)), std::string(c.oemKept, 'o'));
        EXPECT_EQ(r[127], 0);
        // Unused bytes are zero.
        for (std::size_t i = 3 + c.imageKept; i < 75; ++i) {
            EXPECT_EQ(r[i], 0) << i;
        }
    }
}

TEST(QuarnVersion, AStringWithoutKeyIsCopiedWholeAndOnlyTheFirstEqualsSplits) {
    uint8_t r[128];
    // Three forms: no '=' keeps the whole string, a second '=' belongs to the value, and an empty
    // key is accepted.
    QuarnVersion_BuildRecord(r, "plain-image", "VARIANT=a=b", "=oem");
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 3), "plain-image");
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 75), "a=b");
    EXPECT_STREQ(reinterpret_cast<const char*>(r + 97), "oem");
}

} // namespace

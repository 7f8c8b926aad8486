// The host's IVF unwrapping against the independent tools: files made by vpxenc unwrap into the packets
// that ffprobe reports (count, sizes, time stamps), and files cut or damaged by the test are refused with
// the offset of the fault.
#include <gtest/gtest.h>

#include <string>

#include "ivf_file.h"
#include "stream_cache.h"
#include "vpx_stream.h"

namespace {

using namespace codecstreams;
using codecsim::IvfResult;
using codecsim::ReadIvf;

// The name serves twice: as the cached clip's file name and as the test's suffix. It must
// therefore be unique per clip and hold only letters, digits and underscores, which is what gtest
// accepts in a test name.
struct ClipCase {
    const char* name;
    VpxClip clip;
    uint32_t fourcc;
};

// gtest finds this overload by argument-dependent lookup and prints the case's name in its
// messages instead of a dump of the struct's bytes.
void PrintTo(const ClipCase& c, std::ostream* os) {
    *os << c.name;
}

class IvfClips : public ::testing::TestWithParam<ClipCase> {};

TEST_P(IvfClips, UnwrapIntoTheProbedPackets) {
    const ClipCase& c = GetParam();
    const auto path = CachedVpxClip(c.name, c.clip);
    ASSERT_TRUE(path.has_value());
    const IvfResult result = ReadIvf(ReadBytes(*path));
    ASSERT_TRUE(result.file.has_value()) << result.error;
    const auto packets = ProbePackets(*path);
    ASSERT_TRUE(packets.has_value());
    EXPECT_EQ(result.file->fourcc, c.fourcc);
    EXPECT_EQ(result.file->width, c.clip.width);
    EXPECT_EQ(result.file->height, c.clip.height);
    // Asserted rather than expected, because the loop below indexes the frames by the packet
    // count.
    ASSERT_EQ(result.file->frames.size(), packets->size());
    for (std::size_t i = 0; i < packets->size(); ++i) {
        EXPECT_EQ(result.file->frames[i].bytes.size(), (*packets)[i].size) << "frame " << i;
        EXPECT_EQ(result.file->frames[i].timestamp, (*packets)[i].pts) << "frame " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Vpxenc, IvfClips,
    ::testing::Values(ClipCase{"ivf_vp8", VpxClip{"vp8", 176, 144, 8, "--good", "yuv420p"}, 0x30385056},
                      ClipCase{"ivf_vp9_altref",
                               VpxClip{"vp9", 176, 144, 12, "--auto-alt-ref=1 --lag-in-frames=16", "yuv420p"},
                               0x30395056}),
    [](const ::testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

// Every damaged file is a copy of one good clip with a single fault, so the error must come from
// that fault. The clip has the name and settings of the ivf_vp8 case above and shares its cached
// file.
TEST(IvfDamage, RefusedWithTheOffsetOfTheFault) {
    const auto path = CachedVpxClip("ivf_vp8", VpxClip{"vp8", 176, 144, 8, "--good", "yuv420p"});
    ASSERT_TRUE(path.has_value());
    const std::vector<uint8_t> whole = ReadBytes(*path);
    // Keeps the reads of bytes 32 to 35 and the cuts at 20 and 32 bytes inside the file.
    ASSERT_GT(whole.size(), 64u);
    // Frame 0's size, little-endian, right after the 32-byte file header: bytes 10 02 00 00 (hex)
    // give 528. The top byte is widened before its shift so that a value of 0x80 or more does not
    // reach the sign bit of an int.
    const uint32_t firstSize =
        whole[32] | whole[33] << 8 | whole[34] << 16 | static_cast<uint32_t>(whole[35]) << 24;
    struct Damage {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    std::vector<uint8_t> badSignature = whole;
    badSignature[1] = 'X';
    std::vector<uint8_t> badLength = whole;
    badLength[6] = 40;
    // One byte short of a whole first frame. For a frame of 100 bytes it keeps 143, so the frame
    // claims 100 and 99 are left.
    const std::vector<uint8_t> cutFrame(whole.begin(), whole.begin() + 32 + 12 + firstSize - 1);
    // Frame 0 is whole and 5 of the next header's 12 bytes follow. With a first frame of 100
    // bytes, the fault lies at 32 + 12 + 100 = 144.
    const std::vector<uint8_t> cutHeader(whole.begin(), whole.begin() + 32 + 12 + firstSize + 5);
    const Damage cases[] = {
        {"signature", badSignature, "offset 0: no IVF signature \"DKIF\""},
        {"header length", badLength, "offset 6: IVF header length 40 (32 expected)"},
        {"frame past the end", cutFrame,
         "offset 32: frame 0 claims " + std::to_string(firstSize) + " bytes, " +
             std::to_string(firstSize - 1) + " are left"},
        {"cut frame header", cutHeader,
         "offset " + std::to_string(44 + firstSize) + ": frame 1: its 12-byte header is cut after 5 bytes"},
        {"short file", std::vector<uint8_t>(whole.begin(), whole.begin() + 20),
         "offset 0: an IVF file header takes 32 bytes, the file has 20"},
    };
    for (const Damage& d : cases) {
        const IvfResult result = ReadIvf(d.bytes);
        EXPECT_FALSE(result.file.has_value()) << d.what;
        EXPECT_EQ(result.error, d.error) << d.what;
    }
    // A header alone is a file of no frames.
    const IvfResult empty = ReadIvf(std::vector<uint8_t>(whole.begin(), whole.begin() + 32));
    ASSERT_TRUE(empty.file.has_value());
    EXPECT_TRUE(empty.file->frames.empty());
}

} // namespace

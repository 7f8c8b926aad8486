// The H.265 NAL walk over x265 streams in a ring input buffer: it stops after every slice segment header
// with 1 for the first segment of a picture and 0 for the others, measures each segment (length and end
// position) when the next one's start code is found, skips VPS, AUD and SEI units, and refuses framed
// input.
#include <gtest/gtest.h>

#include "h265_access_units.h"
#include "h265_nal_walk.h"
#include "h265_parser_rig.h"
#include "stream_cache.h"
#include "trace_reader.h"

namespace {

using namespace h265test;

struct Stop {
    uint32_t result;
    uint32_t error;
    uint32_t address;
    uint32_t lengthWord; // of the segment before this one
    uint32_t endPositionWord;
};

// Each buffer placed in turn at offset `at` of the 64 KiB ring (wrapping at its end) and walked to its
// end by one decoder, as a host gives its input buffers: the stops of every buffer.
std::vector<std::vector<Stop>> WalkBuffers(const std::vector<std::vector<uint8_t>>& buffers, uint32_t at,
                                           uint32_t* inputError = nullptr, bool framed = false) {
    std::vector<std::vector<Stop>> all;
    ParserRig rig;
    rig.Run({}, [&](H265Decoder& d) {
        static H265SliceEntry entry;
        entry = H265SliceEntry{};
        d.sliceEntry = &entry;
        d.framedInput = framed ? 1 : 0;
        for (const std::vector<uint8_t>& buffer : buffers) {
            std::vector<uint8_t> ring(ccetest::kStreamSize, 0);
            for (size_t i = 0; i < buffer.size(); ++i) {
                ring[(at + i) % ring.size()] = buffer[i];
            }
            rig.machine.preset(ccetest::kStreamBase, ring);
            d.readPosition = ccetest::kStreamBase + at;
            d.remaining = static_cast<uint32_t>(buffer.size());
            std::vector<Stop> stops;
            for (uint32_t i = 0; i < 200; ++i) {
                const uint32_t result = h265DecProcessNAL(&d, ccetest::kStreamBase, ccetest::kStreamSize);
                if (result == 0 && d.remaining == 0) {
                    stops.push_back({2, d.reader.errorCode, 0, entry.lengthWord, entry.endPositionWord});
                    break;
                }
                stops.push_back({result, d.reader.errorCode, d.slice.slice_segment_address, entry.lengthWord,
                                 entry.endPositionWord});
                if (result == 1) {
                    (void)h265DecDecideSkip(&d);
                    h265DecSavePrevSliceInfo(&d, true);
                    d.sliceCount = 0;
                }
                ++d.sliceCount;
            }
            all.push_back(stops);
        }
        if (inputError != nullptr) {
            *inputError = d.inputError;
        }
    });
    EXPECT_TRUE(rig.core0.violations().empty());
    return all;
}

std::vector<Stop> WalkRing(const std::vector<uint8_t>& stream, uint32_t at, uint32_t* inputError = nullptr,
                           bool framed = false) {
    return WalkBuffers({stream}, at, inputError, framed).front();
}

// Three slice segments per picture, access unit delimiters, repeated headers and x265's information SEI.
std::optional<std::string> SlicesStream() {
    return codecstreams::CachedStream(
        "h265_walk_slices.265",
        "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 4 -c:v libx265 -x265-params "
        "'log-level=error:slices=3:ctu=32:bframes=1:aud=1:repeat-headers=1:info=1' -f hevc");
}

TEST(H265NalWalk, StopsAtEverySliceSegmentOfX265StreamsInARing) {
    const auto path = SlicesStream();
    ASSERT_TRUE(path.has_value());
    const auto trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
    ASSERT_LT(stream.size() + 1000, ccetest::kStreamSize);
    const auto headers = trace->titled("Slice Segment Header");
    for (const uint32_t at : {0u, static_cast<uint32_t>(ccetest::kStreamSize - 700)}) {
        SCOPED_TRACE("at " + std::to_string(at));
        const std::vector<Stop> stops = WalkRing(stream, at);
        ASSERT_EQ(stops.size(), headers.size() + 1);
        const uint32_t width = (176 + 31) / 32;
        for (size_t i = 0; i < headers.size(); ++i) {
            const codecstreams::TraceUnit& t = *headers[i];
            const bool first = t.value("first_slice_segment_in_pic_flag").value_or(0) != 0;
            EXPECT_EQ(stops[i].result, first ? 1u : 0u) << i;
            EXPECT_EQ(stops[i].error, 0u) << i;
            EXPECT_EQ(stops[i].address, t.value("slice_segment_address").value_or(0)) << i;
            // The segment before ends at the CTB before this one (or at the picture's last CTB).
            if (i > 0) {
                const uint32_t next = first ? 30 : stops[i].address; // 6x5 CTBs of 32
                const uint32_t last = next - 1;
                const uint32_t word =
                    ((32 * (last / width) / 8) & 0x3FFu) << 12 | ((32 * (last % width) / 2) & 0xFFCu);
                EXPECT_EQ(stops[i].endPositionWord, word) << i;
                EXPECT_GT(stops[i].lengthWord, 0u) << i;
            }
        }
        EXPECT_EQ(stops.back().endPositionWord, (((32 * 4) / 8) << 12) | ((32 * 5 / 2) & 0xFFCu)); // CTB 29
    }
}

TEST(H265NalWalk, EachAccessUnitAsAHostGivesItHoldsOnePicture) {
    const auto path = SlicesStream();
    ASSERT_TRUE(path.has_value());
    const auto trace = codecstreams::TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const auto units = codecsim::H265AccessUnits(codecstreams::ReadBytes(*path));
    ASSERT_EQ(units.size(), trace->packets); // ffmpeg's packets are the access units
    const auto buffers = WalkBuffers(units, 0);
    for (size_t i = 0; i < units.size(); ++i) {
        const std::vector<Stop>& stops = buffers[i];
        ASSERT_EQ(stops.size(), 4u) << i; // three slice segments and the end
        EXPECT_EQ(stops[3].error, 0u) << i;
        EXPECT_EQ(stops[0].result, 1u) << i;
        EXPECT_EQ(stops[1].result, 0u) << i;
        EXPECT_EQ(stops[2].result, 0u) << i;
    }
}

TEST(H265NalWalk, FramedInputIsRefused) {
    const auto path = SlicesStream();
    ASSERT_TRUE(path.has_value());
    uint32_t inputError = 0;
    const std::vector<Stop> stops = WalkRing(codecstreams::ReadBytes(*path), 0, &inputError, true);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(inputError, 0x100Bu);
}

TEST(H265NalWalk, EndPositionsFollowTheTileScan) {
    // 11x9 CTBs in 2x2 explicit tiles (6 + 5 columns, 4 + 5 rows): the CTB before raster address 6 (the
    // second tile's first) in tile scan is the first tile's last, raster 3 x 11 + 5 = 38.
    ParserRig rig;
    uint32_t word = 0;
    uint32_t ts = 0;
    rig.Run({0, 0, 1}, [&](H265Decoder& d) {
        static H265Pps pps{};
        static uint16_t sizes[4] = {6, 5, 4, 5};
        pps.tiles_enabled_flag = 1;
        pps.num_tile_columns = pps.num_tile_rows = 2;
        pps.tileSizes = sizes;
        d.params.activePps = &pps;
        ts = h265CtbAddrRsToTs(&d, 6);
        word = h265DecEndPositionWord(&d, 6);
    });
    EXPECT_EQ(ts, 24u);
    EXPECT_EQ(word, ((16 * 3 / 8) << 12) | ((16 * 5 / 2) & 0xFFCu));
}

} // namespace

// H.265 SEI messages on the header-engine model: x265's mastering display, content light level,
// alternative transfer and information SEI agree with trace_headers; SEI NAL units the test writes (frame
// packing, colour remapping, an extended payload type, suffix SEI, damaged sizes) are kept or skipped.
#include <gtest/gtest.h>

#include "h264_writer.h"
#include "h265_output_info.h"
#include "h265_parser_rig.h"
#include "h265_writer.h"
#include "hal_memory.h"
#include "stream_cache.h"
#include "trace_reader.h"
#include "vbuffer.h"

namespace {

using namespace h265test;
using namespace codecstreams;

// An SEI message: its type and size coded with 0xFF bytes, then the payload bytes.
void Message(std::vector<uint8_t>& rbsp, uint32_t type, const std::vector<uint8_t>& payload) {
    // Type and size share one coding, type first: a 0xFF byte for each full 255, then one byte
    // below 255 that ends the number. That last byte is written even when it is 0, so 255 becomes
    // 0xFF 0x00; without it a reader would go on adding.
    for (uint32_t value : {type, static_cast<uint32_t>(payload.size())}) {
        for (; value >= 255; value -= 255) {
            rbsp.push_back(0xFF);
        }
        rbsp.push_back(static_cast<uint8_t>(value));
    }
    rbsp.insert(rbsp.end(), payload.begin(), payload.end());
}

std::vector<uint8_t> Join2(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Takes the payloads by value, so the 0x80 goes into this copy and the caller's message list can
// still grow.
std::vector<uint8_t> SeiUnit(uint32_t nalType, std::vector<uint8_t> rbsp) {
    rbsp.push_back(0x80); // rbsp_trailing_bits
    return WriteH265Unit(nalType, rbsp);
}

// Builds a payload from single syntax elements. Message gives sizes in whole bytes, so a payload
// that ends inside a byte is filled up here; one that ends on a byte boundary gets no extra bit.
std::vector<uint8_t> Bits(const std::function<void(BitWriter&)>& write) {
    BitWriter w;
    write(w);
    if (!w.Aligned()) {
        w.U(1, 1); // payload_bit_equal_to_one, then zeros
        w.AlignZero();
    }
    return w.bytes();
}

// What is left after a whole stream. The three structures are copied inside the callback because
// the pointers in sei must not be followed once the rig is gone.
struct SeiRun {
    std::vector<uint32_t> errors;
    H265SeiState sei{};
    H265MasteringDisplay mastering{};
    H265FramePacking packing{};
    H265ColourRemap remap{};
};

// Feeds the units to one decoder in stream order and reads the SEI state once, after the last
// unit. The errors hold one entry per unit, so errors[1] belongs to the second unit.
SeiRun ParseSei(const std::vector<uint8_t>& stream) {
    SeiRun run;
    ParserRig rig;
    rig.Run(stream, [&](H265Decoder& d) {
        for (const Unit& unit : SplitUnits(stream)) {
            run.errors.push_back(ParserRig::ParseUnit(d, unit));
        }
        run.sei = d.sei;
        // A null pointer leaves the zeroed structure in place, so a check on a message that was
        // not kept sees zeros.
        if (d.sei.masteringDisplay != nullptr) {
            run.mastering = *d.sei.masteringDisplay;
        }
        if (d.sei.framePacking != nullptr) {
            run.packing = *d.sei.framePacking;
        }
        if (d.sei.colourRemap != nullptr) {
            run.remap = *d.sei.colourRemap;
        }
    });
    return run;
}

TEST(H265Sei, X265MessagesAgreeWithTheTrace) {
    const auto path =
        CachedStream("h265_sei_x265.265",
                     "-f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 2 -c:v libx265 -x265-params "
                     "'log-level=error:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
                     "L(10000000,1):"
                     "max-cll=1000,400:atc-sei=18:info=1' -f hevc");
    ASSERT_TRUE(path.has_value());
    const auto trace = TraceHeaders(*path);
    ASSERT_TRUE(trace.has_value());
    const SeiRun run = ParseSei(ReadBytes(*path));
    for (uint32_t error : run.errors) {
        EXPECT_EQ(error, 0u); // the information SEI (over 256 bytes) included: skipped by its size
    }
    // Only these three bits are demanded; the mask may hold others.
    const uint32_t expected =
        H265_SEI_MASTERING_DISPLAY | H265_SEI_CONTENT_LIGHT_LEVEL | H265_SEI_ALTERNATIVE_TRANSFER;
    EXPECT_EQ(run.sei.mask & expected, expected);
    for (const TraceUnit* unit : trace->titled("Prefix Supplemental Information")) {
        // The condition asks whether the element is present, not whether it is nonzero, so a
        // traced value of 0 would still be compared. Units without this message pass through.
        if (const auto x = unit->value("display_primaries_x[0]")) {
            for (uint32_t c = 0; c < 3; ++c) {
                EXPECT_EQ(run.mastering.display_primaries_x[c],
                          unit->value("display_primaries_x[" + std::to_string(c) + "]"));
                EXPECT_EQ(run.mastering.display_primaries_y[c],
                          unit->value("display_primaries_y[" + std::to_string(c) + "]"));
            }
            EXPECT_EQ(run.mastering.white_point_x, unit->value("white_point_x"));
            EXPECT_EQ(run.mastering.white_point_y, unit->value("white_point_y"));
            EXPECT_EQ(run.mastering.max_display_mastering_luminance,
                      unit->value("max_display_mastering_luminance"));
            EXPECT_EQ(run.mastering.min_display_mastering_luminance,
                      unit->value("min_display_mastering_luminance"));
        }
        if (unit->value("max_content_light_level")) {
            EXPECT_EQ(run.sei.max_content_light_level, unit->value("max_content_light_level"));
            EXPECT_EQ(run.sei.max_pic_average_light_level, unit->value("max_pic_average_light_level"));
        }
        if (unit->value("preferred_transfer_characteristics")) {
            EXPECT_EQ(run.sei.preferred_transfer_characteristics,
                      unit->value("preferred_transfer_characteristics"));
        }
    }
    // The numbers given to the encoder: WP(15635,...), max-cll=1000 and atc-sei=18. They are
    // checked outside the loop, so the test also fails if no traced unit carried the elements.
    EXPECT_EQ(run.mastering.white_point_x, 15635u);
    EXPECT_EQ(run.sei.max_content_light_level, 1000u);
    EXPECT_EQ(run.sei.preferred_transfer_characteristics, 18u);
}

TEST(H265Sei, WrittenMessagesAreKeptOrSkipped) {
    const auto framePacking = Bits([](BitWriter& w) {
        w.Ue(2); // id
        w.Flag(false);
        w.U(7, 3); // side by side
        w.Flag(false);
        w.U(6, 1);
        // Six flags with only the third one set. It is read back as field_views_flag, so a parser
        // that is one flag off would miss it.
        for (int i = 0; i < 6; ++i) {
            w.Flag(i == 2);
        }
        // Four different grid values, so that grid[3] == 4 also shows that the order was kept.
        w.U(4, 1), w.U(4, 2), w.U(4, 3), w.U(4, 4);
        w.U(8, 0);
        w.Flag(true); // persistence
        w.Flag(false);
    });
    const auto colourRemap = Bits([](BitWriter& w) {
        w.Ue(1);
        w.Flag(false); // cancel
        w.Flag(true);  // persistence
        w.Flag(false); // no video signal info
        // Input depth 10, output depth 8. The depths set the width of the points below in whole
        // bytes: 10 bits take 16, 8 bits take 8.
        w.U(8, 10), w.U(8, 8);
        for (int c = 0; c < 3; ++c) {
            // The count is coded minus one: 1 announces two points, read back as pre_lut_num_val
            // 2, and 0 brings no points at all.
            w.U(8, c == 0 ? 1 : 0); // a two-point LUT for luma, none for chroma
            if (c == 0) {
                // Two pairs of coded and target value: 64 to 16 and 940 to 235.
                w.U(16, 64), w.U(8, 16), w.U(16, 940), w.U(8, 235);
            }
        }
        w.Flag(false); // no matrix
        // The second set of tables, after the matrix, also has no points.
        for (int c = 0; c < 3; ++c) {
            w.U(8, 0);
        }
    });
    const std::vector<uint8_t> unregistered(40, 0x11);
    std::vector<uint8_t> rbsp;
    // Five messages share one unit. Each must be left exactly at its end, or the next type would
    // be read from the middle of a payload.
    Message(rbsp, 45, framePacking);
    Message(rbsp, 142, colourRemap);
    Message(rbsp, 300, {1, 2, 3, 4, 5}); // coded 0xFF 0x2D: not supported, skipped by size
    Message(rbsp, 5, unregistered);
    Message(rbsp, 4, {0xB5, 0x00, 0x31, 0x47, 0x41, 0x39, 0x34});
    std::vector<uint8_t> suffix;
    // 24 bytes under type 137 are the size of a real mastering display, so only the suffix unit
    // type (40 instead of 39) can keep it out of the mask.
    Message(suffix, 137, std::vector<uint8_t>(24, 0x22));
    const SeiRun run = ParseSei(Join2(SeiUnit(39, rbsp), SeiUnit(40, suffix)));
    // One error per unit. Skipping a message that is not supported is no error.
    EXPECT_EQ(run.errors, (std::vector<uint32_t>{0, 0}));
    EXPECT_EQ(run.sei.mask,
              H265_SEI_FRAME_PACKING | H265_SEI_COLOUR_REMAP); // the suffix's payload is skipped
    EXPECT_EQ(run.packing.id, 2u);
    EXPECT_EQ(run.packing.type, 3u);
    EXPECT_EQ(run.packing.field_views_flag, 1u);
    EXPECT_EQ(run.packing.grid[3], 4u);
    EXPECT_EQ(run.packing.persistence_flag, 1u);
    EXPECT_EQ(run.remap.input_bit_depth, 10u);
    EXPECT_EQ(run.remap.pre_lut_num_val[0], 2u);
    EXPECT_EQ(run.remap.pre_lut_coded_value[0][1], 940u);
    EXPECT_EQ(run.remap.pre_lut_target_value[0][1], 235u);
    // Without coded points the table runs up to the largest values of the two depths: 2^10 - 1 =
    // 1023 and 2^8 - 1 = 255.
    EXPECT_EQ(run.remap.pre_lut_coded_value[1][1], 1023u); // the default points
    EXPECT_EQ(run.remap.pre_lut_target_value[1][1], 255u);
    // Without a coded matrix the result is the unit matrix: a diagonal coefficient of 1024 over
    // 2^10 is 1.
    EXPECT_EQ(run.remap.log2_matrix_denom, 10u);
    EXPECT_EQ(run.remap.coeffs[1][1], 1024);
}

// The message stands before the IDR picture. h265DecTakeSei hands it to that picture, and the P
// picture after it must find nothing left.
TEST(H265Sei, AMasteringDisplayReachesOnlyTheNextPicture) {
    std::vector<uint8_t> rbsp;
    // 24 bytes: three primaries and a white point of two 16-bit values each (16 bytes), then two
    // 32-bit luminances (8 bytes).
    std::vector<uint8_t> mastering(24, 0);
    mastering[0] = 0x33; // display_primaries_x[0] = 0x33C2 = 13250
    mastering[1] = 0xC2;
    Message(rbsp, 137, mastering);
    H265SpsFields sps;
    H265PpsFields pps;
    H265SliceFields idr;
    idr.nalType = 19;
    idr.sliceType = 2;
    H265SliceFields p;
    p.pocLsb = 1;
    const auto stream = Join2(Join2(Join2(WriteH265Sps(sps), WriteH265Pps(pps, sps)), SeiUnit(39, rbsp)),
                              Join2(WriteH265Slice(idr, pps, sps), WriteH265Slice(p, pps, sps)));
    std::vector<uint32_t> masks;
    uint32_t primary = 0;
    ParserRig rig;
    rig.Run(stream, [&](H265Decoder& d) {
        static H265PictureExtras extras;
        for (const Unit& unit : SplitUnits(stream)) {
            NalHeader header{};
            d.sliceCount = 0;
            (void)ParserRig::ParseUnit(d, unit, &header);
            // Parameter sets and the SEI unit only change the decoder's state; the two slices are
            // where a picture takes what has gathered.
            if (header.type == 19 || header.type == 1) {
                // Cleared for each picture, so the second mask cannot be a remainder of the first.
                extras = H265PictureExtras{};
                h265DecTakeSei(&d, d.params.activeSps, &extras);
                // Bit 31 is kept out of the comparison; the expected values cover the bits below
                // it.
                masks.push_back(extras.seiMask & ~(1u << 31));
                // Keeps the first nonzero value, so the second picture's zero does not replace it.
                primary = primary != 0 ? primary : extras.masteringDisplay.display_primaries_x[0];
            }
        }
    });
    EXPECT_EQ(masks, (std::vector<uint32_t>{H265_SEI_MASTERING_DISPLAY, 0}));
    EXPECT_EQ(primary, 13250u);
}

TEST(H265Sei, ASecondUnregisteredPayloadGivesTheFirstBufferBackBeforeTakingOne) {
    // Two unregistered payloads in one access unit, one more in the next: without the release of the
    // first, each such access unit would keep one buffer of the pool for ever.
    std::vector<uint8_t> twice;
    Message(twice, 5, std::vector<uint8_t>(40, 0x11));
    Message(twice, 5, std::vector<uint8_t>(20, 0x22));
    std::vector<uint8_t> once;
    Message(once, 5, std::vector<uint8_t>(16, 0x33));
    std::vector<uint8_t> small;
    Message(small, 5, std::vector<uint8_t>(15, 0x44)); // below 16 bytes: skipped, the held one stays
    const auto stream = Join2(Join2(SeiUnit(39, twice), SeiUnit(39, once)), SeiUnit(39, small));
    std::vector<uint32_t> free, bytes;
    uint32_t firstByte = 0, freeAfterRelease = 0;
    ParserRig rig;
    rig.Run(stream, [&](H265Decoder& d) {
        (void)VBUF_CreatePool(4, H265_USER_DATA_MAX, &d.userDataPool, VBUF_POOL_OWNED);
        // No picture takes the SEI between these units, so a buffer taken in one unit is still
        // held when the next is parsed.
        for (const Unit& unit : SplitUnits(stream)) {
            EXPECT_EQ(ParserRig::ParseUnit(d, unit), 0u);
            free.push_back(VBUF_GetNumBufferFree(d.userDataPool));
            bytes.push_back(d.sei.userDataBytes);
        }
        // The pool gives a firmware address, which has to be turned into a host pointer before it
        // is read.
        uint32_t data = 0;
        VBUF_GetData(d.sei.userData, &data);
        firstByte = *hal_fw_ptr_as<uint8_t>(data);
        static H265PictureExtras extras;
        extras = H265PictureExtras{};
        // Ownership moves from the decoder to the picture here; the picture then has to give the
        // buffer back itself.
        h265DecTakeSei(&d, d.params.activeSps, &extras);
        EXPECT_EQ(d.sei.userData, nullptr) << "the picture holds it now";
        h265DecReleasePictureUserData(&extras);
        freeAfterRelease = VBUF_GetNumBufferFree(d.userDataPool);
        VBUF_DestroyPool(&d.userDataPool);
    });
    // One of the four buffers is held after each unit. The first unit keeps its second payload (20
    // bytes), the next replaces it with 16, and the 15-byte one changes nothing, so the first byte
    // is still 0x33.
    EXPECT_EQ(free, (std::vector<uint32_t>{3, 3, 3}));
    EXPECT_EQ(bytes, (std::vector<uint32_t>{20, 16, 16}));
    EXPECT_EQ(firstByte, 0x33u);
    EXPECT_EQ(freeAfterRelease, 4u);
}

TEST(H265Sei, DamagedMessagesEndTheLoopWithAnError) {
    struct Case {
        const char* name;
        std::vector<uint8_t> rbsp;
        uint32_t expected;
    };
    std::vector<uint8_t> longer;
    Message(longer, 144, {0x03, 0xE8, 0x01, 0x90});
    // Byte 0 is the type and byte 1 the size, which said 4.
    longer[1] = 200;                        // a size far beyond the unit
    // SeiUnit's 0x80 ends the type at 64 x 255 + 128 = 16448, and then no byte is left for the
    // size.
    std::vector<uint8_t> endless(64, 0xFF); // 0xFF bytes up to the end: the reader stops it
    std::vector<uint8_t> remapDepth;
    Message(remapDepth, 142, Bits([](BitWriter& w) {
                // The depths come straight after the id and three flags, so the payload can stop
                // there: 20 bits are refused before any table is read.
                w.Ue(0), w.Flag(false), w.Flag(false), w.Flag(false), w.U(8, 20), w.U(8, 8);
            }));
    const Case cases[] = {
        {"a payload longer than the unit", longer, 255},
        {"0xFF bytes to the end", endless, 255},
        {"a colour remapping of 20 bits", remapDepth, 127},
    };
    for (const Case& c : cases) {
        // Each case gets a decoder of its own, so an error cannot carry over into the next one.
        EXPECT_EQ(ParseSei(SeiUnit(39, c.rbsp)).errors.at(0), c.expected) << c.name;
    }
}

} // namespace

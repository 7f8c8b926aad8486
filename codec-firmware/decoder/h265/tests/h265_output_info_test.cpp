// What an H.265 output picture tells the host: crop against ffprobe on an x265 stream with a conformance
// window, the sample aspect ratio and video signal records, the co-located sizes and direct mode, and
// extradata records that are left out when they do not fit while the end record keeps its place.
#include <gtest/gtest.h>

#include <cstring>

#include "h265_output_info.h"
#include "h265_parser_rig.h"
#include "hal_memory.h"
#include "stream_cache.h"

namespace {

using namespace h265test;

// Fills in just the geometry on a zeroed SPS, so crop offsets, VUI flags and colour fields stay 0
// until a test sets them. The CTB counts round up: 1080 lines with 64x64 CTBs give (1080 + 63) >>
// 6 = 17 rows, the last one partly outside the picture.
H265Sps Sps(uint32_t width, uint32_t height, uint32_t ctbLog2) {
    H265Sps sps{};
    sps.pic_width_in_luma_samples = static_cast<uint16_t>(width);
    sps.pic_height_in_luma_samples = static_cast<uint16_t>(height);
    sps.CtbLog2SizeY = static_cast<uint8_t>(ctbLog2);
    sps.CtbSizeY = static_cast<uint8_t>(1u << ctbLog2);
    sps.PicWidthInCtbsY = static_cast<uint16_t>((width + sps.CtbSizeY - 1) >> ctbLog2);
    sps.PicHeightInCtbsY = static_cast<uint16_t>((height + sps.CtbSizeY - 1) >> ctbLog2);
    sps.chroma_format_idc = 1;
    // 255 marks missing VUI timing; a frame-rate record asked for with this SPS is therefore left
    // out until a test sets the field to 0.
    sps.timingAbsent = 255;
    return sps;
}

TEST(H265OutputInfo, ColocatedSizesAndDirectMode) {
    const H265Sps hd = Sps(1920, 1080, 6);
    // 1920x1080 has 30 x 17 = 510 CTBs of 64x64, at 256 bytes each.
    EXPECT_EQ(h265DecColocatedSize(&hd), 130560u);
    // The second argument can switch direct mode on for a picture whose size alone does not get
    // it: 1920x1080 needs the 2, 352x288 has it with 0.
    EXPECT_FALSE(h265DecDirectMode(&hd, 0));
    EXPECT_TRUE(h265DecDirectMode(&hd, 2));
    const H265Sps cif = Sps(352, 288, 4);
    EXPECT_TRUE(h265DecDirectMode(&cif, 0));
    EXPECT_EQ(h265DecColocatedSize(&cif), 6400u); // 16 x 396 = 6,336, rounded up
    // 8 is no H.265 CTB size, neither as a log2 (4 to 6) nor in samples (16, 32, 64), and yields 0
    // bytes.
    EXPECT_EQ(h265DecColocatedBytesPerCtb(8), 0u);
}

// Neither 346 nor 282 is a multiple of the 8-sample minimum coding block, so the encoder must code
// a larger picture and signal the surplus as a conformance window.
TEST(H265OutputInfo, CropOfAnX265WindowMatchesFfprobe) {
    // The name and encoder arguments equal those of the window case in the parameter-set suite;
    // change both together, since they ask for the same cached file.
    const auto path = codecstreams::CachedStream(
        "h265_ps_window.265",
        "-f lavfi -i testsrc2=size=346x282:rate=25 -frames:v 4 -c:v libx265 -x265-params "
        "'log-level=error:bframes=3:aud=1' -f hevc");
    ASSERT_TRUE(path.has_value());
    const auto probe = codecstreams::Capture("ffprobe -v error -select_streams v:0 -show_entries "
                                             "stream=width,height,coded_width,coded_height -of csv=p=0 " +
                                             *path);
    ASSERT_TRUE(probe.has_value());
    uint32_t width = 0, height = 0, coded[2] = {};
    ASSERT_EQ(std::sscanf(probe->c_str(), "%u,%u,%u,%u", &width, &height, &coded[0], &coded[1]), 4);
    const std::vector<uint8_t> stream = codecstreams::ReadBytes(*path);
    H265Sps sps{};
    ParserRig rig;
    rig.Run(stream, [&](H265Decoder& d) {
        // Every unit goes through its parser, but just the SPS matters here, so unit errors are
        // ignored.
        for (const Unit& unit : SplitUnits(stream)) {
            (void)ParserRig::ParseUnit(d, unit);
        }
        // Copied by value inside the body, as the pointer leads into decoder state that the next
        // rig run resets. The stream's SPS must use id 0.
        sps = *d.params.sps[0];
    });
    const H265Crop crop = h265DecCrop(&sps);
    EXPECT_EQ(crop.width, width);
    EXPECT_EQ(crop.height, height);
    // The padding sits at the right and bottom, so the window starts at the origin.
    EXPECT_EQ(crop.left, 0u);
    EXPECT_EQ(crop.top, 0u);
    EXPECT_EQ(sps.pic_width_in_luma_samples, coded[0]);
    EXPECT_EQ(sps.pic_height_in_luma_samples, coded[1]);
}

TEST(H265OutputInfo, AspectRatioAndVideoSignal) {
    H265Sps sps = Sps(176, 144, 4);
    uint32_t sar[2] = {};
    struct Case {
        uint16_t present;
        uint16_t idc;
        uint32_t width;
        uint32_t height;
    };
    // 0xFFFF in both outputs means that no ratio is given. A cleared present flag wins over a
    // valid idc, and idc 255 takes the explicit sar_width and sar_height.
    const Case cases[] = {{1, 1, 1, 1},           {1, 12, 64, 33},        {1, 14, 0xFFFF, 0xFFFF},
                          {1, 0, 0xFFFF, 0xFFFF}, {0, 1, 0xFFFF, 0xFFFF}, {1, 255, 4, 3}};
    for (const Case& c : cases) {
        sps.aspect_ratio_info_present_flag = c.present;
        sps.aspect_ratio_idc = c.idc;
        // 4:3 is set for each case, so a table idc that wrongly read the explicit fields would
        // show up as 4 and 3.
        sps.sar_width = 4;
        sps.sar_height = 3;
        h265DecSampleAspectRatio(&sps, &sar[0], &sar[1]);
        EXPECT_EQ(sar[0], c.width) << c.idc;
        EXPECT_EQ(sar[1], c.height) << c.idc;
    }
    uint32_t words[14] = {};
    static H265PictureExtras extras;
    // The object is static, so it is cleared by hand; a repeated run in the same process would
    // otherwise start with the SEI mask set further down.
    extras = H265PictureExtras{};
    h265DecVideoSignal(&sps, extras, words); // no colour description
    // Words 6, 7 and 8 are primaries, transfer and matrix. Without a colour description the zeros
    // in the SPS are not passed on: primaries and matrix become 2 (unspecified) and transfer
    // becomes 18.
    EXPECT_EQ(words[6], 2u);
    EXPECT_EQ(words[7], 18u);
    EXPECT_EQ(words[8], 2u);
    sps.colour_description_present_flag = 1;
    sps.colour_primaries = 9, sps.transfer_characteristics = 16, sps.matrix_coeffs = 9;
    h265DecVideoSignal(&sps, extras, words);
    EXPECT_EQ(words[7], 16u);
    // The alternative transfer SEI replaces the VUI's transfer 16 by 18, while primaries and
    // matrix keep the VUI's 9.
    extras.seiMask = H265_SEI_ALTERNATIVE_TRANSFER;
    extras.preferredTransferCharacteristics = 18;
    h265DecVideoSignal(&sps, extras, words);
    EXPECT_EQ((std::vector<uint32_t>(words + 6, words + 9)), (std::vector<uint32_t>{9, 18, 9}));
}

// The record types written into an area of `size` bytes.
std::vector<uint32_t> Records(const H265Sps& sps, const H265PictureExtras& extras, uint32_t enabled,
                              uint32_t size) {
    std::vector<uint32_t> types;
    ParserRig rig;
    // The stream is a bare start code because nothing is parsed; the run is needed for the
    // modelled memory behind kWeightBase.
    rig.Run({0, 0, 1}, [&](H265Decoder&) {
        // With this fill, a header that was never written reads as type 0xEEEEEEEE and cannot pass
        // for the end record's type 0.
        std::memset(hal_fw_ptr(kWeightBase), 0xEE, kWeightSize);
        const uint32_t used = h265DecWriteExtradata(&sps, extras, enabled, kWeightBase, size, 0, 2);
        for (uint32_t offset = 0; offset < used;) {
            uint32_t header[4];
            std::memcpy(header, hal_fw_ptr(kWeightBase + offset), sizeof header);
            types.push_back(header[3]);
            // Word 0 is the record's size and the step to the next header. The end record has size
            // 0, so without this break the walk would stay on it forever.
            if (header[0] == 0) {
                break;
            }
            offset += header[0];
        }
    });
    return types;
}

TEST(H265OutputInfo, RecordsThatDoNotFitAreLeftOutAndTheEndRecordComesLast) {
    H265Sps sps = Sps(176, 144, 4);
    sps.aspect_ratio_info_present_flag = 1;
    sps.aspect_ratio_idc = 14; // no aspect record
    static H265PictureExtras extras{};
    extras.seiMask = H265_SEI_MASTERING_DISPLAY | H265_SEI_CONTENT_LIGHT_LEVEL | H265_SEI_COLOUR_REMAP;
    const uint32_t all = H265_EXTRADATA_MASTERING_DISPLAY | H265_EXTRADATA_CONTENT_LIGHT_LEVEL |
                         H265_EXTRADATA_COLOUR_REMAP | H265_EXTRADATA_ASPECT_RATIO |
                         H265_EXTRADATA_VIDEO_SIGNAL | H265_EXTRADATA_QP | H265_EXTRADATA_FRAME_RATE;
    // Seven kinds are asked for and five come out: idc 14 drops the aspect record and timingAbsent
    // 255 the frame rate.
    EXPECT_EQ(Records(sps, extras, all, kWeightSize),
              (std::vector<uint32_t>{0x15, 0x16, 0x18, 0x7F100006, 0xF, 0}));
    // 212 bytes: the colour remapping record (1,712) cannot fit, the smaller ones after it still do.
    EXPECT_EQ(Records(sps, extras, all, 212), (std::vector<uint32_t>{0x15, 0x16, 0x7F100006, 0xF, 0}));
    // 212 bytes are an exact fit, so one byte less loses the last record, 0xF. The end record
    // survives because its room is held back before the others are admitted.
    EXPECT_EQ(Records(sps, extras, all, 211), (std::vector<uint32_t>{0x15, 0x16, 0x7F100006, 0}));
    // Only the end record's room.
    EXPECT_EQ(Records(sps, extras, all, 24), (std::vector<uint32_t>{0}));
    // Both conditions that suppressed a record are now lifted, and the empty extras show that
    // these two records need nothing but the SPS.
    sps.aspect_ratio_idc = 1;
    sps.timingAbsent = 0, sps.vui_time_scale = 25, sps.vui_num_units_in_tick = 1;
    EXPECT_EQ(Records(sps, {}, H265_EXTRADATA_ASPECT_RATIO | H265_EXTRADATA_FRAME_RATE, kWeightSize),
              (std::vector<uint32_t>{7, 0x7F100002, 0}));
}

} // namespace

// H.265 frames programmed by the encoder's hardware layer from decisions the test fills in, run through
// the simulated encoder units of core 0 and checked with ffmpeg: the stream decodes to exactly the
// units' reconstruction (planar and PCM intra blocks, merge-skipped blocks, the deblocking filter
// between them), a PCM I picture without the filter to the input, and trace_headers reads every slice
// the stream processor wrote with the frame's type and QP.
#include <algorithm>
#include <cstdio>

#include "encoder_units_fixture.h"
#include "quarn_mem.h"
#include "quarn_venc_codec_h265.h"
#include "trace_reader.h"

namespace e2e {
namespace {

constexpr uint32_t kWidth = kUnitsWidth; // 176 x 144: coded as 192 x 160 in blocks of 32
constexpr uint32_t kHeight = kUnitsHeight;

struct HevcCase {
    const char* name;
    uint8_t qp;
    bool pcm = false;
    bool deblocking = true;
    uint32_t sliceCtbs = 0; // coding tree blocks per slice (0: one slice)
    bool sao = false;       // slice_sao_luma_flag and slice_sao_chroma_flag set (SAO not applied)
    bool constrainedIntra = false;
    bool strongSmoothing = true;
    bool acrossSlices = true;     // the deblocking filter crosses slice edges
    bool dependentSlices = false; // dependent_slice_segments_enabled_flag (every slice independent)
    uint32_t pcmChromaBits = 8;
    uint8_t pipelineMode =
        2; // 0 and 1: the stream processor codes the search unit's record in a job of its own
    uint32_t deblockOffset = 0; // deblocking offsets configured by the host (which the PPS leaves out)
    uint32_t tileColumns = 0;   // tiles of 3 x 2 coding tree blocks (0: none)
    uint32_t tileRows = 0;
    bool acrossTiles = true; // loop_filter_across_tiles_enabled_flag
};

void PrintTo(const HevcCase& c, std::ostream* os) {
    *os << c.name;
}

class EncoderUnitsHevc : public EncoderUnits, public ::testing::WithParamInterface<HevcCase> {
protected:
    // The reference picture sets of the frames (coded in their slice headers: the sequence has none),
    // in the firmware's own table as the reference layer would fill it.
    void UseReferenceSets(const std::vector<std::vector<int>>& sets) {
        VencSharedParam& p = Session()->param;
        if (p.stRps == nullptr) {
            p.stRps = static_cast<QuarnVencStRps*>(
                QuarnMem_Alloc(static_cast<uint32_t>(sizeof(QuarnVencStRps) * QUARN_VENC_RPS_CAPACITY)));
        }
        ASSERT_NE(p.stRps, nullptr);
        std::fill_n(p.stRps, QUARN_VENC_RPS_CAPACITY, QuarnVencStRps{});
        p.numStRps = 0;
        for (std::size_t i = 0; i < sets.size(); ++i) {
            QuarnVencStRps& rps = p.stRps[i];
            for (int delta : sets[i]) {
                const std::size_t k = rps.numNegative + rps.numPositive;
                rps.deltaPoc[k] = static_cast<int8_t>(delta);
                rps.used[k] = 1;
                ++(delta < 0 ? rps.numNegative : rps.numPositive);
            }
            rps.usedRefs = static_cast<uint8_t>(sets[i].size());
        }
    }

    // The session-level lists are built again from the changed tuning, as a configuration load would.
    void Rebuild() {
        VencSharedParam& p = Session()->param;
        for (int i = 0; i < 2; ++i) {
            p.cachedFrameListI[i] = p.cachedFrameCountI[i] = p.cachedFrameListP[i] = p.cachedFrameCountP[i] =
                0;
        }
        p.cachedFrameListOther = p.cachedFrameCountOther = p.staticPpList = p.staticPpCount = 0;
    }
};

TEST_P(EncoderUnitsHevc, FfmpegDecodesTheStreamToTheReconstruction) {
    const HevcCase c = GetParam();
    std::vector<venc::Property> properties = {{0x2006003, {30, 1}}};
    if (c.deblockOffset != 0) {
        properties.push_back({0x2005003, {3, c.deblockOffset, c.deblockOffset}});
    }
    Load(kWidth, kHeight, true, 0, properties, QUARN_CODEC_HEVC);
    VencSharedParam& p = Session()->param;
    ASSERT_EQ(p.pipelineMode, 2u);
    ASSERT_EQ(p.ctbSize, 32u);
    VencTuning& t = *p.tuning;
    t.pcmEnabled = c.pcm ? 1 : 0;
    t.pcmBitDepthLuma = 8;
    t.pcmBitDepthChroma = c.pcmChromaBits;
    t.loopFilterDisable = c.deblocking ? 0 : 1;
    p.loopFilterByte = static_cast<uint8_t>(t.loopFilterDisable);
    t.constrainedIntraPred = c.constrainedIntra ? 1 : 0;
    t.strongIntraSmoothing = c.strongSmoothing ? 1 : 0;
    t.deblockAcrossSlices = c.acrossSlices ? 1 : 0;
    t.dependentSliceSegmentsEnabled = c.dependentSlices ? 1 : 0;
    if (c.tileColumns != 0) {
        p.tilesEnable = 1;
        p.tileColumns = c.tileColumns;
        p.tileRows = c.tileRows;
        p.tileWidth = 96;
        p.tileHeight = 64;
        t.loopFilterAcrossTiles = c.acrossTiles ? 1 : 0;
    }
    if (c.pipelineMode != 2) {
        p.pipelineMode = c.pipelineMode;
        p.secondOutputSize = (p.bitstreamBufSize + 255) & ~255u;
    }
    Rebuild();
    p.maxNumReorder = 1; // the B picture is shown before the P picture coded ahead of it
    sliceMbs_ = c.sliceCtbs;
    // Coding order I0 P2 B1 (display order 0, 1, 2).
    FrameSpec frames[3] = {{0, c.qp, 1, 0, 0}, {1, c.qp, 1, 1, 2, 0}, {2, c.qp, 0, 2, 1, 0, 1}};
    const uint8_t nalTypes[3] = {19, 1, 0}; // IDR_W_RADL, TRAIL_R, TRAIL_N
    const std::vector<std::vector<int>> deltas = {{}, {-2}, {-1, 1}};
    UseReferenceSets(deltas);
    const uint32_t sources[3] = {0, 2, 1};
    std::vector<Coded> coded;
    std::vector<uint8_t> stream;
    for (int i = 0; i < 3; ++i) {
        VencFrameDecision& d = Session()->pWorker->decision;
        d.poc = static_cast<int32_t>(frames[i].pocLsb);
        d.nal_unit_type = nalTypes[i];
        d.temporal_id = 0;
        d.slice_tmvp = 0;
        d.slice_sao_luma = c.sao ? 1 : 0;
        d.slice_sao_chroma = c.sao ? 1 : 0;
        if (i != 0) {
            d.rps_index = static_cast<uint8_t>(i);
            d.num_neg_pics = static_cast<uint8_t>(
                std::count_if(deltas[i].begin(), deltas[i].end(), [](int v) { return v < 0; }));
        }
        coded.push_back(Encode(frames[i], sources[i], coded));
        stream.insert(stream.end(), coded.back().stream.begin(), coded.back().stream.end());
        const Coded& f = coded.back();
        EXPECT_EQ(uint64_t{f.counters[0]} + f.counters[1] + f.counters[2], f.counters[3]) << i;
        EXPECT_EQ(f.counters[3], 8 * f.stream.size()) << i;
        EXPECT_EQ(f.pcmMbs + f.skipMbs, (p.encWidth / 32) * (p.encHeight / 32)) << i;
    }
    ExpectNoModelErrors();
    // The job log: a search and a stream job a frame; in the two-job pipeline the stream job starts only
    // after the search job whose record it codes.
    const auto& jobs = core0.encoder_jobs();
    ASSERT_EQ(jobs.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& search = jobs[2 * i];
        const auto& written = jobs[2 * i + 1];
        ASSERT_EQ(search.kind, codecsim::EncoderUnitJob::Kind::Search);
        ASSERT_EQ(written.kind, codecsim::EncoderUnitJob::Kind::Stream);
        EXPECT_EQ(written.qp, c.qp);
        EXPECT_EQ(written.bits, coded[i].counters[3]);
        EXPECT_EQ(c.pipelineMode != 2, written.start >= search.done) << i;
    }
    if (c.pcm && !c.deblocking && c.pcmChromaBits == 8) {
        EXPECT_EQ(coded[0].recon, Planar(frames_[0], kWidth, kHeight)) << "an all-PCM picture is the input";
    }
    if (c.pcm) {
        EXPECT_GT(coded[1].skipMbs, 0u) << "the P picture predicts from the PCM I picture";
        EXPECT_GT(coded[1].pcmMbs, 0u) << "and codes the moving parts intra";
        EXPECT_GT(coded[2].skipMbs, 0u);
    }
    const std::string name = std::string("hevc-gop-") + c.name;
    const std::string path = WriteFile(name + ".h265", stream);
    const auto decoded = FrameMd5("-f hevc", path);
    const auto expected = ReconstructionMd5(name, coded, {0, 2, 1}); // display order I0, B1, P2
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(decoded, expected);
    const auto trace = codecstreams::TraceHeaders(path);
    ASSERT_TRUE(trace.has_value());
    std::vector<int64_t> sliceTypes, qps, addresses;
    int64_t initQp = 26;
    for (const auto& unit : trace->units) {
        if (unit.title.find("Picture Parameter Set") != std::string::npos) {
            initQp = 26 + unit.value("init_qp_minus26").value_or(0);
            EXPECT_EQ(unit.value("tiles_enabled_flag"), std::optional<int64_t>(c.tileColumns != 0 ? 1 : 0));
        } else if (unit.title.find("Slice Segment Header") != std::string::npos ||
                   unit.title.find("Slice Segment Layer") != std::string::npos) {
            sliceTypes.push_back(unit.value("slice_type").value_or(-1));
            qps.push_back(initQp + unit.value("slice_qp_delta").value_or(-100));
            addresses.push_back(unit.value("slice_segment_address").value_or(0));
        }
    }
    // The slices of a picture: within each tile (row by row of tiles) a slice every sliceCtbs blocks of the
    // tile's raster order, each addressed by its first block in the picture's raster order.
    const uint32_t wide = p.encWidth / 32, high = p.encHeight / 32;
    std::vector<int64_t> pictureAddresses;
    const uint32_t tileCols = c.tileColumns != 0 ? c.tileColumns : 1,
                   tileRows = c.tileRows != 0 ? c.tileRows : 1;
    for (uint32_t tr = 0; tr < tileRows; ++tr) {
        for (uint32_t tc = 0; tc < tileCols; ++tc) {
            const uint32_t x0 = tc * 3, x1 = tc + 1 == tileCols ? wide : x0 + 3;
            const uint32_t y0 = tr * 2, y1 = tr + 1 == tileRows ? high : y0 + 2;
            const uint32_t x0All = tileCols == 1 ? 0 : x0, x1All = tileCols == 1 ? wide : x1;
            const uint32_t y0All = tileRows == 1 ? 0 : y0, y1All = tileRows == 1 ? high : y1;
            uint32_t n = 0;
            for (uint32_t y = y0All; y < y1All; ++y) {
                for (uint32_t x = x0All; x < x1All; ++x, ++n) {
                    if (n == 0 || (c.sliceCtbs != 0 && n % c.sliceCtbs == 0)) {
                        pictureAddresses.push_back(y * wide + x);
                    }
                }
            }
        }
    }
    const std::size_t slices = pictureAddresses.size();
    std::vector<int64_t> expectedTypes, expectedAddresses;
    for (int64_t type : {2, 1, 0}) { // I, P, B
        expectedTypes.insert(expectedTypes.end(), slices, type);
        expectedAddresses.insert(expectedAddresses.end(), pictureAddresses.begin(), pictureAddresses.end());
    }
    EXPECT_EQ(sliceTypes, expectedTypes);
    EXPECT_EQ(qps, std::vector<int64_t>(3 * slices, c.qp));
    EXPECT_EQ(addresses, expectedAddresses);
    EXPECT_EQ(coded[0].slices, slices);
}

INSTANTIATE_TEST_SUITE_P(
    Tools, EncoderUnitsHevc,
    ::testing::Values(
        HevcCase{"planar", 30}, HevcCase{"planar_qp45_no_smoothing", 45, false, true, 0, false, false, false},
        HevcCase{"pcm", 30, true}, HevcCase{"pcm_without_deblocking", 32, true, false},
        HevcCase{"slices_of_7", 30, false, true, 7}, HevcCase{"sao_coded_off", 28, false, true, 0, true},
        HevcCase{"constrained_intra_pcm_slices", 34, true, false, 9, false, true},
        HevcCase{"pcm_slices_filtered_apart", 30, true, true, 5, true, false, true, false},
        HevcCase{"dependent_slices_enabled", 29, true, true, 11, false, false, true, true, true},
        HevcCase{"pcm_chroma_of_5_bits", 30, true, false, 0, false, false, true, true, false, 5},
        HevcCase{"pcm_slices_in_two_jobs_mode1", 30, true, true, 7, true, false, true, true, false, 8, 1},
        HevcCase{"pcm_chroma_of_6_bits_mode0", 31, true, false, 0, false, false, true, true, false, 6, 0},
        HevcCase{"deblocking_offsets_the_pps_leaves_out", 34, true, true, 0, false, false, true, true, false,
                 8, 2, 4},
        // 192 x 160 in tiles of 3 x 2 blocks: a 2 x 3 grid, the last row one block high.
        HevcCase{"tiles_2x3", 30, false, true, 0, false, false, true, true, false, 8, 2, 0, 2, 3},
        HevcCase{"pcm_tiles_filtered_apart_mode1", 32, true, true, 0, false, false, true, true, false, 8, 1,
                 0, 2, 3, false},
        HevcCase{"tiles_and_slices_of_4", 30, true, true, 4, false, false, true, true, false, 8, 2, 0, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e

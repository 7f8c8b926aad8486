// Image (HEIC) frames through the simulated units of core 0: the hardware layer programs every pass of
// an image into one list and starts the passes one by one; the units downscale the picture into its
// layers, search each layer with zero motion and code the full picture, writing the areas the passes'
// descriptors point at. No bitstream is written and no tool reads the areas, so the order of the passes,
// their sizes and the areas are checked on the units' job log.
#include <algorithm>
#include <functional>

#include "encoder_units_fixture.h"

namespace e2e {
namespace {

using Kind = codecsim::EncoderUnitJob::Kind;

constexpr uint32_t kImageWidth = 640; // smaller images are coded in one pass
constexpr uint32_t kImageHeight = 480;

class EncoderUnitsImage : public EncoderUnits {
protected:
    // Loads an image session (profile: 1 gives image mode 2, 2 image mode 3) and puts core 0's units in
    // encode mode with the units' completions polled.
    void LoadImage(uint32_t profile) {
        width_ = kImageWidth;
        height_ = kImageHeight;
        OpenEncoder(QUARN_CODEC_HEIC);
        ASSERT_TRUE(SetProperties({{0x1001, {1, kImageWidth, kImageHeight}},
                                   {0x1001, {2, kImageWidth, kImageHeight}},
                                   {0x1005, {profile, 1}}})
                        .empty());
        RegisterScratch();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        savedPsr_ = hal_psr_get();
        hal_psr_set(savedPsr_ | HAL_PSR_IRQ_MASK);
        for (uint32_t mode : {0xE00E00B4u, 0xE00E00B8u, 0xE00E00BCu}) {
            hal_reg_write(mode, 1);
        }
    }

    // Lays the source frame into an input buffer of the session's layout; its address. The buffer is as
    // large as the 0xFFFF00-byte window through which a pass reads its reference.
    uint32_t LayInput(const std::vector<uint8_t>& nv12) {
        const VencSharedParam& p = Session()->param;
        const uint32_t input = Alloc(std::max((p.inputYuvSize + 255) & ~255u, 0x1000000u));
        const FrameLayout layout = {p.lumaOffset,   p.plane0Stride, p.plane0Height,
                                    p.chromaOffset, p.plane1Stride, p.plane1Height};
        codecsim::LayFrame(hostBuffers, input, layout, RawFormat::Nv12, width_, height_, nv12);
        return input;
    }

    // Programs an image of the given type and runs its passes as the VPPSG does: each pass started, its
    // completion awaited (pre-processing in downscaling passes, the search engine otherwise), and the
    // pass mode ended after the last one; afterPass sees each pass done. The task.
    VencFrameTask RunImage(uint8_t type, uint32_t input, uint32_t previous,
                           const std::function<void(uint32_t pass)>& afterPass = {}) {
        QuarnVencSession* s = Session();
        VencSharedParam& p = s->param;
        VencFrameDecision& d = s->pWorker->decision;
        d = VencFrameDecision{};
        input_ = VencInputFrame{};
        input_.inputAddr = input;
        d.frame_type = type;
        d.slice_qp = 30;
        d.num_ref_idx_l0 = type == 0 ? 0 : 1;
        d.inputDesc = &input_;
        // The pyramid layers go into the reconstruction buffer (the largest is a sixteenth of the input).
        d.reconAddr = Alloc(std::max(p.recon9SizeA, p.inputYuvSize));
        d.refAddr0 = previous;
        d.win_p2b8_addr = Alloc(p.win_p2b8_size);
        d.qpTable = Alloc(256);
        p.hwCycleBudget = 540;
        QuarnVencHalProgramMultiPass(s, &d, &p);
        VencFrameTask task{};
        task.head.lead.frameType = type;
        task.dynListA = d.dynListA;
        std::copy(std::begin(d.passEnd), std::end(d.passEnd), std::begin(task.passEnd));
        task.passCount = d.passCount;
        task.bitstreamAddr = Alloc(p.bitstreamBufSize);
        for (task.passIndex = 0; task.passIndex < task.passCount; ++task.passIndex) {
            uint32_t count = 0;
            const uint8_t* schedule = QuarnVencHalGetPassTable(p.imageMode, type, &count);
            const bool search = schedule[task.passIndex] >= 3;
            QuarnVencHalStartMePass(&p, &task, nullptr, 0);
            const uint32_t done = search ? 0xE0001568 : 0xE0002038;
            for (int i = 0; i < 1000000 && (hal_reg_read(done) & 1u) == 0; ++i) {
                hal_relax();
            }
            EXPECT_EQ(hal_reg_read(done) & 1u, 1u) << "pass " << task.passIndex;
            for (const auto& [offset, bits] : {std::pair{0x203Cu, 1u}, {0x156Cu, 0x103u}, {0x28A4u, 1u}}) {
                hal_reg_write(0xE0000000 + offset, bits);
            }
            if (afterPass) {
                afterPass(task.passIndex);
            }
        }
        hal_reg_write(0xE0000008, 0);
        return task;
    }

    // The image session of the profile with two source frames laid into inputs: the previous image's
    // and the current one's.
    struct Images {
        std::vector<std::vector<uint8_t>> frames;
        uint32_t previous = 0;
        uint32_t input = 0;
    };
    Images LoadImages(uint32_t profile) {
        LoadImage(profile);
        Images images;
        images.frames = SourceFrames(kImageWidth, kImageHeight, 2);
        EXPECT_EQ(images.frames.size(), 2u);
        if (images.frames.size() == 2) {
            images.previous = LayInput(images.frames[0]);
            images.input = LayInput(images.frames[1]);
        }
        core0.clear_runs();
        return images;
    }

    static uint32_t Word(const std::vector<uint8_t>& bytes, std::size_t at) {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
               static_cast<uint32_t>(bytes[at + 3]) << 24;
    }
};

// Image mode 2, an inter image: two downscaling passes make layers 1 to 3 (a quarter, an eighth and a
// sixteenth of the picture, each decimated from the source), three search passes cover layers 3, 2 and 1
// in 16-pixel blocks, and the coding pass covers the full picture in 32-pixel blocks and writes one
// 80-byte entry a block into the output area at the bitstream buffer (within the image area's offset);
// an intra image has the two downscaling passes only.
TEST_F(EncoderUnitsImage, AnInterImagesPassesDownscaleSearchAndCodeIntoTheImageArea) {
    const Images images = LoadImages(1);
    ASSERT_EQ(images.frames.size(), 2u);
    const auto& frames = images.frames;
    const uint32_t previous = images.previous, input = images.input;
    const VencSharedParam& p = Session()->param;
    ASSERT_EQ(p.imageMode, 2);
    // Layer 1 as the first pass leaves it: the source's samples at every fourth row and column (its
    // stride 128-aligned).
    std::vector<uint8_t> layer1;
    const VencFrameTask task = RunImage(1, input, previous, [&](uint32_t pass) {
        if (pass == 0) {
            layer1 = hostBuffers.read(Session()->pWorker->decision.reconAddr, 256 * 120);
        }
    });
    ExpectNoModelErrors();
    const auto& jobs = core0.encoder_jobs();
    std::vector<Kind> kinds;
    for (const auto& job : jobs) {
        kinds.push_back(job.kind);
    }
    ASSERT_EQ(kinds, (std::vector<Kind>{Kind::DownscalePass, Kind::DownscalePass, Kind::SearchPass,
                                        Kind::SearchPass, Kind::SearchPass, Kind::CodingPass}));
    // Downscaling: the picture to a quarter (160 x 120), then a 160 x 120 source to a sixteenth (40 x 30)
    // and an eighth (80 x 60) of the picture.
    EXPECT_EQ(std::pair(jobs[0].sourceWidth, jobs[0].sourceHeight), std::pair(640u, 480u));
    EXPECT_EQ(std::pair(jobs[0].codedWidth, jobs[0].codedHeight), std::pair(160u, 120u));
    ASSERT_EQ(jobs[0].areas.size(), 1u);
    EXPECT_EQ(jobs[0].areas[0].address, Session()->pWorker->decision.reconAddr);
    EXPECT_EQ(jobs[0].input, input + p.lumaOffset);
    ASSERT_EQ(layer1.size(), 256u * 120u);
    for (uint32_t y = 0; y < 120; y += 17) {
        for (uint32_t x = 0; x < 160; x += 13) {
            ASSERT_EQ(layer1[y * 256 + x], frames[1][(4 * y) * kImageWidth + 4 * x]) << x << "," << y;
        }
    }
    EXPECT_EQ(std::pair(jobs[1].sourceWidth, jobs[1].sourceHeight), std::pair(160u, 120u));
    EXPECT_EQ(std::pair(jobs[1].codedWidth, jobs[1].codedHeight), std::pair(40u, 30u));
    ASSERT_EQ(jobs[1].areas.size(), 2u);
    EXPECT_EQ(jobs[1].areas[1].address, jobs[1].areas[0].address + p.pyramidSize[2]);
    // Search passes: the layers' sizes rounded up to 16, an 8-byte zero-motion entry a block.
    const std::pair<uint32_t, uint32_t> searched[3] = {{48, 32}, {80, 64}, {160, 128}};
    for (int i = 0; i < 3; ++i) {
        const auto& job = jobs[2 + static_cast<std::size_t>(i)];
        SCOPED_TRACE(job.to_string());
        EXPECT_EQ(std::pair(job.codedWidth, job.codedHeight), searched[i]);
        EXPECT_EQ(job.slice, codecsim::SliceKind::P);
        EXPECT_EQ(job.qp, 30);
        EXPECT_EQ(job.references[0], previous);
        ASSERT_EQ(job.areas.size(), 1u);
        EXPECT_EQ(job.areas[0].bytes, searched[i].first / 16 * (searched[i].second / 16) * 8);
    }
    // The coding pass: 20 x 15 blocks of 32, into port 2 buffer 7 at the bitstream buffer.
    const auto& coding = jobs[5];
    EXPECT_EQ(coding.codec, 9u);
    EXPECT_EQ(std::pair(coding.codedWidth, coding.codedHeight), std::pair(640u, 480u));
    ASSERT_EQ(coding.areas.size(), 1u);
    EXPECT_EQ(coding.areas[0].address, task.bitstreamAddr);
    EXPECT_EQ(coding.areas[0].bytes, 20u * 15u * 80u);
    EXPECT_LE(coding.areas[0].bytes, p.imageAreaOffset);
    const std::vector<uint8_t> area = hostBuffers.read(task.bitstreamAddr, coding.areas[0].bytes);
    EXPECT_EQ(Word(area, 80 * 21), 32u | 32u << 16) << "block (1, 1)";
    EXPECT_EQ(Word(area, 80 * 21 + 12), 1024u);

    core0.clear_runs();
    (void)RunImage(0, input, 0);
    ExpectNoModelErrors();
    kinds.clear();
    for (const auto& job : core0.encoder_jobs()) {
        kinds.push_back(job.kind);
    }
    EXPECT_EQ(kinds, (std::vector<Kind>{Kind::DownscalePass, Kind::DownscalePass})) << "an intra image";
}

// Image mode 3 runs the search and coding passes twice, the second time with the pictures exchanged:
// the layer-1 search passes write their motion into the two search areas after the first and the second
// output area, and the coding passes read them and write the output areas at the bitstream buffer and
// after the first search area.
TEST_F(EncoderUnitsImage, ImageMode3RunsTheSearchAndCodingPassesTwiceIntoItsFourAreas) {
    const Images images = LoadImages(2);
    ASSERT_EQ(images.frames.size(), 2u);
    const uint32_t previous = images.previous, input = images.input;
    const VencSharedParam& p = Session()->param;
    ASSERT_EQ(p.imageMode, 3);
    const VencFrameTask task = RunImage(1, input, previous);
    ExpectNoModelErrors();
    const auto& jobs = core0.encoder_jobs();
    ASSERT_EQ(jobs.size(), 10u);
    const uint32_t b = task.bitstreamAddr, o = p.imageAreaOffset, s = p.imageAreaSize;
    struct Expected {
        std::size_t job;
        Kind kind;
        uint32_t address;
        uint32_t input; // the picture searched (exchanged in passes 7 to 10)
    };
    for (const Expected& e : {Expected{4, Kind::SearchPass, b + o, input},
                              {5, Kind::CodingPass, b, input},
                              {8, Kind::SearchPass, b + 2 * o + s, previous},
                              {9, Kind::CodingPass, b + o + s, previous}}) {
        const auto& job = jobs[e.job];
        SCOPED_TRACE(job.to_string());
        EXPECT_EQ(job.kind, e.kind);
        EXPECT_EQ(job.input, e.input + p.lumaOffset);
        ASSERT_EQ(job.areas.size(), 1u);
        EXPECT_EQ(job.areas[0].address, e.address);
        EXPECT_LE(job.areas[0].bytes, e.kind == Kind::SearchPass ? s : o);
    }
}

} // namespace
} // namespace e2e

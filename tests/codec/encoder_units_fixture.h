// A loaded H.264 encode session of core 0 whose frames a test programs through the encoder's hardware
// layer from decisions it fills in, and runs through the simulated encoder units (pre-processing and
// search unit, stream processor) with the units' completions polled. Source frames are ffmpeg's test
// source, made at set-up and cached in the build folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "encoder_session_fixture.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_venc_hal.h"
#include "raw_frames.h"
#include "stream_cache.h"

namespace e2e {

using codecsim::FrameLayout;
using codecsim::RawFormat;

inline constexpr uint32_t kUnitsWidth = 176;
inline constexpr uint32_t kUnitsHeight = 144;

// Frames of ffmpeg's test source (NV12), cached in the build folder.
inline std::vector<std::vector<uint8_t>> SourceFrames(uint32_t width, uint32_t height, uint32_t count) {
    const std::string dims = std::to_string(width) + "x" + std::to_string(height);
    const auto file =
        codecstreams::CachedStream("encoder-units-testsrc2-" + dims + "-" + std::to_string(count) + ".nv12",
                                   "-f lavfi -i testsrc2=size=" + dims + ":rate=25 -frames:v " +
                                       std::to_string(count) + " -pix_fmt nv12 -f rawvideo");
    if (!file) {
        ADD_FAILURE() << "ffmpeg made no test source of " << dims;
        return {};
    }
    const std::vector<uint8_t> all = codecstreams::ReadBytes(*file);
    const uint32_t size = codecsim::PackedFrameSize(RawFormat::Nv12, width, height);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t i = 0; i + 1 <= all.size() / size; ++i) {
        frames.emplace_back(all.begin() + i * size, all.begin() + (i + 1) * size);
    }
    return frames;
}

// NV12 of width x height (packed) to planar 4:2:0.
inline std::vector<uint8_t> Planar(const std::vector<uint8_t>& nv12, uint32_t width, uint32_t height) {
    std::vector<uint8_t> out(nv12.begin(), nv12.begin() + width * height);
    const uint8_t* uv = nv12.data() + width * height;
    for (int plane = 0; plane < 2; ++plane) {
        for (uint32_t i = 0; i < width * height / 4; ++i) {
            out.push_back(uv[2 * i + plane]);
        }
    }
    return out;
}

// The frame MD5s ffmpeg reports for a file (decoded with the given input options).
inline std::vector<std::string> FrameMd5(const std::string& inputOptions, const std::string& path) {
    const auto output = codecstreams::Capture("ffmpeg -nostdin -hide_banner -loglevel error " + inputOptions +
                                              " -i " + path + " -pix_fmt yuv420p -f framemd5 -");
    std::vector<std::string> md5s;
    if (!output) {
        return md5s;
    }
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        md5s.push_back(line.substr(line.rfind(',') + 1));
    }
    return md5s;
}

inline std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    return codecstreams::WrittenFile("encoder-units-" + name, bytes);
}

// One frame for the units: the decision fields a test chooses.
struct FrameSpec {
    uint8_t type; // 0 I, 1 P, 2 B
    uint8_t qp;
    uint8_t isRef;
    uint32_t frameNum;
    uint32_t pocLsb;
    int ref0 = -1; // index of the reconstruction used as list-0 and list-1 references
    int ref1 = -1;
    uint8_t extraHeaders = 0; // header_flags beyond the parameter sets of an I frame (AUD, SEI)
};

struct Coded {
    std::vector<uint8_t> stream;
    std::vector<uint8_t> recon; // planar 4:2:0, visible size
    uint32_t reconAddr = 0;
    uint32_t counters[4] = {}; // 0x0D80, 0x0D84, 0x0D88, 0x0D90
    uint32_t slices = 0;
    uint32_t stats = 0; // statistics buffer
    uint32_t pcmMbs = 0, skipMbs = 0;
};

class EncoderUnits : public EncoderSessionTest {
protected:
    ~EncoderUnits() override { hal_psr_set(savedPsr_); }

    // properties: set after the configuration, before the load (by default an intra period with P and B
    // frames).
    void Load(uint32_t width, uint32_t height, bool cabac, uint32_t cabacInitIdc = 0,
              const std::vector<venc::Property>& properties = {{0x2006003, {30, 1}}},
              uint32_t codec = QUARN_CODEC_H264) {
        width_ = width;
        height_ = height;
        OpenEncoder(codec);
        Configure(width, height);
        ASSERT_TRUE(SetProperties(properties).empty());
        RegisterScratch();
        ASSERT_EQ(Lifecycle(venc::CMD_LOAD_RESOURCES), std::vector<Words>{Status(venc::MSG_LOAD, 0)});
        QuarnVencSession* s = Session();
        ASSERT_NE(s, nullptr);
        ASSERT_NE(s->pWorker, nullptr);
        VencSharedParam& p = s->param;
        if (codec == QUARN_CODEC_H264) {
            p.profile = cabac ? 77 : 66;
            p.cabacEnable = cabac ? 1 : 0;
            p.cabacModel = static_cast<uint8_t>(cabacInitIdc);
        }
        // From here the test thread programs the units: the firmware stays in its idle loop with
        // interrupts masked, and the units' completions are polled.
        savedPsr_ = hal_psr_get();
        hal_psr_set(savedPsr_ | HAL_PSR_IRQ_MASK);
        for (uint32_t mode : {0xE00E00B4u, 0xE00E00B8u, 0xE00E00BCu}) {
            hal_reg_write(mode, 1);
        }
    }

    uint32_t Alloc(uint32_t bytes) { return hostBuffers.allocate(bytes); }

    // Codes the next frames in another pipeline mode (2: one job does everything; 0 and 1: a stream job
    // of its own, with a second output for the record in mode 1) and entropy mode: the cached lists are
    // built again, as a configuration load would have them.
    void Reconfigure(uint8_t pipelineMode, bool cabac) {
        VencSharedParam& p = Session()->param;
        p.pipelineMode = pipelineMode;
        p.secondOutputSize = pipelineMode == 2 ? 0 : (p.bitstreamBufSize + 255) & ~255u;
        p.profile = cabac ? 77 : 66;
        p.cabacEnable = cabac ? 1 : 0;
        for (int i = 0; i < 2; ++i) {
            p.cachedFrameListI[i] = p.cachedFrameCountI[i] = p.cachedFrameListP[i] = p.cachedFrameCountP[i] =
                0;
        }
        p.cachedFrameListOther = p.cachedFrameCountOther = p.staticPpList = p.staticPpCount = 0;
    }

    // The host buffers of one frame: its input, reconstruction, statistics, QP table and bitstream.
    struct FrameBuffers {
        uint32_t input = 0;
        uint32_t recon = 0;
        uint32_t stats = 0;
        uint32_t qpTable = 0;
        uint32_t bitstream = 0;
    };
    // Each is as large as the window the hardware layer describes for it: its size rounded up to 256.
    FrameBuffers AllocFrameBuffers() {
        const VencSharedParam& p = Session()->param;
        const auto window = [this](uint32_t bytes) { return Alloc((bytes + 255) & ~255u); };
        return {window(p.inputYuvSize), window(p.recon9SizeA), window(p.win_p2b8_size), window(256),
                window(p.bitstreamBufSize)};
    }

    // Codes frame sourceIndex of the source frames into buffers of its own.
    Coded Encode(const FrameSpec& f, uint32_t sourceIndex, const std::vector<Coded>& earlier) {
        if (frames_.empty()) {
            frames_ = SourceFrames(width_, height_, 3);
        }
        EXPECT_LT(sourceIndex, frames_.size());
        if (sourceIndex >= frames_.size()) {
            return {};
        }
        const uint32_t ref0 = f.ref0 >= 0 ? earlier[static_cast<std::size_t>(f.ref0)].reconAddr : 0;
        const uint32_t ref1 = f.ref1 >= 0 ? earlier[static_cast<std::size_t>(f.ref1)].reconAddr : 0;
        return Encode(f, frames_[sourceIndex], AllocFrameBuffers(), ref0, ref1);
    }

    // Codes an NV12 frame into the buffers given, predicting from the reconstructions at ref0 and ref1.
    Coded Encode(const FrameSpec& f, const std::vector<uint8_t>& source, const FrameBuffers& buffers,
                 uint32_t ref0, uint32_t ref1) {
        VencFrameTask task = StartFrame(f, source, buffers, ref0, ref1, core_);
        if (Session()->param.pipelineMode != 2) {
            for (int i = 0; i < 1000000 && (hal_reg_read(CoreReg(0x1568)) & 1u) == 0; ++i) {
                hal_relax();
            }
            StartStreamJob(task, f.type);
        }
        // Completion: the stream processor's done bit.
        for (int i = 0; i < 1000000 && (hal_reg_read(CoreReg(0xDE0)) & 1u) == 0; ++i) {
            hal_relax();
        }
        EXPECT_EQ(hal_reg_read(CoreReg(0xDE0)) & 7u, expectedDone_);
        EXPECT_EQ(hal_reg_read(CoreReg(0x2038)) & 1u, 1u);
        EXPECT_EQ(hal_reg_read(CoreReg(0x1568)) & 1u, 1u);
        return Collect(buffers, task.bitstreamAddr);
    }

    // The address of a register of the core the fixture codes on.
    uint32_t CoreReg(uint32_t offset) const { return 0xE0000000u + core_ * 0x8000u + offset; }

    // Programs a frame and starts its search job on core (in pipeline mode 2 the stream job with it) with
    // the start flags given (the pair flags of QuarnVencHalStartVpp); the task.
    VencFrameTask StartFrame(const FrameSpec& f, const std::vector<uint8_t>& source,
                             const FrameBuffers& buffers, uint32_t ref0, uint32_t ref1, uint32_t core,
                             uint32_t flags = 0) {
        QuarnVencSession* s = Session();
        VencSharedParam& p = s->param;
        VencFrameDecision& d = s->pWorker->decision;
        // The input frame, laid out as the host gives it.
        const FrameLayout layout = {p.lumaOffset,   p.plane0Stride, p.plane0Height,
                                    p.chromaOffset, p.plane1Stride, p.plane1Height};
        const uint32_t input = buffers.input;
        codecsim::LayFrame(hostBuffers, input, layout, RawFormat::Nv12, width_, height_, source);
        input_ = VencInputFrame{};
        input_.inputAddr = input;
        const uint32_t qpTable = buffers.qpTable;
        d.frame_type = f.type;
        d.idr = f.type == 0 ? 1 : 0;
        d.is_ref = f.isRef;
        d.slice_qp = f.qp;
        d.num_ref_idx_active = 1;
        d.num_ref_idx_l0 = f.type == 0 ? 0 : 1;
        d.num_ref_idx_l1 = f.type == 2 ? 1 : 0;
        d.frame_num = f.frameNum;
        d.poc_lsb = f.pocLsb;
        d.header_flags = static_cast<uint8_t>((f.type == 0 ? QUARN_VENC_HDR_PARAM_SETS : 0) | f.extraHeaders);
        d.inputDesc = &input_;
        d.reconAddr = buffers.recon;
        d.refAddr0 = ref0;
        d.refAddr1 = ref1;
        d.win_p2b8_addr = buffers.stats;
        d.qpTable = qpTable;
        if (sliceMbs_ != 0) { // slices of a fixed number of macroblocks
            p.sliceModeLive = 1;
            d.reg1c50_source = static_cast<int32_t>(sliceMbs_);
        }
        // The two-job pipeline (modes 0 and 1): the search unit's record goes into a second output (mode
        // 1) or the bitstream buffer itself (mode 0), and a stream job of its own codes it.
        QuarnVencHalProgramFrame(s, &d, &p);
        EXPECT_TRUE(QuarnVencHalProgramPreproc(s, &d, &p));
        VencFrameTask task{};
        task.head.lead.frameType = f.type;
        task.head.lead.qp = f.qp;
        task.cachedList = d.cachedList;
        task.dynListA = d.dynListA;
        task.ppList = d.ppList;
        task.hdrCmd = d.hdrCmd;
        task.qpTable = qpTable;
        task.sliceStartOffset = d.sliceStartOffset;
        task.bitstreamAddr = buffers.bitstream;
        if (p.pipelineMode == 1) {
            task.secondOutputAddr = Alloc(p.secondOutputSize);
            task.secondOutputUsed = 1;
        }
        QuarnVencHalWriteCmdList(&p, &task, core);
        QuarnVencHalStartVpp(&p, &task, nullptr, core, flags);
        return task;
    }

    // Starts the stream job of a frame whose search job ran (pipeline modes 0 and 1).
    void StartStreamJob(const VencFrameTask& task, uint8_t type) {
        VencVspTask vsp{};
        vsp.head.lead.frameType = type;
        vsp.ppList = task.ppList;
        vsp.hdrCmd = task.hdrCmd;
        vsp.secondOutputAddr = task.secondOutputAddr;
        vsp.bitstreamAddr = task.bitstreamAddr;
        QuarnVencHalStartVsp(&Session()->param, &vsp, core_);
    }

    // Clears the units' completions and the watchdog of the fixture's core, and reads what a frame left:
    // the counters, the statistics words, the stream and the reconstruction.
    Coded Collect(const FrameBuffers& buffers, uint32_t bitstream) {
        const VencSharedParam& p = Session()->param;
        for (const auto& [offset, bits] :
             {std::pair{0xDE4u, 7u}, {0x203Cu, 1u}, {0x156Cu, 0x103u}, {0x28A4u, 1u}}) {
            hal_reg_write(CoreReg(offset), bits);
        }
        hal_reg_write(CoreReg(0x18), 0); // the watchdogs
        hal_reg_write(CoreReg(0x1C), 0);
        Coded out;
        out.reconAddr = buffers.recon;
        out.stats = buffers.stats;
        const uint32_t offsets[4] = {0x0D80, 0x0D84, 0x0D88, 0x0D90};
        for (int i = 0; i < 4; ++i) {
            out.counters[i] = hal_reg_read(CoreReg(offsets[i]));
        }
        out.slices = hal_reg_read(CoreReg(0xDA4));
        out.pcmMbs = hal_reg_read(CoreReg(0x1500));
        out.skipMbs = hal_reg_read(CoreReg(0x1504));
        out.stream = hostBuffers.read(bitstream, hal_reg_read(CoreReg(0xDAC)));
        const uint32_t codedW = p.encWidth, codedH = p.encHeight;
        const FrameLayout reconLayout = {0, codedW, codedH, p.reconLumaSize, codedW, codedH / 2};
        const auto nv12 =
            codecsim::ReadFrame(hostBuffers, out.reconAddr, reconLayout, RawFormat::Nv12, width_, height_);
        out.recon = Planar(nv12, width_, height_);
        return out;
    }

    // The frame MD5s ffmpeg reports for the units' reconstructions of coded frames, in the given order.
    std::vector<std::string> ReconstructionMd5(const std::string& name, const std::vector<Coded>& coded,
                                               const std::vector<int>& order) {
        std::vector<uint8_t> recon;
        for (int i : order) {
            const Coded& f = coded[static_cast<std::size_t>(i)];
            recon.insert(recon.end(), f.recon.begin(), f.recon.end());
        }
        return FrameMd5("-f rawvideo -pix_fmt yuv420p -s " + std::to_string(width_) + "x" +
                            std::to_string(height_),
                        WriteFile(name + ".yuv", recon));
    }

    void ExpectNoModelErrors() {
        for (const auto& v : hardware_violations()) {
            ADD_FAILURE() << v.line();
        }
    }

    uint32_t width_ = 0, height_ = 0;
    uint32_t sliceMbs_ = 0;     // macroblocks per slice (0: one slice a picture)
    uint32_t expectedDone_ = 1; // 0xDE0 bits 0-2 at the end of a frame: done, and 4 on overflow
    uint32_t core_ = 0;         // the core Encode codes on
    uint32_t savedPsr_ = hal_psr_get();
    VencInputFrame input_{};
    std::vector<std::vector<uint8_t>> frames_;
};

} // namespace e2e

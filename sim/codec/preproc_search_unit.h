// The encoder's pre-processing and search unit of a video core (encode mode, 0xBC = 1 in the power and
// reset block), as two starts of one unit:
//   pre-processing, started by 1 written to 0x2800: reads the input picture through port 6 buffers 6
//     (luma) and 7 (interleaved chroma), of size 0x3830 (width | height << 16) with strides 0x3860
//     (luma | chroma << 16), and widens it to the coded size 0x3834 by replicating the last column and
//     row; completes with 0x2038 bit 0 and 0x28A0 bit 0.
//   search, started by 1 written to 0x1404: decides and reconstructs every block with the slice-data
//     coder (h264_slice_coder.h) from the registers (kind 0x0C00 bits 6-7 with 0x38D0 bit 0, QP 0x1C24,
//     deblocking 0x2000 and 0x2004, macroblocks per slice 0x1414 bits 16-31), the references of port 6
//     buffers 14 and 15 (luma through buffer 10, chroma through 11, sub-field 1 for the second), writes
//     the reconstruction through port 6 buffers 0 and 1, the statistics through port 2 buffer 8 and the
//     statistics registers, and completes with 0x1568 bit 0 and 0x2038 bit 0. When the stream processor
//     of the core was handed a slice command for this job (pipeline mode 2), it hands it the job; in
//     pipeline modes 0 and 1 (0x0C00 bit 30 clear) it writes the intermediate record
//     (encoder_job_record.h) through port 2 buffer 11 instead.
// Pictures are 8-bit 4:2:0, read and written linearly (the compression flags are not modelled); the
// reconstruction and references are a luma plane of the coded width and an interleaved chroma plane.
// Each start takes a time per 16 x 16 block on the virtual clock.
#pragma once

#include <memory>
#include <optional>

#include "encoder_descriptors.h"
#include "encoder_job.h"
#include "encoder_picture.h"
#include "encoder_unit_jobs.h"
#include "engine_unit.h"
#include "h264_slice_coder.h"
#include "h265_slice_coder.h"

namespace codecsim {

class StreamProcessor;

class PreprocUnit : public EngineUnit {
public:
    static constexpr uint32_t START = 0x2800;
    static constexpr uint64_t BLOCK_TIME_NS = 20;

    PreprocUnit(Machine& machine, CoreRegisterBlock& core);

    // The input picture of the last pre-processing run (coded size), if it could be read.
    const std::optional<Picture420>& input() const { return input_; }
    uint32_t visible_width() const { return visibleWidth_; }
    uint32_t visible_height() const { return visibleHeight_; }

protected:
    void complete_run(EngineRun& run) override;
    WindowGroupId window_group() const override { return WindowGroupId::Pixel; }
    std::optional<uint64_t> start_latency(const EngineRun& run) override;

private:
    EncoderMemory memory_;
    std::optional<Picture420> input_;
    uint32_t visibleWidth_ = 0;
    uint32_t visibleHeight_ = 0;
};

class SearchUnit : public EngineUnit {
public:
    static constexpr uint32_t START = 0x1404;
    static constexpr uint64_t BLOCK_TIME_NS = 40;

    SearchUnit(Machine& machine, CoreRegisterBlock& core, PreprocUnit& preproc, StreamProcessor& stream);

protected:
    void complete_run(EngineRun& run) override;
    WindowGroupId window_group() const override { return WindowGroupId::Pixel; }
    std::optional<uint64_t> start_latency(const EngineRun& run) override;

private:
    std::optional<Picture420> read_reference(uint32_t sub, uint32_t width, uint32_t height);
    void log_job(EncoderUnitJob& logged, const EncoderJob& job, const Picture420& input);
    void write_statistics(const FrameStatistics& s, uint32_t blocks, uint32_t blocks8x8,
                          uint32_t textureBits);
    // Codes an H.265 frame (h265_search_job.cpp): false when the registers ask for what cannot be coded.
    bool code_h265(const EngineRun& run, EncoderJob& job, const Picture420& input, uint32_t sliceBlocks,
                   const Picture420* ref0, const Picture420* ref1);
    // The tile grid the run's registers program, into the set-up; false (a model error) when unsound.
    bool ReadTileGrid(const EngineRun& run, uint32_t ctbsWide, uint32_t ctbsHigh, H265CodingSetup& setup);

    PreprocUnit& preproc_;
    StreamProcessor& stream_;
    EncoderMemory memory_;
    std::shared_ptr<const Picture420> reconstruction_; // of the job being finished
};

// Reads and writes a picture of a luma plane and an interleaved chroma plane, stride = width.
std::optional<Picture420> ReadNv12(EncoderMemory& memory, const BufferPort& luma, const BufferPort& chroma,
                                   uint32_t width, uint32_t height);
bool WriteNv12(EncoderMemory& memory, const Picture420& picture, const BufferPort& luma,
               const BufferPort& chroma);

} // namespace codecsim

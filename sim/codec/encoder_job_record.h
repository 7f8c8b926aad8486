// The intermediate record of the two-job pipeline (pipeline modes 0 and 1): what the search unit of a
// core writes through its second output (port 2 buffer 11) for the stream processor, which reads it in
// a job of its own (port 1 buffer 7 mode 1). The layout is the model's own, little-endian words:
//   0  'EJR1'        4  codec (0 H.264)   8  slice kind     12 QP            16 CABAC
//   20 cabac_init_idc 24 disable_deblocking_filter_idc      28 FilterOffsetA 32 FilterOffsetB
//   36 width in macroblocks  40 height in macroblocks       44 slice count n
//   48 the n first macroblocks, then one PCM flag byte a macroblock (padded to 4), then the 384 samples
//   (16x16 luma, 8x8 Cb, 8x8 Cr) of each PCM macroblock in raster order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encoder_job.h"

namespace codecsim {

inline constexpr uint32_t JOB_RECORD_HEADER_BYTES = 48;

// The record of a coded frame; input the picture it coded (the PCM samples).
std::vector<uint8_t> WriteJobRecord(const EncoderJob& job, const Picture420& input);

// The size of the record's front (header, slices and PCM flags) from its header, 0 when the header is not
// one; then, from the front, the size of the PCM samples that follow it.
uint32_t JobRecordSize(const uint8_t* header);
uint32_t JobRecordSampleBytes(const std::vector<uint8_t>& front);

// The frame back from a whole record: a job whose coder writes the slices the search unit decided;
// null with the reason when the record is not sound.
std::shared_ptr<EncoderJob> ReadJobRecord(const std::vector<uint8_t>& record, std::string& error);

} // namespace codecsim

// The intermediate record of the two-job pipeline (pipeline modes 0 and 1): what the search unit of a
// core writes through its second output (port 2 buffer 11) for the stream processor, which reads it in
// a job of its own (port 1 buffer 7 mode 1). The layout is the model's own, little-endian words:
//   0  'EJR1'   4  codec (the 0x3800 code: 0 H.264, 9 H.265)   8  slice kind   12 QP
//   H.264: 16 CABAC  20 cabac_init_idc  24 disable_deblocking_filter_idc  28 FilterOffsetA  32 FilterOffsetB
//   H.265: 16 flags (bit 0 cabac_init_flag, 1 PCM, 2 transquant bypass, 3 SAO luma, 4 SAO chroma,
//          5 split_transform_flag coded)  20 PCM luma bits  24 PCM chroma bits  28 merge candidates
//          32 tiles (columns, rows, width and height in blocks, a byte each; bit 31 filtering across them)
//   36 width in blocks (macroblocks, coding tree blocks of 32)  40 height in blocks  44 slice count n
//   48 the n first blocks, then one decision byte a block (H.264: 1 PCM; H.265: 0 skip, 1 planar, 2 PCM),
//   padded to 4, then the samples (luma, Cb, Cr of the block) of each PCM block in raster order.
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

// The H.264 syntax the firmware writes itself (the hardware codes slice data): sequence and picture
// parameter sets with the VUI, the filler and prefix units, the access unit delimiter, the one-byte NAL
// header of a slice, the slice header (split before slice_qp_delta so that each slice can carry its own
// QP) and the per-frame update of frame_num, idr_pic_id and the POC LSBs. Element names are those of
// ITU-T H.264.
//
// Every NAL writer starts with a start code (mode: the tuning block's specialMode; 4 gives 3-byte start
// codes), ends with rbsp_stop_one_bit, zero alignment and a flush, and replaces its start code by the
// unit's 4-byte length when the session writes length-prefixed units (and, for the parameter sets, the
// caller allows it). A unit that does not fit the writer's buffer leaves the writer overflowed
// (QuarnVencBitWriterFits): the caller reports it.
#pragma once

#include <cstdint>

#include "quarn_venc_bitstream.h"
#include "quarn_venc_param.h"

struct VencFrameDecision;

inline constexpr const char* QUARN_VENC_H264_SOURCE = "quarn_venc_codec_h264";

void QuarnVencH264WriteSps(QuarnVencBitWriter* writer, const VencSharedParam* param, uint32_t lengthPrefixAllowed);
void QuarnVencH264WritePps(QuarnVencBitWriter* writer, const VencSharedParam* param, uint32_t id,
                           uint32_t lengthPrefixAllowed);
void QuarnVencH264WriteFillerSei(const VencSharedParam* param, QuarnVencBitWriter* writer);
void QuarnVencH264WriteAud(const VencSharedParam* param, const VencFrameDecision* frame, QuarnVencBitWriter* writer);
void QuarnVencH264WritePrefixNal(const VencSharedParam* param, const VencFrameDecision* frame,
                                 QuarnVencBitWriter* writer);
void QuarnVencH264WriteSliceNalHeader(const VencSharedParam* param, const VencFrameDecision* frame,
                                      QuarnVencBitWriter* writer);
// Writes the slice header from slice_type on and saves the writer into the frame's slice_hdr_snapshot
// just before slice_qp_delta. Returns 0.
uint32_t QuarnVencH264WriteSliceHeader(const VencSharedParam* param, VencFrameDecision* frame,
                                       QuarnVencBitWriter* writer);
// The tail of a slice header (slice_qp_delta on) at the slice's QP, on a copy of the snapshot.
void QuarnVencH264WriteSliceTail(const VencSharedParam* param, uint32_t sliceQp, QuarnVencBitWriter* writer);
void QuarnVencH264UpdateIdrState(VencFrameDecision* frame);
// aspect_ratio_idc of a sample aspect ratio (H.264 Table E-1, exact pairs only; 255 Extended_SAR).
[[nodiscard]] uint32_t QuarnVencAspectRatioIdc(uint32_t width, uint32_t height);

// Shared by the H.264 and H.265 writers: a NAL unit's start and end (start code or length prefix).
struct QuarnVencNal {
    uint8_t* at;         // the start code's first byte
    bool lengthPrefixed; // the start code becomes the unit's length
};
QuarnVencNal QuarnVencNalBegin(QuarnVencBitWriter* writer, const VencSharedParam* param, bool lengthPrefixAllowed);
// rbsp_trailing_bits, flush and, for a length-prefixed unit, the length.
void QuarnVencNalEnd(QuarnVencBitWriter* writer, const QuarnVencNal& nal);
// The VUI's aspect ratio, overscan, video signal type and chroma location (common to both codecs).
void QuarnVencWriteVuiPicture(QuarnVencBitWriter* writer, const VencSharedParam* param);

// The H.265 syntax the firmware writes itself: the NAL unit header, profile_tier_level, VPS, SPS with
// VUI, PPS, short-term reference picture sets, the HDR prefix SEI, the access unit delimiter, the NAL
// header and first fields of a slice, and the slice segment header (split before slice_qp_delta so that
// each slice can carry its own QP). Element names are those of ITU-T H.265. The conventions of the H.264
// writer hold (start codes or length prefixes, trailing bits, a unit that does not fit leaves the writer
// overflowed). Also two arithmetic helpers other parts use: the VUI tick and a rounded parts-per-million
// scaling.
#pragma once

#include <cstdint>

#include "quarn_venc_bitstream.h"
#include "quarn_venc_param.h"

struct VencFrameDecision;
struct VencMeContext;

inline constexpr const char* QUARN_VENC_H265_SOURCE = "quarn_venc_codec_h265";

// The short-term reference picture set of one GOP position (15 bytes).
struct QuarnVencStRps {
    uint8_t numNegative;
    uint8_t numPositive;
    uint8_t longTermCount;
    uint8_t usedRefs;   // the reference count (also the PPS default list sizes)
    int8_t deltaPoc[4]; // negative pictures first, nearest first, then positive pictures
    uint8_t pocOffset;  // POC offset of the position within the GOP
    uint8_t interRps;   // inter-RPS prediction (never used: must be 0)
    uint8_t refFlag;    // the picture is referenced by others
    int8_t used[4];     // used_by_curr_pic, one per delta
};
static_assert(sizeof(QuarnVencStRps) == 15);

// The sets a session can hold: 32 positions, two extra sets and the spare set behind the count.
inline constexpr uint32_t QUARN_VENC_RPS_CAPACITY = 35;

// Whether the PPS carries the session's deblocking offsets (pps_beta_offset_div2, pps_tc_offset_div2).
[[nodiscard]] bool QuarnVencHevcDeblockOffsetsCoded(const VencSharedParam* param);
void QuarnVencHevcWriteNalHeader(uint32_t nalUnitType, uint32_t temporalId, QuarnVencBitWriter* writer);
void QuarnVencHevcWriteProfileTierLevel(const VencSharedParam* param, QuarnVencBitWriter* writer);
void QuarnVencHevcWriteVps(const VencSharedParam* param, QuarnVencBitWriter* writer,
                           uint32_t lengthPrefixAllowed);
void QuarnVencHevcWriteSps(const VencSharedParam* param, QuarnVencBitWriter* writer,
                           uint32_t lengthPrefixAllowed);
void QuarnVencHevcWritePps(const VencSharedParam* param, QuarnVencBitWriter* writer,
                           uint32_t lengthPrefixAllowed);
// VPS, SPS and PPS back to back into [buffer, buffer + capacity) with emulation prevention: the bytes
// written, or 0 when they do not fit.
uint32_t QuarnVencH265WriteParamSets(const VencSharedParam* param, uint8_t* buffer, uint32_t capacity);
// The same on the caller's writer (its buffer and emulation setting).
void QuarnVencH265WriteParamSetsTo(const VencSharedParam* param, QuarnVencBitWriter* writer);
void HevcCodeShortTermRefPicSet(const QuarnVencStRps* rps, uint32_t negativeCount, uint32_t writeInterFlag,
                                QuarnVencBitWriter* writer, uint32_t forceUnused);
[[nodiscard]] uint32_t QuarnVencHevcNumPicTotalCurr(const QuarnVencStRps* rps, uint32_t frameType);
void QuarnVencHevcWriteHdrSei(const VencSharedParam* param, QuarnVencBitWriter* writer);
void QuarnVencHevcWriteAud(const VencSharedParam* param, const VencFrameDecision* frame,
                           QuarnVencBitWriter* writer);
void QuarnVencHevcWriteSliceNalHeader(const VencSharedParam* param, const VencFrameDecision* frame,
                                      QuarnVencBitWriter* writer);
// The slice segment header from slice_type on; saves the writer into the frame's slice_hdr_snapshot
// just before slice_qp_delta. The reference context gives the long-term part (may be null). Returns 0.
uint32_t QuarnVencHevcWriteSliceHeader(const VencSharedParam* param, VencFrameDecision* frame,
                                       QuarnVencBitWriter* writer, const VencMeContext* references);
// The slice's SAO flags decide, with the deblocking state, whether the tail carries
// slice_loop_filter_across_slices_enabled_flag.
void QuarnVencHevcWriteSliceTail(const VencSharedParam* param, uint32_t sliceQp, uint32_t saoLuma,
                                 uint32_t saoChroma, QuarnVencBitWriter* writer);

// num_units_in_tick of a Q16 frame rate: the time scale over twice the rate for H.264, over the rate for
// H.265, each rounded to the nearest integer; 0 when the rate is 0.
[[nodiscard]] uint32_t QuarnVencVuiNumUnitsInTick(uint32_t timeScale, uint32_t frameRateQ16, uint32_t codec);
// (a x c + 500,000) / 1,000,000 in unsigned 32-bit arithmetic (only the low word of a difference counts).
[[nodiscard]] uint32_t QuarnVencScalePpm(uint32_t a, uint32_t ignored, uint32_t c);
// The value of lists_modification_present_flag the PPS writes.
[[nodiscard]] uint32_t QuarnVencHevcListsModificationPresent(const VencSharedParam* param);

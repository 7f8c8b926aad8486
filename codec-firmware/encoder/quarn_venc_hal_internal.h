// What the hardware layer's builders share among themselves (not part of the layer's interface).
#pragma once

#include <cstdint>

#include "quarn_venc_hal.h"
#include "quarn_venc_hal_fields.h"

// --- Values shared by the session-level list and the per-frame blocks ------------------------------------

struct VencQpAnchor {
    uint32_t reg240c;
    uint32_t reg241c;
};
// The 0x240C/0x241C words of the QP anchor q.
VencQpAnchor QuarnVencQpAnchor(int32_t q, const VencTuning& t);
uint32_t QuarnVencReg2438(const VencTuning& t);
uint32_t QuarnVencReg1c20(const quarn_venc_hal::Records& r);
uint32_t QuarnVencRcFieldsWord(const uint8_t* fields);
// The 0x2408 word of the search ranges (P ranges for one list-0 and no list-1 reference).
uint32_t QuarnVencReg2408(const quarn_venc_hal::Records& r);

// The job a stream or frame list is built for.
inline constexpr uint32_t QUARN_VENC_JOB_ORDINARY = 0;
inline constexpr uint32_t QUARN_VENC_JOB_FIRST = 1;  // first job of a frame that runs as two
inline constexpr uint32_t QUARN_VENC_JOB_SECOND = 2; // its second job

// The tile-line word 0x38DC of a job, and whether its width keeps the hardware's rule (a partial last
// block needs a width that is a multiple of 32).
struct VencReg38dc {
    uint32_t value;
    bool ok;
};
VencReg38dc QuarnVencReg38dc(const quarn_venc_hal::Records& r, uint32_t job);
// The pre-processing line-buffer word 0x38F0 of the 0x3800 block.
uint32_t QuarnVencReg38f0(const quarn_venc_hal::Records& r, uint32_t job, bool scaling);

// The builders on records a caller chose (the configuration check builds with a decision of its own, in
// counting lists).
uint32_t QuarnVencSessionLevelList(const quarn_venc_hal::Records& r, QuarnVencCmdList* list);
uint32_t QuarnVencStaticPpList(const quarn_venc_hal::Records& r, QuarnVencCmdList* list, bool mode2);
uint32_t QuarnVencFramePpList(const quarn_venc_hal::Records& r, QuarnVencCmdList* list,
                              const VencFrameDecision* decision, uint32_t headerBuffer, bool mode2);
uint32_t QuarnVencStreamScalerList(const quarn_venc_hal::Records& r, QuarnVencCmdList* list);
uint32_t QuarnVencStreamMemoryList(const quarn_venc_hal::Records& r, QuarnVencCmdList* list);
// The on-chip layout of a multi-pass pass fits its memory.
[[nodiscard]] bool QuarnVencPassLayoutFits(const VencSharedParam& p, uint32_t pass, uint32_t frameType);

// The parts of the session-level list after block 0x2000.
void QuarnVencSessionBlock1400(const quarn_venc_hal::Records& r, QuarnVencCmdList* list);
void QuarnVencSessionScaler(const quarn_venc_hal::Records& r, QuarnVencCmdList* list);
void QuarnVencSessionMemory(const quarn_venc_hal::Records& r, QuarnVencCmdList* list);

// --- Input formats ----------------------------------------------------------------------------------------

// The format class of the scaler (0 for the formats the eight-entry table does not cover: the packed
// RGBA formats and the three-plane format are read as planes without edge handling).
[[nodiscard]] uint32_t QuarnVencFormatClass(uint32_t format);
// The format flag of the picture-format registers (0 beyond the 28-entry table).
[[nodiscard]] uint32_t QuarnVencFormatFlag(uint32_t format);

// --- The pre-processing scaler --------------------------------------------------------------------------

struct VencScaler {
    uint32_t sw, sh, tw, th; // source and target
    uint32_t sx, sy;         // scale flags
    uint32_t d4x, d4y, d7x, d7y;
    uint32_t stepx, stepy; // coarse steps, Q18
    uint32_t finex, finey; // fine steps
};
// The flags and steps of a source and target: the decimation flags from the sizes (or from the scale
// enable word's bits 2-5 when forcedDecimation), fine steps with k fractional bits.
VencScaler QuarnVencScalerSteps(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th, uint32_t sx, uint32_t sy,
                                bool decimationFromSizes, uint32_t scaleEnable, uint32_t k);
// The eight words of filter table index (0 to 7).
[[nodiscard]] const uint32_t* QuarnVencFilterWords(int32_t index);
// The four colour-conversion words (the tuning block's matrix when cscCustom, else the defaults).
void QuarnVencCscWords(const VencTuning& t, uint32_t words[4]);
// Filter registers 0x2840-0x287C and, when wanted, colour conversion 0x2880-0x288C.
void QuarnVencAppendFilters(QuarnVencCmdList* list, int32_t table0, int32_t table1);
void QuarnVencAppendCsc(QuarnVencCmdList* list, const VencTuning& t);
// The port-5 search windows, each pair (b, b + 1) as (kind 1, kind 0) descriptors; with sizes or without.
void QuarnVencAppendSearchWindows(QuarnVencCmdList* list, const VencSharedParam& p, bool sized);

// --- On-chip memories ------------------------------------------------------------------------------------

inline constexpr uint32_t QUARN_VENC_ONCHIP_UNITS = 0x750;
inline constexpr uint32_t QUARN_VENC_ONCHIP2_UNITS = 0x300;

// Appends the second on-chip memory's allocation table; false when it would pass the memory.
bool QuarnVencAppendOnChip2(QuarnVencCmdList* list, uint32_t q, uint32_t winP2b1Size, bool long1026);
// The port 2, 3 and 4 working-buffer windows of the session-level list.
void QuarnVencAppendWorkingWindows(QuarnVencCmdList* list, const quarn_venc_hal::Records& r);

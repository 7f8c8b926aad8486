// The tuning block (VencTuning): coding-tool, search, quantisation, pre-processing and register settings
// that the presets fill and that the engine and the hardware layer read through the live parameter
// block's tuning pointer. It follows the common prefix in the host settings and fills bytes 348 to 1,671
// of a raw configuration block; every offset checked below is that raw-block offset. Positions between
// named fields are reserved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "quarn_venc_prefix.h"

// Equals the size of the common prefix, so growing or shrinking VencConfigPrefix moves the whole
// block and trips the asserts below. The block ends at 348 + 1324 = 1672, the raw configuration
// size.
inline constexpr uint32_t QUARN_VENC_TUNING_OFFSET = 348;
inline constexpr uint32_t QUARN_VENC_TUNING_SIZE = 1324;
inline constexpr uint32_t QUARN_VENC_RAW_CONFIG_SIZE = 1672;

// Five rows of 23 signed bytes make the 115-byte reg2448Table, and the two single-row buffers
// behind it use the same row length, so changing either constant shifts every later offset.
inline constexpr uint32_t QUARN_VENC_REG2448_ROWS = 5;
inline constexpr uint32_t QUARN_VENC_REG2448_ROW = 23;
inline constexpr uint32_t QUARN_VENC_ROI_WEIGHTS = 34;

// The layout is a fixed binary format. Each reserved array is named after the raw offset where it
// starts, so reserved349 starts at byte 349. A new field has to be carved out of a reserved range
// with the same total size and natural alignment, otherwise hidden padding appears and the fields
// behind it move.
struct VencTuning {
    uint8_t lowLatencyRef; // full-width reference lines (low-latency sessions)
    uint8_t reserved349[3];
    uint32_t gopCodeBase; // GOP code - 8 of a raw HEVC configuration
    uint32_t geometrySelect;
    uint8_t reg2430Gate;
    uint8_t reserved361[3];
    uint32_t pcmLoopFilterDisabled;
    // Zero here together with a nonzero loopFilterDisable is the one combination for which the
    // size calculation drops the on-chip C and D buffers.
    uint32_t saoMode;
    // The validator caps the B ranges at 96 by 32, but first copies them into any P range that is
    // zero.
    uint32_t bSearchRangeX;
    uint32_t bSearchRangeY;
    // Zero means "take the B range". After validation the value lies on a grid counted down from
    // 192, in steps of 32 for 8-bit and 48 for 10-bit coding, unless a wide low-latency tile sets
    // it to 128.
    uint32_t pSearchRangeX;
    uint32_t pSearchRangeY;
    uint32_t reg142cMode;
    uint32_t deblockAcrossSlices;
    uint32_t loopFilterAcrossTiles;
    uint32_t constrainedIntraPred;
    // Set to 1 by the validator for an HEVC session whose transquantBypassEnabled is 1.
    uint32_t loopFilterDisable;
    uint8_t reserved408[4];
    uint32_t reg2444Fields[6];
    uint32_t reg1c04Skip;
    uint32_t refModeWord;
    uint32_t transformSkipEnabled;
    uint8_t reserved448[4];
    // The validator writes the last entry for still images: 5 by default, 0 for the small ones.
    uint32_t reg2504Fields[7];
    uint32_t reg2508Value;
    uint32_t reg1c08Pairs[8];
    uint32_t dependentSliceSegmentsEnabled;
    uint32_t transquantBypassEnabled;
    uint32_t strongIntraSmoothing;
    uint32_t pcmBitDepthLuma;
    uint32_t pcmBitDepthChroma;
    // The four shape switches are signed and the validator counts a shape as enabled when its
    // value is above zero, so a negative value acts like zero there.
    int32_t intraShapeA;
    int32_t intraShape16x16;
    int32_t intraShape8x8;
    int32_t intraShapeD;
    // A request rather than a guarantee: the validator clears it for pictures under 13 coding
    // blocks wide, for a split mode that ends too low, and for 2D combined with slices.
    uint8_t mbRcEnable; // macroblock-level rate control (CBR+) requested
    uint8_t reserved553[3];
    uint32_t pcmEnabled;
    uint8_t reserved560[4];
    uint8_t meSplitMode;
    uint8_t qpAdjustMode[4];
    uint8_t qpMaxDelta;
    uint8_t qpMinDelta;
    // Overwritten with the low byte of the prefix's initQpI while qpTableEnable is nonzero.
    uint8_t rcInitQpI;
    uint8_t qpTableEnable;
    uint8_t qpAdjustSet;
    uint8_t reserved574[6];
    // Codes 1, 6 and 7 make the validator clear reg2430Gate.
    uint8_t irModeCode; // 3 ROI, 6 intra refresh
    // The ROI part: its switch and secondary switch, mode, map word, three level values, and the ROI
    // table (its flag and weights), cleared together by the configuration load when ROI is off.
    uint8_t roiEnable;
    uint8_t roiMode;
    uint8_t roiSecondary;
    uint16_t roiMap;
    uint8_t roiLevel[3];
    uint8_t roiTableFlag;
    // Begins at raw offset 590 and ends at 624, a multiple of four, so the words that follow need
    // no padding. A change to QUARN_VENC_ROI_WEIGHTS has to keep that true.
    uint8_t roiWeights[QUARN_VENC_ROI_WEIGHTS];
    uint32_t reservedBeforeDxQp[3]; // the three reserved words before dxQpMax
    uint32_t dxQpMax[3];
    uint32_t dxQpMin[3];
    uint8_t ppMode2810;
    uint8_t reserved661[4];
    // Mode 2 needs 10-bit input; the validator switches the input depth to 10-bit when it finds
    // 8-bit.
    uint8_t cscMode;
    // The validator recomputes this as 0 or 3. The line-buffer calculation also tests bits 4 and
    // 8, which force the strong horizontal and vertical reduction paths whatever the size ratio
    // is.
    uint8_t vpssScaleEnable;
    // Consulted by the line-buffer calculation when vpssScaleEnable is 0 and the session is not a
    // still image.
    uint8_t dynDownscaleEnable;
    uint8_t rotationSetting;
    // Bit 0 marks a quarter turn for the validator, which then swaps the crop's width and height
    // before comparing them with the output.
    uint8_t rotateCode;
    uint8_t ppFlag2818;
    uint8_t ppPhaseMode;
    // Nonzero makes the size calculation take the bitstream buffer size from the reconstructed
    // picture and shrink each second output buffer to 256 bytes.
    uint8_t streamOnlyFrame;
    uint8_t refBufferSets;
    int16_t ppFilterSel0;
    int16_t ppFilterSel1;
    uint8_t reserved678[2];
    uint32_t cscColourSpace;
    uint8_t cscCustom;
    uint8_t reserved685;
    // From here to reg142cY the fields are 16-bit and packed: 686 + 18 = 704 for the bias, + 6 =
    // 710 for the limits, + 12 = 722 for ppReg2838.
    int16_t cscMatrix[9];
    int16_t cscBias[3];
    uint16_t cscLimits[6];
    // For HEVC the validator adjusts entries 1 and 3 to the input bit depth.
    uint16_t ppReg2838[4];
    int16_t reg142cX;
    int16_t reg142cY;
    uint8_t reserved734[2];
    uint32_t paramSetMode;
    uint8_t reserved740[4];
    // Inverted switch: zero means streaming is on. The validator sets it to 1 when there is no
    // slicing, and with slicing a zero selects pipeline mode 2.
    uint32_t streamingOff;
    uint32_t regc0cB;
    uint32_t sliceInfoNeeded;
    uint32_t cabac_init_flag;
    uint8_t reserved760[8];
    uint32_t saoGroupFlag;
    uint32_t saoGroups[32];
    uint8_t reserved900[4];
    uint32_t reg2004Flag;
    uint32_t reg2404Field;
    uint32_t reg2430Flags[5];
    uint8_t reserved932[8];
    uint32_t reg2430Hevc[3];
    uint32_t reg2434Fields[6];
    uint32_t reg2438Limits[5];
    uint32_t reg2438A;
    uint32_t reg2438B;
    // A flat array indexed as row * 23 + column, so row 1 starts 23 bytes in, at raw offset 1027.
    int8_t reg2448Table[QUARN_VENC_REG2448_ROWS * QUARN_VENC_REG2448_ROW];
    int8_t reg2448Row1Save[QUARN_VENC_REG2448_ROW];
    int8_t reg2448Row1Hold[QUARN_VENC_REG2448_ROW];
    uint8_t reserved1165[3];
    uint32_t reg241cHiOverride;
    uint32_t reg241cLoOverride;
    uint32_t temporalMvpEnable;
    // Entry 4 is the first of the P row and entry 8 the first of the B row.
    uint32_t intraBias[12]; // I, P, B rows of four entries
    uint32_t presetWordK;
    uint8_t reserved1232[4];
    uint32_t reg1864Fields[9];
    uint32_t reg1844Count;
    uint32_t reg1844Mask;
    uint32_t maxNumMergeCand;
    uint32_t reg1848Fields[18];
    // The test maps of a raw configuration: k blocks unmarked then n marked, and the eight QP values
    // of test mode 3.
    uint32_t testMapSkip;
    uint32_t testMapMark;
    uint8_t testMapQp[8];
    uint8_t reserved1372[16];
    uint32_t reg1840Select;
    int32_t reg1854Fields[5];
    uint32_t reservedAfter1854[2]; // the two reserved words behind reg1854Fields
    uint32_t reg185cFields[5];
    uint32_t reg1858Fields[8];
    uint8_t reserved1472[4];
    uint32_t reg182cFields[6];
    uint32_t reg1830Fields[6];
    uint8_t vp8Check;
    int8_t reg1828Sel;
    int8_t reg2404Mode;
    int8_t reg1460Flag;
    int8_t reg1868Fields[5];
    uint8_t vp8Reg1838Fields[10];
    uint8_t reg183cFields[4];
    uint8_t reg1844Flags[5];
    uint8_t reserved1552;
    uint8_t reg1828Flag;
    uint8_t mbRcExtra;
    uint8_t reserved1555;
    uint32_t reg1c50_offset;
    uint32_t reg1c4c_mode;
    int8_t vp8_qp_offset[3];
    uint8_t reserved1567[5];
    uint32_t vp8_reg141c_override;
    uint32_t vp8_reg141c_fields[4];
    uint8_t reserved1592[4];
    uint8_t vp8GoldenRefresh;
    uint8_t reserved1597;
    int16_t vp8Rege2cValue;
    int8_t vp8_reg1480_mode;
    uint8_t reserved1601[3];
    uint32_t reg2404B;
    uint32_t reg2404C;
    uint8_t idmdDisable;
    uint8_t reserved1613[3];
    uint32_t reg2500Hi;
    uint16_t reg2500Lo;
    uint8_t reserved1622[14];
    // All five words are replaced by one fixed pattern when specialMode is 9.
    uint32_t memPolicy[5];
    int8_t specialMode;
    uint8_t reserved1657[7];
    uint32_t specialValue;
    // Nonzero lowers the validator's cap on pSearchRangeX from 192 to 128 before rounding.
    uint8_t narrowSearch;
    // Fills the last word, keeping the size at 1324 without compiler-added tail padding.
    uint8_t reserved1669[3];
};

// The raw configuration block a host may place in memory and name with property 0x2005012: the common
// prefix followed by the tuning block.
struct VencRawConfig {
    // The prefix is a member, not a base class as in VencHostSettings. With data in both a base
    // and the derived type the struct would not be standard-layout, and the offsetof checks below
    // rely on that property.
    VencConfigPrefix prefix;
    VencTuning tuning;
};

// Standard layout makes offsetof well defined, and trivial copyability is what allows the block to
// be filled by a plain byte copy.
static_assert(std::is_standard_layout_v<VencTuning> && std::is_trivially_copyable_v<VencTuning>);
static_assert(sizeof(VencTuning) == QUARN_VENC_TUNING_SIZE);
static_assert(sizeof(VencRawConfig) == QUARN_VENC_RAW_CONFIG_SIZE);
static_assert(offsetof(VencRawConfig, tuning) == QUARN_VENC_TUNING_OFFSET);

// Offset of a tuning field in the raw configuration block.
#define QUARN_VENC_RAW_OFFSET(field) (QUARN_VENC_TUNING_OFFSET + offsetof(VencTuning, field))
// The macro adds the prefix size to the position within VencTuning, so gopCodeBase at position 4
// gives 348 + 4 = 352. A failing assert below usually points at a size change just before the
// named field.
static_assert(QUARN_VENC_RAW_OFFSET(lowLatencyRef) == 348 && QUARN_VENC_RAW_OFFSET(gopCodeBase) == 352);
static_assert(QUARN_VENC_RAW_OFFSET(geometrySelect) == 356 && QUARN_VENC_RAW_OFFSET(reg2430Gate) == 360);
static_assert(QUARN_VENC_RAW_OFFSET(pcmLoopFilterDisabled) == 364 && QUARN_VENC_RAW_OFFSET(saoMode) == 368);
static_assert(QUARN_VENC_RAW_OFFSET(bSearchRangeX) == 372 && QUARN_VENC_RAW_OFFSET(bSearchRangeY) == 376);
static_assert(QUARN_VENC_RAW_OFFSET(pSearchRangeX) == 380 && QUARN_VENC_RAW_OFFSET(pSearchRangeY) == 384);
static_assert(QUARN_VENC_RAW_OFFSET(reg142cMode) == 388 && QUARN_VENC_RAW_OFFSET(deblockAcrossSlices) == 392);
static_assert(QUARN_VENC_RAW_OFFSET(loopFilterAcrossTiles) == 396);
static_assert(QUARN_VENC_RAW_OFFSET(constrainedIntraPred) == 400);
static_assert(QUARN_VENC_RAW_OFFSET(loopFilterDisable) == 404 && QUARN_VENC_RAW_OFFSET(reg2444Fields) == 412);
static_assert(QUARN_VENC_RAW_OFFSET(reg1c04Skip) == 436 && QUARN_VENC_RAW_OFFSET(refModeWord) == 440);
static_assert(QUARN_VENC_RAW_OFFSET(transformSkipEnabled) == 444);
static_assert(QUARN_VENC_RAW_OFFSET(reg2504Fields) == 452 && QUARN_VENC_RAW_OFFSET(reg2508Value) == 480);
static_assert(QUARN_VENC_RAW_OFFSET(reg1c08Pairs) == 484);
static_assert(QUARN_VENC_RAW_OFFSET(dependentSliceSegmentsEnabled) == 516);
static_assert(QUARN_VENC_RAW_OFFSET(transquantBypassEnabled) == 520);
static_assert(QUARN_VENC_RAW_OFFSET(strongIntraSmoothing) == 524);
static_assert(QUARN_VENC_RAW_OFFSET(pcmBitDepthLuma) == 528 &&
              QUARN_VENC_RAW_OFFSET(pcmBitDepthChroma) == 532);
static_assert(QUARN_VENC_RAW_OFFSET(intraShapeA) == 536 && QUARN_VENC_RAW_OFFSET(intraShape16x16) == 540);
static_assert(QUARN_VENC_RAW_OFFSET(intraShape8x8) == 544 && QUARN_VENC_RAW_OFFSET(intraShapeD) == 548);
static_assert(QUARN_VENC_RAW_OFFSET(mbRcEnable) == 552 && QUARN_VENC_RAW_OFFSET(pcmEnabled) == 556);
static_assert(QUARN_VENC_RAW_OFFSET(meSplitMode) == 564 && QUARN_VENC_RAW_OFFSET(qpAdjustMode) == 565);
static_assert(QUARN_VENC_RAW_OFFSET(qpMaxDelta) == 569 && QUARN_VENC_RAW_OFFSET(qpMinDelta) == 570);
static_assert(QUARN_VENC_RAW_OFFSET(rcInitQpI) == 571 && QUARN_VENC_RAW_OFFSET(qpTableEnable) == 572);
static_assert(QUARN_VENC_RAW_OFFSET(qpAdjustSet) == 573 && QUARN_VENC_RAW_OFFSET(irModeCode) == 580);
// Checks the end of the byte-sized ROI part instead of a start, since the next field is a word and
// would otherwise gain padding.
static_assert(QUARN_VENC_RAW_OFFSET(roiWeights) + QUARN_VENC_ROI_WEIGHTS == 624);
static_assert(QUARN_VENC_RAW_OFFSET(reservedBeforeDxQp) == 624);
static_assert(QUARN_VENC_RAW_OFFSET(dxQpMax) == 636 && QUARN_VENC_RAW_OFFSET(dxQpMin) == 648);
static_assert(QUARN_VENC_RAW_OFFSET(ppMode2810) == 660 && QUARN_VENC_RAW_OFFSET(cscMode) == 665);
static_assert(QUARN_VENC_RAW_OFFSET(vpssScaleEnable) == 666 &&
              QUARN_VENC_RAW_OFFSET(dynDownscaleEnable) == 667);
static_assert(QUARN_VENC_RAW_OFFSET(rotationSetting) == 668 && QUARN_VENC_RAW_OFFSET(rotateCode) == 669);
static_assert(QUARN_VENC_RAW_OFFSET(ppFlag2818) == 670 && QUARN_VENC_RAW_OFFSET(ppPhaseMode) == 671);
static_assert(QUARN_VENC_RAW_OFFSET(streamOnlyFrame) == 672 && QUARN_VENC_RAW_OFFSET(refBufferSets) == 673);
static_assert(QUARN_VENC_RAW_OFFSET(ppFilterSel0) == 674 && QUARN_VENC_RAW_OFFSET(ppFilterSel1) == 676);
static_assert(QUARN_VENC_RAW_OFFSET(cscColourSpace) == 680 && QUARN_VENC_RAW_OFFSET(cscCustom) == 684);
static_assert(QUARN_VENC_RAW_OFFSET(cscMatrix) == 686 && QUARN_VENC_RAW_OFFSET(cscBias) == 704);
static_assert(QUARN_VENC_RAW_OFFSET(cscLimits) == 710 && QUARN_VENC_RAW_OFFSET(ppReg2838) == 722);
static_assert(QUARN_VENC_RAW_OFFSET(reg142cX) == 730 && QUARN_VENC_RAW_OFFSET(reg142cY) == 732);
static_assert(QUARN_VENC_RAW_OFFSET(paramSetMode) == 736 && QUARN_VENC_RAW_OFFSET(streamingOff) == 744);
static_assert(QUARN_VENC_RAW_OFFSET(regc0cB) == 748 && QUARN_VENC_RAW_OFFSET(sliceInfoNeeded) == 752);
static_assert(QUARN_VENC_RAW_OFFSET(cabac_init_flag) == 756 && QUARN_VENC_RAW_OFFSET(saoGroupFlag) == 768);
static_assert(QUARN_VENC_RAW_OFFSET(saoGroups) == 772 && QUARN_VENC_RAW_OFFSET(reg2004Flag) == 904);
static_assert(QUARN_VENC_RAW_OFFSET(reg2404Field) == 908 && QUARN_VENC_RAW_OFFSET(reg2430Flags) == 912);
static_assert(QUARN_VENC_RAW_OFFSET(reg2430Hevc) == 940 && QUARN_VENC_RAW_OFFSET(reg2434Fields) == 952);
static_assert(QUARN_VENC_RAW_OFFSET(reg2438Limits) == 976 && QUARN_VENC_RAW_OFFSET(reg2438A) == 996);
static_assert(QUARN_VENC_RAW_OFFSET(reg2438B) == 1000 && QUARN_VENC_RAW_OFFSET(reg2448Table) == 1004);
// 1004 + 5 * 23 = 1119 and 1119 + 23 = 1142; the second row buffer then ends at 1165, where three
// reserved bytes restore word alignment.
static_assert(QUARN_VENC_RAW_OFFSET(reg2448Row1Save) == 1119 &&
              QUARN_VENC_RAW_OFFSET(reg2448Row1Hold) == 1142);
static_assert(QUARN_VENC_RAW_OFFSET(reg241cHiOverride) == 1168);
static_assert(QUARN_VENC_RAW_OFFSET(reg241cLoOverride) == 1172);
static_assert(QUARN_VENC_RAW_OFFSET(temporalMvpEnable) == 1176 && QUARN_VENC_RAW_OFFSET(intraBias) == 1180);
static_assert(QUARN_VENC_RAW_OFFSET(presetWordK) == 1228 && QUARN_VENC_RAW_OFFSET(reg1864Fields) == 1236);
static_assert(QUARN_VENC_RAW_OFFSET(reg1844Count) == 1272 && QUARN_VENC_RAW_OFFSET(reg1844Mask) == 1276);
static_assert(QUARN_VENC_RAW_OFFSET(maxNumMergeCand) == 1280 && QUARN_VENC_RAW_OFFSET(reg1848Fields) == 1284);
// testMapMark has no check of its own, but it is held at 1360 by its neighbours at 1356 and 1364.
static_assert(QUARN_VENC_RAW_OFFSET(testMapSkip) == 1356 && QUARN_VENC_RAW_OFFSET(testMapQp) == 1364);
static_assert(QUARN_VENC_RAW_OFFSET(reg1840Select) == 1388 && QUARN_VENC_RAW_OFFSET(reg1854Fields) == 1392);
static_assert(QUARN_VENC_RAW_OFFSET(reg185cFields) == 1420 && QUARN_VENC_RAW_OFFSET(reg1858Fields) == 1440);
static_assert(QUARN_VENC_RAW_OFFSET(reg182cFields) == 1476 && QUARN_VENC_RAW_OFFSET(reg1830Fields) == 1500);
static_assert(QUARN_VENC_RAW_OFFSET(vp8Check) == 1524 && QUARN_VENC_RAW_OFFSET(reg1828Sel) == 1525);
static_assert(QUARN_VENC_RAW_OFFSET(reg2404Mode) == 1526 && QUARN_VENC_RAW_OFFSET(reg1460Flag) == 1527);
static_assert(QUARN_VENC_RAW_OFFSET(reg1868Fields) == 1528 &&
              QUARN_VENC_RAW_OFFSET(vp8Reg1838Fields) == 1533);
static_assert(QUARN_VENC_RAW_OFFSET(reg183cFields) == 1543 && QUARN_VENC_RAW_OFFSET(reg1844Flags) == 1547);
static_assert(QUARN_VENC_RAW_OFFSET(reg1828Flag) == 1553 && QUARN_VENC_RAW_OFFSET(mbRcExtra) == 1554);
static_assert(QUARN_VENC_RAW_OFFSET(reg1c50_offset) == 1556 && QUARN_VENC_RAW_OFFSET(reg1c4c_mode) == 1560);
static_assert(QUARN_VENC_RAW_OFFSET(vp8_qp_offset) == 1564);
static_assert(QUARN_VENC_RAW_OFFSET(vp8_reg141c_override) == 1572);
static_assert(QUARN_VENC_RAW_OFFSET(vp8_reg141c_fields) == 1576);
static_assert(QUARN_VENC_RAW_OFFSET(vp8GoldenRefresh) == 1596 &&
              QUARN_VENC_RAW_OFFSET(vp8Rege2cValue) == 1598);
static_assert(QUARN_VENC_RAW_OFFSET(vp8_reg1480_mode) == 1600 && QUARN_VENC_RAW_OFFSET(reg2404B) == 1604);
static_assert(QUARN_VENC_RAW_OFFSET(reg2404C) == 1608 && QUARN_VENC_RAW_OFFSET(idmdDisable) == 1612);
static_assert(QUARN_VENC_RAW_OFFSET(reg2500Hi) == 1616 && QUARN_VENC_RAW_OFFSET(reg2500Lo) == 1620);
static_assert(QUARN_VENC_RAW_OFFSET(memPolicy) == 1636 && QUARN_VENC_RAW_OFFSET(specialMode) == 1656);
static_assert(QUARN_VENC_RAW_OFFSET(specialValue) == 1664 && QUARN_VENC_RAW_OFFSET(narrowSearch) == 1668);

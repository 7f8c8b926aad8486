// The constant tables of rate control: the per-RC-type settings, quantiser steps, layer shares, the level
// limits of H.264 and HEVC, the initial-QP and adaptive-QP-range tables, the VP8 quantiser thresholds with
// the packed sets derived from them, the HEVC QP thresholds and the QP statistics tables.
#pragma once

#include <array>
#include <cstdint>
#include <span>

// One row of the per-RC-type table (indexed by rcType 0..4).
struct RCTypeRow {
    uint32_t windowLength; // 1/64 second
    uint8_t skipFramesCbr;
    uint8_t skipMarginFrames;
    uint8_t stepUpT;
    uint8_t stepDownT;
    uint8_t mbRcPct;
};
inline constexpr std::array<RCTypeRow, 5> kQuarnRCTypeTable = {{
    {8, 1, 2, 15, 10, 5},
    {32, 1, 2, 10, 10, 10},
    {128, 0, 3, 4, 2, 20},
    {128, 0, 3, 4, 2, 20},
    {256, 0, 3, 2, 1, 20},
}};

inline constexpr std::array<uint32_t, 6> kQuarnRCQstep = {62500, 68750, 81250, 87500, 100000, 112500};

// Per cent weights of the layers, base layer first, for 1..6 layers.
inline constexpr std::array<std::array<uint32_t, 6>, 6> kQuarnRCLayerShare = {{
    {100, 0, 0, 0, 0, 0},
    {120, 100, 0, 0, 0, 0},
    {100, 144, 120, 0, 0, 0},
    {100, 172, 144, 120, 0, 0},
    {100, 207, 172, 144, 120, 0},
    {100, 248, 207, 172, 144, 120},
}};

// A level with its maximum bit rate and coded-picture-buffer size in units of 1000 bits.
struct RCLevelLimit {
    uint32_t level;
    uint32_t maxBrKbit;
    uint32_t maxCpbKbit;
};
// H.264 levels in order (111 is level 1b).
inline constexpr std::array<RCLevelLimit, 17> kQuarnRCH264Levels = {{
    {10, 64, 175},
    {111, 128, 350},
    {11, 192, 500},
    {12, 384, 1000},
    {13, 768, 2000},
    {20, 2000, 2000},
    {21, 4000, 4000},
    {22, 4000, 4000},
    {30, 10000, 10000},
    {31, 14000, 14000},
    {32, 20000, 20000},
    {40, 20000, 25000},
    {41, 50000, 62500},
    {42, 50000, 62500},
    {50, 135000, 135000},
    {51, 240000, 240000},
    {52, 240000, 240000},
}};
// HEVC levels (main tier) in order.
inline constexpr std::array<RCLevelLimit, 13> kQuarnRCHevcLevels = {{
    {10, 128, 350},
    {20, 1500, 1500},
    {21, 3000, 3000},
    {30, 6000, 6000},
    {31, 10000, 10000},
    {40, 12000, 12000},
    {41, 20000, 20000},
    {50, 25000, 25000},
    {51, 40000, 40000},
    {52, 60000, 60000},
    {60, 60000, 60000},
    {61, 120000, 120000},
    {62, 240000, 240000},
}};

// VP8 initial quantiser index by picture size (rows) and bits per 100 pixels (columns: >= 32, 22..31,
// 9..21, 2..8, below 2).
inline constexpr std::array<uint32_t, 5> kQuarnRCVp8SizeLimits = {25344, 101376, 307200, 921600, 2073600};
inline constexpr std::array<std::array<uint8_t, 5>, 6> kQuarnRCVp8InitQp = {{
    {50, 70, 110, 127, 127},
    {36, 56, 100, 127, 127},
    {28, 46, 86, 116, 127},
    {30, 46, 90, 119, 127},
    {14, 22, 54, 76, 127},
    {22, 42, 62, 82, 127},
}};

// Adaptive QP range: the first threshold at least bpp100 gives the index (6 when none is).
inline constexpr uint32_t kQuarnRCLargePicture = 8294400;
inline constexpr std::array<uint32_t, 6> kQuarnRCRangeSmall = {5, 14, 20, 30, 45, 65};
inline constexpr std::array<uint32_t, 6> kQuarnRCRangeLarge = {2, 6, 8, 14, 25, 29};
inline constexpr std::array<uint8_t, 7> kQuarnRCRangeMin = {22, 20, 18, 18, 16, 10, 1};
inline constexpr std::array<uint8_t, 7> kQuarnRCRangeMax = {51, 51, 51, 45, 44, 40, 40};

// VP8 quantiser thresholds: four tables of six rows by 128 indices. A row is selected by (second-order,
// AC, chroma) as base + (1 for AC), base 2 for second order, else 4 for chroma, else 0; rows 4 and 0 are
// equal. Every row starts and ends at the values below and rises between them along a gentle convex curve,
// never falling, so that a window of QP steps spans fewer than 160 threshold units.
inline constexpr uint32_t kQuarnRCVp8Tables = 4;
inline constexpr uint32_t kQuarnRCVp8Rows = 6;
inline constexpr uint32_t kQuarnRCVp8Indices = 128;
inline constexpr std::array<uint16_t, 6> kQuarnRCVp8RowStart = {3, 3, 5, 5, 3, 3};
inline constexpr std::array<uint16_t, 6> kQuarnRCVp8RowEnd0 = {179, 100, 278, 199, 179, 84};
inline constexpr std::array<uint16_t, 6> kQuarnRCVp8RowEnd3 = {272, 157, 423, 313, 272, 132};

constexpr uint16_t QuarnRCVp8ThresholdValue(uint32_t table, uint32_t row, uint32_t q) {
    const uint32_t start = kQuarnRCVp8RowStart[row];
    const uint32_t end =
        kQuarnRCVp8RowEnd0[row] + (kQuarnRCVp8RowEnd3[row] - kQuarnRCVp8RowEnd0[row]) * table / 3;
    constexpr uint32_t top = kQuarnRCVp8Indices - 1;
    return static_cast<uint16_t>(start + (end - start) * (top * q + q * q) / (2 * top * top));
}

using RCVp8ThresholdTables =
    std::array<std::array<std::array<uint16_t, kQuarnRCVp8Indices>, kQuarnRCVp8Rows>, kQuarnRCVp8Tables>;
constexpr RCVp8ThresholdTables QuarnRCMakeVp8Thresholds() {
    RCVp8ThresholdTables t{};
    for (uint32_t table = 0; table < kQuarnRCVp8Tables; ++table) {
        for (uint32_t row = 0; row < kQuarnRCVp8Rows; ++row) {
            for (uint32_t q = 0; q < kQuarnRCVp8Indices; ++q) {
                t[table][row][q] = QuarnRCVp8ThresholdValue(table, row, q);
            }
        }
    }
    return t;
}
inline constexpr RCVp8ThresholdTables kQuarnRCVp8Thresholds = QuarnRCMakeVp8Thresholds();

// The packed VP8 sets: row k at position p holds the largest quantiser index whose threshold in the
// same-numbered table is at most p (0 when none is).
inline constexpr uint32_t kQuarnRCVp8SetRow = 426;
using RCVp8Sets =
    std::array<std::array<std::array<uint8_t, kQuarnRCVp8SetRow>, kQuarnRCVp8Rows>, kQuarnRCVp8Tables>;
constexpr RCVp8Sets QuarnRCMakeVp8Sets() {
    RCVp8Sets sets{};
    for (uint32_t table = 0; table < kQuarnRCVp8Tables; ++table) {
        for (uint32_t row = 0; row < kQuarnRCVp8Rows; ++row) {
            const auto& thresholds = kQuarnRCVp8Thresholds[table][row];
            uint32_t q = 0; // the first index whose threshold exceeds p
            for (uint32_t p = 0; p < kQuarnRCVp8SetRow; ++p) {
                while (q < kQuarnRCVp8Indices && thresholds[q] <= p) {
                    ++q;
                }
                sets[table][row][p] = static_cast<uint8_t>(q == 0 ? 0 : q - 1);
            }
        }
    }
    return sets;
}

// The widest QP window a record holds (the larger VP8 steps, 18 up and 4 down, each 2 larger with B
// frames) spans fewer than 160 threshold units in every row: the threshold rows of a window always pack.
inline constexpr uint32_t kQuarnRCVp8WidestWindow = 26;
constexpr bool QuarnRCVp8WindowsPack() {
    for (const auto& table : kQuarnRCVp8Thresholds) {
        for (const auto& row : table) {
            for (uint32_t q = 0; q + kQuarnRCVp8WidestWindow < kQuarnRCVp8Indices; ++q) {
                if (row[q + kQuarnRCVp8WidestWindow] - row[q] >= 160) {
                    return false;
                }
            }
        }
    }
    return true;
}
static_assert(QuarnRCVp8WindowsPack());

extern const RCVp8Sets kQuarnRCVp8Sets;

// HEVC QP tables of 512 entries: entry i is the number of thresholds at most i.
inline constexpr std::array<uint16_t, 31> kQuarnRCHevcThresholdsI = {
    15, 17,  19,  22,  24,  27,  30,  34,  38,  43,  48,  54,  60,  68,  76, 86,
    96, 107, 120, 136, 152, 171, 192, 214, 240, 272, 304, 342, 384, 427, 480};
inline constexpr std::array<uint16_t, 29> kQuarnRCHevcThresholdsOther = {
    19,  22,  24,  27,  31,  34,  38,  43,  48,  54,  61,  67,  76,  86, 96,
    107, 121, 134, 151, 171, 191, 214, 241, 267, 301, 341, 381, 428, 481};
inline constexpr uint32_t kQuarnRCHevcEntries = 512;

// QP statistics: the row QPs, the defaults by width class and the complexity tables (rows by row QP,
// columns by delta-QP index; 0 marks an empty cell).
inline constexpr uint32_t kQuarnRCWideWidth = 3840;
inline constexpr std::array<uint8_t, 10> kQuarnRCRowQps = {16, 18, 20, 22, 24, 26, 28, 30, 32, 34};
using RCComplexityTable = std::array<std::array<uint32_t, 9>, 10>;
extern const RCComplexityTable kQuarnRCComplexityNarrow;
extern const RCComplexityTable kQuarnRCComplexityWide;
// The second table of the statistics object (read by the QP-offset step of the frame setup).
extern const std::array<uint32_t, 10> kQuarnRCStatsAuxNarrow;
extern const std::array<uint32_t, 10> kQuarnRCStatsAuxWide;

// A writer of H.265 headers for what no encoder of the machine makes (tiles with entry points, long-term
// pictures, list modification, dependent slice segments, PCM, explicit scaling lists, SPS-held and
// predicted reference sets, and values out of range): VPS-free parameter sets and slice segment headers
// from plain records, each slice segment followed by a few bytes of filler slice data that the engines
// need not decode and the trace does not read. Clause numbers are those of ITU-T H.265.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace codecstreams {

struct H265RpsFields {
    bool interPrediction = false;
    uint64_t deltaIdxMinus1 = 0; // slice-header sets only
    bool deltaRpsSign = false;
    uint64_t absDeltaRpsMinus1 = 0;
    std::vector<bool> usedByCurrPic; // j = 0..NumDeltaPocs of the reference set
    std::vector<bool> useDelta;      // where usedByCurrPic is false (true when absent)
    // Explicit sets: delta_poc_sX_minus1 and the used flag of each entry.
    std::vector<std::pair<uint64_t, bool>> negative;
    std::vector<std::pair<uint64_t, bool>> positive;
    uint64_t numNegativeOverride = ~0ull; // a count other than the entries written
};

struct H265SpsFields {
    uint32_t subLayersMinus1 = 0;
    uint32_t profileIdc = 1;
    uint32_t compatibility = 0x60000000; // flags 1 and 2, as x265 writes for Main
    uint32_t levelIdc = 93;
    uint64_t id = 0;
    uint64_t chromaFormat = 1;
    uint64_t width = 176;
    uint64_t height = 144;
    bool window = false;
    uint64_t windowOffsets[4] = {}; // left, right, top, bottom
    uint64_t bitDepthLumaMinus8 = 0;
    uint64_t bitDepthChromaMinus8 = 0;
    uint64_t log2PocLsbMinus4 = 4;
    bool orderingInfo = true;
    // Per sub-layer: max_dec_pic_buffering_minus1, num_reorder_pics, max_latency_increase_plus1.
    std::vector<std::array<uint64_t, 3>> ordering = {{4, 2, 0}};
    uint64_t log2MinCbMinus3 = 0;
    uint64_t log2DiffMaxMinCb = 1; // 16x16 CTBs
    uint64_t log2MinTbMinus2 = 0;
    uint64_t log2DiffMaxMinTb = 2;
    uint64_t depthInter = 0;
    uint64_t depthIntra = 0;
    bool scalingLists = false;      // enabled, with explicit data: every list predicted, one coded (below)
    std::vector<int32_t> codedList; // deltas of the 4x4 intra Y list (sizeId 0, matrixId 0), 16 values
    bool amp = false;
    bool sao = false;
    bool pcm = false;
    uint32_t pcmBitDepthLumaMinus1 = 7;
    uint32_t pcmBitDepthChromaMinus1 = 7;
    std::vector<H265RpsFields> sets;
    bool longTerm = false;
    std::vector<std::pair<uint32_t, bool>> longTermCandidates; // lt_ref_pic_poc_lsb_sps, used
    bool temporalMvp = true;
    bool vui = false;
    uint32_t aspectRatioIdc = 0; // written when vui and not 0
    bool colourDescription = false;
    uint32_t colour[3] = {1, 1, 1};
};

struct H265PpsFields {
    uint64_t id = 0;
    uint64_t spsId = 0;
    bool dependentSlices = false;
    bool outputFlagPresent = false;
    uint32_t extraBits = 0;
    bool cabacInitPresent = false;
    uint64_t l0DefaultMinus1 = 0;
    uint64_t l1DefaultMinus1 = 0;
    int64_t initQpMinus26 = 0;
    bool cuQpDelta = false;
    int64_t cbOffset = 0;
    int64_t crOffset = 0;
    bool weightedPred = false;
    bool weightedBipred = false;
    bool tiles = false;
    uint64_t columnsMinus1 = 0;
    uint64_t rowsMinus1 = 0;
    bool uniform = true;
    std::vector<uint64_t> widthsMinus1;
    std::vector<uint64_t> heightsMinus1;
    bool entropySync = false;
    bool loopFilterAcrossSlices = false;
    bool deblockingControl = false;
    bool listsModification = false;
    bool headerExtension = false;
};

struct H265LongTermEntry {
    uint64_t ltIdxSps = 0; // entries from the SPS
    uint32_t pocLsb = 0;   // the others
    bool used = true;
    bool msbPresent = false;
    uint64_t msbCycle = 0;
};

struct H265SliceFields {
    uint32_t nalType = 1;
    uint32_t temporalIdPlus1 = 1;
    bool first = true;
    bool noOutputOfPriorPics = false;
    uint64_t ppsId = 0;
    bool dependent = false;
    uint32_t address = 0;
    uint64_t sliceType = 1; // P
    bool picOutput = true;
    uint32_t pocLsb = 0;
    bool rpsFromSps = false;
    uint32_t rpsIdx = 0;
    H265RpsFields rps = {false, 0, false, 0, {}, {}, {{0, true}}, {}};
    uint64_t numLongTermSps = 0;
    uint64_t numLongTermPics = 0;
    std::vector<H265LongTermEntry> longTerm;
    bool temporalMvp = false;
    bool overrideCounts = false;
    uint64_t l0Minus1 = 0;
    uint64_t l1Minus1 = 0;
    std::vector<uint32_t> listEntryL0; // non-empty: ref_pic_list_modification_flag_l0 set
    std::vector<uint32_t> listEntryL1;
    uint64_t collocatedRefIdx = 0;
    uint64_t fiveMinusMaxMergeCand = 0;
    int64_t qpDelta = 0;
    uint64_t entryPoints = 0;
    uint64_t offsetLenMinus1 = 0;
    uint64_t extensionLength = 0;
};

// NAL units with four-byte start codes and emulation prevention.
std::vector<uint8_t> WriteH265Sps(const H265SpsFields& sps);
std::vector<uint8_t> WriteH265Pps(const H265PpsFields& pps, const H265SpsFields& sps);
std::vector<uint8_t> WriteH265Slice(const H265SliceFields& slice, const H265PpsFields& pps,
                                    const H265SpsFields& sps);
std::vector<uint8_t> WriteH265Unit(uint32_t type, const std::vector<uint8_t>& payload); // AUD, EOS, raw SEI

} // namespace codecstreams

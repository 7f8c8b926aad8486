// A writer of H.264 streams for what no encoder of the machine makes (field pictures, POC type 1,
// long-term references and every memory management operation, frame_num gaps, no_output_of_prior_pics,
// pan-scan SEI, MVC prefix and type-20 slices, and malformed headers): parameter sets and slice headers
// from plain records, with slice data of I_PCM macroblocks (I slices) or skipped macroblocks (P and B
// slices) in CAVLC, so that a decoder shows real frames. Clause numbers are those of ITU-T H.264.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace codecstreams {

class BitWriter {
public:
    void U(uint32_t bits, uint64_t value);
    void Ue(uint64_t value);
    void Se(int64_t value);
    void Flag(bool value) { U(1, value ? 1 : 0); }
    void Byte(uint8_t value) { U(8, value); }
    bool Aligned() const { return bit_ == 0; }
    void AlignZero(); // zero bits up to the next byte
    // rbsp_trailing_bits: a one, then zeros to the byte boundary.
    void Trailing();
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint32_t bit_ = 0; // bits used of the last byte
};

// A NAL unit with a four-byte start code and emulation prevention.
std::vector<uint8_t> Nal(uint32_t type, uint32_t refIdc, const std::vector<uint8_t>& rbsp,
                         const std::vector<uint8_t>& headerExtension = {});

struct SpsFields {
    uint32_t profile = 77;
    uint32_t constraints = 0; // constraint_set flags, set0 in bit 7
    uint32_t level = 30;
    uint32_t id = 0;
    uint32_t chromaFormat = 1;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    bool scalingMatrix = false; // seq_scaling_matrix_present_flag, with every list absent (the fall-back)
    uint32_t log2MaxFrameNumMinus4 = 0;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsbMinus4 = 2;
    bool deltaPocAlwaysZero = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    std::vector<int32_t> offsetForRefFrame; // its size is num_ref_frames_in_pic_order_cnt_cycle
    uint64_t cycleOverride = ~0ull; // a different num_ref_frames_in_pic_order_cnt_cycle than the offsets
    uint32_t maxNumRefFrames = 4;
    bool gapsAllowed = false;
    uint64_t widthInMbsMinus1 = 1;
    uint64_t heightInMapUnitsMinus1 = 1;
    bool frameMbsOnly = true;
    bool mbaff = false;
    bool direct8x8 = true;
    bool cropping = false;
    uint64_t crop[4] = {0, 0, 0, 0}; // left, right, top, bottom
    bool vui = false;
    bool timing = false; // timing_info_present_flag, with the two values below and fixed_frame_rate_flag 0
    uint32_t numUnitsInTick = 1;
    uint32_t timeScale = 50;
    bool bitstreamRestriction = false;
    uint64_t maxNumReorderFrames = 0;
    uint64_t maxDecFrameBuffering = 0;

    uint32_t WidthInMbs() const { return static_cast<uint32_t>(widthInMbsMinus1 + 1); }
    uint32_t FrameHeightInMbs() const {
        return static_cast<uint32_t>((heightInMapUnitsMinus1 + 1) * (frameMbsOnly ? 1 : 2));
    }
};

struct PpsFields {
    uint64_t id = 0;
    uint64_t spsId = 0;
    bool cabac = false;
    bool bottomFieldPicOrder = false;
    uint64_t sliceGroupsMinus1 = 0;
    uint64_t refIdxL0DefaultMinus1 = 0;
    uint64_t refIdxL1DefaultMinus1 = 0;
    bool weightedPred = false;
    uint32_t weightedBipred = 0;
    int64_t picInitQpMinus26 = 0;
    int32_t chromaQpIndexOffset = 0;
    bool deblockingControl = true;
    bool constrainedIntra = false;
    bool redundantPicCnt = false;
};

// One reference picture list modification operation or memory management control operation.
struct Operation {
    uint32_t code;
    std::vector<uint64_t> values;
};

struct SliceFields {
    uint32_t nalType = 1;
    uint32_t refIdc = 2;
    uint64_t firstMb = 0;
    uint32_t sliceType = 7; // 5 P, 6 B, 7 I (all slices of the picture of one type)
    uint64_t ppsId = 0;
    uint32_t frameNum = 0;
    bool field = false;
    bool bottom = false;
    uint32_t idrPicId = 0;
    uint32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    int32_t deltaPoc[2] = {0, 0};
    bool overrideRefs = false;
    uint64_t refIdxActiveMinus1[2] = {0, 0};
    std::vector<Operation> modification[2];
    bool noOutputOfPriorPics = false;
    bool longTermReference = false;
    std::vector<Operation> marking; // adaptive marking when not empty (non-IDR)
    int32_t qpDelta = 0;
    // pred_weight_table when the PPS asks for one: the denominators and the default weights of every entry.
    uint32_t lumaLog2WeightDenom = 0;
    uint32_t chromaLog2WeightDenom = 0;
    bool skipData = false;    // only the header: the slice data is left out
    uint32_t macroblocks = 0; // 0: the whole picture (the field's when field)
};

std::vector<uint8_t> SpsRbsp(const SpsFields& sps);
std::vector<uint8_t> PpsRbsp(const PpsFields& pps);
// The slice header; with its data unless skipData.
std::vector<uint8_t> SliceRbsp(const SpsFields& sps, const PpsFields& pps, const SliceFields& slice);
// An SEI RBSP with the payloads given as (payloadType, payload bytes).
std::vector<uint8_t> SeiRbsp(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& payloads);
// The pan_scan_rect payload of one rectangle.
std::vector<uint8_t> PanScanPayload(uint32_t id, int32_t left, int32_t right, int32_t top, int32_t bottom);
// The MVC NAL unit header extension (three bytes, after the NAL unit header of types 14 and 20).
std::vector<uint8_t> MvcExtension(bool nonIdr, uint32_t viewId, bool anchor, bool interView);
// A subset SPS of the MVC profile for two views, view 1 referring to view 0 in list 0.
std::vector<uint8_t> SubsetSpsRbsp(const SpsFields& sps, uint32_t views);

// A whole picture: SPS and PPS first when asked, then the picture's slices (count of them, the
// macroblocks split between them).
std::vector<uint8_t> Picture(const SpsFields& sps, const PpsFields& pps, SliceFields slice,
                             uint32_t slices = 1);
std::vector<uint8_t> ParameterSets(const SpsFields& sps, const PpsFields& pps);

} // namespace codecstreams

/*
 * Turns an H.264 stream and a trace of its headers into the list of pictures a host driver would
 * submit, each with filled command parameters, an output buffer and a display index. run() walks
 * the stream's units, keeps parameter sets by id and calls decode() on the first slice of each
 * picture. decode() derives order counts, snapshots the reference list, then marks references and
 * stores the frame. The decoded-picture buffer dpb_ links these steps: marking and output both
 * decide when a frame store goes and its buffer is reused. Pictures must pass in decoding order,
 * since the counters carry over from one to the next.
 */
#include "host_parsed_h264.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "host_parsed_buffers.h"
#include "host_parsed_units.h"
#include "trace_fields.h"

namespace codecsim {

namespace {

// Tables 7-3 and 7-4 of ITU-T H.264, in coding order.
constexpr std::array<uint8_t, 16> kDefault4x4Intra = {6,  13, 13, 20, 20, 20, 28, 28,
                                                      28, 28, 32, 32, 32, 37, 37, 42};
constexpr std::array<uint8_t, 16> kDefault4x4Inter = {10, 14, 14, 20, 20, 20, 24, 24,
                                                      24, 24, 27, 27, 27, 30, 30, 34};
constexpr std::array<uint8_t, 64> kDefault8x8Intra = {
    6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23, 23, 23, 23, 23, 23, 25,
    25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31,
    31, 31, 31, 31, 31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
constexpr std::array<uint8_t, 64> kDefault8x8Inter = {
    9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21, 21, 21, 21, 21, 21, 22,
    22, 22, 22, 22, 22, 22, 24, 24, 24, 24, 24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27,
    27, 27, 27, 27, 27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

// The twelve lists as one table: 0-5 the 4x4 lists, 6-11 the 8x8 lists.
using ScalingTable = std::array<std::array<uint8_t, 64>, 12>;

// One scaling list as the headers gave it, before any fall-back. Absent and UseDefault stay apart
// because an absent list may inherit from another list, while UseDefault goes straight to the
// standard's default.
struct CodedList {
    enum Kind { Absent, UseDefault, Coded } kind = Absent;
    // Only the first 16 entries count for a 4x4 list; they stay in the order they were coded.
    std::array<uint8_t, 64> values{};
};

// Default for index i of the twelve-list table. Lists 0-2 are intra and 3-5 inter for 4x4, while
// the 8x8 lists alternate, so 6, 8 and 10 are intra and 7, 9 and 11 inter.
std::array<uint8_t, 64> DefaultList(size_t i) {
    std::array<uint8_t, 64> list{};
    if (i < 6) {
        std::copy_n((i < 3 ? kDefault4x4Intra : kDefault4x4Inter).begin(), 16, list.begin());
    } else {
        list = i % 2 == 0 ? kDefault8x8Intra : kDefault8x8Inter;
    }
    return list;
}

// Weight 16 everywhere is the standard's neutral matrix, used when neither parameter set carries
// scaling lists.
ScalingTable FlatTable() {
    ScalingTable table{};
    for (auto& list : table) {
        list.fill(16);
    }
    return table;
}

// The element index in "NAME[i]", when the element is of that name.
std::optional<size_t> IndexOf(const std::string& element, const std::string& name) {
    // At least three characters must follow the name, the two brackets and one digit, so "NAME[]"
    // is refused.
    if (element.size() < name.size() + 3 || element.compare(0, name.size(), name) != 0 ||
        element[name.size()] != '[' || element.back() != ']') {
        return std::nullopt;
    }
    size_t index = 0;
    for (size_t c = name.size() + 1; c + 1 < element.size(); ++c) {
        // The bound on index stops a long run of digits before the multiplication could overflow;
        // real indices here are far below it.
        if (element[c] < '0' || element[c] > '9' || index > 1000) {
            return std::nullopt;
        }
        index = index * 10 + static_cast<size_t>(element[c] - '0');
    }
    return index;
}

// The scaling_list() syntax of clause 7.3.2.1.1.1 as the trace gives it: each presence flag, and after a
// set one the delta_scale elements up to the first that makes the next scale 0.
std::array<CodedList, 12> ReadCodedLists(const HeaderTraceUnit& unit, const std::string& flagName,
                                         TraceFields& f) {
    std::array<CodedList, 12> lists{};
    const auto& elements = unit.elements;
    for (size_t e = 0; e < elements.size(); ++e) {
        const std::optional<size_t> i = IndexOf(elements[e].name, flagName);
        // A clear presence flag leaves the list Absent, for ResolveLists to fill in.
        if (!i || elements[e].value == 0) {
            continue;
        }
        if (*i >= lists.size()) {
            f.fail(elements[e].name + " names no list");
            return lists;
        }
        // Lists 0-5 have 16 coefficients, the 8x8 lists 64.
        const size_t size = *i < 6 ? 16 : 64;
        CodedList& list = lists[*i];
        list.kind = CodedList::Coded;
        // Both scales start at 8, so the first delta is relative to 8: a delta of 2 gives 10, and
        // a delta of -8 gives 0, which selects the default list.
        int32_t last = 8;
        int32_t next = 8;
        for (size_t j = 0; j < size; ++j) {
            // Once next is 0 no more deltas are coded, and the rest of the list repeats the last
            // value. Reading on here would swallow elements that belong to the next syntax.
            if (next != 0) {
                if (e + 1 >= elements.size() ||
                    (!elements[e + 1].name.empty() && elements[e + 1].name != "delta_scale" &&
                     !IndexOf(elements[e + 1].name, "delta_scale"))) {
                    f.fail(elements[e].name + " lacks its delta_scale elements");
                    return lists;
                }
                // Advancing e here consumes the delta, so the outer loop resumes behind this
                // list's elements.
                const int64_t delta = elements[++e].value;
                if (delta < -128 || delta > 127) {
                    f.fail("delta_scale " + std::to_string(delta) + " is outside -128..127");
                    return lists;
                }
                // Adding 256 keeps the dividend from going negative, so the scale wraps within
                // 0..255: last 10 with delta -20 gives 246.
                next = (last + static_cast<int32_t>(delta) + 256) % 256;
                // A zero scale at the very first position means "use the default list"; at a later
                // position it only ends the coded part.
                if (j == 0 && next == 0) {
                    list.kind = CodedList::UseDefault;
                    break;
                }
            }
            list.values[j] = static_cast<uint8_t>(next == 0 ? last : next);
            last = list.values[j];
        }
    }
    return lists;
}

// Fall-back rules A (sequence level: `fallback` empty) and B (picture level: the sequence's lists) of
// table 7-2.
ScalingTable ResolveLists(const std::array<CodedList, 12>& coded, const ScalingTable* sequence) {
    // Must run in ascending order, because an absent list copies one already resolved. List 1
    // copies list 0, list 5 copies list 4, and among the 8x8 lists 8 copies 6 and 9 copies 7,
    // which keeps intra with intra and inter with inter.
    ScalingTable table{};
    for (size_t i = 0; i < 12; ++i) {
        switch (coded[i].kind) {
        case CodedList::Coded:
            table[i] = coded[i].values;
            break;
        case CodedList::UseDefault:
            table[i] = DefaultList(i);
            break;
        case CodedList::Absent:
            // These four lead their chains and have no earlier list to copy. A null sequence table
            // gives them the defaults (rule A), otherwise they take the sequence's list (rule B).
            if (i == 0 || i == 3 || i == 6 || i == 7) {
                table[i] = sequence != nullptr ? (*sequence)[i] : DefaultList(i);
            } else {
                table[i] = table[i < 6 ? i - 1 : i - 2];
            }
            break;
        }
    }
    return table;
}

// A sequence parameter set with its offsets already applied: the log2 fields include the coded
// "minus4" and the sizes the "minus1". decode() relies on that when it derives ranges and
// dimensions.
struct Sps {
    uint32_t line = 0;
    uint32_t profile = 0;
    uint32_t level = 0;
    bool constraintSet3 = false;
    uint32_t chromaFormat = 1;
    bool separateColourPlanes = false;
    uint32_t bitDepthLumaMinus8 = 0;
    uint32_t bitDepthChromaMinus8 = 0;
    bool scalingPresent = false;
    // Already resolved, unlike the PPS's lists, because sequence-level fall-back depends on
    // nothing outside the SPS.
    ScalingTable scaling = FlatTable();
    uint32_t log2MaxFrameNum = 4;
    uint32_t pocType = 0;
    uint32_t log2MaxPocLsb = 4;
    bool deltaPicOrderAlwaysZero = false;
    int32_t offsetForNonRefPic = 0;
    int32_t offsetForTopToBottomField = 0;
    // One offset per reference frame of the order count cycle, for type 1 only; empty means the
    // cycle has no length.
    std::vector<int32_t> offsetForRefFrame;
    uint32_t maxNumRefFrames = 0;
    uint32_t widthInMbs = 1;
    uint32_t heightInMapUnits = 1;
    bool frameMbsOnly = true;
    bool mbaff = false;
    bool direct8x8Inference = false;
    // In crop units, not samples; decode() scales them by chroma format and by frame or field
    // coding.
    std::array<uint32_t, 4> crop{}; // left, right, top, bottom
    // Without a value the buffer size follows from the level limit.
    std::optional<uint32_t> maxDecFrameBuffering;

    // With field coding allowed, a map unit covers two macroblock rows of the frame, so 34 units
    // make 68 rows.
    uint32_t frameHeightInMbs() const { return heightInMapUnits * (frameMbsOnly ? 1 : 2); }
};

// A picture parameter set as parsed. Its spsId is looked up only when a picture uses it, so a PPS
// may come before its SPS, and an SPS sent again takes effect through the same PPS.
struct Pps {
    uint32_t spsId = 0;
    bool entropyCoding = false;
    bool bottomFieldPicOrderInFramePresent = false;
    uint32_t numSliceGroupsMinus1 = 0;
    uint32_t numRefIdxL0Minus1 = 0;
    uint32_t numRefIdxL1Minus1 = 0;
    bool weightedPred = false;
    uint32_t weightedBipred = 0;
    int32_t picInitQpMinus26 = 0;
    int32_t chromaQpIndexOffset = 0;
    int32_t secondChromaQpIndexOffset = 0;
    bool deblockingFilterControl = false;
    bool constrainedIntraPred = false;
    bool redundantPicCntPresent = false;
    bool transform8x8 = false;
    bool scalingPresent = false;
    // Kept unresolved, because rule B needs the lists of whichever SPS is in force when a picture
    // is decoded.
    std::array<CodedList, 12> scaling{};
};

// One memory management control operation. Only the arguments its operation number calls for are
// coded; the others stay 0.
struct Mmco {
    uint32_t operation = 0;
    uint32_t differenceOfPicNumsMinus1 = 0;
    uint32_t longTermPicNum = 0;
    uint32_t longTermFrameIdx = 0;
    uint32_t maxLongTermFrameIdxPlus1 = 0;
};

// The slice header fields that tell pictures apart, give the order count and drive reference
// marking. Elements that were not coded hold the value inferred for them, in most cases 0.
struct Slice {
    uint32_t line = 0;
    uint32_t nalRefIdc = 0;
    bool idr = false;
    uint32_t ppsId = 0;
    uint32_t frameNum = 0;
    bool fieldPic = false;
    bool bottomField = false;
    uint32_t idrPicId = 0;
    int32_t pocLsb = 0;
    int32_t deltaPocBottom = 0;
    std::array<int32_t, 2> deltaPoc{};
    uint32_t redundantPicCnt = 0;
    bool noOutputOfPriorPics = false;
    bool longTermReference = false;
    bool adaptiveMarking = false;
    // In coded order, without the terminating operation 0; the order matters because later
    // operations see the marks the earlier ones changed.
    std::vector<Mmco> operations;
};

Sps ReadSps(const HeaderTraceUnit& unit, TraceFields& f) {
    Sps sps;
    sps.line = unit.line;
    sps.profile = static_cast<uint32_t>(f.need("profile_idc", 0, 255));
    sps.constraintSet3 = f.get("constraint_set3_flag", 0, 1, 0) != 0;
    sps.level = static_cast<uint32_t>(f.need("level_idc", 0, 255));
    sps.chromaFormat = static_cast<uint32_t>(f.get("chroma_format_idc", 0, 3, 1));
    sps.separateColourPlanes = f.get("separate_colour_plane_flag", 0, 1, 0) != 0;
    sps.bitDepthLumaMinus8 = static_cast<uint32_t>(f.get("bit_depth_luma_minus8", 0, 6, 0));
    sps.bitDepthChromaMinus8 = static_cast<uint32_t>(f.get("bit_depth_chroma_minus8", 0, 6, 0));
    sps.scalingPresent = f.get("seq_scaling_matrix_present_flag", 0, 1, 0) != 0;
    if (sps.scalingPresent) {
        // No sequence table exists at this level, so the null pointer selects fall-back rule A.
        sps.scaling = ResolveLists(ReadCodedLists(unit, "seq_scaling_list_present_flag", f), nullptr);
    }
    sps.log2MaxFrameNum = static_cast<uint32_t>(f.need("log2_max_frame_num_minus4", 0, 12)) + 4;
    sps.pocType = static_cast<uint32_t>(f.need("pic_order_cnt_type", 0, 2));
    if (sps.pocType == 0) {
        sps.log2MaxPocLsb = static_cast<uint32_t>(f.need("log2_max_pic_order_cnt_lsb_minus4", 0, 12)) + 4;
    } else if (sps.pocType == 1) {
        // The range is symmetric, so -2^31 is refused and each accepted value fits int32_t.
        constexpr int64_t kLimit = (int64_t{1} << 31) - 1;
        sps.deltaPicOrderAlwaysZero = f.need("delta_pic_order_always_zero_flag", 0, 1) != 0;
        sps.offsetForNonRefPic = static_cast<int32_t>(f.need("offset_for_non_ref_pic", -kLimit, kLimit));
        sps.offsetForTopToBottomField =
            static_cast<int32_t>(f.need("offset_for_top_to_bottom_field", -kLimit, kLimit));
        const auto cycle = f.need("num_ref_frames_in_pic_order_cnt_cycle", 0, 255);
        // The cycle length bounds the loop to 255 elements, each named with its index in the
        // trace.
        for (int64_t i = 0; i < cycle; ++i) {
            sps.offsetForRefFrame.push_back(static_cast<int32_t>(
                f.need("offset_for_ref_frame[" + std::to_string(i) + "]", -kLimit, kLimit)));
        }
    }
    sps.maxNumRefFrames = static_cast<uint32_t>(f.need("max_num_ref_frames", 0, 16));
    sps.widthInMbs = static_cast<uint32_t>(f.need("pic_width_in_mbs_minus1", 0, 1023)) + 1;
    sps.heightInMapUnits = static_cast<uint32_t>(f.need("pic_height_in_map_units_minus1", 0, 1023)) + 1;
    sps.frameMbsOnly = f.need("frame_mbs_only_flag", 0, 1) != 0;
    // The flag is coded only when frame_mbs_only_flag is 0; the short circuit keeps need() from
    // asking for an element that is rightly absent.
    sps.mbaff = !sps.frameMbsOnly && f.need("mb_adaptive_frame_field_flag", 0, 1) != 0;
    sps.direct8x8Inference = f.need("direct_8x8_inference_flag", 0, 1) != 0;
    if (f.get("frame_cropping_flag", 0, 1, 0) != 0) {
        const char* names[] = {"frame_crop_left_offset", "frame_crop_right_offset", "frame_crop_top_offset",
                               "frame_crop_bottom_offset"};
        for (size_t i = 0; i < 4; ++i) {
            sps.crop[i] = static_cast<uint32_t>(f.need(names[i], 0, 8192));
        }
    }
    if (f.get("bitstream_restriction_flag", 0, 1, 0) != 0) {
        sps.maxDecFrameBuffering = static_cast<uint32_t>(f.need("max_dec_frame_buffering", 0, 16));
    }
    return sps;
}

Pps ReadPps(const HeaderTraceUnit& unit, TraceFields& f) {
    Pps pps;
    pps.spsId = static_cast<uint32_t>(f.need("seq_parameter_set_id", 0, 31));
    pps.entropyCoding = f.need("entropy_coding_mode_flag", 0, 1) != 0;
    pps.bottomFieldPicOrderInFramePresent = f.need("bottom_field_pic_order_in_frame_present_flag", 0, 1) != 0;
    pps.numSliceGroupsMinus1 = static_cast<uint32_t>(f.need("num_slice_groups_minus1", 0, 7));
    pps.numRefIdxL0Minus1 = static_cast<uint32_t>(f.need("num_ref_idx_l0_default_active_minus1", 0, 31));
    pps.numRefIdxL1Minus1 = static_cast<uint32_t>(f.need("num_ref_idx_l1_default_active_minus1", 0, 31));
    pps.weightedPred = f.need("weighted_pred_flag", 0, 1) != 0;
    pps.weightedBipred = static_cast<uint32_t>(f.need("weighted_bipred_idc", 0, 2));
    pps.picInitQpMinus26 = static_cast<int32_t>(f.need("pic_init_qp_minus26", -62, 25));
    pps.chromaQpIndexOffset = static_cast<int32_t>(f.need("chroma_qp_index_offset", -12, 12));
    pps.deblockingFilterControl = f.need("deblocking_filter_control_present_flag", 0, 1) != 0;
    pps.constrainedIntraPred = f.need("constrained_intra_pred_flag", 0, 1) != 0;
    pps.redundantPicCntPresent = f.need("redundant_pic_cnt_present_flag", 0, 1) != 0;
    pps.transform8x8 = f.get("transform_8x8_mode_flag", 0, 1, 0) != 0;
    pps.scalingPresent = f.get("pic_scaling_matrix_present_flag", 0, 1, 0) != 0;
    if (pps.scalingPresent) {
        pps.scaling = ReadCodedLists(unit, "pic_scaling_list_present_flag", f);
    }
    // When it is not coded, the second chroma offset equals the first, so this must come after
    // chromaQpIndexOffset is read.
    pps.secondChromaQpIndexOffset =
        static_cast<int32_t>(f.get("second_chroma_qp_index_offset", -12, 12, pps.chromaQpIndexOffset));
    return pps;
}

Slice ReadSlice(const HeaderTraceUnit& unit, TraceFields& f) {
    Slice s;
    s.line = unit.line;
    s.nalRefIdc = static_cast<uint32_t>(f.need("nal_ref_idc", 0, 3));
    // NAL unit type 5 is a slice of an IDR picture.
    s.idr = unit.type() == 5;
    s.ppsId = static_cast<uint32_t>(f.need("pic_parameter_set_id", 0, 255));
    s.frameNum = static_cast<uint32_t>(f.need("frame_num", 0, 65535));
    s.fieldPic = f.get("field_pic_flag", 0, 1, 0) != 0;
    s.bottomField = f.get("bottom_field_flag", 0, 1, 0) != 0;
    s.idrPicId = static_cast<uint32_t>(f.get("idr_pic_id", 0, 65535, 0));
    s.pocLsb = static_cast<int32_t>(f.get("pic_order_cnt_lsb", 0, 65535, 0));
    constexpr int64_t kLimit = (int64_t{1} << 31) - 1;
    s.deltaPocBottom = static_cast<int32_t>(f.get("delta_pic_order_cnt_bottom", -kLimit, kLimit, 0));
    s.deltaPoc[0] = static_cast<int32_t>(f.get("delta_pic_order_cnt[0]", -kLimit, kLimit, 0));
    s.deltaPoc[1] = static_cast<int32_t>(f.get("delta_pic_order_cnt[1]", -kLimit, kLimit, 0));
    s.redundantPicCnt = static_cast<uint32_t>(f.get("redundant_pic_cnt", 0, 127, 0));
    s.noOutputOfPriorPics = f.get("no_output_of_prior_pics_flag", 0, 1, 0) != 0;
    s.longTermReference = f.get("long_term_reference_flag", 0, 1, 0) != 0;
    s.adaptiveMarking = f.get("adaptive_ref_pic_marking_mode_flag", 0, 1, 0) != 0;
    // The arguments of the operations, each with its range (clause 7.4.3.3).
    struct Argument {
        const char* name;
        int64_t hi;
        // A pointer to member lets one loop store each argument into its own field of Mmco.
        uint32_t Mmco::*field;
    };
    static constexpr Argument kArguments[] = {
        {"difference_of_pic_nums_minus1", 131071, &Mmco::differenceOfPicNumsMinus1},
        {"long_term_pic_num", 131071, &Mmco::longTermPicNum},
        {"long_term_frame_idx", 15, &Mmco::longTermFrameIdx},
        {"max_long_term_frame_idx_plus1", 16, &Mmco::maxLongTermFrameIdxPlus1},
    };
    // Operations repeat within one header, so a lookup by name is not enough: the elements are
    // walked in order and each argument goes to the latest operation seen. Names are accepted
    // plain or with an index in brackets.
    for (const HeaderTraceElement& e : unit.elements) {
        auto named = [&](const char* name) { return e.name == name || IndexOf(e.name, name).has_value(); };
        auto inRange = [&](int64_t hi) {
            if (e.value >= 0 && e.value <= hi) {
                return true;
            }
            f.fail(e.name + " " + std::to_string(e.value) + " is outside 0.." + std::to_string(hi));
            return false;
        };
        if (named("memory_management_control_operation")) {
            // Operation 0 only ends the list and is not stored.
            if (inRange(6) && e.value != 0) {
                s.operations.push_back(Mmco{static_cast<uint32_t>(e.value)});
            }
            continue;
        }
        for (const Argument& argument : kArguments) {
            if (!named(argument.name) || !inRange(argument.hi)) {
                continue;
            }
            // back() on an empty vector is undefined, so an argument without an operation becomes
            // an error instead.
            if (s.operations.empty()) {
                f.fail(e.name + " comes before any memory_management_control_operation");
            } else {
                s.operations.back().*argument.field = static_cast<uint32_t>(e.value);
            }
        }
    }
    return s;
}

// Clause 7.4.1.2.4: whether a slice starts another primary picture than the one before it.
bool StartsNewPicture(const Slice& a, const Slice& b, uint32_t pocType) {
    // Slice a is the first slice of the current picture, b the new one. Parity counts only for
    // fields, and nal_ref_idc only by whether it is zero, so a change from 1 to 2 starts no new
    // picture. Order count elements are compared only for the type that codes them.
    return a.frameNum != b.frameNum || a.ppsId != b.ppsId || a.fieldPic != b.fieldPic ||
           (a.fieldPic && a.bottomField != b.bottomField) || ((a.nalRefIdc == 0) != (b.nalRefIdc == 0)) ||
           (pocType == 0 && (a.pocLsb != b.pocLsb || a.deltaPocBottom != b.deltaPocBottom)) ||
           (pocType == 1 && a.deltaPoc != b.deltaPoc) || a.idr != b.idr ||
           (a.idr && a.idrPicId != b.idrPicId);
}

// The MaxDpbMbs column of table A-1.
uint32_t MaxDpbMbs(const Sps& sps) {
    // The result is a capacity in macroblocks, which decode() divides by the frame size. At level
    // 40 a frame of 120x68 macroblocks gives 32768 / 8160 = 4 frames.
    switch (sps.level) {
    case 9:
    case 10:
        return 396;
    case 11:
        // level_idc 11 with constraint_set3_flag means level 1b in the profiles up to 88, which
        // has the smaller limit of level 1.
        return sps.constraintSet3 && sps.profile <= 88 ? 396 : 900;
    case 12:
    case 13:
    case 20:
        return 2376;
    case 21:
        return 4752;
    case 22:
    case 30:
        return 8100;
    case 31:
        return 18000;
    case 32:
        return 20480;
    case 40:
    case 41:
        return 32768;
    case 42:
        return 34816;
    case 50:
        return 110400;
    case 51:
    case 52:
        return 184320;
    default:
        // A level_idc not listed above, an unknown one included, gets the largest limit.
        return 696320;
    }
}

// Kept per field rather than per frame, since operations in field pictures can change one field
// and leave its partner.
enum Marking : uint8_t { Unused = 0, ShortTerm = 1, LongTerm = 2 };

// A frame store of the host's decoded-picture buffer: a frame, a field pair or a single field.
struct FrameStore {
    // Real ids start at 1, so 0 can stand for "no store" in removeUnused() and slidingWindow().
    uint32_t id = 0;
    std::optional<uint8_t> buffer; // none for a non-existing frame
    uint32_t frameNum = 0;
    // Shared by both fields and meaningful only while one of them is marked LongTerm.
    uint32_t longTermFrameIdx = 0;
    // Index 0 is the top field and 1 the bottom, here and in decoded and marking.
    std::array<int32_t, 2> poc{};
    std::array<bool, 2> decoded{};
    std::array<Marking, 2> marking{Unused, Unused};
    bool nonExisting = false;
    bool waitingForOutput = false;
    std::vector<uint32_t> pictures; // decode indices of its frame or fields

    bool referenced() const { return marking[0] != Unused || marking[1] != Unused; }
    // True when at least one field has the mark; a store can hold a short-term and a long-term
    // field at once.
    bool hasMarking(Marking m) const { return marking[0] == m || marking[1] == m; }
    // The smaller count of a complete frame, or the count of the only field present, so that an
    // undecoded field's 0 does not distort the output order.
    int32_t orderCount() const {
        if (decoded[0] && decoded[1]) {
            return std::min(poc[0], poc[1]);
        }
        return decoded[1] ? poc[1] : poc[0];
    }
};

// Holds the state of one pass over one stream. It keeps references to the stream and trace, which
// must outlive it, and the counters are not reset, so each instance serves a single run().
class H264Builder {
public:
    H264Builder(const std::vector<uint8_t>& stream, const HeaderTrace& trace)
        : stream_(stream), trace_(trace) {}

    HostParsedStream run();

private:
    struct PictureStart {
        size_t offset;
        Slice slice;
    };

    bool decode(HostParsedPicture& picture, const Slice& slice);
    void fillGap(const Slice& slice);
    void computeOrderCounts(const Slice& slice, bool reference, std::array<int32_t, 2>& poc);
    void markReferences(const Slice& slice, FrameStore& current, uint32_t parity, bool secondField);
    bool applyOperation(const Mmco& op, const Slice& slice, FrameStore& current, uint32_t parity);
    void slidingWindow(uint32_t currentId);
    bool store(FrameStore store, bool reference);
    void bump();
    void removeUnused();
    // Gives a frame number that wrapped a negative value, so that older frames sort first. With
    // maxFrameNum_ 16 and current number 2, stored number 14 becomes -2 and number 1 stays 1. It
    // depends on currentFrameNum_ being set before marking starts.
    int32_t frameNumWrap(const FrameStore& s) const {
        return s.frameNum > currentFrameNum_
                   ? static_cast<int32_t>(s.frameNum) - static_cast<int32_t>(maxFrameNum_)
                   : static_cast<int32_t>(s.frameNum);
    }
    // The pointer goes into dpb_, so adding or erasing a store may invalidate it.
    FrameStore* byId(uint32_t id) {
        for (FrameStore& s : dpb_) {
            if (s.id == id) {
                return &s;
            }
        }
        return nullptr;
    }
    // Keeps the first error only, since later ones tend to follow from it.
    void fail(uint32_t picture, const std::string& what) {
        if (error_.empty()) {
            error_ = "picture " + std::to_string(picture) + ": " + what;
        }
    }

    const std::vector<uint8_t>& stream_;
    const HeaderTrace& trace_;
    std::string error_;
    std::map<uint32_t, Sps> sps_;
    std::map<uint32_t, Pps> pps_;
    // A copy of the SPS of the picture being decoded, which the order count, sliding window and
    // gap code read.
    Sps active_;
    HostOutputBuffers buffers_;
    std::vector<FrameStore> dpb_;
    // Points at the result local to run(), so bump() and store() may be called only while run() is
    // active. Stores name pictures by index because this vector reallocates as it grows.
    std::vector<HostParsedPicture>* pictures_ = nullptr;
    uint32_t dpbSize_ = 16;
    uint32_t nextId_ = 1;
    uint32_t nextDisplay_ = 0;
    uint32_t maxFrameNum_ = 16;
    uint32_t currentFrameNum_ = 0;
    // Frame number of the last reference picture or gap frame; the start for detecting gaps.
    uint32_t prevRefFrameNum_ = 0;
    uint32_t prevFrameNum_ = 0;
    int64_t prevFrameNumOffset_ = 0;
    int32_t prevPocMsb_ = 0;
    int32_t prevPocLsb_ = 0;
    std::optional<uint32_t> maxLongTermFrameIdx_;
    std::optional<uint32_t> pendingFirstField_; // the store of an unpaired first field
    // The first field's slice, meaningful only while pendingFirstField_ is set.
    Slice pendingSlice_;
};

// Derives the top and bottom order counts for the three order count types. It also advances the
// saved previous values, so it must run exactly once per picture, in decoding order and after any
// gap is filled.
void H264Builder::computeOrderCounts(const Slice& slice, bool reference, std::array<int32_t, 2>& poc) {
    const Sps& sps = active_;
    const bool bottomField = slice.fieldPic && slice.bottomField;
    if (sps.pocType == 0) {
        const int32_t maxLsb = int32_t{1} << sps.log2MaxPocLsb;
        const int32_t prevMsb = slice.idr ? 0 : prevPocMsb_;
        const int32_t prevLsb = slice.idr ? 0 : prevPocLsb_;
        int32_t msb = prevMsb;
        // The coded lsb wraps, and a jump of half its range or more means that it did. With maxLsb
        // 16, previous lsb 14 and msb 0, an lsb of 2 gives msb 16 and count 18. The branch below
        // handles the reverse: previous lsb 1 with msb 16 and a new lsb of 15 gives msb 0 and
        // count 15.
        if (slice.pocLsb < prevLsb && prevLsb - slice.pocLsb >= maxLsb / 2) {
            msb = prevMsb + maxLsb;
        } else if (slice.pocLsb > prevLsb && slice.pocLsb - prevLsb > maxLsb / 2) {
            msb = prevMsb - maxLsb;
        }
        poc[0] = msb + slice.pocLsb;
        poc[1] = bottomField ? poc[0] : poc[0] + (slice.fieldPic ? 0 : slice.deltaPocBottom);
        // Only reference pictures become the base of the next prediction; a dropped non-reference
        // picture must not shift later counts.
        if (reference) {
            prevPocMsb_ = msb;
            prevPocLsb_ = slice.pocLsb;
        }
        return;
    }
    int64_t frameNumOffset = 0;
    if (!slice.idr) {
        // A frame number lower than the previous one has wrapped. With maxFrameNum_ 16, going from
        // 15 to 0 adds 16 to the offset.
        frameNumOffset = prevFrameNumOffset_ + (prevFrameNum_ > slice.frameNum ? maxFrameNum_ : 0);
    }
    prevFrameNumOffset_ = frameNumOffset;
    int64_t top = 0;
    int64_t bottom = 0;
    if (sps.pocType == 1) {
        const auto cycle = static_cast<int64_t>(sps.offsetForRefFrame.size());
        // A cycle of length 0 forces absFrameNum to 0, which also keeps the division below from
        // being reached with a zero divisor.
        int64_t absFrameNum = cycle != 0 ? frameNumOffset + slice.frameNum : 0;
        if (!reference && absFrameNum > 0) {
            --absFrameNum;
        }
        int64_t expected = 0;
        if (absFrameNum > 0) {
            int64_t deltaPerCycle = 0;
            for (const int32_t offset : sps.offsetForRefFrame) {
                deltaPerCycle += offset;
            }
            // Whole cycles are added at once and the rest one by one. With offsets {2, 4} and
            // absFrameNum 5 there are 2 full cycles and position 0, so the expected count is 2 * 6
            // + 2 = 14.
            const int64_t cycleCount = (absFrameNum - 1) / cycle;
            const int64_t inCycle = (absFrameNum - 1) % cycle;
            expected = cycleCount * deltaPerCycle;
            for (int64_t i = 0; i <= inCycle; ++i) {
                expected += sps.offsetForRefFrame[static_cast<size_t>(i)];
            }
        }
        if (!reference) {
            expected += sps.offsetForNonRefPic;
        }
        if (!slice.fieldPic) {
            top = expected + slice.deltaPoc[0];
            bottom = top + sps.offsetForTopToBottomField + slice.deltaPoc[1];
        } else {
            top = expected + slice.deltaPoc[0];
            // A bottom field codes just one delta, at index 0, so deltaPoc[1] plays no part here.
            bottom = expected + sps.offsetForTopToBottomField + slice.deltaPoc[0];
        }
    } else {
        // Output order equals decoding order for type 2. Frame number 3 with offset 0 gives 6 for
        // a reference picture and 5 for a non-reference one, which places the latter just before
        // the reference picture of the same number.
        const int64_t temp = slice.idr ? 0 : 2 * (frameNumOffset + slice.frameNum) - (reference ? 0 : 1);
        top = bottom = temp;
    }
    poc[0] = static_cast<int32_t>(top);
    poc[1] = static_cast<int32_t>(bottom);
}

// Outputs the waiting store with the lowest order count and frees it if it is no longer a
// reference. On a tie the store added first wins. With nothing waiting it does nothing.
void H264Builder::bump() {
    FrameStore* next = nullptr;
    for (FrameStore& s : dpb_) {
        if (s.waitingForOutput && (next == nullptr || s.orderCount() < next->orderCount())) {
            next = &s;
        }
    }
    if (next == nullptr) {
        return;
    }
    // Both fields of a frame share one display index, so the counter advances once per store.
    for (const uint32_t picture : next->pictures) {
        (*pictures_)[picture].displayIndex = nextDisplay_;
    }
    ++nextDisplay_;
    next->waitingForOutput = false;
    // May erase the store that next points to, so next must not be used after this call.
    removeUnused();
}

// A store leaves the buffer once it is neither referenced nor waiting, and its output buffer index
// becomes free for the next picture. A first field whose partner may still come is kept, so the
// second field finds its store and buffer.
void H264Builder::removeUnused() {
    for (auto s = dpb_.begin(); s != dpb_.end();) {
        if (!s->referenced() && !s->waitingForOutput && s->id != pendingFirstField_.value_or(0)) {
            // Frames made up to fill a gap own no output buffer.
            if (s->buffer) {
                buffers_.give(*s->buffer);
            }
            s = dpb_.erase(s);
        } else {
            ++s;
        }
    }
}

// Adds a frame, making room by output when the buffer is full. It returns false when the buffer is
// full and nothing waits for output, for then only references are left. Each pass either returns
// or clears one waiting flag, so the loop ends.
bool H264Builder::store(FrameStore frame, bool reference) {
    // C.4.5.1 to C.4.5.3: bump until a frame buffer is empty; a non-reference frame that comes before
    // every waiting one is shown at once instead of stored.
    while (dpb_.size() >= dpbSize_) {
        // Only a complete non-reference frame can skip storage; a single field has to stay because
        // its second field may follow. With frames 4 and 8 waiting in a full buffer, a
        // non-reference frame of count 2 is shown at once, while one of count 6 first lets 4 out.
        bool oldest = !reference && frame.decoded[0] && frame.decoded[1];
        bool waiting = false;
        for (const FrameStore& s : dpb_) {
            waiting = waiting || s.waitingForOutput;
            oldest = oldest && (!s.waitingForOutput || frame.orderCount() < s.orderCount());
        }
        if (oldest) {
            for (const uint32_t picture : frame.pictures) {
                (*pictures_)[picture].displayIndex = nextDisplay_;
            }
            ++nextDisplay_;
            if (frame.buffer) {
                buffers_.give(*frame.buffer);
            }
            return true;
        }
        if (!waiting) {
            return false;
        }
        // Output alone may free no place, as a shown frame can still be a reference; the loop then
        // tries the next one.
        bump();
    }
    dpb_.push_back(std::move(frame));
    return true;
}

// Drops the oldest short-term frame when the reference limit is reached, at most one per call. It
// must run before the current frame is marked, to leave room for it.
void H264Builder::slidingWindow(uint32_t currentId) {
    uint32_t shortTerm = 0;
    uint32_t longTerm = 0;
    FrameStore* oldest = nullptr;
    for (FrameStore& s : dpb_) {
        // The current store is already in the buffer when a second field is decoded, and it must
        // neither be counted nor dropped.
        if (s.id == currentId) {
            continue;
        }
        // A store with a field of each kind counts once, as short-term.
        if (s.hasMarking(ShortTerm)) {
            ++shortTerm;
            if (oldest == nullptr || frameNumWrap(s) < frameNumWrap(*oldest)) {
                oldest = &s;
            }
        } else if (s.hasMarking(LongTerm)) {
            ++longTerm;
        }
    }
    // A limit of 0 is treated as 1. When all references are long-term there is no candidate, and
    // nothing is dropped.
    if (shortTerm + longTerm >= std::max(active_.maxNumRefFrames, 1u) && oldest != nullptr) {
        oldest->marking = {Unused, Unused};
    }
}

// Inserts the frames whose numbers were skipped, so that the sliding window moves as if they had
// been received. With maxFrameNum_ 16, previous reference number 14 and a slice numbered 1, it
// makes frames 15 and 0. They have no buffer and never wait for output.
void H264Builder::fillGap(const Slice& slice) {
    for (uint32_t n = (prevRefFrameNum_ + 1) % maxFrameNum_; n != slice.frameNum;
         n = (n + 1) % maxFrameNum_) {
        // frameNumWrap() compares against this number, so it has to follow each inserted frame.
        currentFrameNum_ = n;
        Slice gap;
        gap.frameNum = n;
        gap.nalRefIdc = 1;
        FrameStore frame;
        frame.id = nextId_++;
        frame.frameNum = n;
        frame.nonExisting = true;
        frame.decoded = {true, true};
        // Type 0 needs a coded lsb, which an inserted frame lacks, so its counts stay 0; the other
        // types follow from the frame number.
        if (active_.pocType != 0) {
            computeOrderCounts(gap, true, frame.poc);
        }
        // No store has id 0, so none is left out; the new frame is not in the buffer yet.
        slidingWindow(0);
        frame.marking = {ShortTerm, ShortTerm};
        // Clears out what the window just released, so that store() finds the place.
        removeUnused();
        if (!store(std::move(frame), true)) {
            return;
        }
        prevFrameNum_ = n;
        prevRefFrameNum_ = n;
    }
}

// Applies one marking operation to the buffer or the current picture. An operation that names a
// picture not found is ignored and still returns true; only an unknown operation number returns
// false.
bool H264Builder::applyOperation(const Mmco& op, const Slice& slice, FrameStore& current, uint32_t parity) {
    const bool field = slice.fieldPic;
    // Fields are numbered at twice the frame number, plus 1 for the parity of the current field.
    // In a field of frame 5 the current number is 11; a coded difference of 1 gives 11 - 2 = 9,
    // which is the same-parity field of frame 4.
    const int64_t currPicNum = field ? 2 * int64_t{slice.frameNum} + 1 : slice.frameNum;
    // The fields of the picture with that number among the short-term or long-term ones.
    auto find = [&](Marking kind, int64_t number, FrameStore*& found, std::array<bool, 2>& fields) {
        for (FrameStore& s : dpb_) {
            const int64_t base = kind == ShortTerm ? frameNumWrap(s) : int64_t{s.longTermFrameIdx};
            if (!field) {
                // A frame picture can address only stores with both fields marked alike; a
                // half-marked frame is passed over.
                if (s.marking[0] == kind && s.marking[1] == kind && base == number) {
                    found = &s;
                    fields = {true, true};
                    return true;
                }
                continue;
            }
            for (uint32_t p = 0; p < 2; ++p) {
                if (s.marking[p] == kind && 2 * base + (p == parity ? 1 : 0) == number) {
                    found = &s;
                    fields = {p == 0, p == 1};
                    return true;
                }
            }
        }
        return false;
    };
    auto unmark = [](FrameStore& s, const std::array<bool, 2>& fields) {
        for (uint32_t p = 0; p < 2; ++p) {
            if (fields[p]) {
                s.marking[p] = Unused;
            }
        }
    };
    // Frees a long-term index held by another frame than `keep`.
    auto releaseIndex = [&](uint32_t index, uint32_t keep) {
        for (FrameStore& s : dpb_) {
            // The store to keep is skipped so that its second field can join the index its first
            // field already holds.
            if (s.id != keep && s.hasMarking(LongTerm) && s.longTermFrameIdx == index) {
                for (Marking& m : s.marking) {
                    m = m == LongTerm ? Unused : m;
                }
            }
        }
    };
    FrameStore* target = nullptr;
    std::array<bool, 2> fields{};
    switch (op.operation) {
    case 1:
        if (find(ShortTerm, currPicNum - (int64_t{op.differenceOfPicNumsMinus1} + 1), target, fields)) {
            unmark(*target, fields);
        }
        return true;
    case 2:
        if (find(LongTerm, op.longTermPicNum, target, fields)) {
            unmark(*target, fields);
        }
        return true;
    case 3:
        if (!find(ShortTerm, currPicNum - (int64_t{op.differenceOfPicNumsMinus1} + 1), target, fields)) {
            return true;
        }
        // An index names one frame at a time, so another holder loses it before the target takes
        // it.
        releaseIndex(op.longTermFrameIdx, target->id);
        // The store has a single index for both fields. A field that is long-term under a
        // different index must be unmarked, or it would silently move to the new one.
        if (target->hasMarking(LongTerm) && target->longTermFrameIdx != op.longTermFrameIdx) {
            for (Marking& m : target->marking) {
                m = m == LongTerm ? Unused : m;
            }
        }
        for (uint32_t p = 0; p < 2; ++p) {
            if (fields[p]) {
                target->marking[p] = LongTerm;
            }
        }
        target->longTermFrameIdx = op.longTermFrameIdx;
        return true;
    case 4:
        maxLongTermFrameIdx_.reset();
        if (op.maxLongTermFrameIdxPlus1 != 0) {
            maxLongTermFrameIdx_ = op.maxLongTermFrameIdxPlus1 - 1;
        }
        // Long-term frames above the new maximum are dropped. A coded value of 2 allows indices 0
        // and 1; a coded value of 0 allows none and drops them all.
        for (FrameStore& s : dpb_) {
            if (s.hasMarking(LongTerm) &&
                (!maxLongTermFrameIdx_ || s.longTermFrameIdx > *maxLongTermFrameIdx_)) {
                for (Marking& m : s.marking) {
                    m = m == LongTerm ? Unused : m;
                }
            }
        }
        return true;
    case 5:
        // Operation 5 unmarks all stores but the current one; decode() does the matching reset of
        // order counts and frame numbers.
        for (FrameStore& s : dpb_) {
            if (s.id != current.id) {
                s.marking = {Unused, Unused};
            }
        }
        maxLongTermFrameIdx_.reset();
        return true;
    case 6:
        releaseIndex(op.longTermFrameIdx, current.id);
        // For a field only its own parity becomes long-term; a frame then gets both marks below.
        current.marking[parity] = LongTerm;
        if (!field) {
            current.marking = {LongTerm, LongTerm};
        }
        current.longTermFrameIdx = op.longTermFrameIdx;
        return true;
    default:
        return false;
    }
}

// Updates the reference marks after a reference picture: an IDR picture clears the others, coded
// operations are applied in order, and otherwise the sliding window runs. It must come after the
// reference list is filled, which shows the marks as they were before this picture.
void H264Builder::markReferences(const Slice& slice, FrameStore& current, uint32_t parity, bool secondField) {
    const bool field = slice.fieldPic;
    auto markCurrent = [&](Marking m) {
        if (field) {
            current.marking[parity] = m;
        } else {
            current.marking = {m, m};
        }
    };
    if (slice.idr) {
        // The second field of an IDR picture must not repeat the clearing; the first field did it.
        if (!secondField) {
            for (FrameStore& s : dpb_) {
                if (s.id != current.id) {
                    s.marking = {Unused, Unused};
                }
            }
        }
        if (slice.longTermReference) {
            markCurrent(LongTerm);
            current.longTermFrameIdx = 0;
            maxLongTermFrameIdx_ = 0;
        } else {
            markCurrent(ShortTerm);
            maxLongTermFrameIdx_.reset();
        }
        return;
    }
    bool madeLongTerm = false;
    if (slice.adaptiveMarking) {
        for (const Mmco& op : slice.operations) {
            applyOperation(op, slice, current, parity);
            // Operation 6 has already marked the current picture long-term, and the short-term
            // mark below would undo that.
            madeLongTerm = madeLongTerm || op.operation == 6;
        }
    } else if (!(secondField && current.marking[parity ^ 1] == ShortTerm)) {
        // Skipped for a second field whose first is short-term: the frame already has its place
        // among the references, so nothing needs to make way.
        slidingWindow(current.id);
    }
    if (!madeLongTerm) {
        markCurrent(ShortTerm);
    }
}

// Handles one picture from its first slice: checks the parameter sets, pairs fields, fills gaps,
// writes the command parameters and then updates the buffer. The parameters come before marking
// and storage because the picture refers to the state left by its predecessors. False means an
// error was recorded.
bool H264Builder::decode(HostParsedPicture& picture, const Slice& slice) {
    const auto ppsIt = pps_.find(slice.ppsId);
    if (ppsIt == pps_.end()) {
        fail(picture.decodeIndex, "slice at line " + std::to_string(slice.line) + " names no known PPS " +
                                      std::to_string(slice.ppsId));
        return false;
    }
    const Pps& pps = ppsIt->second;
    const auto spsIt = sps_.find(pps.spsId);
    if (spsIt == sps_.end()) {
        fail(picture.decodeIndex, "PPS " + std::to_string(slice.ppsId) + " names no known SPS");
        return false;
    }
    const Sps& sps = spsIt->second;
    if (slice.fieldPic && sps.frameMbsOnly) {
        fail(picture.decodeIndex, "a field picture in a frame-only sequence");
        return false;
    }
    // The parser allows the full 16 bits for both elements, as it does not know the SPS; the wrap
    // arithmetic needs them below their actual maximum.
    if (slice.frameNum >= (1u << sps.log2MaxFrameNum) ||
        (sps.pocType == 0 && slice.pocLsb >= (int32_t{1} << sps.log2MaxPocLsb))) {
        fail(picture.decodeIndex, "frame_num or pic_order_cnt_lsb exceeds its SPS's range");
        return false;
    }
    active_ = sps;
    maxFrameNum_ = 1u << sps.log2MaxFrameNum;
    const uint32_t frameMbs = sps.widthInMbs * sps.frameHeightInMbs();
    // The stream's own value wins over the level limit, which is capped at 16 frames.
    dpbSize_ = sps.maxDecFrameBuffering.value_or(std::min(MaxDpbMbs(sps) / frameMbs, 16u));
    // The buffer must hold at least the declared references and is never empty, whatever the
    // stream's value or the level gives.
    dpbSize_ = std::max({dpbSize_, sps.maxNumRefFrames, 1u});

    const bool reference = slice.nalRefIdc != 0;
    const uint32_t parity = slice.fieldPic && slice.bottomField ? 1 : 0;
    FrameStore* first = pendingFirstField_ ? byId(*pendingFirstField_) : nullptr;
    // A second field needs a pending first field of the same frame number, the opposite parity and
    // the same reference use. An IDR field pairs only with an IDR first field, while a non-IDR
    // field may complete an IDR one.
    const bool secondField = first != nullptr && slice.fieldPic && first->frameNum == slice.frameNum &&
                             !first->decoded[parity] && (first->referenced() == reference) &&
                             (!slice.idr || pendingSlice_.idr);
    pendingFirstField_.reset();
    // With the pending mark cleared, this can release an unpaired first field. For a second field
    // it is skipped, because it could erase the very store that first points to.
    if (!secondField) {
        removeUnused();
    }
    // A number equal to the last reference's or one above it, modulo the maximum, leaves no gap.
    // IDR pictures restart the numbering and are exempt.
    if (!slice.idr && !secondField && slice.frameNum != prevRefFrameNum_ &&
        slice.frameNum != (prevRefFrameNum_ + 1) % maxFrameNum_) {
        fillGap(slice);
    }
    // Set after fillGap(), which leaves its own last number here, and before marking, which
    // compares against it.
    currentFrameNum_ = slice.frameNum;
    std::array<int32_t, 2> poc{};
    computeOrderCounts(slice, reference, poc);

    // The command's parameters, with the references as the picture sees them.
    H264PictureParameters p;
    p.wFrameWidthInMbsMinus1 = static_cast<uint16_t>(sps.widthInMbs - 1);
    p.wFrameHeightInMbsMinus1 = static_cast<uint16_t>(sps.heightInMapUnits - 1);
    p.num_ref_frames = static_cast<uint8_t>(sps.maxNumRefFrames);
    // Packs the flags at fixed bit positions: the chroma format takes bits 4-5 and weightedBipred
    // bits 9-10. The MBAFF bit is set only for frame pictures, even if the sequence allows MBAFF.
    p.wBitFields =
        static_cast<uint16_t>((slice.fieldPic ? 1u : 0u) | (sps.mbaff && !slice.fieldPic ? 2u : 0u) |
                              (sps.separateColourPlanes ? 4u : 0u) | (sps.chromaFormat & 3u) << 4 |
                              (pps.constrainedIntraPred ? 1u << 7 : 0u) | (pps.weightedPred ? 1u << 8 : 0u) |
                              (pps.weightedBipred & 3u) << 9 | (sps.frameMbsOnly ? 1u << 12 : 0u) |
                              (pps.transform8x8 ? 1u << 13 : 0u));
    p.bit_depth_luma_minus8 = static_cast<uint8_t>(sps.bitDepthLumaMinus8);
    p.bit_depth_chroma_minus8 = static_cast<uint8_t>(sps.bitDepthChromaMinus8);
    p.chroma_qp_index_offset = static_cast<int8_t>(pps.chromaQpIndexOffset);
    p.second_chroma_qp_index_offset = static_cast<int8_t>(pps.secondChromaQpIndexOffset);
    p.pic_init_qp_minus26 = static_cast<int8_t>(pps.picInitQpMinus26);
    p.num_ref_idx_l0_active_minus1 = static_cast<uint8_t>(pps.numRefIdxL0Minus1);
    p.num_ref_idx_l1_active_minus1 = static_cast<uint8_t>(pps.numRefIdxL1Minus1);
    p.frame_num = static_cast<uint16_t>(slice.frameNum);
    p.log2_max_frame_num_minus4 = static_cast<uint8_t>(sps.log2MaxFrameNum - 4);
    p.pic_order_cnt_type = static_cast<uint8_t>(sps.pocType);
    p.log2_max_pic_order_cnt_lsb_minus4 = static_cast<uint8_t>(sps.log2MaxPocLsb - 4);
    p.delta_pic_order_always_zero_flag = sps.deltaPicOrderAlwaysZero ? 1 : 0;
    p.direct_8x8_inference_flag = sps.direct8x8Inference ? 1 : 0;
    p.entropy_coding_mode_flag = pps.entropyCoding ? 1 : 0;
    p.pic_order_present_flag = pps.bottomFieldPicOrderInFramePresent ? 1 : 0;
    p.num_slice_groups_minus1 = static_cast<uint8_t>(pps.numSliceGroupsMinus1);
    p.deblocking_filter_control_present_flag = pps.deblockingFilterControl ? 1 : 0;
    p.redundant_pic_cnt_present_flag = pps.redundantPicCntPresent ? 1 : 0;
    p.RefPicFlag = reference ? 1 : 0;
    // Table 7-2: rule B for a picture-level matrix over a sequence-level one, else rule A.
    const ScalingTable scaling = pps.scalingPresent
                                     ? ResolveLists(pps.scaling, sps.scalingPresent ? &sps.scaling : nullptr)
                                     : sps.scaling;
    // Splits the common table into its two halves; only 16 entries of each 4x4 list are in use.
    for (size_t i = 0; i < 6; ++i) {
        std::copy_n(scaling[i].begin(), 16, p.scalingLists.list4x4[i].begin());
        p.scalingLists.list8x8[i] = scaling[6 + i];
    }

    // A second field is written into its frame's buffer. Otherwise a free index is taken while the
    // references still hold theirs, so the output cannot land on a frame this picture reads.
    const uint8_t buffer = secondField && first->buffer ? *first->buffer : buffers_.take();
    // Bit 7 marks a bottom field, which leaves seven bits for the index.
    p.CurrPic = static_cast<uint8_t>(buffer | (parity != 0 ? 0x80 : 0));
    // A field picture reports only its own count; the other parity is set to 0.
    p.CurrFieldOrderCnt = {slice.fieldPic && parity == 1 ? 0 : poc[0],
                           slice.fieldPic && parity == 0 ? 0 : poc[1]};
    p.RefFrameList.fill(HOST_PARSED_NO_PICTURE);
    size_t entry = 0;
    // References are listed in storage order. When a second field is decoded its first field is in
    // the buffer already and appears here if it is a reference.
    for (const FrameStore& s : dpb_) {
        if (!s.referenced()) {
            continue;
        }
        // The lists have 16 entries, so a 17th reference is reported before it would be written
        // past their end.
        if (entry == 16) {
            fail(picture.decodeIndex, "more than 16 reference frames");
            return false;
        }
        const bool longTerm = s.hasMarking(LongTerm);
        // Bit 7 here means long-term. A frame made for a gap has no buffer, so the current
        // picture's index fills the entry and the non-existing flag tells it apart.
        p.RefFrameList[entry] = static_cast<uint8_t>(s.buffer.value_or(buffer) | (longTerm ? 0x80 : 0));
        p.FieldOrderCntList[entry] = {s.decoded[0] ? s.poc[0] : 0, s.decoded[1] ? s.poc[1] : 0};
        // Long-term entries carry their long-term index in place of the frame number.
        p.FrameNumList[entry] = static_cast<uint16_t>(longTerm ? s.longTermFrameIdx : s.frameNum);
        // Two bits per entry, top field first: entry 3 uses bits 6 and 7.
        p.UsedForReferenceFlags |= (s.marking[0] != Unused ? 1u : 0u) << (2 * entry);
        p.UsedForReferenceFlags |= (s.marking[1] != Unused ? 1u : 0u) << (2 * entry + 1);
        p.NonExistingFrameFlags =
            static_cast<uint16_t>(p.NonExistingFrameFlags | (s.nonExisting ? 1u : 0u) << entry);
        ++entry;
    }

    picture.h264 = p;
    picture.outputBuffer = buffer;
    picture.secondField = secondField;
    // Taken before operation 5 rebases the stored counts, so the picture reports its original
    // count.
    picture.poc = slice.fieldPic ? poc[parity] : std::min(poc[0], poc[1]);
    // Crop offsets count chroma samples, and vertically also both fields if field coding is
    // allowed. A 4:2:0 frame-only sequence of 68 rows has 1088 lines; a bottom offset of 4 removes
    // 4 * 2 = 8 and leaves 1080.
    const uint32_t cropX = sps.chromaFormat == 0 || sps.separateColourPlanes || sps.chromaFormat == 3 ? 1 : 2;
    const uint32_t cropY =
        (sps.chromaFormat == 0 || sps.separateColourPlanes || sps.chromaFormat != 1 ? 1 : 2) *
        (sps.frameMbsOnly ? 1 : 2);
    const uint64_t width = 16u * sps.widthInMbs;
    const uint64_t height = 16u * sps.frameHeightInMbs();
    const uint64_t cropWidth = uint64_t{cropX} * (sps.crop[0] + sps.crop[1]);
    const uint64_t cropHeight = uint64_t{cropY} * (sps.crop[2] + sps.crop[3]);
    // Checked before the subtraction, which would wrap around for unsigned values.
    if (cropWidth >= width || cropHeight >= height) {
        fail(picture.decodeIndex, "the SPS's cropping leaves no picture");
        return false;
    }
    picture.width = static_cast<uint32_t>(width - cropWidth);
    picture.height = static_cast<uint32_t>(height - cropHeight);

    // Marking (clause 8.2.5) and storage (C.4.4, C.4.5).
    FrameStore fresh;
    // A second field updates the store already in dpb_ in place; any other picture builds a new
    // one that is stored further down.
    FrameStore& current = secondField ? *first : fresh;
    if (!secondField) {
        current.id = nextId_++;
        current.buffer = buffer;
        current.frameNum = slice.frameNum;
    }
    current.decoded[parity] = true;
    if (!slice.fieldPic) {
        current.decoded = {true, true};
        current.poc = poc;
    } else {
        current.poc[parity] = poc[parity];
    }
    current.pictures.push_back(picture.decodeIndex);
    // Operation 5 acts like an IDR picture for the counters below, so it is noted here once.
    const bool mmco5 = std::any_of(slice.operations.begin(), slice.operations.end(), [&](const Mmco& op) {
        return slice.adaptiveMarking && op.operation == 5;
    });
    if (reference) {
        markReferences(slice, current, parity, secondField);
    }
    if (mmco5) {
        const int32_t temp = slice.fieldPic ? current.poc[parity] : std::min(current.poc[0], current.poc[1]);
        // Rebases the counts so that the frame starts a new sequence: a frame with counts 100 and
        // 101 becomes 0 and 1.
        current.poc[0] -= current.decoded[0] ? temp : 0;
        current.poc[1] -= current.decoded[1] ? temp : 0;
        current.frameNum = 0;
    }
    if (!secondField) {
        if (slice.idr || mmco5) {
            // The stream asks to discard earlier pictures, so those still waiting get no display
            // index.
            if (slice.idr && slice.noOutputOfPriorPics) {
                for (FrameStore& s : dpb_) {
                    s.waitingForOutput = false;
                }
            }
            // Order counts restart with this picture, so all earlier ones must go out first;
            // otherwise their higher counts would sort behind it.
            while (std::any_of(dpb_.begin(), dpb_.end(),
                               [](const FrameStore& s) { return s.waitingForOutput; })) {
                bump();
            }
        }
        // Marking may have released frames, and they must leave before store() judges whether the
        // buffer is full.
        removeUnused();
        current.waitingForOutput = true;
        // Saved because the store is moved from in the next statement.
        const uint32_t id = current.id;
        if (!store(std::move(current), reference)) {
            fail(picture.decodeIndex, "the decoded-picture buffer of " + std::to_string(dpbSize_) +
                                          " frames holds only references");
            return false;
        }
        if (slice.fieldPic && byId(id) != nullptr) {
            // Set only after storing, so that the next picture can look for its partner by id; a
            // pointer would not survive changes to the buffer.
            pendingFirstField_ = id;
            pendingSlice_ = slice;
        }
    }

    // After operation 5 the picture counts as frame number 0, so the next one is neither a wrap
    // nor a gap by mistake.
    prevFrameNum_ = mmco5 ? 0 : slice.frameNum;
    if (mmco5) {
        prevFrameNumOffset_ = 0;
    }
    if (reference) {
        prevRefFrameNum_ = mmco5 ? 0 : slice.frameNum;
        if (mmco5) {
            prevPocMsb_ = 0;
            // The next lsb is predicted from the rebased top count, or from 0 after a bottom
            // field. dpb_.back() is the current frame here, because store() appends reference
            // frames and never shows them directly.
            prevPocLsb_ = parity == 1 && slice.fieldPic ? 0 : (secondField ? *first : dpb_.back()).poc[0];
        }
    }
    return true;
}

// Walks stream units and trace units side by side, with t as the position in the trace. It stops
// at the first error, flushes the buffer after a good walk and lets FinishStream() complete the
// result.
HostParsedStream H264Builder::run() {
    HostParsedStream result;
    result.codec = HostParsedCodec::H264;
    pictures_ = &result.pictures;
    PictureCuts cuts;
    std::optional<Slice> firstSlice; // of the picture being read
    size_t t = 0;
    for (const StreamUnit& unit : StreamUnits(stream_)) {
        // The low five bits of the header byte are the NAL unit type; a unit with no header byte
        // inside the stream counts as type 0.
        const uint32_t type = unit.header < stream_.size() ? stream_[unit.header] & 0x1fu : 0u;
        const HeaderTraceUnit* tracedUnit = TraceUnitFor(trace_, t, unit, type, error_);
        if (tracedUnit == nullptr) {
            break;
        }
        const HeaderTraceUnit& traced = *tracedUnit;
        TraceFields f(traced, error_);
        if (type != 1 && type != 5) {
            cuts.other(unit, type == 10 || type == 11); // end of sequence or stream: with the picture before
        }
        if (type == 7) {
            const auto id = static_cast<uint32_t>(f.need("seq_parameter_set_id", 0, 31));
            Sps sps = ReadSps(traced, f);
            // A parameter set with a bad field does not replace the stored one of the same id.
            if (f.ok()) {
                sps_[id] = std::move(sps);
            }
        } else if (type == 8) {
            const auto id = static_cast<uint32_t>(f.need("pic_parameter_set_id", 0, 255));
            Pps pps = ReadPps(traced, f);
            if (f.ok()) {
                pps_[id] = std::move(pps);
            }
        } else if (type == 1 || type == 5) {
            Slice slice = ReadSlice(traced, f);
            // Redundant slices repeat content of a primary picture, so they stay in the current
            // cut but neither start a picture nor take part in the comparison.
            if (f.ok() && slice.redundantPicCnt == 0) {
                // The order count type comes from the new slice's own parameter sets. If they are
                // unknown, 0 is used for the comparison, and decode() reports the missing set when
                // the slice starts a picture.
                const auto pps = pps_.find(slice.ppsId);
                const uint32_t pocType = pps != pps_.end() && sps_.count(pps->second.spsId) != 0
                                             ? sps_[pps->second.spsId].pocType
                                             : 0;
                const bool first = !firstSlice || StartsNewPicture(*firstSlice, slice, pocType);
                cuts.slice(unit, first);
                if (first) {
                    HostParsedPicture picture;
                    picture.decodeIndex = static_cast<uint32_t>(result.pictures.size());
                    // Appended before decode(), because bump() and store() write display indices
                    // into this vector, perhaps for this very picture.
                    result.pictures.push_back(std::move(picture));
                    if (!decode(result.pictures.back(), slice)) {
                        break;
                    }
                    // Later slices are compared with the picture's first slice, so this changes
                    // only when a picture starts.
                    firstSlice = slice;
                }
            } else {
                cuts.slice(unit, false);
            }
        }
        if (!error_.empty()) {
            break;
        }
    }
    CheckWalkEnd(trace_, t, result.pictures.size(), error_);
    // At the end of the stream the waiting pictures go out in order count order; after an error
    // they are left without a display index.
    while (error_.empty() &&
           std::any_of(dpb_.begin(), dpb_.end(), [](const FrameStore& s) { return s.waitingForOutput; })) {
        bump();
    }
    std::vector<size_t> cutOf(result.pictures.size());
    for (size_t i = 0; i < cutOf.size(); ++i) {
        cutOf[i] = i; // every picture begun is sent
    }
    // The count is the highest number of output buffers in use at one time, since an index is
    // added only when none is free.
    FinishStream(result, error_, cuts, cutOf, stream_, buffers_.count());
    return result;
}

} // namespace

// Uses a new builder for each call, so no state passes from one stream to the next.
HostParsedStream BuildH264Pictures(const std::vector<uint8_t>& stream, const HeaderTrace& trace) {
    return H264Builder(stream, trace).run();
}

// Takes the trace as text: BuildFromTraceText() gets a callback that passes the parsed trace to
// the overload above. The callback captures the stream by reference, which holds for the length of
// this call.
HostParsedStream BuildH264Pictures(const std::vector<uint8_t>& stream, const std::string& traceText) {
    return BuildFromTraceText(HostParsedCodec::H264, traceText,
                              [&](const HeaderTrace& trace) { return BuildH264Pictures(stream, trace); });
}

} // namespace codecsim

/*
 * Turns plain records of field values into H.264 bytes. Each function ending in Rbsp fills a
 * BitWriter in syntax order, ends it with Trailing and returns the raw payload; Nal then adds the
 * start code, the header byte and the emulation prevention bytes. SliceRbsp takes the presence and
 * width of many fields from the SPS and PPS records, so it must get the same records that were
 * written as parameter sets, or a parser loses its place. Values go out as given, without range
 * checks.
 */
#include "h264_writer.h"

#include <cstdlib>

namespace codecstreams {

// Writes the low bits of value, highest first. A byte is appended only when bit_ is 0, so bit_ of
// 0 means aligned with no byte begun. On an empty writer U(3, 5) leaves 0xA0 and bit_ at 3. The
// width must not exceed 64, the size of value.
void BitWriter::U(uint32_t bits, uint64_t value) {
    for (uint32_t i = bits; i-- > 0;) {
        if (bit_ == 0) {
            bytes_.push_back(0);
        }
        if (((value >> i) & 1u) != 0) {
            bytes_.back() |= static_cast<uint8_t>(0x80u >> bit_);
        }
        bit_ = (bit_ + 1) % 8;
    }
}

// Exp-Golomb code: value + 1 in binary, preceded by one zero fewer than it has digits. Value 4
// becomes 5, binary 101, so length is 2 and the bits are 00101; value 0 is the single bit 1.
void BitWriter::Ue(uint64_t value) {
    const uint64_t coded = value + 1;
    uint32_t length = 0;
    while ((coded >> length) > 1) {
        ++length;
    }
    U(length, 0);
    U(length + 1, coded);
}

// Positive numbers take the odd codes and the rest the even ones: 0, 1, -1, 2 map to 0, 1, 2, 3.
void BitWriter::Se(int64_t value) {
    Ue(value > 0 ? static_cast<uint64_t>(2 * value - 1) : static_cast<uint64_t>(-2 * value));
}

void BitWriter::AlignZero() {
    while (bit_ != 0) {
        U(1, 0);
    }
}

// On an aligned writer this adds a whole byte 0x80, so a payload that ends here never has a zero
// as its last byte.
void BitWriter::Trailing() {
    U(1, 1);
    AlignZero();
}

std::vector<uint8_t> Nal(uint32_t type, uint32_t refIdc, const std::vector<uint8_t>& rbsp,
                         const std::vector<uint8_t>& headerExtension) {
    // The reference idc goes to bits 5 and 6 and the type to the low five: type 7 with idc 3 gives
    // 0x67.
    std::vector<uint8_t> nal = {0, 0, 0, 1, static_cast<uint8_t>((refIdc & 3u) << 5 | (type & 0x1Fu))};
    // The extension is copied as it is, and the count of zeros starts only with the payload.
    nal.insert(nal.end(), headerExtension.begin(), headerExtension.end());
    uint32_t zeros = 0;
    for (uint8_t byte : rbsp) {
        // After two zeros a byte of 0 to 3 would look like a start code or an escape, so a 3 goes
        // in first: 00 00 01 becomes 00 00 03 01. The count restarts after the 3, so four zeros
        // become 00 00 03 00 00.
        if (zeros >= 2 && byte <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return nal;
}

namespace {

// Profiles whose SPS carries the chroma format, bit depth and scaling fields. The default profile
// 77 is not among them, so for it those record fields are not written.
bool HighProfile(uint32_t profile) {
    return profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
           profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
           profile == 139 || profile == 134 || profile == 135;
}

// Leaves out the trailing bits, because SubsetSpsRbsp appends its MVC part straight after the same
// fields.
void WriteSps(BitWriter& w, const SpsFields& sps) {
    w.U(8, sps.profile);
    w.U(8, sps.constraints);
    w.U(8, sps.level);
    w.Ue(sps.id);
    if (HighProfile(sps.profile)) {
        w.Ue(sps.chromaFormat);
        if (sps.chromaFormat == 3) {
            // separate_colour_plane_flag stays 0, which is why SliceRbsp needs no colour_plane_id.
            w.Flag(false);
        }
        w.Ue(sps.bitDepthLumaMinus8);
        w.Ue(sps.bitDepthChromaMinus8);
        w.Flag(false); // qpprime_y_zero_transform_bypass_flag
        w.Flag(sps.scalingMatrix);
        if (sps.scalingMatrix) {
            for (uint32_t i = 0; i < (sps.chromaFormat == 3 ? 12u : 8u); ++i) {
                w.Flag(false); // seq_scaling_list_present_flag
            }
        }
    }
    w.Ue(sps.log2MaxFrameNumMinus4);
    w.Ue(sps.pocType);
    if (sps.pocType == 0) {
        w.Ue(sps.log2MaxPocLsbMinus4);
    } else if (sps.pocType == 1) {
        w.Flag(sps.deltaPocAlwaysZero);
        w.Se(sps.offsetForNonRefPic);
        w.Se(sps.offsetForTopToBottomField);
        // An override changes only the count, not the offsets that follow. With an override of 3
        // and one offset, a parser takes the next two fields for offsets.
        w.Ue(sps.cycleOverride != ~0ull ? sps.cycleOverride : sps.offsetForRefFrame.size());
        for (int32_t offset : sps.offsetForRefFrame) {
            w.Se(offset);
        }
    }
    w.Ue(sps.maxNumRefFrames);
    w.Flag(sps.gapsAllowed);
    w.Ue(sps.widthInMbsMinus1);
    w.Ue(sps.heightInMapUnitsMinus1);
    w.Flag(sps.frameMbsOnly);
    if (!sps.frameMbsOnly) {
        w.Flag(sps.mbaff);
    }
    w.Flag(sps.direct8x8);
    w.Flag(sps.cropping);
    if (sps.cropping) {
        for (uint64_t offset : sps.crop) {
            w.Ue(offset);
        }
    }
    w.Flag(sps.vui);
    if (sps.vui) {
        w.Flag(false); // aspect_ratio_info_present_flag
        w.Flag(false); // overscan_info_present_flag
        w.Flag(false); // video_signal_type_present_flag
        w.Flag(false); // chroma_loc_info_present_flag
        w.Flag(sps.timing); // timing_info_present_flag
        if (sps.timing) {
            w.U(32, sps.numUnitsInTick);
            w.U(32, sps.timeScale);
            w.Flag(false); // fixed_frame_rate_flag
        }
        w.Flag(false); // nal_hrd_parameters_present_flag
        w.Flag(false); // vcl_hrd_parameters_present_flag
        w.Flag(false); // pic_struct_present_flag
        w.Flag(sps.bitstreamRestriction);
        if (sps.bitstreamRestriction) {
            // In order: motion_vectors_over_pic_boundaries_flag, max_bytes_per_pic_denom,
            // max_bits_per_mb_denom and the two log2_max_mv_length values.
            w.Flag(true);
            w.Ue(0);
            w.Ue(0);
            w.Ue(16);
            w.Ue(16);
            w.Ue(sps.maxNumReorderFrames);
            w.Ue(sps.maxDecFrameBuffering);
        }
    }
}

// The width of frame_num in slice headers. The default record gives 4 bits, so a frameNum of 16 is
// written as 0.
uint32_t Log2MaxFrameNum(const SpsFields& sps) {
    return sps.log2MaxFrameNumMinus4 + 4;
}

// Serves both list modification (end code 3) and marking (end code 0). The values of each
// operation must match in number what its code calls for; nothing checks this.
void WriteOperations(BitWriter& w, const std::vector<Operation>& operations, uint32_t end) {
    for (const Operation& op : operations) {
        w.Ue(op.code);
        for (uint64_t value : op.values) {
            w.Ue(value);
        }
    }
    w.Ue(end);
}

// CAVLC slice data: I_PCM macroblocks in I slices, one run of skipped macroblocks otherwise.
void WriteSliceData(BitWriter& w, uint32_t sliceType, uint32_t macroblocks) {
    if (sliceType % 5 == 2) {
        for (uint32_t mb = 0; mb < macroblocks; ++mb) {
            w.Ue(25); // I_PCM
            // The samples must start on a byte boundary. They are whole bytes, so after the first
            // macroblock each takes 386 bytes: 9 bits of type, 7 of padding and 384 samples.
            w.AlignZero();
            // 256 luma samples and two 8x8 chroma blocks, which fits 8-bit 4:2:0 only. Luma stays
            // within 0x40 to 0xBF and shifts by 29 per macroblock; chroma is grey. No sample is
            // zero, so Nal inserts nothing among them.
            for (uint32_t i = 0; i < 256 + 128; ++i) {
                w.Byte(static_cast<uint8_t>(i < 256 ? 0x40 + (mb * 29 + i) % 0x80 : 0x80));
            }
        }
        return;
    }
    w.Ue(macroblocks);
}

} // namespace

std::vector<uint8_t> SpsRbsp(const SpsFields& sps) {
    BitWriter w;
    WriteSps(w, sps);
    w.Trailing();
    return w.bytes();
}

std::vector<uint8_t> SubsetSpsRbsp(const SpsFields& sps, uint32_t views) {
    BitWriter w;
    WriteSps(w, sps);
    w.Flag(true); // bit_equal_to_one
    w.Ue(views - 1);
    for (uint32_t v = 0; v < views; ++v) {
        w.Ue(v);
    }
    for (uint32_t v = 1; v < views; ++v) {
        for (uint32_t list = 0; list < 4; ++list) {
            // Each view after the base refers to view index 0 in list 0 and to nothing in list 1;
            // view 1 gets the codes 1, 0, 0, 1, 0, 0.
            const bool l0 = list == 0 || list == 2; // anchor l0, anchor l1, non-anchor l0, non-anchor l1
            w.Ue(l0 ? 1 : 0);
            if (l0) {
                w.Ue(0);
            }
        }
    }
    w.Ue(0); // num_level_values_signalled_minus1
    w.U(8, sps.level);
    w.Ue(0); // num_applicable_ops_minus1
    w.U(3, 0);
    w.Ue(0);
    w.Ue(0);
    w.Ue(views - 1);
    w.Flag(false); // mvc_vui_parameters_present_flag
    w.Flag(false); // additional_extension2_flag
    w.Trailing();
    return w.bytes();
}

std::vector<uint8_t> PpsRbsp(const PpsFields& pps) {
    BitWriter w;
    w.Ue(pps.id);
    w.Ue(pps.spsId);
    w.Flag(pps.cabac);
    w.Flag(pps.bottomFieldPicOrder);
    w.Ue(pps.sliceGroupsMinus1);
    if (pps.sliceGroupsMinus1 > 0) {
        w.Ue(0); // slice_group_map_type: interleaved
        // One run length per group, each of one map unit. The bound is inclusive because the field
        // holds the count minus one.
        for (uint64_t i = 0; i <= pps.sliceGroupsMinus1; ++i) {
            w.Ue(0);
        }
    }
    w.Ue(pps.refIdxL0DefaultMinus1);
    w.Ue(pps.refIdxL1DefaultMinus1);
    w.Flag(pps.weightedPred);
    w.U(2, pps.weightedBipred);
    w.Se(pps.picInitQpMinus26);
    w.Se(0); // pic_init_qs_minus26
    w.Se(pps.chromaQpIndexOffset);
    w.Flag(pps.deblockingControl);
    w.Flag(pps.constrainedIntra);
    w.Flag(pps.redundantPicCnt);
    w.Trailing();
    return w.bytes();
}

std::vector<uint8_t> SliceRbsp(const SpsFields& sps, const PpsFields& pps, const SliceFields& s) {
    BitWriter w;
    // Types 5 to 9 repeat 0 to 4, so kind is 0 for P, 1 for B and 2 for I.
    const uint32_t kind = s.sliceType % 5;
    w.Ue(s.firstMb);
    w.Ue(s.sliceType);
    w.Ue(s.ppsId);
    w.U(Log2MaxFrameNum(sps), s.frameNum);
    if (!sps.frameMbsOnly) {
        w.Flag(s.field);
        if (s.field) {
            w.Flag(s.bottom);
        }
    }
    // Only NAL type 5 counts as IDR, so a type-20 slice gets the non-IDR layout and its
    // MvcExtension must have nonIdr set.
    const bool idr = s.nalType == 5;
    if (idr) {
        w.Ue(s.idrPicId);
    }
    if (sps.pocType == 0) {
        w.U(sps.log2MaxPocLsbMinus4 + 4, s.pocLsb);
        if (pps.bottomFieldPicOrder && !s.field) {
            w.Se(s.deltaPocBottom);
        }
    } else if (sps.pocType == 1 && !sps.deltaPocAlwaysZero) {
        w.Se(s.deltaPoc[0]);
        if (pps.bottomFieldPicOrder && !s.field) {
            w.Se(s.deltaPoc[1]);
        }
    }
    if (pps.redundantPicCnt) {
        w.Ue(0);
    }
    if (kind == 1) {
        w.Flag(true); // direct_spatial_mv_pred_flag
    }
    if (kind == 0 || kind == 1) {
        w.Flag(s.overrideRefs);
        if (s.overrideRefs) {
            w.Ue(s.refIdxActiveMinus1[0]);
            if (kind == 1) {
                w.Ue(s.refIdxActiveMinus1[1]);
            }
        }
        for (uint32_t list = 0; list < (kind == 1 ? 2u : 1u); ++list) {
            const bool modify = !s.modification[list].empty();
            w.Flag(modify);
            if (modify) {
                WriteOperations(w, s.modification[list], 3);
            }
        }
    }
    // Only explicit weighting has a table; weightedBipred 2 means implicit weights, which are
    // derived and not sent.
    if ((pps.weightedPred && kind == 0) || (pps.weightedBipred == 1 && kind == 1)) {
        w.Ue(s.lumaLog2WeightDenom);
        w.Ue(s.chromaLog2WeightDenom);
        const uint64_t defaults[2] = {pps.refIdxL0DefaultMinus1, pps.refIdxL1DefaultMinus1};
        for (uint32_t list = 0; list < (kind == 1 ? 2u : 1u); ++list) {
            // The table must cover the active references: an override of 2 means three entries,
            // hence six flags for that list.
            const uint64_t entries = (s.overrideRefs ? s.refIdxActiveMinus1[list] : defaults[list]) + 1;
            for (uint64_t i = 0; i < entries; ++i) {
                w.Flag(false); // luma_weight_lX_flag
                w.Flag(false); // chroma_weight_lX_flag
            }
        }
    }
    if (s.refIdc != 0) {
        if (idr) {
            w.Flag(s.noOutputOfPriorPics);
            w.Flag(s.longTermReference);
        } else {
            // Without operations the flag is 0 and the decoder uses its sliding window.
            w.Flag(!s.marking.empty());
            if (!s.marking.empty()) {
                WriteOperations(w, s.marking, 0);
            }
        }
    }
    if (pps.cabac && kind != 2) {
        w.Ue(0); // cabac_init_idc
    }
    w.Se(s.qpDelta);
    if (pps.deblockingControl) {
        w.Ue(1); // disable_deblocking_filter_idc: no deblocking
    }
    if (!s.skipData) {
        // The default ignores firstMb, so a slice that starts later must set macroblocks itself.
        const uint32_t pictureMbs = sps.WidthInMbs() * sps.FrameHeightInMbs() / (s.field ? 2 : 1);
        WriteSliceData(w, s.sliceType, s.macroblocks != 0 ? s.macroblocks : pictureMbs);
    }
    w.Trailing();
    return w.bytes();
}

std::vector<uint8_t> SeiRbsp(const std::vector<std::pair<uint64_t, std::vector<uint8_t>>>& payloads) {
    BitWriter w;
    for (const auto& [type, payload] : payloads) {
        uint64_t t = type;
        // Type and size are each sent as a run of 0xFF bytes and a last byte below 255: 300 is FF
        // 2D and 255 is FF 00.
        while (t >= 255) {
            w.Byte(0xFF);
            t -= 255;
        }
        w.Byte(static_cast<uint8_t>(t));
        uint64_t size = payload.size();
        while (size >= 255) {
            w.Byte(0xFF);
            size -= 255;
        }
        w.Byte(static_cast<uint8_t>(size));
        for (uint8_t byte : payload) {
            w.Byte(byte);
        }
    }
    w.Trailing();
    return w.bytes();
}

std::vector<uint8_t> PanScanPayload(uint32_t id, int32_t left, int32_t right, int32_t top, int32_t bottom) {
    BitWriter w;
    w.Ue(id);
    w.Flag(false); // pan_scan_rect_cancel_flag
    w.Ue(0);       // pan_scan_cnt_minus1
    w.Se(left);
    w.Se(right);
    w.Se(top);
    w.Se(bottom);
    w.Ue(1); // pan_scan_rect_repetition_period
    // Unlike an RBSP, an already aligned payload gets no extra byte, which would count towards its
    // size in SeiRbsp.
    if (!w.Aligned()) {
        w.Trailing(); // bit_equal_to_one and alignment of the payload
    }
    return w.bytes();
}

// The fields add up to 24 bits, so the result is whole bytes without padding.
std::vector<uint8_t> MvcExtension(bool nonIdr, uint32_t viewId, bool anchor, bool interView) {
    BitWriter w;
    w.Flag(false); // svc_extension_flag
    w.Flag(nonIdr);
    w.U(6, 0); // priority_id
    w.U(10, viewId);
    w.U(3, 0); // temporal_id
    w.Flag(anchor);
    w.Flag(interView);
    w.Flag(true); // reserved_one_bit
    return w.bytes();
}

std::vector<uint8_t> ParameterSets(const SpsFields& sps, const PpsFields& pps) {
    std::vector<uint8_t> bytes = Nal(7, 3, SpsRbsp(sps));
    const std::vector<uint8_t> p = Nal(8, 3, PpsRbsp(pps));
    bytes.insert(bytes.end(), p.begin(), p.end());
    return bytes;
}

// Returns slice NAL units only; the parameter sets come from ParameterSets. The slice is taken by
// value because its firstMb and macroblocks are overwritten. The number of slices must be from 1
// to the number of macroblocks: SliceRbsp would read a share of 0 as the whole picture.
std::vector<uint8_t> Picture(const SpsFields& sps, const PpsFields& pps, SliceFields slice, uint32_t slices) {
    const uint32_t pictureMbs = sps.WidthInMbs() * sps.FrameHeightInMbs() / (slice.field ? 2 : 1);
    std::vector<uint8_t> bytes;
    const uint32_t perSlice = pictureMbs / slices;
    for (uint32_t i = 0; i < slices; ++i) {
        slice.firstMb = uint64_t{i} * perSlice;
        // The last slice takes the remainder: 10 macroblocks in 3 slices start at 0, 3 and 6 and
        // hold 3, 3 and 4.
        slice.macroblocks = i + 1 == slices ? pictureMbs - i * perSlice : perSlice;
        const std::vector<uint8_t> nal = Nal(slice.nalType, slice.refIdc, SliceRbsp(sps, pps, slice));
        bytes.insert(bytes.end(), nal.begin(), nal.end());
    }
    return bytes;
}

} // namespace codecstreams

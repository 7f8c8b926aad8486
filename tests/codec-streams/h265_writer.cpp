/*
 * Builds H.265 parameter sets, slice segment headers and raw units bit by bit from plain field
 * structs. The SPS, PPS and slice writers each fill their own BitWriter in syntax order and pass
 * the bytes to Unit, which adds the two-byte header through Nal. Nothing is kept between calls, so
 * a slice must be given the same SPS and PPS fields that its stream carries: they decide which
 * slice elements are present and how wide they are. Several counts are held apart from the lists
 * they describe, and the caller has to keep the two in step.
 */
#include "h265_writer.h"

#include "h264_writer.h"

namespace codecstreams {

namespace {

// Smallest number of bits whose range covers n distinct values: 5 gives 3, 4 gives 2, and both 0
// and 1 give 0. The fixed-width slice fields get their lengths from it.
uint32_t CeilLog2(uint64_t n) {
    uint32_t bits = 0;
    while ((uint64_t{1} << bits) < n) {
        ++bits;
    }
    return bits;
}

// The two-byte NAL unit header (clause 7.3.1.2) through the H.264 writer's framing: its first byte is
// any byte whose top bit is clear, the second byte goes in as a header extension.
std::vector<uint8_t> Unit(uint32_t type, uint32_t temporalIdPlus1, const std::vector<uint8_t>& rbsp) {
    // The shift leaves the low bit, the top bit of the layer id, at zero. Type 33 becomes 0x42,
    // which Nal receives as a five-bit type of 2 and a two-bit field of 2. The second byte holds
    // the temporal id in its low three bits, with the rest of the layer id zero.
    const auto first = static_cast<uint8_t>((type & 0x3Fu) << 1);
    return Nal(first & 0x1Fu, (first >> 5) & 3u, rbsp, {static_cast<uint8_t>(temporalIdPlus1 & 7u)});
}

// The general part is always 96 bits: 8 for profile space, tier and profile, 32 compatibility
// flags, 48 constraint and reserved bits, and 8 for the level.
void ProfileTierLevel(BitWriter& w, const H265SpsFields& sps) {
    w.U(2, 0);
    w.Flag(false);
    w.U(5, sps.profileIdc);
    w.U(32, sps.compatibility);
    w.U(4, 0x9); // progressive, frame only
    w.U(32, 0);
    w.U(12, 0);
    w.U(8, sps.levelIdc);
    for (uint32_t i = 0; i < sps.subLayersMinus1; ++i) {
        w.Flag(false);
        w.Flag(false);
    }
    // Once there are sub-layers, the presence flags are padded to eight pairs, 16 bits in total.
    // With subLayersMinus1 at 2, two pairs of flags are followed by six pairs of zero bits.
    if (sps.subLayersMinus1 > 0) {
        for (uint32_t i = sps.subLayersMinus1; i < 8; ++i) {
            w.U(2, 0);
        }
    }
}

// Serves both the SPS, where index is below sets, and the slice header, where index equals sets.
// The first set in an SPS has no earlier set to predict from, so index 0 carries no prediction
// flag, and interPrediction has to be false there.
void StRefPicSet(BitWriter& w, const H265RpsFields& r, uint32_t index, uint32_t sets) {
    if (index != 0) {
        w.Flag(r.interPrediction);
    }
    if (r.interPrediction) {
        // Only a set coded in a slice header may choose its source set; inside an SPS the source
        // is always the set just before.
        if (index == sets) {
            w.Ue(r.deltaIdxMinus1);
        }
        w.Flag(r.deltaRpsSign);
        w.Ue(r.absDeltaRpsMinus1);
        for (size_t j = 0; j < r.usedByCurrPic.size(); ++j) {
            w.Flag(r.usedByCurrPic[j]);
            // The second flag exists only for a picture the current one does not use. Where
            // useDelta is too short, true is written, the value a reader infers when the flag is
            // absent.
            if (!r.usedByCurrPic[j]) {
                w.Flag(j < r.useDelta.size() ? r.useDelta[j] : true);
            }
        }
        return;
    }
    // All ones means the real list size. Another value is written in its place while the entries
    // below stay unchanged, so count and list can be made to differ.
    w.Ue(r.numNegativeOverride != ~0ull ? r.numNegativeOverride : r.negative.size());
    w.Ue(r.positive.size());
    // Each delta is coded as the distance to the previous entry minus one, so negative deltas 0
    // and 1 mean order counts 1 and 3 below the current picture.
    for (const auto& [delta, used] : r.negative) {
        w.Ue(delta);
        w.Flag(used);
    }
    for (const auto& [delta, used] : r.positive) {
        w.Ue(delta);
        w.Flag(used);
    }
}

// scaling_list_data(): every list predicted from the default (delta 0) except the 4x4 intra Y list,
// coded with the given deltas when there are any.
void ScalingListData(BitWriter& w, const std::vector<int32_t>& codedList) {
    for (uint32_t sizeId = 0; sizeId < 4; ++sizeId) {
        // The 32x32 size has only matrices 0 and 3, so the loops visit 6 + 6 + 6 + 2 = 20 lists.
        for (uint32_t matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            const bool coded = sizeId == 0 && matrixId == 0 && !codedList.empty();
            w.Flag(coded);
            if (!coded) {
                w.Ue(0);
                continue;
            }
            for (int32_t delta : codedList) {
                w.Se(delta);
            }
        }
    }
}

// Both dimensions round up to whole coding tree blocks. A 1920x1080 picture with 64-sample blocks
// gives 30 * 17 = 510.
uint64_t PicSizeInCtbs(const H265SpsFields& sps) {
    const uint64_t ctb = uint64_t{1} << (sps.log2MinCbMinus3 + 3 + sps.log2DiffMaxMinCb);
    return ((sps.width + ctb - 1) / ctb) * ((sps.height + ctb - 1) / ctb);
}

} // namespace

std::vector<uint8_t> WriteH265Sps(const H265SpsFields& sps) {
    BitWriter w;
    w.U(4, 0);
    w.U(3, sps.subLayersMinus1);
    w.Flag(true);
    ProfileTierLevel(w, sps);
    w.Ue(sps.id);
    w.Ue(sps.chromaFormat);
    if (sps.chromaFormat == 3) {
        w.Flag(false);
    }
    w.Ue(sps.width);
    w.Ue(sps.height);
    w.Flag(sps.window);
    if (sps.window) {
        for (uint64_t offset : sps.windowOffsets) {
            w.Ue(offset);
        }
    }
    w.Ue(sps.bitDepthLumaMinus8);
    w.Ue(sps.bitDepthChromaMinus8);
    w.Ue(sps.log2PocLsbMinus4);
    w.Flag(sps.orderingInfo);
    // Every triple held is written, whatever the flag says. A reader expects subLayersMinus1 + 1
    // triples when the flag is set and a single one otherwise, so the caller must size the array
    // to match.
    for (const auto& triple : sps.ordering) {
        for (uint64_t value : triple) {
            w.Ue(value);
        }
    }
    w.Ue(sps.log2MinCbMinus3);
    w.Ue(sps.log2DiffMaxMinCb);
    w.Ue(sps.log2MinTbMinus2);
    w.Ue(sps.log2DiffMaxMinTb);
    w.Ue(sps.depthInter);
    w.Ue(sps.depthIntra);
    w.Flag(sps.scalingLists);
    if (sps.scalingLists) {
        w.Flag(true);
        ScalingListData(w, sps.codedList);
    }
    w.Flag(sps.amp);
    w.Flag(sps.sao);
    w.Flag(sps.pcm);
    if (sps.pcm) {
        w.U(4, sps.pcmBitDepthLumaMinus1);
        w.U(4, sps.pcmBitDepthChromaMinus1);
        w.Ue(0);
        w.Ue(1);
        w.Flag(false);
    }
    w.Ue(sps.sets.size());
    for (size_t i = 0; i < sps.sets.size(); ++i) {
        StRefPicSet(w, sps.sets[i], static_cast<uint32_t>(i), static_cast<uint32_t>(sps.sets.size()));
    }
    w.Flag(sps.longTerm);
    if (sps.longTerm) {
        w.Ue(sps.longTermCandidates.size());
        for (const auto& [lsb, used] : sps.longTermCandidates) {
            // The width is that of the picture order count LSB, which the slice header also uses:
            // log2PocLsbMinus4 of 4 gives 8 bits.
            w.U(static_cast<uint32_t>(sps.log2PocLsbMinus4 + 4), lsb);
            w.Flag(used);
        }
    }
    w.Flag(sps.temporalMvp);
    w.Flag(false); // strong_intra_smoothing_enabled_flag
    w.Flag(sps.vui);
    if (sps.vui) {
        w.Flag(sps.aspectRatioIdc != 0);
        if (sps.aspectRatioIdc != 0) {
            w.U(8, sps.aspectRatioIdc);
            // Value 255 announces an explicit sample aspect ratio, so a 16-bit width and height
            // must follow; 1:1 is written.
            if (sps.aspectRatioIdc == 255) {
                w.U(16, 1);
                w.U(16, 1);
            }
        }
        w.Flag(false); // overscan
        w.Flag(true);  // video_signal_type_present_flag
        w.U(3, 5);
        w.Flag(false);
        w.Flag(sps.colourDescription);
        if (sps.colourDescription) {
            for (uint32_t value : sps.colour) {
                w.U(8, value);
            }
        }
        w.Flag(false); // chroma_loc_info_present_flag
        w.Flag(false);
        w.Flag(false);
        w.Flag(false);
        w.Flag(false); // default_display_window_flag
        w.Flag(false); // vui_timing_info_present_flag
        w.Flag(false); // bitstream_restriction_flag
    }
    w.Flag(false); // sps_extension_present_flag
    w.Trailing();
    return Unit(33, 1, w.bytes());
}

std::vector<uint8_t> WriteH265Pps(const H265PpsFields& pps, const H265SpsFields&) {
    BitWriter w;
    w.Ue(pps.id);
    w.Ue(pps.spsId);
    w.Flag(pps.dependentSlices);
    w.Flag(pps.outputFlagPresent);
    w.U(3, pps.extraBits);
    w.Flag(false); // sign_data_hiding_enabled_flag
    w.Flag(pps.cabacInitPresent);
    w.Ue(pps.l0DefaultMinus1);
    w.Ue(pps.l1DefaultMinus1);
    w.Se(pps.initQpMinus26);
    w.Flag(false); // constrained_intra_pred_flag
    w.Flag(false); // transform_skip_enabled_flag
    w.Flag(pps.cuQpDelta);
    if (pps.cuQpDelta) {
        w.Ue(0);
    }
    w.Se(pps.cbOffset);
    w.Se(pps.crOffset);
    w.Flag(false); // pps_slice_chroma_qp_offsets_present_flag
    w.Flag(pps.weightedPred);
    w.Flag(pps.weightedBipred);
    w.Flag(false); // transquant_bypass_enabled_flag
    w.Flag(pps.tiles);
    w.Flag(pps.entropySync);
    if (pps.tiles) {
        w.Ue(pps.columnsMinus1);
        w.Ue(pps.rowsMinus1);
        w.Flag(pps.uniform);
        if (!pps.uniform) {
            // The last column and row are inferred from the picture size, so the lists should hold
            // columnsMinus1 and rowsMinus1 entries.
            for (uint64_t width : pps.widthsMinus1) {
                w.Ue(width);
            }
            for (uint64_t height : pps.heightsMinus1) {
                w.Ue(height);
            }
        }
        w.Flag(false); // loop_filter_across_tiles_enabled_flag
    }
    w.Flag(pps.loopFilterAcrossSlices);
    w.Flag(pps.deblockingControl);
    if (pps.deblockingControl) {
        w.Flag(false);
        w.Flag(true); // pps_deblocking_filter_disabled_flag
    }
    w.Flag(false); // pps_scaling_list_data_present_flag
    w.Flag(pps.listsModification);
    w.Ue(0);
    w.Flag(pps.headerExtension);
    w.Flag(false);
    w.Trailing();
    return Unit(34, 1, w.bytes());
}

std::vector<uint8_t> WriteH265Slice(const H265SliceFields& s, const H265PpsFields& pps,
                                    const H265SpsFields& sps) {
    BitWriter w;
    const bool irap = s.nalType >= 16 && s.nalType <= 23;
    const bool idr = s.nalType == 19 || s.nalType == 20;
    w.Flag(s.first);
    if (irap) {
        w.Flag(s.noOutputOfPriorPics);
    }
    w.Ue(s.ppsId);
    if (!s.first) {
        if (pps.dependentSlices) {
            w.Flag(s.dependent);
        }
        // The address is as wide as the block count needs: 510 blocks take 9 bits. A wrong SPS
        // here shifts every later element.
        w.U(CeilLog2(PicSizeInCtbs(sps)), s.address);
    }
    uint32_t totalCurr = 0;
    // A dependent segment takes these fields from the preceding independent one. The dependent
    // field should be set only when first is false and the PPS enables dependent slices, as
    // otherwise the body is left out with no flag to announce it.
    if (!s.dependent) {
        w.U(pps.extraBits, 0);
        w.Ue(s.sliceType);
        if (pps.outputFlagPresent) {
            w.Flag(s.picOutput);
        }
        if (!idr) {
            w.U(static_cast<uint32_t>(sps.log2PocLsbMinus4 + 4), s.pocLsb);
            w.Flag(s.rpsFromSps);
            const auto sets = static_cast<uint32_t>(sps.sets.size());
            if (!s.rpsFromSps) {
                StRefPicSet(w, s.rps, sets, sets);
                for (const auto& entry : s.rps.negative) {
                    totalCurr += entry.second ? 1 : 0;
                }
                for (const auto& entry : s.rps.positive) {
                    totalCurr += entry.second ? 1 : 0;
                }
            } else if (sets > 1) {
                // With a single set the index is inferred as 0 and not coded; five sets take 3
                // bits.
                w.U(CeilLog2(sets), s.rpsIdx);
            }
            if (sps.longTerm) {
                if (!sps.longTermCandidates.empty()) {
                    w.Ue(s.numLongTermSps);
                }
                w.Ue(s.numLongTermPics);
                for (size_t i = 0; i < s.longTerm.size(); ++i) {
                    const H265LongTermEntry& e = s.longTerm[i];
                    // The first numLongTermSps entries point into the SPS candidates, and the rest
                    // carry their own LSB and used flag.
                    if (i < s.numLongTermSps) {
                        if (sps.longTermCandidates.size() > 1) {
                            w.U(CeilLog2(sps.longTermCandidates.size()), e.ltIdxSps);
                        }
                    } else {
                        w.U(static_cast<uint32_t>(sps.log2PocLsbMinus4 + 4), e.pocLsb);
                        w.Flag(e.used);
                    }
                    // For an entry taken from the SPS, the used flag is not written but still
                    // counted, so it must equal the candidate's flag.
                    totalCurr += e.used ? 1 : 0;
                    w.Flag(e.msbPresent);
                    if (e.msbPresent) {
                        w.Ue(e.msbCycle);
                    }
                }
            }
            if (sps.temporalMvp) {
                w.Flag(s.temporalMvp);
            }
        }
        if (sps.sao) {
            w.Flag(false);
            w.Flag(false);
        }
        if (s.sliceType != 2) {
            w.Flag(s.overrideCounts);
            if (s.overrideCounts) {
                w.Ue(s.l0Minus1);
                if (s.sliceType == 0) {
                    w.Ue(s.l1Minus1);
                }
            }
            if (pps.listsModification && totalCurr > 1) {
                // Entries index the references counted above: three need 2 bits each. The number
                // of entries should equal the active count of the list, because no count is coded
                // beside them.
                const uint32_t bits = CeilLog2(totalCurr);
                w.Flag(!s.listEntryL0.empty());
                for (uint32_t entry : s.listEntryL0) {
                    w.U(bits, entry);
                }
                if (s.sliceType == 0) {
                    w.Flag(!s.listEntryL1.empty());
                    for (uint32_t entry : s.listEntryL1) {
                        w.U(bits, entry);
                    }
                }
            }
            if (s.sliceType == 0) {
                w.Flag(false); // mvd_l1_zero_flag
            }
            if (pps.cabacInitPresent) {
                w.Flag(false);
            }
            if (s.temporalMvp) {
                if (s.sliceType == 0) {
                    w.Flag(true); // collocated_from_l0_flag
                }
                // The collocated picture comes from list 0 in both P and B slices here, so only
                // the list 0 count decides whether an index is needed. The slice's own count
                // replaces the PPS default when overridden.
                const uint64_t active = s.overrideCounts ? s.l0Minus1 + 1 : pps.l0DefaultMinus1 + 1;
                if (active > 1) {
                    w.Ue(s.collocatedRefIdx);
                }
            }
            w.Ue(s.fiveMinusMaxMergeCand);
        }
        w.Se(s.qpDelta);
        if (pps.loopFilterAcrossSlices) {
            w.Flag(true);
        }
    }
    // From here on the elements belong to dependent segments too, which is why they sit outside
    // the block above.
    if (pps.tiles || pps.entropySync) {
        w.Ue(s.entryPoints);
        if (s.entryPoints > 0) {
            w.Ue(s.offsetLenMinus1);
            const uint32_t bits = static_cast<uint32_t>(s.offsetLenMinus1 + 1);
            // An offset length above 32 bits is still coded, but no offsets follow it.
            for (uint64_t i = 0; i < s.entryPoints && bits <= 32; ++i) {
                w.U(bits, 7);
            }
        }
    }
    if (pps.headerExtension) {
        w.Ue(s.extensionLength);
        // The length is coded as given, while the bytes stop at 512: a length of 600 is followed
        // by 512 bytes.
        for (uint64_t i = 0; i < s.extensionLength && i < 512; ++i) {
            w.U(8, 0x5A);
        }
    }
    w.Flag(true); // byte_alignment()
    w.AlignZero();
    // Four fixed bytes follow the aligned header where slice data begins; no coding tree is
    // encoded.
    for (uint8_t filler : {0xA5, 0x5A, 0xC3, 0x3C}) {
        w.U(8, filler);
    }
    return Unit(s.nalType, s.temporalIdPlus1, w.bytes());
}

// Frames a ready-made payload under any unit type, at the lowest temporal layer; the caller
// supplies its trailing bits.
std::vector<uint8_t> WriteH265Unit(uint32_t type, const std::vector<uint8_t>& payload) {
    return Unit(type, 1, payload);
}

} // namespace codecstreams

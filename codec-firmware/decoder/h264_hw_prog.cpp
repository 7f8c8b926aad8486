/*
 * Turns the parsed state of one H.264 picture into engine input: packed words in the picture
 * record, 128-byte slice commands in a ring, and register and window writes for the two engines.
 * The picture words and the slot map come first, because the slice commands look up slots in the
 * map and add a bit to the deblocking word. Each slice command is filled after its header is
 * parsed and completed later, once the slice has been measured. The VSP and VPP routines then copy
 * the record into the registers of a chosen core. In two-stage mode they share the bin buffers as
 * the link between the engines; in one-stage mode those windows are marked absent.
 */
#include "h264_hw_prog.h"

#include <cstring>

#include "downscaler_image.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_sys.h"

namespace {

constexpr const char* kSource = "zrm_h264_hwif";
// Goes through h264HWSetWindow unmasked; its low byte would otherwise be cleared and the value
// become 0xFFFFFF00.
constexpr uint32_t kAbsentSize = 0xFFFFFF01u;
// As a signed number this is the lowest 32-bit value, so a slot without a store can be told apart
// from one with an ordinary POC.
constexpr uint32_t kEmptySlot = 0x80000000u;
// Slice type codes by slice_type mod 5: P, B, I, SP, SI.
constexpr uint32_t kSliceTypeCode[5] = {1, 2, 0, 1, 0};

uint32_t Reg(uint32_t core, uint32_t offset) {
    // Cores sit 0x8000 bytes apart, so offset 0xC00 of core 1 is 0xE0008C00.
    return 0xE0000000u + core * 0x8000u + offset;
}
void Write(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(Reg(core, offset), value);
}
// The downscaler's register image for the second output (its enable word 0x2838 cleared without one).
void ProgramDownscaler(uint32_t core, const H26xDecSession& c, bool active) {
    if (!active) {
        Write(core, 0x2838, 0);
        return;
    }
    vDec_LoadDownscalerImage(core, c.downscalerImage);
}
uint32_t* Words(uint32_t address) {
    return static_cast<uint32_t*>(hal_fw_ptr(address));
}
uint32_t Align(uint32_t value, uint32_t alignment) {
    // Rounds by division, so the alignment need not be a power of two, but it must not be zero.
    return (value + alignment - 1) / alignment * alignment;
}
uint32_t Ceil(uint32_t value, uint32_t divisor) {
    return (value + divisor - 1) / divisor;
}

// Class 0 is Baseline, 1 Main, 2 the High family; any other profile_idc gives 3.
uint32_t ProfileClassVpp(uint32_t profile) {
    switch (profile) {
    case 66:
        return 0;
    case 77:
        return 1;
    case 100:
    case 110:
    case 122:
    case 244:
        return 2;
    default:
        return 3;
    }
}
uint32_t ProfileClassVsp(uint32_t profile) {
    const uint32_t c = ProfileClassVpp(profile);
    // The stream engine's word has no class 3 here: unlisted profiles fold into class 0, while the
    // pixel engine's word keeps 3.
    return c == 3 ? 0 : c;
}

} // namespace

// Sizes come first and offsets are summed from them, so the four sizes together are the distance
// from one field to the next. For interlaced content the result describes a single field;
// h264HWProgVpp adds that sum to reach the bottom field.
void h264DecOutputPlanes(const H26xDecSession* s, uint32_t width, uint32_t height, bool interlaced,
                         H264Planes* p, uint32_t port) {
    // Words 0 and 1 align luma stride and height, 3 and 4 chroma, 6 and 7 luma metadata, 9 and 10
    // chroma metadata. Each one read is used as a divisor and so must be nonzero.
    const uint32_t* a = s->alignment[port].words;
    const H26xColorFormat& f = s->colorFormat[port];
    const uint32_t h = interlaced ? Ceil(height, 2) : height;
    const bool tenBit = f.bitDepthClass == 2;
    uint32_t lumaStride = Align(width, a[0]);
    uint32_t chromaStride = Align(width, a[3]);
    // These two formats store 192 pixels in 256 bytes, so a width of 1920 gives 10 groups and 2560
    // bytes before alignment. They are tested ahead of the ten-bit case, which would otherwise
    // take two bytes per pixel.
    if (f.format == 0x4002 || f.format == 0xC002) {
        lumaStride = Align(Ceil(width, 192) * 256, a[0]);
        chromaStride = lumaStride;
    } else if (tenBit) {
        lumaStride = Align(2 * width, a[0]);
        chromaStride = Align(2 * width, a[3]);
    }
    const bool rounded = f.compressed != 0 || f.nonLinear != 0 || f.format == 0x4002;
    // Rounding to 1 leaves the size unchanged, which lets the same expressions serve both cases.
    const uint32_t round = rounded ? 4096 : 1;
    p->size[0] = Align(lumaStride * Align(h, a[1]), round);
    p->size[1] = Align(chromaStride * Align(Ceil(h, 2), a[4]), round);
    p->size[2] = 0;
    p->size[3] = 0;
    if (f.compressed != 0) {
        // Metadata takes one byte per block: 32x8 luma pixels, or 48x4 for ten-bit. An 8-bit
        // 1920x1088 picture needs 60 by 136 bytes before alignment. Chroma below halves both
        // dimensions and uses blocks half as wide.
        p->size[2] =
            Align(Align(Ceil(width, tenBit ? 48 : 32), a[6]) * Align(Ceil(h, tenBit ? 4 : 8), a[7]), 4096);
        p->size[3] = Align(Align(Ceil(Ceil(width, 2), tenBit ? 24 : 16), a[9]) *
                               Align(Ceil(Ceil(h, 2), tenBit ? 4 : 8), a[10]),
                           4096);
    }
    // Metadata planes first for the compressed formats, as the engines read them.
    if (f.compressed != 0) {
        p->offset[2] = 0;
        p->offset[0] = p->size[2];
        p->offset[3] = p->offset[0] + p->size[0];
        p->offset[1] = p->offset[3] + p->size[3];
    } else {
        p->offset[0] = 0;
        p->offset[1] = p->size[0];
        // Without compression both metadata offsets point to the end of chroma with size 0;
        // callers must test the size before using the offset.
        p->offset[2] = p->offset[1] + p->size[1];
        p->offset[3] = p->offset[2];
    }
}

void h264HWSetWindow(uint32_t core, uint32_t group, uint32_t id, uint32_t base, uint32_t size) {
    // Group registers: id, base = id - 4, second id = id + 0x80, size = id + 0x7C.
    QuarnCoreCtrl_LockHw(core);
    QuarnSys_IntLock();
    Write(core, group, id);
    Write(core, group - 4, base);
    Write(core, group + 0x80, id);
    // The size is cut down to a multiple of 256: 0x1FF becomes 0x100.
    Write(core, group + 0x7C, size == kAbsentSize ? size : size & ~0xFFu);
    (void)QuarnSys_IntFree();
    QuarnCoreCtrl_UnlockHw(core);
}

// Must run before the slot map and the first slice command: the map copies picture->structure, and
// deblockWord is assigned here while h264HWFillSliceParams only adds to it.
void h264HWFillPicParams(H264DecSession* session, H264PicTask* picture) {
    const H264Decoder& core = session->core;
    const H264Sps* sps = core.params.activeSps;
    // The PPS named by the current slice wins; the active one is the fallback when the slice has
    // none.
    const H264Pps* pps = core.slicePps != nullptr ? core.slicePps : core.params.activePps;
    const H264SliceHeader& slice = core.slice;
    const uint32_t structure = slice.field_pic_flag != 0 ? (slice.bottom_field_flag != 0 ? 3u : 2u)
                                                         : (slice.MbaffFrameFlag != 0 ? 1u : 0u);
    picture->structure = structure;
    // Field pictures occur only in streams with frame_mbs_only_flag 0, where a map unit row covers
    // two frame rows, so PicHeightInMapUnits is the field height in macroblocks.
    const uint32_t heightMbs = slice.field_pic_flag != 0 ? sps->PicHeightInMapUnits : sps->FrameHeightInMbs;
    // Height is in pixels and width in macroblocks: a 120x68 macroblock frame gives 1088 | 120 <<
    // 20, or 0x07800440. h264HWProgVpp unpacks it again and relies on this mix of units.
    picture->dimensionWord = (heightMbs * 16) | uint32_t{sps->PicWidthInMbs} << 20;
    const uint32_t oneStage = picture->decodeMode >= 2 ? 1u << 30 : 0;
    const uint32_t depths =
        uint32_t{sps->bit_depth_luma_minus8 & 7u} << 19 | uint32_t{sps->bit_depth_chroma_minus8 & 7u} << 16;
    picture->vppProfileWord =
        oneStage | ProfileClassVpp(sps->profile_idc) << 23 | depths | 1u << 8 | structure << 4;
    picture->vspProfileWord = oneStage | ProfileClassVsp(sps->profile_idc) << 23 |
                              uint32_t{sps->chroma_format_idc & 3u} << 14 | depths | structure << 4;
    // Baseline leaves this bit clear even for reference pictures.
    const uint32_t refIdc = sps->profile_idc == 66 ? 0 : (slice.nal_ref_idc != 0 ? 1u : 0u);
    // The chroma QP offsets are signed, and masking keeps them as five-bit two's complement: -2
    // becomes 0x1E.
    picture->ppsWord =
        uint32_t{sps->direct_8x8_inference_flag & 1u} | refIdc << 1 |
        uint32_t{pps->constrained_intra_pred_flag & 1u} << 2 |
        (static_cast<uint32_t>(pps->second_chroma_qp_index_offset) & 0x1Fu) << 3 |
        (static_cast<uint32_t>(pps->chroma_qp_index_offset) & 0x1Fu) << 8 |
        uint32_t{pps->weighted_pred_flag & 1u} << 13 | uint32_t{pps->weighted_bipred_idc & 3u} << 14 |
        uint32_t{pps->entropy_coding_mode_flag & 1u} << 22 |
        uint32_t{pps->transform_8x8_mode_flag & 1u} << 30 | uint32_t{sps->frame_mbs_only_flag & 1u} << 31;
    // Top and bottom fields share code 2 here, while the profile words keep them apart as 2 and 3.
    const uint32_t fieldCode = structure >= 2 ? 2u : structure;
    picture->deblockWord = fieldCode << 2 |
                           (static_cast<uint32_t>(pps->chroma_qp_index_offset) & 0x1Fu) << 9 |
                           (static_cast<uint32_t>(pps->second_chroma_qp_index_offset) & 0x1Fu) << 14;
    picture->idr = slice.IdrPicFlag;
    picture->nalRefIdc = slice.nal_ref_idc;
}

// Needs the picture's slot map to be built already, since reference lists are translated through
// storeSlot. Words 2 and 6 stay zero until h264HWCloseSlice supplies them.
void h264HWFillSliceParams(H264DecSession* session, H264PicTask* picture, uint32_t command) {
    const H264Decoder& core = session->core;
    const H264Sps* sps = core.params.activeSps;
    const H264SliceHeader& s = core.slice;
    uint32_t* w = Words(command);
    // Ring memory is reused, so clearing it keeps values of an earlier command out of the words
    // not set below.
    std::memset(w, 0, H264_SLICE_COMMAND_BYTES);
    const uint32_t width = sps->PicWidthInMbs;
    const uint32_t factor = s.MbaffFrameFlag != 0 ? 2u : 1u;
    const uint32_t column = s.first_mb_in_slice % width;
    // In an MBAFF frame first_mb_in_slice counts macroblock pairs, so the row doubles. With a
    // width of 120 and a value of 250, the column is 10 and the row 2 * 2 = 4, giving word 0 as
    // 0x1014.
    const uint32_t row = (s.first_mb_in_slice / width) * factor;
    w[0] = (column & 0x1FFu) << 1 | (row & 0x3FFu) << 10;
    // Relative to the packet buffer, which h264HWProgVsp maps as window 0x1061.
    w[1] = core.sliceDataAddress - picture->input.packetBuffer;
    w[3] = kSliceTypeCode[s.slice_type % 5] | uint32_t{s.cabac_init_idc & 3u} << 2 |
           (static_cast<uint32_t>(s.slice_alpha_c0_offset_div2) & 0xFu) << 4 |
           (static_cast<uint32_t>(s.slice_beta_offset_div2) & 0xFu) << 8 |
           uint32_t{s.direct_spatial_mv_pred_flag & 1u} << 12 |
           uint32_t{s.disable_deblocking_filter_idc & 3u} << 13 |
           (core.reader.errorCode != 0 ? 1u << 15 : 0u) | (core.sliceBitOffset & 0xFFFFu) << 16;
    // The engine takes the count minus one; an unused list gives 0 instead of wrapping to a huge
    // value.
    const uint32_t l0 = s.num_ref_idx_l0_active != 0 ? s.num_ref_idx_l0_active - 1u : 0u;
    const uint32_t l1 = s.num_ref_idx_l1_active != 0 ? s.num_ref_idx_l1_active - 1u : 0u;
    w[4] = (static_cast<uint32_t>(s.SliceQPY) & 0x7Fu) << 22 | (l1 & 0x1Fu) << 16 | (l0 & 0x1Fu) << 11 |
           uint32_t{s.luma_log2_weight_denom & 7u} << 3 | uint32_t{s.chroma_log2_weight_denom & 7u};
    // The slot numbers of both lists (words 7 to 72, one byte each), -1 for an entry without a slot.
    auto* slots = reinterpret_cast<uint8_t*>(w + 7);
    const H264Dpb* dpb = core.dpb;
    for (uint32_t list = 0; list < 2; ++list) {
        for (uint32_t i = 0; i < 32; ++i) {
            int32_t slot = -1;
            if (i < dpb->listLength[list] && dpb->list[list][i] >= 0) {
                // A list entry holds two numbers per store, one for each parity: entries 6 and 7
                // both name store 3. The halving drops the parity.
                const uint32_t store = static_cast<uint32_t>(dpb->list[list][i]) / 2;
                // storeSlot has 64 entries; a larger store number counts as having no slot and is
                // written as 0xFF.
                slot = store < 64 ? picture->slots.storeSlot[store] : -1;
            }
            slots[list * 32 + i] = static_cast<uint8_t>(slot);
        }
    }
    if (s.disable_deblocking_filter_idc == 2 || s.disable_deblocking_filter_idc == 1) {
        // The bit belongs to the whole picture: one slice with idc 1 or 2 sets it, and later
        // slices do not clear it.
        picture->deblockWord |= 1u << 8;
    }
}

// Must follow h264HWFillSliceParams for the same command, which would wipe these words. The data
// offset is written again from the measured entry and replaces the earlier one.
void h264HWCloseSlice(const H264PicTask* picture, uint32_t command, const H264SliceEntry* entry) {
    uint32_t* w = Words(command);
    w[1] = entry->dataAddress - picture->input.packetBuffer;
    w[2] = entry->lengthWord;
    w[6] = entry->endPositionWord;
}

// Slots are handed out densely in candidate order, and the map is recorded in both directions:
// store to slot for the slice commands, slot to store for the engines' registers and windows.
void h264HWBufIdGen(H264DecSession* session, H264PicTask* picture) {
    const H264Dpb* dpb = session->core.dpb;
    H264SlotMap& map = picture->slots;
    // Filling with 0xFF bytes makes each int8_t entry -1.
    std::memset(map.storeSlot, 0xFF, sizeof map.storeSlot);
    std::memset(map.newSlot, 1, sizeof map.newSlot);
    for (uint32_t i = 0; i < 16; ++i) {
        map.poc[i] = kEmptySlot;
        map.slotStore[i] = -1;
    }
    uint32_t slot = 0;
    for (uint32_t i = 0; i < dpb->candidateCount && slot < 16; ++i) {
        const uint32_t store = dpb->candidates[i];
        // Skips store numbers outside the table and repeated candidates, so a store has at most
        // one slot and duplicates use none up.
        if (store >= 64 || map.storeSlot[store] >= 0) {
            continue;
        }
        const H264FrameStore& fs = dpb->stores[store];
        map.storeSlot[store] = static_cast<int8_t>(slot);
        map.slotStore[slot] = static_cast<int32_t>(store);
        // The slot carries the lower of the two field order counts.
        map.poc[slot] = static_cast<uint32_t>(fs.topPoc < fs.bottomPoc ? fs.topPoc : fs.bottomPoc);
        QuarnDiag_Printf(QUARN_DBG_MED, "BufIdGen buf_id %d map 0x%x num_ref %d poc %d\n",
                         static_cast<int>(slot), static_cast<unsigned>(store),
                         static_cast<int>(dpb->candidateCount), static_cast<int>(map.poc[slot]));
        ++slot;
    }
    map.count = static_cast<uint16_t>(slot);
    const uint32_t mbaff = session->core.slice.MbaffFrameFlag;
    // An MBAFF frame has structure 1 and yields 0x11.
    map.structure = static_cast<uint16_t>(picture->structure | mbaff << 4);
    map.mbaff = mbaff;
    // The rest of the slots repeat the last one's store.
    for (uint32_t i = slot; i < 16 && slot > 0; ++i) {
        map.slotStore[i] = map.slotStore[slot - 1];
    }
}

// Writes the picture's state for the stream engine and returns where its commands begin, relative
// to the ring window set first.
uint32_t h264HWProgVsp(H264DecSession* session, H264PicTask* picture, uint32_t twoStage, uint32_t core) {
    QuarnDiag_Printf(QUARN_DBG_MED, "ProgVsp picture %d hw_pic 0x%x at core%d\n",
                     static_cast<int>(picture->number), static_cast<unsigned>(hal_fw_addr(picture)),
                     static_cast<int>(core));
    H26xDecPipeline& p = session->pipeline;
    H26xDecSession& c = session->common;
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1051, p.vspRing->start, p.vspRing->size);
    Write(core, 0xD64, 0x60);
    Write(core, 0xC04, picture->dimensionWord);
    // Bit 30 marks one-stage decoding and ends up set if either the record's decodeMode or the
    // twoStage argument asks for it.
    Write(core, 0xC00, picture->vspProfileWord | (twoStage == 0 ? 1u << 30 : 0u));
    Write(core, 0xC38, 0);
    if (twoStage != 0) {
        h264HWSetWindow(core, H264_WINDOWS_VSP, 0x61, p.binHeader->start, p.binHeader->size);
        h264HWSetWindow(core, H264_WINDOWS_VSP, 0x71, p.binResidue->start, p.binResidue->size);
        // Write positions are addresses in the record but offsets in the registers; h264HWProgVpp
        // passes the same offsets to the pixel engine, so both refer to the same bins.
        Write(core, 0xCD0, picture->binHeaderPosition - p.binHeader->start);
        Write(core, 0xCF8, picture->binResiduePosition - p.binResidue->start);
    } else {
        h264HWSetWindow(core, H264_WINDOWS_VSP, 0x61, 0, kAbsentSize);
        h264HWSetWindow(core, H264_WINDOWS_VSP, 0x71, 0, kAbsentSize);
        Write(core, 0xCD0, 0);
        Write(core, 0xCF8, 0);
    }
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1061, picture->input.packetBuffer, picture->input.allocLength);
    Write(core, 0xC1C, 0x20000000);
    Write(core, 0xE00, 0x3F);
    Write(core, 0xD68, 64000);
    const uint32_t scratch = p.coreRegions[core][0];
    // Two window ids cover the same per-core region.
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1001, scratch, c.coreRegionSize[0]);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x0001, scratch, c.coreRegionSize[0]);
    const H264FrameStore* store = picture->store >= 0 ? &session->core.dpb->stores[picture->store] : nullptr;
    const uint32_t coloc = store != nullptr ? h264DpbGetColocAddr(store) : 0;
    // A picture without a store, or a store without a co-located buffer, stops here; the windows
    // below need a real address.
    QUARN_ASSERT(coloc != 0, kSource);
    const uint32_t half = c.colocSize / 2;
    const bool bottom = picture->structure == 3;
    // A bottom field uses the second half of the store's co-located buffer. Top fields and frames
    // start at its beginning and are given the full size.
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x51, bottom ? coloc + half : coloc, bottom ? half : c.colocSize);
    uint32_t poolBase = 0;
    VBUF_GetDataByIndex(p.colocPool, &poolBase, 0);
    // One window spans the pool from buffer 0, which relies on its buffers lying back to back,
    // colocSize apart.
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1031, poolBase, c.colocCount * c.colocSize);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x31, bottom ? coloc + half : coloc, bottom ? half : c.colocSize);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1041, poolBase, c.colocCount * c.colocSize);
    const H264SlotMap& map = picture->slots;
    Write(core, 0xE80, map.count | uint32_t{map.structure} << 16);
    Write(core, 0xE84, map.mbaff);
    Write(core, 0xE8C, map.count);
    for (uint32_t i = 0; i < 16; ++i) {
        // POC and store alternate, eight bytes per slot: slot 3 uses 0xEA8 and 0xEAC.
        Write(core, 0xE90 + 8 * i, map.poc[i]);
        Write(core, 0xE94 + 8 * i, static_cast<uint32_t>(map.slotStore[i]));
    }
    Write(core, 0xE88, 0);
    Write(core, 0xE20, picture->ppsWord);
    Write(core, 0xE08, 0);
    return picture->firstSlice - p.vspRing->start;
}

// Precondition: picture->store is a valid index, because it is used directly for the output buffer
// and the buffer record. In two-stage mode the bin sizes in the record must be filled in before
// the call.
void h264HWProgVpp(H264DecSession* session, H264PicTask* picture, uint32_t twoStage, uint32_t core) {
    QuarnDiag_Printf(QUARN_DBG_MED, "ProgVpp picture %d hw_pic 0x%x at core%d\n",
                     static_cast<int>(picture->number), static_cast<unsigned>(hal_fw_addr(picture)),
                     static_cast<int>(core));
    H26xDecPipeline& p = session->pipeline;
    const H264Dpb* dpb = session->core.dpb;
    Write(core, 0x140C, picture->dimensionWord);
    Write(core, 0x15A0, 0);
    Write(core, 0x1408, picture->vppProfileWord | (twoStage == 0 ? 1u << 30 : 0u));
    h264HWSetWindow(core, H264_WINDOWS_VPP, 0x1072, p.vppRing->start, p.vppRing->size);
    Write(core, 0x1464, picture->pixelStart - p.vppRing->start);
    // A wrap past the ring end is only logged; the start offset is programmed the same way in both
    // cases.
    if (picture->pixelStart + picture->pixelBytes > p.vppRing->end) {
        QuarnDiag_Printf(
            QUARN_DBG_HIGH, "WPT wrap-around happened, wpt 0x%08x len 0x%08x beg 0x%08x size 0x%08x\n",
            static_cast<unsigned>(picture->pixelStart), static_cast<unsigned>(picture->pixelBytes),
            static_cast<unsigned>(p.vppRing->start), static_cast<unsigned>(p.vppRing->size));
    }
    h264HWSetWindow(core, H264_WINDOWS_VPP, 0x1062, p.coreRegions[core][1], 0x200);
    Write(core, 0x15A4, 0);
    Write(core, 0x15A8, 0);
    // The width is scaled back from macroblocks to pixels, while the height is already in pixels:
    // 0x07800440 gives 1920 and 1088.
    const uint32_t width16 = (picture->dimensionWord >> 20) * 16;
    const uint32_t height16 = picture->dimensionWord & 0xFFFFu;
    Write(core, 0x1800, (height16 & 0x3FFFu) << 16 | (width16 & 0x3FFFu));
    Write(core, 0x1804, 0);
    Write(core, 0x1880, picture->intraConceal);
    Write(core, 0x180C, 0x387000);
    Write(core, 0x1890, 0);
    Write(core, 0x1C00, 0);
    // Bit 8 is set for a picture of several slices even if none of its slices set it.
    Write(core, 0x2000, picture->deblockWord | (picture->sliceCount > 1 ? 1u << 8 : 0u));
    Write(core, 0x2004, 0);
    Write(core, 0x2008, 0);
    Write(core, 0x2010, 0);
    Write(core, 0x2034, 0xFFFFFFFEu);
    Write(core, 0x203C, 1);
    Write(core, 0x386C, width16 | height16 << 16);
    const H26xDecSession& c = session->common;
    const H264Sps* sps = session->core.params.activeSps;
    // The layout follows the sequence, not the picture: with frame_mbs_only_flag 0 the planes are
    // those of one field, even when this picture is a frame.
    H264Planes planes{};
    h264DecOutputPlanes(&c, 16u * sps->PicWidthInMbs, 16u * sps->FrameHeightInMbs,
                        sps->frame_mbs_only_flag == 0, &planes);
    // The bottom field's planes lie behind the complete set of top-field planes, so the distance
    // is the sum of the four sizes.
    const uint32_t fieldOffset =
        picture->structure == 3 ? planes.size[0] + planes.size[1] + planes.size[2] + planes.size[3] : 0;
    for (uint32_t i = 0; i < 4; ++i) {
        Write(core, 0x3A70 + 4 * i, fieldOffset);
    }
    if (picture->structure == 3) {
        QuarnDiag_Printf(QUARN_DBG_MED, "offset_bot %d field_pic %d offset_output %d\n",
                         static_cast<int>(fieldOffset), 1, static_cast<int>(fieldOffset));
    }
    const uint32_t current = dpb->stores[picture->store].yuvAddress;
    const uint32_t ids[4][2] = {{0x06, 0x1006}, {0x16, 0x1016}, {0x07, 0x1007}, {0x17, 0x1017}};
    for (uint32_t plane = 0; plane < 4; ++plane) {
        // An uncompressed format has no metadata planes; their windows then repeat the luma plane,
        // so they still cover memory of this buffer.
        const uint32_t size = planes.size[plane] != 0 ? planes.size[plane] : planes.size[0];
        const uint32_t base =
            current + fieldOffset + (planes.size[plane] != 0 ? planes.offset[plane] : planes.offset[0]);
        h264HWSetWindow(core, H264_WINDOWS_VPP, ids[plane][0], base, size);
        h264HWSetWindow(core, H264_WINDOWS_VPP, ids[plane][1], base, size);
    }
    QuarnDiag_Printf(
        QUARN_DBG_MED, "rec_luma 0x%x rec_chroma 0x%x rec_luma_meta 0x%x rec_chroma_meta 0x%x\n",
        static_cast<unsigned>(current + planes.offset[0]), static_cast<unsigned>(current + planes.offset[1]),
        static_cast<unsigned>(current + planes.offset[2]), static_cast<unsigned>(current + planes.offset[3]));
    const uint32_t slotIds[4] = {0x10A6, 0x10B6, 0x10A7, 0x10B7};
    // The slot number goes into bits 8 to 11 of the window id: slot 3 turns 0x10A6 into 0x13A6,
    // and its companion 0x20 higher into 0x13C6.
    for (uint32_t slot = 0; slot < 16; ++slot) {
        const int32_t store = picture->slots.slotStore[slot];
        uint32_t address = store >= 0 ? dpb->stores[store].yuvAddress : 0;
        // A slot with no store or with a store lacking a buffer falls back to the current picture,
        // so its windows have a usable address. Only the second case is logged.
        if (address == 0) {
            if (store >= 0) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "NULL reference buffer, using current buffer\n");
            }
            address = current;
        }
        for (uint32_t plane = 0; plane < 4; ++plane) {
            const uint32_t size = planes.size[plane] != 0 ? planes.size[plane] : planes.size[0];
            const uint32_t base =
                address + (planes.size[plane] != 0 ? planes.offset[plane] : planes.offset[0]);
            // For a bottom field the window grows by the field distance, so it reaches from the
            // plane in the reference's top field to the end of the same plane in its bottom field.
            h264HWSetWindow(core, H264_WINDOWS_VPP, slot << 8 | slotIds[plane], base, size + fieldOffset);
            h264HWSetWindow(core, H264_WINDOWS_VPP, slot << 8 | (slotIds[plane] + 0x20), base,
                            size + fieldOffset);
        }
    }
    // The second output: the downscaler writes the picture into the second-output buffer.
    const auto& o = *reinterpret_cast<const H264StoreOutput*>(&session->core.bufferRecords[picture->store]);
    // Called in both cases, because the inactive path has to clear an enable word left by an
    // earlier picture.
    ProgramDownscaler(core, c, H26xSecondOutputActive(&c) && o.secondAssigned != 0);
    if (H26xSecondOutputActive(&c) && o.secondAssigned != 0) {
        H264Planes second{};
        // Port 1 selects the second output's own format and alignment, and the picture is laid out
        // as progressive. Only luma and chroma windows are set from the result.
        h264DecOutputPlanes(&c, c.output2DisplayWidth, c.output2DisplayHeight, false, &second, 1);
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x26, o.secondBuffer + second.offset[0], second.size[0]);
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x1026, o.secondBuffer + second.offset[0], second.size[0]);
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x36, o.secondBuffer + second.offset[1], second.size[1]);
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x1036, o.secondBuffer + second.offset[1], second.size[1]);
        Write(core, 0x28C0, (c.output2DisplayWidth & 0x3FFFu) | (c.output2DisplayHeight & 0x3FFFu) << 16);
    }
    if (twoStage != 0) {
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x10B2, p.binHeader->start, p.binHeader->size);
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x10C2, p.binResidue->start, p.binResidue->size);
        // The pixel engine receives the produced sizes together with the start offsets, which
        // tells it how much bin data belongs to this picture.
        Write(core, 0x1470, picture->binHeaderUsed);
        Write(core, 0x147C, picture->binResidueUsed);
        Write(core, 0x1468, picture->binHeaderPosition - p.binHeader->start);
        Write(core, 0x1474, picture->binResiduePosition - p.binResidue->start);
    } else {
        // Without bins both windows are marked absent and the registers are still written, so
        // values of an earlier two-stage picture on this core do not remain.
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x10B2, 0, kAbsentSize);
        h264HWSetWindow(core, H264_WINDOWS_VPP, 0x10C2, 0, kAbsentSize);
        Write(core, 0x1470, 0xFFFFFF00u);
        Write(core, 0x147C, 0xFFFFFF00u);
        Write(core, 0x1468, 0);
        Write(core, 0x1474, 0);
    }
}

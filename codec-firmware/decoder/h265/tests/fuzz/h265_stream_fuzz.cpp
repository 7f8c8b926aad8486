// H.265 Annex B streams through the firmware's NAL walk on the core's header-engine model: every SPS, PPS
// and SEI unit goes to its parser and every slice segment header is parsed; each picture gets its order
// count, a frame-info record, its reference picture set and lists, and is stored and bumped in the DPB,
// whose released records come back as the backward path gives them, to the end of the data. Each picture's
// engine words, tile start table, slots and slice command are built, and its SEI (user data among it) taken.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "h265_dpb.h"
#include "h265_hw_frame.h"
#include "h265_hw_slice.h"
#include "h265_nal_walk.h"
#include "h265_output_info.h"
#include "h265_parser_rig.h"
#include "vbuffer.h"

namespace {

H265Dpb& Dpb() {
    static H265Dpb dpb;
    return dpb;
}

void Picture(H265Decoder& d, H265Dpb& dpb) {
    const bool skipped = h265DecDecideSkip(&d);
    h265DecSavePrevSliceInfo(&d, true);
    H265OutList list{};
    h265DpbAttachList(&dpb, &list);
    uint8_t index = 0;
    if (skipped || !h265DpbAllocFrmInfo(&dpb, d.poc.PicOrderCntVal, d.slice.TemporalId, &index)) {
        return;
    }
    const H265Sps* sps = d.params.activeSps;
    ox_h265BuildRefList(&dpb, {sps->stRps[d.slice.short_term_ref_pic_set_idx], d.slice.PocLsbLt,
                               d.poc.PicOrderCntVal, sps->log2_max_pic_order_cnt_lsb, d.slice.idr,
                               d.slice.slice_type});
    const H265SliceLists lists{
        d.slice.slice_type,
        d.slice.num_ref_idx_l0_active,
        d.slice.num_ref_idx_l1_active,
        {d.slice.ref_pic_list_modification_flag_l0, d.slice.ref_pic_list_modification_flag_l1},
        {d.slice.list_entry_l0, d.slice.list_entry_l1}};
    h265DecBuildSliceRefLists(&dpb, lists);
    // The engine words the picture and its slice would be programmed with.
    static H265FrameWords words;
    h265HWFillFrame(sps, d.params.activePps, {0, 0, 0}, &words);
    static uint32_t tileTable[H265_TILE_TABLE_WORDS];
    if (d.params.activePps->tiles_enabled_flag != 0) {
        (void)h265HWBuildTileStartTable(d.params.activePps, tileTable);
    }
    static H265HwSlots slots;
    h265HWGenBufId(&dpb, &slots);
    uint32_t command[H265_SLICE_COMMAND_WORDS];
    h265HWFillSlice({&d.slice, sps, &dpb, &slots, 0, 0}, command);
    const uint32_t collocated = h265HWCollocatedFrame(&d.slice, &dpb);
    if (collocated < H265_DPB_RECORDS) {
        H265HwSlots collocatedSlots = slots;
        h265HWCollocatedMap(&slots, collocatedSlots, &command[12]);
    }
    static H265PictureExtras extras;
    extras = H265PictureExtras{};
    h265DecTakeSei(&d, sps, &extras);
    h265DecReleasePictureUserData(&extras);
    dpb.sizeLimit = h265SpsMaxDecPicBuffering(sps);
    h265DpbStoreAndBump(&dpb, {d.slice.idr, d.slice.bla,
                               static_cast<uint8_t>(d.slice.nal_unit_type == H265_NAL_CRA),
                               d.prevPic.NoOutputOfPriorPicsFlag, d.slice.pic_output_flag,
                               d.prevPic.maxReorder, d.prevPic.maxLatencyIncreasePlus1});
    for (uint32_t i = 0; i < list.releaseCount; ++i) {
        h265DpbResetFrmInfo(&dpb.frames[list.releases[i]]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > ccetest::kStreamSize) {
        return 0;
    }
    h265test::ParserRig rig;
    (void)rig.Run(std::vector<uint8_t>(data, data + size), [](H265Decoder& d) {
        H265Dpb& dpb = Dpb();
        h265DpbInit(&dpb, 6);
        static H265SliceEntry entry;
        entry = H265SliceEntry{};
        d.sliceEntry = &entry;
        (void)VBUF_CreatePool(4, H265_USER_DATA_MAX, &d.userDataPool, VBUF_POOL_OWNED);
        d.seiT35Enabled = 1;
        for (uint32_t i = 0; i < 600; ++i) {
            const uint32_t result = h265DecProcessNAL(&d, d.bufferStart, d.bufferSize);
            if (result == 0 && d.remaining == 0) {
                break;
            }
            if (result == 1) {
                Picture(d, dpb);
                d.sliceCount = 0;
            }
            ++d.sliceCount;
        }
        h265DecReleaseUserData(&d);
        VBUF_DestroyPool(&d.userDataPool);
    });
    return 0;
}

// A DPB with its stores and records in test memory, fed with hand-made pictures as the forward path feeds
// it: a store for the picture, candidates and lists at its first slice, marking and storing at its end,
// then the output list processed as the backward path does. Outputs are recorded by POC.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "h264_decoder.h"

namespace dpbtest {

struct Output {
    int32_t poc;
    uint32_t store;
    bool stillReference;
    bool notShown;
    bool operator==(const Output&) const = default;
};

class DpbHarness {
public:
    // MaxFrameNum 16 unless log2MaxFrameNum says otherwise.
    void Init(uint32_t maxDpbFrames, uint32_t maxNumRefFrames, uint8_t reorder = H264_REORDER_NOT_GIVEN,
              uint32_t gaps = 0, uint32_t log2MaxFrameNum = 4) {
        sps = H264Sps{};
        sps.max_num_ref_frames = static_cast<uint8_t>(maxNumRefFrames);
        sps.MaxFrameNum = 1u << log2MaxFrameNum;
        sps.gaps_in_frame_num_value_allowed_flag = static_cast<uint8_t>(gaps);
        sps.max_num_reorder_frames = reorder;
        sps.frame_mbs_only_flag = 1;
        dpb.stores = stores;
        dpb.displayRecords = display;
        dpb.bufferRecords = nullptr;
        ox_h264DpbInit(&dpb, &sps, maxDpbFrames);
        decoder = H264Decoder{};
        decoder.dpb = &dpb;
        decoder.sink = {this, &DpbHarness::OnReturn, nullptr};
    }

    static H264DpbPicture Picture(uint32_t frameNum, int32_t poc, bool reference, bool idr = false,
                                  uint8_t structure = H264_FRAME) {
        H264DpbPicture p{};
        p.slice.frame_num = frameNum;
        p.slice.nal_ref_idc = reference ? 1 : 0;
        p.slice.IdrPicFlag = idr ? 1 : 0;
        p.slice.structure = structure;
        p.slice.field_pic_flag = structure != H264_FRAME ? 1 : 0;
        p.slice.bottom_field_flag = structure == H264_BOTTOM_FIELD ? 1 : 0;
        p.poc = poc;
        p.topPoc = structure == H264_BOTTOM_FIELD ? 0 : poc;
        p.bottomPoc = structure == H264_TOP_FIELD ? 0 : (structure == H264_FRAME ? poc : poc);
        return p;
    }

    // Allocation and the first slice's candidates (what the new-picture set-up and the preparation do).
    uint32_t Begin(const H264DpbPicture& picture) {
        current = picture;
        h264DpbSetOutputList(&dpb, &list, false);
        const uint32_t index = h264DpbAllocFrmInfoForPic(&dpb, &current);
        h264DpbSetRefPicNums(&dpb, &current);
        return index;
    }
    // Builds the lists of one slice of the picture begun last.
    void Lists(uint8_t sliceType, uint8_t active0, uint8_t active1 = 0, const H264ListModification* mod = nullptr) {
        static const H264ListModification none[2] = {};
        const H264RefListInputs inputs = {&current, sliceType, {active0, active1}, mod != nullptr ? mod : none,
                                          &sps};
        h264DpbInitRefLists(&dpb, &inputs);
        h264DpbModifyRefLists(&dpb, &inputs);
    }
    std::vector<int32_t> List(uint32_t index) const {
        std::vector<int32_t> entries;
        for (uint32_t i = 0; dpb.list[index][i] != H264_NONE && i < H264_MAX_REF_LIST; ++i) {
            entries.push_back(dpb.list[index][i]);
        }
        return entries;
    }
    // Marking, storing and the output list of the picture begun last; returns what left for output.
    std::vector<Output> End() {
        result = h264DpbMarkAndStore(&dpb, &current);
        outputs.clear();
        h264DecMarkPic(&decoder, &list, static_cast<int32_t>(dpb.currentPicture / 2));
        return outputs;
    }
    std::vector<Output> Decode(const H264DpbPicture& picture) {
        Begin(picture);
        return End();
    }
    std::vector<Output> Flush() {
        h264DpbSetOutputList(&dpb, &list, false);
        h264DpbFlush(&dpb, nullptr);
        outputs.clear();
        h264DecMarkPic(&decoder, &list, -1);
        return outputs;
    }
    static std::vector<int32_t> Pocs(const std::vector<Output>& outputs) {
        std::vector<int32_t> pocs;
        for (const Output& o : outputs) {
            pocs.push_back(o.poc);
        }
        return pocs;
    }
    // The stores of the DPB list with their reference marks, as "poc:ref/longterm".
    std::vector<std::string> Marks() const {
        std::vector<std::string> marks;
        for (uint32_t i = 0; i < dpb.dpbLength; ++i) {
            const H264FrameStore& s = dpb.stores[dpb.dpbList[i]];
            marks.push_back(std::to_string(s.poc) + ":" + std::to_string(s.referenceMask) + "/" +
                            std::to_string(s.longTermMask));
        }
        return marks;
    }

    H264Sps sps{};
    H264FrameStore stores[H264_DPB_STORES]{};
    H264DisplayRecord display[H264_DPB_STORES]{};
    H264Dpb dpb{};
    H264OutputList list{};
    H264Decoder decoder{};
    H264DpbPicture current{};
    std::vector<Output> outputs;
    int32_t result = 0;

private:
    static void OnReturn(void* context, uint32_t store, bool stillReference) {
        auto* self = static_cast<DpbHarness*>(context);
        self->outputs.push_back({self->stores[store].poc, store, stillReference, self->display[store].notShown != 0});
    }
};

} // namespace dpbtest

/*
 * Turns the description of a finished frame into the next element of the Reorder queue. The write
 * slot is cleared, filled from the source and committed as the last step, so the Reorder does not
 * see a half-written entry. Slice positions are worked out only when slice extradata or length
 * prefixes will read them, and VP8 streams also get their header copied into the area that belongs
 * to the slot.
 */
#include "quarn_venc_reorder_entry.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_venc_components.h"
#include "quarn_venc_session.h"

namespace {

// The slices of the table without the SEI and prefix NAL units in front of each, the first also without
// the access-unit delimiter and parameter sets.
void FillSlices(const VencReorderSource& src, VencReorderEntry* e) {
    const auto* table = hal_fw_ptr_as<const uint32_t>(src.sliceSizeTable);
    if (table == nullptr) {
        return;
    }
    const uint32_t n =
        src.sliceCount < QUARN_VENC_REORDER_SLICES ? src.sliceCount : QUARN_VENC_REORDER_SLICES;
    // Example with seiLen 20, prefixLen 10 and audPsLen 40: a first slice of 1000 bytes at offset
    // 0 becomes 930 bytes at 70, and a second of 500 bytes at 1000 becomes 470 bytes at 1030. The
    // arithmetic is unsigned, so a table size must be at least the bytes taken off.
    const uint32_t lead = src.seiLen + src.prefixLen;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t first = i == 0 ? src.audPsLen : 0;
        e->sliceSizes[i] = table[2 * i] - lead - first;
        e->sliceOffsets[i] = table[2 * i + 1] + lead + first;
        QuarnDiag_Printf(QUARN_DBG_LOW, "disp_frame_num %d SliceSize %x SliceOffset %x\n",
                         static_cast<int>(src.head->lead.displayFrameNumber),
                         static_cast<unsigned>(e->sliceSizes[i]), static_cast<unsigned>(e->sliceOffsets[i]));
    }
    // The clamped count is stored, which keeps the slice-count assert of the extradata writer
    // satisfied.
    e->sliceCount = n;
    QuarnCache_InvalidateRange(src.sliceSizeTable, 8 * QUARN_VENC_REORDER_SLICES);
}

} // namespace

void QuarnVencCommitReorderEntry(QuarnVencSession* s, const VencReorderSource& src) {
    auto* e = static_cast<VencReorderEntry*>(QuarnVencRingWriteSlot(s->pReorder->queue));
    assert_loop(e != nullptr ? 1 : 0, __LINE__, QUARN_VENC_REORDER_SOURCE, nullptr);
    // Keeps the writes below away from a null slot even if assert_loop returns.
    if (e == nullptr) {
        return;
    }
    const VencSharedParam& p = s->param;
    // The slot's VP8 header area belongs to the slot.
    const uint32_t headerArea = e->vp8HeaderArea;
    // Fields not set below, such as the slice count when no slices are needed, then read as 0
    // instead of as an earlier frame's values.
    std::memset(e, 0, sizeof(*e));
    e->vp8HeaderArea = headerArea;
    // The head is copied by value, so the source's head need not outlive this call.
    e->head = *src.head;
    e->finalFlag = src.finalFlag;
    e->outputOffset = 0;
    e->nFilledLen = src.filledLen;
    e->vp8HeaderBits = src.vp8Bits[0];
    e->vp8FirstPartBits = src.vp8Bits[1];
    e->vp8TokenBits = src.vp8Bits[2];
    e->outputAddr = src.bitstreamAddr;
    e->reportedAddr = src.bitstreamAddr;
    e->extradataAddr = src.outExtradataAddr;
    if (auto* area = hal_fw_ptr_as<uint32_t>(src.outExtradataAddr); area != nullptr && src.clearExtradata) {
        area[0] = 0;
    }
    e->inExtradataAddr = src.inExtradataAddr;
    e->status = src.status;
    e->partition_index = src.partitionIndex;
    e->frameQpWord = src.frameQpWord;
    if (p.extradataSliceInfo != 0 || p.nalLengthPrefix != 0) {
        FillSlices(src, e);
    }
    if (p.codec == QUARN_VENC_CODEC_VP8) {
        auto* area = hal_fw_ptr_as<uint8_t>(e->vp8HeaderArea);
        const auto* header = hal_fw_ptr_as<const uint8_t>(src.vp8HeaderBuf);
        if (area != nullptr && header != nullptr) {
            area[0] &= 1u;
            std::memcpy(area, header, 16);
        }
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "disp_frame_num %d pSliceInfoBufAddr %x\n",
                     static_cast<int>(src.head->lead.displayFrameNumber),
                     static_cast<unsigned>(src.sliceSizeTable));
    (void)QuarnVencRingCommit(s->pReorder->queue);
}

// The picture work of the H.265 forward path: a task for each picture, its record, the slice command and
// weight-table space of each slice segment, and the finishing of a picture (its store in the DPB, the
// concealment of a picture without its references) before it goes to the driver queue.
#include <cstring>

#include "h265_dec_picture.h"
#include "h265_parse_mode.h"
#include "h26x_picture_queues.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

// Turns the slice segments that the walk parses into a picture task with hardware commands.
// h265DecNewTask opens s->picture. For each segment, h265DecReserveWeightTables sets weight-table
// space before the parse, and h265DecTakeSliceCommand then writes the command through
// h265DecPreparePicture. A command stays open in s->sliceCommand until the next segment, a drop or
// the end of the picture stores its measured length. h265DecFinishPicture updates the DPB, applies
// concealment and queues the task. Ring space, padding included, is counted in the task's
// sliceBytes and weightBytes.
constexpr const char* kSource = "zrm_h265_forward_path";
constexpr uint32_t kSliceTypeIntra = 2;
constexpr uint32_t kIntraOnlyRefused = 0x1001005;

uint32_t* Command(uint32_t address) {
    return static_cast<uint32_t*>(hal_fw_ptr(address));
}

// Wraps at most once, so n must not exceed the ring size. With start 0x1000 and end 0x2000,
// position 0x1F80 plus 0x80 reaches the end exactly and gives 0x1000.
uint32_t NextInRing(const ChunkRingBuf* ring, uint32_t position, uint32_t n) {
    position += n;
    return position >= ring->end ? ring->start + (position - ring->end) : position;
}

// Null when the task's frame index is outside the record array; callers test for it before
// touching the record.
H265PictureRecord* RecordOf(H265DecSession* s, const H265PicTask* task) {
    return task->frame < H265_DPB_RECORDS ? &s->pictures[task->frame] : nullptr;
}

// The picture record of a new picture: input, size, window, flags and the SEI its access unit carried.
void FillRecord(H265DecSession* s, H265PicTask* task) {
    H265PictureRecord* record = RecordOf(s, task);
    if (record == nullptr) {
        return;
    }
    const H265Sps* sps = s->core.params.activeSps;
    const H265SliceHeader& slice = s->core.slice;
    record->width = sps->pic_width_in_luma_samples;
    record->height = sps->pic_height_in_luma_samples;
    record->input = s->input;
    // Bit 0 marks IDR or BLA, bits 4-5 and 6-7 hold the luma and chroma depth above 8, and the
    // input flags start at bit 8. A 10-bit IDR picture without input flags gives 1 | 0x20 | 0x80 =
    // 0xA1.
    record->flags = (slice.idr != 0 || slice.bla != 0 ? 1u : 0u) | (sps->bit_depth_luma_minus8 & 3u) << 4 |
                    (sps->bit_depth_chroma_minus8 & 3u) << 6 | task->inputFlags << 8;
    // Starts as intra; h265DecPreparePicture raises it to 2 or 4 when a P or B segment arrives.
    record->pictureType = 1;
    record->confWin[0] = sps->conf_win_left_offset;
    record->confWin[1] = sps->conf_win_right_offset;
    record->confWin[2] = sps->conf_win_top_offset;
    record->confWin[3] = sps->conf_win_bottom_offset;
    // Records are reused by frame index, so the results of the previous picture must go.
    // errorFlags matters most, since h265DecFinishPicture only ORs into it.
    record->noOutput = 0;
    record->discard = 0;
    record->errorFlags = 0;
    record->averageQp = 0;
    record->errorCtbs = 0;
    h265DecTakeSei(&s->core, sps, &record->extras);
}

// Closes the slice segment the walk measured into its command (words 2 and 6).
void CloseSlice(H265DecSession* s) {
    // Zero means no command is open, which makes a second close harmless. The length is written
    // this late because it is known only once the walk has passed the segment's data.
    if (s->sliceCommand != 0) {
        uint32_t* command = Command(s->sliceCommand);
        command[2] = s->sliceEntry.lengthWord;
        command[6] = s->sliceEntry.endPositionWord;
    }
    s->sliceCommand = 0;
}

// A picture without the references it needs is decoded as intra with a constant colour.
void Conceal(H265DecSession* s, H265PicTask* task, const H265PictureRecord& record) {
    if ((s->dpb->concealment & H265_CONCEAL_NO_REFERENCE) == 0 || task->skip != 0) {
        return;
    }
    // An intra picture keeps its slice commands as they are and only gets the conceal word below.
    if (record.pictureType != 1) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Change P/B to I pic %d and fill-in constant color\n",
                         static_cast<int>(task->number));
        uint32_t command = task->firstSlice;
        // The picture's commands lie back to back from firstSlice, possibly across the ring's end,
        // so sliceCount steps with wrapping reach each of them.
        for (uint32_t i = 0; i < task->sliceCount; ++i) {
            uint32_t* words = Command(command);
            words[3] = (words[3] & ~H265_SLICE_TYPE_MASK) | kSliceTypeIntra;
            command = NextInRing(s->pipeline.vspRing, command, H265_SLICE_COMMAND_BYTES);
        }
        // Covers both depth fields that FillRecord packed: flags of 0xA1 give 0xA0 and choose
        // colour 1, while 8-bit content gives 0 and chooses colour 0.
        const uint32_t tenBit = record.flags & 0xF0u;
        task->concealColour = s->common.concealColour[tenBit != 0 ? 1 : 0] | H265_CONSTANT_COLOUR;
    } else {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Conceal I pic %d as intra\n", static_cast<int>(task->number));
    }
    task->concealWord = H265_CONCEAL_INTRA;
}

// Only the picture in progress holds ring space: waiting for room would wait for its own retirement.
bool OnlyThisPictureHoldsTheRings(const H265DecSession* s) {
    // The picture in progress has number picNext, so picNext 8 with picLastDone 7 means no earlier
    // picture is outstanding. Before its first command the answer is false, and a first segment
    // therefore waits rather than being dropped.
    return s->picture != nullptr && s->picture->sliceCount != 0 &&
           s->control.picNext == s->control.picLastDone + 1;
}

// The rings cannot take more of the picture: its remaining slice segments are dropped and it is marked
// corrupt.
void DropRemainingSlices(H265DecSession* s) {
    if (s->picture->slicesDropped == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): pic %d has more slices than the rings hold, rest dropped\n", __func__,
                         __LINE__, static_cast<int>(s->picture->number));
    }
    // Stores the length of the last accepted segment. With sliceCommand then 0, what the walk
    // measures for dropped segments is written nowhere.
    CloseSlice(s);
    s->picture->slicesDropped = 1;
}

} // namespace

H265PicTask* h265DecTaskAt(uint32_t record) {
    return static_cast<H265PicTask*>(hal_fw_ptr(record));
}

void h265DecQueueTask(H265DecSession* s, H265PicTask* task) {
    vDec_QueuePicture(&s->control, &s->pipeline, task, kSource);
}

H265PicTask* h265DecMarkerTask(H265DecSession* s, uint32_t inputFlags) {
    auto* task = reinterpret_cast<H265PicTask*>(s->eosPicture);
    // The session has a single marker buffer, so each call overwrites the previous marker.
    std::memset(task, 0, sizeof *task);
    task->number = s->control.picNext;
    task->frame = H265_NO_PICTURE;
    task->inputFlags = inputFlags;
    task->skip = 1;
    task->input = s->input;
    task->outputMode = s->common.outputMode;
    h265DpbAttachList(s->dpb, &task->outputs);
    return task;
}

bool h265DecNewTask(H265DecSession* s) {
    VbufHandle* handle = nullptr;
    auto* task = static_cast<H265PicTask*>(vDec_NewPictureRecord(&s->pipeline, sizeof(H265PicTask), &handle));
    // Nothing in the session has been changed yet by this function, so the caller can simply try
    // again later.
    if (task == nullptr) {
        return false;
    }
    task->handle = handle;
    task->number = s->control.picNext;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tForward pic num is %d\n", static_cast<int>(task->number));
    task->inputFlags = s->inputFlags;
    task->input = s->input;
    task->outputMode = s->common.outputMode;
    task->cores = s->common.activeCores;
    task->singleStage = s->common.singlePass;
    task->binHeaderPosition = s->pipeline.binHeader->write;
    task->binResiduePosition = s->pipeline.binResidue->write;
    h265DpbAttachList(s->dpb, &task->outputs);
    bool skip = false;
    task->collocated = H265_NO_PICTURE;
    task->frame = h265DecParseModeHooks().SetupNewPicFrmInfo(&s->core, s->dpb, &skip);
    task->ebdCode = s->ebdCode;
    // Three causes lead to a skip: the hook's decision, an input error, or a buffer holding only
    // codec configuration. A skipped task takes no slice commands but is still finished and
    // queued.
    task->skip = skip || s->ebdCode != 0 || (s->input.flags & HFI_BUFFERFLAG_CODECCONFIG) != 0 ? 1 : 0;
    // Needs task->frame and task->inputFlags, so it must follow both assignments.
    FillRecord(s, task);
    s->picture = task;
    s->core.sliceCount = 0;
    s->core.pictureInputBytes = 0;
    return true;
}

namespace {

H265SliceRoom TakeSliceCommand(H265DecSession* s) {
    H265PicTask* task = s->picture;
    ChunkRingBuf* ring = s->pipeline.vspRing;
    // Tested before any ring check, so a skipped picture cannot wait for room or be marked as
    // dropped.
    if (task->skip != 0) {
        return H265SliceRoom::Taken; // a skipped picture programs nothing
    }
    if (task->slicesDropped != 0) {
        return H265SliceRoom::Dropped;
    }
    if (task->sliceCount == 0) {
        // The picture's commands start on a 256-byte boundary.
        while (((ring->write - ring->start) & 0xFFu) != 0 &&
               ChunkRingBufFreeSpace(ring) >= H265_SLICE_COMMAND_BYTES) {
            // This padding stays taken and counted if the call ends in Wait; the next call carries
            // on from the new write position.
            ChunkRingBufAdvanceWr(ring, H265_SLICE_COMMAND_BYTES);
            task->sliceBytes += H265_SLICE_COMMAND_BYTES;
        }
    }
    // The loop may have stopped for lack of space instead of on the boundary, so the alignment is
    // tested again.
    const bool unaligned = task->sliceCount == 0 && ((ring->write - ring->start) & 0xFFu) != 0;
    if (unaligned || ChunkRingBufFreeSpace(ring) < H265_SLICE_COMMAND_BYTES) {
        if (!OnlyThisPictureHoldsTheRings(s)) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tAll HW Slice SDE Buffers taken \n");
            return H265SliceRoom::Wait;
        }
        DropRemainingSlices(s);
        return H265SliceRoom::Dropped;
    }
    if (task->sliceCount == 0) {
        // Set after the padding and before h265DecPreparePicture, which advances the write
        // position and raises sliceCount.
        task->firstSlice = ring->write;
    }
    h265DecPreparePicture(s, task);
    return H265SliceRoom::Taken;
}

} // namespace

H265SliceRoom h265DecTakeSliceCommand(H265DecSession* s) {
    const H265SliceRoom room = TakeSliceCommand(s);
    // After Wait the same segment is offered again, so counting it now would count it twice.
    // Skipped and dropped segments do count here, unlike in task->sliceCount, which counts written
    // commands.
    if (room != H265SliceRoom::Wait) {
        ++s->core.sliceCount; // the walk now measures the segment's end
    }
    return room;
}

bool h265DecReserveWeightTables(H265DecSession* s) {
    // The space stays reserved until h265DecPreparePicture takes it. Repeated calls after a wait,
    // and segments that are dropped, therefore keep using the same space.
    if (s->weightReserved != 0) {
        return true;
    }
    ChunkRingBuf* ring = s->pipeline.vppRing;
    // The engine writes a slice's tables in one piece: a tail shorter than the space is passed over.
    const uint32_t tail = ring->end - ring->write;
    // If 512 bytes remain before the ring's end and a table space is larger, pad is 512 and the
    // tables go to the ring's start.
    const uint32_t pad = tail < H265_WEIGHT_TABLE_BYTES ? tail : 0;
    // Within a picture one more space stays free, for the slice segments that are dropped when the ring
    // fills (their tables are written there and never read).
    const bool dropping = s->picture != nullptr && s->picture->slicesDropped != 0;
    const bool within = s->picture != nullptr && s->picture->sliceCount != 0 && !dropping;
    const uint32_t need = H265_WEIGHT_TABLE_BYTES + pad + (within ? H265_WEIGHT_TABLE_BYTES : 0);
    if (ChunkRingBufFreeSpace(ring) < need) {
        // Waits if the picture has no command yet, if earlier pictures will still free space, or
        // if not even one space fits. Otherwise the last free space becomes the place where the
        // dropped segments' tables land.
        if (!within || !OnlyThisPictureHoldsTheRings(s) ||
            ChunkRingBufFreeSpace(ring) < H265_WEIGHT_TABLE_BYTES + pad) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "\t\t\tAll HW Slice VPP Buffers taken \n");
            return false;
        }
        DropRemainingSlices(s);
    }
    if (pad != 0) {
        ChunkRingBufAdvanceWr(ring, pad);
        // Held in the session because no picture may be open yet; the picture that takes the space
        // is charged for it.
        s->pendingWeightPad += pad;
    }
    s->core.weightRing = ring->start;
    s->core.weightRingSize = ring->size;
    // The walk gets an offset from the ring's start. The write position moves past the tables only
    // when h265DecPreparePicture accepts the segment.
    s->core.weightOffset = ring->write - ring->start;
    s->weightReserved = 1;
    return true;
}

void h265DecPreparePicture(H265DecSession* s, H265PicTask* task) {
    H265Decoder& core = s->core;
    H265Dpb* dpb = s->dpb;
    H265PictureRecord& record = s->pictures[task->frame];
    const H265Sps* sps = core.params.activeSps;
    const H265Pps* pps = core.params.activePps;
    const H265SliceHeader& slice = core.slice;
    // Must come before sliceEntry and sliceCommand are overwritten at the end, or the previous
    // segment would lose its length.
    CloseSlice(s);
    // The reference set and engine words belong to the whole picture and are built once, from its
    // first segment's header.
    if (task->sliceCount == 0) {
        h265DecParseModeHooks().BuildRefList(
            dpb, {sps->stRps[slice.short_term_ref_pic_set_idx], slice.PocLsbLt, core.poc.PicOrderCntVal,
                  sps->log2_max_pic_order_cnt_lsb, slice.idr, slice.slice_type});
        task->dependencyCount = dpb->dependencyCount;
        // The task keeps its own copy, since the DPB moves on to later pictures while this one is
        // queued.
        std::memcpy(task->dependency, dpb->dependency, sizeof task->dependency);
        const H265FrameSettings settings = {s->common.singlePass, s->common.outputMode == 2 ? 1u : 0u, 0};
        h265HWFillFrame(sps, pps, settings, &record.words);
        if (pps->tiles_enabled_flag != 0 && s->tileTable != 0) {
            (void)h265HWBuildTileStartTable(pps, static_cast<uint32_t*>(hal_fw_ptr(s->tileTable)));
        }
        h265HWGenBufId(dpb, &record.slots);
    }
    const H265SliceLists lists{
        slice.slice_type,
        slice.num_ref_idx_l0_active,
        slice.num_ref_idx_l1_active,
        {slice.ref_pic_list_modification_flag_l0, slice.ref_pic_list_modification_flag_l1},
        {slice.list_entry_l0, slice.list_entry_l1}};
    // Lists can differ between segments, so they are rebuilt each time, before the command and the
    // collocated lookup that use the DPB.
    h265DecBuildSliceRefLists(dpb, lists);
    ChunkRingBuf* ring = s->pipeline.vspRing;
    const uint32_t address = ring->write;
    uint32_t* command = Command(address);
    // The input is circular, so the slice data may lie before bufferStart. With bufferStart
    // 0x1F00, size 0x2000 and data at 0x40, the offset is 0x40 + 0x2000 - 0x1F00 = 0x140.
    const uint32_t dataOffset = core.sliceDataStart >= core.bufferStart
                                    ? core.sliceDataStart - core.bufferStart
                                    : core.sliceDataStart + core.bufferSize - core.bufferStart;
    h265HWFillSlice({&slice, sps, dpb, &record.slots, dataOffset, core.reader.errorCode != 0 ? 1u : 0u},
                    command);
    const uint32_t collocated = h265HWCollocatedFrame(&slice, dpb);
    // An index out of range means no collocated picture for this segment; task->collocated then
    // keeps its earlier value.
    if (collocated < H265_DPB_RECORDS) {
        task->collocated = collocated;
        h265HWCollocatedMap(&record.slots, s->pictures[collocated].slots, &command[12]);
    }
    ChunkRingBufAdvanceWr(ring, H265_SLICE_COMMAND_BYTES);
    task->sliceBytes += H265_SLICE_COMMAND_BYTES;
    // The weight-table space the walk set for this slice segment is its own now.
    if (task->sliceCount == 0) {
        task->weightStart = s->pipeline.vppRing->start + core.weightOffset;
    }
    // Each accepted segment uses up one full space, whatever its slice type, matching the fixed
    // size that was reserved.
    ChunkRingBufAdvanceWr(s->pipeline.vppRing, H265_WEIGHT_TABLE_BYTES);
    task->weightBytes += H265_WEIGHT_TABLE_BYTES + s->pendingWeightPad;
    s->pendingWeightPad = 0;
    s->weightReserved = 0;
    ++task->sliceCount;
    task->qpSum += slice.SliceQpY;
    // B outranks P and P outranks intra, whatever the order: segments I, P, B, P take the type
    // through 1, 2, 4 and 4.
    if (slice.slice_type == H265_SLICE_B) {
        record.pictureType = 4;
    } else if (slice.slice_type == H265_SLICE_P && record.pictureType != 4) {
        record.pictureType = 2;
    }
    s->sliceEntry = H265SliceEntry{core.sliceDataStart, 0, 0};
    // Leaves this command open; its length words are filled in by the next CloseSlice.
    s->sliceCommand = address;
}

void h265DecFinishPicture(H265DecSession* s, bool withInput) {
    H265PicTask* task = s->picture;
    H265Decoder& core = s->core;
    H265Dpb* dpb = s->dpb;
    // The last segment has no successor to close it, and its command must be complete before the
    // task is queued.
    CloseSlice(s);
    H265PictureRecord* record = RecordOf(s, task);
    if (record != nullptr) {
        record->noOutput = core.prevPic.pic_output_flag == 0 ? 1 : 0;
        // The picture's type is settled only after its last segment, so an intra-only session
        // refuses P and B pictures here. Setting skip also keeps the picture out of the
        // store-and-bump path and out of concealment.
        if (s->common.pictureTypes == 1 && record->pictureType != 1 && task->skip == 0) {
            task->skip = 1;
            task->ebdCode = kIntraOnlyRefused;
        }
        record->errorFlags |= task->slicesDropped;
    }
    h265DpbAttachList(dpb, &task->outputs);
    if (task->skip != 0 || record == nullptr) {
        h265DpbInsertCurPic(dpb);
    } else {
        const H265PrevPicInfo& p = core.prevPic;
        h265DpbStoreAndBump(
            dpb, {p.idr, p.bla, static_cast<uint8_t>(core.slice.nal_unit_type == H265_NAL_CRA),
                  p.NoOutputOfPriorPicsFlag, p.pic_output_flag, p.maxReorder, p.maxLatencyIncreasePlus1});
    }
    const bool endOfSequence = (core.inputFlags & H265_INPUT_END_OF_SEQUENCE) != 0;
    // Runs after the current picture went into the DPB, so that picture is marked unused as well.
    // The flag is cleared for the next picture, while endOfSequence keeps it for this task's
    // flags.
    if (endOfSequence || (withInput && (s->inputFlags & H265_INPUT_EOS_WITH_DATA) != 0)) {
        h265DpbMarkAllUnused(dpb);
        core.inputFlags &= ~H265_INPUT_END_OF_SEQUENCE;
    }
    if (record != nullptr) {
        Conceal(s, task, *record);
        // The integer division drops the fraction: segment QPs of 30, 33 and 34 sum to 97 and give
        // 32. A picture without commands gets 0.
        record->averageQp = task->sliceCount != 0 ? static_cast<uint32_t>(task->qpSum) / task->sliceCount : 0;
    }
    if (task->sliceCount != 0) {
        uint32_t* first = Command(task->firstSlice);
        // The count sits in bits 20 and up of the first command's word 0, with the low 20 bits
        // kept: three segments add 0x300000.
        first[0] = (first[0] & 0xFFFFFu) | task->sliceCount << 20;
    }
    task->bitstreamBytes = core.pictureInputBytes;
    task->inputPending = withInput ? 1 : 0;
    // The end of a sequence goes with the picture before it (the last picture it sends is flagged).
    task->inputFlags = (withInput ? s->inputFlags : 0) | (endOfSequence ? H265_INPUT_END_OF_SEQUENCE : 0);
    task->input = s->input;
    // The next picture's commands and weight tables start on a 256-byte boundary of their rings.
    ChunkRingBuf* weights = s->pipeline.vppRing;
    const uint32_t offset = (weights->write - weights->start) & 0xFFu;
    // A reserved space already has its offset with the walk, so the write position must not move
    // under it. At offset 0xC0 the padding is 64 bytes; without room for it, alignment is left
    // out.
    if (s->weightReserved == 0 && offset != 0 && ChunkRingBufFreeSpace(weights) >= 256 - offset) {
        ChunkRingBufAdvanceWr(weights, 256 - offset);
        task->weightBytes += 256 - offset;
    }
    // Comes after the last change to the task, as the driver side takes it from the queue.
    // Clearing s->picture then lets the next picture begin.
    h265DecQueueTask(s, task);
    s->picture = nullptr;
    core.sliceCount = 0;
}

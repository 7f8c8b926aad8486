// The register and window sequences that start the stream engine (VSP) and the pixel engine (VPP) on an
// H.265 picture, from the words the forward path built for it.
#include "h264_hw_prog.h"
#include "h265_dec_session.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"

namespace {

// Loads the registers and memory windows one picture needs on one core. Most register words were
// prepared with the picture record; the ring offsets, the bin windows and the single-stage bit are
// filled in here, because they depend on the core and mode of the run. Positions inside rings are
// written as offsets from the ring start, matching windows that begin there. In single-stage mode
// the caller programs the stream engine and then the pixel engine on the same core.
constexpr uint32_t kAbsentSize = 0xFFFFFF01u;
constexpr uint32_t kSingleStageBit = 1u << 30;

// The cores' register blocks lie 0x8000 apart: core 1 with offset 0xE88 is 0xE0008E88.
void Write(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(0xE0000000u + core * 0x8000u + offset, value);
}

// The engine words of one engine, with the single-stage bit as this run needs it.
void WriteWords(uint32_t core, const H265RegisterValue* words, uint32_t count, uint32_t twoStage) {
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t value = words[i].value;
        // Bit 30 of these two registers is replaced whatever the prepared word holds, so the same
        // words serve either mode: 0x1 is written as 0x40000001 for single-stage and as 0x1 for
        // two-stage.
        if (words[i].offset == 0xC00 || words[i].offset == 0x1408) {
            value = (value & ~kSingleStageBit) | (twoStage == 0 ? kSingleStageBit : 0u);
        }
        Write(core, words[i].offset, value);
    }
}

void BinWindows(const H26xDecPipeline& p, uint32_t core, uint32_t group, uint32_t header, uint32_t residue,
                uint32_t twoStage) {
    // The windows are written in both modes; otherwise a single-stage run would keep those of an
    // earlier two-stage picture on this core.
    if (twoStage != 0) {
        h264HWSetWindow(core, group, header, p.binHeader->start, p.binHeader->size);
        h264HWSetWindow(core, group, residue, p.binResidue->start, p.binResidue->size);
    } else {
        h264HWSetWindow(core, group, header, 0, kAbsentSize);
        h264HWSetWindow(core, group, residue, 0, kAbsentSize);
    }
}

// Returns 0 for a picture without a buffer, which the caller takes as none.
uint32_t ColocAddress(const H265PictureRecord& record) {
    uint32_t address = 0;
    if (record.coloc != nullptr) {
        VBUF_GetData(record.coloc, &address);
    }
    return address;
}

} // namespace

uint32_t h265HWProgVsp(H265DecSession* s, const H265PicTask* task, uint32_t twoStage, uint32_t core) {
    QuarnDiag_Printf(QUARN_DBG_MED, "ProgVsp picture %d hw_pic 0x%x at core%d\n",
                     static_cast<int>(task->number), static_cast<unsigned>(hal_fw_addr(task)),
                     static_cast<int>(core));
    const H26xDecPipeline& p = s->pipeline;
    const H26xDecSession& c = s->common;
    // task->frame is not checked here, so the caller must have ruled out tasks without a picture,
    // as EngineTask does.
    const H265PictureRecord& record = s->pictures[task->frame];
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1051, p.vspRing->start, p.vspRing->size);
    // Both ids get the same region. The regions are chosen by core, so each core works in its own.
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1001, p.coreRegions[core][0], c.coreRegionSize[0]);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x0001, p.coreRegions[core][0], c.coreRegionSize[0]);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x0021, p.coreRegions[core][1], c.coreRegionSize[1]);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1061, task->input.packetBuffer, task->input.allocLength);
    BinWindows(p, core, H264_WINDOWS_VSP, 0x61, 0x71, twoStage);
    // The collocated picture's motion is read from its own buffer; without one, the current picture's.
    const uint32_t current = ColocAddress(record);
    // A collocated index out of range and a picture without a buffer both end as 0 and lead to the
    // same fallback.
    const uint32_t collocated =
        task->collocated < H265_DPB_RECORDS ? ColocAddress(s->pictures[task->collocated]) : 0;
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x0051, current, c.colocSize);
    h264HWSetWindow(core, H264_WINDOWS_VSP, 0x1031, collocated != 0 ? collocated : current, c.colocSize);
    WriteWords(core, record.words.vsp, H265_VSP_FRAME_WORDS, twoStage);
    if (record.words.tileWord != 0) {
        Write(core, 0xC20, record.words.tileWord);
        // All column starts go to one register, one after another, so their order matters; the row
        // starts do the same at 0xC28. The second bound keeps the loop inside the array.
        for (uint32_t i = 0; i < record.words.columns && i < H265_MAX_TILE_STARTS; ++i) {
            Write(core, 0xC24, record.words.columnStart[i]);
        }
        for (uint32_t i = 0; i < record.words.rows && i < H265_MAX_TILE_STARTS; ++i) {
            Write(core, 0xC28, record.words.rowStart[i]);
        }
    }
    Write(core, 0xE88, h265HWLongTermWord(record.slots));
    // The cast keeps the bit pattern of a negative count: -1 is written as 0xFFFFFFFF.
    Write(core, 0xE8C, static_cast<uint32_t>(s->dpb->frames[task->frame].PicOrderCntVal));
    for (uint32_t i = 0; i < H265_HW_SLOTS; ++i) {
        Write(core, 0xE90 + 4 * i, static_cast<uint32_t>(record.slots.poc[i]));
    }
    // With the ring at 0x80000000 and a position of 0x80001200 the register gets 0x1200; without
    // bins it gets 0.
    Write(core, 0xCD0, twoStage != 0 ? task->binHeaderPosition - p.binHeader->start : 0);
    Write(core, 0xCF8, twoStage != 0 ? task->binResiduePosition - p.binResidue->start : 0);
    // The offset of the first slice command within the window set from vspRing above; the caller
    // passes it on to the engine run.
    return task->firstSlice - p.vspRing->start;
}

void h265HWProgVpp(H265DecSession* s, const H265PicTask* task, uint32_t twoStage, uint32_t core) {
    QuarnDiag_Printf(QUARN_DBG_MED, "ProgVPP picture %d hw_pic 0x%x at core%d\n",
                     static_cast<int>(task->number), static_cast<unsigned>(hal_fw_addr(task)),
                     static_cast<int>(core));
    const H26xDecPipeline& p = s->pipeline;
    const H26xDecSession& c = s->common;
    const H265PictureRecord& record = s->pictures[task->frame];
    WriteWords(core, record.words.vpp, H265_VPP_FRAME_WORDS, twoStage);
    Write(core, 0x15A4, record.words.scaling[0]);
    Write(core, 0x15A8, record.words.scaling[1]);
    Write(core, 0x15AC, record.words.scaling[2]);
    Write(core, 0x1880, task->concealColour);
    // Width in the low half, height in the high half: 1920x1080 becomes 0x04380780.
    Write(core, 0x386C, (record.width & 0xFFFFu) | (record.height & 0xFFFFu) << 16);
    h264HWSetWindow(core, H264_WINDOWS_VPP, 0x1072, p.vppRing->start, p.vppRing->size);
    Write(core, 0x1464, task->weightStart - p.vppRing->start);
    // The engine gets only a start offset, so the tables of one picture must lie in one piece
    // before the ring's end.
    if (task->weightStart + task->weightBytes > p.vppRing->end) {
        QuarnDiag_Printf(QUARN_DBG_FATAL,
                         "%s(%d): WPT wrap-around happened, wpt 0x%08x len 0x%08x beg 0x%08x size 0x%08x\n",
                         __func__, __LINE__, static_cast<unsigned>(task->weightStart),
                         static_cast<unsigned>(task->weightBytes), static_cast<unsigned>(p.vppRing->start),
                         static_cast<unsigned>(p.vppRing->size));
    }
    H264Planes planes{};
    h264DecOutputPlanes(&c, record.width, record.height, false, &planes);
    const uint32_t output = record.output.buffer;
    const uint32_t ids[4][2] = {{0x06, 0x1006}, {0x16, 0x1016}, {0x07, 0x1007}, {0x17, 0x1017}};
    for (uint32_t plane = 0; plane < 4; ++plane) {
        // A plane of size 0 does not exist in this format; its windows repeat plane 0 so that
        // every id points into the picture's buffer.
        const uint32_t size = planes.size[plane] != 0 ? planes.size[plane] : planes.size[0];
        const uint32_t base = output + (planes.size[plane] != 0 ? planes.offset[plane] : planes.offset[0]);
        h264HWSetWindow(core, H264_WINDOWS_VPP, ids[plane][0], base, size);
        h264HWSetWindow(core, H264_WINDOWS_VPP, ids[plane][1], base, size);
    }
    // A slot without a picture (or one whose buffer is gone) reads the current picture's buffer.
    const uint32_t slotIds[4] = {0x10A6, 0x10B6, 0x10A7, 0x10B7};
    for (uint32_t slot = 0; slot < H265_HW_SLOTS; ++slot) {
        const uint32_t frame = record.slots.frame[slot];
        // outputAttached is tested because a record can keep an address after its buffer has left.
        uint32_t address = frame < H265_DPB_RECORDS && s->pictures[frame].outputAttached != 0
                               ? s->pictures[frame].output.buffer
                               : 0;
        address = address != 0 ? address : output;
        for (uint32_t plane = 0; plane < 4; ++plane) {
            const uint32_t size = planes.size[plane] != 0 ? planes.size[plane] : planes.size[0];
            // The offsets come from the current picture's layout, so a reference buffer must have
            // the same size and format.
            const uint32_t base =
                address + (planes.size[plane] != 0 ? planes.offset[plane] : planes.offset[0]);
            // The slot goes into bits 8 and up of the id: slot 2 with 0x10A6 gives 0x12A6.
            h264HWSetWindow(core, H264_WINDOWS_VPP, slot << 8 | slotIds[plane], base, size);
        }
    }
    BinWindows(p, core, H264_WINDOWS_VPP, 0x10B2, 0x10C2, twoStage);
}

// The H.264 session's messages to the host: input done, output done (crop, flags, timestamps) and the
// sequence-changed event with its property records.
#include <cstring>

#include "h264_dec_session.h"
#include "h264_pic_task.h"
#include "h26x_dec_framework.h"
#include "hal_memory.h"
#include "quarn_caps.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"
#include "sei_user_data.h"
#include "vbuffer.h"
#include "vdec_checksum_record.h"

namespace {

// Six words. The space checks for the other records hold back this much, so that the end record
// still fits after them.
constexpr uint32_t kEndRecordBytes = 24;
constexpr uint32_t kExtradataVersion = 0x01010200;
constexpr uint32_t kMainPort = 2;

// Reads the buffer record of a store as its output description. The index is not checked; callers
// must pass a store below H264_DPB_STORES.
H264StoreOutput& OutputOf(H264DecSession* s, uint32_t store) {
    return *reinterpret_cast<H264StoreOutput*>(&s->core.bufferRecords[store]);
}

// The largest signed 64-bit value marks an input that came without a timestamp, which
// h264DecInterpolateTimestamp then tries to fill in.
constexpr uint64_t kInvalidTimestamp = uint64_t{0x7FFFFFFF} << 32 | 0xFFFFFFFFu;
// Compared with less-than, so an offset of exactly 5 seconds is still accepted.
constexpr uint64_t kAcceptance = 5000001; // microseconds from the base
constexpr uint32_t kTimingAbsent = 0xFFFFFFFFu;

// ticks x unit / timeScale, rounded, without overflow; false when it reaches the acceptance window.
bool Scaled(uint64_t ticks, uint32_t unit, uint32_t timeScale, uint64_t* result) {
    // Splitting off the whole quotient keeps the products small. With 1001 ticks, a unit of
    // 1000000 and a scale of 30000 the quotient is 0 and the remainder gives 1001015000 / 30000 =
    // 33367. timeScale must not be 0, which the caller has checked.
    const uint64_t whole = ticks / timeScale;
    // A coarse test before the multiplication, so that whole * unit cannot overflow. For a unit of
    // 1000000 it rejects from 6 on; a quotient of 5 passes to the exact comparison at the end.
    if (whole >= kAcceptance / unit + 1) {
        return false;
    }
    *result = whole * unit + ((ticks % timeScale) * unit + timeScale / 2) / timeScale;
    return *result < kAcceptance;
}

// Appends one extradata record when it fits before the end record: {size, version, port, type, data size}.
bool AppendRecord(uint8_t* area, uint32_t areaSize, uint32_t* used, uint32_t type, const uint32_t* data,
                  uint32_t dataBytes) {
    const uint32_t size = 20 + dataBytes;
    // The sum is formed in 64 bits, so a large offset cannot wrap and pass. A record that does not
    // fit leaves the offset untouched, and a shorter one may still follow.
    if (uint64_t{*used} + size + kEndRecordBytes > areaSize) {
        return false;
    }
    const uint32_t header[5] = {size, kExtradataVersion, kMainPort, type, dataBytes};
    std::memcpy(area + *used, header, sizeof header);
    std::memcpy(area + *used + 20, data, dataBytes);
    *used += size;
    return true;
}

// One value of the packed frame-packing words.
uint32_t FramePackingField(const H264StoreOutput& o, uint32_t word, uint32_t low, uint32_t bits) {
    // A full word is returned without a mask because shifting a 32-bit value by 32 is undefined.
    // For 7 bits from bit 1 the word is shifted by 1 and masked with 127.
    const uint32_t value = o.framePackingWords[word] >> low;
    return bits == 32 ? value : value & ((1u << bits) - 1u);
}

// The MISR record that the checksum container holds (84 data bytes, 316 on the steps with the larger
// checksums): {size, version, port, 0x700000F, data size}, then crop height, width, left and top, the
// picture's width and height, its field bits and the eight MISR words (in the larger form each opens a
// sub-block of eight words). Returns the container's data bytes.
uint32_t MisrRecord(const H26xDecSession& c, const H264StoreOutput& o, uint32_t* data) {
    // The words between and behind the MISR values are not written, so the caller must pass a
    // zeroed array. In the larger form the values go to words 12, 20 and so on up to 68, within
    // the 79 words of 316 bytes.
    const uint32_t payload = vDec_ChecksumPayload();
    const uint32_t head[12] = {payload,      kExtradataVersion, kMainPort,     0x700000F,
                               payload - 20, o.crop[1],         o.crop[0],     o.crop[2],
                               o.crop[3],    c.frameWidth,      c.frameHeight, o.fieldCoded != 0 ? 4u : 0u};
    std::memcpy(data, head, sizeof head);
    const uint32_t step = payload == 84 ? 1 : 8;
    for (uint32_t i = 0; i < 8; ++i) {
        data[12 + step * i] = o.misr[i];
    }
    return payload;
}

// time_scale / num_units_in_tick / 2 of the VUI timing, kTimingAbsent when it is absent or zero.
uint32_t FrameRate(const H264Sps* sps) {
    if (sps == nullptr || sps->vui_parameters_present_flag == 0 || sps->num_units_in_tick == 0 ||
        sps->num_units_in_tick == kTimingAbsent || sps->time_scale == kTimingAbsent) {
        return kTimingAbsent;
    }
    // Two ticks make a frame, and both divisions drop the fraction: 60000 / 1001 is 59, halved to
    // 29. The sender shifts this into the upper 16 bits, giving 0x1D0000.
    return sps->time_scale / sps->num_units_in_tick / 2;
}

// The sample aspect ratio of the VUI: Table E-1 of ITU-T H.264 for aspect_ratio_idc 1 to 16, sar_width
// and sar_height for 255 (Extended_SAR); false otherwise, and when either is 0 (unspecified).
bool SampleAspectRatio(const H264Sps* sps, uint32_t* width, uint32_t* height) {
    static constexpr uint16_t kTableE1[16][2] = {{1, 1},    {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                                 {20, 11},  {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33},
                                                 {160, 99}, {4, 3},   {3, 2},   {2, 1}};
    if (sps == nullptr || sps->vui_parameters_present_flag == 0 || sps->aspect_ratio_info_present_flag == 0) {
        return false;
    }
    // Index 1 selects the first table row. 0 and the values from 17 to 254 carry no ratio and end
    // in false.
    const uint32_t idc = sps->aspect_ratio_idc;
    if (idc >= 1 && idc <= 16) {
        *width = kTableE1[idc - 1][0];
        *height = kTableE1[idc - 1][1];
    } else if (idc == 255) {
        *width = sps->sar_width;
        *height = sps->sar_height;
    } else {
        return false;
    }
    // The outputs may already have been written when this is false, so callers must go by the
    // return value.
    return *width != 0 && *height != 0;
}

// Each pan-scan rectangle's edges in samples: the crop window's edges moved by the rectangle's offsets
// (sixteenths of a sample, clause D.2.4 of ITU-T H.264).
void PanScanEdges(const H264DisplayRecord& display, const H264StoreOutput& o, uint32_t* edges) {
    // Signed 64-bit edges let negative offsets work without wrapping. With a crop from 0 to 1920,
    // a right offset of -160 moves the edge by -10 to 1910; fractions are dropped towards zero.
    const int64_t left = o.crop[2];
    const int64_t top = o.crop[3];
    const int64_t right = left + o.crop[0];
    const int64_t bottom = top + o.crop[1];
    for (uint32_t i = 0; i < display.panScanCount; ++i) {
        // The offsets come as left, right, top, bottom but the edges go out as left, top, right,
        // bottom, which is why indices 1 and 2 are crossed.
        const int32_t* offsets = display.panScan[i]; // left, right, top, bottom
        edges[4 * i] = static_cast<uint32_t>(left + offsets[0] / 16);
        edges[4 * i + 1] = static_cast<uint32_t>(top + offsets[2] / 16);
        edges[4 * i + 2] = static_cast<uint32_t>(right + offsets[1] / 16);
        edges[4 * i + 3] = static_cast<uint32_t>(bottom + offsets[3] / 16);
    }
}

} // namespace

bool h264DecInterpolateTimestamp(H264TimestampBase* state, const H264Sps* sps, uint64_t timestamp, bool idr,
                                 bool picTiming, uint32_t delay, uint64_t* result) {
    // A real timestamp becomes the new base and restarts the count. False here means that nothing
    // was interpolated and the picture keeps its own time. After an IDR the base delay is 0, so
    // later delays count directly from it.
    if (timestamp != kInvalidTimestamp) {
        state->base = timestamp;
        state->baseDelay = idr ? 0 : delay;
        state->count = 0;
        state->valid = 1;
        return false;
    }
    // A zero or absent num_units_in_tick or time_scale means the timing is not known.
    const uint32_t unitsInTick = sps->num_units_in_tick;
    const uint32_t timeScale = sps->time_scale;
    // Without an earlier real timestamp there is no base to add to. The zero test also protects
    // the division by timeScale in Scaled.
    if (state->valid == 0 || unitsInTick == 0 || unitsInTick == kTimingAbsent || timeScale == 0 ||
        timeScale == kTimingAbsent) {
        return false;
    }
    uint64_t offset = 0;
    if (picTiming) {
        // Signed, so that a delay below the base shows up as negative and is refused. A difference
        // of 4 with 1001 / 60000 timing is 4004 ticks, or 66733 microseconds.
        const int64_t difference = int64_t{delay} - int64_t{state->baseDelay};
        if (difference < 0 ||
            !Scaled(uint64_t{unitsInTick} * static_cast<uint64_t>(difference), 1000000, timeScale, &offset)) {
            return false;
        }
    } else if (sps->fixed_frame_rate_flag == 1) {
        // Without picture timing the pictures since the base are counted, each lasting two ticks,
        // hence the doubled unit. The first one at 1001 / 60000 lies 33367 microseconds after the
        // base. The count advances even if the offset is then out of range.
        ++state->count;
        if (!Scaled(uint64_t{unitsInTick} * state->count, 2000000, timeScale, &offset)) {
            return false;
        }
    } else {
        return false;
    }
    *result = state->base + offset;
    return true;
}

void h264DecSendEbd(H264DecSession* s, const H264PicTask* picture, uint32_t errorCode) {
    const VDecEmptyBufferCmd& in = picture->input;
    uint32_t m[21] = {};
    // The size in bytes of the 21 words; it has to follow the array when that changes.
    m[0] = 84;
    m[1] = HFI_MSG_SESSION_EMPTY_BUFFER_DONE;
    m[2] = s->common.sessionId;
    m[3] = errorCode;
    // The host's values were checked when the input was queued; a zero length still divides nothing.
    m[4] = in.allocLength != 0
               ? static_cast<uint32_t>((uint64_t{in.offset} + in.filledLength) % in.allocLength)
               : 0;
    m[6] = in.inputTag;
    m[7] = in.packetBuffer;
    // A negative store means that the input produced no stored picture. The field then reads 0,
    // and the compression statistics are left at zero.
    m[10] = picture->store >= 0 ? static_cast<uint32_t>(picture->store) : 0;
    if (picture->store >= 0 && picture->display != nullptr) {
        std::memcpy(&m[11], picture->display->compressionStats[0],
                    sizeof picture->display->compressionStats[0]);
    }
    m[18] = picture->misr[0];
    m[19] = 1;
    m[20] = picture->idr != 0 ? 0x20 : 0;
    QuarnDiag_Printf(QUARN_DBG_PERF, "EBD msg time %x addr %x iTag %x err %x\n",
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()), static_cast<unsigned>(in.packetBuffer),
                     static_cast<unsigned>(in.inputTag), static_cast<unsigned>(errorCode));
    QuarnHostDriver_SendSessionMsg(s->control.hostDriver, m);
}

void h264DecReleaseOutputUserData(H264StoreOutput* output) {
    // A handle of 0 means no user data. Clearing it after the release makes a second call
    // harmless, since both h264DecSendFbd and h264DecFreeResources come through here.
    if (output->userData != 0) {
        (void)VBUF_Release(hal_fw_ptr_as<VbufHandle>(output->userData));
        output->userData = 0;
    }
}

// Sends the finished picture of one store to the host: the flags and fields first, then the
// extradata records, then the message for the second output and finally the main one.
void h264DecSendFbd(H264DecSession* s, uint32_t store, bool readOnly) {
    H264StoreOutput& o = OutputOf(s, store);
    const H264DisplayRecord& display = s->core.displayRecords[store];
    // A store without an assigned output buffer has nothing to hand back, so no message goes out.
    if (o.assigned == 0) {
        return;
    }
    uint32_t m[26] = {};
    m[0] = 104;
    m[1] = HFI_MSG_SESSION_OUTPUT_DONE;
    m[2] = s->common.sessionId;
    m[6] = o.timestampHigh;
    m[7] = o.timestampLow;
    uint32_t flags = 0;
    // Concealment, a lost reference or either error counter is enough to mark the picture corrupt;
    // one decoded before recovery is complete gets the same flag below.
    if (o.corrupt != 0 || display.referenceLoss != 0 || display.errorCounters[0] != 0 ||
        display.errorCounters[1] != 0) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Data corrupt flag set due to mb_concealed %d or ref_loss %d\n",
                         static_cast<int>(o.corrupt), static_cast<int>(display.referenceLoss));
        flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    if (display.recovery == 0) {
        QuarnDiag_Printf(QUARN_DBG_MED, "Data corrupt flag set due to recovery point SEI\n");
        flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    if (o.idr != 0) {
        flags |= HFI_BUFFERFLAG_SYNCFRAME;
    }
    if (readOnly) {
        flags |= HFI_BUFFERFLAG_READONLY;
    }
    m[8] = flags;
    m[9] = o.markTarget;
    m[10] = o.markData;
    m[12] = o.allocLength;
    // A picture that is not shown still returns its buffer to the host, but with a length of 0 and
    // without extradata.
    m[13] = display.notShown != 0 ? 0 : o.filledLength;
    m[15] = o.crop[0];
    m[16] = o.crop[1];
    m[17] = o.crop[2];
    m[18] = o.crop[3];
    m[19] = o.inputTag;
    m[20] = o.field1Tag;
    m[21] = o.outputTag;
    m[22] = o.pictureType;
    m[23] = o.buffer;
    m[24] = o.extradata;
    const uint32_t mask = s->common.extradataEnabled;
    if (mask != 0 && o.extradata != 0 && display.notShown == 0) {
        // Records in their order, each only when it fits before the end record, which always comes last.
        auto* area = static_cast<uint8_t*>(hal_fw_ptr(o.extradata));
        const uint32_t areaSize = s->common.extradataSize;
        uint32_t used = o.extradataOffset; // behind the T.35 records
        if ((mask & 0x4) != 0) {
            uint32_t format = 1;
            if (o.interlaced != 0) {
                // Progressive pictures report 1. For interlaced ones the field order and the
                // coding are combined: top field first and field coded gives 8 | 0x20 = 0x28.
                format = (o.topFirst != 0 ? 8u : 0x10u) | (o.fieldCoded != 0 ? 0x20u : 0u);
            }
            const uint32_t data[2] = {format, s->common.outputMode};
            (void)AppendRecord(area, areaSize, &used, 2, data, sizeof data);
        }
        if ((mask & 0x8) != 0 && o.interpolated != 0) {
            const uint32_t data[2] = {o.interpolatedHigh, o.interpolatedLow};
            (void)AppendRecord(area, areaSize, &used, 5, data, sizeof data);
        }
        if ((mask & 0x8000) != 0) {
            // The average QP over the slices, in whole numbers. With no slices counted the sum is
            // passed on undivided to avoid a division by zero.
            const uint32_t data[1] = {o.sliceCount != 0 ? o.qpSum / o.sliceCount : o.qpSum};
            (void)AppendRecord(area, areaSize, &used, 0xF, data, sizeof data);
        }
        if ((mask & 0x40) != 0 && display.panScanCount != 0) {
            // One count word and four edges per rectangle, with room for three rectangles. Only
            // the filled part is sent: 20 bytes for one, 52 for three.
            uint32_t data[1 + 3 * 4] = {display.panScanCount};
            PanScanEdges(display, o, &data[1]);
            (void)AppendRecord(area, areaSize, &used, 8, data, 4 + 16 * display.panScanCount);
        }
        const H264Sps* sps = s->core.params.activeSps;
        const uint32_t frameRate = FrameRate(sps);
        if ((mask & 0x20) != 0 && frameRate != kTimingAbsent) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "extra data: FrameRate = 0x%X\n",
                             static_cast<unsigned>(frameRate << 16));
            const uint32_t data[1] = {frameRate << 16};
            (void)AppendRecord(area, areaSize, &used, 7, data, sizeof data);
        }
        if ((mask & 0x400) != 0) {
            const uint32_t data[1] = {display.errorCounters[0] + display.errorCounters[1]};
            (void)AppendRecord(area, areaSize, &used, 0x7F100001, data, sizeof data);
        }
        if ((mask & 0x10) != 0 && o.framePacking != 0) {
            // Four packed words unfold into 18 values. The last value comes from bit 21 of word 1,
            // so the order of the record differs from that of the bits.
            const uint32_t data[18] = {FramePackingField(o, 0, 0, 32), FramePackingField(o, 1, 0, 1),
                                       FramePackingField(o, 1, 1, 7),  FramePackingField(o, 1, 8, 1),
                                       FramePackingField(o, 1, 9, 6),  FramePackingField(o, 1, 15, 1),
                                       FramePackingField(o, 1, 16, 1), FramePackingField(o, 1, 17, 1),
                                       FramePackingField(o, 1, 18, 1), FramePackingField(o, 1, 19, 1),
                                       FramePackingField(o, 1, 20, 1), FramePackingField(o, 2, 0, 4),
                                       FramePackingField(o, 2, 4, 4),  FramePackingField(o, 2, 8, 4),
                                       FramePackingField(o, 2, 12, 4), FramePackingField(o, 2, 16, 8),
                                       FramePackingField(o, 3, 0, 32), FramePackingField(o, 1, 21, 1)};
            (void)AppendRecord(area, areaSize, &used, 6, data, sizeof data);
        }
        // This record is written in place and not through AppendRecord, so the space test and the
        // advance of the offset are repeated here by hand.
        if ((mask & 0x40000) != 0 && o.userData != 0 &&
            used + VDEC_USER_DATA_RECORD_BYTES + kEndRecordBytes <= areaSize) {
            uint32_t payload = 0;
            VBUF_GetData(hal_fw_ptr_as<VbufHandle>(o.userData), &payload);
            (void)QuarnWriteExtradataSei(area + used, false, hal_fw_ptr_as<uint8_t>(payload));
            used += VDEC_USER_DATA_RECORD_BYTES;
        }
        if ((mask & 0x80) != 0) {
            const uint32_t data[1] = {display.recovery};
            (void)AppendRecord(area, areaSize, &used, 9, data, sizeof data);
        }
        uint32_t sarWidth = 0;
        uint32_t sarHeight = 0;
        if ((mask & 0x800) != 0 && SampleAspectRatio(sps, &sarWidth, &sarHeight)) {
            const uint32_t data[6] = {0x7F100003, 20, kExtradataVersion, kMainPort, sarWidth, sarHeight};
            (void)AppendRecord(area, areaSize, &used, 0x7F100002, data, sizeof data);
        }
        if ((mask & 0x200000) != 0) {
            // Sized for the larger checksum form and zeroed, because MisrRecord fills only some of
            // the words.
            uint32_t data[316 / 4] = {};
            const uint32_t bytes = MisrRecord(s->common, o, data);
            (void)AppendRecord(area, areaSize, &used, VDEC_EXTRADATA_CHECKSUM, data, bytes);
            QuarnDiag_Printf(QUARN_DBG_LOW, "FBD MISRs %x %x %x %x | %x %x %x %x",
                             static_cast<unsigned>(o.misr[0]), static_cast<unsigned>(o.misr[1]),
                             static_cast<unsigned>(o.misr[2]), static_cast<unsigned>(o.misr[3]),
                             static_cast<unsigned>(o.misr[4]), static_cast<unsigned>(o.misr[5]),
                             static_cast<unsigned>(o.misr[6]), static_cast<unsigned>(o.misr[7]));
        }
        if ((mask & 0x20000) != 0 && sps != nullptr) {
            const uint32_t data[14] = {sps->video_signal_type_present_flag,
                                       sps->video_format,
                                       sps->bit_depth_luma_minus8 + 8u,
                                       sps->bit_depth_chroma_minus8 + 8u,
                                       sps->video_full_range_flag,
                                       sps->colour_description_present_flag,
                                       sps->colour_primaries,
                                       sps->transfer_characteristics,
                                       sps->matrix_coefficients,
                                       sps->chroma_loc_info_present_flag,
                                       sps->chroma_format_idc,
                                       sps->separate_colour_plane_flag,
                                       sps->chroma_sample_loc_type_top_field,
                                       sps->chroma_sample_loc_type_bottom_field};
            (void)AppendRecord(area, areaSize, &used, 0x7F100006, data, sizeof data);
        }
        if ((mask & 0x800000) != 0) {
            (void)AppendRecord(area, areaSize, &used, 0x19, &display.compressionStats[0][0],
                               sizeof display.compressionStats);
        }
        // Tested again because the offset starts behind the T.35 records, and AppendRecord may not
        // have run at all.
        if (used + kEndRecordBytes <= areaSize) {
            const uint32_t end[6] = {kEndRecordBytes, kExtradataVersion, kMainPort, 0, 0, 0};
            std::memcpy(area + used, end, sizeof end);
        }
        // Set directly in the message, as the flags were stored there earlier; the flags value
        // logged below does not include it.
        m[8] |= HFI_BUFFERFLAG_EXTRADATA;
    }
    // The second output, scaled from the picture's crop window, is the host's at once.
    if (H26xSecondOutputActive(&s->common) && o.secondAssigned != 0) {
        uint32_t second[26];
        // Copied once the main message is complete, so that only the differing fields need
        // replacing. Word 3 tells the two outputs apart: 0 for the main one, 1 for this one.
        std::memcpy(second, m, sizeof second);
        const uint32_t w2 = s->common.output2DisplayWidth;
        const uint32_t h2 = s->common.output2DisplayHeight;
        second[3] = 1;
        second[8] &= ~(HFI_BUFFERFLAG_READONLY | HFI_BUFFERFLAG_EXTRADATA);
        second[12] = o.secondAllocLength;
        second[13] = display.notShown != 0 ? 0 : s->common.output2Size;
        second[15] = w2;
        second[16] = h2;
        // The crop origin scales with the picture: a left edge of 8 in a width of 1920 becomes 4
        // at 960. A zero crop size gives 0 and no division.
        second[17] = o.crop[0] != 0 ? o.crop[2] * w2 / o.crop[0] : 0;
        second[18] = o.crop[1] != 0 ? o.crop[3] * h2 / o.crop[1] : 0;
        second[21] = o.secondTag;
        second[23] = o.secondBuffer;
        second[24] = o.secondExtradata;
        QuarnHostDriver_SendSessionMsg(s->control.hostDriver, second);
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "FBD msg %d time %x addr %x iTag %x oTag %x nFlags %x\n",
                     static_cast<int>(store), static_cast<unsigned>(o.timestampLow),
                     static_cast<unsigned>(o.buffer), static_cast<unsigned>(o.inputTag),
                     static_cast<unsigned>(o.outputTag), static_cast<unsigned>(flags));
    QuarnHostDriver_SendSessionMsg(s->control.hostDriver, m);
    h264DecReleaseOutputUserData(&o); // written, or lost with a picture not shown
}

// Needs an active SPS, which is read without a test. Returns 0 when the stream is refused as
// unsupported and 1 once the sequence-changed event has been sent.
uint32_t h264DecSendSeqChange(H264DecSession* s) {
    H26xDecSession& c = s->common;
    const H264Sps* sps = s->core.params.activeSps;
    const uint32_t W = sps->PicWidthInMbs;
    const uint32_t Hm = sps->FrameHeightInMbs;
    // The same limit is applied to the height, so a portrait picture such as 1088 x 1920 is judged
    // like its landscape counterpart.
    const uint32_t maxWidth = QuarnCaps_DecoderMaxWidth();
    // The product limit alone would pass a frame wider (or taller) than the slice words can address.
    if (QuarnFrameExceedsHwLimit(W, sps->PicHeightInMapUnits) || 16 * W > maxWidth || 16 * Hm > maxWidth) {
        vDec_SendUnsupportedStream(&s->control, &c);
        return 0;
    }
    const uint32_t formatClass = sps->bit_depth_luma_minus8 != 0 || sps->bit_depth_chroma_minus8 != 0 ? 2 : 0;
    // Must be read before h264DecCalcBufReq, which can overwrite the stored needs. A change
    // between 8-bit and deeper content calls for new buffers even if the old ones are large
    // enough.
    const uint32_t oldClass = s->needs.formatClass;
    bool insufficient = h264DecCalcBufReq(s, false) != 0 || formatClass != oldClass;
    if (insufficient) {
        (void)h264DecCalcBufReq(s, true);
        // Forgetting the host's sizes makes the next comparison report a shortage until new
        // buffers have been set.
        c.hostOutputSize = 0;
        c.scratch1Size = 0;
        c.scratchSize = 0;
    }
    uint32_t profile = 0, level = 0;
    h264DecGetProfileLevel(sps, &profile, &level);
    c.hostProfile = profile;
    c.hostLevel = level;
    // 2 stands for CABAC and 1 for CAVLC, which is also the value when no PPS is active yet.
    c.entropyMode =
        s->core.params.activePps != nullptr && s->core.params.activePps->entropy_coding_mode_flag != 0 ? 2
                                                                                                       : 1;
    // The crop of the output-done messages: for a field-coded sequence the vertical unit is 4 lines.
    const uint32_t m = sps->frame_mbs_only_flag != 0 ? 1 : 2;
    const uint32_t left = 2 * sps->frame_crop_left_offset;
    const uint32_t top = m * 2 * sps->frame_crop_top_offset;
    // With 68 macroblock rows and a bottom offset of 4 a frame-only sequence gives 1088 - 8 = 1080
    // lines; with field coding possible, an offset of 2 gives the same.
    const uint32_t cropWidth = 16 * W - 2 * (sps->frame_crop_left_offset + sps->frame_crop_right_offset);
    const uint32_t cropHeight =
        16 * Hm - m * 2 * (sps->frame_crop_top_offset + sps->frame_crop_bottom_offset);
    const uint32_t reorder = sps->max_num_reorder_frames;
    const H26xSeqChangeValues values{16 * W,
                                     16 * Hm,
                                     left,
                                     top,
                                     cropWidth,
                                     cropHeight,
                                     sps->bit_depth_luma_minus8,
                                     sps->bit_depth_chroma_minus8,
                                     sps->frame_mbs_only_flag,
                                     sps->colour_primaries,
                                     {c.outputMode, reorder, sps->MaxDpbFrames, sps->max_num_ref_frames}};
    // The pools start afresh for the new sequence.
    vDec_ResetSequenceRings(&s->pipeline);
    // The co-located buffers were sized for the previous dimensions, so their pool cannot serve
    // the new sequence.
    VBUF_DestroyPool(&s->pipeline.colocPool);
    QuarnDiag_Printf(QUARN_DBG_MED, "Seq changed event sent! insufficient %d is_cont_transfer %d\n",
                     insufficient ? 1 : 0, 0);
    // Sent last, when the requirements are updated and the rings reset, so that a host answering
    // at once meets the new state.
    vDec_SendSeqChangeEvent(&s->control, &c, insufficient, profile, level, values);
    return 1;
}

// Crop, aspect ratio, video signal, frame rate, co-located sizes and the extradata records of H.265
// output pictures.
#include "h265_output_info.h"

#include <cstring>

#include "h265_decoder.h"
#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "vbuffer.h"
#include "vdec_buffer_req.h"

namespace {

// Derives what an output picture carries beside its samples, partly from the SPS and partly from
// SEI messages. h265DecTakeSei moves the SEI state gathered in the decoder into the picture's
// H265PictureExtras, including ownership of the user-data buffer, and clears the mask for the next
// access unit. h265DecWriteExtradata later turns these extras and the SPS into a chain of records
// closed by an end record. The buffer stays with the extras until h265DecReleasePictureUserData or
// the next h265DecTakeSei on them releases it.
constexpr uint16_t kSar[13][2] = {{0, 0},   {1, 1},   {12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11},
                                  {20, 11}, {32, 11}, {80, 33}, {18, 11}, {15, 11}, {64, 33}};
constexpr uint32_t kDirectModeCtbs = 0xE6000;
constexpr uint32_t kEndRecordBytes = 24;

// Exact multiples stay as they are: 0 gives 0, 256 gives 256 and 257 gives 512.
uint32_t RoundUp256(uint64_t value) {
    return static_cast<uint32_t>((value + 255) / 256 * 256);
}

} // namespace

H265Crop h265DecCrop(const H265Sps* sps) {
    // Window offsets count in units of two luma samples, as in 4:2:0. A 1920x1088 picture with a
    // bottom offset of 4 loses 8 rows and shows 1080.
    const uint32_t left = 2u * sps->conf_win_left_offset;
    const uint32_t right = 2u * sps->conf_win_right_offset;
    const uint32_t top = 2u * sps->conf_win_top_offset;
    const uint32_t bottom = 2u * sps->conf_win_bottom_offset;
    // The parser keeps offsets only when something is left; a record made otherwise shows the whole picture.
    if (left + right >= sps->pic_width_in_luma_samples || top + bottom >= sps->pic_height_in_luma_samples) {
        return {0, 0, sps->pic_width_in_luma_samples, sps->pic_height_in_luma_samples};
    }
    return {left, top, sps->pic_width_in_luma_samples - left - right,
            sps->pic_height_in_luma_samples - top - bottom};
}

void h265DecSampleAspectRatio(const H265Sps* sps, uint32_t* width, uint32_t* height) {
    *width = *height = H265_SAR_UNKNOWN;
    if (sps->aspect_ratio_info_present_flag == 0) {
        return;
    }
    const uint32_t idc = sps->aspect_ratio_idc;
    // Table rows 1 to 12 hold fixed ratios, such as 12:11 for 2, and 255 takes the ratio coded in
    // the SPS. Other values leave both results at H265_SAR_UNKNOWN.
    if (idc >= 1 && idc <= 12) {
        *width = kSar[idc][0];
        *height = kSar[idc][1];
    } else if (idc == 255) {
        *width = sps->sar_width;
        *height = sps->sar_height;
    }
}

void h265DecVideoSignal(const H265Sps* sps, const H265PictureExtras& extras, uint32_t words[14]) {
    const bool described = sps->colour_description_present_flag != 0;
    uint32_t transfer = 18;
    if (described) {
        // The SEI's preferred transfer replaces the SPS value only when the SPS has a colour
        // description.
        transfer = (extras.seiMask & H265_SEI_ALTERNATIVE_TRANSFER) != 0
                       ? extras.preferredTransferCharacteristics
                       : sps->transfer_characteristics;
    }
    // The order is the layout of the record's payload. Primaries and matrix fall back to 2, which
    // H.265 defines as unspecified.
    const uint32_t values[14] = {sps->video_signal_type_present_flag,
                                 sps->video_format,
                                 8u + sps->bit_depth_luma_minus8,
                                 8u + sps->bit_depth_chroma_minus8,
                                 sps->video_full_range_flag,
                                 sps->colour_description_present_flag,
                                 described ? sps->colour_primaries : 2u,
                                 transfer,
                                 described ? sps->matrix_coeffs : 2u,
                                 sps->chroma_loc_info_present_flag,
                                 sps->chroma_format_idc,
                                 sps->separate_colour_plane_flag,
                                 sps->chroma_sample_loc_type_top_field,
                                 sps->chroma_sample_loc_type_bottom_field};
    std::memcpy(words, values, sizeof values);
    QuarnDiag_Printf(QUARN_DBG_PERF,
                     "FBD: color_primaries %d, transfer_characteristics %d, matrix_coefficients %d\n",
                     static_cast<int>(words[6]), static_cast<int>(words[7]), static_cast<int>(words[8]));
}

// The rate is 16.16 fixed point: 60000 / 1001 gives 3928231, about 59.94 * 65536. The shift needs
// 64 bits, since a time scale of 65536 or more would lose its top bits in 32. On false, rate is
// left untouched.
bool h265DecFrameRate(const H265Sps* sps, uint32_t* rate) {
    if (sps->timingAbsent != 0 || sps->vui_num_units_in_tick == 0) {
        return false;
    }
    *rate = static_cast<uint32_t>((uint64_t{sps->vui_time_scale} << 16) / sps->vui_num_units_in_tick);
    return true;
}

// Each size works out at 16 bytes per 16x16 luma block: a 64-sample CTB has 16 of them, hence 256.
// An unknown size gives 0, which makes h265DecColocatedSize 0 as well.
uint32_t h265DecColocatedBytesPerCtb(uint32_t ctbSizeY) {
    switch (ctbSizeY) {
    case 64:
        return 256;
    case 32:
        return 64;
    case 16:
        return 16;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): LCU size other than 16/32/64\n", __func__, __LINE__);
        return 0;
    }
}

uint32_t h265DecColocatedSize(const H265Sps* sps) {
    const uint64_t ctbs = uint64_t{sps->PicWidthInCtbsY} * sps->PicHeightInCtbsY;
    // An 11x9 grid of 16-sample CTBs needs 99 * 16 = 1584 bytes, rounded up to 1792.
    return RoundUp256(h265DecColocatedBytesPerCtb(sps->CtbSizeY) * ctbs);
}

bool h265DecDirectMode(const H265Sps* sps, uint32_t pixelCoreSetting) {
    const uint32_t ctbs = uint32_t{sps->PicWidthInCtbsY} * sps->PicHeightInCtbsY;
    // The limit is an area in luma samples, shifted down to CTBs of the active size: 0xE6000 gives
    // 230 CTBs of 64 samples or 3680 of 16.
    if (pixelCoreSetting == 2 || ctbs <= (kDirectModeCtbs >> (2 * sps->CtbLog2SizeY))) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "core_id == 2 or small resolution, use direct mode only");
        return true;
    }
    return false;
}

void h265DecTakeSei(H265Decoder* decoder, const H265Sps* sps, H265PictureExtras* extras) {
    H265SeiState& sei = decoder->sei;
    // The top five bits carry the profile and the bit depths beside the SEI flags, so no SEI flag
    // may use bits 27 to 31. Main 10 with 10-bit luma and chroma adds 0xD0000000.
    extras->seiMask = sei.mask | (sps->profile == H265_PROFILE_MAIN10 ? 1u << 31 : 0u) |
                      (sps->bit_depth_luma_minus8 & 3u) << 29 | (sps->bit_depth_chroma_minus8 & 3u) << 27;
    // Structures are copied only when their message arrived. Otherwise the extras keep older
    // contents, so readers must test seiMask first.
    if ((sei.mask & H265_SEI_FRAME_PACKING) != 0 && sei.framePacking != nullptr) {
        extras->framePacking = *sei.framePacking;
    }
    if ((sei.mask & H265_SEI_MASTERING_DISPLAY) != 0 && sei.masteringDisplay != nullptr) {
        extras->masteringDisplay = *sei.masteringDisplay;
    }
    if ((sei.mask & H265_SEI_COLOUR_REMAP) != 0 && sei.colourRemap != nullptr) {
        extras->colourRemap = *sei.colourRemap;
    }
    extras->maxContentLightLevel = sei.max_content_light_level;
    extras->maxPicAverageLightLevel = sei.max_pic_average_light_level;
    extras->preferredTransferCharacteristics = sei.preferred_transfer_characteristics;
    // The extras may still hold the buffer of an earlier picture, which would be lost if the
    // pointer were overwritten first.
    h265DecReleasePictureUserData(extras);
    extras->userData = sei.userData;
    extras->userDataBytes = sei.userDataBytes;
    // The buffer now belongs to the picture; a pointer left here would give it two owners.
    sei.userData = nullptr;
    sei.userDataBytes = 0;
    // The recorded T.35 payloads stay in their buffer until the picture's output is prepared; the next
    // access unit records into the next buffer.
    extras->seiBuffer = 0;
    if ((sei.mask & H265_SEI_USER_DATA_REGISTERED) != 0 &&
        decoder->seiBuffers[decoder->seiExtradataIndex].count != 0) {
        // Stored as index + 1 because 0 stands for no buffer: index 0 is recorded as 1, and
        // recording moves on to the next buffer in the ring.
        extras->seiBuffer = decoder->seiExtradataIndex + 1;
        decoder->seiExtradataIndex = (decoder->seiExtradataIndex + 1) % VDEC_SEI_BUFFERS;
    }
    // Without this the next picture would report the same messages again.
    sei.mask = 0;
}

void h265DecReleasePictureUserData(H265PictureExtras* extras) {
    if (extras->userData != nullptr) {
        (void)VBUF_Release(extras->userData);
    }
    // Clearing the pointer makes a second call do nothing.
    extras->userData = nullptr;
    extras->userDataBytes = 0;
}

// Returns the bytes added behind used, end record included, or 0 when not even the end record
// fits.
uint32_t h265DecWriteExtradata(const H265Sps* sps, const H265PictureExtras& extras, uint32_t enabled,
                               uint32_t area, uint32_t areaSize, uint32_t used, uint32_t port) {
    // The first test must come first, as areaSize - used would wrap for a larger used.
    if (used > areaSize || areaSize - used < kEndRecordBytes) {
        return 0;
    }
    uint32_t cursor = area + used;
    // The end record keeps its place: every other record must fit before it.
    uint32_t remaining = areaSize - used - kEndRecordBytes;
    const uint32_t mask = extras.seiMask;
    // A record needs three things: its bit in enabled, its data present in the picture, and a
    // source pointer. The cursor and the remaining space go by address so that successive records
    // follow one another.
    auto record = [&](uint32_t bit, bool present, uint32_t type, const void* data, uint32_t size) {
        if ((enabled & bit) != 0 && present && data != nullptr) {
            (void)vDec_AppendExtradata(&cursor, &remaining, port, type, data, size);
        }
    };
    record(H265_EXTRADATA_FRAME_PACKING, (mask & H265_SEI_FRAME_PACKING) != 0, 6, &extras.framePacking,
           sizeof(H265FramePacking));
    record(H265_EXTRADATA_MASTERING_DISPLAY, (mask & H265_SEI_MASTERING_DISPLAY) != 0, 0x15,
           &extras.masteringDisplay, sizeof(H265MasteringDisplay));
    const uint32_t light[2] = {extras.maxContentLightLevel, extras.maxPicAverageLightLevel};
    record(H265_EXTRADATA_CONTENT_LIGHT_LEVEL, (mask & H265_SEI_CONTENT_LIGHT_LEVEL) != 0, 0x16, light,
           sizeof light);
    record(H265_EXTRADATA_COLOUR_REMAP, (mask & H265_SEI_COLOUR_REMAP) != 0, 0x18, &extras.colourRemap,
           sizeof(H265ColourRemap));
    // The user-data record: the payload length field (256) and 256 payload bytes, zero behind the payload.
    uint32_t userData[1 + H265_USER_DATA_MAX / 4] = {H265_USER_DATA_MAX};
    // The initialiser sets the length word and zeroes the rest, so a 20-byte payload is followed
    // by 236 zero bytes.
    if (extras.userData != nullptr) {
        uint32_t data = 0;
        VBUF_GetData(extras.userData, &data);
        std::memcpy(&userData[1], hal_fw_ptr(data), extras.userDataBytes);
    }
    record(H265_EXTRADATA_USER_DATA,
           (mask & H265_SEI_USER_DATA_UNREGISTERED) != 0 && extras.userData != nullptr, 0x11, userData,
           sizeof userData);
    uint32_t rate = 0;
    // Only the address of rate is passed, and it is read inside the call, after h265DecFrameRate
    // has filled it, whatever the order of the arguments.
    record(H265_EXTRADATA_FRAME_RATE, h265DecFrameRate(sps, &rate), 7, &rate, sizeof rate);
    uint32_t sar[2] = {};
    h265DecSampleAspectRatio(sps, &sar[0], &sar[1]);
    const uint32_t aspect[6] = {0x7F100003, 20, VDEC_EXTRADATA_VERSION, port, sar[0], sar[1]};
    record(H265_EXTRADATA_ASPECT_RATIO, sar[0] != H265_SAR_UNKNOWN, VDEC_EXTRADATA_CHECKSUM, aspect,
           sizeof aspect);
    uint32_t signal[14] = {};
    // Skipping the call when the record is not wanted also avoids its log line.
    if ((enabled & H265_EXTRADATA_VIDEO_SIGNAL) != 0) {
        h265DecVideoSignal(sps, extras, signal);
    }
    record(H265_EXTRADATA_VIDEO_SIGNAL, true, 0x7F100006, signal, sizeof signal);
    record(H265_EXTRADATA_QP, true, 0xF, &extras.averageQp, sizeof extras.averageQp);
    const uint32_t end[6] = {kEndRecordBytes, VDEC_EXTRADATA_VERSION, port, 0, 0, 0};
    // This goes straight to the cursor, into the 24 bytes held back from remaining above.
    std::memcpy(hal_fw_ptr(cursor), end, sizeof end);
    // With used = 100 and 40 bytes of records, the cursor is at area + 140 and the result is 140 +
    // 24 - 100 = 64.
    return cursor + kEndRecordBytes - (area + used);
}

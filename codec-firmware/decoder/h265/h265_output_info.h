// What an H.265 output picture tells the host beside its pixels: the crop rectangle of the conformance
// window, the sample aspect ratio, the video signal description, the frame rate, and the extradata
// records of its output-done message; with the sizes the buffer requirements start from (the co-located
// buffer per CTB and the choice of direct mode).
#pragma once

#include <cstdint>

#include "h265_param_sets.h"
#include "h265_sei.h"

inline constexpr uint32_t H265_SAR_UNKNOWN = 0xFFFF;
inline constexpr uint32_t H265_UNSUPPORTED_STREAM = 0x100D; // the event of a sequence that cannot be decoded

struct H265Crop {
    uint32_t left;
    uint32_t top;
    uint32_t width;
    uint32_t height;
};

// The SEI payloads and figures a picture took with it (the picture record's part the records read): copies,
// since the next access unit's SEI may replace the session's records before the picture is output.
struct H265PictureExtras {
    uint32_t seiMask;
    H265FramePacking framePacking;
    H265MasteringDisplay masteringDisplay;
    H265ColourRemap colourRemap;
    uint32_t maxContentLightLevel;
    uint32_t maxPicAverageLightLevel;
    uint32_t preferredTransferCharacteristics;
    uint32_t averageQp;
    VbufHandle*
        userData; // the access unit's unregistered user data, the picture's until its record is written
    uint32_t userDataBytes;
    uint32_t seiBuffer; // 1 + the decoder's SEI buffer holding the access unit's T.35 payloads, 0 none
};

// Session extradata bits of the records.
inline constexpr uint32_t H265_EXTRADATA_FRAME_PACKING = 0x10;
inline constexpr uint32_t H265_EXTRADATA_FRAME_RATE = 0x20;
inline constexpr uint32_t H265_EXTRADATA_ASPECT_RATIO = 0x800;
inline constexpr uint32_t H265_EXTRADATA_QP = 0x8000;
inline constexpr uint32_t H265_EXTRADATA_VIDEO_SIGNAL = 0x20000;
inline constexpr uint32_t H265_EXTRADATA_USER_DATA = 0x40000;
inline constexpr uint32_t H265_EXTRADATA_MASTERING_DISPLAY = 0x80000;
inline constexpr uint32_t H265_EXTRADATA_CONTENT_LIGHT_LEVEL = 0x100000;
inline constexpr uint32_t H265_EXTRADATA_COLOUR_REMAP = 0x400000;

// At the first slice segment of a picture: the SEI the access unit carried goes with the picture (bit 31
// of the mask for the Main 10 profile code, bits 29-30 and 27-28 the luma and chroma bit depths minus 8),
// and the session's mask starts again for the next access unit.
struct H265Decoder;
// The user-data buffer passes to the picture (one it still held goes back first).
void h265DecTakeSei(H265Decoder* decoder, const H265Sps* sps, H265PictureExtras* extras);
// The picture's user-data buffer back to its pool, once its record is written (or the picture dropped).
void h265DecReleasePictureUserData(H265PictureExtras* extras);
// The luma samples the window keeps: offsets count chroma samples (twice as many luma samples in 4:2:0).
[[nodiscard]] H265Crop h265DecCrop(const H265Sps* sps);
// Table E.1 for aspect_ratio_idc 1..12, the coded values for 255, H265_SAR_UNKNOWN for the others.
void h265DecSampleAspectRatio(const H265Sps* sps, uint32_t* width, uint32_t* height);
// The 14 words of the video signal record (0x7F100006).
void h265DecVideoSignal(const H265Sps* sps, const H265PictureExtras& extras, uint32_t words[14]);
// time_scale / num_units_in_tick in 16.16; false when the timing is absent or the tick is 0.
bool h265DecFrameRate(const H265Sps* sps, uint32_t* rate);
// Co-located bytes per CTB (256, 64 or 16); 0 for a CTB size the engines do not take.
[[nodiscard]] uint32_t h265DecColocatedBytesPerCtb(uint32_t ctbSizeY);
// The co-located buffer of a picture, rounded up to 256 bytes (0 for an unsupported CTB size).
[[nodiscard]] uint32_t h265DecColocatedSize(const H265Sps* sps);
// Single-stage decoding: the pixel-core setting 2, or a picture of few CTBs.
[[nodiscard]] bool h265DecDirectMode(const H265Sps* sps, uint32_t pixelCoreSetting);
// The H.265 records of an output-done message from `used` on in the extradata area, in their order, each
// only when enabled and present and when it fits, then the end record (when it fits); the bytes used.
uint32_t h265DecWriteExtradata(const H265Sps* sps, const H265PictureExtras& extras, uint32_t enabled,
                               uint32_t area, uint32_t areaSize, uint32_t used, uint32_t port);

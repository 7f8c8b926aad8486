// The H.264 engine programming of a picture record: the picture words at its first slice, the slice
// commands in the stream-engine ring, the hardware DPB slot map, and the register and window sequences of
// the stream engine (VSP) and the pixel engine (VPP).
#pragma once

#include <cstdint>

#include "h264_dec_session.h"
#include "h264_pic_task.h"

// Plane offsets and sizes of an output buffer of the session's primary format.
struct H264Planes {
    uint32_t offset[4]; // luma, chroma, luma metadata, chroma metadata
    uint32_t size[4];
};
void h264DecOutputPlanes(const H26xDecSession* session, uint32_t width, uint32_t height, bool interlaced,
                         H264Planes* planes, uint32_t port = 0);

// Picture words from the active SPS and PPS and the first slice.
void h264HWFillPicParams(H264DecSession* session, H264PicTask* picture);
// The slice command at `command` (128 bytes of the stream-engine ring) from the slice just parsed.
void h264HWFillSliceParams(H264DecSession* session, H264PicTask* picture, uint32_t command);
// Closes a slice command with the walk's measurement of its slice.
void h264HWCloseSlice(const H264PicTask* picture, uint32_t command, const H264SliceEntry* entry);
// The slot map of the picture from the DPB's candidates.
void h264HWBufIdGen(H264DecSession* session, H264PicTask* picture);
// Stream-engine programming: the offset of the picture's first slice command in the command ring.
uint32_t h264HWProgVsp(H264DecSession* session, H264PicTask* picture, uint32_t twoStage, uint32_t core);
void h264HWProgVpp(H264DecSession* session, H264PicTask* picture, uint32_t twoStage, uint32_t core);
// The window id registers of a group: one window as four writes under the hardware lock.
void h264HWSetWindow(uint32_t core, uint32_t group, uint32_t id, uint32_t base, uint32_t size);
inline constexpr uint32_t H264_WINDOWS_VSP = 0x3A5C;
inline constexpr uint32_t H264_WINDOWS_VPP = 0x3A54;

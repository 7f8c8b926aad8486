// Buffer size calculations: the plane layout of the input frames and of the scaled picture, the size and
// layout of reconstructed pictures and of the still-image pyramid, the number of reconstructed pictures
// and of input buffers, and the sizing and carving of the three scratch buffers. All of it is arithmetic
// on the live block (P) and the host settings (H).
//
// A calculation that meets a layout it cannot give (an unsupported format, odd sizes where the format
// needs even ones, a stride above the plane's maximum, a size beyond 32 bits) says so with false: the
// configuration load then refuses the session's resources rather than go on with it.
#pragma once

#include <cstdint>

#include "quarn_venc_fw_utils.h"
#include "quarn_venc_param.h"
#include "quarn_venc_settings.h"

struct QuarnVencSession;

// Input format codes (inputFormat).
inline constexpr uint32_t QUARN_VENC_FORMAT_TWO_PLANE_LAST = 4;
inline constexpr uint32_t QUARN_VENC_FORMAT_RGBA_FIRST = 21;
inline constexpr uint32_t QUARN_VENC_FORMAT_RGBA_LAST = 24;
inline constexpr uint32_t QUARN_VENC_FORMAT_THREE_PLANE = 25;

void QuarnVencDefaultPlaneConstraints(VencHostSettings* settings, uint32_t sessionKind);
bool encCalcActualPlaneInfo(VencHostSettings* settings);
// The total input frame size, or 0 when the layout has no size (false from the plane calculation).
uint32_t encCalcInputYUVBufferSize(VencSharedParam* param);
// The scaled picture's plane layout ({stride, scanlines} of luma, chroma, luma and chroma metadata).
bool encCalcActualPlaneInfo_vpss_ds_rotation(VencHostSettings* settings, VencPlaneInfo* out, uint32_t width,
                                             uint32_t height);
uint32_t encCalcIntermediaYUVBufferSize_vpss_ds_rotation(VencSharedParam* param,
                                                         const VencDsPlaneLive* plane);
[[nodiscard]] uint32_t QuarnVencReconStride(uint32_t width, uint32_t mode, uint32_t codedWidth,
                                            uint32_t tenBit, uint32_t linear, uint32_t meta);
void QuarnVencCalcReconSize(VencSharedParam* param);
void QuarnVencCalcRotatedReconSize(VencSharedParam* param);
void QuarnVencCalcImagePyramid(VencSharedParam* param);

// The generic plane layout: total, metadata size, chroma offset, luma-metadata offset, chroma-metadata
// offset, luma rows, chroma rows.
struct VencPlaneLayout {
    uint32_t total;
    uint32_t metaSize;
    uint32_t chromaOffset;
    uint32_t lumaMetaOffset;
    uint32_t chromaMetaOffset;
    uint32_t lumaRows;
    uint32_t chromaRows;
};
void QuarnVencPlaneLayout(uint32_t width, uint32_t height, uint32_t chromaFormat, uint32_t withMeta,
                          uint32_t tenBit, VencPlaneLayout* out);

// Sets reconCount and maxNumRefFrames and returns the minimum number of input buffers in *minInputs.
// False for a GOP code outside the table: nothing is derived from it.
bool QuarnVencCalcBufferCounts(VencSharedParam* param, uint32_t* minInputs);

// The three scratch requirements (types 6, 7, 8).
struct VencScratchRequirement {
    uint32_t size;
    uint32_t count;
    uint32_t alignment;
};
void QuarnVencSizeScratch(QuarnVencSession* session, VencScratchRequirement* requirements);

// Why the carving refused the registered buffers.
enum class VencCarveResult : uint32_t {
    Done = 0,
    NotRegistered, // a scratch buffer the session needs was not registered (address 0)
    OutsideHost,   // a scratch buffer lies outside host memory or wraps the address space
    Overlap,       // two scratch buffers overlap
    TooSmall,      // a piece did not fit
};
// Cuts the registered scratch buffers into the working buffers. Anything but Done leaves the session's
// working buffers unusable; the load refuses the resources.
VencCarveResult QuarnVencCarveScratch(QuarnVencSession* session, uint32_t* failedType);

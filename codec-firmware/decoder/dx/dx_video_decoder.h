// The common part of every host-parsed decoder session: what the host configures through session
// properties and output buffers (frame sizes, colour formats with their plane constraints, the second
// output, buffer modes, MISR, the protected flag and the output buffer list). The codec sessions create
// it at session initialisation, hand it their property and set-buffers packets and copy its values.
#pragma once

#include <cstdint>

// One plane's constraints: stride multiple, maximum stride, height multiple, buffer alignment, and the
// actual stride and scanlines the host gave.
struct DxPlane {
    uint32_t strideMultiple;
    uint32_t maxStride;
    uint32_t heightMultiple;
    uint32_t alignment;
    uint32_t actualStride;
    uint32_t actualScanlines;
};

// Planes: luma, chroma, luma metadata, chroma metadata.
struct DxPlaneConstraints {
    DxPlane planes[4];
    uint32_t compressed;
    uint32_t nonLinear;
};
static_assert(sizeof(DxPlaneConstraints) == 26 * 4);

inline constexpr uint32_t DX_MIN_OUTPUT_ENTRIES = 32;

struct DxDecInstance {
    uint32_t sessionId;
    uint32_t codec;
    uint32_t outputBufferSize;
    uint32_t outputCount;
    uint32_t outputCapacity; // entries of the address array: at least 32, or the first count given
    uint32_t* outputAddresses;
    uint32_t alignedWidth;
    uint32_t alignedHeight;
    uint32_t width;
    uint32_t height;
    uint32_t widthMbs;
    uint32_t heightMbs;
    uint32_t secondOutputEnabled;
    uint32_t secondWidth;
    uint32_t secondHeight;
    uint32_t secondAlignedWidth;
    uint32_t secondAlignedHeight;
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint32_t colorFormat;
    uint32_t secondColorFormat;
    DxPlaneConstraints constraints;
    DxPlaneConstraints secondConstraints;
    uint32_t profile;
    uint32_t level;
    uint32_t protectedSession;
    uint32_t reuseColocated;
    uint32_t misrEnabled;
    uint32_t misrAddress;
    uint32_t misrSize;
    uint32_t bufferMode;
    uint32_t secondBufferMode;
    uint32_t secondOutputWords[2]; // 2 and 3 while the second output is on
};

// The result of a refused property.
inline constexpr uint32_t DX_PROPERTY_REFUSED = 2;

// A zeroed instance with the defaults (176 x 144, colour format 2), or null when memory ran out.
DxDecInstance* dx_vDec_CreateInstance(uint32_t sessionId, uint32_t codec);
// Walks the packet's properties: 0, or 2 when one is refused (the rest are then not read). Nothing is
// read past the packet's size word.
uint32_t dx_vDec_SessionSetProperty(DxDecInstance* instance, const uint32_t* packet);
// Output, internal and MISR buffers: 0, or the HFI error of a refused command.
uint32_t dx_vDec_SessionSetBuffers(DxDecInstance* instance, const uint32_t* packet);
// Byte sizes of the four planes (stride x scanlines; each rounded up to 4096 for format 0x8002): false
// when one does not fit in 32 bits.
bool dx_vDec_CalcPlaneSizes(uint32_t colorFormat, const DxPlaneConstraints& layout, uint32_t sizes[4]);
uint32_t dx_vDec_DestroyInstance(DxDecInstance* instance);

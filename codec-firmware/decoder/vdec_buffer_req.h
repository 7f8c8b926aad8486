// Buffer requirements, picture plane layouts and extradata records of a decoder session. Before the host
// allocates buffers it reads the requirements; before a picture is written the plane layout of the host's
// colour format must be known; and when the host asks for extradata the firmware appends typed records
// to each output buffer's extradata area. The extradata record format is shared by every decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vdec_checksum_record.h"

struct QuarnVideoDecoder;

// One buffer requirement, kept per buffer kind.
struct BufferRequirement {
    uint32_t size;
    uint32_t regionSize; // always 0
    uint32_t minCountHost;
    uint32_t minCount;
    uint32_t actualCount;
    uint32_t contiguous;
    uint32_t alignment;
};
static_assert(sizeof(BufferRequirement) == 28);

// Buffer kinds of the requirements, with their HFI buffer types.
enum class VDecBufferKind : uint32_t {
    Input = 0,        // 1
    Output,           // 2
    OutputExtradata,  // 10
    Output2,          // 3
    Output2Extradata, // 11
    Scratch1,         // 7
    Scratch,          // 6
    Persist,          // 5
    Count,
};
[[nodiscard]] uint32_t vDec_BufferKindType(VDecBufferKind kind);

// Colour formats.
inline constexpr uint32_t HFI_COLOR_FORMAT_NV12 = 2;
inline constexpr uint32_t HFI_COLOR_FORMAT_NV21 = 3;
inline constexpr uint32_t HFI_COLOR_FORMAT_NV12_4x4TILE = 4;
inline constexpr uint32_t HFI_COLOR_FORMAT_NONE = 0xF; // accepted by the layout, which it leaves alone
inline constexpr uint32_t HFI_COLOR_FORMAT_YUV420_TP10 = 0x4002;
inline constexpr uint32_t HFI_COLOR_FORMAT_P010 = 0x4003;
inline constexpr uint32_t HFI_COLOR_FORMAT_NV12_KPRS = 0x8002;
inline constexpr uint32_t HFI_COLOR_FORMAT_YUV420_TP10_KPRS = 0xC002;

// Output ports.
inline constexpr uint32_t VDEC_PORT_OUTPUT = 2;
inline constexpr uint32_t VDEC_PORT_OUTPUT2 = 3;

// One plane's constraints.
struct PlaneConstraint {
    uint32_t strideMultiple;
    uint32_t maxStride;
    uint32_t heightMultiple;
    uint32_t bufferAlignment;
};

enum VDecPlane : uint32_t { kPlaneLuma = 0, kPlaneChroma, kPlaneLumaMeta, kPlaneChromaMeta, kPlaneCount };

struct PlaneConstraints {
    uint32_t colorFormat;
    PlaneConstraint planes[kPlaneCount];
    uint32_t compressed; // KPRS formats
    uint32_t nonLinear;
    uint32_t bitDepthCode; // 0 8-bit, 2 10-bit
};

struct PlaneLayout {
    uint32_t lumaStride;
    uint32_t lumaScanlines;
    uint32_t chromaStride;
    uint32_t chromaScanlines;
    uint32_t lumaMetaStride;
    uint32_t lumaMetaScanlines;
    uint32_t chromaMetaStride;
    uint32_t chromaMetaScanlines;
    uint32_t planeSize[kPlaneCount];
};

// The plane information a property reply carries for one port.
struct VDecPlaneInfo {
    uint32_t colorFormat;
    uint32_t stride[kPlaneCount];
    uint32_t scanlines[kPlaneCount];
    uint32_t alignment[kPlaneCount];
    uint32_t planes; // 2, or 4 for non-linear formats
};

// Extradata record header; the data follows.
struct ExtradataRecord {
    uint32_t size; // data size + 20
    uint32_t version;
    uint32_t port;
    uint32_t type;
    uint32_t dataSize;
};
static_assert(sizeof(ExtradataRecord) == 20);
static_assert(offsetof(ExtradataRecord, dataSize) == 16);
inline constexpr uint32_t VDEC_EXTRADATA_VERSION = 0x01010200;
inline constexpr uint32_t VDEC_EXTRADATA_END = 0x7FE00002;

// What the generic extradata writers take from a decoded picture.
struct VDecExtradataPicture {
    uint32_t word7F100001;    // record 0x7F100001
    uint32_t words10[2];      // record 0x10
    uint8_t portInfo[2][28];  // per-port information block (output, second output), record 0x19
    uint32_t misr[4];         // plane checksums
};

// A port's constraints for a colour format (the format's name is logged). An unknown format is logged
// and stops the firmware: property handlers check formats before they come here.
void vDec_SetColorFormatConstraints(PlaneConstraints* constraints, uint32_t colorFormat);
// The port's plane layout from its constraints and the current picture size.
void vDec_CalcPlaneLayout(QuarnVideoDecoder* session, uint32_t port);
// Plane sizes of a layout and the buffer size and alignment they make.
void vDec_CalcFrameSize(const PlaneConstraints* constraints, PlaneLayout* layout, uint32_t* size,
                        uint32_t* alignment);
// The port's strides, scanlines and alignments; false for port 3 without a second output.
bool vDec_GetPlaneLayout(const QuarnVideoDecoder* session, VDecPlaneInfo* info, uint32_t port);
// Bytes of extradata per buffer for an extradata mask (0 when none is asked for).
[[nodiscard]] uint32_t vDec_CalcExtradataSize(uint32_t mask);
// The generic buffer-size computation: output and extradata requirements, and the second output's.
void vDec_CalcBufReq(QuarnVideoDecoder* session);
// Creates or re-creates the output and second-output pools: 1, or 0 after a session error event.
int vDec_CreateBufferPools(QuarnVideoDecoder* session);

// Extradata writers. The end record takes the rest of the area from `used` on.
void vDec_WriteExtradataEnd(uint32_t area, uint32_t areaSize, uint32_t used, uint32_t port);
// One record of a codec's own at *cursor when it fits in *remaining (a record that does not fit is left
// out, so that the end record still has its place); advances the cursor. True when written.
bool vDec_AppendExtradata(uint32_t* cursor, uint32_t* remaining, uint32_t port, uint32_t type,
                          const void* data, uint32_t dataSize);
// Records 0x7F100001, 0x10 and 0x19 for the mask bits that are set and fit; returns the bytes written,
// advancing *cursor (a firmware address) and reducing *remaining.
uint32_t vDec_WriteOptionalExtradata(const QuarnVideoDecoder* session, const VDecExtradataPicture* picture,
                                     uint32_t* cursor, uint32_t* remaining, uint32_t port);
// Data size of a checksum record: 84 bytes, or 316 on the hardware steps with the larger checksum block.
[[nodiscard]] uint32_t vDec_ChecksumPayload();
// The checksum record (mask bit 0x200000) when it fits; returns the bytes written.
uint32_t vDec_WriteChecksumExtradata(const QuarnVideoDecoder* session, uint32_t pictureNumber,
                                     const uint32_t (&words)[3], const VDecExtradataPicture* picture,
                                     uint32_t* cursor, uint32_t* remaining, uint32_t port);

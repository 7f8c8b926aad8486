// The H.265 decoder object of a firmware-parsed session: the parameter-set stores, the slice segment
// header and the picture in progress, the order counts and the IRAP tracking, and the input window of the
// NAL walk. The session front end embeds it and creates its parts.
#pragma once

#include <cstdint>

#include "cce_reader.h"
#include "h265_param_sets.h"
#include "h265_sei.h"
#include "h265_slice_header.h"
#include "sei_user_data.h"

inline constexpr uint32_t H265_USED_UP = 0xFFFFFFFFu; // the data ended exactly at a NAL unit boundary
inline constexpr uint32_t H265_INPUT_END_OF_SEQUENCE = 0x8;

struct H265Decoder {
    uint32_t sessionId;
    uint32_t protectedSession;
    uint32_t framedInput; // the NAL stream format's framing flag: the walk reads start-code input only
    // The header engine of the session's core; its error code is that of the current NAL unit.
    CceReader reader;
    H265ParamSetStore params;
    VbufPool* scalingPool; // H265_SCALING_BUFFERS buffers of H265_SCALING_BUFFER_SIZE bytes
    // Where the engine writes the weight tables of a slice segment (192 bytes of the command ring).
    uint32_t weightRing;
    uint32_t weightRingSize;
    uint32_t weightOffset;
    // The slice segment being parsed and the picture in progress.
    H265SliceHeader slice;
    H265Sps* sliceSps; // the SPS of the slice segment being parsed
    H265PrevPicInfo prevPic;
    H265PocState poc;
    H265IrapState irap;
    uint32_t sliceCount; // slice segments of the current picture already prepared (0: the next starts one)
    uint32_t prevSliceAddress;
    uint32_t sequenceChanged;
    uint32_t bufferCheckRequest;
    // Input window of the NAL walk: the buffer is a ring.
    uint32_t bufferStart;
    uint32_t bufferSize;
    uint32_t readPosition;
    uint32_t remaining; // H265_USED_UP: ended at a boundary
    uint32_t sliceDataStart;
    uint32_t sliceHeaderBits;
    uint32_t inputFlags;
    uint32_t inputError; // the input-done error of a buffer the walk refused
    // Where the walk measures the slice segments of the current picture (null: nobody asks).
    struct H265SliceEntry* sliceEntry;
    uint32_t pictureInputBytes;
    H265SeiState sei;
    VbufPool* userDataPool; // null: unregistered user data is not kept
    // Registered (T.35) payloads are recorded, while seiT35Enabled, in the SEI buffer of the next picture;
    // seiPosition is where the reader was loaded for the SEI NAL unit being parsed.
    uint32_t seiT35Enabled;
    uint32_t seiExtradataIndex;
    uint32_t seiPosition;
    VDecSeiBuffer seiBuffers[VDEC_SEI_BUFFERS];
};

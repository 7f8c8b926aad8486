// Scaling lists through the header engine.
#include "h264_scaling_lists.h"

#include <cstring>

#include "cce_reader.h"
#include "h264_decoder.h"
#include "h264_errors.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

// Obtains the scaling matrices of one SPS or PPS as a complete set in a pool buffer that the
// header engine fills. h264ParseScalingLists first gets a buffer no other holder shares, points
// the engine's window at it, fires the command and gets back a mask of the lists found in the
// stream. The CPU then fills the gaps in ascending order from the default tables, the SPS's buffer
// or the preceding list. The record owns one reference to its buffer, given back through
// h264ReleaseScalingBuffer.
const uint8_t kH264Default4x4Intra[16] = {6, 13, 13, 20, 20, 20, 28, 28, 28, 28, 32, 32, 32, 37, 37, 42};
const uint8_t kH264Default4x4Inter[16] = {10, 14, 14, 20, 20, 20, 24, 24, 24, 24, 27, 27, 27, 30, 30, 34};
const uint8_t kH264Default8x8Intra[64] = {6,  10, 10, 13, 11, 13, 16, 16, 16, 16, 18, 18, 18, 18, 18, 23,
                                          23, 23, 23, 23, 23, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27,
                                          27, 27, 27, 27, 29, 29, 29, 29, 29, 29, 29, 31, 31, 31, 31, 31,
                                          31, 33, 33, 33, 33, 33, 36, 36, 36, 36, 38, 38, 38, 40, 40, 42};
const uint8_t kH264Default8x8Inter[64] = {9,  13, 13, 15, 13, 15, 17, 17, 17, 17, 19, 19, 19, 19, 19, 21,
                                          21, 21, 21, 21, 21, 22, 22, 22, 22, 22, 22, 22, 24, 24, 24, 24,
                                          24, 24, 24, 24, 25, 25, 25, 25, 25, 25, 25, 27, 27, 27, 27, 27,
                                          27, 28, 28, 28, 28, 28, 30, 30, 30, 30, 32, 32, 32, 33, 33, 35};

namespace {

constexpr const char* kSource = "h264_param_sets";

uint32_t ListSize(uint32_t index) {
    return index < 6 ? 16 : 64;
}

// The six 4x4 lists fill bytes 0 to 95 and the 8x8 lists follow: list 2 starts at 32, list 7 at 96
// + 64 = 160.
uint32_t ListOffset(uint32_t index) {
    return index < 6 ? 16 * index : 96 + 64 * (index - 6);
}

const uint8_t* DefaultList(uint32_t index, uint32_t lists) {
    if (index < 6) {
        return index < 3 ? kH264Default4x4Intra : kH264Default4x4Inter;
    }
    const bool intra = lists == 12 ? index < 9 : index == 6;
    return intra ? kH264Default8x8Intra : kH264Default8x8Inter;
}

} // namespace

// A reference count of 1 means the record is the sole holder, so its buffer can be overwritten in
// place, even without a pool. With more holders, the old lists must survive for them: the record
// drops its own reference and takes a fresh buffer. If that fails, the old handle is already gone.
bool h26xTakeScalingBuffer(VbufPool* pool, VbufHandle** buffer, uint32_t* address) {
    if (*buffer != nullptr) {
        const uint32_t references = VBUF_GetRefCount(*buffer);
        QUARN_ASSERT(references != 0, kSource);
        if (references == 1) {
            return true;
        }
        (void)VBUF_Release(*buffer);
        *buffer = nullptr;
        *address = 0;
    }
    if (pool == nullptr) {
        return false;
    }
    VBUF_New(pool, buffer, address);
    return *buffer != nullptr;
}

void h264ReleaseScalingBuffer(VbufHandle** buffer, uint32_t* address) {
    if (*buffer != nullptr) {
        (void)VBUF_Release(*buffer);
        *buffer = nullptr;
    }
    *address = 0;
}

bool h264ParseScalingLists(H264Decoder* decoder, const H264ScalingRequest& request, VbufHandle** buffer,
                           uint32_t* address) {
    CceReader* reader = &decoder->reader;
    if (!h26xTakeScalingBuffer(decoder->scalingPool, buffer, address)) {
        // An empty or used-up pool: the lists cannot be kept, and nothing waits for a buffer to come back.
        CceReader_Drain(reader);
        reader->errorCode = H264_ERR_SCALING_LISTS;
        return false;
    }
    // The window must point at the buffer before the command fires, because the engine writes the
    // lists through it. Failures from here on leave the buffer with the record.
    CceReader_SetWindow(reader->core, CCE_WINDOW_SCALING, *address, CCE_SCALING_WINDOW_SIZE);
    // With eightByEight 1 and chroma_format_idc 1 the low bits become 4 | 1, giving 0x1D000005.
    const uint32_t command =
        H264_SCALING_COMMAND | (request.eightByEight << 2) | (request.chromaFormatIdc & 3u);
    uint32_t mask = 0;
    if (!CceReader_LongCommand(reader, command,
                               request.fromSps ? "%s(%d): SPS SM WD fired\n" : "%s(%d): PPS SM WD fired\n",
                               __func__, __LINE__, &mask)) {
        return false;
    }
    if (!CceReader_ErrCheck(reader, __func__, __LINE__)) {
        if (request.fromSps) {
            decoder->params.scalingListErrorSeen = 1;
        }
        return false;
    }
    // Valid answers use bits 0 to 11 for "present" and 12 to 23 for "use default", so a word of
    // all ones is kept apart as a failure.
    if (mask == 0xFFFFFFFFu) {
        reader->errorCode = H264_ERR_SCALING_LISTS;
        return false;
    }
    // The engine wrote the buffer behind the CPU's cache; without this the copies below could
    // start from stale bytes.
    QuarnCache_InvalidateRange(*address, H264_SCALING_BUFFER_SIZE);
    auto* lists = static_cast<uint8_t*>(hal_fw_ptr(*address));
    const auto* sps =
        request.spsAddress != 0 ? static_cast<const uint8_t*>(hal_fw_ptr(request.spsAddress)) : nullptr;
    for (uint32_t i = 0; i < request.lists; ++i) {
        const bool present = (mask & (1u << i)) != 0;
        const bool useDefault = (mask & (1u << (i + 12))) != 0;
        uint8_t* list = lists + ListOffset(i);
        const uint32_t size = ListSize(i);
        if (present && !useDefault) {
            continue;
        }
        const bool fallBack = !present && (i == 0 || i == 3 || i >= 6);
        // A present list gets here only with its use-default bit set, since the others were left
        // above as the engine wrote them.
        if (present || (fallBack && request.fromSps) || (fallBack && sps == nullptr)) {
            std::memcpy(list, DefaultList(i, request.lists), size);
        } else if (fallBack) {
            std::memcpy(list, sps + ListOffset(i), size); // fall-back rule B: the SPS's list
        } else {
            // Works because lower lists are already complete: with 1 and 2 absent, list 1 copies
            // list 0 and list 2 then copies that result.
            std::memcpy(list, list - size, size); // absent 4x4 list 1, 2, 4 or 5: the previous one
        }
    }
    return true;
}

/*
 * Carries entropy probabilities and a few segmentation and filter bytes from one decoded frame to
 * the next. QuarnVPxStoreContextInfo prepares a frame's buffers when it is queued,
 * vpxDec_WriteProbBuffer picks and patches the buffer the engine reads, and vpxDec_ReadProbBuffer
 * takes the results back after the run. The saved contexts and the carried bytes live in the
 * decoder record, so the write and read steps must follow decode order. A context is a counted
 * pointer to a frame's own or default buffer, so saving one copies no tables. CPU writes are
 * cleaned to memory before the engine runs, and the cache is invalidated before its results are
 * read.
 */
#include "vpx_prob_buffers.h"

#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"

namespace {

// VP8 layout.
constexpr uint32_t kVp8SegmentTree = 0x600;
// Three bytes here end exactly where the luma modes start: 0x603 + 3 = 0x606.
constexpr uint32_t kVp8ChromaModes = 0x603;
constexpr uint32_t kVp8LumaModes = 0x606;
constexpr uint32_t kVp8SegmentAndFilter = 0x660;
constexpr uint8_t kVp8ChromaModeDefaults[3] = {162, 101, 204};
constexpr uint8_t kVp8LumaModeDefaults[4] = {112, 86, 140, 37};
// VP9 layout: the carried fields.
constexpr uint32_t kVp9SegmentPrediction = 0xD43;
constexpr uint32_t kVp9SegmentTree = 0xD46;
constexpr uint32_t kVp9Stream = 0xDD2;
constexpr uint32_t kVp9Segmentation = 0xE00;
// 57 * 64, the first multiple of 64 that covers the 3,616 filled bytes.
constexpr uint32_t kDefaultCleanBytes = 3648;

uint8_t* Bytes(uint32_t data) {
    return static_cast<uint8_t*>(hal_fw_ptr(data));
}

uint32_t DataOf(const VbufHandle* handle) {
    uint32_t data = 0;
    VBUF_GetData(handle, &data);
    return data;
}

// The context takes the buffer (one count more), giving up the one it held.
void Hold(VbufHandle*& context, VbufHandle* buffer) {
    // Taking the buffer already held must leave its count alone, so a repeated Hold does nothing.
    // Otherwise the new count is taken before the old one is dropped. The buffer must not be null;
    // callers check that first.
    if (context == buffer) {
        return;
    }
    (void)VBUF_AddRef(buffer);
    if (context != nullptr) {
        (void)VBUF_Release(context);
    }
    context = buffer;
}

// A frame that only shows an existing one decodes nothing, so it never counts as a fresh start,
// whatever its other header fields say.
bool StartsAfresh(const VpxFrameInfo* f) {
    const Vp9FrameHeader& h = f->vp9;
    return h.showExistingFrame == 0 && (h.nonKey == 0 || h.intraOnly != 0 || h.errorResilientMode != 0);
}

// Key frames, error-resilient frames and reset_frame_context 3 reset all four contexts to the default
// buffer, reset_frame_context 2 only the frame's own; the frame then reads context 0.
void vpxDecVP9ResetFrameContexts(VpxDecoder* d, VpxFrameInfo* f) {
    Vp9FrameHeader& h = f->vp9;
    // Without a default buffer the contexts keep what they hold, but the index below still goes to
    // 0.
    if (f->defaultProb != nullptr) {
        if (h.nonKey == 0 || h.errorResilientMode != 0 || h.resetFrameContext == 3) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "VP9D: reset_frame_context = 3 or ER_mode or key_frame");
            for (VbufHandle*& context : d->vp9Contexts) {
                Hold(context, f->defaultProb);
            }
        } else if (h.resetFrameContext == 2) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "VP9D: reset Frame Context = 2");
            // This needs the index the header sent, so it has to run before the index is cleared
            // below.
            Hold(d->vp9Contexts[h.frameContextIdx & 3u], f->defaultProb);
        }
    }
    // The changed index stays in the frame's header, so vpxDec_WriteProbBuffer reads context 0 and
    // vpxDec_ReadProbBuffer later saves into context 0 too.
    h.frameContextIdx = 0;
}

void Clean(uint32_t data, uint32_t bytes) {
    QuarnCache_CleanRange(data, bytes);
}

} // namespace

// Does no cache cleaning, so the caller must clean the buffer before the engine reads it. For VP9
// the used part is simply left zero.
void vpxDec_SetDefaultProbs(bool vp9, uint32_t data) {
    uint8_t* bytes = Bytes(data);
    std::memset(bytes, 0, VPX_PROB_FILLED_BYTES);
    if (!vp9) {
        std::memcpy(bytes + kVp8ChromaModes, kVp8ChromaModeDefaults, sizeof kVp8ChromaModeDefaults);
        std::memcpy(bytes + kVp8LumaModes, kVp8LumaModeDefaults, sizeof kVp8LumaModeDefaults);
    }
}

bool vpxDec_NeedsDefaultProbs(const VpxDecoder* d, const VpxFrameInfo* f, bool streamStart) {
    if (!vpxDec_IsVp9(d)) {
        return streamStart;
    }
    const Vp9FrameHeader& h = f->vp9;
    if (h.showExistingFrame != 0) {
        return false;
    }
    return (streamStart && h.nonKey != 0) || StartsAfresh(f) || h.resetFrameContext == 3;
}

void QuarnVPxStoreContextInfo(VpxDecoder* d, VpxFrameInfo* f) {
    const bool vp9 = vpxDec_IsVp9(d);
    if (f->prob != nullptr) {
        const bool afresh = vp9 ? StartsAfresh(f) : f->keyFrame != 0;
        if (afresh) {
            if (vp9) {
                QuarnDiag_Printf(QUARN_DBG_LOW,
                                 "VP9D: resetting prob_table - Key OR Intra_only OR ErrResilient");
                // The carried bytes are patched over the buffer the engine reads, so clearing the
                // buffer alone would bring the previous frame's values back.
                std::memset(d->carried.vp9Stream, 0, sizeof d->carried.vp9Stream);
                // The segmentation words the engine reads start again from the reset state.
                vpxDecVP9ResetSegmentation(&d->vp9Segmentation);
                uint32_t words[VPX_VP9_SEGMENTS] = {};
                vpxDecVP9PackSegmentation(d->vp9Segmentation, words);
                static_assert(sizeof words == sizeof d->carried.vp9Segmentation);
                std::memcpy(d->carried.vp9Segmentation, words, sizeof words);
            } else {
                QuarnDiag_Printf(QUARN_DBG_LOW, "VP8D: resetting prob_table - Key FRAME");
            }
            vpxDec_SetDefaultProbs(vp9, DataOf(f->prob));
        }
        Clean(DataOf(f->prob), VPX_PROB_BUFFER_SIZE);
    }
    if (vp9) {
        // Copied after the reset above, so a frame that starts afresh gets the reset words and
        // other frames get the words carried so far.
        std::memcpy(f->segmentationWords, d->carried.vp9Segmentation, sizeof f->segmentationWords);
    }
    if (f->defaultProb != nullptr) {
        vpxDec_SetDefaultProbs(vp9, DataOf(f->defaultProb));
        Clean(DataOf(f->defaultProb), kDefaultCleanBytes);
    }
}

uint32_t vpxDec_WriteProbBuffer(VpxDecoder* d, VpxFrameInfo* f) {
    if (f->prob == nullptr) {
        return 0;
    }
    // The frame's own buffer; a key frame also reads from it, since it was filled with defaults
    // when queued.
    const uint32_t own = DataOf(f->prob);
    if (!vpxDec_IsVp9(d)) {
        // At stream start the default buffer replaces any saved context, so an inter frame there
        // does not read probabilities from before the start.
        if (f->streamStart != 0 && f->defaultProb != nullptr) {
            Hold(d->vp8Context, f->defaultProb);
        }
        uint32_t read = own;
        if (f->keyFrame == 0) {
            if (d->vp8Context == nullptr) {
                QuarnDiag_Printf(
                    QUARN_DBG_FATAL,
                    "%s(%d): Vp8: Previous prob tables missing for INTER_FRAME frame. Using current "
                    "prob tables",
                    __func__, __LINE__);
                // With no saved context the frame's own buffer becomes the context, so decoding
                // goes on with whatever that buffer holds.
                Hold(d->vp8Context, f->prob);
            }
            read = DataOf(d->vp8Context);
        } else {
            std::memset(d->carried.vp8SegmentAndFilter, 0, sizeof d->carried.vp8SegmentAndFilter);
        }
        uint8_t* bytes = Bytes(read);
        // The saved context can be older than the last frame, because it moves on only when a
        // frame refreshes it, while the carried bytes are taken back after every VP8 run. Patching
        // them in gives the engine the latest values either way.
        std::memcpy(bytes + kVp8SegmentTree, d->carried.vp8SegmentTree, sizeof d->carried.vp8SegmentTree);
        std::memcpy(bytes + kVp8SegmentAndFilter, d->carried.vp8SegmentAndFilter,
                    sizeof d->carried.vp8SegmentAndFilter);
        Clean(read, VPX_PROB_BUFFER_SIZE);
        return read;
    }
    Vp9FrameHeader& h = f->vp9;
    if (h.showExistingFrame != 0) {
        return own;
    }
    if (StartsAfresh(f)) {
        vpxDecVP9ResetFrameContexts(d, f);
    }
    // Intra-only frames are left out because the reset above has dealt with them. For an
    // error-resilient inter frame that reset has already put the default buffer in all four
    // contexts, so these Hold calls change nothing.
    if (f->streamStart != 0 && h.nonKey != 0 && h.intraOnly == 0 && f->defaultProb != nullptr) {
        for (VbufHandle*& context : d->vp9Contexts) {
            Hold(context, f->defaultProb);
        }
    }
    // A key frame reads its own buffer, filled with defaults when queued; other decoded frames
    // read the context their index names. The mask keeps the index within the four contexts.
    uint32_t read = own;
    if (h.nonKey != 0) {
        VbufHandle*& context = d->vp9Contexts[h.frameContextIdx & 3u];
        if (context == nullptr) {
            // Nothing filled this context yet (a stream starting with an intra-only frame that resets
            // none): it starts from the defaults, as an inter frame at stream start does.
            VbufHandle* defaults = f->defaultProb;
            if (defaults == nullptr) {
                // The frame's own buffer stands in as the default and becomes the context, so it
                // is both read and written by this run. The clean at the end of the function
                // covers this fill.
                vpxDec_SetDefaultProbs(true, own);
                defaults = f->prob;
            }
            Hold(context, defaults);
        }
        read = DataOf(context);
    }
    uint8_t* bytes = Bytes(read);
    std::memcpy(bytes + kVp9Stream, d->carried.vp9Stream, sizeof d->carried.vp9Stream);
    std::memcpy(bytes + kVp9SegmentPrediction, d->carried.vp9SegmentPrediction,
                sizeof d->carried.vp9SegmentPrediction);
    std::memcpy(bytes + kVp9SegmentTree, d->carried.vp9SegmentTree, sizeof d->carried.vp9SegmentTree);
    std::memcpy(bytes + kVp9Segmentation, d->carried.vp9Segmentation, sizeof d->carried.vp9Segmentation);
    Clean(read, VPX_PROB_BUFFER_SIZE);
    return read;
}

void vpxDec_ReadProbBuffer(VpxDecoder* d, VpxFrameInfo* f, bool refreshEntropyProbs) {
    if (f->prob == nullptr) {
        return;
    }
    const uint32_t own = DataOf(f->prob);
    // The engine wrote the buffer in memory, so stale cache lines must go before the CPU reads it.
    QuarnCache_InvalidateRange(own, VPX_PROB_BUFFER_SIZE);
    const uint8_t* bytes = Bytes(own);
    if (!vpxDec_IsVp9(d)) {
        // These copies must come first: the default fill further down clears the same bytes in the
        // buffer. An inter frame without a refresh still updates them but leaves the saved context
        // as it was.
        std::memcpy(d->carried.vp8SegmentTree, bytes + kVp8SegmentTree, sizeof d->carried.vp8SegmentTree);
        std::memcpy(d->carried.vp8SegmentAndFilter, bytes + kVp8SegmentAndFilter,
                    sizeof d->carried.vp8SegmentAndFilter);
        if (refreshEntropyProbs) {
            Hold(d->vp8Context, f->prob);
        } else if (f->keyFrame != 0) {
            // The key frame's updates last for itself only: the frames after it start from the defaults.
            vpxDec_SetDefaultProbs(false, own);
            Clean(own, VPX_PROB_BUFFER_SIZE);
            Hold(d->vp8Context, f->prob);
        }
        return;
    }
    const Vp9FrameHeader& h = f->vp9;
    // Showing an existing frame yields no new bytes, so the carried ones stay as the last decoded
    // frame left them.
    if (h.showExistingFrame == 0) {
        std::memcpy(d->carried.vp9Stream, bytes + kVp9Stream, sizeof d->carried.vp9Stream);
        std::memcpy(d->carried.vp9SegmentPrediction, bytes + kVp9SegmentPrediction,
                    sizeof d->carried.vp9SegmentPrediction);
        std::memcpy(d->carried.vp9SegmentTree, bytes + kVp9SegmentTree, sizeof d->carried.vp9SegmentTree);
        std::memcpy(d->carried.vp9Segmentation, bytes + kVp9Segmentation, sizeof d->carried.vp9Segmentation);
    }
    if (h.refreshFrameContext != 0) {
        Hold(d->vp9Contexts[h.frameContextIdx & 3u], f->prob);
    }
}

// Each pointer is cleared after its count is dropped, so a second call does nothing and later
// frames see an empty context instead of a released buffer.
void vpxDec_ReleaseContexts(VpxDecoder* d) {
    for (VbufHandle** context :
         {&d->vp8Context, &d->vp9Contexts[0], &d->vp9Contexts[1], &d->vp9Contexts[2], &d->vp9Contexts[3]}) {
        if (*context != nullptr) {
            (void)VBUF_Release(*context);
            *context = nullptr;
        }
    }
}

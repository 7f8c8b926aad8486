/*
 * Edits finished bitstreams in memory and works out what the host is told about them. The
 * functions keep no state and touch no session or queue. Parameter-set insertion and length
 * prefixes check the given capacity, whereas the VP8 fix-up takes no size and needs a header area
 * of at least 16 bytes. None of them does cache maintenance, so that stays with the caller.
 */
#include "quarn_venc_reorder_fixups.h"

#include <cstring>

#include "quarn_venc_prefix.h"

namespace {

uint32_t ReadLe(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void WriteLe(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void WriteBe(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
}

} // namespace

uint32_t QuarnVencInsertParamSets(uint8_t* buffer, uint32_t filled, uint32_t capacity, const uint8_t* sets,
                                  uint32_t length) {
    // Subtracting instead of adding avoids an overflow of filled + length. With capacity 1000 and
    // 950 bytes filled, 60 bytes exceed the 50 left and give 0.
    if (filled > capacity || length > capacity - filled) {
        return 0;
    }
    // The two ranges overlap when the frame is longer than the sets, hence memmove, and it must
    // run before the sets overwrite the start of the frame.
    std::memmove(buffer + length, buffer, filled);
    std::memcpy(buffer, sets, length);
    return filled + length;
}

uint32_t QuarnVencWriteLengthPrefixes(uint8_t* buffer, uint32_t capacity, const VencReorderEntry* e,
                                      uint32_t startCode) {
    const uint32_t count =
        e->sliceCount < QUARN_VENC_REORDER_SLICES ? e->sliceCount : QUARN_VENC_REORDER_SLICES;
    uint32_t written = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t offset = e->sliceOffsets[i];
        const uint32_t size = e->sliceSizes[i];
        // A size below the start code would wrap in the subtraction below, and testing the offset
        // first keeps capacity - offset from wrapping.
        if (size < startCode || offset > capacity || capacity - offset < 4) {
            continue;
        }
        WriteBe(buffer + offset, size - startCode);
        ++written;
    }
    return written;
}

uint32_t QuarnVencVp8FixHeader(uint8_t* area, uint32_t headerBits, uint32_t firstPartBits, uint32_t tokenBits,
                               bool keyFrame) {
    // The bit counts are added before dividing, so partial bytes of the two parts are not lost: 12
    // + 12 bits make 3 bytes.
    const uint32_t h = (headerBits + firstPartBits) / 8;
    const uint32_t t = tokenBits / 8;
    if (t == 0) {
        return 0;
    }
    // These are the 12-byte size header plus 10 bytes of uncompressed frame header for a key
    // frame, or 3 for others. A key frame with h = 122 and t = 1000 gets first_part_size 100 and
    // frame size 1110; the returned 1122 also counts the size header.
    const uint32_t tagBytes = keyFrame ? 22 : 15;
    const uint32_t firstPartSize = h > tagBytes ? h - tagBytes : 0;
    const uint32_t frameSize = firstPartSize + t + (keyFrame ? 10 : 3);
    const uint32_t tag = ReadLe(area + 12);
    // Only bits 5 to 23 change, so the low flag bits and the byte behind the 3-byte tag survive.
    WriteLe(area + 12, (tag & ~(0x7FFFFu << 5)) | (firstPartSize & 0x7FFFFu) << 5);
    WriteLe(area, frameSize);
    return h + t;
}

VencFbdKind QuarnVencFbdKind(const VencReorderEntry* e, const VencFbdRules& r) {
    // The input's own EOS flag is dropped; eosKind2 alone decides below, and with a grid only the
    // last partition carries it.
    VencFbdKind k{e->head.nFlags & ~QUARN_VENC_FBD_EOS, 0};
    const bool lastPartition = r.partitionCount == 0 || e->partition_index + 1 == r.partitionCount;
    if (e->head.lead.eosKind2 != 0 && (r.grid == 0 || lastPartition)) {
        k.flags |= QUARN_VENC_FBD_EOS;
    }
    // An empty frame keeps picture type 0 and gains no flag beyond a possible EOS.
    if (e->nFilledLen == 0) {
        return k;
    }
    const VencTaskLead& lead = e->head.lead;
    k.pictureType = lead.idr == 1         ? QUARN_VENC_PICTURE_IDR
                    : lead.frameType == 0 ? QUARN_VENC_PICTURE_I
                    : lead.frameType == 1 ? QUARN_VENC_PICTURE_P
                                          : QUARN_VENC_PICTURE_B;
    if (r.extradataAny != 0) {
        k.flags |= QUARN_VENC_FBD_EXTRADATA;
    }
    if (r.grid != 0) {
        k.flags |= lastPartition ? QUARN_VENC_FBD_END_OF_FRAME : QUARN_VENC_FBD_PARTIAL_FRAME;
    }
    // H.264 marks only IDR pictures as sync frames; for the other codecs frame type 0 is enough.
    const bool sync = r.codec == QUARN_VENC_CODEC_H264 ? lead.idr == 1 : lead.frameType == 0;
    if (sync) {
        k.flags |= QUARN_VENC_FBD_SYNC_FRAME;
    }
    return k;
}

/*
 * Makes the VP8 choices of a frame and writes its header up to refresh_last, leaving the bool
 * coder open so that the hardware can continue the first partition. The loop filter and segment
 * quantisers are set in the frame decision, then copied into its VP8 block, from which the header
 * is written and which takes the coder state for the hand-over. The reference slots live in the
 * motion estimation context and persist between frames, so references must be chosen before the
 * slots are updated; otherwise an inter frame could find itself in them. The probability buffers
 * rotate through the block in the same frame-to-frame way.
 */
#include "quarn_venc_codec_vpx.h"

#include <algorithm>
#include <cstring>

#include "quarn_cache.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "quarn_venc_codec_vpx";

// Slot a frame predicts from, by layer count minus one and temporal id: 0 is last, 1 golden, 2
// altref. With three layers the base layer reads golden and both upper layers read last, so the
// base layer never depends on an upper one.
constexpr uint8_t kLayerRefSlot[6][6] = {
    {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0},
    {1, 1, 0, 0, 0, 0}, {2, 1, 1, 0, 0, 0}, {2, 2, 1, 1, 0, 0},
};
// Slots a frame refreshes, same indexing, as refresh flags. QuarnVencVp8UpdateSlots tests the
// golden and altref flags only, since a reference frame that reaches the lookup refreshes last
// anyway.
constexpr uint8_t kLayerRefresh[6][6] = {
    {1, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, {3, 1, 0, 0, 0, 0},
    {3, 1, 1, 0, 0, 0}, {7, 3, 1, 1, 0, 0}, {7, 3, 3, 1, 1, 0},
};

// RFC 6386 section 17.2, default_mv_context: row and column components.
constexpr uint8_t kDefaultMvProbs[2][19] = {
    {162, 128, 225, 146, 172, 147, 214, 39, 156, 128, 129, 132, 75, 145, 178, 206, 239, 254, 254},
    {164, 128, 204, 170, 119, 235, 140, 230, 228, 128, 130, 130, 74, 148, 180, 203, 236, 254, 254},
};
// The RFC 6386 defaults for the chroma and luma mode trees of inter frames.
constexpr uint8_t kChromaModeProbs[3] = {162, 101, 204};
constexpr uint8_t kLumaModeProbs[4] = {112, 86, 140, 37};

constexpr uint32_t kCoefficientBytes = 1536;
constexpr uint32_t kModeBytes = 1536;
// Two components of 32 bytes each start here, so they end at 1552 + 64 = 1616, where the tail
// begins.
constexpr uint32_t kMvBytes = 1552;
constexpr uint32_t kTailBytes = 1616;

bool Layering(const VencSharedParam* p) {
    return p->layerStructure == 1;
}

// A layer count outside 1 to 6 falls back to the single-layer row instead of reading past the
// tables.
uint32_t Row(uint32_t layers) {
    return layers >= 1 && layers <= 6 ? layers - 1 : 0;
}

// The frame-header fields both header paths write.
struct HeaderFields {
    bool key;
    uint32_t width;
    uint32_t height;
    bool segmentation;
    uint8_t segQp[4];
    uint8_t frameQp;
    uint8_t filterType;
    uint8_t filterLevel;
    uint8_t sharpness;
    uint8_t refreshEntropy;
    // Refresh and copy flags, read for inter frames only; a key frame's header has no such fields.
    uint32_t refreshWord;
};

// Takes the quantisers from the block; callers that have a newer frame or segment quantiser
// overwrite them afterwards.
HeaderFields FieldsOf(const VencVp8Block& b, const VencSharedParam* p) {
    HeaderFields f{};
    f.key = b.frameType == QUARN_VENC_VP8_KEY;
    f.width = p->outputWidth;
    f.height = p->outputHeight;
    f.segmentation = b.segmentation != 0;
    std::memcpy(f.segQp, b.segQp, sizeof f.segQp);
    f.frameQp = b.frameQp;
    f.filterType = b.filterType;
    f.filterLevel = b.filterLevel;
    f.sharpness = b.sharpness;
    f.refreshEntropy = b.refreshEntropy;
    f.refreshWord = b.refreshWord;
    return f;
}

// Writes a present flag, the magnitude and then the sign. A delta of -5 goes out as 1, 5, 1, and a
// zero delta is still sent as present.
void SignedUpdate(QuarnVencBoolWriter* w, int32_t delta, int32_t bits) {
    QuarnVencBoolWriteLiteral(w, 1, 1);
    QuarnVencBoolWriteLiteral(w, delta < 0 ? -delta : delta, bits);
    QuarnVencBoolWriteLiteral(w, delta < 0 ? 1 : 0, 1);
}

// RFC 6386 sections 9.2 to 9.11, up to refresh_last; the token probability updates and the rest of the
// first partition are the hardware's.
uint32_t WriteHeader(QuarnVencBoolWriter* w, const HeaderFields& f, const VencVp8Controls& c) {
    // The start code and the dimensions, low byte first, are plain bytes ahead of the bool-coded
    // data. The top two bits of each 16-bit dimension are the scaling field in VP8, so dimensions
    // must stay below 16384 for it to remain zero.
    if (f.key) {
        for (uint8_t byte : {uint8_t{0x9D}, uint8_t{0x01}, uint8_t{0x2A}, static_cast<uint8_t>(f.width),
                             static_cast<uint8_t>(f.width >> 8), static_cast<uint8_t>(f.height),
                             static_cast<uint8_t>(f.height >> 8)}) {
            QuarnVencBoolPutRawByte(w, byte);
        }
        QuarnVencBoolWriteLiteral(w, 0, 1); // color_space
        QuarnVencBoolWriteLiteral(w, 0, 1); // clamping_type
    }
    QuarnVencBoolWriteLiteral(w, f.segmentation ? 1 : 0, 1);
    if (f.segmentation) {
        QuarnVencBoolWriteLiteral(w, 1, 1); // update_mb_segmentation_map
        QuarnVencBoolWriteLiteral(w, 1, 1); // update_segment_feature_data
        QuarnVencBoolWriteLiteral(w, 0, 1); // segment_feature_mode: deltas
        // The mode bit above selects deltas, so each quantiser is sent relative to the frame's:
        // segment 40 in a frame of 32 is sent as +8. The frame quantiser written further down must
        // therefore be the one subtracted here.
        for (uint8_t qp : f.segQp) {
            SignedUpdate(w, static_cast<int32_t>(qp) - f.frameQp, 7);
        }
        for (uint8_t level : c.segmentFilterLevel) {
            // Without per-segment filtering, a zero present flag for each segment leaves it at the
            // frame's filter level.
            if (c.segmentFilter == 0) {
                QuarnVencBoolWriteLiteral(w, 0, 1);
            } else {
                SignedUpdate(w, static_cast<int32_t>(level) - f.filterLevel, 6);
            }
        }
        for (uint8_t prob : c.segmentProb) {
            // A probability of 255 is what a decoder assumes when none is sent, so only other
            // values cost the extra 8 bits.
            QuarnVencBoolWriteLiteral(w, prob != 255 ? 1 : 0, 1);
            if (prob != 255) {
                QuarnVencBoolWriteLiteral(w, prob, 8);
            }
        }
    }
    QuarnVencBoolWrite(w, f.filterType & 1u, 128);
    QuarnVencBoolWriteLiteral(w, f.filterLevel, 6);
    QuarnVencBoolWriteLiteral(w, f.sharpness, 3);
    QuarnVencBoolWriteLiteral(w, 0, 1); // loop_filter_adj_enable
    QuarnVencBoolWriteLiteral(w, 0, 2); // log2_nbr_of_dct_partitions
    QuarnVencBoolWriteLiteral(w, f.frameQp, 7);
    for (int i = 0; i < 5; ++i) {
        QuarnVencBoolWrite(w, 0, 128); // the delta-present flags
    }
    // A decoder parses by position: a key frame refreshes all references implicitly and carries
    // only the entropy flag, while an inter frame must spell out every reference update in this
    // order.
    if (f.key) {
        QuarnVencBoolWriteLiteral(w, f.refreshEntropy, 1);
    } else {
        const uint32_t r = f.refreshWord;
        const bool golden = (r & QUARN_VENC_VP8_REFRESH_GOLDEN) != 0;
        const bool altref = (r & QUARN_VENC_VP8_REFRESH_ALTREF) != 0;
        QuarnVencBoolWriteLiteral(w, golden ? 1 : 0, 1);
        QuarnVencBoolWriteLiteral(w, altref ? 1 : 0, 1);
        // The copy code is present only when golden itself is not refreshed: 1 copies last, 2
        // copies altref, 0 keeps it. If both copy flags are set, last wins.
        if (!golden) {
            const int32_t copy = (r & QUARN_VENC_VP8_LAST_TO_GOLDEN) != 0     ? 1
                                 : (r & QUARN_VENC_VP8_ALTREF_TO_GOLDEN) != 0 ? 2
                                                                              : 0;
            QuarnVencBoolWriteLiteral(w, copy, 2);
        }
        // Same rule for altref, where 2 means a copy from golden.
        if (!altref) {
            const int32_t copy = (r & QUARN_VENC_VP8_LAST_TO_ALTREF) != 0     ? 1
                                 : (r & QUARN_VENC_VP8_GOLDEN_TO_ALTREF) != 0 ? 2
                                                                              : 0;
            QuarnVencBoolWriteLiteral(w, copy, 2);
        }
        QuarnVencBoolWriteLiteral(w, 0, 1); // sign_bias_golden
        QuarnVencBoolWriteLiteral(w, 0, 1); // sign_bias_alternate
        // Without probability adaptation, inter frames do not keep their entropy updates, whatever
        // the block asks for.
        QuarnVencBoolWriteLiteral(w, f.refreshEntropy != 0 && c.probAdaptation != 0 ? 1 : 0, 1);
        QuarnVencBoolWriteLiteral(w, (r & QUARN_VENC_VP8_REFRESH_LAST) != 0 ? 1 : 0, 1);
    }
    return w->byteCount;
}

// Tag, header and hand-over state of one header buffer.
void BuildInto(VencVp8Block* block, const HeaderFields& f, const VencSharedParam* p, const VencVp8Controls& c,
               uint8_t* buffer, uint32_t capacity) {
    // The bool writer gets only what lies beyond the header offset, so a buffer no larger than
    // that would leave it no room.
    assert_loop(buffer != nullptr && capacity > QUARN_VENC_VP8_HEADER_OFFSET ? 1 : 0, __LINE__, kSource,
                nullptr);
    (void)QuarnVencVp8WriteFrameTag(buffer, *block, p);
    QuarnVencBoolWriter w;
    QuarnVencBoolWriterInit(&w, buffer + QUARN_VENC_VP8_HEADER_OFFSET,
                            capacity - QUARN_VENC_VP8_HEADER_OFFSET);
    const uint32_t n = WriteHeader(&w, f, c);
    QuarnVencBoolStorePartialByte(&w);
    VencVp8HandOver& h = block->handOver;
    h.headerOffset = QUARN_VENC_VP8_HEADER_OFFSET;
    // The position counts from the start of the buffer, including the area before the header:
    // whole bytes times 8 plus the writer's pending bits. With the coder's low, range and
    // outstanding state it lets coding resume in mid-stream, which is why the coder is not flushed
    // here.
    h.bitPosition = w.bitCount + (n + QUARN_VENC_VP8_HEADER_OFFSET) * 8;
    h.bitPositionCopy = h.bitPosition;
    h.low = w.low;
    h.firstBitPending = w.firstBitPending;
    h.outstanding = w.outstanding;
    h.range = w.range;
    h.started = w.started;
    block->headerBits = h.bitPosition;
    // Cleans 32 bytes past the finished ones, to cover the partial byte as well, but never beyond
    // the buffer.
    const uint32_t clean = n + QUARN_VENC_VP8_HEADER_OFFSET + 32;
    QuarnCache_CleanRange(buffer, clean < capacity ? clean : capacity);
}

} // namespace

uint8_t QuarnVencVp8LayerRefSlot(uint32_t layers, uint32_t temporalId) {
    return kLayerRefSlot[Row(layers)][temporalId < 6 ? temporalId : 5];
}

uint8_t QuarnVencVp8LayerRefresh(uint32_t layers, uint32_t temporalId) {
    return kLayerRefresh[Row(layers)][temporalId < 6 ? temporalId : 5];
}

// Derives the layer from the trailing zero bits of the position within a period of 2^(layers-1).
// Three layers have a period of 4, and positions 0, 1, 2, 3 give layers 0, 2, 1, 2. Position 0 has
// no set bit, so the zeros < top bound is what ends its loop.
uint32_t QuarnVencVp8TemporalId(uint32_t position, uint32_t layers) {
    if (layers <= 1) {
        return 0;
    }
    const uint32_t top = layers - 1;
    uint32_t q = position % (1u << top);
    uint32_t zeros = 0;
    while (zeros < top && (q & 1u) == 0) {
        q >>= 1;
        ++zeros;
    }
    return top - zeros;
}

void QuarnVencVp8LoopFilter(const VencSharedParam* p, uint32_t qp, VencFrameDecision* d) {
    // Three eighths of the quantiser, so 40 gives 15 and 127 gives 47; the cap of 63 is the
    // largest value the 6-bit header field holds.
    d->vp8_filter_level = static_cast<uint8_t>(std::min<uint32_t>(qp * 3 / 8, 63));
    d->vp8_sharpness = p->auxCodingFlagB;
    // Versions above 1 run without the loop filter, version 1 forces filter type 1, and version 0
    // takes the configured type.
    if (p->vp8Version > 1) {
        d->vp8_filter_type = d->vp8_filter_level = d->vp8_sharpness = 0;
    } else {
        d->vp8_filter_type = p->vp8Version == 1 ? 1 : p->auxCodingFlagA;
    }
    if (p->tuning != nullptr && p->tuning->loopFilterDisable != 0) {
        d->vp8_filter_type = d->vp8_filter_level = d->vp8_sharpness = 0;
    }
}

// Settles the four segment quantisers. With macroblock rate control or pq_enable active, the
// values already in the decision are kept; otherwise all segments follow the slice quantiser,
// except that irModeCode 3 gives segments 1 to 3 their own levels. Must run before
// QuarnVencVp8FillBlock, which compares the results with the slice quantiser.
void QuarnVencVp8SegmentQps(const VencSharedParam* p, VencFrameDecision* d) {
    const int32_t qp = d->slice_qp;
    int32_t values[4] = {qp, qp, qp, qp};
    if (p->mbRcActive == 0 && p->pq_enable == 0) {
        if (p->tuning != nullptr && p->tuning->irModeCode == 3) {
            for (uint32_t i = 1; i < 4; ++i) {
                values[i] = p->tuning->roiLevel[i - 1];
            }
        }
    } else {
        for (uint32_t i = 0; i < 4; ++i) {
            values[i] = d->segQp[i];
        }
    }
    // The old values were copied out above, so the whole array can be cleared before the clamped
    // ones go in.
    for (int16_t& s : d->segQp) {
        s = 0;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        d->segQp[i] = static_cast<int16_t>(std::clamp(values[i], 0, 127));
    }
}

// Switches segmentation on as soon as one segment differs from the slice quantiser. The frame type
// and refresh word are not set here and must already be in the block.
void QuarnVencVp8FillBlock(VencFrameDecision* d) {
    VencVp8Block& b = d->vp8;
    b.segmentation = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        b.segQp[i] = static_cast<uint8_t>(d->segQp[i]);
        b.segmentation |= d->segQp[i] != d->slice_qp ? 1 : 0;
    }
    b.frameQp = d->slice_qp;
    b.filterType = d->vp8_filter_type;
    b.filterLevel = d->vp8_filter_level;
    b.sharpness = d->vp8_sharpness;
}

void QuarnVencVp8ChooseReferences(VencMeContext* me, const VencSharedParam* p, const VencVp8Controls& c,
                                  VencFrameDecision* d) {
    VencVp8Block& b = d->vp8;
    // Resolves a slot through its DPB entry. A slot without a valid entry yields address 0 and POC
    // 0, and only the first reference supplies a colocated address.
    const auto take = [me, d](uint32_t which, uint32_t slot) {
        const uint8_t entry = me->vp8SlotEntries[slot];
        const VencDpbEntry* e = entry < QUARN_VENC_DPB_ENTRIES ? &me->dpb[entry] : nullptr;
        (which == 0 ? d->refAddr0 : d->refAddr1) = e != nullptr ? e->reconAddr : 0;
        if (which == 0) {
            d->win_p2b6_addr[1] = e != nullptr ? e->colocatedAddr : 0;
        }
        d->vp8.refSlot[which] = static_cast<uint8_t>(slot);
        me->vp8RefPoc[which] = e != nullptr ? e->poc : 0;
    };
    d->refAddr0 = d->refAddr1 = 0;
    me->vp8RefPoc[0] = me->vp8RefPoc[1] = 0;
    switch (b.frameType) {
    case QUARN_VENC_VP8_KEY:
        b.refCount = 0;
        me->ltrUseActive = 0;
        break;
    case QUARN_VENC_VP8_INTER: {
        b.refCount = 1;
        const bool layering = Layering(p);
        uint32_t slot = layering ? QuarnVencVp8LayerRefSlot(p->temporalLayers, d->temporal_id) : 0;
        // A long-term reference request overrides the slot for one inter frame and is then
        // cleared. With layering it applies below five layers only, because from five layers on
        // the base layer itself uses altref.
        if (me->ltrUseActive != 0 && p->ltrMode != 0) {
            if (!layering) {
                slot = me->useMask != 0 ? QUARN_VENC_VP8_SLOT_ALTREF : QUARN_VENC_VP8_SLOT_GOLDEN;
            } else if (p->temporalLayers < 5) {
                slot = QUARN_VENC_VP8_SLOT_ALTREF;
            }
            me->ltrUseActive = 0;
        }
        take(0, slot);
        if (p->rawConfigUsed != 0) {
            // Slot modes count from 1, so modes 2 and 1 select golden first and last second. A
            // mode outside 1 to 3 falls through to the next case.
            if (c.explicitSlots != 0 && c.slotModes[0] >= 1 && c.slotModes[0] <= 3 && c.slotModes[1] >= 1 &&
                c.slotModes[1] <= 3) {
                take(0, c.slotModes[0] - 1u);
                take(1, c.slotModes[1] - 1u);
                b.refCount = 2;
            } else if (p->gopVariant != 0) {
                take(0, QUARN_VENC_VP8_SLOT_LAST);
                take(1, QUARN_VENC_VP8_SLOT_GOLDEN);
                b.refCount = 2;
            }
            // Two slots can hold the same picture, as all three do right after a key frame; the
            // pair then collapses to a single reference.
            if (b.refCount == 2 && d->refAddr0 == d->refAddr1) {
                b.refCount = 1;
                d->refAddr1 = 0;
            }
        } else if (layering) {
            b.refSlot[1] = QUARN_VENC_VP8_SLOT_ALTREF;
        }
        break;
    }
    case QUARN_VENC_VP8_INTER_TWO:
        b.refCount = 2;
        take(1, QUARN_VENC_VP8_SLOT_GOLDEN);
        take(0, QUARN_VENC_VP8_SLOT_LAST);
        break;
    default:
        assert_loop(0, __LINE__, kSource, nullptr);
        break;
    }
}

// Puts the current entry into the slots it refreshes and returns the matching refresh word. The
// slots stay as they are for two-reference frames and for frames that are not references.
uint32_t QuarnVencVp8UpdateSlots(VencMeContext* me, const VencSharedParam* p, const VencVp8Controls& c,
                                 VencFrameDecision* d) {
    uint8_t* slots = me->vp8SlotEntries;
    const uint8_t cur = static_cast<uint8_t>(me->currentEntry);
    const VencVp8Block& b = d->vp8;
    if (b.frameType == QUARN_VENC_VP8_KEY) {
        // A key frame replaces all three references, so a pending long-term mark has nothing left
        // to do and is dropped.
        slots[0] = slots[1] = slots[2] = cur;
        if (p->ltrMode != 0) {
            me->markCurrent = 0;
        }
        return QUARN_VENC_VP8_REFRESH_LAST | QUARN_VENC_VP8_REFRESH_GOLDEN | QUARN_VENC_VP8_REFRESH_ALTREF;
    }
    if (b.frameType == QUARN_VENC_VP8_INTER_TWO || d->is_ref == 0) {
        return 0;
    }
    if (c.explicitSlots != 0) {
        const uint8_t a = c.slotModes[0];
        const uint8_t m = c.slotModes[1];
        d->vp8.explicitSlots = 0;
        if ((a == 2 && m == 1) || (a == 1 && m == 2)) {
            // The previous last picture must move to golden before slot 0 is overwritten, or it
            // would be lost.
            slots[1] = slots[0];
            slots[0] = slots[2] = cur;
            d->vp8.explicitSlots = a == 2 ? 1 : 0;
            return 0x15;
        }
        if ((a == 3 && m == 1) || (a == 1 && m == 3)) {
            // Same rotation with the roles of golden and altref exchanged: the previous last
            // picture is kept in altref.
            slots[2] = slots[0];
            slots[0] = slots[1] = cur;
            d->vp8.explicitSlots = a == 3 ? 1 : 0;
            return 0x83;
        }
        return 0;
    }
    if (p->gopVariant != 0) {
        slots[1] = slots[0];
        slots[0] = slots[2] = cur;
        return 0x15;
    }
    uint32_t word = QUARN_VENC_VP8_REFRESH_LAST;
    slots[0] = cur;
    const bool layering = Layering(p);
    if (layering) {
        const uint8_t refresh = QuarnVencVp8LayerRefresh(p->temporalLayers, d->temporal_id);
        if ((refresh & QUARN_VENC_VP8_REFRESH_GOLDEN) != 0) {
            word |= QUARN_VENC_VP8_REFRESH_GOLDEN;
            slots[1] = cur;
        }
        if ((refresh & QUARN_VENC_VP8_REFRESH_ALTREF) != 0) {
            word |= QUARN_VENC_VP8_REFRESH_ALTREF;
            slots[2] = cur;
        }
    }
    // A long-term mark goes to altref. With layering it waits for a base layer frame and stays
    // pending until then; without layering it is taken only for mark slot 0, and any other mark is
    // cleared with no change to the slots.
    if (me->markCurrent != 0 && p->ltrMode != 0 && (!layering || d->temporal_id == 0) &&
        (layering || me->markSlot == 0)) {
        word |= QUARN_VENC_VP8_REFRESH_ALTREF;
        slots[2] = cur;
        me->markCurrent = 0;
    } else if (me->markCurrent != 0 && p->ltrMode != 0 && !layering) {
        me->markCurrent = 0;
    }
    return word;
}

void QuarnVencVp8WriteDefaultProbs(uint8_t* buffer) {
    std::memset(buffer, 0, QUARN_VENC_VP8_PROB_BYTES);
    // Bytes 0 to 1535 hold the coefficient probabilities of RFC 6386 section 13.5 in rows of 16; they are
    // left for the hardware's own defaults (not written here).
    static_assert(kCoefficientBytes == 4 * 8 * 3 * 16);
    uint8_t* modes = buffer + kModeBytes;
    modes[0] = modes[1] = modes[2] = 255;
    std::memcpy(modes + 3, kChromaModeProbs, sizeof kChromaModeProbs);
    std::memcpy(modes + 6, kLumaModeProbs, sizeof kLumaModeProbs);
    for (uint32_t component = 0; component < 2; ++component) {
        uint8_t* rows = buffer + kMvBytes + 32 * component;
        // The 19 probabilities of a component are split over two rows of 16: the short-vector part
        // (9 values) in the first, the 10 long-vector bits in the second.
        std::memcpy(rows, kDefaultMvProbs[component], 9);
        std::memcpy(rows + 16, kDefaultMvProbs[component] + 9, 10);
    }
    std::memset(buffer + kTailBytes, 128, 4);
    QuarnCache_CleanRange(buffer, QUARN_VENC_VP8_PROB_BYTES);
}

// Keeps the last output as the next input. With D for the defaults buffer and 0 to 2 for the
// others, a key frame sets (D, D, 0), and adapted inter frames then give (0, D, 1), (1, 0, 2), (2,
// 1, 0). This relies on the block still holding the previous frame's three addresses.
void QuarnVencVp8RotateProbBuffers(VencVp8Block* b, VencSharedParam* p, const VencVp8Controls& c,
                                   uint8_t* defaults) {
    assert_loop(p->codec == QUARN_VENC_CODEC_VP8 ? 1 : 0, __LINE__, kSource, nullptr);
    const uint32_t* bufs = p->vp8ProbBufs;
    if (b->frameType == QUARN_VENC_VP8_KEY || c.probAdaptation == 0) {
        // The defaults are written once per shared parameter set; with no buffer given, the flag
        // stays clear and a later call can still do it.
        if (p->vp8ProbDefaultsDone == 0 && defaults != nullptr) {
            QuarnVencVp8WriteDefaultProbs(defaults);
            p->vp8ProbDefaultsDone = 1;
        }
        b->probBuf[0] = b->probBuf[1] = bufs[3];
        b->probBuf[2] = bufs[0];
        return;
    }
    const uint32_t input = b->probBuf[2];
    const uint32_t previous = b->probBuf[0];
    uint32_t output = b->probBuf[1];
    // The defaults buffer must never become an output, since later key frames read it again; the
    // first buffer that is neither input nor previous takes its place.
    if (output == bufs[3]) {
        for (uint32_t i = 0; i < 3; ++i) {
            if (bufs[i] != input && bufs[i] != previous) {
                output = bufs[i];
                break;
            }
        }
    }
    b->probBuf[0] = input;
    b->probBuf[1] = previous;
    b->probBuf[2] = output;
}

uint32_t QuarnVencVp8WriteFrameTag(uint8_t* buffer, const VencVp8Block& b, const VencSharedParam* p) {
    std::memset(buffer, 0, QUARN_VENC_VP8_FRAME_SIZE_BYTES);
    // Bit 0 is set for inter frames, bits 1 to 3 hold the version and 0x10 is show_frame, so a
    // version 0 inter frame gives 0x11. The first partition's size stays zero, as its length is
    // not known yet.
    const uint32_t tag = (b.frameType != QUARN_VENC_VP8_KEY ? 1u : 0u) |
                         (static_cast<uint32_t>(p->vp8Version & 7) << 1) | 0x10u;
    buffer[12] = static_cast<uint8_t>(tag);
    buffer[13] = 0;
    buffer[14] = 0;
    return QUARN_VENC_VP8_HEADER_OFFSET;
}

// Takes the quantisers straight from the decision, while the segmentation flag, filter fields and
// refresh word still come from its block.
uint32_t QuarnVencVp8WriteHeaderFromDecision(QuarnVencBoolWriter* w, const VencFrameDecision* d,
                                             const VencSharedParam* p, const VencVp8Controls& c) {
    HeaderFields f = FieldsOf(d->vp8, p);
    for (uint32_t i = 0; i < 4; ++i) {
        f.segQp[i] = static_cast<uint8_t>(d->segQp[i]);
    }
    f.frameQp = d->slice_qp;
    return WriteHeader(w, f, c);
}

uint32_t QuarnVencVp8WriteFrameHeader(QuarnVencBoolWriter* w, const VencFrameTask* task,
                                      const VencSharedParam* p, const VencVp8Controls& c) {
    HeaderFields f = FieldsOf(*QuarnVencTaskVp8(task), p);
    // The task's own quantiser replaces the block's copy, and the segment deltas are then computed
    // against it.
    f.frameQp = static_cast<uint8_t>(task->head.lead.qp);
    return WriteHeader(w, f, c);
}

// Fills the block before reading it, so the loop filter and segment quantisers must already be
// decided.
void QuarnVencVp8BuildHeader(VencFrameDecision* d, const VencSharedParam* p, const VencVp8Controls& c,
                             uint8_t* buffer, uint32_t capacity) {
    QuarnVencVp8FillBlock(d);
    BuildInto(&d->vp8, FieldsOf(d->vp8, p), p, c, buffer, capacity);
}

// Counterpart of QuarnVencVp8BuildHeader for a task: the block is used as it stands, except for
// the frame quantiser, and receives the new hand-over state.
void QuarnVencVp8WriteHeaders(VencFrameTask* task, const VencSharedParam* p, const VencVp8Controls& c,
                              uint8_t* buffer, uint32_t capacity) {
    VencVp8Block* b = QuarnVencTaskVp8(task);
    HeaderFields f = FieldsOf(*b, p);
    f.frameQp = static_cast<uint8_t>(task->head.lead.qp);
    BuildInto(b, f, p, c, buffer, capacity);
}

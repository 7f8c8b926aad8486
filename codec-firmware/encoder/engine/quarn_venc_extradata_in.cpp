/*
 * Reads the records behind an input frame and puts what they carry into the frame decision. The
 * entry point checks the area's address and size, invalidates the cache and starts the walk, which
 * dispatches on the record type. Crop, aspect and value words are copied, while auxiliary,
 * statistics, frame-QP and region data are passed on as addresses, so that memory must stay valid
 * as long as the decision is used. Refused records are counted and do not fail the frame here.
 */
#include "quarn_venc_extradata_in.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"

namespace {

constexpr uint32_t kTypeEnd = 0;
constexpr uint32_t kTypeAux = 6;
constexpr uint32_t kTypeStats = 0x7F100007;
constexpr uint32_t kTypeFrameQp = 15;
constexpr uint32_t kTypeRegion = 19;
// Data words an index record needs for its id: the crop rectangle is words 4 to 7, the aspect ratio
// words 4 and 5.
constexpr uint32_t kCropDataBytes = 32;
constexpr uint32_t kAspectDataBytes = 24;

uint32_t Word(const uint8_t* at) {
    uint32_t w;
    std::memcpy(&w, at, sizeof(w));
    return w;
}

// A region-QP record: two QP values, an enable word, the map length in bytes, then a 2-bit class per
// block. Its map must cover every block of the picture and lie inside the record.
constexpr uint32_t kRegionHeaderBytes = 16;

// The header test comes first so that the subtraction below cannot wrap. One byte holds four
// blocks, rounded up: 99 blocks need (99 + 3) / 4 = 25 bytes of map.
bool RegionFits(const uint8_t* data, uint32_t dataSize, uint32_t blockCount) {
    if (dataSize < kRegionHeaderBytes) {
        return false;
    }
    const uint32_t mapLength = Word(data + 12);
    const uint32_t needed = (blockCount + 3) / 4;
    return mapLength >= needed && mapLength <= dataSize - kRegionHeaderBytes;
}

void UnknownIndex() {
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unknown index extra data type\n", "QuarnVencExtraDataParsing",
                     __LINE__);
}

// An index record: false when it is refused.
bool TakeIndex(const uint8_t* data, uint32_t dataSize, VencSharedParam* p, VencFrameDecision* d) {
    if (dataSize < 4) {
        UnknownIndex();
        return false;
    }
    const uint32_t id = Word(data);
    if (id == QUARN_VENC_INDEX_CROP) {
        if (dataSize < kCropDataBytes) {
            UnknownIndex();
            return false;
        }
        for (int i = 0; i < 4; ++i) {
            d->cropRect[i] = Word(data + 16 + 4 * i);
        }
        return true;
    }
    if (id == QUARN_VENC_INDEX_ASPECT) {
        if (dataSize < kAspectDataBytes) {
            UnknownIndex();
            return false;
        }
        // With extradataIndexB not 1 the record still counts as good, but its ratio is ignored.
        // The flag is raised on a change against the ratio the decision already holds, so
        // repeating a ratio leaves vuiFlags alone.
        if (p->extradataIndexB == 1) {
            const uint32_t w = Word(data + 16);
            const uint32_t h = Word(data + 20);
            if (w != d->aspectRatio[0] || h != d->aspectRatio[1]) {
                p->vuiFlags |= 1u << 0;
            }
            d->aspectRatio[0] = w;
            d->aspectRatio[1] = h;
        }
        return true;
    }
    UnknownIndex();
    return false;
}

} // namespace

uint32_t QuarnVencParseExtradataArea(const uint8_t* area, uint32_t size, VencSharedParam* p,
                                     VencFrameDecision* d, uint32_t areaAddress) {
    if (area == nullptr) {
        return 0;
    }
    const uint32_t indexType =
        p->extradataTemplates[static_cast<uint32_t>(VencExtradataKind::InputType2)].type;
    const uint32_t valueType =
        p->extradataTemplates[static_cast<uint32_t>(VencExtradataKind::InputMeta)].type;
    uint32_t refused = 0;
    uint32_t at = 0;
    // The offset cannot pass size, because a record is stepped over only once it fits the rest, so
    // the unsigned difference does not wrap. With size 64 and a first record of 28, 36 bytes
    // remain and a following record of 40 ends the walk.
    while (size - at >= QUARN_VENC_EXTRADATA_MIN_RECORD) {
        const uint8_t* record = area + at;
        const uint32_t recordSize = Word(record);
        // A record smaller than the smallest one, not a multiple of four bytes, or passing the area ends
        // the walk: nothing behind it can be found.
        if (recordSize < QUARN_VENC_EXTRADATA_MIN_RECORD || recordSize % 4 != 0 || recordSize > size - at) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Bad extra data record size %d at %d\n",
                             "QuarnVencExtraDataParsing", __LINE__, static_cast<int>(recordSize),
                             static_cast<int>(at));
            ++refused;
            break;
        }
        const uint32_t type = Word(record + 12);
        uint32_t dataSize = Word(record + 16);
        // The end record is not counted as refused, but it has to pass the size checks above
        // first.
        if (type == kTypeEnd) {
            break;
        }
        // The data size never reaches beyond the record.
        if (dataSize > recordSize - QUARN_VENC_EXTRADATA_HEADER) {
            // The record's own size was good, so the walk can step to the next one.
            ++refused;
            at += recordSize;
            continue;
        }
        const uint8_t* data = record + QUARN_VENC_EXTRADATA_HEADER;
        const uint32_t dataAddress = areaAddress + at + QUARN_VENC_EXTRADATA_HEADER;
        if (type == indexType) {
            refused += TakeIndex(data, dataSize, p, d) ? 0 : 1;
        } else if (type == valueType) {
            // Unless extradataMetadata is 1 and a full word of data is present, the record's
            // presence alone gives 1.
            d->extradataValue = p->extradataMetadata == 1 && dataSize >= 4 ? Word(data) : 1;
        } else if (type == kTypeAux) {
            d->extradataPointers[0] = dataAddress;
            // The bit is added to header_flags, while QuarnVencDecideFrameType assigns the field
            // whole, so a parse made before that call would lose it.
            if (p->extradataAux != 0) {
                d->header_flags |= QUARN_VENC_HDR_SEI;
            }
        } else if (type == kTypeStats) {
            d->extradataPointers[1] = dataAddress;
        } else if (type == kTypeFrameQp) {
            d->extradataPointers[2] = dataAddress;
        } else if (type == kTypeRegion) {
            if (RegionFits(data, dataSize, p->blockCount)) {
                d->regionRecord = dataAddress;
            } else {
                ++refused;
            }
        } else {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported extra data type\n",
                             "QuarnVencExtraDataParsing", __LINE__);
            ++refused;
        }
        at += recordSize;
    }
    return refused;
}

uint32_t QuarnVencExtraDataParsing(const VencInputFrame* input, VencSharedParam* p, VencFrameDecision* d) {
    const uint32_t address = input->extradataAddr;
    const uint32_t size = p->inputExtradataSize;
    // A zero address or size means there is no extra data and gives 0; a misaligned address counts
    // as one refused record.
    if (address == 0 || size == 0 || address % 4 != 0) {
        return address != 0 && size != 0 ? 1 : 0;
    }
    QuarnCache_InvalidateRange(address, size);
    return QuarnVencParseExtradataArea(hal_fw_ptr_as<const uint8_t>(address), size, p, d, address);
}

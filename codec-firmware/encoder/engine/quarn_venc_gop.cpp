/*
 * Rebuilds the motion-estimation context from the parameter block, so that nothing of an earlier
 * run is left in the state it resets. The GOP type selects two parallel tables, pocOffset and
 * inputIndex, which give for each coding position the picture's place in display order and the
 * pending input to take. Order matters: linear tables come first and a structure overwrites its
 * own positions, hybrid mode then replaces the length, and the cap to the table size follows. The
 * P search window is computed only after the default centre is settled.
 */
#include "quarn_venc_gop.h"

#include <cstring>

#include "quarn_venc_mappings.h"

namespace {

constexpr uint32_t kLayerChangeBit = 1u << 8;

// Only the first length entries of both arrays are copied; a shorter structure leaves its tail at
// zero.
struct GopTable {
    uint8_t type;
    uint8_t length;
    uint8_t layers;
    uint8_t pocOffset[8];
    uint8_t inputIndex[8];
};

// The hierarchical structures: per position in coding order, the POC offset within the GOP and the index
// of the pending input to take (counted in the pending list as it stands when the position is coded).
constexpr GopTable kHierarchical8{8, 8, 4, {8, 4, 2, 1, 3, 6, 5, 7}, {7, 3, 1, 0, 0, 1, 0, 0}};
// With inputs 1 2 3 4 pending, index 3 takes 4, index 1 then takes 2 from 1 2 3, and two zeros
// take 1 and 3, matching offsets 4, 2, 1, 3.
constexpr GopTable kHierarchical4{15, 4, 3, {4, 2, 1, 3}, {3, 1, 0, 0}};

void SetLinear(VencMeContext* me) {
    for (uint32_t i = 0; i < QUARN_VENC_GOP_POSITIONS; ++i) {
        me->pocOffset[i] = static_cast<uint8_t>(i + 1);
        me->inputIndex[i] = 0;
    }
}

// Starting from the linear tables keeps the positions beyond the structure's length defined.
void SetTable(VencMeContext* me, const GopTable& t) {
    SetLinear(me);
    std::memcpy(me->pocOffset, t.pocOffset, t.length);
    std::memcpy(me->inputIndex, t.inputIndex, t.length);
    me->gopLength = t.length;
    me->layers = t.layers;
}

// Reads the low 16 bits as two's complement, so 0xFFFB becomes -5; higher bits are dropped.
int32_t Signed16(uint32_t value) {
    return static_cast<int16_t>(static_cast<uint16_t>(value));
}

// A search window of R - x blocks, at least 1.
uint32_t Window(uint32_t blocks, uint32_t less) {
    const uint32_t w = blocks - less;
    return w <= 1 ? 1 : w;
}

} // namespace

void QuarnVencMeRestart(const VencSharedParam* p, const VencRunConfig* run, VencMeContext* me) {
    me->pipelineExtraCopy = p->pipelineExtra;
    me->paramByte = p->sub_gop_size;
    std::memset(me->requests, 0, sizeof(me->requests));
    me->gopVariant = p->gopVariant;
    me->shortGopActive = me->shortGopLength = me->shortGopRemaining = 0;
    me->idrPending = 0;
    me->codec = p->codec;
    me->layering = p->layerStructure;
    me->qpI = Signed16(p->initQpI);
    me->qpP = Signed16(p->initQpP);
    me->qpB = Signed16(p->initQpB);
    // Capped to the array size, because loops over the DPB entries run up to this count.
    me->entryCount = p->reconCount < QUARN_VENC_DPB_ENTRIES ? p->reconCount : QUARN_VENC_DPB_ENTRIES;
    // A power of two from 16 upwards, which lets the reference code wrap frame numbers with a mask
    // of this value minus 1.
    me->maxFrameNumber = 1u << (p->log2MaxFrameNumMinus4 + 4);
    me->layers = run != nullptr && (run->runChangeMask & kLayerChangeBit) != 0
                     ? static_cast<uint8_t>(run->runHierPLayers + 1)
                     : p->temporalLayers;
    // A GOP length of 1 overrides the configured code; type 12 falls to the default case below.
    me->gopType = p->gopLength == 1 ? 12 : p->gopCode;
    SetLinear(me);
    switch (me->gopType) {
    case 8:
        SetTable(me, kHierarchical8);
        break;
    case 15:
        SetTable(me, kHierarchical4);
        break;
    case 16: {
        // One position is kept for the frame coded first. Three B frames give offsets 4, 1, 2, 3
        // and indexes 3, 0, 0, 0: the last input goes first, the others follow in display order.
        const uint32_t l =
            p->bFrames < QUARN_VENC_GOP_POSITIONS - 1 ? p->bFrames : QUARN_VENC_GOP_POSITIONS - 1;
        me->gopLength = l + 1;
        me->layers = 2;
        me->pocOffset[0] = static_cast<uint8_t>(l + 1);
        me->inputIndex[0] = static_cast<uint8_t>(l);
        for (uint32_t i = 1; i <= l; ++i) {
            me->pocOffset[i] = static_cast<uint8_t>(i);
        }
        break;
    }
    // Three entries are set although the length is 2: index 1 passes over one pending input, and
    // the third entry goes back for it at offset 1.
    case 17: {
        constexpr uint8_t offsets[3] = {1, 2, 1};
        constexpr uint8_t indexes[3] = {0, 1, 0};
        std::memcpy(me->pocOffset, offsets, sizeof(offsets));
        std::memcpy(me->inputIndex, indexes, sizeof(indexes));
        me->gopLength = 2;
        me->numB = 1;
        break;
    }
    case 2:
        me->gopLength = p->bFrames + 1;
        break;
    // The length doubles with each layer: 3 layers give 4 frames. Zero layers must not reach the
    // shift.
    case 11:
        me->gopLength = me->layers != 0 ? 1u << (me->layers - 1) : 1;
        break;
    default:
        me->gopLength = 1;
        break;
    }
    // Only the length changes here; the coding-order tables stay as the switch left them.
    if (p->hybridEnable != 0) {
        me->gopLength = p->sub_gop_size;
    }
    if (me->gopLength > QUARN_VENC_GOP_POSITIONS) {
        me->gopLength = QUARN_VENC_GOP_POSITIONS;
    }
    // Search-centre defaults and windows.
    int32_t h = 0;
    int32_t v = 0;
    if (p->tuning != nullptr) {
        h = Signed16(static_cast<uint16_t>(p->tuning->reg142cX));
        v = Signed16(static_cast<uint16_t>(p->tuning->reg142cY));
    }
    const uint32_t r = p->mbWide;
    const uint32_t k = p->mode2D == 1 ? 5 : 4;
    const uint32_t absH = static_cast<uint32_t>(h < 0 ? -h : h);
    // A centre exactly this far out would leave a P window of 0 blocks, so it is dropped. With r
    // 120, k 4 and h -116, h becomes 0 and the window 116.
    if (absH == r - k) {
        h = 0;
    }
    me->defaultCentre[0] = h;
    me->defaultCentre[1] = v;
    me->pWindow = Window(r, static_cast<uint32_t>(h < 0 ? -h : h) + k);
    me->bWindow = Window(r, k);
    me->bSearchRangeX = p->bSearchRangeX;
    me->bSearchRangeY = p->bSearchRangeY;
    // Counters, the LTR table and the statistics start again.
    me->idrPeriod = run != nullptr ? run->runIdrPeriod : 0;
    me->frameCounter = me->iFrameCount = me->gopPosition = 0;
    me->gopPocBase = me->nextPoc = me->lastIPoc = 0;
    // POC 0 is a real picture, so an empty slot is marked with -1.
    for (int32_t& poc : me->ltrPoc) {
        poc = -1;
    }
    me->ltrMode = p->ltrMode;
    me->ltrSlotCount = p->ltrCount;
    me->markCurrent = me->markSlot = me->ltrUseActive = me->ltrUseChosen = 0;
    me->autoMarkState = me->autoMarkArmed = me->ltrAux = 0;
    me->mvHorSum = me->mvVerSum = 0;
    me->mvAbsSum = 0;
    me->interBlocks = me->skipCount = me->consecutiveB = 0;
    std::memset(me->histogram, 0, sizeof(me->histogram));
    // Both centres restart at zero, not at the default centre computed above.
    me->currentCentre[0] = me->currentCentre[1] = me->previousCentre[0] = me->previousCentre[1] = 0;
    me->layerChangePending = 0;
    std::memset(me->restartWords, 0, sizeof(me->restartWords));
    for (VencMeCompanion& c : me->companions) {
        c.key = c.words[0] = c.words[1] = 0;
    }
}

// The Reorder entry a stage writes for a finished frame (or image partition): the task's head, the
// stream's length and place, the slices of the slice-size table without the headers in front of them,
// and the VP8 frame header. Written by the VPPSG when it produces the stream, else by the VSPAP.
#pragma once

#include <cstdint>

#include "quarn_venc_records.h"

struct QuarnVencSession;

struct VencReorderSource {
    const VencTaskHead* head;
    uint32_t finalFlag;
    uint32_t filledLen; // 0 for a dropped frame
    uint32_t vp8Bits[3];
    uint32_t bitstreamAddr;
    uint32_t outExtradataAddr;
    uint32_t inExtradataAddr;
    uint32_t status;
    uint32_t partitionIndex;
    uint32_t frameQpWord;
    uint32_t sliceSizeTable; // {size, offset} per slice
    uint32_t sliceCount;
    uint32_t seiLen;
    uint32_t prefixLen;
    uint32_t audPsLen;
    uint32_t vp8HeaderBuf;
    bool clearExtradata; // the extradata area's first word is cleared
};

// Fills the next element of the Reorder queue and commits it. The queue has an element more than the
// session has output buffers and every entry holds one: a full queue is impossible (fatal).
void QuarnVencCommitReorderEntry(QuarnVencSession* session, const VencReorderSource& source);

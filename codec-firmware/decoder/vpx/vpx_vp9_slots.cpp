/*
 * Keeps the VP9 reference slots and the counts that hold their frame records and output buffers
 * alive. When a frame is queued its record enters the flagged slots, and the replaced handles move
 * to its release list with their counts. Giving up a record's last count returns its output buffer
 * first. Handle and address of a slot must change together, since lookups use either.
 */
#include "vpx_vp9_slots.h"

#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "vpx_vp9_slots";

// The counts move with the handles, so nothing is added or released here; empty slots leave null
// entries in the release list.
void MoveSlotsTo(VpxDecoder* d, VpxFrameInfo* f) {
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        f->release[i] = d->vp9Slots.handle[i];
        d->vp9Slots.handle[i] = nullptr;
        d->vp9Slots.frame[i] = 0;
    }
}

// The last count of a record is going: its output buffer goes back (to the host, or to the pool when the
// host does not take the primary output) and the record forgets it.
void ReleaseRefBufferByOne(VpxDecoder* d, VbufHandle* handle) {
    uint32_t data = 0;
    VBUF_GetData(handle, &data);
    VpxFrameInfo* record = vpxDec_FrameAt(data);
    if (record->output == nullptr) {
        return;
    }
    QuarnVideoDecoder* base = d->base;
    const uint32_t address = record->output->data;
    const uint32_t left = vDec_ReleaseOutputBuffer(base, record->output);
    // With the primary output on, the record's count must have been the last one; anything left is
    // fatal.
    if (base->primaryOutputEnabled != 0 && left != 0) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VBUF_ReleaseAndDetachBuf returned non-zero ref cnt",
                         __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "num buffers %d  buffer 0x%x\n", static_cast<int>(base->outputsHeld),
                     static_cast<unsigned>(address));
    record->output = nullptr;
}

} // namespace

void vpxDecVP9RefreshRefs(VpxDecoder* d, VpxFrameInfo* f) {
    if (f->eosType != kVpxNoEos) {
        MoveSlotsTo(d, f);
        return;
    }
    if (f->headerError != 0) {
        return;
    }
    const uint32_t flags = f->vp9.refreshFrameFlags;
    if (flags == 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "VP9D:No references to be refreshed");
        return;
    }
    const uint32_t self = vpxDec_FrameAddress(f);
    uint32_t next = 0;
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        if ((flags & (1u << i)) == 0) {
            continue;
        }
        // Entries are packed: flags 0x05 put the old slot 0 in release[0] and the old slot 2 in
        // release[1].
        f->release[next++] = d->vp9Slots.handle[i];
        (void)VBUF_AddRef(f->self);
        d->vp9Slots.handle[i] = f->self;
        d->vp9Slots.frame[i] = self;
        f->isReference = 1;
    }
}

void vpxDecTakeRefSlots(VpxDecoder* d, VpxFrameInfo* marker) {
    MoveSlotsTo(d, marker);
}

void vpxDecAddRefFrmBuf(VpxFrameInfo* f) {
    if (f->eosType == kVpxNoEos && f->isReference != 0 && f->output != nullptr) {
        (void)VBUF_AddRef(f->output);
    }
}

void vpxDec_ReleaseVp9Reference(VpxDecoder* d, VbufHandle* handle) {
    QUARN_ASSERT(handle != nullptr, kSource);
    // Checked before the release, while the record can still be read to find its output buffer.
    if (VBUF_GetRefCount(handle) == 1) {
        ReleaseRefBufferByOne(d, handle);
    }
    (void)VBUF_Release(handle);
}

void vpxDec_ReleaseVp9Slots(VpxDecoder* d) {
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        if (VbufHandle* handle = d->vp9Slots.handle[i]) {
            // Emptied before the count is given up, so the slot does not name a record that may be
            // gone.
            d->vp9Slots.handle[i] = nullptr;
            d->vp9Slots.frame[i] = 0;
            vpxDec_ReleaseVp9Reference(d, handle);
        }
    }
}

void vpxDec_ForgetReferenceOutputs(VpxDecoder* d) {
    for (uint32_t address : d->vp9Slots.frame) {
        if (address != 0) {
            VpxFrameInfo* record = vpxDec_FrameAt(address);
            record->output = nullptr;
            record->lumaAddress = 0;
            record->chromaAddress = 0;
        }
    }
}

bool vpxDec_Vp9ReferencesHavePixels(const VpxFrameInfo* f) {
    for (uint32_t address : f->refFrame) {
        const VpxFrameInfo* ref = vpxDec_FrameAt(address);
        // A self-reference marks a missing frame, so it does not count as having pixels.
        if (ref != f && ref->output != nullptr && ref->lumaAddress != 0) {
            return true;
        }
    }
    return false;
}

/*
 * Works out how the reference slots change after a frame, using plain pointer values and touching
 * no counts. For VP8, the engine's flags first become one code per slot, and vpxDec_Vp8UpdateSlots
 * then applies the codes to a copy of the slots. For VP9, the refresh mask is applied to the slots
 * in place, and a separate lookup picks the slot for each reference. Replaced handles go into a
 * release list, one entry per slot, so a handle that sat in two slots can appear twice.
 */
#include "vpx_refs.h"

namespace {

constexpr uint32_t kTakeLast = 0;
constexpr uint32_t kTakeGolden = 1;
constexpr uint32_t kTakeAltRef = 2;
constexpr uint32_t kTakeFrame = 3;

// Moves `source` into a slot unless it already holds it; the old holder is given up.
void Take(const void*& slot, const void*& release, const void* source) {
    // A slot that already holds the source gains no count, so nothing may be listed for release
    // either.
    if (slot != source) {
        release = slot;
        slot = source;
    }
}

} // namespace

Vp8UpdateCodes vpxDec_Vp8UpdateCodes(const Vp8RefreshFlags& flags, bool keyFrame, bool* unknownGolden,
                                     bool* unknownAltRef) {
    *unknownGolden = false;
    *unknownAltRef = false;
    Vp8UpdateCodes codes{kTakeFrame, kTakeFrame, kTakeFrame};
    codes.last = flags.refreshLast != 0 ? kTakeFrame : kTakeLast;
    // A key frame goes into golden and altref whatever the copy flags say, and the unknown-code
    // reports stay false. Last still follows its own refresh flag.
    if (keyFrame) {
        return codes;
    }
    // Indexed by the copy code. For example copyToGolden 2 gives kTakeAltRef, while 0 names the
    // slot itself and so changes nothing.
    static constexpr uint32_t kGoldenFrom[3] = {kTakeGolden, kTakeLast, kTakeAltRef};
    static constexpr uint32_t kAltRefFrom[3] = {kTakeAltRef, kTakeLast, kTakeGolden};
    if (flags.refreshGolden != 0) {
        codes.golden = kTakeFrame;
    } else if (flags.copyToGolden < 3) {
        codes.golden = kGoldenFrom[flags.copyToGolden];
    } else {
        *unknownGolden = true;
        codes.golden = kTakeGolden;
    }
    if (flags.refreshAltRef != 0) {
        codes.altref = kTakeFrame;
    } else if (flags.copyToAltRef < 3) {
        codes.altref = kAltRefFrom[flags.copyToAltRef];
    } else {
        *unknownAltRef = true;
        codes.altref = kTakeAltRef;
    }
    return codes;
}

Vp8SlotUpdate vpxDec_Vp8UpdateSlots(const Vp8Slots& before, const Vp8UpdateCodes& codes, const void* frame) {
    Vp8SlotUpdate update{before, {nullptr, nullptr, nullptr}, false};
    Vp8Slots& s = update.slots;
    // Kept because s.last may be overwritten next; a copy from last means the frame before this
    // one.
    const void* previousLast = before.last;
    if (codes.last == kTakeFrame) {
        update.release[0] = previousLast;
        s.last = frame;
        update.reference = true;
    }
    switch (codes.altref) {
    case kTakeLast:
        Take(s.altref, update.release[2], previousLast);
        break;
    case kTakeGolden:
        Take(s.altref, update.release[2], s.golden);
        break;
    case kTakeFrame:
        update.release[2] = s.altref;
        s.altref = frame;
        update.reference = true;
        break;
    default:
        break;
    }
    switch (codes.golden) {
    case kTakeLast:
        Take(s.golden, update.release[1], previousLast);
        break;
    case kTakeAltRef:
        // Reads the altref just updated. With golden B and altref C and both codes asking for the
        // other, altref becomes B and C is released; golden then finds B, which it already holds,
        // and stays.
        Take(s.golden, update.release[1], s.altref);
        break;
    case kTakeFrame:
        update.release[1] = s.golden;
        s.golden = frame;
        update.reference = true;
        break;
    default:
        break;
    }
    return update;
}

uint32_t vpxDec_Vp9RefreshSlots(const void* (&slots)[VPX_VP9_SLOTS], uint32_t refreshFrameFlags,
                                const void* frame, const void* (&release)[VPX_VP9_SLOTS]) {
    uint32_t released = 0;
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        release[i] = nullptr;
    }
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        if ((refreshFrameFlags & (1u << i)) != 0) {
            // With flags 0x05, the old slots 0 and 2 go to release[0] and release[1], and 2 is
            // returned.
            release[released++] = slots[i];
            slots[i] = frame;
        }
    }
    return released;
}

int32_t vpxDec_Vp9ChooseReference(const void* const (&slots)[VPX_VP9_SLOTS], const uint32_t (&refFrameIdx)[3],
                                  Vp9Reference which) {
    // With indexes {3, 5, 6} and slot 3 empty, LAST falls to slot 5 if that is filled, then to
    // slot 6.
    for (uint32_t r = which; r < 3; ++r) {
        const uint32_t slot = refFrameIdx[r] & 7u;
        if (slots[slot] != nullptr) {
            return static_cast<int32_t>(slot);
        }
        if (which == kVp9AltRef) {
            break;
        }
    }
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        if (slots[i] != nullptr) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

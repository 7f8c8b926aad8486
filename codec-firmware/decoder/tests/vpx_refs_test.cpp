// The VP8 and VP9 reference slots: the VP8 update codes from the stream engine's flags and the moves they
// make, the VP9 refresh with its release list, and the VP9 choice of references among the slots.
#include <gtest/gtest.h>

#include "vpx_refs.h"

namespace {

// Stand-ins for frame handles.
const char kHandles[4] = {};
const void* const L = &kHandles[0]; // the old last, golden and altref
const void* const G = &kHandles[1];
const void* const A = &kHandles[2];
const void* const F = &kHandles[3]; // the frame decoded

Vp8SlotUpdate Vp8Frame(const Vp8RefreshFlags& flags, bool key = false) {
    bool unknownGolden = false;
    bool unknownAltRef = false;
    const Vp8UpdateCodes codes = vpxDec_Vp8UpdateCodes(flags, key, &unknownGolden, &unknownAltRef);
    return vpxDec_Vp8UpdateSlots(Vp8Slots{L, G, A}, codes, F);
}

TEST(VpxRefs, Vp8MovesOfTheRefreshAndCopyFlags) {
    struct Case {
        const char* what;
        Vp8RefreshFlags flags;
        bool key;
        Vp8Slots after;
        const void* release[3];
    };
    const Case cases[] = {
        {"key frame refreshes all three", {1, 1, 1, 0, 0}, true, {F, F, F}, {L, G, A}},
        // Golden takes the last frame from before this frame, last takes this frame.
        {"copy last to golden with a new last", {1, 0, 0, 1, 0}, false, {F, L, A}, {L, G, nullptr}},
        // Altref takes the old golden, then golden the new altref: both the old golden.
        {"copy golden to altref and altref to golden",
         {0, 0, 0, 2, 2},
         false,
         {L, G, G},
         {nullptr, nullptr, A}},
        {"copy last to altref", {0, 0, 0, 0, 1}, false, {L, G, L}, {nullptr, nullptr, A}},
        {"refresh golden only", {0, 1, 0, 0, 0}, false, {L, F, A}, {nullptr, G, nullptr}},
        {"nothing refreshed", {0, 0, 0, 0, 0}, false, {L, G, A}, {nullptr, nullptr, nullptr}},
    };
    for (const Case& c : cases) {
        const Vp8SlotUpdate update = Vp8Frame(c.flags, c.key);
        EXPECT_EQ(update.slots.last, c.after.last) << c.what;
        EXPECT_EQ(update.slots.golden, c.after.golden) << c.what;
        EXPECT_EQ(update.slots.altref, c.after.altref) << c.what;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(update.release[i], c.release[i]) << c.what << ", release entry " << i;
        }
        EXPECT_EQ(update.reference, c.after.last == F || c.after.golden == F || c.after.altref == F)
            << c.what;
    }
}

TEST(VpxRefs, Vp8UnknownCopyCodesLeaveTheReference) {
    bool unknownGolden = false;
    bool unknownAltRef = false;
    const Vp8UpdateCodes codes =
        vpxDec_Vp8UpdateCodes({0, 0, 0, 3, 3}, false, &unknownGolden, &unknownAltRef);
    EXPECT_TRUE(unknownGolden);
    EXPECT_TRUE(unknownAltRef);
    EXPECT_EQ(codes.golden, 1u);
    EXPECT_EQ(codes.altref, 2u);
}

TEST(VpxRefs, Vp9RefreshPutsTheOldSlotsInTheReleaseList) {
    const int frames[8] = {};
    const void* slots[VPX_VP9_SLOTS];
    for (uint32_t i = 0; i < VPX_VP9_SLOTS; ++i) {
        slots[i] = &frames[i];
    }
    const void* release[VPX_VP9_SLOTS];
    EXPECT_EQ(vpxDec_Vp9RefreshSlots(slots, 0x05, F, release), 2u);
    EXPECT_EQ(release[0], &frames[0]);
    EXPECT_EQ(release[1], &frames[2]);
    EXPECT_EQ(release[2], nullptr);
    EXPECT_EQ(slots[0], F);
    EXPECT_EQ(slots[1], &frames[1]);
    EXPECT_EQ(slots[2], F);
    EXPECT_EQ(vpxDec_Vp9RefreshSlots(slots, 0xFF, F, release), 8u);
    EXPECT_EQ(vpxDec_Vp9RefreshSlots(slots, 0, L, release), 0u);
}

TEST(VpxRefs, Vp9ReferenceChoiceFallsBackInItsOrder) {
    const void* empty[VPX_VP9_SLOTS] = {};
    const uint32_t idx[3] = {0, 1, 2};
    for (Vp9Reference r : {kVp9Last, kVp9Golden, kVp9AltRef}) {
        EXPECT_EQ(vpxDec_Vp9ChooseReference(empty, idx, r), -1); // the frame stands in for itself
    }
    const void* some[VPX_VP9_SLOTS] = {nullptr, nullptr, A, nullptr, nullptr, G, nullptr, nullptr};
    const uint32_t named[3] = {1, 3, 2}; // LAST and GOLDEN name empty slots, ALTREF slot 2
    EXPECT_EQ(vpxDec_Vp9ChooseReference(some, named, kVp9Last), 2);   // through the ALTREF index
    EXPECT_EQ(vpxDec_Vp9ChooseReference(some, named, kVp9Golden), 2); // the same
    EXPECT_EQ(vpxDec_Vp9ChooseReference(some, named, kVp9AltRef), 2);
    const uint32_t lastOnly[3] = {5, 4, 4};
    EXPECT_EQ(vpxDec_Vp9ChooseReference(some, lastOnly, kVp9Last), 5);
    EXPECT_EQ(vpxDec_Vp9ChooseReference(some, lastOnly, kVp9Golden), 2); // first non-empty slot
    EXPECT_EQ(vpxDec_Vp9ChooseReference(some, lastOnly, kVp9AltRef), 2);
}

} // namespace

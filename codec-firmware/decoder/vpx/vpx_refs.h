// Which frames the VP8 and VP9 reference slots hold after a frame, and which references a VP9 frame uses.
// A slot holds a frame's counted handle (null when empty); these functions decide the moves and which old
// handles each frame gives up (its release list), and the session adds and drops the references.
#pragma once

#include <cstdint>

// VP8: last, golden and altref.
struct Vp8Slots {
    const void* last;
    const void* golden;
    const void* altref;
};

// The refresh and copy flags the stream engine reports after a VP8 frame.
struct Vp8RefreshFlags {
    uint32_t refreshLast;
    uint32_t refreshGolden;
    uint32_t refreshAltRef;
    uint32_t copyToGolden; // copy_buffer_to_gf: 0 none, 1 last, 2 altref
    uint32_t copyToAltRef; // copy_buffer_to_arf: 0 none, 1 last, 2 golden
};

// Per reference: 0 take the previous last frame, 1 take golden, 2 take altref, 3 take this frame. A code
// naming the reference itself leaves it as it is.
struct Vp8UpdateCodes {
    uint32_t last;
    uint32_t golden;
    uint32_t altref;
};
// The codes of a frame; an unknown copy code (3) leaves that reference as it is and is reported.
Vp8UpdateCodes vpxDec_Vp8UpdateCodes(const Vp8RefreshFlags& flags, bool keyFrame, bool* unknownGolden,
                                     bool* unknownAltRef);

struct Vp8SlotUpdate {
    Vp8Slots slots;
    const void* release[3]; // the old last, golden and altref that were replaced
    bool reference;         // the frame went into a slot
};
// The slots after a frame: last first, then altref (from the slots before the frame), then golden (which
// may take the new altref).
Vp8SlotUpdate vpxDec_Vp8UpdateSlots(const Vp8Slots& before, const Vp8UpdateCodes& codes, const void* frame);

inline constexpr uint32_t VPX_VP9_SLOTS = 8;

// VP9: every slot whose bit of refresh_frame_flags is set takes the frame, lowest first; the old handles go
// to release in that order. Returns how many were released (empty slots give null entries).
uint32_t vpxDec_Vp9RefreshSlots(const void* (&slots)[VPX_VP9_SLOTS], uint32_t refreshFrameFlags,
                                const void* frame, const void* (&release)[VPX_VP9_SLOTS]);

enum Vp9Reference : uint32_t { kVp9Last = 0, kVp9Golden = 1, kVp9AltRef = 2 };
// The slot a VP9 inter frame uses for a reference: LAST the first non-empty of the slots its LAST, GOLDEN
// and ALTREF indexes name, GOLDEN of the GOLDEN and ALTREF ones, ALTREF its own; then the first non-empty
// slot. -1 when every slot is empty (the frame stands in for itself).
int32_t vpxDec_Vp9ChooseReference(const void* const (&slots)[VPX_VP9_SLOTS], const uint32_t (&refFrameIdx)[3],
                                  Vp9Reference which);

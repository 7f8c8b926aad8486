// The making and unmaking of a firmware-parsed H.26x session object that both codec front ends do alike:
// the heap object itself, the settings every session starts with, the control block with the codec's five
// step entry points, the message scratch areas, the persist1 buffer's slice-memory pool, and the first
// half of Destroy and Abort (the command carried through the steps before the codec frees its session).
#pragma once

#include <cstdint>

#include "h26x_dec.h"
#include "quarn_rrtask.h"

// A zeroed session object of size bytes from the aligned heap: nullptr (logged under caller's name) when
// the heap has no room.
[[nodiscard]] void* vDec_AllocSessionObject(uint32_t size, const char* caller);
// The last of a session's teardown: the pipeline block's pools destroyed, the slot off its round-robin
// group and the object's memory given back.
void vDec_FreeSessionObject(void* object, H26xDecSession* session, H26xDecPipeline* pipeline);

// The settings a new session of either codec starts with; what a codec sets beyond them it sets itself.
struct H26xSessionDefaults {
    uint32_t priorityGroup;
    uint32_t concealColour;
    uint32_t hwPicCount;
    uint32_t hwPicSize;
    uint32_t sliceMemorySize;
};
void vDec_InitSessionDefaults(H26xDecSession* session, uint32_t slot, uint32_t sessionId,
                              const H26xSessionDefaults& defaults);

// The codec's step entry points, in H26xStep order.
using H26xStepEntries = QuarnStepFunction[kStepCount];
// The control block of a new session in the loaded state: its owner, the step closures, the host driver
// and the acknowledgement signal of the session's slot.
void vDec_InitSessionControl(H26xDecControl* control, void* owner, uint32_t slot,
                             const H26xStepEntries& steps);

// The message scratch buffer with its four 256-byte views behind the first area: false when the heap has
// no room for it.
[[nodiscard]] bool vDec_CreateMessageScratch(H26xDecPipeline* pipeline);

// The persist1 buffer the host set, 256-byte aligned, becomes the slice-memory pool's buffers buffers of
// bufferSize bytes (the codec carves carved bytes of the session's slice memory in all): its start in
// *aligned, or HFI_ERR_SESSION_INSUFFICIENT_RESOURCES (nothing attached) when what the alignment leaves
// cannot hold the session's slice memory or that cannot hold what the codec carves.
uint32_t vDec_AttachSliceMemoryPool(const H26xDecSession* session, H26xDecPipeline* pipeline,
                                    uint32_t address, uint32_t size, uint32_t buffers, uint32_t bufferSize,
                                    uint32_t carved, uint32_t* aligned);

// Destroy's share before the codec frees its session: false (logged) unless the session is loaded;
// otherwise the destroy command has gone through every step.
[[nodiscard]] bool vDec_CarryDestroy(H26xDecControl* control, const H26xDecSession* session);
// Abort's share before the codec frees its session: the abort command carried through every step.
void vDec_CarryAbort(H26xDecControl* control);

// The parts every H.26x session front end makes and frees alike, and the codec-independent share of its
// flushes.
#pragma once

#include <cstdint>

#include "h26x_dec.h"

// The chunk rings, task queues, mutex and message buffer in their creation order: nullptr, or the failure
// text of the part that could not be made. Freed, with the message scratch, by vDec_FreePipelineParts; the
// pools of the pipeline block by vDec_DestroyPipelinePools.
[[nodiscard]] const char* vDec_CreatePipelineParts(H26xDecPipeline* pipeline);
void vDec_FreePipelineParts(H26xDecPipeline* pipeline);
void vDec_DestroyPipelinePools(H26xDecPipeline* pipeline);
// Heap memory cleared to zero (nullptr when the heap has none), and its release when it was made.
[[nodiscard]] void* vDec_ZeroedOrNull(uint32_t size);
void vDec_FreeIfSet(void* memory);

// Every output buffer of the output queues (the second only while the second output is in use) back to the
// host without a picture.
void vDec_ReturnOutputQueues(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline);
// The codec-independent part of a flush of everything: rings rewound, queue cursors and the hardware record
// pool reset, every queued input back with its input-done message, every output buffer back, the counters
// and the step states at their start.
void vDec_FlushPipeline(H26xDecControl* control, H26xDecSession* session, H26xDecPipeline* pipeline);

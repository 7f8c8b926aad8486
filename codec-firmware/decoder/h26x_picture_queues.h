// How a picture record of either H.26x codec moves through the pipeline's queues: taken from the hardware
// record pool by the forward path, put on the driver queue, peeked at by the stream and pixel stages, handed
// by a pixel stage to its backward queue, and taken back in picture-number order by the backward path;
// between the forward path and the engines, the driver queue's co-located and output stages, at which the
// forward path gives each picture its buffers.
// Queues hold records as firmware addresses; a codec's record type begins its own way, so the backward path
// asks the codec for a record's picture number.
#pragma once

#include <cstdint>

#include "h26x_dec.h"

// A zeroed record of recordSize bytes from the hardware record pool, its pool handle in *handle: nullptr
// (logged) while every record is taken.
[[nodiscard]] void* vDec_NewPictureRecord(H26xDecPipeline* pipeline, uint32_t recordSize,
                                          VbufHandle** handle);
// A finished picture record onto the driver queue, and the next picture number; a full queue is an internal
// fault (fatal, under source).
void vDec_QueuePicture(H26xDecControl* control, H26xDecPipeline* pipeline, const void* picture,
                       const char* source);

// The stream stage's next record: false (logged) when the driver queue holds none for it.
[[nodiscard]] bool vDec_PeekStreamPicture(const TaskQ* driverQueue, uint32_t* record);
// The next record at core k's pixel cursor: false (logged) when none.
[[nodiscard]] bool vDec_PeekPixelPicture(const TaskQ* driverQueue, uint32_t k, uint32_t* record);
// A record core k's pixel engine is done with onto that core's backward queue (a full one is an internal
// fault: fatal, under source), the pixel cursor past it and the backward path woken.
void vDec_PassToBackward(H26xDecControl* control, H26xDecPipeline* pipeline, uint32_t k, uint32_t record,
                         const char* source);

// The picture number of a queued record.
using H26xPictureNumber = uint32_t (*)(uint32_t record);
// The backward path's next picture, the one after the last done, from whichever core's backward queue has it
// at its head: taken off that queue into *record, or false (logged) when neither has it yet.
[[nodiscard]] bool vDec_TakeNextBackward(const H26xDecControl* control, H26xDecPipeline* pipeline,
                                         H26xPictureNumber numberOf, uint32_t* record);

// The serving of the picture at a driver-queue stage (the session is the codec session object): false when
// the picture must wait for a buffer, and the stage with it.
using H26xServePicture = bool (*)(void* session, uint32_t record);
// The pictures at the driver queue's co-located stage, served in order until one must wait: whether any
// advanced.
bool vDec_ServeColocStage(H26xDecControl* control, H26xDecPipeline* pipeline, H26xServePicture serve);
// The same at the output stage; each picture served is the last to have its output buffers (picLastYuv).
bool vDec_ServeOutputStage(H26xDecControl* control, H26xDecPipeline* pipeline, H26xServePicture serve,
                           H26xPictureNumber numberOf);

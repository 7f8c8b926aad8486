// The Worker's preparation of one input frame: the frame-type decision takes the next picture to code out
// of the pending inputs, the reference layer sets up its references, the frame's extra data and its crop
// and scale are read, and the frame task is filled into the Worker's queue to the VPPSG.
//
// Two kinds of outside input are checked here: extra-data records that break the record rules are left
// out (the frame is coded without them and the host is told with a session event), and a frame whose crop
// cannot be scaled to the coded size is refused: its input goes back with 0x1002 and no task is queued.
#pragma once

#include <cstdint>

struct QuarnVencSession;

// What the preparation came to.
enum class VencFramePrepared : uint8_t {
    Wait,    // no picture to code yet
    Queued,  // the task is in the Worker's queue (not committed yet)
    Refused, // the frame's input goes back to the host with `status`
};

struct VencWorkerFrameOutcome {
    VencFramePrepared result;
    uint32_t refusedRecords; // extra-data records left out
    uint32_t status;
};

// Prepares the next frame without telling the host anything.
VencWorkerFrameOutcome QuarnVencWorkerPrepareFrame(QuarnVencSession* session);
// The Worker's per-frame entry: 1 when there is no input frame yet (the Worker waits) or the frame was
// refused, 0 when the task is prepared (sub-state 3).
uint32_t QuarnVencWorkerEncodeFrame(QuarnVencSession* session);
// Commits the prepared task to the VPPSG's queue (sub-state 3): the task takes the input (the descriptor
// is cleared), the VPPSG is signalled, and the Worker goes on with the second frame of a pair or waits
// for feedback. 1 in every case the step is done or waits.
uint32_t encWorkerAcquireBuffers(QuarnVencSession* session);

// The picture work of the H.265 forward path (a session's tasks, slice commands and weight tables).
#pragma once

#include "h265_dec_session.h"

// A new task for the picture whose first slice segment the walk just parsed: false when no hardware
// record is free (the forward path waits).
bool h265DecNewTask(H265DecSession* session);
// The session's end-of-stream record as a marker task (end of stream, sequence change) with the DPB's
// output list attached to it.
H265PicTask* h265DecMarkerTask(H265DecSession* session, uint32_t inputFlags);
// Onto the driver queue, counted as sent.
void h265DecQueueTask(H265DecSession* session, H265PicTask* task);

// The slice command of the slice segment just parsed.
enum class H265SliceRoom {
    Taken,   // its command is written
    Wait,    // the ring has no room yet
    Dropped, // the ring cannot take it while this picture holds it: the segment is dropped
};
H265SliceRoom h265DecTakeSliceCommand(H265DecSession* session);
// The weight-table space of the next slice segment (the walk's pred_weight_table goes there): false to
// wait for room.
bool h265DecReserveWeightTables(H265DecSession* session);
// Per slice segment: at the first the reference set, the engine words, the tile start table and the
// slots; the slice's reference lists and its command.
void h265DecPreparePicture(H265DecSession* session, H265PicTask* task);
// The picture is complete: its output decisions, concealment, average QP and slice count, then the
// driver queue. withInput: it finishes its input buffer.
void h265DecFinishPicture(H265DecSession* session, bool withInput);

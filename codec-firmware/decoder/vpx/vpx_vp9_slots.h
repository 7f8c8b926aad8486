// The VP9 reference slots of a session: each of the eight holds a counted handle of a frame-info record,
// and while a record is in a slot its output buffer is kept too. A frame refreshes the slots when the
// forward path queues it; the handles it replaced go to its release list, which the reverse path gives
// up once the frame is done.
#pragma once

#include "vpx_decoder.h"
#include "vpx_frame_info.h"

// The slot update of a frame being queued: an end of stream empties every slot; otherwise each slot whose
// bit of refresh_frame_flags is set takes the frame, lowest first, its old handle going to the next free
// release entry. A frame whose header failed leaves the slots as they are.
void vpxDecVP9RefreshRefs(VpxDecoder* decoder, VpxFrameInfo* frame);
// A sequence-change marker: all eight handles go to its release list and the slots are emptied.
void vpxDecTakeRefSlots(VpxDecoder* decoder, VpxFrameInfo* marker);
// While the frame is a reference its output buffer holds one more count.
void vpxDecAddRefFrmBuf(VpxFrameInfo* frame);
// Gives up one count of a record's handle; with the last one the record's output buffer goes first.
void vpxDec_ReleaseVp9Reference(VpxDecoder* decoder, VbufHandle* handle);
// Each held slot gives up its count and is emptied (a flush, a stop).
void vpxDec_ReleaseVp9Slots(VpxDecoder* decoder);
// A flush of the output hands every held buffer back to the host, the references' too: the records the
// slots keep forget theirs, so that no later release or reference read touches a buffer the host owns.
void vpxDec_ForgetReferenceOutputs(VpxDecoder* decoder);
// Whether any of a VP9 inter frame's references (other than the frame itself) still has its pixels.
[[nodiscard]] bool vpxDec_Vp9ReferencesHavePixels(const VpxFrameInfo* frame);

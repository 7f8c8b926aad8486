// The delivery of a decoded output buffer to the host, as far as it is the same for every codec on the
// generic decoder session: what the output-done message says of the buffer, and giving the buffer up.
#pragma once

#include <cstdint>

#include "vbuffer.h"
#include "vdec_messages.h"
#include "video_decoder.h"

// Fills the buffer's own fields of an output-done message: its length, tag, address and extradata
// address. Returns the size of its extradata area, which the message does not carry.
uint32_t vDec_DescribeOutputBuffer(VDecOutputDoneMsg* message, VbufHandle* buffer);
// Gives up the decoder's hold on a delivered buffer of a port (0 output, 1 second output): true when it was
// the last hold, so the buffer is detached and the session holds one buffer fewer on the port; false when
// another hold (a reference) keeps it attached.
bool vDec_DetachDeliveredOutput(QuarnVideoDecoder* session, VbufHandle* buffer, uint32_t port);

// The Reorder's bitstream step: the oldest entry of its queue goes back to the host as a fill-buffer done
// (and, with sync-based interrupts, its input as an empty-buffer done and a sync done).
#pragma once

#include <cstdint>

struct QuarnVencSession;

// Handles the oldest entry: 1 when the queue is empty, 0 after an entry.
uint32_t encReorderProcessBitstream(QuarnVencSession* session);
// Writes the enabled extradata records of the oldest entry into its extradata area.
void QuarnVencReorderWriteExtradata(QuarnVencSession* session);

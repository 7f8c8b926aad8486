// Queuing of work items, used by the trigger of a work-loop event.
#pragma once

#include "pmx.h"

// Appends the event's work item to its loop's queue unless it is queued already, then wakes the loop.
// -1 when the event has no item or the item no loop.
int PMX_QueueWorkItem(PmxWorkLoopEvent* event);

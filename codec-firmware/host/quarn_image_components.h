// The components this image's start-up routine creates: the core controller, the eight round-robin
// tasks, the hardware-reset task and the host driver, with the signal references that wake them.
#pragma once

#include "quarn_main_task.h"
#include "quarn_signal.h"

// The image's component table.
[[nodiscard]] const QuarnMainComponents* QuarnImage_Components();
// Hands the table to the start-up routine; the reset vector's image calls it before the kernel starts.
void QuarnImage_Install();

// The signal references bound at start-up (for the pipelines and for checks), per core.
struct QuarnImageSignals {
    SignalRef worker;
    SignalRef backward;
    SignalRef stream;
    SignalRef pixel8;
    SignalRef pixel10;
    SignalRef pixel20;
};
[[nodiscard]] const QuarnImageSignals* QuarnImage_Signals(uint32_t core);
[[nodiscard]] const SignalRef* QuarnImage_HwResetSignal();

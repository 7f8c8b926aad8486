/*
 * Sends processor exceptions to their handlers and chooses the start path after reset. The vectors
 * go in before the wait for the host's release, so a fault during that wait already reaches the
 * fatal handler. Interrupts enter the kernel directly, while a software interrupt spins for ever.
 */
#include "quarn_vectors.h"

#include "hal_cpu.h"
#include "hal_memory.h"
#include "orx.h"
#include "quarn_fatal.h"
#include "quarn_start.h"
#include "quarn_wrapper.h"

namespace {

// The faulting instruction is not known to the hosted processor; the interrupted address is the best
// sample it keeps.
uint32_t FaultInstruction() {
    return hal_irq_interrupted_address();
}

void UndefinedEntry() {
    QuarnFatal_Exception(QUARN_EXC_UNDEFINED, FaultInstruction());
}
void PrefetchAbortEntry() {
    QuarnFatal_Exception(QUARN_EXC_PREFETCH_ABORT, hal_prefetch_abort_address());
}
void DataAbortEntry() {
    QuarnFatal_Exception(QUARN_EXC_DATA_ABORT, FaultInstruction());
}
void FiqEntry() {
    QuarnFatal_Exception(QUARN_EXC_FIQ, FaultInstruction());
}
[[noreturn]] void SoftwareInterruptEntry() {
    for (;;) {
        hal_relax();
    }
}

} // namespace

void QuarnVectors_Install() {
    hal_set_vector(HalVector::Undefined, UndefinedEntry);
    hal_set_vector(HalVector::PrefetchAbort, PrefetchAbortEntry);
    hal_set_vector(HalVector::DataAbort, DataAbortEntry);
    hal_set_vector(HalVector::SoftwareInterrupt, SoftwareInterruptEntry);
    hal_set_vector(HalVector::Irq, orx_irq_entry);
    hal_set_vector(HalVector::Fiq, FiqEntry);
}

void QuarnVectors_Reset() {
    QuarnVectors_Install();
    while (hal_reg_read(QUARN_WRAPPER_RELEASE) == 0) {
        hal_relax();
    }
    // Neither path returns, so a warm start cannot fall into the cold path, which would rebuild
    // the translation table that survived in memory.
    if (QuarnStart_WarmBootRequested()) {
        QuarnStart_WarmPath();
    }
    QuarnStart_ColdPath();
}

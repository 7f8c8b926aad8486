/*
 * Ties SMRAM, the paging guard, the APM port and COM1 to the machine for as long as the object
 * lives. The constructor registers the hooks through which processors reach SMM, and the
 * destructor takes them back. EnterSmm finds the object through a global pointer, so no SMI may be
 * taken before construction ends.
 */
#include "smm_platform.h"

#include <cstdio>
#include <cstdlib>

#include "exception_delivery.h"
#include "machine.h"

namespace simvm {

namespace {
SmmPlatform* g_platform = nullptr;
} // namespace

SmmPlatform::SmmPlatform(const SmmPlatformOptions& options) : Options(options) {
    if (g_platform != nullptr) {
        std::fprintf(stderr, "sim/vm: an SMM platform exists already\n");
        std::abort();
    }
    Ram = std::make_unique<Smram>(options.SmramBase, options.SmramSize);
    Guard = std::make_unique<PagingGuard>(*Ram);
    Apm.set_writer_only(options.ApmWriterOnly);
    machine().ports().claim(ApmControlPort::kControlPort, 2, Apm);
    machine().ports().claim(Uart16550::kCom1, Uart16550::kRegisters, Com1);
    machine().processors().set_smi_entry(EnterSmm);
    machine().processors().set_fault_entry(TakeInjectedFault);
    machine().set_control_register_observer([this](Processor&, int number) {
        // CR0 and CR3 writes can switch paging or the tables, so the guard follows both.
        if (number == 0 || number == 3) {
            Guard->update();
        }
    });
    machine().set_stop_report([this] { return Com1.output(); });
    g_platform = this;
}

SmmPlatform::~SmmPlatform() {
    machine().processors().set_smi_entry(nullptr);
    machine().processors().set_fault_entry(nullptr);
    machine().set_control_register_observer(nullptr);
    // Goes after the observer that calls it is removed, and before the Ram it was built on.
    Guard.reset();
    machine().set_stop_report(nullptr);
    machine().ports().release(Apm);
    machine().ports().release(Com1);
    g_platform = nullptr;
}

SmmPlatform& SmmPlatform::current() {
    if (g_platform == nullptr) {
        std::fprintf(stderr, "sim/vm: no SMM platform\n");
        std::abort();
    }
    return *g_platform;
}

bool SmmPlatform::exists() {
    return g_platform != nullptr;
}

} // namespace simvm

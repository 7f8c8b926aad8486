#include "smm_platform.h"

#include <cstdio>
#include <cstdlib>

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
    Apm.set_writer_only(options.ApmWriterOnly);
    machine().ports().claim(ApmControlPort::kControlPort, 2, Apm);
    machine().ports().claim(Uart16550::kCom1, Uart16550::kRegisters, Com1);
    machine().processors().set_smi_entry(EnterSmm);
    machine().set_stop_report([this] { return Com1.output(); });
    g_platform = this;
}

SmmPlatform::~SmmPlatform() {
    machine().processors().set_smi_entry(nullptr);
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

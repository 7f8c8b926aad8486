// The system-management side of the simulated machine: SMRAM, the APM control port, COM1 and the way a
// processor enters and leaves SMM. While one exists, every SMI a processor takes runs the SMM entry
// model (smm_entry.cpp) on that processor's thread, and SMM's page tables are honoured (paging_guard.h).
// One at a time; it claims its ports on the machine's buses and releases them when destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "apm_control_port.h"
#include "paging_guard.h"
#include "processor.h"
#include "smram.h"
#include "uart.h"

namespace simvm {

struct SmmPlatformOptions {
    std::uint64_t SmramBase = 0x7F000000;
    std::uint64_t SmramSize = 0x800000;
    // The SMM revision identifier the processors write into the save-state map.
    std::uint32_t Revision = 0x30064;
    bool ApmWriterOnly = false;
};

class SmmPlatform {
public:
    explicit SmmPlatform(const SmmPlatformOptions& options = {});
    ~SmmPlatform();
    SmmPlatform(const SmmPlatform&) = delete;
    SmmPlatform& operator=(const SmmPlatform&) = delete;

    // The platform that exists; aborts when there is none.
    static SmmPlatform& current();
    static bool exists();

    [[nodiscard]] const SmmPlatformOptions& options() const { return Options; }
    Smram& smram() { return *Ram; }
    PagingGuard& paging() { return *Guard; }
    // Runs Body as the host: SMRAM reachable and every page writable, whatever SMM's tables say.
    template <typename F> void host_access(F&& body) {
        Ram->host_access([&] { Guard->host_access(body); });
    }
    ApmControlPort& apm() { return Apm; }
    Uart16550& uart() { return Com1; }

private:
    SmmPlatformOptions Options;
    std::unique_ptr<Smram> Ram;
    std::unique_ptr<PagingGuard> Guard;
    ApmControlPort Apm;
    Uart16550 Com1;
};

// What a processor does with an SMI: writes its save-state map, performs the entry steps from the
// parameters of the entry code in its tile, calls its three routines and leaves through RSM.
void EnterSmm(Processor& processor);

} // namespace simvm

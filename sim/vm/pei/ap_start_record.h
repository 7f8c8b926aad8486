// How each processor of a boot came up, for the report: the boot processor, an AP that INIT-SIPI-SIPI
// started at its vector or (on an SEV-ES guest) through the AP jump table, one the hypervisor created from
// its VMSA, or one that was never started.
#pragma once

#include <cstdint>

namespace simvm {
class SevHypervisor;
}

namespace simvm::pei {

class BootSession;

// The methods of the "ApStart" platform call {processor, APIC ID, method, count}.
enum class ApStartMethod : std::uint64_t {
    Boot = 0,
    NotStarted = 1,
    StartupIpi = 2,
    JumpTable = 3,
    Vmsa = 4
};

// Records one "ApStart" call per processor; the count is of start-up IPIs, or of accepted VMSA creations.
void ApStartsRecord(BootSession& session, const SevHypervisor* hypervisor);

} // namespace simvm::pei

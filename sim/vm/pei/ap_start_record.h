// How each processor of a boot came up, for the report: the boot processor, an AP that start-up IPIs
// started at their vector or (on an SEV-ES or SEV-SNP guest) through the SEV-ES AP jump table, one the
// hypervisor created from its VMSA, or one that was never started; and how often an SEV-ES AP parked in the
// hypervisor's AP reset hold.
#pragma once

namespace simvm {
class SevHypervisor;
}

namespace simvm::pei {

class BootSession;

// Records one "ApStart" call per processor: {processor, APIC ID, start-up IPIs it took, 1 when they went
// through the SEV-ES AP jump table, VMSA creations the hypervisor accepted for it, AP reset holds}.
void ApStartsRecord(BootSession& session, const SevHypervisor* hypervisor);

} // namespace simvm::pei

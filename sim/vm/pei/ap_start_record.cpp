/*
 * Sums up, for each processor, the start-up IPIs aimed at it and the VMSA creations accepted for
 * it, and records the totals as one call on the session.
 */
#include "ap_start_record.h"

#include "boot_session.h"
#include "machine.h"
#include "sev_hypervisor.h"

#include <cstdint>
#include <vector>

namespace simvm::pei {

void ApStartsRecord(BootSession& session, const SevHypervisor* hypervisor) {
    ProcessorSet& processors = machine().processors();
    const auto startups = processors.startup_ipis();
    // Without a hypervisor the list is empty, so every processor reports 0 creations.
    const std::vector<ApCreation> creations =
        hypervisor != nullptr ? hypervisor->ap_creations() : std::vector<ApCreation>{};
    for (unsigned index = 0; index < processors.count(); ++index) {
        const std::uint32_t apic_id = processors.at(index).apic_id();
        std::uint64_t sipis = 0, created = 0;
        bool through_table = false;
        for (const auto& startup : startups) {
            // IPIs are matched by processor index but creations by APIC ID; the two numbers need
            // not agree.
            if (startup.Target == index) {
                ++sipis;
                through_table = through_table || startup.ThroughJumpTable;
            }
        }
        for (const ApCreation& creation : creations) {
            created += creation.ApicId == apic_id && creation.Request == 1 && creation.Accepted ? 1 : 0;
        }
        // ReportText reads these six values by position and ignores a call with another count.
        session.Call("ApStart", {index, apic_id, sipis, through_table ? 1u : 0u, created,
                                 processors.at(index).ResetHolds.load()});
    }
}

} // namespace simvm::pei

#include "ap_start_record.h"

#include "boot_session.h"
#include "machine.h"
#include "sev_hypervisor.h"

namespace simvm::pei {

void ApStartsRecord(BootSession& session, const SevHypervisor* hypervisor) {
    ProcessorSet& processors = machine().processors();
    const auto startups = processors.startup_ipis();
    const std::vector<ApCreation> creations =
        hypervisor != nullptr ? hypervisor->ap_creations() : std::vector<ApCreation>{};
    for (unsigned index = 0; index < processors.count(); ++index) {
        const std::uint32_t apic_id = processors.at(index).apic_id();
        std::uint64_t sipis = 0, created = 0;
        bool through_table = false;
        for (const auto& startup : startups) {
            if (startup.Target == index) {
                ++sipis;
                through_table = through_table || startup.Start != (std::uint64_t{startup.Vector} << 12);
            }
        }
        for (const ApCreation& creation : creations) {
            created += creation.ApicId == apic_id && creation.Request == 1 && creation.Accepted ? 1 : 0;
        }
        ApStartMethod method = ApStartMethod::NotStarted;
        std::uint64_t count = 0;
        if (index == 0) {
            method = ApStartMethod::Boot;
        } else if (created != 0) {
            method = ApStartMethod::Vmsa;
            count = created;
        } else if (sipis != 0) {
            method = through_table ? ApStartMethod::JumpTable : ApStartMethod::StartupIpi;
            count = sipis;
        }
        session.Call("ApStart", {index, apic_id, static_cast<std::uint64_t>(method), count});
    }
}

} // namespace simvm::pei

// The platform's PPIs that the SEC stand-in hands to the PEI core, each recording its calls in the boot
// report: SEC HOB data, temporary-RAM migration and disabling, the progress-code route, the two reset PPIs,
// the security PPI, the core-volume location and a notification that sets the boot mode.
#pragma once

#include "pei_runner.h"

#include "Pi/PiHob.h"
#include "Pi/PiPeiCis.h"

#include <vector>

namespace simvm::pei {

// One descriptor of the SEC list: a PPI (interface) or a callback notification (notify).
struct SecListEntry {
    GUID guid;
    VOID* interface = nullptr;
    EFI_PEIM_NOTIFY_ENTRY_POINT notify = nullptr;
};

// The platform PPIs the configuration asks for, in list order. hob_list is the SEC HOB list in guest memory.
std::vector<SecListEntry> PlatformPpis(const BootConfig& config, EFI_HOB_GENERIC_HEADER* hob_list);

// Builds the SEC HOB list at `address`: the test memory range, the extraction handler's mark when that PPI
// is installed, the configuration's extra HOBs, the end HOB.
EFI_HOB_GENERIC_HEADER* SecHobListBuild(const BootConfig& config, std::uint64_t address);

} // namespace simvm::pei

// The HOB list walk of the base library over a list from outside (the PEI phase hands it on; its contents
// come from firmware volumes, the hypervisor and stored settings): every GUID extension HOB of a name is
// found in turn, as the modules that read their hand-off records do.
//
// Input: the HOBs, framed as fuzz_framing.h says, the end-of-list HOB after them.
#include "Library/AcpiTimerLib.h"
#include "Library/HobLib.h"
#include "Pi/PiHob.h"

#include "fuzz_framing.h"
#include "machine.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxFinds = 256;

// Every HOB of the name, each search starting after the one found before.
void FindAll(const EFI_GUID& name, const Bytes& list) {
    const VOID* from = list.data();
    for (std::size_t finds = 0; finds < kMaxFinds; ++finds) {
        const auto* hob = static_cast<const std::uint8_t*>(NextGuidHobFind(&name, from));
        if (hob == nullptr) {
            return;
        }
        const std::size_t length = hob[2] | (hob[3] << 8);
        if (length < sizeof(EFI_HOB_GENERIC_HEADER)) {
            return;
        }
        from = hob + length;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool machine_ready = [] {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
        return true;
    }();
    (void)machine_ready;
    const Bytes list = fuzzframing::FrameRecords(data, size, sizeof(EFI_HOB_GENERIC_HEADER),
                                                 {0xFF, 0xFF, sizeof(EFI_HOB_GENERIC_HEADER), 0, 0, 0, 0, 0});
    // The platform information record, and the name of the first GUID HOB in the input (when it has one)
    // so that matches are walked too.
    FindAll(gPlatformInfoHobGuid, list);
    if (list.size() >= sizeof(EFI_HOB_GUID_TYPE)) {
        EFI_GUID first;
        std::memcpy(&first, list.data() + offsetof(EFI_HOB_GUID_TYPE, Name), sizeof(first));
        FindAll(first, list);
    }
    return 0;
}

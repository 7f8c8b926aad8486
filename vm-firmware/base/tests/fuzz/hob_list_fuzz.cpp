// The HOB list walk of the base library over a list from outside (the PEI phase hands it on; its contents
// come from firmware volumes, the hypervisor and stored settings): every GUID extension HOB of a name is
// found in turn, as the modules that read their hand-off records do.
//
// Input: the HOBs. The list carries no overall size, so the input is framed the way the phase that built
// it would hand it on: a HOB whose length runs past the input is cut to what is left, bytes too few for a
// HOB header are dropped, and the end-of-list HOB follows. Lengths below the header stay as given.
#include "Library/AcpiTimerLib.h"
#include "Library/HobLib.h"
#include "Pi/PiHob.h"

#include "machine.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxFinds = 256;

// A HOB length is 16 bits: longer inputs are cut.
constexpr std::size_t kMaxInput = 0xFFFF;

Bytes Framed(const std::uint8_t* data, std::size_t size) {
    Bytes list(data, data + std::min(size, kMaxInput));
    std::size_t at = 0;
    for (;;) {
        if (list.size() - at < sizeof(EFI_HOB_GENERIC_HEADER)) {
            list.resize(at); // bytes too few for a header: the end follows the last whole one
            break;
        }
        const std::size_t length = list[at + 2] | (list[at + 3] << 8);
        if (length < sizeof(EFI_HOB_GENERIC_HEADER)) {
            break;
        }
        if (length > list.size() - at) {
            list[at + 2] = static_cast<std::uint8_t>(list.size() - at);
            list[at + 3] = static_cast<std::uint8_t>((list.size() - at) >> 8);
            break;
        }
        at += length;
    }
    const EFI_HOB_GENERIC_HEADER end = {EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&end);
    list.insert(list.end(), raw, raw + sizeof(end));
    return list;
}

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
    const Bytes list = Framed(data, size);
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

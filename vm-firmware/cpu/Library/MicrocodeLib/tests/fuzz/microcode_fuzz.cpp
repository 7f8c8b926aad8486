// A microcode region as the patch-cache HOB or the flash gives it: the scan for a processor (signature
// and platform ID from the first bytes) and the match of the update at the start, with and without
// checksum verification, may read only inside the region.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Library/MicrocodeLib.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) {
        return 0;
    }
    MICROCODE_CPU_ID id{};
    std::memcpy(&id.ProcessorSignature, data, 4);
    id.PlatformId = data[4] & 7;
    const std::vector<std::uint8_t> region(data + 5, data + size);
    const UINTN start = reinterpret_cast<UINTN>(region.data());
    const UINTN patch = MicrocodeFindPatch(start, region.size(), &id);
    if (patch != 0 && (patch < start || patch + sizeof(CPU_MICROCODE_HEADER) > start + region.size())) {
        __builtin_trap();
    }
    (void)MicrocodeUpdateMatches(region.data(), region.size(), 0, &id, 1, FALSE);
    return 0;
}

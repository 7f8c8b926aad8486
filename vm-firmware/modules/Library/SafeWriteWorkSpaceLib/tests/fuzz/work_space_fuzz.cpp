// The work space walks over a work space read from flash: the current write header and its current
// record, as the writer's start-up and the PEI check find them.
//
// Input: the work space's bytes (the signature first; at most 64 KiB).
#include "Library/SafeWriteWorkSpaceLib.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) {
        return 0;
    }
    // A copy of exactly the input's size, so that a read past it is caught.
    const std::vector<std::uint8_t> work_space(data, data + size);
    UINT64 header = 0, record = 0;
    if (!EFI_ERROR(FtwGetLastWriteHeader(work_space.data(), work_space.size(), &header))) {
        (void)FtwGetLastWriteRecord(work_space.data(), work_space.size(), header, &record);
    }
    return 0;
}

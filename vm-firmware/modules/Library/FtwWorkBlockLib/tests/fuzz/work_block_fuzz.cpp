// The work-space walks on bytes from flash: the current header, its current record, and every record of it.
#include "Library/FtwWorkBlockLib.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The copy gives the walks a writable buffer of exactly the input's size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<UINT8> work_space(data, data + size);
    UINT64 header = 0;
    if (FtwCurrentWriteHeaderFind(work_space.data(), work_space.size(), &header) == EFI_SUCCESS) {
        UINT64 record = 0;
        (void)FtwCurrentWriteRecordFind(work_space.data(), work_space.size(), header, &record);
    }
    // Starts at the first header position whatever the signature, so inputs that the search above
    // refuses still exercise the look-ups.
    for (UINT64 offset = 32; offset < work_space.size();) {
        UINT64 next = 0;
        if (!FtwNextWriteHeaderOffset(work_space.data(), work_space.size(), offset, &next) ||
            next <= offset) {
            break;
        }
        // Four indexes are tried whatever WriteCount says, which also covers records beyond the
        // count.
        for (UINT64 index = 0; index < 4; ++index) {
            (void)FtwWriteRecordAt(work_space.data(), work_space.size(), offset, index);
        }
        offset = next;
    }
    return 0;
}

// First partitions from outside into the stream engine's VP8 frame-header reader (the first byte says
// whether the frame is a key frame): it reads past the end as zeros and never stops, key frames refresh
// every reference, and the status word keeps to its nine bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vp8_first_partition.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const bool keyFrame = (data[0] & 1u) != 0;
    const codecsim::Vp8RefreshReport report = codecsim::ReadVp8FirstPartition({data + 1, size - 1}, keyFrame);
    const uint32_t status = report.status_word();
    if ((status & ~0x1FEu) != 0 || (keyFrame && (status & 0xEu) != 0xEu)) {
        std::abort();
    }
    return 0;
}

// IVF files from outside into the host's unwrapping: every frame it gives lies inside the file, in order,
// right after its 12-byte header; a refused file says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ivf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const codecsim::IvfResult result = codecsim::ReadIvf(data, size);
    if (!result.file) {
        if (result.error.empty()) {
            std::abort();
        }
        return 0;
    }
    std::size_t next = codecsim::IVF_FILE_HEADER_SIZE;
    for (const codecsim::IvfFrame& frame : result.file->frames) {
        if (frame.offset != next + codecsim::IVF_FRAME_HEADER_SIZE ||
            frame.offset + frame.bytes.size() > size) {
            std::abort();
        }
        next = frame.offset + frame.bytes.size();
    }
    if (next != size) {
        std::abort();
    }
    return 0;
}

// Header traces from outside through the host-side VP9 parameter builder: the input is an IVF file (its
// length in the first four bytes, little-endian) and then the trace text. The builder refuses what it
// cannot follow with an error and no pictures, and every picture it gives names buffers it counted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_parsed_vp9.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const size_t streamSize =
        std::min<size_t>(size - 4, data[0] | data[1] << 8 | data[2] << 16 | size_t{data[3]} << 24);
    const std::vector<uint8_t> stream(data + 4, data + 4 + streamSize);
    const std::string trace(reinterpret_cast<const char*>(data + 4 + streamSize), size - 4 - streamSize);
    const codecsim::HostParsedStream built = codecsim::BuildVp9Pictures(stream, trace);
    if (!built.error.empty() && !built.pictures.empty()) {
        std::abort();
    }
    for (const codecsim::HostParsedPicture& picture : built.pictures) {
        const codecsim::Vp9PictureParameters& p = *picture.vp9;
        if ((p.CurrPic & 0x7f) >= built.outputBuffers) {
            std::abort();
        }
        for (const uint8_t entry : p.frame_refs) {
            if (entry != codecsim::HOST_PARSED_NO_PICTURE && (entry & 0x7f) >= built.outputBuffers) {
                std::abort();
            }
        }
    }
    return 0;
}

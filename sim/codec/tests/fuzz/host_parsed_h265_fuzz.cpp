// Header traces from outside through the host-side H.265 parameter builder: the input is a stream (its
// length in the first four bytes, little-endian) and then the trace text. The builder refuses what it
// cannot follow with an error and no pictures, and every picture it gives names buffers it counted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_parsed_h265.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const size_t streamSize =
        std::min<size_t>(size - 4, data[0] | data[1] << 8 | data[2] << 16 | size_t{data[3]} << 24);
    const std::vector<uint8_t> stream(data + 4, data + 4 + streamSize);
    const std::string trace(reinterpret_cast<const char*>(data + 4 + streamSize), size - 4 - streamSize);
    const codecsim::HostParsedStream built = codecsim::BuildH265Pictures(stream, trace);
    if (!built.error.empty() && !built.pictures.empty()) {
        std::abort();
    }
    for (const codecsim::HostParsedPicture& picture : built.pictures) {
        const codecsim::H265PictureParameters& p = *picture.h265;
        if ((p.CurrPic & 0x7f) >= built.outputBuffers) {
            std::abort();
        }
        for (const uint8_t entry : p.RefPicList) {
            if (entry != codecsim::HOST_PARSED_NO_PICTURE && (entry & 0x7f) >= built.outputBuffers) {
                std::abort();
            }
        }
    }
    return 0;
}

// Header traces from outside through the host-side parameter builders that read them (H.264, H.265,
// VP9): the input is a codec byte (0 H.264, 1 H.265, 2 VP9), the stream's length in four bytes
// (little-endian), the stream, and then the trace text. A builder refuses what it cannot follow with an
// error and no pictures, and every picture it gives names buffers it counted.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host_parsed_h264.h"
#include "host_parsed_h265.h"
#include "host_parsed_vp9.h"

namespace {

// The output buffers a picture names: its own and its references'.
std::vector<uint8_t> NamedBuffers(const codecsim::HostParsedPicture& picture) {
    std::vector<uint8_t> named{picture.outputBuffer};
    auto add = [&](const auto& entries) {
        for (const uint8_t entry : entries) {
            if (entry != codecsim::HOST_PARSED_NO_PICTURE) {
                named.push_back(entry & 0x7f);
            }
        }
    };
    if (picture.h264) {
        named.push_back(picture.h264->CurrPic & 0x7f);
        add(picture.h264->RefFrameList);
    } else if (picture.h265) {
        named.push_back(picture.h265->CurrPic & 0x7f);
        add(picture.h265->RefPicList);
    } else if (picture.vp9) {
        named.push_back(picture.vp9->CurrPic);
        add(picture.vp9->frame_refs);
    }
    return named;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 5) {
        return 0;
    }
    const size_t claimed = data[1] | data[2] << 8 | data[3] << 16 | size_t{data[4]} << 24;
    const size_t streamSize = std::min<size_t>(size - 5, claimed);
    const std::vector<uint8_t> stream(data + 5, data + 5 + streamSize);
    const std::string trace(reinterpret_cast<const char*>(data + 5 + streamSize), size - 5 - streamSize);
    const codecsim::HostParsedStream built = data[0] == 0   ? codecsim::BuildH264Pictures(stream, trace)
                                             : data[0] == 1 ? codecsim::BuildH265Pictures(stream, trace)
                                                            : codecsim::BuildVp9Pictures(stream, trace);
    if (!built.error.empty() && !built.pictures.empty()) {
        std::abort();
    }
    for (const codecsim::HostParsedPicture& picture : built.pictures) {
        for (const uint8_t buffer : NamedBuffers(picture)) {
            if (buffer >= built.outputBuffers) {
                std::abort();
            }
        }
    }
    return 0;
}

// IVF files from outside through the host-side VP8 parameter builder: it refuses what it cannot follow
// with an error and no frames, and every frame it gives names buffers it counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host_parsed_vp8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const codecsim::HostParsedStream built =
        codecsim::BuildVp8Pictures(std::vector<uint8_t>(data, data + size));
    if (!built.error.empty() && !built.pictures.empty()) {
        std::abort();
    }
    for (const codecsim::HostParsedPicture& picture : built.pictures) {
        const codecsim::Vp8PictureParameters& p = *picture.vp8;
        for (const uint8_t buffer : {p.CurrPic, p.LastRefIdx, p.GoldenRefIdx, p.AltRefIdx}) {
            if (buffer >= built.outputBuffers) {
                std::abort();
            }
        }
    }
    return 0;
}

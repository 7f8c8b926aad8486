/*
 * Cuts the stream in one pass, closing a piece at the first header or picture start code seen
 * after slices.
 */
#include "mpeg2_splitter.h"

namespace codecsim {

std::vector<std::vector<uint8_t>> Mpeg2Pictures(const std::vector<uint8_t>& stream) {
    std::vector<std::vector<uint8_t>> pictures;
    std::size_t begin = 0;
    bool slices = false;
    for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) {
            continue;
        }
        const uint8_t code = stream[i + 3];
        if (code >= 0x01 && code <= 0xAF) {
            slices = true;
        } else if (slices && (code == 0x00 || code == 0xB3 || code == 0xB8)) {
            pictures.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                                  stream.begin() + static_cast<std::ptrdiff_t>(i));
            begin = i;
            slices = false;
        }
        // With the loop's own ++i this steps over the whole four-byte start code.
        i += 3;
    }
    // The last picture has no start code after it; a stream without slices comes out whole, an
    // empty one gives nothing.
    if (begin < stream.size()) {
        pictures.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
    }
    return pictures;
}

} // namespace codecsim

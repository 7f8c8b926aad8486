/*
 * Cuts an MPEG video stream into one buffer per coded picture and can join neighbouring buffers
 * into larger ones. The cut falls at the first picture, sequence or group header after a slice, so
 * headers travel with the picture they precede. Bytes are copied unchanged and none are dropped.
 */
#include "mpeg2_pictures.h"

namespace codecstreams {

std::vector<std::vector<uint8_t>> SplitMpeg2Pictures(const std::vector<uint8_t>& stream) {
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
        // With the loop's own step this passes the whole start code. Otherwise the 0x00 of a
        // picture start code could be taken for the beginning of another prefix.
        i += 3;
    }
    if (begin < stream.size()) {
        pictures.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(begin), stream.end());
    }
    return pictures;
}

// Joins n pictures at a time, and n must be at least 1. Five pictures with n = 2 give groups of 2,
// 2 and 1.
std::vector<std::vector<uint8_t>> GroupPictures(const std::vector<std::vector<uint8_t>>& pictures,
                                                uint32_t n) {
    std::vector<std::vector<uint8_t>> groups;
    for (std::size_t i = 0; i < pictures.size(); i += n) {
        std::vector<uint8_t> group;
        for (std::size_t j = i; j < i + n && j < pictures.size(); ++j) {
            group.insert(group.end(), pictures[j].begin(), pictures[j].end());
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

} // namespace codecstreams

/*
 * Holds two views of one stream against each other: the frames ffprobe reports and the pictures
 * the builder marked for display. The builder's pictures are reduced to one per display place,
 * sorted by that place and matched with the probed frames index by index. Each mismatch adds a
 * line of text, so an empty result means agreement.
 */
#include "host_parsed_checks.h"

#include <algorithm>
#include <set>

#include "decoder_reports.h"

namespace codecstreams {

std::vector<std::string> CompareWithProbe(const std::string& path, const codecsim::HostParsedStream& built) {
    std::vector<std::string> differences;
    const auto probed = ProbeFramePositions(path);
    if (!probed) {
        return {"ffprobe failed on " + path};
    }
    if (!built.error.empty()) {
        return {"the builder refused the stream: " + built.error};
    }
    // The shown pictures of the builder in display order (fields of a frame share their place).
    std::vector<const codecsim::HostParsedPicture*> shown;
    std::set<uint32_t> places;
    for (const codecsim::HostParsedPicture& picture : built.pictures) {
        // Pictures without a display index drop out here. The insert fails for a place already
        // taken, so of two fields the one listed first stands for the frame.
        if (picture.displayIndex && places.insert(*picture.displayIndex).second) {
            shown.push_back(&picture);
        }
    }
    std::sort(shown.begin(), shown.end(),
              [](auto* a, auto* b) { return *a->displayIndex < *b->displayIndex; });
    // A differing count does not end the check: the frames both sides have are still compared
    // below.
    if (shown.size() != probed->size()) {
        differences.push_back("ffprobe shows " + std::to_string(probed->size()) + " frames, the builder " +
                              std::to_string(shown.size()));
    }
    for (size_t i = 0; i < std::min(shown.size(), probed->size()); ++i) {
        const ProbedPosition& frame = (*probed)[i];
        const codecsim::HostParsedPicture& picture = *shown[i];
        // One past the packet's last byte: offset 1000 with size 309 accepts positions 1000 to
        // 1308, and 1309 is outside.
        const uint64_t end = picture.packetOffset + picture.packetSize;
        const std::string where = "frame " + std::to_string(i) + " at byte " + std::to_string(frame.position);
        if (frame.position < picture.packetOffset || frame.position >= end) {
            differences.push_back(
                where + ": the builder shows picture " + std::to_string(picture.decodeIndex) + " (bytes " +
                std::to_string(picture.packetOffset) + ".." + std::to_string(end) + ") there");
        }
        if (frame.width != picture.width || frame.height != picture.height) {
            differences.push_back(where + ": " + std::to_string(frame.width) + "x" +
                                  std::to_string(frame.height) + ", the builder " +
                                  std::to_string(picture.width) + "x" + std::to_string(picture.height));
        }
    }
    return differences;
}

} // namespace codecstreams

/*
 * Formats an entry of the encoder job log as a single line of text: the fixed fields first, then
 * one bracketed group for each area the job wrote.
 */
#include "encoder_unit_jobs.h"

#include <cstdio>

namespace codecsim {

const char* JobKindName(EncoderUnitJob::Kind kind) {
    switch (kind) {
    case EncoderUnitJob::Kind::Search:
        return "search";
    case EncoderUnitJob::Kind::Stream:
        return "stream";
    case EncoderUnitJob::Kind::DownscalePass:
        return "downscale-pass";
    case EncoderUnitJob::Kind::SearchPass:
        return "search-pass";
    case EncoderUnitJob::Kind::CodingPass:
        return "coding-pass";
    }
    return "?";
}

std::string EncoderUnitJob::to_string() const {
    // Indexed by the numeric value of the slice kind, so the order here has to follow that
    // enumeration.
    static constexpr const char* kSlices[3] = {"I", "P", "B"};
    char text[256];
    std::snprintf(text, sizeof text,
                  "core %u %s %s qp %d source %ux%u coded %ux%u input 0x%08x refs 0x%08x 0x%08x recon 0x%08x "
                  "bits %llu bytes %u slices %u%s%s",
                  core, JobKindName(kind), kSlices[static_cast<int>(slice)], qp, sourceWidth, sourceHeight,
                  codedWidth, codedHeight, input, references[0], references[1], reconstruction,
                  static_cast<unsigned long long>(bits), bytes, slices, overflow ? " overflow" : "",
                  lateCompletion ? " late" : "");
    // The line takes its own copy because the loop below reuses the buffer for each area. Both
    // calls are bounded by the buffer size, so an overlong text is cut short.
    std::string line = text;
    for (const Area& area : areas) {
        std::snprintf(text, sizeof text, " [%s at 0x%08x, %u bytes]", area.port.name().c_str(), area.address,
                      area.bytes);
        line += text;
    }
    return line;
}

} // namespace codecsim

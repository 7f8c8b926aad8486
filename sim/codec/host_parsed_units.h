// The NAL units of an Annex B byte stream as the host-side parameter builders walk them beside the
// header trace: each unit's first byte in the stream (its start code included), its size and the first
// byte of its NAL unit header; and the cutting of the stream into the pictures' input buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "header_trace.h"
#include "host_parsed_picture.h"

namespace codecsim {

struct StreamUnit {
    size_t offset = 0;
    size_t size = 0;
    size_t header = 0; // offset of the NAL unit header
};

std::vector<StreamUnit> StreamUnits(const std::vector<uint8_t>& stream);

// The trace's unit for the stream's next unit of that type (trace units are taken in order from `next`),
// or nothing with the error when the trace ends first or disagrees.
const HeaderTraceUnit* TraceUnitFor(const HeaderTrace& trace, size_t& next, const StreamUnit& unit,
                                    uint32_t type, std::string& error);
// After the walk: the error of a trace with units past the stream's end, or of a stream without pictures.
void CheckWalkEnd(const HeaderTrace& trace, size_t next, size_t pictures, std::string& error);

// The input buffers of the pictures: a picture's bytes start at the first unit after the previous
// picture's last coded slice (its parameter sets, delimiters and SEI go with it) and run to the next
// picture's start; the first picture starts at the stream's first byte.
class PictureCuts;

// The end of a builder's walk: with an error, the stream refused (no pictures); else each picture gets
// the bytes of its cut (cutOf[i] for picture i) and the stream the count of buffers.
void FinishStream(HostParsedStream& result, const std::string& error, const PictureCuts& cuts,
                  const std::vector<size_t>& cutOf, const std::vector<uint8_t>& stream, uint32_t buffers);

// Reads a trace's text and builds from it, or refuses the stream with the trace's fault.
template <typename Build>
HostParsedStream BuildFromTraceText(HostParsedCodec codec, const std::string& text, Build build) {
    HeaderTraceResult read = ReadHeaderTrace(text);
    if (!read.error.empty()) {
        HostParsedStream refused;
        refused.codec = codec;
        refused.error = read.error;
        return refused;
    }
    return build(read.trace);
}

class PictureCuts {
public:
    // A unit that is not a coded slice; `trailing` ones (suffix SEI, end of sequence) stay with the
    // picture before them.
    void other(const StreamUnit& unit, bool trailing) {
        if (!trailing && !sinceLastSlice_) {
            sinceLastSlice_ = unit.offset;
        }
    }
    // A coded slice; when it begins a picture, that picture's bytes begin (cuts are counted from 0,
    // pictures not sent included, so that their bytes go with no other picture).
    void slice(const StreamUnit& unit, bool firstOfPicture) {
        if (firstOfPicture) {
            starts_.push_back(starts_.empty() ? 0 : sinceLastSlice_.value_or(unit.offset));
        }
        sinceLastSlice_.reset();
    }
    size_t count() const { return starts_.size(); }
    size_t start(size_t cut) const { return starts_[cut]; }
    size_t end(size_t cut, size_t streamSize) const {
        return cut + 1 < starts_.size() ? starts_[cut + 1] : streamSize;
    }

private:
    std::vector<size_t> starts_;
    std::optional<size_t> sinceLastSlice_;
};

} // namespace codecsim

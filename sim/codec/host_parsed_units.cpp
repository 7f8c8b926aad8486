/*
 * Ties the units of a byte stream to those of a header trace and closes such a walk. StreamUnits
 * locates the units, TraceUnitFor pairs one with the next traced unit through the caller's
 * counter, CheckWalkEnd looks at that counter once the stream is used up, and FinishStream then
 * fills in the bytes or drops the pictures.
 */
#include "host_parsed_units.h"

#include "annexb_splitter.h"

namespace codecsim {

std::vector<StreamUnit> StreamUnits(const std::vector<uint8_t>& stream) {
    const ByteChunks chunks = AnnexBNalUnits(stream);
    // The chunks are taken to run without gaps up to the stream's end, so what is left after
    // subtracting them is the first one's offset: 100 bytes with chunks of 60 and 36 give 4.
    size_t offset = stream.size();
    for (const auto& chunk : chunks) {
        offset -= chunk.size();
    }
    std::vector<StreamUnit> units;
    for (const auto& chunk : chunks) {
        StreamUnit unit{offset, chunk.size(), offset};
        // For 00 00 00 01 67 three zeros are counted, so the header is 4 bytes past the unit's
        // start.
        size_t zeros = 0;
        while (zeros < chunk.size() && chunk[zeros] == 0) {
            ++zeros;
        }
        unit.header = offset + zeros + 1; // past the start code's 0x01
        units.push_back(unit);
        offset += chunk.size();
    }
    return units;
}

const HeaderTraceUnit* TraceUnitFor(const HeaderTrace& trace, size_t& next, const StreamUnit& unit,
                                    uint32_t type, std::string& error) {
    if (next >= trace.units.size()) {
        error = "the trace ends before the stream's unit at byte " + std::to_string(unit.offset);
        return nullptr;
    }
    // The counter moves on even when the types differ. The pointer returned leads into `trace` and
    // lasts only as long as its units.
    const HeaderTraceUnit& traced = trace.units[next++];
    if (traced.type() != type) {
        error = "line " + std::to_string(traced.line) + ": the trace's unit has nal_unit_type " +
                std::to_string(traced.type()) + ", the stream's unit at byte " + std::to_string(unit.offset) +
                " has " + std::to_string(type);
        return nullptr;
    }
    return &traced;
}

void FinishStream(HostParsedStream& result, const std::string& error, const PictureCuts& cuts,
                  const std::vector<size_t>& cutOf, const std::vector<uint8_t>& stream, uint32_t buffers) {
    if (!error.empty()) {
        result.pictures.clear();
        result.error = error;
        return;
    }
    for (size_t i = 0; i < result.pictures.size(); ++i) {
        HostParsedPicture& picture = result.pictures[i];
        const size_t start = cuts.start(cutOf[i]);
        const size_t end = cuts.end(cutOf[i], stream.size());
        picture.streamOffset = picture.packetOffset = start;
        picture.packetSize = end - start;
        picture.data.assign(stream.begin() + static_cast<std::ptrdiff_t>(start),
                            stream.begin() + static_cast<std::ptrdiff_t>(end));
    }
    result.outputBuffers = buffers;
}

void CheckWalkEnd(const HeaderTrace& trace, size_t next, size_t pictures, std::string& error) {
    // An earlier error is kept, since a walk that stopped early can leave trace units over anyway.
    if (error.empty() && next != trace.units.size()) {
        error =
            "line " + std::to_string(trace.units[next].line) + ": the trace has units past the stream's end";
    }
    if (error.empty() && pictures == 0) {
        error = "the stream holds no picture";
    }
}

} // namespace codecsim

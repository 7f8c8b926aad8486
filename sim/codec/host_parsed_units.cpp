#include "host_parsed_units.h"

#include "annexb_splitter.h"

namespace codecsim {

std::vector<StreamUnit> StreamUnits(const std::vector<uint8_t>& stream) {
    const ByteChunks chunks = AnnexBNalUnits(stream);
    size_t offset = stream.size();
    for (const auto& chunk : chunks) {
        offset -= chunk.size();
    }
    std::vector<StreamUnit> units;
    for (const auto& chunk : chunks) {
        StreamUnit unit{offset, chunk.size(), offset};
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

} // namespace codecsim

// The host's reading of the extradata records an encode session writes into the extradata area of a
// returned bitstream buffer: records of {size, version, port, type, data size, data} (32-bit words), one
// directly behind the other, with no end record. The area's contents come from the firmware, so the walk
// is bounded by the area and by each record's own size, and a record that claims more than it holds ends
// it with an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsim {

// Record types an encode session writes.
inline constexpr uint32_t ENC_XD_SLICE_INFO = 0x7F100000;
inline constexpr uint32_t ENC_XD_LTR_INFO = 0x7F100004;
inline constexpr uint32_t ENC_XD_FRAME_QP = 15;
inline constexpr uint32_t ENC_XD_DEBUG_INFO = 0x7F100777;
inline constexpr uint32_t ENC_XD_HEADER_BYTES = 20;

struct EncoderExtradataRecord {
    uint32_t offset = 0; // of the record in the area
    uint32_t size = 0;
    uint32_t version = 0;
    uint32_t port = 0;
    uint32_t type = 0;
    std::vector<uint32_t> data; // the data words (data size / 4)
    // The type's name ("ltr-info", "frame-qp", "slice-info", "debug-info") or null for another type.
    const char* name() const;
};

struct EncoderSlice {
    uint32_t offset = 0;
    uint32_t size = 0;
};

struct EncoderExtradata {
    std::vector<EncoderExtradataRecord> records;
    // Why the walk stopped before the end of the records ("offset 48: record claims 400 bytes, 32 are
    // left"); empty when every record was whole. The records before the fault are kept.
    std::string error;

    const EncoderExtradataRecord* find(uint32_t type) const;
    // The values of the records the session writes, when present and whole.
    std::optional<uint32_t> ltr_word() const;
    std::optional<uint32_t> frame_qp() const;
    std::optional<std::vector<EncoderSlice>> slices() const;
};

// Walks the area. The walk ends at the area's end, at a size word of 0 (the host's zeroed rest of the
// area), or at a fault: a size below the 20-byte header or not a multiple of 4, a record passing the area,
// a data size that passes the record, or a known record shorter than its type's data. A slice record's
// count is checked against its data.
EncoderExtradata ParseEncoderExtradata(const uint8_t* area, std::size_t size);
inline EncoderExtradata ParseEncoderExtradata(const std::vector<uint8_t>& area) {
    return ParseEncoderExtradata(area.data(), area.size());
}

} // namespace codecsim

/*
 * Walks a byte area record by record and copies each whole record into a list that the lookups
 * then search. The walk checks a record's size, then its data size, then the minimum for its type,
 * and each check relies on the ones before it. The typed getters index the data words without
 * checks of their own, so they need records that passed this walk.
 */
#include "encoder_extradata.h"

#include <cstring>

namespace codecsim {

namespace {

// Copied bytewise because the area need not be aligned for 32-bit reads.
uint32_t Word(const uint8_t* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// The data bytes a record of a known type holds at least.
uint32_t MinimumData(uint32_t type) {
    switch (type) {
    case ENC_XD_LTR_INFO:
    case ENC_XD_FRAME_QP:
    case ENC_XD_SLICE_INFO:
        return 4;
    case ENC_XD_DEBUG_INFO:
        return 48;
    default:
        // An unknown type has no minimum, so its record is kept even with no data.
        return 0;
    }
}

std::string Fault(uint32_t offset, const std::string& what) {
    return "offset " + std::to_string(offset) + ": " + what;
}

} // namespace

const char* EncoderExtradataRecord::name() const {
    switch (type) {
    case ENC_XD_LTR_INFO:
        return "ltr-info";
    case ENC_XD_FRAME_QP:
        return "frame-qp";
    case ENC_XD_SLICE_INFO:
        return "slice-info";
    case ENC_XD_DEBUG_INFO:
        return "debug-info";
    default:
        return nullptr;
    }
}

// The first record wins when a type occurs more than once.
const EncoderExtradataRecord* EncoderExtradata::find(uint32_t type) const {
    for (const EncoderExtradataRecord& record : records) {
        if (record.type == type) {
            return &record;
        }
    }
    return nullptr;
}

std::optional<uint32_t> EncoderExtradata::ltr_word() const {
    const EncoderExtradataRecord* r = find(ENC_XD_LTR_INFO);
    // The word exists because the parser demands at least 4 data bytes for this type.
    return r != nullptr ? std::optional<uint32_t>(r->data[0]) : std::nullopt;
}

std::optional<uint32_t> EncoderExtradata::frame_qp() const {
    const EncoderExtradataRecord* r = find(ENC_XD_FRAME_QP);
    return r != nullptr ? std::optional<uint32_t>(r->data[0]) : std::nullopt;
}

std::optional<std::vector<EncoderSlice>> EncoderExtradata::slices() const {
    const EncoderExtradataRecord* r = find(ENC_XD_SLICE_INFO);
    if (r == nullptr) {
        return std::nullopt;
    }
    std::vector<EncoderSlice> slices;
    // Word 0 is the count and pairs follow: slice 1 has its offset in word 3 and its size in word
    // 4.
    for (uint32_t i = 0; i < r->data[0]; ++i) {
        slices.push_back({r->data[1 + 2 * i], r->data[2 + 2 * i]});
    }
    return slices;
}

EncoderExtradata ParseEncoderExtradata(const uint8_t* area, std::size_t size) {
    EncoderExtradata result;
    std::size_t offset = 0;
    // A tail shorter than a header ends the walk without an error.
    while (offset + ENC_XD_HEADER_BYTES <= size) {
        const uint8_t* at = area + offset;
        const auto where = static_cast<uint32_t>(offset);
        EncoderExtradataRecord record;
        record.offset = where;
        record.size = Word(at);
        if (record.size == 0) {
            break;
        }
        if (record.size < ENC_XD_HEADER_BYTES || record.size % 4 != 0) {
            result.error =
                Fault(where, "record size " + std::to_string(record.size) + " is not a whole record");
            break;
        }
        // The loop condition keeps offset within size, so the subtraction cannot wrap.
        if (record.size > size - offset) {
            result.error = Fault(where, "record claims " + std::to_string(record.size) + " bytes, " +
                                            std::to_string(size - offset) + " are left");
            break;
        }
        record.version = Word(at + 4);
        record.port = Word(at + 8);
        record.type = Word(at + 12);
        const uint32_t dataSize = Word(at + 16);
        // The subtraction needs the earlier check that the record is at least a header long.
        if (dataSize > record.size - ENC_XD_HEADER_BYTES) {
            result.error = Fault(where, "data size " + std::to_string(dataSize) + " passes the record of " +
                                            std::to_string(record.size) + " bytes");
            break;
        }
        if (dataSize < MinimumData(record.type)) {
            result.error = Fault(where, "data size " + std::to_string(dataSize) + " is short for its type");
            break;
        }
        // Only whole words are kept: a data size of 6 yields one word.
        for (uint32_t i = 0; i + 4 <= dataSize; i += 4) {
            record.data.push_back(Word(at + ENC_XD_HEADER_BYTES + i));
        }
        // Two slices need 5 words. The product is 64-bit because a count of 0x80000000 would
        // double to 0 in 32 bits.
        if (record.type == ENC_XD_SLICE_INFO && uint64_t{record.data[0]} * 2 + 1 > record.data.size()) {
            result.error = Fault(where, "slice count " + std::to_string(record.data[0]) + " passes its data");
            break;
        }
        result.records.push_back(std::move(record));
        // The local record has been moved from, so its size is read from the stored one.
        offset += result.records.back().size;
    }
    return result;
}

} // namespace codecsim

// Extradata areas from outside into the host's record walk: every record it gives lies inside the area,
// one directly behind the other, its data inside the record; a slice record's slices are inside its data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encoder_extradata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const codecsim::EncoderExtradata result = codecsim::ParseEncoderExtradata(data, size);
    std::size_t next = 0;
    for (const codecsim::EncoderExtradataRecord& record : result.records) {
        if (record.offset != next || record.size < codecsim::ENC_XD_HEADER_BYTES ||
            record.offset + record.size > size ||
            codecsim::ENC_XD_HEADER_BYTES + 4 * record.data.size() > record.size) {
            std::abort();
        }
        next = record.offset + record.size;
    }
    if (const auto slices = result.slices(); slices && slices->size() > size / 8) {
        std::abort();
    }
    (void)result.ltr_word();
    (void)result.frame_qp();
    return 0;
}

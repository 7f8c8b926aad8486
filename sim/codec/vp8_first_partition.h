// The frame-header fields of a VP8 first partition that the stream engine reports after a run: the
// partition is read with the boolean decoder of RFC 6386 (section 7) up to the refresh flags of its frame
// header (section 9, 19.2). Key frames refresh every reference. The host-side parameter builder reads the
// same fields (with the sign biases) for its VP8 frames.
#pragma once

#include <cstdint>
#include <span>

namespace codecsim {

struct Vp8RefreshReport {
    bool refreshLast = false;
    bool refreshGolden = false;
    bool refreshAltRef = false;
    uint32_t copyToGolden = 0; // copy_buffer_to_golden
    uint32_t copyToAltRef = 0; // copy_buffer_to_alternate
    bool refreshEntropyProbs = false;
    bool signBiasGolden = false; // sign_bias_golden and sign_bias_alternate (0 on key frames)
    bool signBiasAlternate = false;
    // The segment quantiser updates (segment_feature_mode 0: deltas to y_ac_qi), 0 where not updated.
    bool segmentation = false;
    int32_t segmentQuantizer[4] = {};
    uint32_t loopFilterLevel = 0;
    uint32_t yAcQi = 0;
    // The 0xDEC bits: 1 last, 2 golden, 3 altref, 4-5 and 6-7 the copies, 8 the entropy refresh.
    uint32_t status_word() const;
};

// Decodes the header of the first partition (the bytes after the frame tag and, on a key frame, the start
// code and size). Bytes past the span read as 0, as the decoder pads.
Vp8RefreshReport ReadVp8FirstPartition(std::span<const uint8_t> partition, bool keyFrame);

} // namespace codecsim

/*
 * Decodes the arithmetic-coded start of a VP8 frame header and packs its reference updates into a
 * status word. ReadVp8FirstPartition passes one BoolDecoder by reference through the helpers, and
 * each read moves its state on. A bit can be decoded only from the state that the bits before it
 * left, so fields the report does not keep are still read, in bitstream order.
 */
#include "vp8_first_partition.h"

namespace codecsim {

namespace {

// The boolean decoder of RFC 6386, section 7.3.
class BoolDecoder {
public:
    explicit BoolDecoder(std::span<const uint8_t> data) : data_(data) { value_ = (Next() << 8) | Next(); }

    // Splits the range in proportion to the probability of a 0 and tests which part the value
    // falls in. Example: with range 255 and probability 128, split is 1 + (254 * 128 >> 8) = 128.
    // A value of 0x8000 or more gives true and range 127, which one shift brings to 254.
    bool Read(uint32_t probability) {
        const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
        const uint32_t bigSplit = split << 8;
        bool bit = false;
        if (value_ >= bigSplit) {
            bit = true;
            range_ -= split;
            value_ -= bigSplit;
        } else {
            range_ = split;
        }
        // Scales the range back to at least 128 to keep the next split precise. After eight shifts
        // the low byte of value_ is used up and the next byte fills it.
        while (range_ < 128) {
            value_ <<= 1;
            range_ <<= 1;
            if (++bitCount_ == 8) {
                bitCount_ = 0;
                value_ |= Next();
            }
        }
        return bit;
    }

    // L(n): an unsigned n-bit literal, most significant bit first.
    uint32_t Literal(uint32_t bits) {
        uint32_t v = 0;
        while (bits-- != 0) {
            v = (v << 1) | (Read(128) ? 1u : 0u);
        }
        return v;
    }
    bool Flag() { return Literal(1) != 0; }
    // A flag, and when set a magnitude of `bits` and its sign; 0 when absent.
    int32_t OptionalSigned(uint32_t bits) {
        if (!Flag()) {
            return 0;
        }
        const auto magnitude = static_cast<int32_t>(Literal(bits));
        return Flag() ? -magnitude : magnitude;
    }

private:
    uint32_t Next() { return position_ < data_.size() ? data_[position_++] : 0u; }

    std::span<const uint8_t> data_;
    std::size_t position_ = 0;
    uint32_t value_ = 0;
    uint32_t range_ = 255;
    uint32_t bitCount_ = 0;
};

void ReadSegmentation(BoolDecoder& d, Vp8RefreshReport& report) {
    if (!d.Flag()) { // segmentation_enabled
        return;
    }
    report.segmentation = true;
    // The map flag precedes the quantiser data but its probabilities follow it, so it is kept
    // until then.
    const bool updateMap = d.Flag();
    if (d.Flag()) {     // update_segment_feature_data
        (void)d.Flag(); // segment_feature_mode
        for (int32_t& quantizer : report.segmentQuantizer) {
            quantizer = d.OptionalSigned(7);
        }
        for (int i = 0; i < 4; ++i) {
            (void)d.OptionalSigned(6); // loop filter
        }
    }
    if (updateMap) {
        for (int i = 0; i < 3; ++i) {
            if (d.Flag()) {
                (void)d.Literal(8); // segment_prob
            }
        }
    }
}

void SkipLoopFilterDeltas(BoolDecoder& d) {
    // The second flag is in the bitstream only when the first is set; the short circuit keeps it
    // from being read otherwise.
    if (!d.Flag() || !d.Flag()) { // loop_filter_adj_enable, mode_ref_lf_delta_update
        return;
    }
    for (int i = 0; i < 8; ++i) { // four reference-frame and four mode deltas
        (void)d.OptionalSigned(6);
    }
}

} // namespace

// Example: refreshLast, copyToGolden 2 and refreshEntropyProbs give 0x2 | 0x20 | 0x100 = 0x122.
uint32_t Vp8RefreshReport::status_word() const {
    return (refreshLast ? 1u << 1 : 0u) | (refreshGolden ? 1u << 2 : 0u) | (refreshAltRef ? 1u << 3 : 0u) |
           (copyToGolden & 3u) << 4 | (copyToAltRef & 3u) << 6 | (refreshEntropyProbs ? 1u << 8 : 0u);
}

Vp8RefreshReport ReadVp8FirstPartition(std::span<const uint8_t> partition, bool keyFrame) {
    BoolDecoder d(partition);
    if (keyFrame) {
        (void)d.Literal(2); // color_space, clamping_type
    }
    Vp8RefreshReport r;
    ReadSegmentation(d, r);
    (void)d.Literal(1); // filter_type
    r.loopFilterLevel = d.Literal(6);
    (void)d.Literal(3); // sharpness_level
    SkipLoopFilterDeltas(d);
    (void)d.Literal(2); // log2_nbr_of_dct_partitions
    r.yAcQi = d.Literal(7);
    for (int i = 0; i < 5; ++i) {
        (void)d.OptionalSigned(4); // the dc and ac deltas
    }
    Vp8RefreshReport& report = r;
    // A key frame codes only the entropy flag here. The three refreshes are implied, and the copy
    // codes and sign biases keep their zero defaults.
    if (keyFrame) {
        report.refreshEntropyProbs = d.Flag();
        report.refreshLast = report.refreshGolden = report.refreshAltRef = true;
        return report;
    }
    report.refreshGolden = d.Flag();
    report.refreshAltRef = d.Flag();
    // A copy code is present only for a buffer that is not refreshed; otherwise it stays 0.
    if (!report.refreshGolden) {
        report.copyToGolden = d.Literal(2);
    }
    if (!report.refreshAltRef) {
        report.copyToAltRef = d.Literal(2);
    }
    report.signBiasGolden = d.Flag();
    report.signBiasAlternate = d.Flag();
    report.refreshEntropyProbs = d.Flag();
    report.refreshLast = d.Flag();
    return report;
}

} // namespace codecsim

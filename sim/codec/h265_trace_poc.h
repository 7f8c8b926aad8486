// Clause 8.3.1 of ITU-T H.265 on a header trace: the PicOrderCntVal of each picture, from the first slice
// segment header of each picture in decode order.
#pragma once

#include <cstdint>

#include "header_trace.h"

namespace codecsim {

class H265TracePoc {
public:
    explicit H265TracePoc(int64_t log2MaxPocLsb) : maxLsb_(int32_t{1} << log2MaxPocLsb) {}

    // The order count of the picture whose first slice segment header this is. An IDR or BLA picture, and
    // the first picture of the stream or after an end of sequence (noRaslOutput), start the count again.
    int32_t next(const HeaderTraceUnit& header, bool noRaslOutput = false) {
        const int64_t type = header.type();
        const bool irap = type >= 16 && type <= 23;
        const bool restart = (irap && (first_ || noRaslOutput)) || (type >= 16 && type <= 20);
        first_ = false;
        const auto lsb = static_cast<int32_t>(header.value("slice_pic_order_cnt_lsb").value_or(0));
        int32_t msb = 0;
        if (!restart) {
            msb = prevMsb_;
            if (lsb < prevLsb_ && prevLsb_ - lsb >= maxLsb_ / 2) {
                msb += maxLsb_;
            } else if (lsb > prevLsb_ && lsb - prevLsb_ > maxLsb_ / 2) {
                msb -= maxLsb_;
            }
        }
        if (type == 19 || type == 20) {
            msb = 0; // an IDR picture carries no lsb: its count is 0
        }
        // prevTid0Pic: temporal layer 0, not RASL, RADL or a sub-layer non-reference picture.
        const bool subLayerNonReference = type < 16 && type % 2 == 0;
        if (header.value("nuh_temporal_id_plus1").value_or(1) == 1 && !subLayerNonReference && type != 6 &&
            type != 7 && type != 8 && type != 9) {
            prevMsb_ = msb;
            prevLsb_ = lsb;
        }
        return msb + lsb;
    }

private:
    int32_t maxLsb_;
    int32_t prevMsb_ = 0;
    int32_t prevLsb_ = 0;
    bool first_ = true;
};

} // namespace codecsim

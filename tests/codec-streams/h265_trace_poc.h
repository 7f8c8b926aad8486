// Clause 8.3.1 of ITU-T H.265 on a header trace: the PicOrderCntVal of each picture, from the first slice
// segment header of each picture in decode order.
#pragma once

#include <cstdint>

#include "trace_reader.h"

namespace codecstreams {

class H265TracePoc {
public:
    explicit H265TracePoc(int64_t log2MaxPocLsb) : maxLsb_(int32_t{1} << log2MaxPocLsb) {}

    // The order count of the picture whose first slice segment header this is.
    int32_t next(const TraceUnit& header) {
        const int64_t type = header.type();
        const bool idr = type == 19 || type == 20;
        const auto lsb = static_cast<int32_t>(header.value("slice_pic_order_cnt_lsb").value_or(0));
        int32_t msb = idr ? 0 : prevMsb_;
        const int32_t prevLsb = idr ? 0 : prevLsb_;
        if (lsb < prevLsb && prevLsb - lsb >= maxLsb_ / 2) {
            msb += maxLsb_;
        } else if (lsb > prevLsb && lsb - prevLsb > maxLsb_ / 2) {
            msb -= maxLsb_;
        }
        // prevTid0Pic: temporal layer 0, not RASL, RADL or a sub-layer non-reference picture.
        const bool subLayerNonReference = type < 16 && type % 2 == 0;
        if (header.value("nuh_temporal_id_plus1").value_or(1) == 1 && !subLayerNonReference && type != 7 &&
            type != 9) {
            prevMsb_ = msb;
            prevLsb_ = lsb;
        }
        return msb + lsb;
    }

private:
    int32_t maxLsb_;
    int32_t prevMsb_ = 0;
    int32_t prevLsb_ = 0;
};

} // namespace codecstreams

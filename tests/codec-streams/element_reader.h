// What the walkers share: reading one element through the header engine and recording its name, value
// and RBSP bit position in the unit's walk, and the video-signal part of the VUI that H.264 and H.265
// have in common (aspect ratio, overscan, video signal type, chroma sample location).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine_driver.h"
#include "walk.h"

namespace codecstreams {

class ElementReader {
public:
    ElementReader(EngineDriver& driver, WalkedUnit& unit) : d_(driver), unit_(unit) {}

    uint32_t U(const std::string& name, uint32_t bits) {
        const uint32_t position = d_.position();
        const uint32_t value = d_.u(bits);
        Record(name, value, position);
        return value;
    }
    uint32_t Ue(const std::string& name) {
        const uint32_t position = d_.position();
        const uint32_t value = d_.ue();
        Record(name, value, position);
        return value;
    }
    int32_t Se(const std::string& name) {
        const uint32_t position = d_.position();
        const int32_t value = d_.se();
        Record(name, value, position);
        return value;
    }
    void Record(const std::string& name, int64_t value, uint32_t position) {
        unit_.items.push_back(MakeItem(WalkItem::Kind::Element, name, value, position));
    }
    // A structure the engine parses as a whole, at the current position.
    WalkItem& Structure(WalkItem::Kind kind, const std::string& name) {
        unit_.items.push_back(MakeItem(kind, name, 0, d_.position()));
        return unit_.items.back();
    }
    // The walker stops reading the unit here; the comparison covers what it read.
    bool Stop() {
        unit_.partial = true;
        return false;
    }
    EngineDriver& driver() { return d_; }

private:
    EngineDriver& d_;
    WalkedUnit& unit_;
};

inline std::string Indexed(const std::string& name, uint32_t i) {
    return name + "[" + std::to_string(i) + "]";
}
inline std::string Indexed(const std::string& name, uint32_t i, uint32_t j) {
    return Indexed(name, i) + "[" + std::to_string(j) + "]";
}

// aspect_ratio_info_present_flag .. chroma_sample_loc_type_bottom_field of the VUI.
inline void ReadVuiVideoInfo(ElementReader& r) {
    if (r.U("aspect_ratio_info_present_flag", 1) != 0 && r.U("aspect_ratio_idc", 8) == 255) {
        r.U("sar_width", 16);
        r.U("sar_height", 16);
    }
    if (r.U("overscan_info_present_flag", 1) != 0) {
        r.U("overscan_appropriate_flag", 1);
    }
    if (r.U("video_signal_type_present_flag", 1) != 0) {
        r.U("video_format", 3);
        r.U("video_full_range_flag", 1);
        if (r.U("colour_description_present_flag", 1) != 0) {
            r.U("colour_primaries", 8);
            r.U("transfer_characteristics", 8);
            r.U("matrix_coefficients", 8);
        }
    }
    if (r.U("chroma_loc_info_present_flag", 1) != 0) {
        r.Ue("chroma_sample_loc_type_top_field");
        r.Ue("chroma_sample_loc_type_bottom_field");
    }
}

// The walk over a whole stream: loads the reader at the start with the mode, and for each start code marks
// the position and lets parse read the unit; stops at the end of the stream or at a reader error.
inline std::vector<WalkedUnit> WalkUnits(EngineDriver& driver, uint32_t mode,
                                         const std::function<void(ElementReader&, WalkedUnit&)>& parse) {
    std::vector<WalkedUnit> units;
    driver.load(0, mode);
    while (driver.search()) {
        WalkedUnit unit;
        ElementReader reader(driver, unit);
        driver.mark();
        parse(reader, unit);
        units.push_back(std::move(unit));
        if ((driver.status() & 0x70000000u) != 0) {
            break;
        }
    }
    driver.stop();
    return units;
}

} // namespace codecstreams

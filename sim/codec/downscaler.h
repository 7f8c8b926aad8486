// The downscaler (post-processing, VPSS) of a video core: started by 1 written to 0x2800; completes with
// 0x28A0 bit 0 (and any injected error bits) and leaves the MISRs and counters as the pixel engine does.
// Its registers are 0x2800-0x289F and 0x28AC-0x28FF; it reaches memory through the VPP window group.
// Programmed inline with the pixel engine (0x2810 bit 0 set), the 1 written to 0x2800 enables it for the
// pixel engine's runs and starts no run of its own: it completes with each of them (see pixel_engine.h).
#pragma once

#include "engine_unit.h"

namespace codecsim {

class Downscaler : public EngineUnit {
public:
    static constexpr uint32_t START = 0x2800;
    static constexpr uint32_t INLINE = 0x2810; // bit 0: programmed inline with the pixel engine
    static constexpr uint64_t DEFAULT_LATENCY_NS = 30'000;

    Downscaler(Machine& machine, CoreRegisterBlock& core);

protected:
    void complete_run(EngineRun& run) override;
    bool starts_on(uint32_t value) const override;
    WindowGroupId window_group() const override { return WindowGroupId::Pixel; }
};

} // namespace codecsim

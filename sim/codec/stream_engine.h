// The stream engine (VSP/SDE) of a video core: started by a non-zero value written to 0xC30; completes
// with 0xDE0 bits 0-1 (and any injected error bits) and leaves the count of coding units decoded with
// errors in 0xDB8 (0 unless injected). Its registers are 0xC00-0xFFF; it reaches memory through the VSP
// window group. 0x410 = 2 resets it.
#pragma once

#include "engine_unit.h"

namespace codecsim {

class StreamEngine : public EngineUnit {
public:
    static constexpr uint32_t START = 0xC30;
    static constexpr uint64_t DEFAULT_LATENCY_NS = 20'000;

    StreamEngine(Machine& machine, CoreRegisterBlock& core);

    // Fault injection: the error-unit count of the next runs.
    void set_error_units(uint32_t count) { error_units_ = count; }

protected:
    void complete_run(EngineRun& run) override;
    WindowGroupId window_group() const override { return WindowGroupId::Stream; }
    bool pairs_with(const std::string& unit) const override { return unit == "VPP"; }

private:
    uint32_t error_units_ = 0;
};

} // namespace codecsim

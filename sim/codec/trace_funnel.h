// A trace funnel: merges up to eight trace sources into one. Registers: 0x000 control (bits 0-7 enable
// the input ports), 0x004 priorities (3 bits per port). Three funnels sit at 0xE0201000, 0xE0202000 and
// 0xE0203000 (physical 0xFC319000, 0xFC31A000, 0xFC31B000).
#pragma once

#include <cstdint>

#include "coresight_component.h"

namespace codecsim {

inline constexpr uint32_t TRACE_FUNNEL_BASE = 0xE0201000u;
inline constexpr uint32_t TRACE_FUNNEL_STRIDE = 0x1000;
inline constexpr uint32_t TRACE_FUNNEL_CONTROL = 0x000;
inline constexpr uint32_t TRACE_FUNNEL_PRIORITY = 0x004;

class TraceFunnel : public CoresightComponent {
public:
    TraceFunnel(Machine& machine, uint32_t index);

    bool port_enabled(uint32_t port) const { return (control_ & (1u << port)) != 0; }
    uint32_t control() const { return control_; }
    uint32_t priorities() const { return priority_; }

protected:
    uint32_t on_register_read(uint32_t offset) override;
    void on_register_write(uint32_t offset, uint32_t value) override;
    void on_component_reset() override;

private:
    uint32_t control_ = 0;
    uint32_t priority_ = 0;
};

} // namespace codecsim

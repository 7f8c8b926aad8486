// The System Trace Macrocell's register block (physical 0x3002000, reached at 0xE0200000): it turns the
// stimulus ports' writes into trace. Registers: 0xE00 port enables (bit n: ports n, n + 32, ...), 0xE70
// trigger control, 0xE80 control (bit 0 enable, bit 1 timestamps, bit 2 synchronisation, bit 5
// compression, bits 16-22 trace id), 0xE8C timestamp frequency, 0xE90 synchronisation (mode in bit 12,
// period in bits 0-11), 0xEA0 features (read-only; bit 24: synchronisation can be switched).
#pragma once

#include <cstdint>

#include "coresight_component.h"

namespace codecsim {

inline constexpr uint32_t STM_BLOCK_BASE = 0xE0200000u;
inline constexpr uint32_t STM_PORT_ENABLE = 0xE00;
inline constexpr uint32_t STM_TRIGGER_CONTROL = 0xE70;
inline constexpr uint32_t STM_CONTROL = 0xE80;
inline constexpr uint32_t STM_TIMESTAMP_FREQUENCY = 0xE8C;
inline constexpr uint32_t STM_SYNC = 0xE90;
inline constexpr uint32_t STM_FEATURES = 0xEA0;
inline constexpr uint32_t STM_CONTROL_ENABLE = 1u << 0;
inline constexpr uint32_t STM_FEATURE_SYNC = 1u << 24;

class StmBlock : public CoresightComponent {
public:
    explicit StmBlock(Machine& machine);

    bool enabled() const { return (control_ & STM_CONTROL_ENABLE) != 0; }
    bool port_enabled(uint32_t port) const { return (portEnable_ & (1u << (port % 32))) != 0; }
    uint32_t trace_id() const { return (control_ >> 16) & 0x7F; }
    uint32_t control() const { return control_; }
    uint32_t port_enables() const { return portEnable_; }
    uint32_t trigger_control() const { return trigger_; }
    uint32_t sync() const { return sync_; }
    uint32_t frequency() const { return frequency_; }
    void set_features(uint32_t features) { features_ = features; }

protected:
    uint32_t on_register_read(uint32_t offset) override;
    void on_register_write(uint32_t offset, uint32_t value) override;
    void on_component_reset() override;

private:
    uint32_t portEnable_ = 0;
    uint32_t trigger_ = 0;
    uint32_t control_ = 0;
    uint32_t frequency_ = 0;
    uint32_t sync_ = 0;
    uint32_t features_ = STM_FEATURE_SYNC;
};

} // namespace codecsim

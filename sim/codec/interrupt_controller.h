// The interrupt controller in front of the control processor's IRQ input: 32 level-triggered lines.
//   0x00  pending status (read): raised AND enabled
//   0x0C  control word, plain read-write (the firmware writes 0 at initialisation)
//   0x10  enable: reads the enable mask; writing sets the enable bit of every 1 bit
//   0x14  disable: reads 0; writing clears the enable bit of every 1 bit
// Both enable and disable may therefore be updated by read-modify-write.
#pragma once

#include <cstdint>
#include <functional>

#include "device.h"

namespace codecsim {

inline constexpr uint32_t INTC_BASE = 0xE00DF000u;
inline constexpr uint32_t INTC_PENDING = 0x00;
inline constexpr uint32_t INTC_CONTROL = 0x0C;
inline constexpr uint32_t INTC_ENABLE = 0x10;
inline constexpr uint32_t INTC_DISABLE = 0x14;
inline constexpr uint32_t INTC_LINES = 32;

class InterruptController : public Device {
public:
    std::string name() const override { return "interrupt-controller"; }
    uint32_t base() const override { return INTC_BASE; }
    uint32_t size() const override { return 0x100; }
    uint32_t read(uint32_t offset) override;
    void write(uint32_t offset, uint32_t value) override;
    void reset() override;

    void raise(uint32_t line) { raised_ |= bit(line); }
    void lower(uint32_t line) { raised_ &= ~bit(line); }
    uint32_t raised() const { return raised_; }
    uint32_t enabled() const { return enabled_; }
    uint32_t control() const { return control_; }
    uint32_t pending() const { return raised_ & enabled_; }
    // Receives writes to offsets the controller does not decode itself (a device that shares the block,
    // such as the doorbell acknowledge register at 0x1C).
    void set_extension(std::function<void(uint32_t offset, uint32_t value)> extension) {
        extension_ = std::move(extension);
    }

private:
    static uint32_t bit(uint32_t line) { return line < INTC_LINES ? 1u << line : 0; }

    uint32_t raised_ = 0;
    uint32_t enabled_ = 0;
    uint32_t control_ = 0;
    std::function<void(uint32_t, uint32_t)> extension_;
};

} // namespace codecsim

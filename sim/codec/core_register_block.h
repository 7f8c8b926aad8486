// The register block of one video core (0xE0000000 + core x 0x8000), as far as the core controller and
// the unit start and done operations use it. Every other offset is a plain word that keeps what was
// written.
//
// Interrupts: the summary word (0x000) has bit 0x1 while status word 0x400 is non-zero, 0x10 while 0x1000
// is and 0x100 while 0x34 is; the core's interrupt line (31 for core 0, 30 for core 1) is raised exactly
// while the summary is non-zero. The status words are made of the units' own interrupt sources:
//   0x400  bit 0 copy engine (0x878, cleared through 0x87C), bit 1 stream engine (0xDE0, 0xDE4)
//   0x1000 bit 0 encoder pixel event (0x1568, 0x156C), bit 3 pixel engine (0x2038, 0x203C),
//          bit 4 post-processing (0x28A0, 0x28A4)
//   0x34   bit 0 copy-engine watchdog, bit 1 pixel-engine watchdog, bit 2 stream-engine watchdog; writing
//          those bits to 0x3C clears them
// Tests may also raise any status bit directly (raise_status); writing the bit to the status word clears it.
// The unit masks are not modelled: a source raises its bit whatever the mask says.
//
// Unit watchdogs: a non-zero value written to 0x14 (copy engine), 0x18 (pixel engine) or 0x1C (stream
// engine) fires after value x UNIT_WATCHDOG_TICK_NS unless 0 is written first.
//
// Power-down handshake: 1 written to 0x3BDC halts the core's bus traffic, acknowledged by bit 22 of 0x50;
// 1 written to 0x40 asks for the power-down, answered in 0x44 with 1 (granted) or 2 (refused: the
// firmware retries); 0 written to 0x40 clears the answer. The halt and the answers take HANDSHAKE_DELAY_NS
// (plus any injected delay) and never come when the device hangs.
#pragma once

#include <cstdint>
#include <map>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t CORE_BLOCK_BASE = 0xE0000000u;
inline constexpr uint32_t CORE_BLOCK_STRIDE = 0x8000u;
inline constexpr uint32_t CORE0_INTERRUPT_LINE = 31;

inline constexpr uint32_t CORE_SUMMARY = 0x000;
inline constexpr uint32_t CORE_STATUS_UNITS = 0x400;
inline constexpr uint32_t CORE_STATUS_PIXEL = 0x1000;
inline constexpr uint32_t CORE_STATUS_WATCHDOG = 0x34;
inline constexpr uint32_t CORE_WATCHDOG_CLEAR = 0x3C;
inline constexpr uint32_t CORE_CCE_WATCHDOG = 0x14;
inline constexpr uint32_t CORE_VPP_WATCHDOG = 0x18;
inline constexpr uint32_t CORE_SDE_WATCHDOG = 0x1C;
inline constexpr uint32_t CORE_HALT_REQUEST = 0x3BDC;
inline constexpr uint32_t CORE_HALT_STATUS = 0x50;
inline constexpr uint32_t CORE_HALT_ACK = 1u << 22;
inline constexpr uint32_t CORE_POWER_REQUEST = 0x40;
inline constexpr uint32_t CORE_POWER_ANSWER = 0x44;

// Reset-register bits of each unit (a unit is reset when the mask has all of its bits).
inline constexpr uint32_t CORE_RESET_CCE = 0xC20;
inline constexpr uint32_t CORE_RESET_VPP = 0x7FFC090;
inline constexpr uint32_t CORE_RESET_SDE = 0x3040;
inline constexpr uint32_t CORE_RESET_ALL = 0x7FFFFFB;

enum class CoreUnit { Cce = 0, Vpp = 1, Sde = 2 };

class CoreRegisterBlock : public LoggedDevice {
public:
    static constexpr uint64_t UNIT_WATCHDOG_TICK_NS = 10;
    static constexpr uint64_t HANDSHAKE_DELAY_NS = 200;

    CoreRegisterBlock(Machine& machine, uint32_t core);

    uint32_t core() const { return core_; }
    uint32_t line() const { return CORE0_INTERRUPT_LINE - core_; }

    // Interrupt sources.
    void complete_cce(uint32_t bits = 0x10) { set_source(0x878, bits); }
    void complete_sde(uint32_t bits = 0x1) { set_source(0xDE0, bits); }
    void complete_vpp() { set_source(0x2038, 1); }
    void complete_post_processing() { set_source(0x28A0, 1); }
    void pixel_event() { set_source(0x1568, 1); }
    void raise_status(uint32_t statusOffset, uint32_t bits);
    void fire_unit_watchdog(CoreUnit unit);

    // State for checks.
    uint32_t summary() const;
    uint32_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint32_t value) { words_[offset] = value; }
    uint32_t unit_watchdog(CoreUnit unit) const;
    uint32_t unit_resets(CoreUnit unit) const { return unit_resets_[static_cast<int>(unit)]; }
    uint32_t core_resets() const { return core_resets_; }
    bool bus_halted() const { return (word(CORE_HALT_STATUS) & CORE_HALT_ACK) != 0; }

    // Applies a reset mask from the power and reset block.
    void reset_units(uint32_t mask);

    // Fault injection: the next count power-down requests are refused.
    void refuse_power_downs(uint32_t count) { refusals_ = count; }

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override;

private:
    void set_source(uint32_t offset, uint32_t bits);
    uint32_t status(uint32_t statusOffset) const;
    void arm_unit_watchdog(CoreUnit unit, uint32_t value);
    void update_line();

    uint32_t core_;
    std::map<uint32_t, uint32_t> words_;
    uint32_t raw_units_ = 0;
    uint32_t raw_pixel_ = 0;
    uint32_t watchdog_fired_ = 0;
    uint64_t watchdog_generation_[3] = {};
    uint32_t unit_resets_[3] = {};
    uint32_t core_resets_ = 0;
    uint32_t refusals_ = 0;
};

} // namespace codecsim

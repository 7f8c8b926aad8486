// The power and reset block of the video cores at 0xE00E0000: hardware version and fuse words, the bus
// error record, and per core (core 1 at +0x80) two wrapper words, the power status and control words, the
// reset register and the unit mode words. Every other offset is a plain word.
//   0x00  hardware version (settable; default family 0x4044, step 1034; kept across resets)
//   0x08  fuse word (settable; default 0; kept across resets)
//   0x0C  bus error record: bits 10-11 name the core whose bus access failed
//   0x90  power status of core 0: bit 0 ready for a request, bit 1 powered, bit 2 collapsed or held in reset
//   0x94  power control: 1 collapses the core, 0 powers it up
//   0x98  reset: a non-zero mask holds those parts of the core in reset (status bit 2 once done), 0
//         releases them
//   0xB4, 0xB8, 0xBC, 0xC0  copy engine, stream engine and pixel engine (two words) mode
// The cores start powered. Power changes take POWER_DELAY_NS and resets RESET_DELAY_NS (plus any injected
// delay); when the device hangs, neither ever completes. A reset mask is passed on to the core's register
// block when one is connected.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "core_register_block.h"
#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t POWER_RESET_BASE = 0xE00E0000u;
inline constexpr uint32_t POWER_RESET_VERSION = 0x00;
inline constexpr uint32_t POWER_RESET_FUSES = 0x08;
inline constexpr uint32_t POWER_RESET_BUS_ERROR = 0x0C;
inline constexpr uint32_t POWER_RESET_CORE_STRIDE = 0x80;
inline constexpr uint32_t POWER_RESET_WRAPPER_A = 0x80;
inline constexpr uint32_t POWER_RESET_WRAPPER_B = 0x88;
inline constexpr uint32_t POWER_RESET_STATUS = 0x90;
inline constexpr uint32_t POWER_RESET_CONTROL = 0x94;
inline constexpr uint32_t POWER_RESET_RESET = 0x98;
inline constexpr uint32_t POWER_RESET_CCE_MODE = 0xB4;
inline constexpr uint32_t POWER_RESET_SDE_MODE = 0xB8;
inline constexpr uint32_t POWER_RESET_VPP_MODE = 0xBC;
inline constexpr uint32_t POWER_RESET_VPP_MODE2 = 0xC0;
inline constexpr uint32_t POWER_STATUS_READY = 1u << 0;
inline constexpr uint32_t POWER_STATUS_ON = 1u << 1;
inline constexpr uint32_t POWER_STATUS_OFF_OR_RESET = 1u << 2;

inline constexpr uint32_t DEFAULT_HW_VERSION = 0x4044040Au;

class PowerResetBlock : public LoggedDevice {
public:
    static constexpr uint64_t POWER_DELAY_NS = 500;
    static constexpr uint64_t RESET_DELAY_NS = 100;

    explicit PowerResetBlock(Machine& machine);

    // Offset of a per-core register.
    static constexpr uint32_t core_offset(uint32_t core, uint32_t core0Offset) {
        return core0Offset + core * POWER_RESET_CORE_STRIDE;
    }

    void set_version(uint32_t version) { version_ = version; }
    void set_fuses(uint32_t fuses) { fuses_ = fuses; }
    void set_bus_error_core(uint32_t core) { bus_error_ = (core & 3u) << 10; }
    void connect_core(uint32_t core, CoreRegisterBlock& block) {
        cores_.at(core).block = &block;
        block.set_power_query([this, core] { return cores_.at(core).powered; });
    }

    bool powered(uint32_t core) const { return cores_.at(core).powered; }
    void set_powered(uint32_t core, bool powered) { cores_.at(core).powered = powered; }
    uint32_t power_ups(uint32_t core) const { return cores_.at(core).power_ups; }
    uint32_t power_downs(uint32_t core) const { return cores_.at(core).power_downs; }
    // Masks applied to a core's reset register, in order (releases with 0 not included).
    const std::vector<uint32_t>& resets(uint32_t core) const { return cores_.at(core).resets; }
    // Fault injection: the core's status never shows it ready for a power request.
    void set_not_ready(uint32_t core, bool notReady) { cores_.at(core).not_ready = notReady; }
    uint32_t word(uint32_t offset) const;

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;
    void on_reset() override;

private:
    struct CoreState {
        CoreRegisterBlock* block = nullptr;
        bool powered = true;
        bool in_reset = false;
        bool not_ready = false;
        uint32_t power_ups = 0;
        uint32_t power_downs = 0;
        std::vector<uint32_t> resets;
    };
    // The core whose register offset this is, with the core-0 offset, or false.
    static bool core_register(uint32_t offset, uint32_t& core, uint32_t& core0Offset);
    uint32_t status(const CoreState& state) const;

    uint32_t version_ = DEFAULT_HW_VERSION;
    uint32_t fuses_ = 0;
    uint32_t bus_error_ = 0;
    std::array<CoreState, 2> cores_;
    std::map<uint32_t, uint32_t> words_;
};

} // namespace codecsim

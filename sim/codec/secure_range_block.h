// The secure-range block at 0xE00E1000: the firmware, content-protection and non-pixel ranges the trust
// engine set up, the secure configuration words and the per-core stream-identifier overrides with the
// words by which the trust engine allows them. All words are plain and settable by tests; the model does
// not enforce the permission (the firmware checks it before it writes an override).
#pragma once

#include <cstdint>
#include <map>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t SECURE_RANGE_BASE = 0xE00E1000u;
inline constexpr uint32_t SECURE_CP_START = 0x20;
inline constexpr uint32_t SECURE_CP_END = 0x24;
inline constexpr uint32_t SECURE_FW_START = 0x28;
inline constexpr uint32_t SECURE_FW_END = 0x2C;
inline constexpr uint32_t SECURE_NONPIXEL_START = 0x30;
inline constexpr uint32_t SECURE_NONPIXEL_END = 0x34;
inline constexpr uint32_t SECURE_CSR1 = 0x84;
inline constexpr uint32_t SECURE_CSR2 = 0x88;
inline constexpr uint32_t SECURE_CSR1_SECURE_CHANNEL = 1u << 2;

struct SecureOverrideWords {
    uint32_t override_a; // stream identifier 9 override
    uint32_t override_b; // secure stream identifier F override
    uint32_t allow_a;
    uint32_t allow_b;
};
// Core 0: 0x44, 0x5C allowed by 0xD0, 0xE8; core 1: 0x138, 0x150 allowed by 0x178, 0x190.
inline constexpr SecureOverrideWords SECURE_OVERRIDES[2] = {{0x44, 0x5C, 0xD0, 0xE8},
                                                            {0x138, 0x150, 0x178, 0x190}};

class SecureRangeBlock : public LoggedDevice {
public:
    explicit SecureRangeBlock(Machine& machine);

    uint32_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint32_t value) { words_[offset] = value; }
    // Sets both permission words of the core to 1 (allowed) or 0.
    void allow_overrides(uint32_t core, bool allowed);

protected:
    uint32_t on_read(uint32_t offset) override { return word(offset); }
    void on_write(uint32_t offset, uint32_t value) override { words_[offset] = value; }
    void on_reset() override { words_.clear(); }

private:
    std::map<uint32_t, uint32_t> words_;
};

} // namespace codecsim

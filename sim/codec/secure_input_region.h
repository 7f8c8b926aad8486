// The memory region the video core shares with another processor when the secure input channel is on,
// as that processor keeps it: a buffer table at offset 0x800 listing the input and output buffers it
// registered, with its side of the two-party lock. Tests preset the entries and drive the other side's
// lock flag; the trust engine's registers (secure configuration bit 2 and the region's base) are set
// through the secure-range block before release, where the firmware latches them.
#pragma once

#include <cstdint>

#include "machine.h"
#include "secure_range_block.h"

namespace codecsim {

class SecureInputRegion {
public:
    static constexpr uint32_t DEFAULT_BASE = 0x4F000000u;
    static constexpr uint32_t SIZE = 0x1000;
    static constexpr uint32_t TABLE = 0x800;
    static constexpr uint32_t ENTRIES = 32;
    // Entry states.
    static constexpr uint32_t INPUT_FREE = 11;
    static constexpr uint32_t HANDED = 12;
    static constexpr uint32_t OUTPUT_FREE = 13;

    SecureInputRegion(Machine& machine, SecureRangeBlock& secureRanges, uint32_t base = DEFAULT_BASE);

    uint32_t base() const { return base_; }
    // Turns the channel on for the firmware (latched at its core initialisation) and the table on.
    void enable();
    void set_table_enabled(bool enabled);
    void add_input(uint32_t address, uint32_t state = INPUT_FREE);
    void add_output(uint32_t address, uint32_t state = OUTPUT_FREE);
    // Overwrites the entry counts as a faulty other side would.
    void set_counts(uint32_t inputs, uint32_t outputs);
    uint32_t input_state(uint32_t index) const;
    uint32_t output_state(uint32_t index) const;

    // The other side takes the lock (its flag set, the turn given to this processor's waiter) and releases
    // it after duration_ns; forever keeps it.
    void hold_lock_for(uint64_t duration_ns);
    void hold_lock_forever();
    bool other_holds() const;
    bool firmware_holds() const;

private:
    uint32_t word(uint32_t offset) const;
    void set_word(uint32_t offset, uint32_t value);

    Machine& machine_;
    SecureRangeBlock& secureRanges_;
    uint32_t base_;
    uint32_t inputs_ = 0;
    uint32_t outputs_ = 0;
};

} // namespace codecsim

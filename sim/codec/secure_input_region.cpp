/*
 * Plays the other processor's part in a buffer table that lives in simulated memory. Both sides
 * meet only through the words of that table, so state queries read memory back and see what the
 * firmware wrote. The constructor backs the region first, since every later access depends on it,
 * and the object itself remembers just how many entries it added.
 */
#include "secure_input_region.h"

#include <cstdio>
#include <cstdlib>

namespace codecsim {

namespace {

constexpr uint32_t ENABLED = 0x00;
constexpr uint32_t OTHER_LOCK = 0x04;
constexpr uint32_t OWN_LOCK = 0x08;
constexpr uint32_t TURN = 0x0C;
constexpr uint32_t INPUT_COUNT = 0x10;
// Entries are 8 bytes, an address and then a state, so 32 inputs from 0x14 end at 0x114, where the
// output count sits. Changing ENTRIES would move the output words.
constexpr uint32_t INPUT_ENTRIES = 0x14;
constexpr uint32_t OUTPUT_COUNT = 0x114;
constexpr uint32_t OUTPUT_ENTRIES = 0x118;

} // namespace

SecureInputRegion::SecureInputRegion(Machine& machine, SecureRangeBlock& secureRanges, uint32_t base)
    : machine_(machine), secureRanges_(secureRanges), base_(base) {
    if (!machine_.back_region(base_, SIZE, "secure input region")) {
        std::fprintf(stderr, "secure input region: cannot back 0x%08x\n", base_);
        std::abort();
    }
}

uint32_t SecureInputRegion::word(uint32_t offset) const {
    return machine_.read32(base_ + TABLE + offset);
}

void SecureInputRegion::set_word(uint32_t offset, uint32_t value) {
    machine_.write32(base_ + TABLE + offset, value);
}

void SecureInputRegion::enable() {
    // The channel bit is merged into the word so that other configuration bits set earlier stay.
    secureRanges_.set_word(SECURE_CSR1, secureRanges_.word(SECURE_CSR1) | SECURE_CSR1_SECURE_CHANNEL);
    secureRanges_.set_word(SECURE_CSR2, base_);
    set_table_enabled(true);
}

void SecureInputRegion::set_table_enabled(bool enabled) {
    set_word(ENABLED, enabled ? 1 : 0);
}

void SecureInputRegion::add_input(uint32_t address, uint32_t state) {
    // A 33rd input entry would overwrite the output count, so the limit stops the run.
    if (inputs_ >= ENTRIES) {
        std::abort();
    }
    set_word(INPUT_ENTRIES + 8 * inputs_, address);
    set_word(INPUT_ENTRIES + 8 * inputs_ + 4, state);
    // The count is raised after the entry's two words are written, so it never covers an entry
    // that is still incomplete. Input 2 has its address at 0x24 and its state at 0x28 of the
    // table.
    set_word(INPUT_COUNT, ++inputs_);
}

void SecureInputRegion::add_output(uint32_t address, uint32_t state) {
    if (outputs_ >= ENTRIES) {
        std::abort();
    }
    set_word(OUTPUT_ENTRIES + 8 * outputs_, address);
    set_word(OUTPUT_ENTRIES + 8 * outputs_ + 4, state);
    set_word(OUTPUT_COUNT, ++outputs_);
}

void SecureInputRegion::set_counts(uint32_t inputs, uint32_t outputs) {
    // Only the words in memory change; the next add_input or add_output writes its count from the
    // object's own counter again.
    set_word(INPUT_COUNT, inputs);
    set_word(OUTPUT_COUNT, outputs);
}

uint32_t SecureInputRegion::input_state(uint32_t index) const {
    return word(INPUT_ENTRIES + 8 * index + 4);
}

uint32_t SecureInputRegion::output_state(uint32_t index) const {
    return word(OUTPUT_ENTRIES + 8 * index + 4);
}

void SecureInputRegion::hold_lock_for(uint64_t duration_ns) {
    hold_lock_forever();
    // The callback holds a pointer to this object, which must still exist when the simulated time
    // arrives. It clears the flag alone and leaves the turn word as it is.
    machine_.schedule_after(duration_ns, [this] { set_word(OTHER_LOCK, 0); });
}

void SecureInputRegion::hold_lock_forever() {
    set_word(OTHER_LOCK, 1);
    set_word(TURN, 1);
}

bool SecureInputRegion::other_holds() const {
    return word(OTHER_LOCK) == 1;
}

bool SecureInputRegion::firmware_holds() const {
    return word(OWN_LOCK) == 1;
}

} // namespace codecsim

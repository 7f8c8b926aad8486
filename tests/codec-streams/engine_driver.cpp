/*
 * Turns parsing requests into register writes and reads on the simulated core. A command word goes
 * to 0x800 and its result is popped from 0x804; commands that take time are followed by a wait on
 * a status bit, which is then cleared. The constructor must have backed the memory before load
 * points the reader at it, and load must come before search and the element reads. Commands that
 * write tables share one scratch area.
 */
#include "engine_driver.h"

namespace codecstreams {

// The window is the stream size rounded up to 256 bytes plus another 256, so the reader has room
// beyond the last byte: 1000 bytes give 1280.
EngineDriver::EngineDriver(codecsim::Machine& machine, codecsim::CoreRegisterBlock& core,
                           const std::vector<uint8_t>& stream)
    : machine_(machine), core_(core), size_(static_cast<uint32_t>(stream.size())),
      window_size_((static_cast<uint32_t>(stream.size()) + 0x1FFu) & ~0xFFu) {
    machine_.back_region(STREAM_BASE, window_size_, "stream");
    machine_.back_region(SCRATCH_BASE, SCRATCH_SIZE, "scratch");
    machine_.preset(STREAM_BASE, stream);
}

void EngineDriver::window(uint32_t attribute, uint32_t base, uint32_t size) {
    write(0x3A64, attribute);
    write(0x3A60, base);
    write(0x3AE4, attribute);
    // The low eight bits of the size are dropped, so sizes must be multiples of 256 to be kept
    // whole.
    write(0x3AE0, size & ~0xFFu);
}

void EngineDriver::load(uint32_t offset, uint32_t mode) {
    write(0x814, mode);
    window(0x1030, STREAM_BASE, window_size_);
    write(0x81C, size_ - offset);
    write(0x818, offset);
    write(0x87C, 0x73FFFFF7);
    write(0x860, 0);
    write(0x824, 1);
    write(0x824, 0);
    // A mark from an earlier load would make position() wrap below zero, as the subtraction is
    // unsigned.
    mark_ = 0;
}

void EngineDriver::wait_for(uint32_t bit) {
    // Lets virtual time pass, event by event, until the bit is set (or nothing is left to happen).
    while ((status() & bit) == 0) {
        const std::optional<uint64_t> next = machine_.clock().next_event_time();
        // With no event left the bit can no longer come, so the wait ends without it instead of
        // looping for ever.
        if (!next) {
            return;
        }
        machine_.clock().advance_to(*next);
        machine_.clock().run_due();
    }
}

void EngineDriver::stop() {
    write(0x87C, 2);
    write(0x82C, 1);
    write(0x82C, 0);
    wait_for(2);
}

std::optional<uint32_t> EngineDriver::search() {
    write(0x800, 0x07000000);
    wait_for(0x10);
    // The bit has to go before the next search, or wait_for(0x10) would find it still set and
    // return at once.
    clear_status(0x10);
    const uint32_t result = read(0x804);
    if ((result & 0x80000000u) != 0) {
        clear_status(0x10000000);
        return std::nullopt;
    }
    return result;
}

uint32_t EngineDriver::u(uint32_t bits) {
    write(0x800, bits);
    return read(0x804);
}

uint32_t EngineDriver::ue() {
    write(0x800, 0x01000000);
    return read(0x804);
}

int32_t EngineDriver::se() {
    write(0x800, 0x02000000);
    return static_cast<int32_t>(read(0x804));
}

uint32_t EngineDriver::command(uint32_t word) {
    write(0x800, word);
    return read(0x804);
}

bool EngineDriver::more_rbsp_data() {
    write(0x800, 0x08000000);
    return read(0x804) != 0;
}

std::vector<uint32_t> EngineDriver::operations(uint32_t command) {
    write(0x800, command);
    std::vector<uint32_t> words;
    // The limit ends the loop when no word with bit 30 or 31 comes; the result then has 100 words
    // and no terminator.
    for (int i = 0; i < 100; ++i) {
        words.push_back(read(0x804));
        if ((words.back() & 0xC0000000u) != 0) {
            break;
        }
    }
    return words;
}

std::vector<uint32_t> EngineDriver::weight_table(uint32_t parameters, uint32_t command) {
    window(0, SCRATCH_BASE, SCRATCH_SIZE);
    write(0x80C, parameters);
    write(0x800, command);
    wait_for(4);
    clear_status(4);
    std::vector<uint32_t> words;
    for (int i = 0; i < 4; ++i) {
        words.push_back(read(0x804));
    }
    return words;
}

uint32_t EngineDriver::scaling_lists(uint32_t command) {
    window(0x10, SCRATCH_BASE, 0x200);
    write(0x800, command);
    wait_for(0x100);
    clear_status(0x100);
    return read(0x804);
}

uint32_t EngineDriver::long_command(uint32_t word, uint32_t doneBit) {
    write(0x800, word);
    wait_for(doneBit);
    clear_status(doneBit);
    return read(0x804);
}

// Both table commands write into this area, so a caller must copy what it needs before it issues
// the next one.
const uint8_t* EngineDriver::scratch() const {
    return static_cast<const uint8_t*>(machine_.pointer(SCRATCH_BASE));
}

uint32_t EngineDriver::rbsp_bits() const {
    return read(0x830);
}

uint32_t EngineDriver::raw_bits() const {
    return read(0x830) + read(0x834);
}

uint32_t EngineDriver::status() const {
    return core_.word(0x878);
}

void EngineDriver::clear_status(uint32_t bits) {
    write(0x87C, bits);
}

} // namespace codecstreams

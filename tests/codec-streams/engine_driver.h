// Drives a core's header-engine model from the test thread through the core's registers, as the
// firmware's reader would: the stream is copied into backed memory behind a reader window, each unit is
// loaded and searched for, and elements are pushed and popped one at a time. Long commands let virtual
// time pass until their status bit comes. Positions are RBSP bit positions (0x830) relative to a mark.
#pragma once

#include <cstdint>
#include <vector>

#include "core_register_block.h"
#include "machine.h"

namespace codecstreams {

class EngineDriver {
public:
    static constexpr uint32_t STREAM_BASE = 0x30000000;
    static constexpr uint32_t SCRATCH_BASE = 0x3F000000; // scaling-list and weight-table output
    static constexpr uint32_t SCRATCH_SIZE = 0x10000;

    // Backs the stream (rounded up to 256 bytes) and the scratch area, and copies the stream in.
    EngineDriver(codecsim::Machine& machine, codecsim::CoreRegisterBlock& core,
                 const std::vector<uint8_t>& stream);

    uint32_t stream_size() const { return size_; }
    // Loads the reader at a byte offset with the bytes left to the end and the mode (0xC00 for H.26x,
    // 0x800 raw).
    void load(uint32_t offset, uint32_t mode);
    void stop();
    // The start-code search: bytes before the next 00 00 01, or nothing at the end of the stream.
    std::optional<uint32_t> search();

    uint32_t u(uint32_t bits);
    uint32_t ue();
    int32_t se();
    bool more_rbsp_data();
    // Any one-result command.
    uint32_t command(uint32_t word);
    // Words of a list-modification or marking command, up to and with the one that has bit 30 or 31.
    std::vector<uint32_t> operations(uint32_t command);
    // The weight-table parse: the four words; the table is at scratch() + the offset in parameters.
    std::vector<uint32_t> weight_table(uint32_t parameters, uint32_t command);
    // The scaling-list parse into the 0x10 window at scratch(): the presence mask.
    uint32_t scaling_lists(uint32_t command);
    const uint8_t* scratch() const;
    // A command that ends with a status bit (VP8 and VP9 headers): its result word.
    uint32_t long_command(uint32_t word, uint32_t doneBit);
    uint32_t read_register(uint32_t offset) const { return read(offset); }

    // Bits consumed (RBSP, without removed bytes) since the load; mark() makes the current one 0.
    uint32_t rbsp_bits() const;
    uint32_t raw_bits() const;
    void mark() { mark_ = rbsp_bits(); }
    uint32_t position() const { return rbsp_bits() - mark_; }
    uint32_t status() const;
    void clear_status(uint32_t bits);

private:
    void write(uint32_t offset, uint32_t value) { core_.write(offset, value); }
    uint32_t read(uint32_t offset) const { return core_.read(offset); }
    void window(uint32_t attribute, uint32_t base, uint32_t size);
    void wait_for(uint32_t bit);

    codecsim::Machine& machine_;
    codecsim::CoreRegisterBlock& core_;
    uint32_t size_;
    uint32_t window_size_;
    uint32_t mark_ = 0;
};

} // namespace codecstreams

// One register block of the trace memory controller: the on-chip trace buffer (at 0xE0204000, physical
// 0xFC322000, with 4 KB of RAM of its own) or the sink that writes trace into system memory (at
// 0xE0205000, physical 0xFC323000, into the buffer its address and size registers name). Registers:
// 0x004 RAM size in words (the sink's is set by the firmware), 0x010 read data (the word at the read
// pointer; the pointer moves on), 0x014 read pointer (bytes), 0x018 write pointer, 0x020 capture enable,
// 0x028 mode (0 circular: the oldest words are overwritten; 2 hardware FIFO: a full buffer takes no
// more, the words are counted as lost), 0x110 AXI control, 0x118 buffer address (sink), 0x304 formatter
// and flush control (a flush, bit 6, completes after a short delay).
//
// The buffer holds the trace as this model frames it: for every stimulus transaction a word {port in
// bits 16-31, offset in bits 4-11, word count in bits 0-3}, then its words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "coresight_component.h"

namespace codecsim {

inline constexpr uint32_t TMC_BUFFER_BASE = 0xE0204000u;
inline constexpr uint32_t TMC_SINK_BASE = 0xE0205000u;
inline constexpr uint32_t TMC_RAM_SIZE = 0x004;
inline constexpr uint32_t TMC_READ_DATA = 0x010;
inline constexpr uint32_t TMC_READ_POINTER = 0x014;
inline constexpr uint32_t TMC_WRITE_POINTER = 0x018;
inline constexpr uint32_t TMC_CAPTURE = 0x020;
inline constexpr uint32_t TMC_MODE = 0x028;
inline constexpr uint32_t TMC_AXI_CONTROL = 0x110;
inline constexpr uint32_t TMC_BUFFER_ADDRESS = 0x118;
inline constexpr uint32_t TMC_FORMATTER = 0x304;
inline constexpr uint32_t TMC_MODE_HARDWARE_FIFO = 2;
inline constexpr uint32_t TMC_FLUSH = 1u << 6;
inline constexpr uint32_t TMC_BUFFER_WORDS = 1024;
inline constexpr uint64_t TMC_FLUSH_NS = 500;

class TmcBlock : public CoresightComponent {
public:
    enum class Kind { OnChipBuffer, SystemMemorySink };
    TmcBlock(Machine& machine, Kind kind);

    bool capturing() const { return (capture_ & 1u) != 0; }
    uint32_t mode() const { return mode_; }
    uint32_t axi_control() const { return axi_; }
    uint32_t formatter() const { return formatter_; }
    uint32_t buffer_address() const { return bufferAddress_; }
    uint32_t size_words() const { return sizeWords_; }
    uint32_t lost_words() const { return lost_; }
    // Stores one framed transaction while capture is on.
    void store(const std::vector<uint32_t>& words);
    // The buffer's words from the oldest kept one on.
    std::vector<uint32_t> contents();
    // Problems the block met (a sink buffer outside backed memory).
    const std::vector<std::string>& violations() const { return violations_; }

protected:
    uint32_t on_register_read(uint32_t offset) override;
    void on_register_write(uint32_t offset, uint32_t value) override;
    void on_component_reset() override;

private:
    uint32_t word_at(uint32_t index);
    void put_word(uint32_t index, uint32_t value);
    bool usable();

    Kind kind_;
    std::vector<uint32_t> ram_;
    uint32_t sizeWords_ = 0;
    uint32_t readPointer_ = 0; // bytes
    uint32_t writeIndex_ = 0;  // words
    uint32_t stored_ = 0;      // words held (at most the size)
    uint32_t capture_ = 0;
    uint32_t mode_ = 0;
    uint32_t axi_ = 0;
    uint32_t bufferAddress_ = 0;
    uint32_t formatter_ = 0;
    uint32_t lost_ = 0;
    std::vector<std::string> violations_;
};

} // namespace codecsim

// The host doorbell: the host rings it to tell the firmware that it wrote a command or read messages,
// which raises interrupt line 15; the firmware acknowledges by writing the line's bit to 0x1C of the
// interrupt controller's block. Rings and acknowledges are logged; faults lose rings or ignore acks.
#pragma once

#include <cstdint>
#include <vector>

namespace codecsim {

class Machine;

inline constexpr uint32_t DOORBELL_LINE = 15;
inline constexpr uint32_t DOORBELL_ACK_OFFSET = 0x1C; // in the interrupt controller's block
inline constexpr uint32_t DOORBELL_ACK_BIT = 1u << DOORBELL_LINE;

class DoorbellBlock {
public:
    struct Event {
        uint64_t time;
        bool ring; // false: an acknowledge write
        uint32_t value;
    };

    // Hooks the acknowledge register into the machine's interrupt controller.
    explicit DoorbellBlock(Machine& machine);
    ~DoorbellBlock();
    DoorbellBlock(const DoorbellBlock&) = delete;
    DoorbellBlock& operator=(const DoorbellBlock&) = delete;

    void ring();
    uint32_t rings() const { return rings_; }
    uint32_t acks() const { return acks_; }
    const std::vector<Event>& log() const { return log_; }
    void clear_log() { log_.clear(); }

    // Fault injection.
    void lose_next_rings(uint32_t count) { lost_rings_ = count; }
    void ignore_acks(bool ignore) { ignore_acks_ = ignore; }

private:
    void acknowledge(uint32_t value);

    Machine& machine_;
    std::vector<Event> log_;
    uint32_t rings_ = 0;
    uint32_t acks_ = 0;
    uint32_t lost_rings_ = 0;
    bool ignore_acks_ = false;
};

} // namespace codecsim

// The stimulus space of the control processor's STM ports (physical 0x8000000, reached at 0xF0000000):
// 256 bytes per port, from port 6144 on. Within a port the offset selects the kind of STM packet (bit 7
// invariant timing, bit 3 no timestamp, bit 4 no marker; 0x60 and 0xE0 a flag with timestamp). Each store
// is one transaction: a single word, or a burst of two or four words stored by one instruction.
#pragma once

#include <cstdint>
#include <functional>

#include "logged_device.h"

namespace codecsim {

inline constexpr uint32_t STIMULUS_SPACE_BASE = 0xF0000000u;
inline constexpr uint32_t STIMULUS_FIRST_PORT = 6144;
inline constexpr uint32_t STIMULUS_PORTS = 1024;
inline constexpr uint32_t STIMULUS_PORT_BYTES = 256;

// One store to a stimulus port.
struct StimulusWrite {
    uint32_t port;
    uint32_t offset; // within the port
    uint32_t words[4];
    uint32_t count;
};

class StimulusSpace : public LoggedDevice {
public:
    using Sink = std::function<void(const StimulusWrite&)>;
    explicit StimulusSpace(Machine& machine);

    void set_sink(Sink sink) { sink_ = std::move(sink); }
    void write_burst(uint32_t offset, const uint32_t* words, uint32_t count) override;
    uint64_t transactions() const { return transactions_; }

protected:
    uint32_t on_read(uint32_t offset) override;
    void on_write(uint32_t offset, uint32_t value) override;

private:
    void deliver(uint32_t offset, const uint32_t* words, uint32_t count);

    Sink sink_;
    uint64_t transactions_ = 0;
    bool logging_burst_ = false;
};

} // namespace codecsim

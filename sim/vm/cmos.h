// The CMOS RAM behind the index port 0x70 and the data port 0x71: 128 bytes, of which the platform keeps the
// memory size above 16 MiB at 0x34 (low) and 0x35 (high) in 64 KiB units. Writes are logged.
#pragma once

#include "io_bus.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace simvm {

class Cmos final : public BusDevice {
public:
    static constexpr std::uint16_t kIndexPort = 0x70;
    static constexpr std::uint16_t kDataPort = 0x71;

    struct Write {
        std::uint8_t index;
        std::uint8_t value;
    };

    // Claims the two ports; releases them when destroyed.
    explicit Cmos(IoBus& ports);
    ~Cmos() override;
    Cmos(const Cmos&) = delete;
    Cmos& operator=(const Cmos&) = delete;

    void Set(std::uint8_t index, std::uint8_t value) { bytes_[index & 0x7F] = value; }
    // The memory between 16 MiB and the top of low RAM, as the platform records it.
    void SetLowMemoryTop(std::uint64_t top);
    [[nodiscard]] std::uint8_t Get(std::uint8_t index) const { return bytes_[index & 0x7F]; }
    [[nodiscard]] const std::vector<Write>& Log() const { return log_; }
    // Fault: every data read gives this value.
    void SetStuckValue(std::optional<std::uint8_t> value) { stuck_ = value; }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    IoBus& ports_;
    std::array<std::uint8_t, 128> bytes_{};
    std::uint8_t index_ = 0;
    std::vector<Write> log_;
    std::optional<std::uint8_t> stuck_;
};

} // namespace simvm

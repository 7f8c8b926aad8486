// The APM control and status ports (0xB2, 0xB3). A write of the control port latches the value and
// raises an SMI on every processor, or only on the writer when so set; the status port is a plain latch.
// Every write is logged.
#pragma once

#include <cstdint>
#include <vector>

#include "io_bus.h"

namespace simvm {

class ApmControlPort final : public BusDevice {
public:
    static constexpr std::uint16_t kControlPort = 0xB2;
    static constexpr std::uint16_t kStatusPort = 0xB3;

    struct Write {
        std::uint16_t Port;
        std::uint8_t Value;
        unsigned Processor;
    };

    void set_writer_only(bool writer_only) { WriterOnly = writer_only; }
    [[nodiscard]] std::uint8_t control() const { return Control; }
    [[nodiscard]] std::uint8_t status() const { return Status; }
    [[nodiscard]] const std::vector<Write>& writes() const { return Log; }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    bool WriterOnly = false;
    std::uint8_t Control = 0;
    std::uint8_t Status = 0;
    std::vector<Write> Log;
};

} // namespace simvm

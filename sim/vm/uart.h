// A 16550 UART at COM1 (0x3F8): the transmitter is always ready (line status bit 5) and every byte written
// to it is captured, in order and per processor; the other registers keep what was written. Every write
// is logged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "io_bus.h"
#include "processor_lines.h"

namespace simvm {

class Uart16550 final : public BusDevice {
public:
    static constexpr std::uint16_t kCom1 = 0x3F8;
    static constexpr std::uint64_t kRegisters = 8;

    struct Write {
        unsigned Register;
        std::uint8_t Value;
        unsigned Processor;
    };

    [[nodiscard]] const std::string& output() const { return All; }
    [[nodiscard]] std::string output(unsigned processor) const;
    [[nodiscard]] const std::vector<Write>& writes() const { return Log; }
    // Complete lines (without their line end) in the order they ended, with the processor that wrote them.
    using Line = ProcessorLines::Line;
    [[nodiscard]] const std::vector<Line>& lines() const { return Lines.lines(); }
    [[nodiscard]] std::uint8_t line_control() const { return Registers[3]; }
    // The divisor the firmware programmed (DLAB set in the line control register while written).
    [[nodiscard]] std::uint16_t divisor() const { return Divisor; }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    std::uint8_t Registers[kRegisters] = {};
    std::uint16_t Divisor = 0;
    std::string All;
    std::map<unsigned, std::string> PerProcessor;
    ProcessorLines Lines;
    std::vector<Write> Log;
};

} // namespace simvm

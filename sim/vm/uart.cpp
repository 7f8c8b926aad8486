/*
 * Models the register side of the serial port: each write is logged first, then goes by its offset
 * and the divisor latch bit to the divisor, the captured text or the register array. Captured
 * bytes are kept three ways at once, as one stream, per processor and in lines, so the machine
 * must have a current processor when a write comes.
 */
#include "uart.h"

#include "machine.h"

namespace simvm {

namespace {
constexpr std::uint8_t kDlab = 0x80;
constexpr std::uint8_t kTransmitterEmpty = 0x60; // holding register and shift register empty
} // namespace

std::string Uart16550::output(unsigned processor) const {
    auto it = PerProcessor.find(processor);
    return it == PerProcessor.end() ? std::string() : it->second;
}

std::uint64_t Uart16550::read(std::uint64_t offset, unsigned, const AccessContext&) {
    if (offset == 5) {
        return kTransmitterEmpty;
    }
    return offset < kRegisters ? Registers[offset] : 0xFF;
}

void Uart16550::write(std::uint64_t offset, unsigned, std::uint64_t value, const AccessContext&) {
    const auto byte = static_cast<std::uint8_t>(value);
    const unsigned processor = machine().processor().index();
    Log.push_back(Write{static_cast<unsigned>(offset), byte, processor});
    // Bit 7 of the line control register turns offsets 0 and 1 into the divisor's low and high
    // byte; bytes 0x01 and 0x00 written then give divisor 1 and stay out of the text.
    const bool dlab = (Registers[3] & kDlab) != 0;
    if (offset == 0 && dlab) {
        Divisor = static_cast<std::uint16_t>((Divisor & 0xFF00) | byte);
        return;
    }
    if (offset == 1 && dlab) {
        Divisor = static_cast<std::uint16_t>((Divisor & 0x00FF) | (byte << 8));
        return;
    }
    if (offset == 0) {
        All += static_cast<char>(byte);
        PerProcessor[processor] += static_cast<char>(byte);
        Lines.add(processor, static_cast<char>(byte));
        return;
    }
    if (offset < kRegisters) {
        Registers[offset] = byte;
    }
}

} // namespace simvm

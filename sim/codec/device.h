// A device model on the register bus: it claims a range of register addresses and answers 32-bit accesses
// by offset from its base.
#pragma once

#include <cstdint>
#include <string>

namespace codecsim {

class Device {
public:
    virtual ~Device() = default;
    virtual std::string name() const = 0;
    virtual uint32_t base() const = 0;
    virtual uint32_t size() const = 0;
    virtual uint32_t read(uint32_t offset) = 0;
    virtual void write(uint32_t offset, uint32_t value) = 0;
    // A burst of consecutive words stored by one instruction; most devices take it word by word.
    virtual void write_burst(uint32_t offset, const uint32_t* words, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i) {
            write(offset + 4 * i, words[i]);
        }
    }
    // Called when the machine is reset; devices return to their power-on state.
    virtual void reset() {}
};

} // namespace codecsim

// An MSB-first bit writer for the encoder units' raw byte sequence payloads (Exp-Golomb codes included),
// and the NAL-unit framing the stream processor applies to them: start code and emulation prevention.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codecsim {

class RbspBits {
public:
    void put(uint32_t value, unsigned bits);
    void put_bit(unsigned bit) { put(bit & 1u, 1); }
    void put_ue(uint32_t value);
    void put_se(int32_t value);
    // Copies the first `bits` bits of MSB-first bytes.
    void put_bytes_bits(const uint8_t* bytes, uint32_t bits);
    // Zero bits up to the next byte boundary.
    void align_zero();
    void align_one();
    void trailing_bits(); // rbsp_stop_one_bit and the alignment zeros

    bool aligned() const { return (bits_ & 7u) == 0; }
    uint64_t bit_count() const { return bits_; }
    // The bytes written so far (the last one partly filled, low bits zero).
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    uint64_t bits_ = 0;
};

// Appends the payload to out with emulation prevention (0x03 after two zero bytes ahead of a byte of at
// most 3); returns the number of bytes it inserted.
std::size_t AppendEscaped(std::vector<uint8_t>& out, const uint8_t* payload, std::size_t size);

} // namespace codecsim

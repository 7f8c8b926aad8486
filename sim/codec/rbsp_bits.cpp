/*
 * Writes bits into a growing byte vector and turns finished payloads into escaped bytes. The
 * fixed-length, Exp-Golomb and alignment writers all end in put, which alone changes the bytes and
 * the bit count.
 */
#include "rbsp_bits.h"

namespace codecsim {

// Sends the low bits of value, highest first; bits may be at most 32, the width of value.
void RbspBits::put(uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
        // A new zero byte is opened only when a bit is about to go into it, so an aligned writer
        // has no empty last byte.
        if ((bits_ & 7u) == 0) {
            bytes_.push_back(0);
        }
        if (((value >> i) & 1u) != 0) {
            bytes_.back() |= static_cast<uint8_t>(0x80u >> (bits_ & 7u));
        }
        ++bits_;
    }
}

void RbspBits::put_ue(uint32_t value) {
    // The sum is 64 bits wide because the largest value plus 1 needs 33 bits; for the same reason
    // the code goes out bit by bit. Value 4 gives code 101 with length 2, written as 00101.
    const uint64_t code = uint64_t{value} + 1;
    unsigned length = 0;
    while ((code >> (length + 1)) != 0) {
        ++length;
    }
    put(0, length);
    for (unsigned i = length + 1; i-- > 0;) {
        put_bit(static_cast<unsigned>((code >> i) & 1u));
    }
}

void RbspBits::put_se(int32_t value) {
    // Maps 0, 1, -1, 2, -2 to 0, 1, 2, 3, 4.
    put_ue(value > 0 ? static_cast<uint32_t>(2 * int64_t{value} - 1)
                     : static_cast<uint32_t>(-2 * int64_t{value}));
}

void RbspBits::put_bytes_bits(const uint8_t* bytes, uint32_t bits) {
    for (uint32_t i = 0; i < bits; ++i) {
        put_bit((bytes[i / 8] >> (7 - i % 8)) & 1u);
    }
}

void RbspBits::align_zero() {
    while (!aligned()) {
        put_bit(0);
    }
}

void RbspBits::align_one() {
    while (!aligned()) {
        put_bit(1);
    }
}

void RbspBits::trailing_bits() {
    put_bit(1);
    align_zero();
}

std::size_t AppendEscaped(std::vector<uint8_t>& out, const uint8_t* payload, std::size_t size) {
    std::size_t zeros = 0;
    std::size_t inserted = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // 00 00 01 becomes 00 00 03 01. The zero count restarts after an insertion and starts at 0
        // on each call, so zeros already at the end of out do not count.
        if (zeros >= 2 && payload[i] <= 3) {
            out.push_back(3);
            ++inserted;
            zeros = 0;
        }
        out.push_back(payload[i]);
        zeros = payload[i] == 0 ? zeros + 1 : 0;
    }
    return inserted;
}

} // namespace codecsim

// The bit writer (exponential-Golomb codes, emulation prevention across emits and flushes, start codes,
// the buffer's end) and the VP8 boolean writer against the RFC 6386 encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "quarn_venc_bitstream.h"

namespace {

// Owns the buffer that the writer under test fills. The 16 bytes past the given capacity are not
// reported to the writer and stay 0xEE, so a write beyond the end shows up as a changed byte. The
// writer keeps pointers into the vector, so the vector must not be resized afterwards.
struct Writer {
    std::vector<uint8_t> buffer;
    QuarnVencBitWriter w{};
    explicit Writer(uint8_t emulation, uint32_t capacity = 256) : buffer(capacity + 16, 0xEE) {
        QuarnVencBitWriterInit(&w, buffer.data(), capacity, emulation);
    }
    // The writer can count more bytes than it may store, so the length is clamped to the capacity
    // before copying. Bits still waiting in the accumulator are not part of the result.
    std::vector<uint8_t> bytes() const {
        const auto written = std::min<std::ptrdiff_t>(w.cursor - w.start, w.capacity);
        return std::vector<uint8_t>(buffer.begin(), buffer.begin() + written);
    }
    // Aligning comes first so that the last bits fill a whole byte, which the flush then moves
    // from the accumulator to the buffer. The writer's counters are final only after this call.
    std::vector<uint8_t> flushed() {
        QuarnVencBitWriterAlign(&w, 0);
        QuarnVencBitWriterFlush(&w);
        return bytes();
    }
};

void PutBytes(QuarnVencBitWriter* w, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) {
        QuarnVencPutBits(w, b, 8);
    }
}

TEST(BitWriter, ExpGolombCodesOfTheStandard) {
    struct Case {
        bool isSigned;
        int32_t value;
        uint32_t bits; // the code, right-aligned
        uint32_t length;
    };
    // An unsigned value v is coded as v + 1 in binary behind one zero fewer than its length: 6
    // gives 7 = 111, hence 00111. A signed value first becomes a code number, 2v - 1 when positive
    // and -2v otherwise, so -2 becomes 4, then 5 = 101, hence 00101. The value 65534 gives sixteen
    // ones behind 15 zeros, 31 bits.
    const Case cases[] = {{false, 0, 0b1, 1},   {false, 1, 0b010, 3}, {false, 6, 0b00111, 5},
                          {true, 1, 0b010, 3},  {true, -1, 0b011, 3}, {true, 0, 0b1, 1},
                          {true, -2, 0b00101, 5}, {false, 65534, 0xFFFF, 31}};
    for (const Case& c : cases) {
        Writer out(0);
        if (c.isSigned) {
            QuarnVencPutSe(&out.w, c.value);
        } else {
            QuarnVencPutUe(&out.w, static_cast<uint32_t>(c.value));
        }
        EXPECT_EQ(QuarnVencBitWriterBits(&out.w), c.length) << c.value;
        // Pending bits sit at the top of the 64-bit accumulator, so shifting by 64 minus the
        // length right-aligns the code. This works only before a flush and for lengths of at least
        // 1, since a shift by 64 is undefined.
        EXPECT_EQ(out.w.acc >> (64 - c.length), c.bits) << c.value;
    }
    // A code number beyond 16 bits still takes 2L - 1 bits.
    Writer big(0);
    // 0x12345 + 1 needs 17 bits, so the code has 16 leading zeros and 33 bits in total, more than
    // one 32-bit put could carry.
    QuarnVencPutUe(&big.w, 0x12345);
    EXPECT_EQ(QuarnVencBitWriterBits(&big.w), 33u);
    Writer none(0);
    // A put of width zero must add nothing, even though the value has bits set.
    QuarnVencPutBits(&none.w, 0xFF, 0);
    EXPECT_EQ(QuarnVencBitWriterBits(&none.w), 0u);
}

TEST(BitWriter, EmulationPreventionEscapesThreeByteRunsOnlyWhenOn) {
    struct Case {
        uint8_t emulation;
        std::vector<uint8_t> in;
        std::vector<uint8_t> out;
    };
    // With escaping on, a 03 goes in after two zero bytes when the next byte is 03 or less, so 04
    // passes unchanged. The inserted 03 restarts the zero count: five zeros and a 01 get two
    // escapes, and the one zero left before the 01 needs none.
    const Case cases[] = {
        {1, {0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
        {1, {0x00, 0x00, 0x04}, {0x00, 0x00, 0x04}},
        {1, {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x01}},
        {0, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        // A 00 00 that leaves with a word emit still escapes the byte the flush moves.
        {1, {0x11, 0x22, 0x00, 0x00, 0x02, 0x33}, {0x11, 0x22, 0x00, 0x00, 0x03, 0x02, 0x33}},
        {1, {0x11, 0x22, 0x33, 0x00, 0x00, 0x01, 0x44, 0x55, 0x66},
         {0x11, 0x22, 0x33, 0x00, 0x00, 0x03, 0x01, 0x44, 0x55, 0x66}},
    };
    for (const Case& c : cases) {
        Writer out(c.emulation);
        PutBytes(&out.w, c.in);
        EXPECT_EQ(out.flushed(), c.out);
        // The counter includes the inserted bytes: the first case puts in 24 bits and counts 32.
        // It is read after flushed(), once the last bits have left the accumulator.
        EXPECT_EQ(out.w.bitsOut, 8 * c.out.size());
    }
    // A long escaped run keeps the accumulator within its 64 bits at every put.
    Writer zeros(1, 2048);
    for (int i = 0; i < 200; ++i) {
        QuarnVencPutBits(&zeros.w, 0, 32);
        ASSERT_LE(zeros.w.accBits, 64);
    }
    // 200 puts of four bytes give 800 zeros. An escape precedes the third, fifth and every later
    // odd-numbered zero, which makes 399.
    EXPECT_EQ(zeros.flushed().size(), 800u + 399u);
}

TEST(BitWriter, StartCodesAreNeverEscapedAndAlignOnABoundaryAddsNothing) {
    Writer out(1);
    // These two zeros stand right before the start code, so an escape would be due if its bytes
    // were treated as payload. The expected bytes show mode 0 giving 00 00 00 01 and the short
    // mode 00 00 01.
    PutBytes(&out.w, {0x00, 0x00});
    QuarnVencBitWriterFlush(&out.w);
    QuarnVencPutStartCode(&out.w, 0);
    QuarnVencPutStartCode(&out.w, QUARN_VENC_SHORT_START_CODE_MODE);
    QuarnVencPutBits(&out.w, 0x01, 8);
    QuarnVencBitWriterAlign(&out.w, 1);
    EXPECT_EQ(out.w.alignBits, 0u);
    QuarnVencBitWriterFlush(&out.w);
    EXPECT_EQ(out.bytes(), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0, 1, 1}));
    // The flush left the writer on a byte boundary, so three bits need five more to complete the
    // byte.
    QuarnVencPutBits(&out.w, 1, 3);
    QuarnVencBitWriterAlign(&out.w, 1);
    EXPECT_EQ(out.w.alignBits, 5u);
}

TEST(BitWriter, NothingIsWrittenPastTheBufferAndTheWriterSaysSo) {
    Writer out(0, 5);
    PutBytes(&out.w, {1, 2, 3, 4, 5, 6, 7, 8});
    QuarnVencBitWriterFlush(&out.w);
    EXPECT_FALSE(QuarnVencBitWriterFits(&out.w));
    EXPECT_EQ(QuarnVencBitWriterBytes(&out.w), 8u); // what it needed
    // Capacity is 5, so the sixth byte must still hold the 0xEE fill.
    EXPECT_EQ(std::vector<uint8_t>(out.buffer.begin(), out.buffer.begin() + 6),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 0xEE}));
    // Filling the buffer to its last byte still counts as fitting; only needing more does not.
    Writer exact(0, 4);
    PutBytes(&exact.w, {1, 2, 3, 4});
    QuarnVencBitWriterFlush(&exact.w);
    EXPECT_TRUE(QuarnVencBitWriterFits(&exact.w));
}

TEST(BitWriter, LengthPrefixedUnitsGetFourByteLengthsEvenWithShortStartCodes) {
    std::vector<uint8_t> buffer(32, 0xEE);
    QuarnVencBitWriter w;
    QuarnVencBitWriterInit(&w, buffer.data(), 32, 1);
    // The position is kept because the length is known only once the unit is written. The
    // four-byte start code serves as a placeholder that the length later overwrites; a three-byte
    // one would cost the unit its first byte, 0x67.
    uint8_t* at = w.cursor;
    QuarnVencPutStartCode(&w, QuarnVencNalStartCodeMode(QUARN_VENC_SHORT_START_CODE_MODE, true));
    PutBytes(&w, {0x67, 0x42, 0x00, 0x1E});
    QuarnVencBitWriterFlush(&w);
    // The flush must come first, or the cursor would not cover the whole unit. Eight bytes lie
    // between the two positions, less the four of the prefix, so the stored length is 4.
    QuarnVencPutNalLength(at, static_cast<uint32_t>(w.cursor - at) - 4);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 8),
              (std::vector<uint8_t>{0, 0, 0, 4, 0x67, 0x42, 0x00, 0x1E}));
    EXPECT_EQ(QuarnVencNalStartCodeMode(QUARN_VENC_SHORT_START_CODE_MODE, false), QUARN_VENC_SHORT_START_CODE_MODE);
}

// The encoder of RFC 6386 section 7.3, with its flush.
class RfcBoolEncoder {
public:
    // The probability is that of a zero, in 256ths. It must stay below 256: at 256 the split would
    // equal the range, a one would leave a range of 0, and the loop below would never end.
    void write(uint32_t bit, uint32_t probability) {
        const uint32_t split = 1 + (((range_ - 1) * probability) >> 8);
        if (bit != 0) {
            bottom_ += split;
            range_ -= split;
        } else {
            range_ = split;
        }
        while (range_ < 128) {
            range_ <<= 1;
            // The top bit is a carry into bytes already stored and has to be applied before the
            // shift discards it.
            if ((bottom_ & (1u << 31)) != 0) {
                carry();
            }
            bottom_ <<= 1;
            if (--bitCount_ == 0) {
                out_.push_back(static_cast<uint8_t>(bottom_ >> 24));
                bottom_ &= (1u << 24) - 1;
                bitCount_ = 8;
            }
        }
    }
    // Shifts the pending value up by the remaining bit count, first the odd bits and then whole
    // bytes, and appends four bytes. It does not reset the state, so it may be called only once,
    // after the last write.
    std::vector<uint8_t> flush() {
        int c = bitCount_;
        uint32_t v = bottom_;
        if ((v & (1u << (32 - c))) != 0) {
            carry();
        }
        v <<= c & 7;
        c >>= 3;
        while (--c >= 0) {
            v <<= 8;
        }
        for (c = 0; c < 4; ++c) {
            out_.push_back(static_cast<uint8_t>(v >> 24));
            v <<= 8;
        }
        return out_;
    }

private:
    // Adds one to the stored bytes as if they were one large number: 12 FF becomes 13 00. The
    // index check stops the walk at the front of the output.
    void carry() {
        std::size_t i = out_.size();
        while (i > 0 && out_[i - 1] == 255) {
            out_[--i] = 0;
        }
        if (i > 0) {
            ++out_[i - 1];
        }
    }
    uint32_t range_ = 255;
    uint32_t bottom_ = 0;
    // Shifts left until the next byte is complete: 24 for the first one, 8 for each later one.
    int bitCount_ = 24;
    std::vector<uint8_t> out_;
};

struct BoolOut {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(4096, 0);
    QuarnVencBoolWriter w{};
    BoolOut() { QuarnVencBoolWriterInit(&w, buffer.data(), static_cast<uint32_t>(buffer.size())); }
    // Returns the settled bytes only, without the clamp that Writer has, so a test must stay
    // within the 4096 bytes.
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(buffer.begin(), buffer.begin() + w.byteCount); }
};

TEST(BoolWriter, TheWorkedCasesStoreTheRfcBytes) {
    BoolOut zeros;
    for (int i = 0; i < 64; ++i) {
        QuarnVencBoolWrite(&zeros.w, 0, 128);
    }
    // 63 renormalisation shifts: the first decides nothing and the first settled bit is dropped, so 61
    // bits are out: seven bytes and five bits (the byte boundaries are the RFC encoder's).
    EXPECT_EQ(zeros.bytes(), std::vector<uint8_t>(7, 0));
    EXPECT_EQ(zeros.w.bitCount, 5u);
    for (const auto& [literal, expected] : {std::pair<int32_t, std::vector<uint8_t>>{0xFF, {0xFE, 0x02, 0x00, 0x00}},
                                            {0xA5, {0xA4, 0xB6, 0x00, 0x00}}}) {
        BoolOut out;
        QuarnVencBoolWriteLiteral(&out.w, literal, 8);
        // The 32 zeros push the literal out of the undecided tail. Each of the 40 booleans shifts
        // once, and less the two bits explained above that leaves 38: four bytes and six pending
        // bits.
        for (int i = 0; i < 32; ++i) {
            QuarnVencBoolWriteLiteral(&out.w, 0, 1);
        }
        EXPECT_EQ(out.bytes(), expected) << literal;
    }
}

TEST(BoolWriter, SettledBytesEqualTheRfcEncoderForRandomBooleans) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 random(7);
    for (int run = 0; run < 20; ++run) {
        BoolOut out;
        RfcBoolEncoder reference;
        const int count = 200 + run * 97;
        for (int i = 0; i < count; ++i) {
            // The range is 1 to 255, never 0. At 255 a one comes up about once in 256 draws.
            const uint32_t probability = 1 + random() % 255;
            // Skewed values exercise long carry chains and outstanding runs.
            const uint32_t bit = (random() % 256) >= probability ? 1 : 0;
            QuarnVencBoolWrite(&out.w, bit, probability);
            reference.write(bit, probability);
        }
        const std::vector<uint8_t> settled = out.bytes();
        const std::vector<uint8_t> full = reference.flush();
        // This has to stop the test, because the comparison below would otherwise read past the
        // end of the reference bytes.
        ASSERT_LE(settled.size(), full.size());
        EXPECT_EQ(settled, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(settled.size())))
            << "run " << run;
        EXPECT_GE(settled.size() + 5, full.size()); // at most the undecided tail is missing
    }
}

TEST(BoolWriter, RawBytesAndThePartialByteStayInsideTheBuffer) {
    std::vector<uint8_t> buffer(6, 0xEE);
    QuarnVencBoolWriter w;
    QuarnVencBoolWriterInit(&w, buffer.data(), 4);
    for (uint8_t b : {0x9D, 0x01, 0x2A}) {
        QuarnVencBoolPutRawByte(&w, b);
    }
    QuarnVencBoolPutBitRun(&w, 1, 3);
    // Storing the partial byte left-aligns the three ones, 111 to 0xE0, without counting the byte,
    // so byteCount stays at 3.
    QuarnVencBoolStorePartialByte(&w);
    EXPECT_EQ(buffer[3], 0xE0);
    EXPECT_EQ(w.byteCount, 3u);
    // The three earlier bits are still pending, so 13 more make 16, two whole bytes. With the
    // three raw bytes that is five, one over the capacity of 4.
    QuarnVencBoolPutBitRun(&w, 0, 13);
    EXPECT_FALSE(QuarnVencBoolWriterFits(&w));
    EXPECT_EQ(buffer[4], 0xEE);
}

} // namespace

// Memory fill, copy and compare, GUID, checksum, bit-field and unaligned helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "assertions_released_fixture.h"
#include "machine.h"

namespace {

// Checks the memory helpers against known answers. Copies run on twin buffers beside std::memmove,
// fills are checked by counting bytes between guard bytes, and the other helpers are checked
// against results worked out by hand. The cases share no buffers. What they have in common is the
// fixture's assertion count and console text, which add up within a test, so the order of the
// checks inside one test matters.
class MemoryTest : public AssertionsReleasedFixture {};

// Byte i holds (i + 1) mod 256, so neighbouring bytes differ and the first zero comes at index
// 255. A copy that lands one byte off therefore shows up.
std::vector<UINT8> Sequence(size_t Count) {
    std::vector<UINT8> Bytes(Count);
    std::iota(Bytes.begin(), Bytes.end(), static_cast<UINT8>(1));
    return Bytes;
}

TEST_F(MemoryTest, CopyMemMatchesMemmoveInBothDirections) {
    // Every offset and length up to a few blocks, overlapping either way, at odd alignments.
    for (size_t Length = 0; Length <= 40; Length++) {
        // The destination starts between 8 and 32, so the longest copy ends at 72 and stays inside
        // the 80 bytes. A negative shift needs a copy that runs upwards, a positive one a copy
        // that runs downwards.
        for (int Shift = -12; Shift <= 12; Shift++) {
            std::vector<UINT8> Ours = Sequence(80);
            std::vector<UINT8> Theirs = Ours;
            size_t From = 20;
            size_t To = static_cast<size_t>(static_cast<int>(From) + Shift);
            EXPECT_EQ(CopyMem(Ours.data() + To, Ours.data() + From, Length), Ours.data() + To);
            std::memmove(Theirs.data() + To, Theirs.data() + From, Length);
            // The whole buffers are compared, so a write before or after the copied range fails as
            // well.
            ASSERT_EQ(Ours, Theirs) << "length " << Length << " shift " << Shift;
        }
    }
}

TEST_F(MemoryTest, CopyMemBackwardByFour) {
    std::array<UINT8, 14> Bytes = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xBB, 0xCC, 0xDD};
    // Source bytes 0 to 9 and destination bytes 4 to 13 share six bytes. A copy running upwards
    // byte by byte would read bytes it had already overwritten and repeat 0, 1, 2, 3 to the end.
    CopyMem(Bytes.data() + 4, Bytes.data(), 10);
    std::array<UINT8, 14> Expected = {0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(Bytes, Expected);
}

TEST_F(MemoryTest, FillAndZero) {
    // Indexes 0 and 36 are guards around the 35 bytes that are cleared. The odd start and odd
    // length leave bytes that no whole word covers.
    std::vector<UINT8> Bytes(37, 0x5A);
    EXPECT_EQ(ZeroMem(Bytes.data() + 1, 35), Bytes.data() + 1);
    EXPECT_EQ(Bytes[0], 0x5A);
    EXPECT_EQ(Bytes[36], 0x5A);
    EXPECT_TRUE(IsZeroBuffer(Bytes.data() + 1, 35));
    // This range starts at the guard in index 0, so its first byte is already non-zero.
    EXPECT_FALSE(IsZeroBuffer(Bytes.data(), 36));
    Bytes[30] = 1;
    EXPECT_FALSE(IsZeroBuffer(Bytes.data() + 1, 35)) << "a set byte in the tail";
    // An empty range counts as zero, even though byte 30 is still set.
    EXPECT_TRUE(IsZeroBuffer(Bytes.data() + 1, 0));

    SetMem(Bytes.data(), 37, 0xC3);
    EXPECT_EQ(std::count(Bytes.begin(), Bytes.end(), 0xC3), 37);
    FillBytes(Bytes.data() + 3, 9, 0x11);
    EXPECT_EQ(std::count(Bytes.begin(), Bytes.end(), 0x11), 9);

    alignas(2) UINT16 Words[5] = {};
    SetMem16(Words, 7, 0xBEEF); // Length / 2 units
    // A Length of 7 gives 7 / 2 = 3 units, so words 0 to 2 are filled, the odd byte is dropped and
    // word 3 keeps its zero.
    EXPECT_EQ(Words[0], 0xBEEF);
    EXPECT_EQ(Words[2], 0xBEEF);
    EXPECT_EQ(Words[3], 0);

    EXPECT_EQ(ZeroMem(nullptr, 0), nullptr) << "length 0 returns at once";
    // Neither the odd Length given to SetMem16 nor the null pointer with length 0 counts as
    // misuse.
    EXPECT_EQ(Assertions(), 0u);
}

TEST_F(MemoryTest, CompareMem) {
    UINT8 Low = 0x01;
    UINT8 High = 0xFF;
    // The result is the difference of the first unequal bytes taken as unsigned: 1 - 255 = -254.
    // With signed bytes it would be 1 - (-1) = 2.
    EXPECT_EQ(CompareMem(&Low, &High, 1), -254);
    EXPECT_EQ(CompareMem(&High, &Low, 1), 254);
    std::vector<UINT8> A = Sequence(50);
    std::vector<UINT8> B = A;
    EXPECT_EQ(CompareMem(A.data(), B.data(), 50), 0);
    B[41] = 0;
    // A[41] is 42 and B[41] is 0, so the difference is 42. The next check compares 41 bytes,
    // indexes 0 to 40, and stops just short of it.
    EXPECT_EQ(CompareMem(A.data(), B.data(), 50), 42);
    EXPECT_EQ(CompareMem(A.data(), B.data(), 41), 0);
    EXPECT_EQ(CompareMem(nullptr, nullptr, 0), 0);
}

// Lengths on both sides of the 8-byte, 16-byte and 64-byte steps of the bulk paths, and a few KiB.
constexpr size_t kBulkLengths[] = {1, 3, 7, 8, 9, 15, 16, 17, 31, 63, 64, 65, 127, 128, 129, 200, 4101};

TEST_F(MemoryTest, BulkCopyMatchesMemmoveInBothDirections) {
    for (size_t Length : kBulkLengths) {
        // The shifts lie at and around 16 and 64, where a block copy in the wrong direction would
        // read bytes it has already written. To runs from 10 to 270, so To + Length stays within
        // the Length + 300 bytes.
        for (int Shift : {-130, -65, -64, -17, -16, -1, 1, 3, 16, 17, 64, 70, 130}) {
            std::vector<UINT8> Ours = Sequence(Length + 300);
            std::vector<UINT8> Theirs = Ours;
            const size_t From = 140;
            const size_t To = static_cast<size_t>(static_cast<int>(From) + Shift);
            CopyMem(Ours.data() + To, Ours.data() + From, Length);
            std::memmove(Theirs.data() + To, Theirs.data() + From, Length);
            ASSERT_EQ(Ours, Theirs) << "length " << Length << " shift " << Shift;
        }
    }
}

TEST_F(MemoryTest, BulkFillCompareAndZeroScan) {
    for (size_t Length : kBulkLengths) {
        // Fill stays inside its range at an odd start.
        std::vector<UINT8> Bytes(Length + 2, 0x5A);
        SetMem(Bytes.data() + 1, Length, 0xC3);
        EXPECT_EQ(Bytes.front(), 0x5A) << Length;
        EXPECT_EQ(Bytes.back(), 0x5A) << Length;
        // The count covers the guards too, so it equals Length only if the fill missed no byte and
        // added none.
        EXPECT_EQ(static_cast<size_t>(std::count(Bytes.begin(), Bytes.end(), 0xC3)), Length) << Length;
        ZeroMem(Bytes.data() + 1, Length);
        EXPECT_TRUE(IsZeroBuffer(Bytes.data() + 1, Length)) << Length;

        // The first difference decides, wherever it lies; a later one does not matter.
        for (size_t At : {size_t{0}, Length / 2, Length - 1}) {
            std::vector<UINT8> Left = Sequence(Length + 1);
            std::vector<UINT8> Right = Left;
            // Adding 7 gives a different byte even when the cast wraps. With Length 9 and At 4 the
            // bytes are 5 and 12, so the expected result is -7.
            Right[At] = static_cast<UINT8>(Left[At] + 7);
            Right[Length] = 0; // past the compared range
            EXPECT_EQ(CompareMem(Left.data(), Right.data(), Length),
                      static_cast<INTN>(Left[At]) - static_cast<INTN>(Right[At]))
                << "length " << Length << " at " << At;
            if (At + 1 < Length) {
                // This later difference has the opposite sign, +1, so a compare that let the last
                // difference win would return 1 instead of the expected value.
                Right[Length - 1] = static_cast<UINT8>(Left[Length - 1] - 1);
                EXPECT_EQ(CompareMem(Left.data(), Right.data(), Length),
                          static_cast<INTN>(Left[At]) - static_cast<INTN>(Right[At]));
            }
            // The first At bytes are equal, so a compare that stops before the difference returns
            // 0. With At 0 this is an empty compare.
            EXPECT_EQ(CompareMem(Left.data(), Right.data(), At), 0) << "length " << Length << " at " << At;

            Bytes[1 + At] = 1;
            EXPECT_FALSE(IsZeroBuffer(Bytes.data() + 1, Length)) << "length " << Length << " at " << At;
            // Cleared again so that the next position is the only set byte in the range.
            Bytes[1 + At] = 0;
        }
    }
    EXPECT_EQ(Assertions(), 0u);
}

TEST_F(MemoryTest, Guids) {
    const GUID First = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
    GUID Second = {};
    EXPECT_FALSE(CompareGuid(&First, &Second));
    EXPECT_EQ(GuidCopy(&Second, &First), &Second);
    EXPECT_TRUE(CompareGuid(&First, &Second));
    // Data4[7] is the last of the 16 bytes, so a compare of the first eight alone would miss it.
    Second.Data4[7] = 9;
    EXPECT_FALSE(CompareGuid(&First, &Second)) << "the second half counts";

    // An unaligned GUID inside a byte record.
    alignas(8) UINT8 Packed[20] = {};
    GuidCopy(reinterpret_cast<GUID*>(Packed + 3), &First);
    // Compared as bytes because Packed + 3 is not aligned for reading through a GUID pointer.
    EXPECT_EQ(std::memcmp(Packed + 3, &First, sizeof(GUID)), 0);

    alignas(16) GUID Table[4] = {};
    Table[2] = First;
    EXPECT_EQ(GuidScan(Table, sizeof(Table), &First), &Table[2]);
    // The length is in bytes: 32 bytes cover slots 0 and 1, and the match sits in slot 2.
    EXPECT_EQ(GuidScan(Table, 2 * sizeof(GUID), &First), nullptr);
    EXPECT_EQ(Assertions(), 0u);

    // A Length that is not a whole number of slots asserts and reads no partial slot.
    EXPECT_EQ(GuidScan(Table, 2 * sizeof(GUID) + 8, &First), nullptr);
    // The 40 bytes reached half way into slot 2, which holds the match, so a scan that rounded the
    // length up would have found it.
    EXPECT_EQ(Assertions(), 1u);
}

TEST_F(MemoryTest, ChecksumAndBits) {
    const UINT8 Bytes[] = {1, 2, 3};
    // The checksum is the value that brings the byte sum to zero modulo 256: 1 + 2 + 3 = 6, and
    // 256 - 6 = 250 = 0xFA.
    EXPECT_EQ(CheckSum8Compute(Bytes, 3), 0xFA);
    EXPECT_EQ(CheckSum8Compute(Bytes, 0), 0);
    EXPECT_EQ(ByteSwap32(0x11223344), 0x44332211u);
    // Both bit numbers are inclusive, so 4 to 7 is a four-bit field, shifted down to bit 0.
    EXPECT_EQ(BitFieldGet32(0xF0, 4, 7), 0xFu);
    EXPECT_EQ(BitFieldGet32(0x80000000u, 31, 31), 1u);
    // The full width is an edge case, since shifting a 32-bit value by 32 to build the mask is
    // undefined in C++.
    EXPECT_EQ(BitFieldGet32(0xDEADBEEF, 0, 31), 0xDEADBEEFu);
    EXPECT_EQ(Assertions(), 0u);
    // Bit 32 does not exist. Once the assertion is released the call returns 0 and not a partial
    // field.
    EXPECT_EQ(BitFieldGet32(0xFFFFFFFF, 0, 32), 0u);
    EXPECT_NE(Output().find("EndBit < 32"), std::string::npos);
    EXPECT_EQ(BitFieldGet32(0xFFFFFFFF, 5, 4), 0u);
    EXPECT_NE(Output().find("StartBit <= EndBit"), std::string::npos);
}

TEST_F(MemoryTest, UnalignedAccess) {
    alignas(8) UINT8 Bytes[16] = {};
    // The three stores fill bytes 1 to 2, 3 to 6 and 7 to 14 without a gap. Loading only after all
    // of them shows that no store spilled into its neighbour.
    StoreUnaligned16(reinterpret_cast<UINT16*>(Bytes + 1), 0x1234);
    StoreUnaligned32(reinterpret_cast<UINT32*>(Bytes + 3), 0xA1B2C3D4);
    EXPECT_EQ(StoreUnaligned64(reinterpret_cast<UINT64*>(Bytes + 7), 0x0102030405060708ull),
              0x0102030405060708ull);
    EXPECT_EQ(LoadUnaligned16(reinterpret_cast<UINT16*>(Bytes + 1)), 0x1234);
    EXPECT_EQ(LoadUnaligned32(reinterpret_cast<UINT32*>(Bytes + 3)), 0xA1B2C3D4u);
    EXPECT_EQ(LoadUnaligned64(reinterpret_cast<UINT64*>(Bytes + 7)), 0x0102030405060708ull);
    // The low byte comes first, so bytes 3 to 5 hold D4, C3, B2 and the top byte A1 is left out.
    EXPECT_EQ(LoadUnaligned24(reinterpret_cast<UINT32*>(Bytes + 3)), 0xB2C3D4u);

    // A 24-bit field that ends at the last byte of its buffer is read without touching the byte after.
    std::vector<UINT8> Three = {0x01, 0x02, 0x03};
    EXPECT_EQ(LoadUnaligned24(reinterpret_cast<UINT32*>(Three.data())), 0x030201u);
}

} // namespace

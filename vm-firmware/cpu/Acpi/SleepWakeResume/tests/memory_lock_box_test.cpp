// The memory lock box of the S3 resume without SMM: boxes restored into a buffer or in place, the list's
// end at an entry of length 0 and at the area's end, and the caller's mistakes.
#include <gtest/gtest.h>

#include <cstring>

#include "LockBoxRestore.h"
#include "machine.h"

namespace {

constexpr GUID kContextBox = {0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
constexpr GUID kInPlaceBox = {0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
constexpr GUID kLateBox = {0x79CB58C4, 0xAC51, 0x442F, {0xAF, 0xD7, 0x98, 0xE4, 0x7D, 0x2E, 0x99, 0x08}};

// Saved copies and the places they came from, in guest memory above the area.
constexpr std::uint64_t kCopies = 0x900000;
constexpr std::uint64_t kSources = 0xA00000;

class MemoryLockBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        MemoryLockBoxInitialize();
    }
    static MEMORY_LOCK_BOX_ENTRY* Entry(unsigned index) {
        return reinterpret_cast<MEMORY_LOCK_BOX_ENTRY*>(0x80600C + 44 * index);
    }
    // Entry index holds a box of Length bytes whose saved copy is Fill.
    static void PutBox(unsigned index, const GUID& guid, std::uint32_t length, std::uint8_t fill,
                       bool in_place) {
        const std::uint64_t copy = kCopies + 0x100 * index;
        std::memset(reinterpret_cast<void*>(copy), fill, length);
        *Entry(index) =
            MEMORY_LOCK_BOX_ENTRY{guid, kSources + 0x100 * index, copy, length, in_place ? 1u : 0u};
    }
    static std::uint8_t SourceByte(unsigned index) {
        return *reinterpret_cast<std::uint8_t*>(kSources + 0x100 * index);
    }
};

TEST_F(MemoryLockBoxTest, TheSignatureIsWrittenWhenMissing) {
    EXPECT_EQ(*reinterpret_cast<std::uint32_t*>(0x806000), 0x5347424Cu);
}

TEST_F(MemoryLockBoxTest, BoxesAreRestoredIntoABufferOrInPlace) {
    PutBox(0, kContextBox, 8, 0xA1, false);
    PutBox(1, kInPlaceBox, 16, 0xB2, true);

    std::uint8_t buffer[8] = {};
    UINTN length = sizeof(buffer);
    EXPECT_EQ(RestoreLockBox(&kContextBox, buffer, &length), RETURN_SUCCESS);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buffer[7], 0xA1);

    EXPECT_EQ(RestoreLockBox(&kInPlaceBox, nullptr, nullptr), RETURN_SUCCESS);
    EXPECT_EQ(SourceByte(1), 0xB2);
    EXPECT_EQ(RestoreLockBox(&kContextBox, nullptr, nullptr), RETURN_WRITE_PROTECTED);
    EXPECT_EQ(SourceByte(0), 0);

    std::uint8_t small[4] = {};
    length = sizeof(small);
    EXPECT_EQ(RestoreLockBox(&kContextBox, small, &length), RETURN_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(small[0], 0) << "nothing is copied into a buffer that is too small";

    EXPECT_EQ(RestoreLockBox(&kContextBox, buffer, nullptr), RETURN_INVALID_PARAMETER);
    EXPECT_EQ(RestoreLockBox(&kContextBox, nullptr, &length), RETURN_INVALID_PARAMETER);
    EXPECT_EQ(RestoreLockBox(&kLateBox, buffer, &length), RETURN_NOT_FOUND);
}

TEST_F(MemoryLockBoxTest, TheListEndsAtAnEntryOfLengthZero) {
    PutBox(0, kInPlaceBox, 4, 0x11, true);
    PutBox(1, kContextBox, 0, 0x22, true);
    PutBox(2, kLateBox, 4, 0x33, true);
    std::uint8_t buffer[4] = {};
    UINTN length = sizeof(buffer);
    EXPECT_EQ(RestoreLockBox(&kInPlaceBox, buffer, &length), RETURN_SUCCESS);
    EXPECT_EQ(RestoreLockBox(&kLateBox, buffer, &length), RETURN_NOT_FOUND);
    EXPECT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
    EXPECT_EQ(SourceByte(0), 0x11);
    EXPECT_EQ(SourceByte(2), 0) << "a box after the end is not restored";
}

TEST_F(MemoryLockBoxTest, NinetyTwoFullEntriesStopAtTheAreaEnd) {
    for (unsigned i = 0; i < 92; ++i) {
        GUID guid = kContextBox;
        guid.Data1 = 0x1000 + i;
        PutBox(i, guid, 4, static_cast<std::uint8_t>(i + 1), true);
    }
    EXPECT_EQ(reinterpret_cast<std::uint64_t>(Entry(92)), 0x806FDCu);
    // What follows the area would read as one more box; the walk must not reach it.
    PutBox(92, kLateBox, 4, 0x77, true);

    GUID last = kContextBox;
    last.Data1 = 0x1000 + 91;
    std::uint8_t buffer[4] = {};
    UINTN length = sizeof(buffer);
    EXPECT_EQ(RestoreLockBox(&last, buffer, &length), RETURN_SUCCESS);
    EXPECT_EQ(buffer[0], 92);
    EXPECT_EQ(RestoreLockBox(&kLateBox, buffer, &length), RETURN_NOT_FOUND);
    EXPECT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
    EXPECT_EQ(SourceByte(91), 92);
    EXPECT_EQ(SourceByte(92), 0);
}

} // namespace

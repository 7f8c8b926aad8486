// The work-space format: sizes, the walks to the current header and record (with their bounds), and the
// reference header, whose CRC an independent reader confirmed.
#include "Library/FtwWorkBlockLib.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

namespace {

constexpr UINT64 kWorkSpaceBytes = 0x1000;

// Gives zlib's crc32 the signature that FtwReferenceHeaderBuild expects; 0 is zlib's start value.
EFI_STATUS EFIAPI ZlibCrc32(IN VOID* Data, IN UINTN DataSize, OUT UINT32* Crc32) {
    *Crc32 = static_cast<UINT32>(crc32(0, static_cast<const Bytef*>(Data), static_cast<uInt>(DataSize)));
    return EFI_SUCCESS;
}

// An erased work space with a valid header, and helpers that append write headers and records.
struct WorkSpace {
    // The size must be at least 32, or copying the header would run past the vector.
    explicit WorkSpace(UINT64 size = kWorkSpaceBytes) : bytes(size, 0xFF) {
        FtwWorkBlockHeader header{};
        EXPECT_EQ(FtwReferenceHeaderBuild(&header, size, ZlibCrc32), EFI_SUCCESS);
        std::memcpy(bytes.data(), &header, sizeof(header));
    }
    // Appends a write header and returns its offset. The count is only what the header claims: the
    // test adds the records itself, and may add fewer. Nothing checks the room left in bytes.
    UINT64 Header(UINT8 state, UINT64 count, UINT64 private_size) {
        FtwWriteHeader header{};
        std::memset(&header, 0xFF, sizeof(header));
        header.State = state;
        header.WriteCount = count;
        header.PrivateSize = private_size;
        const UINT64 at = end;
        std::memcpy(bytes.data() + at, &header, sizeof(header));
        end += sizeof(header);
        return at;
    }
    // The private size must match that of the header before it, or the walk looks for the next
    // record in the wrong place.
    UINT64 Record(UINT8 state, UINT64 private_size) {
        FtwWriteRecord record{};
        std::memset(&record, 0xFF, sizeof(record));
        record.State = state;
        record.RelativeOffset = 0;
        const UINT64 at = end;
        std::memcpy(bytes.data() + at, &record, sizeof(record));
        // The private data is skipped and stays 0xFF.
        end += sizeof(record) + private_size;
        return at;
    }
    UINT8* data() { return bytes.data(); }
    std::vector<UINT8> bytes;
    // Where the next header or record goes; it starts just past the work block header.
    UINT64 end = 32;
};

// Marks clear bits from the lowest up: 0xFF, 0xFE, 0xFC, 0xF8. Completed in a header and
// target-written in a record are both bit 2, hence the equal values.
constexpr UINT8 kComplete = 0xF8;      // allocated, records allocated, completed
constexpr UINT8 kOpen = 0xFC;          // allocated, records allocated
constexpr UINT8 kTargetWritten = 0xF8; // record: spare and target written
constexpr UINT8 kSpareWritten = 0xFC;

TEST(WorkBlockSizes, HeaderWithRecordsAndOverflow) {
    UINT64 size = 0;
    EXPECT_TRUE(FtwWriteSize(1, 0, &size));
    EXPECT_EQ(size, 80u);
    EXPECT_TRUE(FtwWriteSize(3, 8, &size));
    EXPECT_EQ(size, 40u + 3 * 48);
    EXPECT_TRUE(FtwRecordSize(0, &size));
    EXPECT_EQ(size, 40u);
    EXPECT_FALSE(FtwRecordSize(~0ull - 10, &size));
    EXPECT_FALSE(FtwWriteSize(~0ull, 0, &size));
    // One record size still fits in 64 bits here; doubling it does not.
    EXPECT_FALSE(FtwWriteSize(2, 0x7FFFFFFFFFFFFFFFull, &size));
    // The product is 2^64 - 16 and still fits; adding the 40 bytes of the write header is what
    // overflows.
    EXPECT_FALSE(FtwWriteSize(0x0666666666666666ull, 0, &size)); // 40 x count just wraps
}

TEST(WorkBlockReferenceHeader, LayoutAndCrcIndependentOfState) {
    FtwWorkBlockHeader header{};
    ASSERT_EQ(FtwReferenceHeaderBuild(&header, 0x1000, ZlibCrc32), EFI_SUCCESS);
    // The CRC an independent reader (UEFIExtract) reports as valid for a 0x1000-byte work space.
    EXPECT_EQ(header.Crc, 0x642CAF2Cu);
    EXPECT_EQ(header.State, 0xFE);
    EXPECT_EQ(header.WriteQueueSize, 0x1000u - 32);
    const UINT8* bytes = reinterpret_cast<const UINT8*>(&header);
    // These bytes lie between State and WriteQueueSize. The CRC covers them, so they must stay
    // 0xFF.
    EXPECT_EQ(bytes[21], 0xFF);
    EXPECT_EQ(bytes[22], 0xFF);
    EXPECT_EQ(bytes[23], 0xFF);
    EXPECT_TRUE(FtwWorkBlockStateValid(&header));
    EXPECT_TRUE(FtwWorkBlockSizeValid(&header, 0x1000));
    EXPECT_FALSE(FtwWorkBlockSizeValid(&header, 0x2000));
    // In turn: no mark, both marks, and the invalid mark alone.
    for (UINT8 state : {UINT8{0xFF}, UINT8{0xFC}, UINT8{0xFD}}) {
        header.State = state;
        EXPECT_FALSE(FtwWorkBlockStateValid(&header)) << int(state);
    }
    // The wrapped sum is 23, or 0x17, the very size passed below, so only the overflow check can
    // refuse it.
    header.WriteQueueSize = ~0ull - 8; // + 32 wraps
    EXPECT_FALSE(FtwWorkBlockSizeValid(&header, 0x17));
}

TEST(WorkBlockCurrentHeader, FindsTheFirstHeaderNotCompleted) {
    WorkSpace ws;
    const UINT64 first = ws.Header(kComplete, 1, 0);
    ws.Record(kTargetWritten, 0);
    // This header lands at 32 + 40 + 40 = 112. Its records take 44 bytes each and lie at 152 and
    // 196, so the pending one is at 196.
    const UINT64 second = ws.Header(kOpen, 2, 4);
    ws.Record(kTargetWritten, 4);
    const UINT64 pending = ws.Record(kSpareWritten, 4);
    UINT64 header = 0;
    ASSERT_EQ(FtwCurrentWriteHeaderFind(ws.data(), kWorkSpaceBytes, &header), EFI_SUCCESS);
    EXPECT_EQ(first, 32u);
    EXPECT_EQ(header, second);
    UINT64 record = 0;
    ASSERT_EQ(FtwCurrentWriteRecordFind(ws.data(), kWorkSpaceBytes, header, &record), EFI_SUCCESS);
    EXPECT_EQ(record, pending);
}

TEST(WorkBlockCurrentHeader, FreeHeaderAfterCompletedOnesAndItsRecordPosition) {
    WorkSpace ws;
    ws.Header(kComplete, 1, 0);
    ws.Record(kTargetWritten, 0);
    UINT64 header = 0;
    ASSERT_EQ(FtwCurrentWriteHeaderFind(ws.data(), kWorkSpaceBytes, &header), EFI_SUCCESS);
    // Nothing was written at 112, so this is the erased space after the completed write.
    EXPECT_EQ(header, 32u + 80);
    UINT64 record = 0;
    ASSERT_EQ(FtwCurrentWriteRecordFind(ws.data(), kWorkSpaceBytes, header, &record), EFI_SUCCESS);
    EXPECT_EQ(record, header + 40);
}

// The records lie at 72 and 112; with none pending, the walk stays on the one at 112.
TEST(WorkBlockCurrentHeader, EveryRecordWrittenMeansTheLastIsCurrent) {
    WorkSpace ws;
    const UINT64 header = ws.Header(kOpen, 2, 0);
    ws.Record(kTargetWritten, 0);
    const UINT64 last = ws.Record(kTargetWritten, 0);
    UINT64 record = 0;
    ASSERT_EQ(FtwCurrentWriteRecordFind(ws.data(), kWorkSpaceBytes, header, &record), EFI_SUCCESS);
    EXPECT_EQ(record, last);
}

TEST(WorkBlockCurrentHeader, FailuresAndTheirReportedHeader) {
    {
        WorkSpace ws;
        // One flipped bit breaks the signature, yet the offset of the first header is still
        // reported.
        ws.bytes[0] ^= 1;
        UINT64 header = 0;
        EXPECT_EQ(FtwCurrentWriteHeaderFind(ws.data(), kWorkSpaceBytes, &header), EFI_ABORTED);
        EXPECT_EQ(header, 32u);
    }
    {
        // A completed header whose successor would end exactly at the end of the work space: no room.
        WorkSpace ws(32 + 80 + 40);
        ws.Header(kComplete, 1, 0);
        ws.Record(kTargetWritten, 0);
        UINT64 header = 0;
        EXPECT_EQ(FtwCurrentWriteHeaderFind(ws.data(), ws.bytes.size(), &header), EFI_ABORTED);
        EXPECT_EQ(header, 32u);
        // One byte more is enough: the successor still ends at 152, now below the size of 153.
        WorkSpace roomy(32 + 80 + 41);
        roomy.Header(kComplete, 1, 0);
        roomy.Record(kTargetWritten, 0);
        EXPECT_EQ(FtwCurrentWriteHeaderFind(roomy.data(), roomy.bytes.size(), &header), EFI_SUCCESS);
        EXPECT_EQ(header, 32u + 80);
    }
    {
        // Sizes from flash that wrap: the walk ends instead of stepping backwards.
        WorkSpace ws;
        // 40 times this count is 2^64 + 24. Cut to 64 bits it would pass for 24 bytes of records
        // and send the walk to offset 96.
        ws.Header(kComplete, 0x0666666666666667ull, 0);
        UINT64 header = 0;
        EXPECT_EQ(FtwCurrentWriteHeaderFind(ws.data(), kWorkSpaceBytes, &header), EFI_ABORTED);
    }
}

TEST(WorkBlockRecords, BoundsOfRecordsAndHeaders) {
    constexpr UINT64 kSize = 280; // the header at 32, records of 104 bytes at 72 and 176
    WorkSpace ws(kSize);
    // Claims three records where two fit: the second ends exactly at 280, which is allowed.
    const UINT64 header = ws.Header(kOpen, 3, 0x40);
    EXPECT_NE(FtwWriteRecordAt(ws.data(), kSize, header, 0), nullptr);
    EXPECT_NE(FtwWriteRecordAt(ws.data(), kSize, header, 1), nullptr);
    EXPECT_EQ(FtwWriteRecordAt(ws.data(), kSize, header, 2), nullptr);         // past the end
    EXPECT_EQ(FtwWriteRecordAt(ws.data(), kSize, header, ~0ull / 2), nullptr); // index x size wraps
    // 39 bytes are left at this offset, one too few for a header; the next line leaves exactly 40.
    EXPECT_EQ(FtwWriteHeaderAt(ws.data(), kSize, kSize - 39), nullptr);
    EXPECT_NE(FtwWriteHeaderAt(ws.data(), kSize, kSize - 40), nullptr);
    // Every record that fits is target-written, so the walk reaches the third, which does not fit.
    ws.bytes[header + 40] = kTargetWritten;
    // State is the first byte of a record, so one byte marks it; 104 is the 40-byte record plus
    // 0x40 private bytes.
    ws.bytes[header + 40 + 104] = kTargetWritten;
    UINT64 record = 0;
    EXPECT_EQ(FtwCurrentWriteRecordFind(ws.data(), kSize, header, &record), EFI_ABORTED);
}

TEST(WorkBlockMarks, SetAndTestAndBlockOffsets) {
    EXPECT_EQ(FtwMarkSet(0xFF, FTW_ALLOCATED_MARK), 0xFE);
    EXPECT_EQ(FtwMarkSet(0xFE, FTW_RECORDS_ALLOCATED_MARK), 0xFC);
    EXPECT_EQ(FtwMarkSet(0xFC, FTW_COMPLETED_MARK), 0xF8);
    // Only bit 2 is clear in 0xFB: a mark is tested alone, whatever the marks below it say.
    EXPECT_TRUE(FtwMarkIsSet(0xFB, FTW_TARGET_WRITTEN_MARK));
    EXPECT_FALSE(FtwMarkIsSet(0xFF, FTW_SPARE_WRITTEN_MARK));
    // 0x2345 holds two whole blocks of 0x1000, which move into the block number, and 0x345 is
    // left.
    UINT64 lba = 2, offset = 0x2345;
    FtwBlockOffsetReduce(&lba, &offset, 0x1000);
    EXPECT_EQ(lba, 4u);
    EXPECT_EQ(offset, 0x345u);
}

} // namespace

// The work space format against an independent CRC-32 (zlib's), and the header and record walks on work
// spaces whose sizes come from a damaged or hostile flash.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "Library/SafeWriteWorkSpaceLib.h"

namespace {

EFI_STATUS EFIAPI ZlibCrc32(IN VOID* Data, IN UINTN DataSize, OUT UINT32* Crc) {
    *Crc = static_cast<UINT32>(crc32(0, static_cast<const Bytef*>(Data), static_cast<uInt>(DataSize)));
    return EFI_SUCCESS;
}

constexpr UINT64 kWorkSpaceBytes = 0x1000;

// An erased work space with the valid header, and write headers placed by the test.
struct WorkSpace {
    std::vector<UINT8> Bytes = std::vector<UINT8>(kWorkSpaceBytes, 0xFF);
    WorkSpace() {
        FTW_WORK_BLOCK_HEADER header;
        EXPECT_EQ(FtwReferenceHeader(kWorkSpaceBytes, ZlibCrc32, &header), EFI_SUCCESS);
        std::memcpy(Bytes.data(), &header, sizeof(header));
    }
    // A write header at Offset in the state given, with its records erased; returns the offset after it.
    UINT64 Header(UINT64 offset, UINT8 state, UINT64 writes, UINT64 private_size) {
        FTW_WRITE_HEADER header;
        std::memset(&header, 0xFF, sizeof(header));
        header.State = state;
        header.NumberOfWrites = writes;
        header.PrivateDataSize = private_size;
        std::memcpy(Bytes.data() + offset, &header, sizeof(header));
        return offset + 40 + writes * (40 + private_size);
    }
    EFI_STATUS LastHeader(UINT64* offset) const {
        return FtwGetLastWriteHeader(Bytes.data(), Bytes.size(), offset);
    }
};

constexpr UINT8 kOpen = 0xFC;      // allocated, records allocated
constexpr UINT8 kCompleted = 0xF8; // and completed

TEST(WorkSpaceFormat, TheReferenceHeaderCarriesTheCrcOfItsBytesWithCrcAndStateErased) {
    FTW_WORK_BLOCK_HEADER header;
    ASSERT_EQ(FtwReferenceHeader(0x1000, ZlibCrc32, &header), EFI_SUCCESS);
    UINT8 expected[32];
    std::memset(expected, 0xFF, sizeof(expected));
    const UINT8 signature[16] = {0x2B, 0x29, 0x58, 0x9E, 0x68, 0x7C, 0x7D, 0x49,
                                 0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95};
    std::memcpy(expected, signature, 16);
    const UINT64 queue = 0x1000 - 32;
    std::memcpy(expected + 24, &queue, 8);
    const auto crc = static_cast<UINT32>(crc32(0, expected, 32));
    std::memcpy(expected + 16, &crc, 4);
    expected[20] = 0xFE;
    EXPECT_EQ(std::memcmp(&header, expected, 32), 0);
    EXPECT_TRUE(FtwWorkSpaceHeaderIsValid(&header, 0x1000, ZlibCrc32));
    EXPECT_FALSE(FtwWorkSpaceHeaderIsValid(&header, 0x2000, ZlibCrc32)) << "another work space size";
    EXPECT_EQ(FtwReferenceHeader(31, ZlibCrc32, &header), EFI_INVALID_PARAMETER);
}

TEST(WorkSpaceFormat, AHeaderDifferingInAnyBitIsNotValid) {
    FTW_WORK_BLOCK_HEADER reference;
    ASSERT_EQ(FtwReferenceHeader(kWorkSpaceBytes, ZlibCrc32, &reference), EFI_SUCCESS);
    for (unsigned byte = 0; byte < 32; ++byte) {
        for (unsigned bit = 0; bit < 8; ++bit) {
            FTW_WORK_BLOCK_HEADER changed = reference;
            reinterpret_cast<UINT8*>(&changed)[byte] ^= static_cast<UINT8>(1u << bit);
            EXPECT_FALSE(FtwWorkSpaceHeaderIsValid(&changed, kWorkSpaceBytes, ZlibCrc32))
                << "byte " << byte << " bit " << bit;
        }
    }
}

TEST(WorkSpaceFormat, TheWalkStopsAtTheFirstHeaderNotCompleted) {
    WorkSpace ws;
    UINT64 offset = 0;
    // Erased: the free header at 32 is current.
    EXPECT_EQ(ws.LastHeader(&offset), EFI_SUCCESS);
    EXPECT_EQ(offset, 32u);
    // One record without private data: the header and its record take 80 bytes.
    const UINT64 second = ws.Header(32, kCompleted, 1, 0);
    EXPECT_EQ(second, 112u);
    const UINT64 third = ws.Header(second, kCompleted, 3, 16);
    ws.Header(third, kOpen, 2, 8);
    EXPECT_EQ(ws.LastHeader(&offset), EFI_SUCCESS);
    EXPECT_EQ(offset, third);
}

TEST(WorkSpaceFormat, ACompletedHeaderWithNoRoomBehindItIsReported) {
    struct Case {
        const char* name;
        UINT64 writes;
        UINT64 private_size;
    };
    // One record of 3944 private bytes: the next header at 32 + 40 + 40 + 3944 = 0xFD8 would end exactly
    // at 0x1000, which does not fit.
    for (const Case& c : {Case{"ends exactly at the end", 1, 3944},
                          Case{"write count all ones", ~0ull, 0}, Case{"private size all ones", 1, ~0ull},
                          Case{"wraps to its own offset", 0x0666666666666667ull, 0}}) {
        SCOPED_TRACE(c.name);
        WorkSpace ws;
        ws.Header(32, kCompleted, c.writes, c.private_size);
        UINT64 offset = 0;
        EXPECT_EQ(ws.LastHeader(&offset), EFI_ABORTED);
        EXPECT_EQ(offset, 32u);
    }
    // One private byte less leaves room for the next header.
    WorkSpace ws;
    ws.Header(32, kCompleted, 1, 3943);
    UINT64 offset = 0;
    EXPECT_EQ(ws.LastHeader(&offset), EFI_SUCCESS);
    EXPECT_EQ(offset, 0xFD7u);
}

TEST(WorkSpaceFormat, AWrongSignatureReportsTheFirstHeader) {
    WorkSpace ws;
    ws.Bytes[3] ^= 1;
    UINT64 offset = 0;
    EXPECT_EQ(ws.LastHeader(&offset), EFI_ABORTED);
    EXPECT_EQ(offset, 32u);
}

TEST(WorkSpaceFormat, TheCurrentRecordIsTheFirstWhoseTargetIsNotWritten) {
    WorkSpace ws;
    ws.Header(32, kOpen, 3, 8);
    const UINT64 first = 72, size = 48;
    UINT64 record = 0;
    EXPECT_EQ(FtwGetLastWriteRecord(ws.Bytes.data(), kWorkSpaceBytes, 32, &record), EFI_SUCCESS);
    EXPECT_EQ(record, first);
    ws.Bytes[first] = 0xF8; // spare and target written
    EXPECT_EQ(FtwGetLastWriteRecord(ws.Bytes.data(), kWorkSpaceBytes, 32, &record), EFI_SUCCESS);
    EXPECT_EQ(record, first + size);
    ws.Bytes[first + size] = 0xF8;
    ws.Bytes[first + 2 * size] = 0xF8;
    EXPECT_EQ(FtwGetLastWriteRecord(ws.Bytes.data(), kWorkSpaceBytes, 32, &record), EFI_SUCCESS);
    EXPECT_EQ(record, first + 2 * size) << "all written: the last record";
}

TEST(WorkSpaceFormat, AnOpenHeaderWhoseRecordsRunPastTheEndIsRefused) {
    // 32 + 40 + 102 x 40 = 4152 bytes: past the 4096-byte work space.
    for (const UINT64 writes : {UINT64{102}, UINT64{~0ull}}) {
        WorkSpace ws;
        ws.Header(32, kOpen, writes, 0);
        UINT64 offset = 0, record = 0;
        EXPECT_EQ(ws.LastHeader(&offset), EFI_SUCCESS);
        EXPECT_EQ(FtwGetLastWriteRecord(ws.Bytes.data(), kWorkSpaceBytes, offset, &record), EFI_ABORTED);
    }
}

} // namespace

// The bytes of the fault-tolerant-write work space: the working block header, the write headers and their
// records, and the walks that find the open write in a copy of the work space. One definition for the SMM
// writer and for the PEI check that reads the work space at the next boot.
//
// Every state bit is a mark: clear while the bit is 1 (erased), set once it has been programmed to 0.
#pragma once

#include "Uefi/UefiSpec.h"

// 9E58292B-7C68-497D-A0CE-6500FD9F1B95
inline constexpr EFI_GUID gMervoWorkingBlockSignatureGuid = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};

struct FTW_WORK_BLOCK_HEADER {
    EFI_GUID Signature;
    UINT32 Crc;
    UINT8 State; // bit 0 valid mark, bit 1 invalid mark
    UINT8 Reserved[3];
    UINT64 WriteQueueSize; // the work space's size - 32
};
static_assert(sizeof(FTW_WORK_BLOCK_HEADER) == 32);

struct FTW_WRITE_HEADER {
    UINT8 State; // bit 0 allocated, bit 1 records allocated, bit 2 completed
    UINT8 Reserved[3];
    EFI_GUID CallerId;
    UINT8 Reserved2[4];
    UINT64 NumberOfWrites;
    UINT64 PrivateDataSize;
};
static_assert(sizeof(FTW_WRITE_HEADER) == 40);

struct FTW_WRITE_RECORD {
    UINT8 State; // bit 0 boot block, bit 1 spare written, bit 2 target written
    UINT8 Reserved[7];
    UINT64 Lba;
    UINT64 Offset;
    UINT64 Length;
    INT64 RelativeOffset; // the target's flash address - the spare area's address
    // PrivateDataSize bytes of the client's data follow.
};
static_assert(sizeof(FTW_WRITE_RECORD) == 40);

// The marks, as the bit each one clears.
inline constexpr UINT8 WORKING_BLOCK_VALID = 0x1;
inline constexpr UINT8 WORKING_BLOCK_INVALID = 0x2;
inline constexpr UINT8 FTW_HEADER_ALLOCATED = 0x1;
inline constexpr UINT8 FTW_RECORDS_ALLOCATED = 0x2;
inline constexpr UINT8 FTW_WRITE_COMPLETED = 0x4;
inline constexpr UINT8 FTW_BOOT_BLOCK = 0x1;
inline constexpr UINT8 FTW_SPARE_WRITTEN = 0x2;
inline constexpr UINT8 FTW_TARGET_WRITTEN = 0x4;

// A mark is set once its bit reads 0.
inline BOOLEAN FtwMarkSet(UINT8 State, UINT8 Mark) {
    return (State & Mark) == 0 ? TRUE : FALSE;
}

// The one valid working block header of a work space of WorkSpaceBytes bytes (at least 32): signature,
// WriteQueueSize, the CRC-32 (Crc32, the boot services' routine) over the 32 bytes with the CRC and state
// still erased, then the state 0xFE.
EFI_STATUS EFIAPI FtwReferenceHeader(IN UINT64 WorkSpaceBytes, IN EFI_CALCULATE_CRC32 Crc32,
                                     OUT FTW_WORK_BLOCK_HEADER* Header);

// True when all 32 bytes equal the reference; otherwise logs "Ftw: Work block header check mismatch".
BOOLEAN EFIAPI FtwWorkSpaceHeaderIsValid(IN CONST FTW_WORK_BLOCK_HEADER* Header, IN UINT64 WorkSpaceBytes,
                                         IN EFI_CALCULATE_CRC32 Crc32);

// The bytes a write header takes with its records, 40 + count x (40 + private size); FALSE when that does
// not fit in 64 bits.
BOOLEAN EFIAPI FtwWriteHeaderSpan(IN CONST FTW_WRITE_HEADER* Header, OUT UINT64* Span);

// The current write header of the work space copy: the first one whose completed mark is clear. Aborted
// when the signature is wrong (HeaderOffset 32) or when no further header fits behind a completed one
// (HeaderOffset that completed header); a header whose size does not fit in 64 bits, or whose end lies
// past the work space, does not fit.
EFI_STATUS EFIAPI FtwGetLastWriteHeader(IN CONST UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                        OUT UINT64* HeaderOffset);

// The current record of the header at HeaderOffset: the first whose target-written mark is clear, else
// the last one (for a header without records, the position directly after it). Aborted when the header's
// records do not lie whole inside the work space.
EFI_STATUS EFIAPI FtwGetLastWriteRecord(IN CONST UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                        IN UINT64 HeaderOffset, OUT UINT64* RecordOffset);

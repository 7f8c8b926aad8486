// The fault-tolerant-write work space: the journal that the SMM fault-tolerant-write driver keeps in flash
// and that the PEI check reads at the next boot. One definition of its bytes (the work-block header, the
// write headers and their records), its marks, its reference header, and the walks over it. Every walk
// works on a copy of the work space in memory and takes its sizes from flash contents: sizes are added
// and multiplied with overflow checks, and an element that does not lie inside the work space ends the
// walk as a failure, never as a read outside it.
#pragma once

#include "Guid/NvVariableFileSystem.h"
#include "Uefi/UefiBaseType.h"

// The signature of a work block (the current format).
inline constexpr EFI_GUID gMervoWorkingBlockSignatureGuid = {
    0x9E58292B, 0x7C68, 0x497D, {0xA0, 0xCE, 0x65, 0x00, 0xFD, 0x9F, 0x1B, 0x95}};

#pragma pack(push, 1)
struct FtwWorkBlockHeader {
    EFI_GUID Signature;
    UINT32 Crc;
    UINT8 State; // bit 0 valid mark, bit 1 invalid mark
    UINT8 Reserved[3];
    UINT64 WriteQueueSize; // work-space bytes - 32
};

struct FtwWriteHeader {
    UINT8 State; // bit 0 allocated, bit 1 records allocated, bit 2 completed
    UINT8 Reserved[3];
    EFI_GUID CallerId;
    UINT8 Reserved2[4];
    UINT64 WriteCount;
    UINT64 PrivateSize;
};

struct FtwWriteRecord {
    UINT8 State; // bit 0 boot block, bit 1 spare written, bit 2 target written
    UINT8 Reserved[7];
    UINT64 Lba;
    UINT64 Offset;
    UINT64 Length;
    INT64 RelativeOffset; // target address - spare address
    // the client's private data follows (PrivateSize bytes)
};
#pragma pack(pop)
static_assert(sizeof(FtwWorkBlockHeader) == 32);
static_assert(offsetof(FtwWorkBlockHeader, Crc) == 16 && offsetof(FtwWorkBlockHeader, State) == 20);
static_assert(offsetof(FtwWorkBlockHeader, WriteQueueSize) == 24);
static_assert(sizeof(FtwWriteHeader) == 40);
static_assert(offsetof(FtwWriteHeader, CallerId) == 4 && offsetof(FtwWriteHeader, WriteCount) == 24);
static_assert(offsetof(FtwWriteHeader, PrivateSize) == 32);
static_assert(sizeof(FtwWriteRecord) == 40);
static_assert(offsetof(FtwWriteRecord, Lba) == 8 && offsetof(FtwWriteRecord, RelativeOffset) == 32);

// Marks: a mark is set once its bit has been programmed to 0.
inline constexpr UINT8 FTW_BLOCK_VALID_MARK = 0x01;
inline constexpr UINT8 FTW_BLOCK_INVALID_MARK = 0x02;
inline constexpr UINT8 FTW_ALLOCATED_MARK = 0x01;         // header: allocated
inline constexpr UINT8 FTW_RECORDS_ALLOCATED_MARK = 0x02; // header: records allocated
inline constexpr UINT8 FTW_COMPLETED_MARK = 0x04;         // header: completed
inline constexpr UINT8 FTW_BOOT_BLOCK_MARK = 0x01;        // record
inline constexpr UINT8 FTW_SPARE_WRITTEN_MARK = 0x02;     // record
inline constexpr UINT8 FTW_TARGET_WRITTEN_MARK = 0x04;    // record

inline constexpr UINT64 FTW_WORK_BLOCK_HEADER_BYTES = sizeof(FtwWorkBlockHeader);
inline constexpr UINT64 FTW_WRITE_HEADER_BYTES = sizeof(FtwWriteHeader);
inline constexpr UINT64 FTW_WRITE_RECORD_BYTES = sizeof(FtwWriteRecord);

// TRUE once the mark's bit has been programmed (is 0).
inline constexpr BOOLEAN FtwMarkIsSet(UINT8 State, UINT8 Mark) {
    return (State & Mark) == 0 ? TRUE : FALSE;
}
// The state byte with the mark set (its bit cleared), as programming it into flash leaves it.
inline constexpr UINT8 FtwMarkSet(UINT8 State, UINT8 Mark) {
    return static_cast<UINT8>(State & ~Mark);
}

// Bytes of one record with PrivateSize bytes of client data; FALSE when that overflows.
BOOLEAN EFIAPI FtwRecordSize(IN UINT64 PrivateSize, OUT UINT64* Size);
// Bytes of a write header with its records: 40 + count x (40 + private size); FALSE when that overflows.
BOOLEAN EFIAPI FtwWriteSize(IN UINT64 WriteCount, IN UINT64 PrivateSize, OUT UINT64* Size);

// The write header at Offset of the work space copy, or NULL when its 40 bytes do not lie inside it.
FtwWriteHeader* EFIAPI FtwWriteHeaderAt(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 Offset);
// The offset of the header behind the one at Offset (its records included); FALSE when the sizes overflow.
BOOLEAN EFIAPI FtwNextWriteHeaderOffset(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 Offset,
                                        OUT UINT64* Next);
// Record Index (from 0) of the header at HeaderOffset, or NULL when the record, its private data included,
// does not lie inside the work space.
FtwWriteRecord* EFIAPI FtwWriteRecordAt(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes, IN UINT64 HeaderOffset,
                                        IN UINT64 Index);

// The current write header: the first header from offset 32 whose completed mark is clear (open or free).
// EFI_ABORTED when the signature is not the work-block GUID (*HeaderOffset is then 32), or when the walk
// finds no such header before the next header would not fit (next offset + 40 not below the work-space
// size; *HeaderOffset is then the last header examined) or the sizes overflow.
EFI_STATUS EFIAPI FtwCurrentWriteHeaderFind(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                            OUT UINT64* HeaderOffset);
// The current record of the header at HeaderOffset: the first whose target-written mark is clear, else the
// last; for a free header (count and private size erased) the place right behind it. EFI_ABORTED when the
// header or a record examined does not lie inside the work space.
EFI_STATUS EFIAPI FtwCurrentWriteRecordFind(IN UINT8* WorkSpace, IN UINT64 WorkSpaceBytes,
                                            IN UINT64 HeaderOffset, OUT UINT64* RecordOffset);

// The CRC-32 that the reference header carries (the boot services' CalculateCrc32 in SMM).
using FtwCrc32Function = EFI_STATUS(EFIAPI*)(IN VOID* Data, IN UINTN DataSize, OUT UINT32* Crc32);
// The one valid work-block header of a work space of WorkSpaceBytes bytes: 0xFF, signature, queue size,
// the CRC over those 32 bytes (bytes 16-23 still 0xFF), state 0xFE. Returns the CRC function's status.
EFI_STATUS EFIAPI FtwReferenceHeaderBuild(OUT FtwWorkBlockHeader* Header, IN UINT64 WorkSpaceBytes,
                                          IN FtwCrc32Function Crc32);
// The checks of a reader that does not know the CRC: valid mark set, invalid mark clear, queue size + 32
// equal to the work-space size. The signature is left to the caller (older blocks carry another).
BOOLEAN EFIAPI FtwWorkBlockStateValid(IN CONST FtwWorkBlockHeader* Header);
BOOLEAN EFIAPI FtwWorkBlockSizeValid(IN CONST FtwWorkBlockHeader* Header, IN UINT64 WorkSpaceBytes);

// An offset at or beyond the block size reduced by whole blocks, each adding one to the block number.
VOID EFIAPI FtwBlockOffsetReduce(IN OUT UINT64* Lba, IN OUT UINT64* Offset, IN UINT64 BlockSize);

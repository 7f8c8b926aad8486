// SafeFlashWriter's start-up on the parallel flash: a fresh work space on erased flash (UEFIExtract reads
// the store), the working block region and its limits, work spaces whose sizes from flash do not fit, the
// services called in SMM, and the communication handler with its checks.
#include <cstring>

#include "Library/FtwWorkBlockLib.h"
#include "Protocol/FirmwareVolumeBlock.h"
#include "Protocol/SmmCommunication.h"
#include "services_fixture.h"
#include "smm/ftw_client.h"
#include "uefi_extract.h"

namespace {

using services_tests::ServicesFixture;
using services_tests::TempFile;
using simvm::ParallelFlash;
using simvm::smm::NvFlashLayout;
using simvm::smm::SmmServicesOptions;

using simvm::smm::kSmmFtwProtocolGuid;
// Offsets count from the start of the variable volume and fit the flash file image as well as
// Bytes(). With blocks of 0x1000 bytes they are the starts of blocks 0x41 and 0x42.
constexpr std::uint64_t kWorkSpaceOffset = 0x41000;
constexpr std::uint64_t kSpareOffset = 0x42000;

// One flash file serves a whole test, so what one start journals is what the next start reads.
// Inside the work space the tests rely on fixed places: the 32-byte work-space header, then the
// first 40-byte write header at +32 and, when the sequence has no private data, its first 40-byte
// record at +72.
class SafeFlashWriterTest : public ServicesFixture {
protected:
    // The flash file is left as it is, so a second call continues from the state the first one
    // left. A test that needs erased flash again has to remove the file first. Without hobs the
    // default layout applies: one block of work space at block 0x41 and the spare area from block
    // 0x42.
    void StartOn(const std::vector<NvFlashLayout>& hobs = {}) {
        SmmServicesOptions options;
        options.FlashFile = File.path();
        options.FlashInfoHobs = hobs;
        Start(options, {"FlashBlockService", "SafeFlashWriter"});
    }
    // The volume is copied once into a local so that both iterators belong to the same vector.
    // Offset plus length must stay inside the volume, as nothing here checks it.
    std::vector<std::uint8_t> Bytes(std::uint64_t offset, std::size_t length) const {
        const std::vector<std::uint8_t> volume = M->Flash().variable_volume();
        return {volume.begin() + static_cast<std::ptrdiff_t>(offset),
                volume.begin() + static_cast<std::ptrdiff_t>(offset + length)};
    }
    // The flash file holds a sound work space (made by a first start) with Extra programmed behind its
    // header; the next start reads it.
    void PrepareWorkSpace(const std::vector<std::uint8_t>& extra) {
        // The first start is there to get a genuine work-space header with its CRC; only the bytes
        // behind it are made up. The file is edited while no machine runs on it, and writing the
        // file directly can set any byte, where programming could only clear bits. The layout is
        // the default one, so the next start must use it too.
        StartOn();
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        Shutdown();
        std::vector<std::uint8_t> image = ParallelFlashImage();
        std::memcpy(image.data() + kWorkSpaceOffset + 32, extra.data(), extra.size());
        WriteImage(image);
    }
    std::vector<std::uint8_t> ParallelFlashImage() const {
        return services_tests::ReadFileBytes(File.path());
    }
    void WriteImage(const std::vector<std::uint8_t>& image) const {
        services_tests::WriteFileBytes(File.path(), image);
    }
    // UEFIExtract finds one FTW store at the work space, valid, of WorkSpaceBytes bytes.
    void ExpectSoundStore(std::uint64_t work_bytes = 0x1000) {
        const auto entries = services_tests::Extract(M->Flash().variable_volume());
        const auto stores = services_tests::FindEntries(entries, "FTW store");
        // The count must be exactly one, which also guards the stores[0] accesses below. After an
        // interrupted compaction a second copy may lie in the spare area, so that test makes its
        // own checks instead of calling this.
        ASSERT_EQ(stores.size(), 1u);
        EXPECT_EQ(stores[0]->Base, kWorkSpaceOffset);
        EXPECT_EQ(stores[0]->FullSize, work_bytes);
        EXPECT_EQ(stores[0]->State, 0xFEu);
        // The word "valid" is also part of "invalid", so this check passes for both; it only
        // proves that a verdict was printed. The next check is the one that rules out a bad CRC.
        EXPECT_NE(stores[0]->HeaderCrc32.find("valid"), std::string::npos) << stores[0]->HeaderCrc32;
        EXPECT_EQ(stores[0]->HeaderCrc32.find("invalid"), std::string::npos) << stores[0]->HeaderCrc32;
    }
    // The protocol database tells whether start-up got to its end: a layout the driver refuses
    // leaves the protocol out.
    bool Installed() { return Protocol<void>(kSmmFtwProtocolGuid) != nullptr; }

    using FtwProtocol = simvm::smm::FtwClientProtocol;
    // The SMM block device of the flash (FlashBlockService's only handle).
    EFI_HANDLE FlashHandle() {
        EFI_HANDLE handle = nullptr;
        // There is room for a single handle, so the lookup succeeds only while one block device is
        // installed. A test that adds a second device has to fetch the handle before it does so.
        UINTN size = sizeof(handle);
        EXPECT_EQ(M->Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &handle),
                  EFI_SUCCESS);
        return handle;
    }
    // Calls the protocol in SMM.
    EFI_STATUS InSmmCall(const std::function<EFI_STATUS(FtwProtocol*)>& call) {
        // The start value is none of the results the tests expect, so a call that was not made
        // cannot pass for a success.
        EFI_STATUS status = EFI_NOT_STARTED;
        auto* ftw = Protocol<FtwProtocol>(kSmmFtwProtocolGuid);
        EXPECT_NE(ftw, nullptr);
        InSmm([&] { status = call(ftw); });
        return status;
    }
    // A communication message of Size bytes for the handler (function code and status first).
    std::uint8_t* Message(UINTN size, UINT64 function) {
        // The message has the function code at byte 0, the status at byte 8 and the payload from
        // byte 16, which is why callers write sizes as 16 plus the payload. The pointer returned
        // is to the message, behind the communicate header; Send() steps back over that header, so
        // it takes only pointers made here.
        void* buffer = nullptr;
        EXPECT_EQ(M->Dxe().AllocatePool(EfiRuntimeServicesData, SMM_COMMUNICATE_HEADER_SIZE + size, &buffer),
                  EFI_SUCCESS);
        std::memset(buffer, 0, SMM_COMMUNICATE_HEADER_SIZE + size);
        auto* header = static_cast<EFI_SMM_COMMUNICATE_HEADER*>(buffer);
        header->HeaderGuid = kSmmFtwProtocolGuid;
        header->MessageLength = size;
        std::memcpy(header->Data, &function, 8);
        // Zero would read as EFI_SUCCESS. With this fill a handler that returns without setting a
        // status is noticed, since the value equals no status a test expects.
        std::memset(header->Data + 8, 0xAB, 8); // the caller's status, overwritten
        return header->Data;
    }
    // Two results are kept apart: Communicate() itself must succeed even for a refused request,
    // and the handler's verdict is read from byte 8 of the message.
    UINT64 Send(std::uint8_t* message) {
        EXPECT_EQ(M->Communicate(message - SMM_COMMUNICATE_HEADER_SIZE), EFI_SUCCESS);
        UINT64 status = 0;
        std::memcpy(&status, message + 8, 8);
        return status;
    }
    // A Write message for the flash device (base 0xFFC00000, its attributes) with Data and no private data.
    std::uint8_t* WriteMessage(UINT64 lba, UINT64 offset, const std::vector<std::uint8_t>& data,
                               UINT64 private_size = 0) {
        // The payload is 48 bytes of fields, then the data, then the private data, which stays
        // zero from Message(). With 8 data bytes and 4 private bytes the message has 16 + 48 + 8 +
        // 4 = 76 bytes. From the message start, the LBA is at 24 - 8 = 16, the offset at 24, the
        // private size at 32, the base at 40, the attributes at 48 and the data length at 56.
        std::uint8_t* m = Message(16 + 48 + data.size() + private_size, 3);
        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
        EXPECT_EQ(M->Smm().HandleProtocol(FlashHandle(), gEfiSmmFirmwareVolumeBlockProtocolGuid,
                                          reinterpret_cast<void**>(&fvb)),
                  EFI_SUCCESS);
        EFI_FVB_ATTRIBUTES_2 attributes = 0;
        // The handler finds the device by base and attributes, so the attributes are asked of the
        // device itself rather than written down here. Only their low 32 bits go into the message;
        // the four bytes behind them stay zero.
        InSmm([&] { EXPECT_EQ(fvb->GetAttributes(fvb, &attributes), EFI_SUCCESS); });
        const UINT64 base = 0xFFC00000, length = data.size();
        const UINT32 attributes32 = static_cast<UINT32>(attributes);
        std::memcpy(m + 16, &lba, 8);
        std::memcpy(m + 24, &offset, 8);
        std::memcpy(m + 32, &private_size, 8);
        std::memcpy(m + 40, &base, 8);
        std::memcpy(m + 48, &attributes32, 4);
        std::memcpy(m + 56, &length, 8);
        // An empty vector may hand out a null pointer, which memcpy does not accept even for zero
        // bytes. The restart test passes no data, because it only wants the base and attributes.
        if (!data.empty()) {
            std::memcpy(m + 64, data.data(), data.size());
        }
        return m;
    }

    TempFile File{"ftw"};
};

// Builds the 40 bytes of a write header as they would lie in flash. Bytes that are not set stay
// 0xFF like erased cells. State bits count as set when they are 0: 0xFC is an open header with its
// records allocated, and clearing 0x04 as well gives 0xF8, a completed one.
std::vector<std::uint8_t> WriteHeader(std::uint8_t state, std::uint64_t count, std::uint64_t private_size) {
    std::vector<std::uint8_t> header(40, 0xFF);
    header[0] = state;
    std::memcpy(&header[24], &count, 8);
    std::memcpy(&header[32], &private_size, 8);
    return header;
}

// Builds one 40-byte record to follow a WriteHeader() whose private size is 0. The last field is
// signed: it is the target's offset minus the spare area's, so a target below the spare area gives
// a negative value, such as 0 - 0x42000 for block 0.
std::vector<std::uint8_t> Record(std::uint8_t state, std::uint64_t lba, std::uint64_t offset,
                                 std::uint64_t length, std::int64_t relative) {
    std::vector<std::uint8_t> record(40, 0xFF);
    record[0] = state;
    std::memcpy(&record[8], &lba, 8);
    std::memcpy(&record[16], &offset, 8);
    std::memcpy(&record[24], &length, 8);
    std::memcpy(&record[32], &relative, 8);
    return record;
}

TEST_F(SafeFlashWriterTest, ErasedFlashGetsAFreshWorkSpaceThatUEFIExtractAccepts) {
    StartOn();
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EXPECT_TRUE(Stops.empty()) << Output();
    EXPECT_TRUE(Installed());
    EXPECT_TRUE(Logged("Ftw: FtwWorkSpaceLba - 0x41, WorkBlockSize  - 0x1000, FtwWorkSpaceBase - 0x0\r\n"));
    EXPECT_TRUE(Logged("Ftw: FtwSpareLba     - 0x42, SpareBlockSize - 0x1000\r\n"));
    EXPECT_TRUE(Logged("Ftw: NumberOfWorkBlock - 0x1, FtwWorkBlockLba - 0x41\r\n"));
    EXPECT_TRUE(Logged("Ftw: WorkSpaceLbaInSpare - 0x0, WorkSpaceBaseInSpare - 0x0\r\n"));
    const std::vector<std::uint8_t> header = Bytes(kWorkSpaceOffset, 32);
    std::uint64_t queue = 0;
    std::memcpy(&queue, &header[24], 8);
    // The write queue is what the header leaves of the work space: 0x1000 - 32 = 0xFE0 bytes, or
    // 4064. The limits in the Allocate test further down start from the same number.
    EXPECT_EQ(queue, 0x1000u - 32);
    EXPECT_EQ(header[20], 0xFE);
    const std::vector<std::uint8_t> rest = Bytes(kWorkSpaceOffset + 32, 0x1000 - 32);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ExpectSoundStore();

    // The next start finds it sound and writes nothing to it.
    Restart();
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EXPECT_FALSE(Logged("init workspace"));
    EXPECT_FALSE(Logged("Ftw: start to reclaim work space\r\n"));
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, AWorkSpaceOfHalfABlockInBlock65TakesBlocks0To65AsItsWorkingRegion) {
    NvFlashLayout layout;
    layout.WorkLength = 0x800;
    StartOn({layout});
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    // With a work space smaller than a block, the working region is as large as the spare area and
    // ends with the work space's block. The default spare area has 0x42 blocks, so the region
    // starts at 0x41 + 1 - 0x42 = 0, and the work space is block 0x41 counted from there. With a
    // spare area of one block the region would be block 0x41 alone.
    EXPECT_TRUE(Logged("Ftw: NumberOfWorkBlock - 0x42, FtwWorkBlockLba - 0x0\r\n")) << Output();
    EXPECT_TRUE(Logged("Ftw: WorkSpaceLbaInSpare - 0x41, WorkSpaceBaseInSpare - 0x0\r\n"));
    ExpectSoundStore(0x800);
}

TEST_F(SafeFlashWriterTest, AWorkingBlockRegionLargerThanTheSpareAreaIsRefused) {
    // Two whole blocks of work space with a spare area of one block: compaction would program past it.
    // Nothing is programmed there (FlashBlockService's erase of the fresh volume aside).
    NvFlashLayout layout;
    layout.WorkLength = 0x2000;
    // The two blocks of work space take 0x41 and 0x42, so the spare area has to move up to block
    // 0x43.
    layout.SpareBase = 0xFFC43000;
    layout.SpareLength = 0x1000;
    StartOn({layout});
    EXPECT_EQ(Stops.size(), 1u) << Output();
    EXPECT_TRUE(Logged("Ftw: The working block region does not fit the spare area\r\n")) << Output();
    EXPECT_FALSE(Installed());
    // The range checked, 0x41000 up to 0x43000, is exactly this layout's work space; kSpareOffset
    // serves only as a number here, as the spare area now starts behind the range.
    EXPECT_EQ(std::count_if(M->Flash().log().begin(), M->Flash().log().end(),
                            [](const ParallelFlash::WriteRecord& r) {
                                return r.Kind == ParallelFlash::WriteKind::Program &&
                                       r.Offset >= kWorkSpaceOffset && r.Offset < kSpareOffset + 0x1000;
                            }),
              0);
}

// With a count of 2^64 - 1, count x 40 is -40 modulo 2^64, which cancels the header's 40 bytes and
// makes the step to the next header 0. As the header is marked completed, nothing in it has to be
// kept, and compaction leaves the whole queue erased.
TEST_F(SafeFlashWriterTest, ACompletedHeaderWithAWriteCountOfAllOnesIsCompactedAway) {
    // 40 + count x 40 wraps to the header's own offset: the walk must not loop on it.
    ASSERT_NO_FATAL_FAILURE(PrepareWorkSpace(WriteHeader(0xF8, ~0ull, 0)));
    StartOn();
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EXPECT_TRUE(Stops.empty()) << Output();
    EXPECT_TRUE(Logged("Ftw: reclaim work space successfully\r\n")) << Output();
    const std::vector<std::uint8_t> rest = Bytes(kWorkSpaceOffset + 32, 0x1000 - 32);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, AnOpenHeaderRunningPastTheEndIsNotPreserved) {
    // An open header whose records would end far behind the work space.
    ASSERT_NO_FATAL_FAILURE(PrepareWorkSpace(WriteHeader(0xFC, 0x100000, 0x10)));
    StartOn();
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EXPECT_TRUE(Logged("Ftw: Init.. find first record not SpareCompleted, abort()\r\n")) << Output();
    EXPECT_TRUE(Logged("Ftw: reclaim work space successfully\r\n"));
    EXPECT_TRUE(Stops.empty()) << Output();
    const std::vector<std::uint8_t> rest = Bytes(kWorkSpaceOffset + 32, 0x1000 - 32);
    EXPECT_TRUE(std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, ARestartedRecordNeedingMoreThanTheSpareAreaIsAbortedUnwritten) {
    // One open record that reached the spare, targeting block 0 with 0x43000 bytes (the spare holds 0x42000).
    std::vector<std::uint8_t> journal = WriteHeader(0xFC, 1, 0);
    // The length comes from flash and cannot be taken on trust: 0x43000 bytes are 0x43 blocks, one
    // more than the spare area holds. State 0xFD marks the record as written to the spare but not
    // to its target, which is what makes start-up try to finish it.
    const std::vector<std::uint8_t> record = Record(0xFD, 0, 0, 0x43000, -0x42000);
    journal.insert(journal.end(), record.begin(), record.end());
    ASSERT_NO_FATAL_FAILURE(PrepareWorkSpace(journal));
    // The image is taken after the journal was planted and before the start under test, so any
    // difference in the variable store is that start's doing. Only the bytes below the work space
    // are compared, since the journal itself is expected to change.
    const std::vector<std::uint8_t> volume_before = ParallelFlashImage();
    StartOn();
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EXPECT_TRUE(Logged("Ftw: Restart last write - Aborted\r\n")) << Output();
    // Blocks 0 to 0x40 (the variable store) were not touched; the sequence is closed.
    const std::vector<std::uint8_t> store = Bytes(0, 0x41000);
    EXPECT_TRUE(std::equal(store.begin(), store.end(), volume_before.begin()));
    // The abort must close the header. If it stayed open, each later start would meet the same
    // record again.
    EXPECT_EQ(Bytes(kWorkSpaceOffset + 32, 1)[0], 0xF8);
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, AWriteInSmmReachesTheTargetAndClosesItsSequence) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    // Each byte has a different value, so data that lands shifted or in the wrong order does not
    // compare equal. No Allocate comes first: Write() reserves a sequence of one write by itself.
    std::vector<std::uint8_t> data(0x20);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i + 1);
    }
    const EFI_HANDLE flash = FlashHandle();
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 0x10, 0x100, data.size(), nullptr, flash, data.data());
              }),
              EFI_SUCCESS)
        << Output();
    EXPECT_EQ(Bytes(0x10100, data.size()), data);
    EXPECT_EQ(Bytes(kWorkSpaceOffset + 32, 1)[0], 0xF8); // the one-write sequence is completed
    EXPECT_EQ(Bytes(kWorkSpaceOffset + 72, 1)[0], 0xF9); // its record: spare and target written
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, AWritePastTheDevicesLastBlockIsRefusedBeforeAnythingIsProgrammed) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    M->Flash().clear_log();
    // The default device has 0x42 blocks below the spare area and 0x42 in it, 132 together, so
    // block 131 is the last. The data needs two blocks, far fewer than the spare area holds; the
    // refusal therefore comes from the end of the device.
    std::vector<std::uint8_t> data(0x2000, 0x5A); // blocks 131 and 132 of a device of 132 blocks
    const EFI_HANDLE flash = FlashHandle();
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 131, 0, data.size(), nullptr, flash, data.data());
              }),
              EFI_BAD_BUFFER_SIZE);
    // Only the one-write sequence's header was reserved; no record, no spare, no target.
    const std::vector<std::uint8_t> record = Bytes(kWorkSpaceOffset + 72, 40);
    EXPECT_TRUE(std::all_of(record.begin(), record.end(), [](std::uint8_t b) { return b == 0xFF; }));
    // Only erases are counted, because reserving the header is itself a program command. A write
    // that went on to the spare area or the target would have to erase there first.
    EXPECT_EQ(std::count_if(M->Flash().log().begin(), M->Flash().log().end(),
                            [](const ParallelFlash::WriteRecord& r) {
                                return r.Kind == ParallelFlash::WriteKind::Erase;
                            }),
              0);
    // The refused write leaves its reserved sequence open, and the next start has to cope with
    // that without an assertion.
    Restart();
    EXPECT_TRUE(Stops.empty()) << Output();
}

// A sequence of no writes has no room for a record: the bytes at +72 are where the next write
// header would begin. A record programmed there would be read as a header by the next walk, so the
// write must be denied and the bytes stay erased.
TEST_F(SafeFlashWriterTest, ASequenceOfNoWritesTakesNoRecord) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EFI_GUID caller = kSmmFtwProtocolGuid;
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->Allocate(ftw, &caller, 0, 0); }), EFI_SUCCESS);
    std::vector<std::uint8_t> data(8, 1);
    const EFI_HANDLE flash = FlashHandle();
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 0x10, 0, data.size(), nullptr, flash, data.data());
              }),
              EFI_ACCESS_DENIED);
    const std::vector<std::uint8_t> behind = Bytes(kWorkSpaceOffset + 72, 40);
    EXPECT_TRUE(std::all_of(behind.begin(), behind.end(), [](std::uint8_t b) { return b == 0xFF; }));
}

TEST_F(SafeFlashWriterTest, TheHandlerServesUntilEndOfDxeAndRefusesEverythingAfter) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    std::uint8_t* max = Message(16 + 8, 1);
    EXPECT_EQ(Send(max), EFI_SUCCESS);
    UINT64 block = 0;
    std::memcpy(&block, max + 16, 8);
    // The largest block is the size of the default spare area, 0x42 blocks of 0x1000 bytes, since
    // a write has to fit there before it reaches its target.
    EXPECT_EQ(block, 0x42000u);
    EXPECT_EQ(Send(Message(16, 7)), EFI_UNSUPPORTED);
    M->Smm().SignalEndOfDxe();
    M->Machine().Smi();
    EXPECT_EQ(Send(Message(16 + 8, 1)), EFI_ACCESS_DENIED);
    // The same unknown function was EFI_UNSUPPORTED before End of DXE. That it is now
    // EFI_ACCESS_DENIED shows that the phase is checked before the function code is looked at.
    EXPECT_EQ(Send(Message(16, 7)), EFI_ACCESS_DENIED);
    EXPECT_TRUE(
        Logged("SmmFtwHandler: Not safe to do the operation: 1 after End Of Dxe, so access denied!\r\n"));
    // SMM clients are not affected.
    UINTN size = 0;
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->GetMaxBlockSize(ftw, &size); }), EFI_SUCCESS);
}

TEST_F(SafeFlashWriterTest, ARequestTooShortForItsFunctionIsDeniedNotLeftAsTheCallerWroteIt) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    // Function 1 returns an 8-byte size, and a message of 16 bytes ends before it. The denial must
    // still be written to the status field, which would otherwise keep the fill bytes from
    // Message().
    EXPECT_EQ(Send(Message(16, 1)), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("GetMaxBlockSize: SMM communication buffer size invalid!\r\n"));
}

TEST_F(SafeFlashWriterTest, AWriteWhosePayloadExceedsItsBufferByOneByteIsDenied) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    std::uint8_t* m = WriteMessage(0x10, 0, std::vector<std::uint8_t>(8, 7));
    // The buffer was sized for 8 data bytes, 16 + 48 + 8 = 72 in all, and a length of 9 would need
    // 73. One byte is the smallest excess, so an off-by-one in the size check shows here.
    const UINT64 length = 9;
    std::memcpy(m + 56, &length, 8);
    EXPECT_EQ(Send(m), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("Write: Data size exceed communication buffer size limit!\r\n"));
}

TEST_F(SafeFlashWriterTest, APayloadWithLessPrivateDataThanTheSequenceIsDeniedUnprogrammed) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EFI_GUID caller = kSmmFtwProtocolGuid;
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->Allocate(ftw, &caller, 0x100, 1); }),
              EFI_SUCCESS);
    // The open sequence was allocated with 0x100 private bytes, but the message brings 4. A
    // service that took the sequence's size would read 252 bytes more than the caller supplied.
    std::uint8_t* m = WriteMessage(0x10, 0, std::vector<std::uint8_t>(8, 7), 4);
    // The log is cleared after the Allocate, whose header is programmed too. From here on a single
    // program or erase command means that the request was not refused in time.
    M->Flash().clear_log();
    EXPECT_EQ(Send(m), EFI_ACCESS_DENIED);
    EXPECT_EQ(std::count_if(M->Flash().log().begin(), M->Flash().log().end(),
                            [](const ParallelFlash::WriteRecord& r) {
                                return r.Kind == ParallelFlash::WriteKind::Program ||
                                       r.Kind == ParallelFlash::WriteKind::Erase;
                            }),
              0);
}

TEST_F(SafeFlashWriterTest, ALengthEnlargedAfterTheCheckIsNotSeenByTheService) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    const std::vector<std::uint8_t> before = Bytes(0x10000, 0x1000);
    std::uint8_t* m = WriteMessage(0x10, 0, std::vector<std::uint8_t>(16, 0x3C));
    // The hook stands for a caller that changes its buffer while the handler is at work, so the
    // service has to use the length it checked and not read the field again. It is set after
    // WriteMessage(), which looks up the flash handle itself.
    M->Smm().SetLocateHandleHook([m] {
        const UINT64 larger = 0x800;
        std::memcpy(m + 56, &larger, 8);
    });
    EXPECT_EQ(Send(m), EFI_SUCCESS) << Output();
    UINT64 seen = 0;
    std::memcpy(&seen, m + 56, 8);
    // Without this check the test would also pass if the length had never changed, and would then
    // prove nothing.
    EXPECT_EQ(seen, 0x800u) << "the hook did not run";
    EXPECT_EQ(Bytes(0x10000, 16), std::vector<std::uint8_t>(16, 0x3C));
    const std::vector<std::uint8_t> after = Bytes(0x10010, 0x1000 - 16);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), before.begin() + 16));
}

TEST_F(SafeFlashWriterTest, AnInterruptedSecondRecordIsReportedAndFinishedThroughTheCommunicationBuffer) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EFI_GUID caller = kSmmFtwProtocolGuid;
    // The caller's GUID is made different from the protocol's, so the later comparison cannot
    // succeed by finding the protocol GUID in the buffer.
    caller.Data1 = 0x11223344;
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->Allocate(ftw, &caller, 8, 2); }), EFI_SUCCESS);
    const EFI_HANDLE flash = FlashHandle();
    std::uint64_t first_private = 0x0101010101010101ull, second_private = 0x0202020202020202ull;
    const std::vector<std::uint8_t> first(0x10, 0xA1), second(0x18, 0xB2);
    // The first record reaches its target; the erase of the second's target fails, leaving its new
    // contents in the spare area, journalled.
    std::uint64_t before = M->Flash().commands();
    M->Flash().clear_log();
    ASSERT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 0x20, 0x40, first.size(), &first_private, flash,
                                    const_cast<std::uint8_t*>(first.data()));
              }),
              EFI_SUCCESS)
        << Output();
    std::uint64_t target_erase = 0;
    for (const ParallelFlash::WriteRecord& r : M->Flash().log()) {
        if (r.Kind == ParallelFlash::WriteKind::Erase && r.Offset == 0x20000) {
            target_erase = r.Command - before;
        }
    }
    // A distance of 0 means that no erase of block 0x20 was logged, and there would be no command
    // to fail.
    ASSERT_NE(target_erase, 0u);
    M->Flash().fail_command(M->Flash().commands() + target_erase);
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 0x21, 0x80, second.size(), &second_private, flash,
                                    const_cast<std::uint8_t*>(second.data()));
              }),
              EFI_ABORTED);
    // The target still reads as erased: the new contents exist only in the spare area, so the
    // later Restart has to get them from there.
    EXPECT_EQ(Bytes(0x21080, second.size()), std::vector<std::uint8_t>(second.size(), 0xFF));

    // GetLastWrite with too little room for the private data: the size it needs and the other fields.
    std::uint8_t* small = Message(16 + 49 + 4, 6);
    const UINT64 four = 4;
    std::memcpy(small + 16 + 40, &four, 8);
    EXPECT_EQ(Send(small), EFI_BUFFER_TOO_SMALL);
    UINT64 needed = 0, lba = 0, offset = 0, length = 0;
    std::memcpy(&needed, small + 16 + 40, 8);
    std::memcpy(&lba, small + 16 + 16, 8);
    EXPECT_EQ(needed, 8u);
    EXPECT_EQ(lba, 0x21u);
    // With room: the second record, not complete, with its caller and private data.
    std::uint8_t* last = Message(16 + 49 + 8, 6);
    const UINT64 eight = 8;
    std::memcpy(last + 16 + 40, &eight, 8);
    EXPECT_EQ(Send(last), EFI_SUCCESS) << Output();
    EFI_GUID reported{};
    std::memcpy(&reported, last + 16, 16);
    std::memcpy(&lba, last + 16 + 16, 8);
    std::memcpy(&offset, last + 16 + 24, 8);
    std::memcpy(&length, last + 16 + 32, 8);
    std::uint64_t reported_private = 0;
    // The private data starts at the odd offset 49, behind the one-byte flag, so it is copied out
    // instead of being read through a pointer.
    std::memcpy(&reported_private, last + 16 + 49, 8);
    EXPECT_EQ(std::memcmp(&reported, &caller, 16), 0);
    EXPECT_EQ(lba, 0x21u);
    EXPECT_EQ(offset, 0x80u);
    EXPECT_EQ(length, second.size());
    EXPECT_EQ(last[16 + 48], 0); // not complete
    EXPECT_EQ(reported_private, second_private);

    // Restart through the buffer (the device by base and attributes) finishes it and closes the sequence.
    std::uint8_t* write = WriteMessage(0, 0, {});
    std::uint8_t* restart = Message(16 + 16, 4);
    std::memcpy(restart + 16, write + 40, 16); // base, attributes
    std::memset(restart + 16 + 12, 0x5A, 4);   // the upper half of the attributes' slot is not read
    EXPECT_EQ(Send(restart), EFI_SUCCESS) << Output();
    EXPECT_EQ(Bytes(0x21080, second.size()), second);
    EXPECT_EQ(Bytes(0x20040, first.size()), first);
    EXPECT_EQ(Bytes(kWorkSpaceOffset + 32, 1)[0], 0xF8);
    // Nothing is pending any more.
    std::uint8_t* none = Message(16 + 49 + 8, 6);
    std::memcpy(none + 16 + 40, &eight, 8);
    EXPECT_EQ(Send(none), EFI_NOT_FOUND);
    // Message() zeroed the flag, so a 1 here was written by the handler: with nothing pending, the
    // last write is reported as complete.
    EXPECT_EQ(none[16 + 48], 1);
    // A device named by base and attributes that match nothing is not found.
    restart = Message(16 + 16, 4);
    std::memcpy(restart + 16, write + 40, 16);
    // One changed attribute bit is enough, although the base still matches: the device is accepted
    // only when both agree.
    restart[16 + 8] ^= 1;
    EXPECT_EQ(Send(restart), EFI_ABORTED);
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, TheFunctionOfASixteenByteBufferDecidesWhatHappens) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EFI_GUID caller = kSmmFtwProtocolGuid;
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->Allocate(ftw, &caller, 0, 1); }), EFI_SUCCESS);
    // Abort needs no payload and closes the open sequence.
    EXPECT_EQ(Send(Message(16, 5)), EFI_SUCCESS);
    EXPECT_EQ(Bytes(kWorkSpaceOffset + 32, 1)[0], 0xF8);
    EXPECT_EQ(Send(Message(16, 5)), EFI_NOT_FOUND);
    // Allocate of exactly the write queue succeeds (compacting first); one byte more is too small.
    const UINT64 queue = 0x1000 - 32;
    std::uint8_t* fits = Message(16 + 32, 2);
    // A sequence of one write takes 40 bytes of header, 40 of record and its private data. With
    // 4064 - 80 = 3984 private bytes that is exactly the queue of 4064, and with 3985 it is one
    // byte more. The closed header left by the first sequence still takes up room, so the exact
    // fit needs the compaction.
    const UINT64 private_fit = queue - 80, one = 1;
    std::memcpy(fits + 16 + 16, &private_fit, 8);
    std::memcpy(fits + 16 + 24, &one, 8);
    EXPECT_EQ(Send(fits), EFI_SUCCESS) << Output();
    EXPECT_TRUE(Logged("Ftw: reclaim work space successfully\r\n"));
    // The sequence has to be closed before the next request. An Allocate while one is open is
    // denied for that reason, and the size limit would not be tested.
    EXPECT_EQ(Send(Message(16, 5)), EFI_SUCCESS);
    std::uint8_t* over = Message(16 + 32, 2);
    const UINT64 private_over = queue - 79;
    std::memcpy(over + 16 + 16, &private_over, 8);
    std::memcpy(over + 16 + 24, &one, 8);
    EXPECT_EQ(Send(over), EFI_BUFFER_TOO_SMALL);
    ExpectSoundStore();
}

TEST_F(SafeFlashWriterTest, AWorkSpaceSmallerThanABlockMustNotCrossItsEnd) {
    struct Case {
        std::uint64_t base, length;
        bool accepted;
    };
    // Ending exactly at the block end is accepted; one byte more crosses into the next block.
    for (const Case& c : {Case{0xFFC41800, 0x800, true}, Case{0xFFC41800, 0x801, false}}) {
        SCOPED_TRACE(c.length);
        // The cases share one file, so without this the second would start on the work space the
        // first one made.
        std::filesystem::remove(File.path());
        NvFlashLayout layout;
        layout.WorkBase = c.base;
        layout.WorkLength = c.length;
        layout.SpareLength = 0x1000; // one block: the working block region is the work space's block
        StartOn({layout});
        EXPECT_EQ(Installed(), c.accepted) << Output();
        EXPECT_EQ(Stops.empty(), c.accepted) << Output();
        if (c.accepted) {
            EXPECT_TRUE(
                Logged("Ftw: FtwWorkSpaceLba - 0x41, WorkBlockSize  - 0x1000, FtwWorkSpaceBase - 0x800\r\n"));
            EXPECT_TRUE(Logged("Ftw: NumberOfWorkBlock - 0x1, FtwWorkBlockLba - 0x41\r\n")) << Output();
            EXPECT_TRUE(Logged("Ftw: WorkSpaceLbaInSpare - 0x0, WorkSpaceBaseInSpare - 0x800\r\n"));
        } else {
            EXPECT_TRUE(
                Logged("Ftw: The work space range should not span blocks when work space size is less "
                       "than one block size\r\n"))
                << Output();
        }
        Shutdown();
    }
}

TEST_F(SafeFlashWriterTest, StartUpFinishesOrDropsWhatTheJournalShows) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> journal;
        const char* logged;
        std::uint8_t header_after;
    };
    // The record targets block 0x10, so its relative offset is 0x10000 - 0x42000 = -0x32000. The
    // two state bytes alone make the difference between the first two cases: 0xF9 has both written
    // marks, 0xFF is a record not begun.
    auto with_record = [](std::uint8_t header_state, std::uint8_t record_state) {
        std::vector<std::uint8_t> journal = WriteHeader(header_state, 1, 0);
        const std::vector<std::uint8_t> record = Record(record_state, 0x10, 0, 0x10, 0x10000 - 0x42000);
        journal.insert(journal.end(), record.begin(), record.end());
        return journal;
    };
    const std::vector<Case> cases = {
        {"last record written, header open", with_record(0xFC, 0xF9),
         "Ftw: Init.. find last record completed but header not, abort()\r\n", 0xF8},
        {"first record not in the spare", with_record(0xFC, 0xFF),
         "Ftw: Init.. find first record not SpareCompleted, abort()\r\n", 0xF8},
        {"bytes behind the last header",
         [] {
             std::vector<std::uint8_t> journal(80, 0xFF);
             // The first header's 40 bytes stay erased, so the walk takes them for the end of the
             // journal. Only the last byte of the following 40 is programmed, which shows that
             // start-up looks at everything behind the end: the next header could not be
             // programmed over used cells, so the work space is compacted.
             journal[79] = 0x00;
             return journal;
         }(),
         "Ftw: start to reclaim work space\r\n", 0xFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // PrepareWorkSpace() begins with a start of its own, which would otherwise read the
        // previous case's journal.
        std::filesystem::remove(File.path());
        ASSERT_NO_FATAL_FAILURE(PrepareWorkSpace(c.journal));
        StartOn();
        EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        EXPECT_TRUE(Stops.empty()) << Output();
        EXPECT_TRUE(Logged(c.logged)) << Output();
        // The value tells the two ways apart: 0xF8 is the header closed in place, 0xFF an erased
        // queue after compaction.
        EXPECT_EQ(Bytes(kWorkSpaceOffset + 32, 1)[0], c.header_after);
        ExpectSoundStore();
        Shutdown();
    }
}

TEST_F(SafeFlashWriterTest, AnInterruptedCompactionIsFinishedFromTheSpareCopy) {
    // The spare holds the new working block (valid), the work space was already made invalid: the next
    // start copies the spare back.
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    Shutdown();
    std::vector<std::uint8_t> image = ParallelFlashImage();
    // In the default layout the working region is block 0x41 alone and the work space lies at the
    // start of its copy, so one block copied to the start of the spare area is a complete image.
    // The copy is made before the state byte is changed, which leaves the spare's header valid.
    std::memcpy(image.data() + kSpareOffset, image.data() + kWorkSpaceOffset, 0x1000);
    image[kWorkSpaceOffset + 20] = 0xFC;
    WriteImage(image);
    StartOn();
    EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    EXPECT_TRUE(Logged("Ftw: Restart working block update in InitFtwProtocol() - Success\r\n")) << Output();
    EXPECT_EQ(Bytes(kWorkSpaceOffset + 20, 1)[0], 0xFE);
    // The spare area keeps its copy until the next write uses it: UEFIExtract sees both, the work space's
    // valid.
    const auto entries = services_tests::Extract(M->Flash().variable_volume());
    const auto stores = services_tests::FindEntries(entries, "FTW store");
    // One or two stores are acceptable here, so ExpectSoundStore(), which wants exactly one,
    // cannot be used. The first one found has to be the work space.
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores[0]->Base, kWorkSpaceOffset);
    EXPECT_EQ(stores[0]->State, 0xFEu);
    EXPECT_EQ(stores[0]->HeaderCrc32.find("invalid"), std::string::npos) << stores[0]->HeaderCrc32;
}

TEST_F(SafeFlashWriterTest, ABlockDeviceInstalledLaterChangesNothingOnceTheProtocolIsInstalled) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    const std::string before = Output();
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* fvb = nullptr;
    ASSERT_EQ(M->Smm().HandleProtocol(FlashHandle(), gEfiSmmFirmwareVolumeBlockProtocolGuid,
                                      reinterpret_cast<void**>(&fvb)),
              EFI_SUCCESS);
    // A null handle asks for a new one, so the same block interface appears on a second device. A
    // start-up sequence that ran again would log its layout, which is why unchanged output is the
    // proof that nothing happened.
    EFI_HANDLE second = nullptr;
    ASSERT_EQ(M->Smm().InstallProtocol(&second, gEfiSmmFirmwareVolumeBlockProtocolGuid, fvb), EFI_SUCCESS);
    EXPECT_EQ(Output(), before);
}

TEST_F(SafeFlashWriterTest, WritesTakeTheBlocksTheirDataNeeds) {
    StartOn();
    ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
    const EFI_HANDLE flash = FlashHandle();
    // Data ending exactly at a block end takes that block only.
    std::vector<std::uint8_t> data(0x100, 0x6B);
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 0x10, 0xF00, data.size(), nullptr, flash, data.data());
              }),
              EFI_SUCCESS);
    EXPECT_TRUE(Logged("Ftw: Write(), BlockSize - 0x1000, NumberOfWriteBlock - 0x1\r\n")) << Output();
    // More blocks than the spare area holds (0x42000 bytes) is refused before its record is programmed.
    EFI_GUID caller = kSmmFtwProtocolGuid;
    // The sequence is reserved explicitly so that its header is programmed before the log is
    // cleared. The refused write must then leave the log empty, without the header that an
    // implicit reservation would add. The second Allocate shows on the way that only one sequence
    // can be open.
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->Allocate(ftw, &caller, 0, 1); }), EFI_SUCCESS);
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) { return ftw->Allocate(ftw, &caller, 0, 1); }),
              EFI_ACCESS_DENIED);
    M->Flash().clear_log();
    // 0x42001 bytes need 0x43 blocks. The device has 132, so the write would fit there, and it is
    // the spare area's 0x42 that refuses it.
    std::vector<std::uint8_t> large(0x42001, 0x6C);
    EXPECT_EQ(InSmmCall([&](FtwProtocol* ftw) {
                  return ftw->Write(ftw, 0, 0, large.size(), nullptr, flash, large.data());
              }),
              EFI_BAD_BUFFER_SIZE);
    EXPECT_TRUE(M->Flash().log().empty());
}

TEST_F(SafeFlashWriterTest, AHeaderDifferingInAnyByteIsRebuiltWhenTheSpareHasNoCopy) {
    // A reserved byte and the CRC: the signature still matches, so the journal is walked, but the header
    // is not the reference one.
    for (const std::uint64_t byte : {21u, 16u}) {
        SCOPED_TRACE(byte);
        // Starting from erased flash matters here: the spare area then holds no copy of the work
        // space to restore from, which leaves a new header as the only way out.
        std::filesystem::remove(File.path());
        StartOn();
        ASSERT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        Shutdown();
        std::vector<std::uint8_t> image = ParallelFlashImage();
        image[kWorkSpaceOffset + byte] ^= 0x01;
        WriteImage(image);
        StartOn();
        EXPECT_EQ(Loaded["SafeFlashWriter"], EFI_SUCCESS) << Output();
        EXPECT_TRUE(Logged("Ftw: Work block header check mismatch\r\n")) << Output();
        EXPECT_TRUE(Logged("Ftw: Both working and spare blocks are invalid, init workspace\r\n")) << Output();
        EXPECT_TRUE(Stops.empty()) << Output();
        ExpectSoundStore();
        Shutdown();
    }
}

} // namespace

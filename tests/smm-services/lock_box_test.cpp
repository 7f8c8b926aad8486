// SealedBoxService through DXE's SMM communication: the five commands and their edge cases, the lock at
// ready-to-lock, S3-only boxes on the S3 road, the context a reader in SMRAM walks, a second driver sharing
// the queue, and the buffer validation of every address range a request names.
#include <cstring>
#include <unistd.h>

#include <filesystem>

#include "Guid/MemoryAttributesTable.h"
#include "Guid/SealedBox.h"
#include "Protocol/SmmCommunication.h"
#include "guest_memory.h"
#include "services_fixture.h"

namespace {

using services_tests::ServicesFixture;

// The two GUIDs name separate boxes. The first one's bytes also show the printed form the driver
// logs: the two leading bytes of the last field become their own group, giving
// 11111111-2222-3333-4444-555555555555.
constexpr EFI_GUID kBoxA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
constexpr EFI_GUID kBoxB = {0xAAAAAAAA, 0xBBBB, 0xCCCC, {0xDD, 0xDD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}};
// Status left in an answered request whose command was not carried out, such as an unknown command
// number or a record that is too short. It differs from EFI_SUCCESS and from the error codes
// expected elsewhere in these tests.
constexpr UINT64 kAllOnes = ~0ull;

// Starts a machine with SealedBoxService alone and drives it by messages placed in guest memory.
// Message() builds a zeroed record behind a communicate header, the wrappers such as Save() and
// Restore() fill it in, and Send() delivers it and hands back the status the driver wrote into the
// record. Messages and data buffers share one runtime-data arena, reserved in SetUp(), so they
// stay usable after ready-to-lock. A test that expects no answer at all has to call Communicate()
// itself, because Send() expects the command field to be marked done.
class LockBoxTest : public ServicesFixture {
protected:
    void SetUp() override {
        simvm::smm::SmmServicesOptions options;
        options.Flash = false;
        Start(options, {"SealedBoxService"});
        ASSERT_EQ(Loaded["SealedBoxService"], EFI_SUCCESS) << Output();
        // Runtime data set aside before End of DXE, as a driver outside SMM keeps its buffers: the map
        // captured then names it a communication region.
        void* arena = nullptr;
        ASSERT_EQ(M->Dxe().AllocatePool(EfiRuntimeServicesData, kArenaSize, &arena), EFI_SUCCESS);
        Arena = static_cast<std::uint8_t*>(arena);
    }

    // Guest memory of the given type: runtime data from the arena, the others from the DXE core.
    std::uint8_t* Memory(EFI_MEMORY_TYPE type, UINTN size) {
        void* buffer = nullptr;
        if (type == EfiRuntimeServicesData) {
            // Nothing is ever given back to the arena, so the messages and buffers of one test add
            // up. A request that would run past its end fails the test here.
            EXPECT_LE(Used + size, kArenaSize);
            buffer = Arena + Used;
            // Sizes are rounded up to 16 so that the next buffer starts at a multiple of 16 from
            // the arena base: 5 bytes take 16, 0x1002 bytes take 0x1010.
            Used += (size + 15) & ~UINTN{15};
        } else {
            EXPECT_EQ(M->Dxe().AllocatePool(type, size, &buffer), EFI_SUCCESS);
        }
        // Tests rely on the zeros: fields a wrapper does not set are 0, and bytes seen later in a
        // restore buffer must have come from the driver.
        std::memset(buffer, 0, size);
        return static_cast<std::uint8_t*>(buffer);
    }
    // Budget for one test's runtime data, messages included, since every request takes a new
    // message.
    static constexpr UINTN kArenaSize = 0x20000;
    std::uint8_t* Arena = nullptr;
    // Offset of the next free byte in the arena, kept at a multiple of 16.
    UINTN Used = 0;
    // A communication buffer for the lock box with a message of Size bytes.
    template <typename T> T* Message(UINTN size = sizeof(T), EFI_MEMORY_TYPE type = EfiRuntimeServicesData) {
        // The 8 spare bytes keep whole-record field writes inside the allocation when a test
        // shortens the message. A parameter header cut to 15 bytes still has its 16-byte record
        // written in full.
        auto* header = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER*>(
            Memory(type, SMM_COMMUNICATE_HEADER_SIZE + size + 8));
        header->HeaderGuid = gSealedBoxCommunicationGuid;
        // The length the driver is told, which may be less than sizeof(T). That is how truncated
        // requests are made.
        header->MessageLength = size;
        return reinterpret_cast<T*>(header->Data);
    }
    // Reverses the step Message() makes from header to data, so it is valid only for a pointer to
    // the start of a message that has a communicate header directly in front of it.
    static EFI_SMM_COMMUNICATE_HEADER* HeaderOf(void* message) {
        return reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER*>(static_cast<std::uint8_t*>(message) -
                                                             SMM_COMMUNICATE_HEADER_SIZE);
    }
    // Every record starts with the parameter header.
    template <typename T> UINT64 Send(T* message, UINT32 command) {
        auto* header = reinterpret_cast<LockBoxParameterHeader*>(message);
        header->Command = command;
        // Gives the size of the whole record even when the message was cut short. A 47-byte SAVE
        // still says 48 here, so only MessageLength reveals the missing byte.
        header->DataLength = sizeof(T);
        EXPECT_EQ(M->Communicate(HeaderOf(message)), EFI_SUCCESS);
        // The driver overwrites the command with all ones once it has answered, even when it
        // rejects the command. Without this check, a zero ReturnStatus in an ignored message would
        // read as success.
        EXPECT_EQ(header->Command, 0xFFFFFFFFu);
        return header->ReturnStatus;
    }
    // The address goes into the request unchecked, so tests can also pass ranges that overlap
    // SMRAM or lie beyond the address limit.
    UINT64 Save(const EFI_GUID& guid, const void* data, UINT64 length) {
        auto* save = Message<LockBoxParameterSave>();
        save->Guid = guid;
        save->Buffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data);
        save->Length = length;
        return Send(save, LOCK_BOX_COMMAND_SAVE);
    }
    // The offset counts from the start of the box, while data points to the first new byte, not to
    // a full image of the box.
    UINT64 Update(const EFI_GUID& guid, UINT64 offset, const void* data, UINT64 length) {
        auto* update = Message<LockBoxParameterUpdate>();
        update->Guid = guid;
        update->Offset = offset;
        update->Buffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data);
        update->Length = length;
        return Send(update, LOCK_BOX_COMMAND_UPDATE);
    }
    // The length goes both ways: the caller gives the room in its buffer and gets back what the
    // driver left in the record, whatever the status. With 4 given for a 5-byte box, the call
    // fails and the length becomes 5. A null buffer with length 0 asks for a restore to the
    // address the box was saved from.
    UINT64 Restore(const EFI_GUID& guid, void* data, UINT64* length) {
        auto* restore = Message<LockBoxParameterRestore>();
        restore->Guid = guid;
        restore->Buffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(data);
        restore->Length = *length;
        const UINT64 status = Send(restore, LOCK_BOX_COMMAND_RESTORE);
        *length = restore->Length;
        return status;
    }
    // The bits are passed on as given, so that tests can try combinations and bits the driver must
    // refuse.
    UINT64 SetAttributes(const EFI_GUID& guid, UINT64 attributes) {
        auto* set = Message<LockBoxParameterSetAttributes>();
        set->Guid = guid;
        set->Attributes = attributes;
        return Send(set, LOCK_BOX_COMMAND_SET_ATTRIBUTES);
    }
    // Requests carry addresses, so the bytes have to sit in guest memory and not on the test's
    // stack. The result can also serve as the origin of an in-place restore.
    std::uint8_t* Data(std::initializer_list<int> bytes) {
        std::uint8_t* data = Memory(EfiRuntimeServicesData, bytes.size());
        std::size_t i = 0;
        for (int b : bytes) {
            data[i++] = static_cast<std::uint8_t>(b);
        }
        return data;
    }
    // End of DXE has to be signalled before ready-to-lock. When it is left out, as in the last
    // test, even runtime data is refused as a buffer afterwards.
    void ReadyToLock() {
        M->Smm().SignalEndOfDxe();
        M->Smm().SignalReadyToLock();
        M->Machine().Smi();
    }
};

TEST_F(LockBoxTest, SavedDataComesBackAndASecondSaveOfTheGuidChangesNothing) {
    const std::uint8_t* data = Data({1, 2, 3, 4, 5});
    EXPECT_EQ(Save(kBoxA, data, 5), EFI_SUCCESS);
    EXPECT_TRUE(Logged("LockBoxGuid - 11111111-2222-3333-4444-555555555555, SmramBuffer - 0x")) << Output();
    // The second save differs in both content and length, so the restore below, which yields five
    // original bytes, shows that neither was replaced.
    EXPECT_EQ(Save(kBoxA, Data({9, 9, 9}), 3), EFI_ALREADY_STARTED);
    std::uint8_t* back = Memory(EfiRuntimeServicesData, 8);
    UINT64 length = 8;
    // The buffer may be larger than the box: 8 is offered and 5 is reported back.
    EXPECT_EQ(Restore(kBoxA, back, &length), EFI_SUCCESS);
    EXPECT_EQ(length, 5u);
    EXPECT_EQ(std::memcmp(back, data, 5), 0);
    // One byte too small: the needed length comes back.
    length = 4;
    EXPECT_EQ(Restore(kBoxA, back, &length), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 5u);
    length = 8;
    EXPECT_EQ(Restore(kBoxB, back, &length), EFI_NOT_FOUND);
    EXPECT_TRUE(Logged("SealedBoxServiceSmmLib SaveLockBox - Exit (Already started)\r\n"));
}

TEST_F(LockBoxTest, UpdatesStayInsideTheBoxUnlessItIsS3Only) {
    EXPECT_EQ(Save(kBoxA, Data({1, 2, 3, 4}), 4), EFI_SUCCESS);
    // Offset 2 plus 2 bytes ends at 4, exactly the end of the box, so this fits.
    EXPECT_EQ(Update(kBoxA, 2, Data({7, 8}), 2), EFI_SUCCESS);
    // Offset 3 plus 2 bytes ends at 5, one past a 4-byte box without the S3-only attribute.
    EXPECT_EQ(Update(kBoxA, 3, Data({7, 8}), 2), EFI_BUFFER_TOO_SMALL);
    // The sum of offset and length wraps around to 1, which would look like a range inside the
    // box. It must be refused as invalid before any size comparison.
    EXPECT_EQ(Update(kBoxA, ~0ull, Data({7}), 2), EFI_INVALID_PARAMETER);
    // An S3-only box grows, past its pages too, with zeros in the gap.
    EXPECT_EQ(SetAttributes(kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_SUCCESS);
    // The box grows from 4 to 0x1002 bytes. That no longer fits in one 0x1000-byte page, so the
    // driver has to allocate a new buffer and carry the old bytes over.
    EXPECT_EQ(Update(kBoxA, 0x1001, Data({0x55}), 1), EFI_SUCCESS);
    EXPECT_TRUE(Logged("SealedBoxServiceSmmLib UpdateLockBox - Origin LockBox too small, enlarge.\r\n"));
    EXPECT_TRUE(Logged("SealedBoxServiceSmmLib UpdateLockBox - Allocate new buffer to enlarge.\r\n"));
    std::uint8_t* back = Memory(EfiRuntimeServicesData, 0x1002);
    UINT64 length = 0x1002;
    EXPECT_EQ(Restore(kBoxA, back, &length), EFI_SUCCESS);
    EXPECT_EQ(length, 0x1002u);
    // The first four bytes are the saved 1 and 2 followed by the updated 7 and 8; the two zeros
    // are the start of the gap.
    const std::uint8_t head[] = {1, 2, 7, 8, 0, 0};
    EXPECT_EQ(std::memcmp(back, head, sizeof(head)), 0);
    EXPECT_EQ(back[0x1000], 0);
    EXPECT_EQ(back[0x1001], 0x55);
}

TEST_F(LockBoxTest, InPlaceRestoreNeedsItsAttributeAndAttributesExcludeEachOther) {
    std::uint8_t* origin = Data({0xA, 0xB, 0xC});
    EXPECT_EQ(Save(kBoxA, origin, 3), EFI_SUCCESS);
    UINT64 none = 0;
    // The box exists, but nobody has allowed it to be written back to its origin, so the request
    // is refused.
    EXPECT_EQ(Restore(kBoxA, nullptr, &none), EFI_WRITE_PROTECTED);
    // 3 is the in-place bit (1) and the S3-only bit (2) together; the next call tries 4, which is
    // neither.
    EXPECT_EQ(SetAttributes(kBoxA, 3), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("  can not be set together\r\n"));
    EXPECT_EQ(SetAttributes(kBoxA, 4), EFI_INVALID_PARAMETER);
    EXPECT_EQ(SetAttributes(kBoxB, 1), EFI_NOT_FOUND);
    EXPECT_EQ(SetAttributes(kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_SUCCESS);
    // The exclusion also holds across calls: the box already carries 1, so asking for 2 alone is
    // refused. The log line shows the old value and then the requested one.
    EXPECT_EQ(SetAttributes(kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(Logged("SealedBoxServiceSmmLib SetLockBoxAttributes 0x1 0x2 - Exit (Invalid Parameter)\r\n"))
        << Output();
    // Wiping the origin first makes the check below prove that the restore wrote there.
    std::memset(origin, 0, 3);
    EXPECT_EQ(Restore(kBoxA, nullptr, &none), EFI_SUCCESS);
    EXPECT_EQ(origin[2], 0xC);
    // Restore-all puts back every in-place box.
    std::memset(origin, 0, 3);
    // Restore-all needs no GUID, so the bare parameter header is the entire request.
    EXPECT_EQ(Send(Message<LockBoxParameterHeader>(), LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE), EFI_SUCCESS);
    EXPECT_EQ(origin[0], 0xA);
}

TEST_F(LockBoxTest, MalformedRequestsLeaveTheStatusAtAllOnesOrAreNotTouched) {
    // An unknown command: all ones, the command field marked done.
    EXPECT_EQ(Send(Message<LockBoxParameterHeader>(), 6), kAllOnes);
    EXPECT_TRUE(Logged("SealedBoxService Command invalid!\r\n"));
    // A SAVE one byte short of its record.
    auto* save = Message<LockBoxParameterSave>(47);
    // The record is answered, since its header is complete, but the SAVE itself is not run.
    EXPECT_EQ(Send(save, LOCK_BOX_COMMAND_SAVE), kAllOnes);
    EXPECT_TRUE(Logged("SealedBoxService Command Buffer Size for SAVE invalid!\r\n"));
    // A message shorter than its header is not answered at all.
    auto* tiny = Message<LockBoxParameterHeader>(15);
    tiny->Command = LOCK_BOX_COMMAND_SAVE;
    tiny->ReturnStatus = 0x1234;
    // Sent directly because Send() would fill in the header and expect the command to be marked
    // done, whereas here the fields must stay as they are.
    EXPECT_EQ(M->Communicate(HeaderOf(tiny)), EFI_SUCCESS);
    EXPECT_EQ(tiny->Command, LOCK_BOX_COMMAND_SAVE);
    EXPECT_EQ(tiny->ReturnStatus, 0x1234u);
    EXPECT_TRUE(Logged("SealedBoxService Command Buffer Size invalid!\r\n"));
}

TEST_F(LockBoxTest, AfterReadyToLockBoxesOnlyComeBackAndS3OnlyOnesOnlyOnTheS3Road) {
    EXPECT_EQ(Save(kBoxA, Data({1, 2}), 2), EFI_SUCCESS);
    EXPECT_EQ(Save(kBoxB, Data({3, 4}), 2), EFI_SUCCESS);
    EXPECT_EQ(SetAttributes(kBoxB, LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY), EFI_SUCCESS);
    std::uint8_t* back = Memory(EfiRuntimeServicesData, 2);
    UINT64 length = 2;
    EXPECT_EQ(Restore(kBoxB, back, &length), EFI_SUCCESS) << "before ready-to-lock S3-only boxes come back";
    ReadyToLock();
    // The GUID is already in use, which gave EFI_ALREADY_STARTED before the lock. Access denied
    // shows that the lock is tested first.
    EXPECT_EQ(Save(kBoxA, Data({1}), 1), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("SealedBoxService Locked!\r\n"));
    EXPECT_EQ(Update(kBoxA, 0, Data({1}), 1), EFI_ACCESS_DENIED);
    EXPECT_EQ(SetAttributes(kBoxA, LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE), EFI_ACCESS_DENIED);
    // The length is set again before each phase that depends on it, because a restore may change
    // it.
    length = 2;
    EXPECT_EQ(Restore(kBoxA, back, &length), EFI_SUCCESS);
    EXPECT_EQ(Restore(kBoxB, back, &length), EFI_ACCESS_DENIED);
    // The S3 road: entry opens the S3-only boxes, the end of the resume closes them again.
    M->Sleep().Signal(SxS3, SxEntry);
    M->Machine().Smi();
    // The buffer still holds 1 and 2 from the other box; clearing it ties the 4 checked below to
    // this restore.
    std::memset(back, 0, 2);
    EXPECT_EQ(Restore(kBoxB, back, &length), EFI_SUCCESS);
    EXPECT_EQ(back[1], 4);
    M->Sleep().SignalEndOfS3Resume();
    M->Machine().Smi();
    EXPECT_EQ(Restore(kBoxB, back, &length), EFI_ACCESS_DENIED);
}

TEST_F(LockBoxTest, AReaderInSmramWalksThePublishedQueue) {
    EXPECT_EQ(Save(kBoxA, Data({1, 2, 3}), 3), EFI_SUCCESS);
    EXPECT_EQ(Save(kBoxB, Data({4, 5}), 2), EFI_SUCCESS);
    EXPECT_TRUE(Logged("SealedBoxServiceSmmLib LockBoxDataAddress - "));
    // The test itself reads SMRAM directly here, so the walk runs inside host_access.
    M->Machine().Platform().host_access([&] {
        EFI_SMM_SYSTEM_TABLE2* smst = M->Smm().Smst();
        const SealedBoxServiceContext* context = nullptr;
        for (UINTN i = 0; i < smst->NumberOfTableEntries; ++i) {
            if (std::memcmp(&smst->SmmConfigurationTable[i].VendorGuid, &gSealedBoxCommunicationGuid, 16) ==
                0) {
                context =
                    static_cast<const SealedBoxServiceContext*>(smst->SmmConfigurationTable[i].VendorTable);
            }
        }
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->Signature, 0x34365F424B434F4Cull); // "LOCKB_64"
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> boxes;
        // The context holds the address of the list head, whose first word is the forward link.
        const auto* head = reinterpret_cast<const std::uint64_t*>(context->LockBoxDataAddress);
        // The list is circular, so the walk ends when a link leads back to the head. An empty
        // queue would point to itself and give no boxes.
        for (auto link = head[0]; link != context->LockBoxDataAddress;
             link = *reinterpret_cast<const std::uint64_t*>(link)) {
            // Links point at the link field inside an entry, 56 bytes from its start. As 64-bit
            // words, word 0 is the signature, word 4 the length, word 6 the address of the SMRAM
            // copy and word 7 this link.
            const std::uint64_t entry = link - 56;
            const auto* words = reinterpret_cast<const std::uint64_t*>(entry);
            EXPECT_EQ(words[0], 0x44584F424B434F4Cull); // "LOCKBOXD"
            const auto* smram = reinterpret_cast<const std::uint8_t*>(words[6]);
            boxes.push_back({words[4], std::vector<std::uint8_t>(smram, smram + words[4])});
            EXPECT_TRUE(M->Machine().Platform().smram().contains(words[6]));
        }
        ASSERT_EQ(boxes.size(), 2u);
        // The boxes appear in the order they were saved, so new entries go to the tail.
        EXPECT_EQ(boxes[0].second, (std::vector<std::uint8_t>{1, 2, 3}));
        EXPECT_EQ(boxes[1].second, (std::vector<std::uint8_t>{4, 5}));
    });
}

TEST_F(LockBoxTest, ASecondLockBoxDriverSharesTheQueue) {
    EXPECT_EQ(Save(kBoxA, Data({1, 2, 3}), 3), EFI_SUCCESS);
    // A second copy of the driver (its own file, so its own globals).
    const auto copy = std::filesystem::path(::testing::TempDir()) /
                      ("SealedBoxServiceCopy_" + std::to_string(::getpid()) + ".so");
    // The process id in the name keeps test processes running at the same time from overwriting
    // each other's copy.
    std::filesystem::copy_file(simvm::smm::SmmServicesMachine::DriverPath("SealedBoxService"), copy,
                               std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(M->Smm().LoadDriver(copy.string(), "SealedBoxServiceCopy", "SealedBoxServiceEntry"),
              EFI_SUCCESS);
    std::filesystem::remove(copy);
    EXPECT_TRUE(Logged("SealedBoxServiceSmmLib SealedBoxServiceContext - already installed\r\n"));
    // Both handlers serve the GUID; the first one takes the request. The box is found either way.
    EXPECT_EQ(Save(kBoxA, Data({9}), 1), EFI_ALREADY_STARTED);
}

TEST_F(LockBoxTest, EveryAddressRangeIsCheckedAgainstSmramAndTheAddressLimit) {
    const std::uint64_t smram = M->Machine().Platform().smram().base();
    // A range that ends where SMRAM starts is outside it; one byte more overlaps.
    auto* below = reinterpret_cast<std::uint8_t*>(smram - 16);
    // 0x7EFFFFF0 plus 16 is 0x7F000000, the first SMRAM address, which the range itself does not
    // include.
    EXPECT_EQ(Save(kBoxA, below, 16), EFI_SUCCESS);
    // A GUID not yet in use leaves the address range as the only ground for refusal.
    EXPECT_EQ(Save(kBoxB, below, 17), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("SmmIsBufferOutsideSmmValid: Overlap: Buffer (0x7EFFFFF0) - Length (0x11), CpuStart "
                       "(0x7F000000) - PhysicalSize (0x800000)\r\n"))
        << Output();
    EXPECT_TRUE(Logged("SealedBoxService Save address in SMRAM or buffer overflow!\r\n"));
    // Past the 36-bit address space of the CPU HOB, and wrapping.
    EXPECT_EQ(Save(kBoxB, reinterpret_cast<void*>(0xFFFFFFFFFull), 2), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("SmmIsBufferOutsideSmmValid: Overflow: Buffer (0xFFFFFFFFF) - Length (0x2), "
                       "MaximumSupportAddress (0xFFFFFFFFF)\r\n"))
        << Output();
    // 0x1000 plus this length wraps to 0xFFF, so a plain comparison of the end address would miss
    // it.
    EXPECT_EQ(Save(kBoxB, reinterpret_cast<void*>(0x1000), ~0ull), EFI_ACCESS_DENIED);
    // A zero-length range at the limit passes the check (and is refused by SAVE itself).
    EXPECT_EQ(Save(kBoxB, reinterpret_cast<void*>(0xFFFFFFFFFull), 0), EFI_INVALID_PARAMETER);
    // A communication buffer inside SMRAM is not answered.
    auto* inside = reinterpret_cast<EFI_SMM_COMMUNICATE_HEADER*>(smram + 0x100);
    M->Machine().Platform().host_access([&] {
        inside->HeaderGuid = gSealedBoxCommunicationGuid;
        inside->MessageLength = sizeof(LockBoxParameterHeader);
        // The zeroed status is a marker: an answered message would have had it replaced, so
        // finding 0 at the end shows the driver left it alone.
        std::memset(inside->Data, 0, sizeof(LockBoxParameterHeader));
    });
    // Communicate() reports success although the driver ignores the message, so the outcome has to
    // be read from the log and the record.
    EXPECT_EQ(M->Communicate(inside), EFI_SUCCESS);
    EXPECT_TRUE(Logged("SealedBoxService Command Buffer in SMRAM or overflow!\r\n"));
    M->Machine().Platform().host_access(
        [&] { EXPECT_EQ(reinterpret_cast<LockBoxParameterHeader*>(inside->Data)->ReturnStatus, 0u); });
}

TEST_F(LockBoxTest, AfterReadyToLockOnlyCommunicationRegionsOfTheEndOfDxeMapAreUsable) {
    EXPECT_EQ(Save(kBoxA, Data({1, 2, 3}), 3), EFI_SUCCESS);
    // Runtime code that the memory attributes table marks read-only.
    std::uint8_t* code = Memory(EfiRuntimeServicesCode, 0x1000);
    // Two pages are described because the 0x1000-byte buffer need not start on a page boundary:
    // starting at offset 0x10 of a page, it ends in the next one.
    EFI_MEMORY_DESCRIPTOR descriptor{EfiRuntimeServicesCode,
                                     reinterpret_cast<EFI_PHYSICAL_ADDRESS>(code) & ~0xFFFull, 0, 2,
                                     EFI_MEMORY_RO};
    M->Dxe().InstallConfigurationTable(gEfiMemoryAttributesTableGuid,
                                       M->Dxe().GuestMemory()->MemoryAttributesTable({descriptor}));
    std::uint8_t* boot_data = Memory(EfiBootServicesData, 8);
    std::uint8_t* runtime_data = Memory(EfiRuntimeServicesData, 8);
    UINT64 length = 8;
    EXPECT_EQ(Restore(kBoxA, boot_data, &length), EFI_SUCCESS)
        << "before ready-to-lock only SMRAM is refused";
    ReadyToLock();
    // The restore before the lock lowered the length to 3, the size of the box.
    length = 8;
    // The same buffer was accepted a moment ago; only the lock has changed, and boot services data
    // is no communication region.
    EXPECT_EQ(Restore(kBoxA, boot_data, &length), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("SmmIsBufferOutsideSmmValid: Not in ValidCommunicationRegion: Buffer (0x"));
    EXPECT_EQ(Restore(kBoxA, code, &length), EFI_ACCESS_DENIED);
    EXPECT_TRUE(Logged("SmmIsBufferOutsideSmmValid: In RuntimeCode Region: Buffer (0x")) << Output();
    EXPECT_EQ(Restore(kBoxA, runtime_data, &length), EFI_SUCCESS);
    EXPECT_EQ(runtime_data[2], 3);
}

TEST_F(LockBoxTest, ReadyToLockWithoutEndOfDxeLeavesNoUsableRegion) {
    EXPECT_EQ(Save(kBoxA, Data({1}), 1), EFI_SUCCESS);
    auto* restore = Message<LockBoxParameterRestore>();
    restore->Guid = kBoxA;
    restore->Buffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Memory(EfiRuntimeServicesData, 8));
    restore->Length = 8;
    // A marker that is neither success nor all ones, so any answer written by the driver would
    // show.
    restore->Header.ReturnStatus = 0x77;
    // ReadyToLock() is not used here because it would signal end of DXE first, and that omission
    // is the point of the test.
    M->Smm().SignalReadyToLock();
    M->Machine().Smi();
    restore->Header.Command = LOCK_BOX_COMMAND_RESTORE;
    EXPECT_EQ(M->Communicate(HeaderOf(restore)), EFI_SUCCESS);
    // The message itself is refused: nothing in it changes.
    EXPECT_EQ(restore->Header.Command, LOCK_BOX_COMMAND_RESTORE);
    EXPECT_EQ(restore->Header.ReturnStatus, 0x77u);
    EXPECT_TRUE(Logged("SmmIsBufferOutsideSmmValid: Not in ValidCommunicationRegion"));
}

} // namespace

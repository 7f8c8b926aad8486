// The lock-box restore of SleepWakeResume's build with SMM: requests through SMM communication (a double that
// answers as the lock-box service would), and the same boxes read straight from SMRAM when SMM cannot be
// entered yet, with the same results.
#include "core_harness.h"

#include <gtest/gtest.h>

#include "Guid/AcpiS3Context.h"
#include "Guid/SealedBox.h"
#include "LockBoxRestore.h"
#include "Pi/PiSmmCis.h"
#include "Ppi/SmmCommunication.h"

#include <cstring>
#include <vector>

namespace {

// The box that is restored into a buffer: 8 bytes, not marked for in-place restore.
constexpr EFI_GUID kAddressBox = {
    0xAF9FFD67, 0xEC10, 0x488A, {0x9D, 0xFC, 0x6C, 0xBF, 0x5E, 0xE2, 0x2C, 0x2E}};
constexpr EFI_GUID kInPlaceBox = {
    0x0EF98D3A, 0x3E33, 0x497A, {0xA4, 0x01, 0x77, 0xBE, 0x3E, 0xB7, 0x4F, 0x38}};
// No entry carries this GUID, so a lookup has to run through the whole list and fail.
constexpr EFI_GUID kMissingBox = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// The boxes in "SMRAM": their entries on the service's list, the context and the SMM system table that
// publishes it, the SMM S3 resume state that names the table.
struct Smram {
    // The 8-byte payload of the first box, and the value the tests expect to read back.
    std::uint64_t address_copy = 0x3400000;
    std::uint8_t in_place_copy[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::uint8_t in_place_target[16] = {};
    // The entries, the list, the context and the tables point at one another inside this object,
    // so a copy of it would still refer to the original.
    LockBoxEntry entries[2]{};
    ListLink head{};
    SealedBoxServiceContext context{};
    EFI_CONFIGURATION_TABLE table{};
    EFI_SMM_SYSTEM_TABLE2 smst{};
    SMM_S3_RESUME_STATE state{};

    Smram() {
        // With an original address of 0 and no attributes, this box can only go into a buffer; a
        // restore without one must give RETURN_WRITE_PROTECTED.
        entries[0] = {LOCK_BOX_ENTRY_SIGNATURE,
                      kAddressBox,
                      0,
                      8,
                      0,
                      reinterpret_cast<std::uintptr_t>(&address_copy),
                      {}};
        entries[1] = {LOCK_BOX_ENTRY_SIGNATURE,
                      kInPlaceBox,
                      reinterpret_cast<std::uintptr_t>(in_place_target),
                      sizeof(in_place_copy),
                      LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE,
                      reinterpret_cast<std::uintptr_t>(in_place_copy),
                      {}};
        // The ring is closed by hand: head, first entry, second entry and back to head. The
        // restore's walk ends only when it meets the head again.
        head.ForwardLink = &entries[0].Link;
        entries[0].Link = {&entries[1].Link, &head};
        entries[1].Link = {&head, &entries[0].Link};
        head.BackLink = &entries[1].Link;
        context = {SEALED_BOX_CONTEXT_SIGNATURE, reinterpret_cast<std::uintptr_t>(&head)};
        // The same GUID names the requests and this table entry; the restore searches the
        // configuration tables for it.
        table.VendorGuid = gSealedBoxCommunicationGuid;
        table.VendorTable = &context;
        smst.NumberOfTableEntries = 1;
        smst.SmmConfigurationTable = &table;
        state.Signature = SMM_S3_RESUME_SMM_64;
        state.Smst = reinterpret_cast<std::uintptr_t>(&smst);
    }
    // Searches the array and not the links, so the double's answers do not depend on the list that
    // the SMRAM path walks.
    const LockBoxEntry* Find(const EFI_GUID& guid) const {
        for (const LockBoxEntry& entry : entries) {
            if (std::memcmp(&entry.Guid, &guid, sizeof(guid)) == 0) {
                return &entry;
            }
        }
        return nullptr;
    }
};

// Communicate is a plain function with no access to the fixture, so it reaches the boxes, its
// status and the request log through these globals. SetUp resets all three for each test.
Smram* gSmram = nullptr;
EFI_STATUS gCommunicateStatus = EFI_SUCCESS;
std::vector<std::vector<std::uint8_t>> gRequests;

// As the lock-box service answers a restore: the status in the buffer, the box's length, the copy.
EFI_STATUS EFIAPI Communicate(CONST EFI_PEI_SMM_COMMUNICATION_PPI*, VOID* Buffer, UINTN* Size) {
    auto* bytes = static_cast<std::uint8_t*>(Buffer);
    // The bytes are copied before the status check and before the answer is written. A request
    // refused with EFI_NOT_STARTED is therefore logged too, and the log shows what was sent.
    gRequests.emplace_back(bytes, bytes + *Size);
    if (gCommunicateStatus != EFI_SUCCESS) {
        return gCommunicateStatus;
    }
    // Skips the 16-byte GUID and the 8-byte message length.
    auto* header = reinterpret_cast<LockBoxParameterHeader*>(bytes + 24);
    if (header->Command == LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE) {
        std::memcpy(gSmram->in_place_target, gSmram->in_place_copy, sizeof(gSmram->in_place_copy));
        header->ReturnStatus = 0;
        return EFI_SUCCESS;
    }
    auto* restore = reinterpret_cast<LockBoxParameterRestore*>(header);
    const LockBoxEntry* entry = gSmram->Find(restore->Guid);
    if (entry == nullptr) {
        // The answer carries the code without bit 63, here 14, so the test also covers the restore
        // putting that bit back.
        header->ReturnStatus = EFI_NOT_FOUND & ~MAX_BIT;
        return EFI_SUCCESS;
    }
    std::uint64_t destination = restore->Buffer;
    if (destination == 0) {
        if ((entry->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
            header->ReturnStatus = EFI_WRITE_PROTECTED & ~MAX_BIT;
            return EFI_SUCCESS;
        }
        destination = entry->Buffer;
    } else if (restore->Length < entry->Length) {
        // The needed length is written before failing, which is how the caller of a buffer that is
        // too small learns it.
        restore->Length = entry->Length;
        header->ReturnStatus = EFI_BUFFER_TOO_SMALL & ~MAX_BIT;
        return EFI_SUCCESS;
    }
    restore->Length = entry->Length;
    std::memcpy(reinterpret_cast<void*>(destination), reinterpret_cast<const void*>(entry->SmramBuffer),
                entry->Length);
    header->ReturnStatus = 0;
    return EFI_SUCCESS;
}
EFI_PEI_SMM_COMMUNICATION_PPI gCommunication = {Communicate};

class SealedBoxRestoreTest : public ::testing::Test, public core_test::CoreHarness {
protected:
    void TearDown() override { Stop(); }
    void SetUp() override {
        Start();
        gSmram = &smram_;
        gRequests.clear();
        gCommunicateStatus = EFI_SUCCESS;
        EFI_HOB_GUID_TYPE* hob = nullptr;
        // The extra 32 bytes hold the SMRAM descriptor; a shorter HOB would be treated as if SMM
        // had not prepared a resume.
        ASSERT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_GUID_EXTENSION, sizeof(*hob) + 32,
                                    reinterpret_cast<VOID**>(&hob)),
                  EFI_SUCCESS);
        hob->Name = gEfiAcpiVariableGuid;
        // The second word is CpuStart, where the restore looks for the SMM S3 resume state. The
        // descriptor goes directly behind the HOB's GUID header.
        const std::uint64_t descriptor[4] = {0, reinterpret_cast<std::uintptr_t>(&smram_.state), 0x1000, 0};
        std::memcpy(hob + 1, descriptor, sizeof(descriptor));
    }
    // Kept out of SetUp so that a test can run without the PPI. The descriptor is static because
    // the PEI core keeps a pointer to it after the installation.
    void CommunicationInstall() {
        static EFI_PEI_PPI_DESCRIPTOR descriptor = {
            EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
            const_cast<EFI_GUID*>(&gEfiPeiSmmCommunicationPpiGuid), &gCommunication};
        ASSERT_EQ(Table().InstallPpi(Services(), &descriptor), EFI_SUCCESS);
    }

    // Every restore the Part lists, as the caller sees it.
    struct Outcome {
        RETURN_STATUS status;
        UINTN length;
        std::uint64_t value;
    };
    std::vector<Outcome> Restores() {
        std::vector<Outcome> outcomes;
        std::uint64_t value = 0;
        UINTN length = sizeof(value);
        // Members in a braced list are evaluated left to right, so length and value are read after
        // the restore has written them.
        outcomes.push_back({RestoreLockBox(&kAddressBox, &value, &length), length, value});
        std::uint32_t small = 0;
        length = sizeof(small);
        // A 4-byte buffer for the 8-byte box: the status is an error, length becomes 8 and small
        // stays 0.
        outcomes.push_back({RestoreLockBox(&kAddressBox, &small, &length), length, small});
        outcomes.push_back({RestoreLockBox(&kAddressBox, nullptr, nullptr), 0, 0});
        outcomes.push_back({RestoreLockBox(&kMissingBox, &value, &length), 0, 0});
        // Cleared first, so that byte 15 shows the copy made by this call and not one left by an
        // earlier run.
        std::memset(smram_.in_place_target, 0, sizeof(smram_.in_place_target));
        outcomes.push_back({RestoreLockBox(&kInPlaceBox, nullptr, nullptr), 0, smram_.in_place_target[15]});
        return outcomes;
    }

    Smram smram_;
};

// The expected value is error code 2, invalid parameter, with bit 63 set. The PPI is installed, so
// the empty log shows that the refusal comes before any request.
TEST_F(SealedBoxRestoreTest, ABufferAndALengthComeTogetherOrNotAtAll) {
    CommunicationInstall();
    std::uint64_t value = 0;
    UINTN length = 8;
    EXPECT_EQ(RestoreLockBox(&kAddressBox, &value, nullptr), 0x8000000000000002ull);
    EXPECT_EQ(RestoreLockBox(&kAddressBox, nullptr, &length), 0x8000000000000002ull);
    EXPECT_TRUE(gRequests.empty());
}

// Checks the raw bytes at fixed offsets, because this layout is what the service on the other side
// reads.
TEST_F(SealedBoxRestoreTest, ARestoreIsOneRequestOfSeventyTwoBytes) {
    CommunicationInstall();
    std::uint64_t value = 0;
    UINTN length = sizeof(value);
    ASSERT_EQ(RestoreLockBox(&kAddressBox, &value, &length), RETURN_SUCCESS);
    EXPECT_EQ(value, 0x3400000u);
    ASSERT_EQ(gRequests.size(), 1u);
    const std::vector<std::uint8_t>& request = gRequests[0];
    ASSERT_EQ(request.size(), 72u);
    EXPECT_EQ(std::memcmp(request.data(), &gSealedBoxCommunicationGuid, 16), 0);
    std::uint64_t message_length = 0;
    std::uint32_t command = 0, data_length = 0;
    std::memcpy(&message_length, request.data() + 16, 8);
    std::memcpy(&command, request.data() + 24, 4);
    std::memcpy(&data_length, request.data() + 28, 4);
    // 16 bytes of record header, 16 of GUID, 8 of buffer address and 8 of length. The 24 bytes in
    // front are not counted, which gives 72 in total.
    EXPECT_EQ(message_length, 48u);
    EXPECT_EQ(command, 3u);
    EXPECT_EQ(data_length, 48u);
    ASSERT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
    ASSERT_EQ(gRequests.size(), 2u);
    // 24 bytes in front plus the 16-byte record header, as no single box is named.
    EXPECT_EQ(gRequests[1].size(), 40u);
}

// Runs the same five restores twice, first answered by the double and then read from SMRAM, and
// compares status and value pairwise.
TEST_F(SealedBoxRestoreTest, SmmNotStartedGivesTheSameResultsFromSmram) {
    CommunicationInstall();
    const std::vector<Outcome> ready = Restores();
    // From here on the double logs a request but copies nothing, so the data can only come from
    // the SMRAM path.
    gCommunicateStatus = EFI_NOT_STARTED;
    const std::vector<Outcome> from_smram = Restores();
    const RETURN_STATUS expected[] = {RETURN_SUCCESS, RETURN_BUFFER_TOO_SMALL, RETURN_WRITE_PROTECTED,
                                      RETURN_NOT_FOUND, RETURN_SUCCESS};
    ASSERT_EQ(ready.size(), from_smram.size());
    for (std::size_t i = 0; i < ready.size(); ++i) {
        EXPECT_EQ(ready[i].status, expected[i]) << i;
        EXPECT_EQ(from_smram[i].status, ready[i].status) << i;
        EXPECT_EQ(from_smram[i].value, ready[i].value) << i;
    }
    // The 4-byte buffer learns the box's 8 bytes both ways; the in-place box landed where it was saved from.
    EXPECT_EQ(ready[1].length, 8u);
    EXPECT_EQ(from_smram[1].length, 8u);
    // The saved copy counts from 1 to 16, so a 16 in the last byte shows that the whole box was
    // copied.
    EXPECT_EQ(from_smram[4].value, 16u);

    // The status is still EFI_NOT_STARTED, so this covers the SMRAM path of the restore-all call
    // as well.
    std::memset(smram_.in_place_target, 0, sizeof(smram_.in_place_target));
    EXPECT_EQ(RestoreAllLockBoxInPlace(), RETURN_SUCCESS);
    EXPECT_EQ(std::memcmp(smram_.in_place_target, smram_.in_place_copy, 16), 0);
}

// CommunicationInstall is left out on purpose: the lookup of the PPI fails and the restore goes to
// SMRAM at once. The empty log confirms that the double was not called.
TEST_F(SealedBoxRestoreTest, WithoutTheCommunicationPpiTheBoxesComeFromSmram) {
    std::uint64_t value = 0;
    UINTN length = sizeof(value);
    EXPECT_EQ(RestoreLockBox(&kAddressBox, &value, &length), RETURN_SUCCESS);
    EXPECT_EQ(value, 0x3400000u);
    EXPECT_TRUE(gRequests.empty());
}

} // namespace

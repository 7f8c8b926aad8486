// The SMM S3 resume state: the 98-byte record at the ACPI variable HOB's address, and a resume through
// SmmRestoreCpu that gives every processor its first SMI again and returns to the S3 module.
#include <cstring>

#include "Platform/CpuInstructions.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

#pragma pack(push, 1)
struct Record {
    std::uint64_t Signature, Entry, StackBase, StackSize, Cr0, Cr3, Cr4;
    std::uint16_t ReturnCs;
    std::uint64_t ReturnEntry, ReturnContext1, ReturnContext2, ReturnStack, Smst;
};
#pragma pack(pop)
static_assert(sizeof(Record) == 98);

class S3ResumeTest : public SmmFixture {
protected:
    Record Read() {
        Record r{};
        M->Platform().host_access(
            [&] { std::memcpy(&r, GuestMemory::pointer(simvm::smm::kS3StateAddress), sizeof(r)); });
        return r;
    }
};

TEST_F(S3ResumeTest, TheRecordHoldsTheDriversHalf) {
    Boot(2);
    const Record r = Read();
    // Copies: the packed fields cannot bind to the references the assertions take.
    const std::uint64_t signature = r.Signature, entry = r.Entry, stack = r.StackBase, size = r.StackSize;
    const std::uint64_t cr3 = r.Cr3, cr4 = r.Cr4, smst = r.Smst, back = r.ReturnEntry;
    EXPECT_EQ(signature, 0x34365F33534D4D53ull); // "SMMS3_64"
    EXPECT_NE(entry, 0u);
    EXPECT_GE(stack, 0x7F000000u);
    EXPECT_EQ(size, 0x8000u);
    EXPECT_EQ(cr4, CpuReadCr4() & 0xFFFFFFFFu);
    EXPECT_NE(cr3, 0u);
    EXPECT_EQ(smst, reinterpret_cast<std::uint64_t>(M->Smm().Smst()));
    EXPECT_EQ(back, 0u);
}

TEST_F(S3ResumeTest, AResumeRunsEveryFirstSmiAgainAndReturnsWithBothContexts) {
    Boot(3);
    const auto result = M->ResumeFromS3(0, 0x7777);
    EXPECT_TRUE(result.Reached);
    EXPECT_EQ(result.Context1, 0u);
    EXPECT_EQ(result.Context2, 0x7777u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(machine().processors().at(i).SmiCount.load(), 2u) << "CPU " << i;
    }
    const std::string out = M->DebugOutput();
    EXPECT_NE(out.find("SMM S3 Return Context2          = 7777\r\n"), std::string::npos) << out;
    // The sync data was set up again: the next SMI meets as before.
    M->Smi();
    ASSERT_EQ(M->Smm().Smis().size(), 1u);
    EXPECT_EQ(M->Smm().Smis()[0].Bsp, 0u);
}

TEST_F(S3ResumeTest, WithS3DisabledNoRecordIsWritten) {
    simvm::smm::SmmMachineOptions options = simvm::smm::SmmMachineOptions::WithCpus(2);
    options.S3 = false;
    Boot(options);
    const std::uint64_t signature = Read().Signature;
    EXPECT_EQ(signature, 0u);
}

} // namespace

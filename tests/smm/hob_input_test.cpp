// What initialisation makes of the HOBs earlier phases leave: the SMRAM range it protects (the largest free
// one, grown by its neighbours), and the MP information and SMBASE chains.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Guid/MpInformation2.h"
#include "Guid/SmBaseHob.h"
#include "machine.h"
#include "smm/smm_machine.h"

namespace {

using namespace simvm;
using namespace simvm::smm;

constexpr std::uint64_t kFree = EFI_SMRAM_CLOSED | EFI_CACHEABLE;
// Differs from kFree only by EFI_ALLOCATED: such a range is not picked as the starting one, but it
// can still join as a neighbour.
constexpr std::uint64_t kAllocated = kFree | EFI_ALLOCATED;

// The same address serves as physical start and CpuStart, so the cases describe SMRAM that is not
// remapped.
EFI_SMRAM_DESCRIPTOR Range(std::uint64_t start, std::uint64_t size, std::uint64_t state) {
    return EFI_SMRAM_DESCRIPTOR{start, start, size, state};
}

struct SmramCase {
    const char* Name;
    std::vector<EFI_SMRAM_DESCRIPTOR> Descriptors;
    const char* Line; // what initialisation reports
    bool S3 = true;   // the S3 tables cover 4 GiB only: SMRAM that reaches 4 GiB needs S3 off
};

TEST(HobInputTest, TheSmramRangeIsTheLargestFreeOneGrownByItsNeighbours) {
    // In the second case the free range runs from 0x7F001000 to 0x7F040000; the 0x1000 bytes below
    // and the rest above bring it to 0x800000. In the third the low range has 0x90000 bytes
    // against 0x80000 for the one chosen. In the last the neighbour adds 0x80800000 to 0x800000,
    // giving 0x81000000 and an end at 0x100000000, which would look like 0 if cut to 32 bits.
    const SmramCase cases[] = {
        {"of two equal sizes the higher CpuStart, whatever the HOB's order",
         {Range(kSmramBase, kSmramSize, kFree), Range(0x10000000, kSmramSize, kFree)},
         "FindSmramInfo: SMRR Base = 0x7F000000, SMRR Size = 0x800000"},
        {"exactly 0x3F000 is enough; neighbours below and above join whatever their state; a zero-size one "
         "does not",
         {Range(kSmramBase + 0x40000, kSmramSize - 0x40000, kAllocated),
          Range(kSmramBase + 0x1000, 0x3F000, kFree),
          Range(kSmramBase, 0x1000, kAllocated | EFI_NEEDS_TESTING),
          Range(kSmramBase + kSmramSize, 0, kFree)},
         "FindSmramInfo: SMRR Base = 0x7F000000, SMRR Size = 0x800000"},
        {"a range below 1 MiB is never chosen, even when larger",
         {Range(0x10000, 0x90000, kFree), Range(kSmramBase, kSmramSize / 16, kFree),
          Range(kSmramBase + kSmramSize / 16, kSmramSize - kSmramSize / 16, kAllocated)},
         "FindSmramInfo: SMRR Base = 0x7F000000, SMRR Size = 0x800000"},
        {"a range that ends at 4 GiB does not touch one at 0",
         {Range(kSmramBase, kSmramSize, kFree),
          Range(kSmramBase + kSmramSize, 0x100000000ull - (kSmramBase + kSmramSize), kAllocated),
          Range(0, 0x1000, kAllocated)},
         "FindSmramInfo: SMRR Base = 0x7F000000, SMRR Size = 0x81000000",
         false},
    };
    for (const SmramCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SmmMachineOptions options = SmmMachineOptions::WithCpus(1);
        options.SmramDescriptors = c.Descriptors;
        options.S3 = c.S3;
        SmmMachine m(options);
        // The result of Boot is dropped because the case is judged by the log alone: it must hold
        // the expected range and no ASSERT.
        machine().set_dead_loop_handler([](const DeadLoopStop&) { return true; });
        (void)m.Boot();
        const std::string out = m.DebugOutput();
        EXPECT_NE(out.find(c.Line), std::string::npos) << out;
        EXPECT_EQ(out.find("ASSERT"), std::string::npos) << out;
        // The handler belongs to this case only, so it is taken away before the next one sets up
        // its machine.
        machine().set_dead_loop_handler(nullptr);
    }
}

std::vector<std::uint8_t> MpInformationHob(std::uint16_t processors, std::uint32_t first_index) {
    // The vector starts zeroed, so the processor entries after the header stay all zero; with 0
    // processors the data is the header alone.
    std::vector<std::uint8_t> data(sizeof(MP_INFORMATION2_HOB_DATA) +
                                   processors * sizeof(EFI_PROCESSOR_INFORMATION));
    MP_INFORMATION2_HOB_DATA header{processors, sizeof(EFI_PROCESSOR_INFORMATION), 0, {}, first_index};
    std::memcpy(data.data(), &header, sizeof(header));
    return data;
}

class HobInputDeathTest : public ::testing::Test {
protected:
    // The threadsafe style runs the test binary again for the child instead of going on from a
    // bare fork, which matters in a process that may have threads.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(HobInputDeathTest, AnEmptyFirstMpInformationHobStops) {
    SmmMachineOptions options = SmmMachineOptions::WithCpus(1);
    // The hook puts its HOB ahead of the machine's own, so the count of 0 is the first one
    // initialisation meets.
    options.HobsFirst = [](dxe::HobList& hobs) {
        hobs.AddGuidHob(gMpInformation2HobGuid, MpInformationHob(0, 0));
    };
    // The machine is built inside the statement, so it exists only in the child that is expected
    // to die.
    EXPECT_DEATH(
        {
            SmmMachine m(options);
            (void)m.Boot();
        },
        "ASSERT .*: HobCount != 0");
}

TEST_F(HobInputDeathTest, AnSmbaseChainCoveringMoreProcessorsThanTheMaximumStops) {
    SmmMachineOptions options = SmmMachineOptions::WithCpus(2);
    options.HobsFirst = [](dxe::HobList& hobs) {
        // Three SMBASEs for a machine whose maximum is two (the machine's own HOB follows).
        std::vector<std::uint8_t> data(sizeof(SMM_BASE_HOB_DATA) + 3 * sizeof(std::uint64_t));
        // First index 0, then a count of 3. The three SMBASE values after it stay zero, as the
        // expected stop is about the number of processors, not their addresses.
        const std::uint32_t header[2] = {0, 3};
        std::memcpy(data.data(), header, sizeof(header));
        hobs.AddGuidHob(gSmmBaseHobGuid, data);
    };
    EXPECT_DEATH(
        {
            SmmMachine m(options);
            (void)m.Boot();
        },
        "ASSERT .*: NumberOfProcessors == MaxNumberOfCpus");
}

} // namespace

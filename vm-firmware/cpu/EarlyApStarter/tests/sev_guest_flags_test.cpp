// The SEV flags of the processor data follow what the guest's processor reports (the SEV leaf of CPUID and
// the SEV status MSR), whatever the build.
#include <gtest/gtest.h>

#include "mp_machine_fixture.h"

namespace {

struct FlagsCase {
    const char* Name;
    bool SevLeaf;         // CPUID 0x8000001F reports SEV
    std::uint64_t Status; // MSR 0xC0010131
    UINT8 SevEs, SevSnp, Park;
};

class SevGuestFlagsTest : public mp_test::MpMachineTest, public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(SevGuestFlagsTest, TheFlagsAreWhatTheGuestReports) {
    const FlagsCase& c = GetParam();
    if (c.SevLeaf) {
        simvm::machine().set_cpuid(0x80000000, 0, simvm::CpuidResult{0x8000001F, 0, 0, 0});
        simvm::machine().set_cpuid(0x8000001F, 0, simvm::CpuidResult{0xB, 51, 0, 0});
    }
    simvm::machine().processor().write_msr(0xC0010131, c.Status);
    LowMemory(0, 0xA0000);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(1, &data), EFI_SUCCESS);
    EXPECT_EQ(data->SevEsIsEnabled, c.SevEs);
    EXPECT_EQ(data->SevSnpIsEnabled, c.SevSnp);
    EXPECT_EQ(data->UseSevEsAPMethod, c.Park);
}

INSTANTIATE_TEST_SUITE_P(Guests, SevGuestFlagsTest,
                         ::testing::Values(FlagsCase{"Plain", false, 0, 0, 0, 0},
                                           // Without the SEV leaf the status MSR is not asked at all.
                                           FlagsCase{"NoSevLeaf", false, 0x7, 0, 0, 0},
                                           FlagsCase{"Sev", true, 0x1, 0, 0, 0},
                                           FlagsCase{"SevEs", true, 0x3, 1, 0, 1},
                                           FlagsCase{"SevSnp", true, 0x7, 1, 1, 0}),
                         [](const auto& info) { return std::string(info.param.Name); });

} // namespace

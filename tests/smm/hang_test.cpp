// A hang inside SMM ends the run with where each processor is, instead of stalling it.
#include "Platform/CpuInstructions.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

using HangDeathTest = SmmFixture;

TEST_F(HangDeathTest, AnSmiHandlerThatNeverReturnsIsReportedWithEveryProcessor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Boot(2);
            machine().set_hang_pauses(20000);
            InNextSmi([] {
                for (;;) {
                    CpuPause();
                }
            });
        },
        "no processor made progress for 40000 pauses; where each one is:\n"
        "  CPU 0 \\(APIC ID 0\\): in SMM, 2 SMIs, .*\n"
        "  CPU 1 \\(APIC ID 1\\): in SMM, 2 SMIs, .* last in SecureModeCores");
}

} // namespace

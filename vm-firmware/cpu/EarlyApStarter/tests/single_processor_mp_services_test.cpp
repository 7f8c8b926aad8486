// The MP services of the single-processor builds, through both PPIs: one processor that is the BSP, no
// APs to start, and the all-processors start-up running the procedure on the caller.
#include <gtest/gtest.h>

#include <cstring>

#include "Library/BaseMemoryLib.h"
#include "SingleProcessorMpServices.h"

namespace {

// Argument must point to an int that outlives the call; the tests pass the address of a local
// counter.
void EFIAPI CountCall(VOID* Argument) {
    ++*static_cast<int*>(Argument);
}

TEST(SingleProcessorMpServicesTest, BothPpisServeOneProcessor) {
    EFI_PEI_MP_SERVICES_PPI& pei = mSingleProcessorMpServicesPpi;
    PEI_MP_SERVICES2_PPI& mp2 = mSingleProcessorMpServices2Ppi;
    UINTN count = 0, enabled = 0;
    EXPECT_EQ(pei.GetNumberOfProcessors(nullptr, &pei, &count, &enabled), EFI_SUCCESS);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(enabled, 1u);
    // Both outputs are required: this call leaves out the enabled count, the next one the total.
    EXPECT_EQ(pei.GetNumberOfProcessors(nullptr, &pei, &count, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp2.GetNumberOfProcessors(&mp2, nullptr, &enabled), EFI_INVALID_PARAMETER);

    EFI_PROCESSOR_INFORMATION info;
    // The 0xAA fill makes every field non-zero, so the zeros expected below must have been written
    // by the call.
    std::memset(&info, 0xAA, sizeof(info));
    EXPECT_EQ(mp2.GetProcessorInfo(&mp2, CPU_V2_EXTENDED_TOPOLOGY, &info), EFI_SUCCESS);
    // 7 is BSP (1) + enabled (2) + healthy (4).
    EXPECT_EQ(info.StatusFlag, 7u);
    EXPECT_EQ(info.ProcessorId, 0u);
    EXPECT_EQ(info.ExtendedInformation.Thread, 0u);
    // With one processor, number 1 is the first out of range; number 0 is valid, so the next call
    // fails on its null buffer alone.
    EXPECT_EQ(pei.GetProcessorInfo(nullptr, &pei, 1, &info), EFI_NOT_FOUND);
    EXPECT_EQ(pei.GetProcessorInfo(nullptr, &pei, 0, nullptr), EFI_INVALID_PARAMETER);

    int calls = 0;
    EXPECT_EQ(pei.StartupAllAPs(nullptr, &pei, CountCall, FALSE, 0, &calls), EFI_NOT_STARTED);
    EXPECT_EQ(mp2.StartupAllAPs(&mp2, CountCall, TRUE, 0, &calls), EFI_NOT_STARTED);
    // Number 0 is the BSP itself, which cannot be started as an AP.
    EXPECT_EQ(pei.StartupThisAP(nullptr, &pei, CountCall, 0, 0, &calls), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp2.SwitchBSP(&mp2, 0, TRUE), EFI_UNSUPPORTED);
    EXPECT_EQ(pei.EnableDisableAP(nullptr, &pei, 0, TRUE, nullptr), EFI_UNSUPPORTED);
    // One counter serves all the refused starts, so zero here shows that none ran the procedure
    // before returning its error.
    EXPECT_EQ(calls, 0);

    // The caller counts among all CPUs, so the procedure has run once by the time this returns.
    EXPECT_EQ(mp2.StartupAllCPUs(&mp2, CountCall, 0, &calls), EFI_SUCCESS);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(mp2.StartupAllCPUs(&mp2, nullptr, 0, &calls), EFI_INVALID_PARAMETER);

    // Starting from 9 shows that the 0 is written by the call.
    UINTN number = 9;
    EXPECT_EQ(pei.WhoAmI(nullptr, &pei, &number), EFI_SUCCESS);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(mp2.WhoAmI(&mp2, nullptr), EFI_INVALID_PARAMETER);
}

TEST(SingleProcessorMpServicesTest, TheListInstallsTheSecondPpiFirst) {
    EXPECT_TRUE(CompareGuid(mSingleProcessorMpServicesPpiList[0].Guid, &gPeiMpServices2PpiGuid));
    EXPECT_EQ(mSingleProcessorMpServicesPpiList[0].Ppi, &mSingleProcessorMpServices2Ppi);
    EXPECT_TRUE(CompareGuid(mSingleProcessorMpServicesPpiList[1].Guid, &gEfiPeiMpServicesPpiGuid));
    // 0x80000010 is the PPI type (0x10) with the end-of-list bit (0x80000000), which stops the
    // walk through the list at this second entry.
    EXPECT_EQ(mSingleProcessorMpServicesPpiList[1].Flags, 0x80000010u);
}

} // namespace

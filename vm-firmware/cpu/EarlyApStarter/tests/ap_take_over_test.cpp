// The AP wait loops other than HLT and the take-over of APs an earlier phase left waiting in 64-bit code:
// with the run or MWAIT loop the APs wait on their signal words, the hand-off HOBs name those words and
// the procedure fields (mode 8, signal 0x4F48504D), and a later instance takes the APs over through them
// without starting them again; a HLT build refuses such a hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "Library/PeiHobLib.h"
#include "MpBuildSettings.h"
#include "MpServices.h"
#include "mp_machine_fixture.h"

namespace {

std::atomic<unsigned> Ran{0};
VOID EFIAPI CountRun(VOID*) {
    Ran.fetch_add(1);
}

// The data of every HOB of that GUID, in list order.
std::vector<const UINT8*> GuidHobs(const EFI_GUID& guid) {
    std::vector<const UINT8*> found;
    for (VOID* hob = FirstGuidHobFind(&guid); hob != nullptr;
         hob = NextGuidHobFind(&guid, static_cast<UINT8*>(hob) +
                                          static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength)) {
        found.push_back(static_cast<const UINT8*>(hob) + sizeof(EFI_HOB_GUID_TYPE));
    }
    return found;
}

class ApTakeOverTest : public mp_test::MpMachineTest {
protected:
    void SetUp() override {
        MpMachineTest::SetUp();
        Saved = *MpBuildSettings();
        LowMemory(0, 0xA0000);
    }
    void TearDown() override {
        MpBuildSettingsSet(&Saved);
        MpMachineTest::TearDown();
    }
    void LoopMode(UINT8 mode, UINT8 c_state = 0) {
        MP_BUILD_SETTINGS settings = Saved;
        settings.ApLoopMode = mode;
        settings.ApTargetCState = c_state;
        MpBuildSettingsSet(&settings);
    }
    MP_BUILD_SETTINGS Saved{};
};

TEST_F(ApTakeOverTest, ApsWaitingIn64BitCodeAreTakenOverWithoutAStart) {
    Processors({0, 5, 2});
    LoopMode(3); // the run (PAUSE) loop
    CPU_MP_DATA* first = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &first), EFI_SUCCESS);
    ASSERT_EQ(first->CpuCount, 3u);
    const auto* handoff = reinterpret_cast<const MP_HAND_OFF*>(GuidHobs(gMpHandOffGuid).at(0));
    const auto* records = reinterpret_cast<const PROCESSOR_HAND_OFF*>(handoff + 1);
    for (unsigned n = 0; n < 3; ++n) {
        EXPECT_EQ(records[n].StartupSignalAddress, MpApData(first, n)->StartupApSignal) << n;
        EXPECT_EQ(records[n].StartupProcedureAddress,
                  reinterpret_cast<std::uintptr_t>(&MpApData(first, n)->ApFunction));
    }
    const auto* config = reinterpret_cast<const MP_HAND_OFF_CONFIG*>(GuidHobs(gMpHandOffConfigGuid).at(0));
    EXPECT_EQ(config->WaitLoopExecutionMode, 8u);
    EXPECT_EQ(config->StartupSignalValue, 0x4F48504Du);
    const std::size_t starts = simvm::machine().processors().startup_ipis().size();

    CPU_MP_DATA* second = nullptr;
    ASSERT_EQ(MpInitLibInitialize(64, &second), EFI_SUCCESS);
    ASSERT_NE(second, first);
    EXPECT_EQ(second->CpuCount, 3u);
    EXPECT_NE(Console().find("FirstMpHandOff->WaitLoopExecutionMode: 0008, sizeof (VOID *): 0008\n"),
              std::string::npos);
    EXPECT_EQ(simvm::machine().processors().startup_ipis().size(), starts);
    for (unsigned n = 1; n < 3; ++n) {
        EXPECT_EQ(*reinterpret_cast<const UINT32*>(MpApData(first, n)->StartupApSignal), 0u) << n;
        EXPECT_EQ(MpApData(first, n)->ApFunction, reinterpret_cast<std::uintptr_t>(ApTakeOverEntry)) << n;
        EXPECT_EQ(MpApData(second, n)->State, static_cast<UINT32>(CpuStateIdle)) << n;
    }
    // One set of hand-off HOBs each: the second numbers its processors from 0 again in its own.
    const auto handoffs = GuidHobs(gMpHandOffGuid);
    ASSERT_EQ(handoffs.size(), 2u);
    EXPECT_EQ(reinterpret_cast<const MP_HAND_OFF*>(handoffs[1])->ProcessorIndex, 0u);
    EXPECT_EQ(GetCpuMpDataAddress(), second);

    // The taken-over APs run the second instance's jobs, woken by their new signal words alone.
    Ran = 0;
    ASSERT_EQ(StartupAllCPUsWorker(CountRun, FALSE, TRUE, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Ran.load(), 2u);
    EXPECT_EQ(simvm::machine().processors().startup_ipis().size(), starts);
}

// A hand-off of APs waiting in 64-bit code needs a loop they leave by their signal words: not HLT.
TEST_F(ApTakeOverTest, AHltBuildRefusesAHandOffIn64BitCode) {
    Processors({0, 1});
    LoopMode(3);
    ASSERT_EQ(MpInitLibInitialize(4, nullptr), EFI_SUCCESS);
    LoopMode(1);
    EXPECT_EQ(MpInitLibInitialize(64, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_NE(Console().find("CpuMpData->ApLoopMode != ApInHltLoop"), std::string::npos);
}

// The MWAIT loop monitors the signal word and waits with the hint C-state x 16; the reset-vector start of
// the counting set the target C-state to 0.
TEST_F(ApTakeOverTest, TheMwaitLoopWaitsOnTheSignalWord) {
    Processors({0, 3, 1});
    LoopMode(2, 3);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 3u);
    EXPECT_EQ(data->ApTargetCState, 0u);
    simvm::ProcessorSet& processors = simvm::machine().processors();
    for (unsigned n = 1; n < 3; ++n) {
        simvm::Processor& ap = *processors.by_apic_id(MpCpuInfo(data, n)->ApicId);
        while (ap.MwaitEntries.load() == 0) {
            CpuPause();
        }
        EXPECT_EQ(ap.MonitoredAddress.load(), MpApData(data, n)->StartupApSignal) << n;
        EXPECT_EQ(ap.MwaitHint.load(), 0u) << n;
    }
    const std::size_t starts = processors.startup_ipis().size();
    Ran = 0;
    ASSERT_EQ(StartupAllCPUsWorker(CountRun, FALSE, TRUE, 0, nullptr), EFI_SUCCESS);
    EXPECT_EQ(Ran.load(), 2u);
    EXPECT_EQ(processors.startup_ipis().size(), starts);
}

} // namespace

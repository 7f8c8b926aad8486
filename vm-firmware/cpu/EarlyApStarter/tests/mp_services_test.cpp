// The MP services of the SEV build on simulated processors: broadcasts (all at once and one after another),
// single-AP jobs, time-outs that restart the APs, the enable and disable of APs, processor information,
// and the statuses of wrong calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "MpServices.h"
#include "mp_machine_fixture.h"

namespace {

// Shared by the test and the simulated processors that run its jobs. Lock guards Numbers, which
// several APs may append to at once; the other fields are atomic. Tests read Numbers without the
// lock, after the start-up call has returned.
struct Record {
    std::mutex Lock;
    std::vector<UINTN> Numbers;
    std::atomic<unsigned> Runs{0};
    std::atomic<bool> Release{false};
    std::atomic<EFI_STATUS> FromAp{EFI_SUCCESS};
};

// Records which processor ran the job. MAX_UINTN remains if WhoAmI fails, so the failure shows up
// as a number no test expects.
VOID EFIAPI Count(VOID* Buffer) {
    auto* record = static_cast<Record*>(Buffer);
    UINTN number = MAX_UINTN;
    MpInitLibWhoAmI(&number);
    std::lock_guard<std::mutex> guard(record->Lock);
    record->Numbers.push_back(number);
    record->Runs.fetch_add(1);
}

// Spins until released: a job that does not finish in time.
VOID EFIAPI SpinUntilReleased(VOID* Buffer) {
    auto* record = static_cast<Record*>(Buffer);
    // Counted before the loop, so a run that is cut short by a time-out still shows in Runs.
    record->Runs.fetch_add(1);
    // The tests leave Release false, so the job outlasts its time-out and the AP gets out of it by
    // being restarted.
    while (!record->Release.load()) {
        CpuPause();
    }
}

// Only processor 2 spins; the others count themselves.
VOID EFIAPI SecondApSpins(VOID* Buffer) {
    UINTN number = 0;
    MpInitLibWhoAmI(&number);
    // Processor 2 never reaches Count, so it adds to Runs but not to Numbers.
    if (number == 2) {
        SpinUntilReleased(Buffer);
        return;
    }
    Count(Buffer);
}

// Keeps the inner call's status in the record, so that the test can check it on the boot processor
// once the job has ended.
VOID EFIAPI CallServicesFromAp(VOID* Buffer) {
    static_cast<Record*>(Buffer)->FromAp.store(StartupAllCPUsWorker(Count, FALSE, TRUE, 0, Buffer));
}

class MpServicesTest : public mp_test::MpMachineTest {
protected:
    // Low memory has to be described before the initialization, which looks there for the wake-up
    // buffer. The maximum equals the number of processors, so none is left out.
    void Boot(const std::vector<std::uint32_t>& apic_ids) {
        LowMemory(0, 0xA0000);
        Processors(apic_ids);
        ASSERT_EQ(MpInitLibInitialize(static_cast<UINT32>(apic_ids.size()), &Data), EFI_SUCCESS);
        ASSERT_EQ(Data->CpuCount, apic_ids.size());
    }
    CPU_MP_DATA* Data = nullptr;
};

TEST_F(MpServicesTest, OneProcessorHasNoApsButRunsTheAllProcessorsStartUp) {
    Boot({0});
    Record record;
    // With no AP to run on, the call reports that nothing was started and the job does not run;
    // the single 0 in Numbers below comes from the second call.
    EXPECT_EQ(mMpServicesPpi.StartupAllAPs(nullptr, &mMpServicesPpi, Count, FALSE, 0, &record),
              EFI_NOT_STARTED);
    EXPECT_EQ(mMpServices2Ppi.StartupAllCPUs(&mMpServices2Ppi, Count, 0, &record), EFI_SUCCESS);
    EXPECT_EQ(record.Numbers, std::vector<UINTN>{0});
}

TEST_F(MpServicesTest, ABroadcastRunsOnEveryApAndTheAllProcessorsStartUpOnTheCallerToo) {
    Boot({0, 6, 2, 4});
    Record record;
    EXPECT_EQ(mMpServicesPpi.StartupAllAPs(nullptr, &mMpServicesPpi, Count, FALSE, 0, &record), EFI_SUCCESS);
    // APs that run at once finish in no fixed order, so the numbers are sorted before comparing.
    std::sort(record.Numbers.begin(), record.Numbers.end());
    EXPECT_EQ(record.Numbers, (std::vector<UINTN>{1, 2, 3}));
    record.Numbers.clear();
    EXPECT_EQ(mMpServices2Ppi.StartupAllCPUs(&mMpServices2Ppi, Count, 0, &record), EFI_SUCCESS);
    std::sort(record.Numbers.begin(), record.Numbers.end());
    EXPECT_EQ(record.Numbers, (std::vector<UINTN>{0, 1, 2, 3}));
    for (UINTN n = 0; n < 4; ++n) {
        EXPECT_EQ(MpApData(Data, n)->State, CpuStateIdle) << n;
    }
}

TEST_F(MpServicesTest, SingleThreadRunsTheApsInAscendingOrder) {
    Boot({0, 6, 2, 4, 9});
    Record record;
    EXPECT_EQ(mMpServices2Ppi.StartupAllAPs(&mMpServices2Ppi, Count, TRUE, 0, &record), EFI_SUCCESS);
    // Compared unsorted on purpose: one-after-another mode must produce this order by itself.
    EXPECT_EQ(record.Numbers, (std::vector<UINTN>{1, 2, 3, 4}));
}

TEST_F(MpServicesTest, WrongCallsAreRefused) {
    Boot({0, 1, 2});
    Record record;
    // number starts at 9, a value no processor here has, so the 0 read later proves that WhoAmI
    // wrote it.
    UINTN count = 0, enabled = 0, number = 9;
    EFI_PEI_MP_SERVICES_PPI& mp = mMpServicesPpi;
    EXPECT_EQ(mp.GetNumberOfProcessors(nullptr, &mp, &count, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.WhoAmI(nullptr, &mp, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.WhoAmI(nullptr, &mp, &number), EFI_SUCCESS);
    EXPECT_EQ(number, 0u);
    EXPECT_EQ(mp.StartupAllAPs(nullptr, &mp, nullptr, FALSE, 0, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.StartupThisAP(nullptr, &mp, Count, 0, 0, &record), EFI_INVALID_PARAMETER); // the BSP
    // With three processors the valid numbers are 0 to 2, so 3 is the first one not found.
    EXPECT_EQ(mp.StartupThisAP(nullptr, &mp, Count, 3, 0, &record), EFI_NOT_FOUND);         // CpuCount
    EXPECT_EQ(mp.StartupThisAP(nullptr, &mp, nullptr, 1, 0, &record), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.EnableDisableAP(nullptr, &mp, 0, FALSE, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.EnableDisableAP(nullptr, &mp, 3, FALSE, nullptr), EFI_NOT_FOUND);
    // Processor 0 is already the boot processor, so a switch to it is an invalid parameter.
    EXPECT_EQ(mp.SwitchBSP(nullptr, &mp, 0, TRUE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.SwitchBSP(nullptr, &mp, 3, TRUE), EFI_NOT_FOUND);

    // A busy AP: no broadcast, no switch to it.
    SetProcessorState(MpApData(Data, 2), CpuStateBusy);
    // The state is set by hand and no job is running. It must go back to idle afterwards, or the
    // later start-ups would be refused as well.
    EXPECT_EQ(mp.StartupAllAPs(nullptr, &mp, Count, FALSE, 0, &record), EFI_NOT_READY);
    EXPECT_EQ(mp.SwitchBSP(nullptr, &mp, 2, TRUE), EFI_NOT_READY);
    SetProcessorState(MpApData(Data, 2), CpuStateIdle);

    // A service called from an AP.
    EXPECT_EQ(mp.StartupThisAP(nullptr, &mp, CallServicesFromAp, 1, 0, &record), EFI_SUCCESS);
    EXPECT_EQ(record.FromAp.load(), EFI_DEVICE_ERROR);

    // Disabled APs: not counted as enabled, not started, no switch to them; all disabled: no broadcast.
    EXPECT_EQ(mp.EnableDisableAP(nullptr, &mp, 1, FALSE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(mp.GetNumberOfProcessors(nullptr, &mp, &count, &enabled), EFI_SUCCESS);
    // The total still includes the disabled AP; the enabled count is the boot processor and AP 2.
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(enabled, 2u);
    EXPECT_EQ(mp.StartupThisAP(nullptr, &mp, Count, 1, 0, &record), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.SwitchBSP(nullptr, &mp, 1, TRUE), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mp.EnableDisableAP(nullptr, &mp, 2, FALSE, nullptr), EFI_SUCCESS);
    EXPECT_EQ(mp.StartupAllAPs(nullptr, &mp, Count, FALSE, 0, &record), EFI_NOT_STARTED);

    // Enabled again, an AP is restarted and idle, and takes jobs.
    UINT32 health = 0;
    // The health word passed in replaces the AP's health flag: in 0 the healthy bit (4) is clear,
    // so CpuHealthy becomes false although the AP runs normally.
    EXPECT_EQ(mp.EnableDisableAP(nullptr, &mp, 1, TRUE, &health), EFI_SUCCESS);
    EXPECT_EQ(MpApData(Data, 1)->State, CpuStateIdle);
    EXPECT_FALSE(MpApData(Data, 1)->CpuHealthy);
    record.Numbers.clear();
    EXPECT_EQ(mp.StartupAllAPs(nullptr, &mp, Count, FALSE, 0, &record), EFI_SUCCESS);
    // AP 2 is still disabled, so the broadcast reaches AP 1 alone.
    EXPECT_EQ(record.Numbers, std::vector<UINTN>{1});
}

TEST_F(MpServicesTest, ATimeOutRestartsTheUnfinishedApsAndTheyTakeJobsAgain) {
    Boot({0, 1, 2, 3});
    Record record;
    // The time-out is in microseconds: 50000 is 50 ms.
    EXPECT_EQ(mMpServicesPpi.StartupThisAP(nullptr, &mMpServicesPpi, SpinUntilReleased, 1, 50000, &record),
              EFI_TIMEOUT);
    EXPECT_EQ(MpApData(Data, 1)->State, CpuStateIdle);

    EXPECT_EQ(mMpServicesPpi.StartupAllAPs(nullptr, &mMpServicesPpi, SecondApSpins, FALSE, 50000, &record),
              EFI_TIMEOUT);
    std::sort(record.Numbers.begin(), record.Numbers.end());
    // APs 1 and 3 finish their jobs although the broadcast as a whole times out; only AP 2 is
    // missing.
    EXPECT_EQ(record.Numbers, (std::vector<UINTN>{1, 3}));
    for (UINTN n = 0; n < 4; ++n) {
        EXPECT_EQ(MpApData(Data, n)->State, CpuStateIdle) << n;
    }
    // One run from the single-AP job, one from AP 2 spinning, and two from APs 1 and 3 counting
    // themselves.
    EXPECT_EQ(record.Runs.load(), 4u);

    record.Numbers.clear();
    EXPECT_EQ(mMpServicesPpi.StartupAllAPs(nullptr, &mMpServicesPpi, Count, TRUE, 0, &record), EFI_SUCCESS);
    // Both restarted APs, 1 and 2, take part again, and in ascending order.
    EXPECT_EQ(record.Numbers, (std::vector<UINTN>{1, 2, 3}));
}

TEST_F(MpServicesTest, ProcessorInformation) {
    // Done by hand rather than through Boot, because the self-test result must be set after the
    // processors exist and before they are started and report it.
    LowMemory(0, 0xA0000);
    Processors({0, 1, 2});
    simvm::machine().processors().at(2).Bist = 0x40;
    ASSERT_EQ(MpInitLibInitialize(3, &Data), EFI_SUCCESS);

    EFI_PROCESSOR_INFORMATION info;
    // A fill pattern that shows which fields a call writes and which it leaves alone.
    std::memset(&info, 0xAB, sizeof(info));
    EXPECT_EQ(mMpServices2Ppi.GetProcessorInfo(&mMpServices2Ppi, 0, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(mMpServices2Ppi.GetProcessorInfo(&mMpServices2Ppi, 3, &info), EFI_NOT_FOUND);
    ASSERT_EQ(mMpServices2Ppi.GetProcessorInfo(&mMpServices2Ppi, 0, &info), EFI_SUCCESS);
    EXPECT_EQ(info.ProcessorId, 0u);
    EXPECT_EQ(info.StatusFlag, 7u);
    EXPECT_EQ(info.ExtendedInformation.Package, 0xABABABABu); // left as it was without bit 24
    // Bit 24 of the processor number asks for the extended topology as well; the number itself is
    // in the bits below, so 0x1000002 means processor 2.
    ASSERT_EQ(mMpServices2Ppi.GetProcessorInfo(&mMpServices2Ppi, 2 | (1u << 24), &info), EFI_SUCCESS);
    EXPECT_EQ(info.ProcessorId, 2u);
    EXPECT_EQ(info.StatusFlag, 2u); // enabled, its self-test failed
    EXPECT_NE(info.ExtendedInformation.Package, 0xABABABABu);
    UINT32 health = 0;
    EXPECT_EQ(MpInitLibGetProcessorInfo(2, &info, &health), EFI_SUCCESS);
    // The health word is the raw self-test value, whereas StatusFlag only shows that it was not
    // zero.
    EXPECT_EQ(health, 0x40u);
}

} // namespace

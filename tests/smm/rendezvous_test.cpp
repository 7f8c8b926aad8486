// The rendezvous of every SMI, in both synchronisation modes: who arrives, who runs procedures, what a late
// or missing processor does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "Protocol/MmMp.h"
#include "Protocol/SmmCpuRendezvous.h"
#include "machine.h"
#include "smm/smm_machine.h"

namespace {

using namespace simvm;
using namespace simvm::smm;

// What the test's SMI handler does, run by each SMI's BSP inside the SMM core.
std::function<void()> g_in_smi;
std::atomic<unsigned> g_ran[8];

EFI_STATUS EFIAPI RootHandler(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    if (g_in_smi) {
        g_in_smi();
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CountOnThisProcessor(VOID*) {
    g_ran[machine().processor().index()].fetch_add(1);
    return EFI_SUCCESS;
}

class RendezvousTest : public ::testing::Test {
protected:
    void Boot(unsigned cpus, bool relaxed) {
        SmmMachineOptions options = SmmMachineOptions::WithCpus(cpus);
        options.RelaxedSync = relaxed;
        Boot(options);
    }
    void Boot(const SmmMachineOptions& options) {
        M.reset();
        M = std::make_unique<SmmMachine>(options);
        ASSERT_EQ(M->Boot(), EFI_SUCCESS) << M->DebugOutput();
        EFI_HANDLE dispatch = nullptr;
        M->Smm().RegisterRootHandler(RootHandler, &dispatch);
        for (auto& r : g_ran) {
            r = 0;
        }
    }
    void TearDown() override {
        g_in_smi = nullptr;
        M.reset();
    }
    EFI_MM_MP_PROTOCOL* Mp() {
        void* mp = nullptr;
        EXPECT_EQ(M->Smm().LocateProtocol(gEfiMmMpProtocolGuid, &mp), EFI_SUCCESS);
        return static_cast<EFI_MM_MP_PROTOCOL*>(mp);
    }
    std::unique_ptr<SmmMachine> M;
};

TEST_F(RendezvousTest, EveryArrivedApRunsABroadcastProcedure) {
    Boot(4, false);
    EFI_STATUS status = EFI_NOT_READY;
    g_in_smi = [&] {
        status = Mp()->BroadcastProcedure(Mp(), CountOnThisProcessor, 0, nullptr, nullptr, nullptr);
    };
    M->Smi();
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(g_ran[0].load(), 0u);
    for (unsigned i = 1; i < 4; ++i) {
        EXPECT_EQ(g_ran[i].load(), 1u) << "CPU " << i;
    }
}

TEST_F(RendezvousTest, WithTheBspAloneThereIsNoApToStart) {
    Boot(1, false);
    EFI_STATUS status = EFI_SUCCESS;
    g_in_smi = [&] {
        status = Mp()->BroadcastProcedure(Mp(), CountOnThisProcessor, 0, nullptr, nullptr, nullptr);
    };
    M->Smi();
    EXPECT_EQ(status, EFI_NOT_STARTED);
    ASSERT_EQ(M->Smm().Smis().size(), 1u);
}

TEST_F(RendezvousTest, AnApArrivingAfterTheDoorClosedLeavesWithoutRunningAnything) {
    Boot(3, false);
    Processor& late = machine().processors().at(2);
    late.Held = true;
    EFI_STATUS status = EFI_NOT_READY;
    g_in_smi = [&] {
        // The door is closed now: let the late AP arrive and wait until it is spinning at the exit.
        const std::uint64_t smis = late.SmiCount.load();
        late.Held = false;
        while (late.SmiCount.load() == smis) {
            std::this_thread::yield();
        }
        const std::uint64_t pauses = late.Pauses.load();
        while (late.Pauses.load() < pauses + 10) {
            std::this_thread::yield();
        }
        status = Mp()->BroadcastProcedure(Mp(), CountOnThisProcessor, 0, nullptr, nullptr, nullptr);
    };
    M->Smi();
    EXPECT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(g_ran[1].load(), 1u);
    EXPECT_EQ(g_ran[2].load(), 0u) << "the late AP ran a procedure";
    EXPECT_GE(late.SmiCount.load(), 2u);
    EXPECT_NE(M->DebugOutput().find("SmmWaitForApArrival: Delayed AP Count = 0, Blocked AP Count = 0"),
              std::string::npos);
}

TEST_F(RendezvousTest, RelaxedModeRunsTheCoreAtOnceAndTheBlockingWaitTimesOutForAMissingAp) {
    Boot(3, true);
    machine().processors().at(2).NeverDeliver = true;
    EFI_STATUS wait = EFI_SUCCESS;
    g_in_smi = [&] {
        void* rendezvous = nullptr;
        M->Smm().LocateProtocol(gMervoSmmCpuRendezvousProtocolGuid, &rendezvous);
        auto* protocol = static_cast<MERVO_SMM_CPU_RENDEZVOUS_PROTOCOL*>(rendezvous);
        wait = protocol->WaitForAllProcessors(protocol, TRUE);
    };
    M->Smi();
    EXPECT_EQ(wait, EFI_TIMEOUT);
    const std::string out = M->DebugOutput();
    EXPECT_NE(out.find("MervoSmmWaitForAllApArrival: Timeout to wait all APs arrival\r\n"), std::string::npos)
        << out;
    // The wait sent an SMI IPI to the missing processor.
    bool ipi = false;
    for (const Access& a : machine().trace().of(AccessKind::IpiSend)) {
        ipi = ipi || (a.Target == 2 && a.Value == 0x4200);
    }
    EXPECT_TRUE(ipi);
}

// An AP that takes one SMI twice enters SMM again after the rendezvous has ended: it finds no BSP, runs
// nothing and leaves, and the next SMI meets every processor as before.
TEST_F(RendezvousTest, AnSmiTakenTwiceRunsNothingTheSecondTime) {
    Boot(3, false);
    Processor& twice = machine().processors().at(2);
    twice.DeliverTwice = true;
    g_in_smi = [&] { Mp()->BroadcastProcedure(Mp(), CountOnThisProcessor, 0, nullptr, nullptr, nullptr); };
    const std::uint64_t smis = twice.SmiCount.load();
    M->Smi();
    EXPECT_EQ(twice.SmiCount.load(), smis + 2);
    EXPECT_EQ(g_ran[1].load(), 1u);
    EXPECT_EQ(g_ran[2].load(), 1u) << "the second entry ran the procedure again";
    twice.DeliverTwice = false;
    M->Smi();
    EXPECT_EQ(g_ran[1].load(), 2u);
    EXPECT_EQ(g_ran[2].load(), 2u);
    ASSERT_EQ(M->Smm().Smis().size(), 2u);
}

// In step, with an AP that SMIs never reach, the BSP waits the first time-out (1000 us here), sends SMI
// IPIs and waits the second (500 us) before it calls the SMM core; a local machine check signalled on the
// BSP ends the first wait at once, so only the second passes.
TEST_F(RendezvousTest, ASignalledLocalMachineCheckEndsTheFirstArrivalWait) {
    struct Case {
        const char* Name;
        bool Lmce;
        bool Signalled;
        std::uint64_t AtLeastUs, BelowUs;
    };
    const Case cases[] = {
        {"no machine-check architecture", false, false, 1500, 2000},
        {"LMCE enabled, none signalled", true, false, 1500, 2000},
        {"LMCE enabled and signalled", true, true, 500, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SmmMachineOptions options = SmmMachineOptions::WithCpus(3);
        options.LocalMachineCheck = c.Lmce;
        Boot(options);
        machine().processors().at(2).NeverDeliver = true;
        if (c.Signalled) {
            machine().processors().at(0).write_msr(kMsrMcgStatus, kMcgStatusLmceSignalled);
        }
        const std::uint64_t start = machine().clock().now_ns();
        std::uint64_t at_core = start;
        g_in_smi = [&] { at_core = machine().clock().now_ns(); };
        M->Smi();
        const std::uint64_t waited_us = (at_core - start) / 1000;
        EXPECT_GE(waited_us, c.AtLeastUs);
        EXPECT_LT(waited_us, c.BelowUs);
        ASSERT_EQ(M->Smm().Smis().size(), 1u);
    }
}

} // namespace

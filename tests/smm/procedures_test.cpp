// Procedures on APs inside an SMI: SmmStartupThisAp and the MM MP protocol, tokens, the checks.
#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/CpuInstructions.h"
#include "Protocol/MmMp.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

// Guards g_order, since Record runs on an AP and not on the processor that asked for it.
std::mutex g_lock;
std::vector<int> g_order;
std::atomic<unsigned> g_runs{0};

VOID EFIAPI Record(VOID* argument) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The argument is a small number carried in the pointer and is never dereferenced.
    g_order.push_back(static_cast<int>(reinterpret_cast<std::uintptr_t>(argument)));
}

EFI_STATUS EFIAPI Count(VOID*) {
    g_runs.fetch_add(1);
    return EFI_SUCCESS;
}

class ProceduresTest : public SmmFixture {
protected:
    void SetUp() override {
        // These globals outlive a test, so runs left by an earlier one would spoil the counts and
        // the order.
        g_order.clear();
        g_runs = 0;
    }
    EFI_MM_MP_PROTOCOL* Mp() { return Protocol<EFI_MM_MP_PROTOCOL>(gEfiMmMpProtocolGuid); }
};

// Two calls in a row to one AP: the second waits until the AP has taken and finished the first, so each
// runs once, in order (the procedure pair is stored only once the AP's Busy lock is held).
TEST_F(ProceduresTest, BackToBackStartupsOfOneApRunEachProcedureOnceInOrder) {
    Boot(2);
    // Each status starts at a value the test does not expect, so a handler that never ran cannot
    // pass.
    EFI_STATUS first = EFI_NOT_READY, second = EFI_NOT_READY, bad = EFI_SUCCESS;
    InNextSmi([&] {
        EFI_SMM_SYSTEM_TABLE2* smst = M->Smm().Smst();
        first = smst->SmmStartupThisAp(Record, 1, reinterpret_cast<VOID*>(1));
        second = smst->SmmStartupThisAp(Record, 1, reinterpret_cast<VOID*>(2));
        // An index past the processors is refused before anything is written.
        bad = smst->SmmStartupThisAp(Record, 99, nullptr);
    });
    EXPECT_EQ(first, EFI_SUCCESS);
    EXPECT_EQ(second, EFI_SUCCESS);
    EXPECT_EQ(bad, EFI_INVALID_PARAMETER);
    EXPECT_EQ(g_order, (std::vector<int>{1, 2}));
    // The log shows which check refused the call: index 99 against 2 processors.
    EXPECT_NE(M->DebugOutput().find("CpuIndex(99) >= gSmmCpuPrivate->SmmCoreEntryContext.NumberOfCpus(2)"),
              std::string::npos);
}

TEST_F(ProceduresTest, TheProtocolRefusesWhatItCannotDo) {
    Boot(3);
    struct Case {
        const char* name;
        std::function<EFI_STATUS(EFI_MM_MP_PROTOCOL*)> call;
        EFI_STATUS expected;
    };
    // Each call breaks one rule and is otherwise plausible: the first has a time-out of 10 for AP
    // 1, the second no time-out but index 0, the processor that runs the handler.
    const Case cases[] = {
        {"time-out",
         [](auto* mp) { return mp->DispatchProcedure(mp, Count, 1, 10, nullptr, nullptr, nullptr); },
         EFI_INVALID_PARAMETER},
        {"own index",
         [](auto* mp) { return mp->DispatchProcedure(mp, Count, 0, 0, nullptr, nullptr, nullptr); },
         EFI_INVALID_PARAMETER},
        {"no procedure",
         [](auto* mp) { return mp->DispatchProcedure(mp, nullptr, 1, 0, nullptr, nullptr, nullptr); },
         EFI_INVALID_PARAMETER},
        {"broadcast time-out",
         [](auto* mp) { return mp->BroadcastProcedure(mp, Count, 5, nullptr, nullptr, nullptr); },
         EFI_INVALID_PARAMETER},
        {"startup argument without procedure",
         [](auto* mp) { return mp->SetStartupProcedure(mp, nullptr, &g_runs); }, EFI_INVALID_PARAMETER},
        {"no token", [](auto* mp) { return mp->CheckForProcedure(mp, nullptr); }, EFI_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        EFI_STATUS status = EFI_SUCCESS;
        InNextSmi([&] { status = c.call(Mp()); });
        EXPECT_EQ(status, c.expected) << c.name;
    }
    // A refused call must also start nothing: Count is passed in three of the cases and may not
    // have run.
    EXPECT_EQ(g_runs.load(), 0u);
    // Every case expects the same status, so the log line is what ties the "own index" refusal to
    // its own check.
    EXPECT_NE(
        M->DebugOutput().find("CpuIndex(0) == gSmmCpuPrivate->SmmCoreEntryContext.CurrentlyExecutingCpu"),
        std::string::npos);
}

TEST_F(ProceduresTest, SixtyFiveNonBlockingCallsAddASecondChunkAndTheFirstRecordIsReusedNextSmi) {
    Boot(2);
    MM_COMPLETION first = nullptr, again = nullptr;
    EFI_STATUS waited = EFI_NOT_READY;
    InNextSmi([&] {
        // Waiting for a call does not give its record back within the SMI. The first 64 calls
        // therefore use up the first chunk and the 65th needs another, although no two calls
        // overlap.
        for (int i = 0; i < 65; ++i) {
            MM_COMPLETION token = nullptr;
            // A failed ASSERT_EQ leaves only this lambda; the checks after the SMI still run.
            ASSERT_EQ(Mp()->DispatchProcedure(Mp(), Count, 1, 0, nullptr, &token, nullptr), EFI_SUCCESS);
            waited = Mp()->WaitForProcedure(Mp(), token);
            if (i == 0) {
                first = token;
            }
        }
    });
    EXPECT_EQ(waited, EFI_SUCCESS);
    EXPECT_EQ(g_runs.load(), 65u);
    const std::string out = M->DebugOutput();
    std::size_t chunks = 0;
    for (std::size_t at = out.find("PcdCpuSmmMpTokenCountPerChunk"); at != std::string::npos;
         at = out.find("PcdCpuSmmMpTokenCountPerChunk", at + 1)) {
        ++chunks;
    }
    EXPECT_EQ(chunks, 2u); // the one at initialisation and one for the 65th call
    // The records are free again in a new SMI, so the first call gets the same token as call 0 of
    // the earlier one. Only the token is compared, so the call is not waited for.
    InNextSmi([&] { Mp()->DispatchProcedure(Mp(), Count, 1, 0, nullptr, &again, nullptr); });
    EXPECT_EQ(again, first);
}

// CPU 2 is idle, yet it may not run Count either: a broadcast starts all the APs or none.
TEST_F(ProceduresTest, ABroadcastWhileAnApIsBusyStartsNoOne) {
    Boot(3);
    EFI_STATUS broadcast = EFI_SUCCESS;
    InNextSmi([&] {
        MM_COMPLETION token = nullptr;
        // CPU 1 is still busy with a non-blocking call when the broadcast comes.
        Mp()->DispatchProcedure(
            Mp(),
            [](VOID*) EFIAPI -> EFI_STATUS {
                // The pauses keep CPU 1 busy while the BSP goes on to the broadcast. This
                // procedure leaves g_runs alone, so any run counted comes from the broadcast.
                for (int i = 0; i < 2000; ++i) {
                    CpuPause();
                }
                return EFI_SUCCESS;
            },
            1, 0, nullptr, &token, nullptr);
        MM_COMPLETION all = nullptr;
        broadcast = Mp()->BroadcastProcedure(Mp(), Count, 0, nullptr, &all, nullptr);
        // Waits only for the first call; the refused broadcast has started nothing to wait for.
        Mp()->WaitForProcedure(Mp(), token);
    });
    EXPECT_EQ(broadcast, EFI_NOT_READY);
    EXPECT_EQ(g_runs.load(), 0u);
}

} // namespace

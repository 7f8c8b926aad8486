// Delayed dispatch: registration and its limits, due entries run by the dispatcher, rescheduling, the group
// wait, the drain at the end of PEI and the ten-second completion time-out on the ACPI timer (which wraps
// every 4.7 seconds), with every timer read moving the virtual clock on by one millisecond.
#include "core_fixture.h"

#include "Library/PeiAcpiTimerLib.h"
#include "Ppi/StatusCode.h"

#include <vector>

namespace {

using core_test::CoreFixture;

// Drives the delayed-dispatch PPI on virtual time and checks what it leaves behind. The fixture
// brings up the timer library, a status-code PPI and the delayed-dispatch table; the tests then
// register callbacks and let them run through the registration itself, a dispatcher pass, the
// group wait or the end-of-PEI callback. Callbacks append to gRuns and reported status codes go to
// gCodes, file-level vectors that SetUp clears for each test. Results are read from these two,
// from the table in its HOB, from the console text and from the count of assertions.
struct StatusCode {
    EFI_STATUS_CODE_TYPE Type;
    EFI_STATUS_CODE_VALUE Value;
};
std::vector<StatusCode> gCodes;
EFI_STATUS EFIAPI CodeRecord(IN CONST EFI_PEI_SERVICES**, IN EFI_STATUS_CODE_TYPE Type,
                             IN EFI_STATUS_CODE_VALUE Value, IN UINT32, IN CONST EFI_GUID*,
                             IN CONST EFI_STATUS_CODE_DATA*) {
    gCodes.push_back({Type, Value});
    return EFI_SUCCESS;
}
EFI_PEI_PROGRESS_CODE_PPI gProgressCode = {CodeRecord};

// Every run of a callback: its context, and what it asks for next (its context's low 32 bits, once).
std::vector<UINT64> gRuns;
// The new delay is taken before the context is cleared, so a second run sees context 0 and asks
// for no more time. A context of 5 is recorded as 5 and falls due again 5 us later; that run
// records 0 and the entry runs out.
VOID EFIAPI RunRecord(IN OUT UINT64* Context, OUT UINT32* NewDelay) {
    gRuns.push_back(*Context);
    *NewDelay = static_cast<UINT32>(*Context);
    *Context = 0;
}
// A callback that never finishes: it asks for five more seconds every time.
VOID EFIAPI RunForEver(IN OUT UINT64* Context, OUT UINT32* NewDelay) {
    // The context is left alone, and 5000000 us is the longest delay that is not cut, so the entry
    // keeps its slot after a run.
    gRuns.push_back(*Context);
    *NewDelay = 5000000;
}

class DelayedDispatchTest : public CoreFixture {
protected:
    void SetUp() override {
        // Has to come first: it makes the chipset that the timer library and the read step below
        // use, and starts the core instance that takes the PPI.
        CoreFixture::SetUp();
        gCodes.clear();
        gRuns.clear();
        ASSERT_EQ(AcpiTimerLibConstructor(), RETURN_SUCCESS);
        chipset_->SetTimerReadStepNs(1000000);
        // The descriptor points at this GUID member, so changing the value in place is enough to
        // install the PPI under the status-code GUID. The interface pointer still leads to the
        // placeholder member and is replaced as well.
        progress_.Guid = gEfiPeiStatusCodePpiGuid;
        progress_.Descriptor.Ppi = &gProgressCode;
        ASSERT_EQ(Table().InstallPpi(Services(), &progress_.Descriptor), EFI_SUCCESS);
        DelayedDispatchSetup(&instance_);
        ASSERT_NE(instance_.DelayedDispatchTable, nullptr);
        ASSERT_EQ(Table().LocatePpi(Services(), &gEfiPeiDelayedDispatchPpiGuid, 0, nullptr,
                                    reinterpret_cast<VOID**>(&ppi_)),
                  EFI_SUCCESS);
    }
    DelayedDispatchTableData& TableData() {
        return *static_cast<DelayedDispatchTableData*>(instance_.DelayedDispatchTable);
    }
    EFI_STATUS Register(UINT64 Context, UINT32 Delay, EFI_GUID* Group = nullptr,
                        EFI_DELAYED_DISPATCH_FUNCTION Function = RunRecord) {
        return ppi_->Register(ppi_, Function, Context, Group, Delay);
    }
    // Reads the virtual clock itself and not the timer, so asking for the time does not move it.
    UINT64 NowMicroseconds() { return chipset_->ClockNs() / 1000; }

    core_test::TestPpi progress_{0};
    EFI_DELAYED_DISPATCH_PPI* ppi_ = nullptr;
    EFI_GUID group_{0x1A2B3C4D, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
};

TEST_F(DelayedDispatchTest, TheTableIsAGuidHobOf692BytesMadeOnce) {
    // The table pointer is the data right behind the GUID HOB's header, so one header back is the
    // HOB.
    const auto* Hob = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(instance_.DelayedDispatchTable) - 1;
    EXPECT_EQ(Hob->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(Hob->Header.HobLength, 696u) << "692 bytes rounded up to 8";
    EXPECT_EQ(TableData().Count, 0u);
    // A second set-up (the next entry of the core) finds the same HOB again.
    VOID* const Table = instance_.DelayedDispatchTable;
    // With the pointer cleared, set-up has to get the table from the HOB list; the same address
    // shows that no second HOB was made.
    instance_.DelayedDispatchTable = nullptr;
    DelayedDispatchSetup(&instance_);
    EXPECT_EQ(instance_.DelayedDispatchTable, Table);
}

TEST_F(DelayedDispatchTest, ADelayOfZeroRunsDuringTheRegistration) {
    ASSERT_EQ(Register(7, 0), EFI_SUCCESS);
    EXPECT_EQ(gRuns, std::vector<UINT64>{7}) << "it asked for 7 us more: it stays, and runs once due";
    EXPECT_EQ(TableData().Count, 1u);
    // The low half of this context is 0, so this entry runs out in its first run. The 7 us of the
    // first entry have long passed, as a single timer read takes 1000 us.
    ASSERT_EQ(Register(0x100000000ull, 0), EFI_SUCCESS);
    EXPECT_EQ(gRuns.size(), 3u) << "the first entry was due again";
}

TEST_F(DelayedDispatchTest, RegistrationsAreCheckedAndTheNinthFindsNoRoom) {
    EXPECT_EQ(Register(1, 5000001), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->Register(ppi_, nullptr, 1, nullptr, 10), EFI_INVALID_PARAMETER);
    EXPECT_EQ(ppi_->Register(nullptr, RunRecord, 1, nullptr, 10), EFI_INVALID_PARAMETER);
    EXPECT_NE(Console().find("PeiDelayedDispatchRegister Invalid parameter."), std::string::npos);
    // Context 0 would drop an entry at its first run; five seconds keep all eight waiting while
    // the table fills. Even entries carry the group, odd ones pass none, which is stored as a zero
    // GUID.
    for (int Entry = 0; Entry < 8; ++Entry) {
        ASSERT_EQ(Register(0, 5000000, Entry % 2 == 0 ? &group_ : nullptr), EFI_SUCCESS) << Entry;
    }
    EXPECT_EQ(Register(0, 5000000), EFI_OUT_OF_RESOURCES);
    EXPECT_NE(Console().find("PeiDelayedDispatchRegister Too many entries requested\n"), std::string::npos);
    EXPECT_EQ(TableData().Count, 8u);
    EXPECT_TRUE(CompareGuid(&TableData().Entries[0].DelayedGroupId, &group_));
    EXPECT_TRUE(IsZeroBuffer(&TableData().Entries[1].DelayedGroupId, sizeof(EFI_GUID)));
    EXPECT_NE(Console().find("    Requested Delay = 5000000\n"), std::string::npos);
}

TEST_F(DelayedDispatchTest, ADueEntryRunsInTheNextPassAndARunOutEntryLeavesItsSlot) {
    ASSERT_EQ(Register(0, 20000), EFI_SUCCESS);
    ASSERT_EQ(Register(5, 1000000), EFI_SUCCESS);
    EXPECT_FALSE(DelayedDispatchDispatcher(&instance_, &TableData(), nullptr)) << "nothing is due yet";
    // 30 ms, in nanoseconds: past the first entry's 20 ms and far short of the second's 1 s, so
    // just one of them falls due.
    chipset_->ClockNs() += 30000000;
    EXPECT_TRUE(DelayedDispatchDispatcher(&instance_, &TableData(), nullptr));
    EXPECT_EQ(gRuns, std::vector<UINT64>{0});
    ASSERT_EQ(TableData().Count, 1u) << "later entries move down";
    EXPECT_EQ(TableData().Entries[0].Context, 5u);
}

TEST_F(DelayedDispatchTest, ANewDelayAboveFiveSecondsIsCutToFiveSeconds) {
    ASSERT_EQ(Register(6000000, 0), EFI_SUCCESS);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_NE(Console().find("DelayedDispatchDispatcher Illegal new delay 6000000 requested\n"),
              std::string::npos);
    ASSERT_EQ(TableData().Count, 1u);
    const DelayedCallRecord& Entry = TableData().Entries[0];
    EXPECT_EQ(Entry.RequestedDelay, 5000000u);
    // The trigger time was set a few timer reads ago; 10000 us allows for ten of them.
    EXPECT_NEAR(static_cast<double>(Entry.TriggerTime), static_cast<double>(NowMicroseconds() + 5000000),
                10000);
}

TEST_F(DelayedDispatchTest, TheGroupWaitRunsUntilNoEntryOfTheGroupIsLeft) {
    // Contexts whose low half is 0: each entry runs out at its first run.
    ASSERT_EQ(Register(1ull << 32, 1000000, &group_), EFI_SUCCESS);
    ASSERT_EQ(Register(2ull << 32, 2000000, &group_), EFI_SUCCESS);
    ASSERT_EQ(Register(3ull << 32, 4000000), EFI_SUCCESS);
    const UINT64 Start = NowMicroseconds();
    EXPECT_EQ(ppi_->WaitOnEvent(ppi_, group_), EFI_SUCCESS);
    EXPECT_EQ(gRuns, (std::vector<UINT64>{1ull << 32, 2ull << 32}));
    EXPECT_EQ(TableData().Count, 1u) << "only the entry outside the group is left";
    // The group's last deadline is at 2 s and the ungrouped entry's at 4 s, so these bounds show
    // that the wait did not stay for the latter.
    EXPECT_GE(NowMicroseconds() - Start, 2000000u);
    EXPECT_LT(NowMicroseconds() - Start, 4000000u);
    // A zero GUID is what ungrouped entries hold, so it cannot name a group to wait for.
    const EFI_GUID None{};
    EXPECT_EQ(ppi_->WaitOnEvent(ppi_, None), EFI_UNSUPPORTED);
    EXPECT_NE(Console().find("PeiDelayedDispatchWaitOnEvent Delayed Group ID is a null GUID\n"),
              std::string::npos);
}

TEST_F(DelayedDispatchTest, TheEndOfPeiDrainsTheTable) {
    ASSERT_EQ(Register(0, 3000000), EFI_SUCCESS);
    ASSERT_EQ(Register(0, 1000000), EFI_SUCCESS);
    // Called directly in the form of a notification callback. The entries are registered with the
    // later deadline first, and the drain has to outlast both.
    EXPECT_EQ(PeiDelayedDispatchOnEndOfPei(const_cast<EFI_PEI_SERVICES**>(Services()), nullptr, nullptr),
              EFI_SUCCESS);
    EXPECT_EQ(TableData().Count, 0u);
    EXPECT_EQ(gRuns.size(), 2u);
    EXPECT_NE(Console().find("PeiDelayedDispatchOnEndOfPei Count of dispatch cycles is "), std::string::npos);
}

TEST_F(DelayedDispatchTest, AGroupThatNeverFinishesTimesOutAfterTenSecondsAcrossTimerWraps) {
    ASSERT_EQ(Register(0, 100, &group_, RunForEver), EFI_SUCCESS);
    const UINT64 Start = NowMicroseconds();
    EXPECT_EQ(ppi_->WaitOnEvent(ppi_, group_), EFI_SUCCESS);
    const UINT64 Waited = NowMicroseconds() - Start;
    // The counter wraps about every 4.7 s, so at about 4.7 s and 9.4 s; elapsed time must be added
    // up across both wraps. The upper bound leaves 100 ms, a hundred timer reads, for noticing the
    // time-out.
    EXPECT_GT(Waited, 10000000u) << "the 24-bit counter wrapped twice on the way";
    EXPECT_LT(Waited, 10100000u);
    EXPECT_NE(Console().find("DelayedDispatchDispatcher - DelayedDispatch Completion timeout!\n"),
              std::string::npos);
    ASSERT_EQ(gCodes.size(), 1u);
    EXPECT_EQ(gCodes[0].Type, 0x80000002u);
    EXPECT_EQ(gCodes[0].Value, 0x03020006u);
    EXPECT_EQ(assertions_, 1u);
    EXPECT_EQ(TableData().Count, 0u) << "the table is given up";
    EXPECT_GE(gRuns.size(), 2u) << "at once and five seconds later";
}

} // namespace

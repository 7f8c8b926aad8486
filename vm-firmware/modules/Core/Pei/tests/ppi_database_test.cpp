// The PPI database: installation order and growth, refused lists rolled back, both kinds of notification and
// which pairs of notification and PPI run when.
#include "core_fixture.h"

#include <deque>

namespace {

using core_test::CoreFixture;
using core_test::TestPpi;

// Notification routines record (notification id, PPI interface) pairs.
struct NotifyLog {
    // Kept in the order of the calls. Tests compare the whole list, so an extra, missing or
    // reordered call fails them.
    std::vector<std::pair<UINT32, VOID*>> Calls;
    // A PPI to install from inside the notification (once).
    EFI_PEI_PPI_DESCRIPTOR* InstallOnce = nullptr;
};
// The notification routine is static and gets no context argument for the log, so it finds the log
// of the running test here.
NotifyLog* gLog = nullptr;

// A one-entry notification list that can be recognised in the log. The descriptor points into its
// own object and its address is what gets registered, so an instance must not be copied or moved,
// and must live as long as the core may call it.
struct TestNotify {
    TestNotify(UINT32 Id, const EFI_GUID& Guid, UINTN Flags)
        : Id(Id),
          GuidCopy(Guid), Descriptor{Flags | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &GuidCopy, Routine} {}
    static EFI_STATUS EFIAPI Routine(EFI_PEI_SERVICES** PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor,
                                     VOID* Ppi) {
        // Steps back from the member to the object around it. This works only because the core
        // passes the very descriptor that was registered, not a copy.
        auto* self = reinterpret_cast<TestNotify*>(reinterpret_cast<UINT8*>(Descriptor) -
                                                   offsetof(TestNotify, Descriptor));
        // Logged before the nested install, so calls caused by that install come later in the
        // list.
        gLog->Calls.emplace_back(self->Id, Ppi);
        if (gLog->InstallOnce != nullptr) {
            EFI_PEI_PPI_DESCRIPTOR* Install = gLog->InstallOnce;
            // Cleared before the install, because InstallPpi can run callback notifications at
            // once and so enter this routine again. Otherwise the same PPI would be installed
            // repeatedly.
            gLog->InstallOnce = nullptr;
            (*PeiServices)->InstallPpi(const_cast<CONST EFI_PEI_SERVICES**>(PeiServices), Install);
        }
        return EFI_SUCCESS;
    }
    UINT32 Id;
    // The descriptor holds only a pointer to the GUID, so the object keeps a copy that lives as
    // long as the descriptor.
    EFI_GUID GuidCopy;
    EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
};

// Installs PPIs and registers notifications through the services table, then compares the log with
// the expected pairs. Callbacks run inside the service call, while dispatch notifications run only
// when a test calls DispatchNotifyPass.
class PpiDatabaseTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        gLog = &log_;
    }
    void TearDown() override {
        // The log is a member of the fixture and ends with it, so the global pointer must not
        // outlive the test.
        gLog = nullptr;
        CoreFixture::TearDown();
    }
    // The core keeps the address of the descriptor, so the TestPpi must stay in place while the
    // database is used.
    EFI_STATUS Install(TestPpi& Ppi) { return Table().InstallPpi(Services(), &Ppi.Descriptor); }
    EFI_STATUS Notify(TestNotify& Notify) { return Table().NotifyPpi(Services(), &Notify.Descriptor); }
    NotifyLog log_;
};

TEST_F(PpiDatabaseTest, SixtyFiveInstallsGrowTheTableBySixtyFourAndAllAreFound) {
    // A deque does not move its elements when it grows at the end. A vector would, and the
    // descriptors already installed would then have stale addresses.
    std::deque<TestPpi> ppis;
    std::vector<UINTN> capacities;
    for (UINT32 i = 0; i < 65; ++i) {
        // Read before the install, so capacities[i] is the capacity while the table holds i
        // entries.
        capacities.push_back(instance_.PpiTable.Capacity);
        ASSERT_EQ(Install(ppis.emplace_back(0x1000 + i)), EFI_SUCCESS);
    }
    EXPECT_EQ(capacities[0], 0u);
    EXPECT_EQ(capacities[1], 64u);
    // The 64 entries fill the table exactly. Only the 65th install makes it grow, to 128.
    EXPECT_EQ(capacities[64], 64u);
    EXPECT_EQ(instance_.PpiTable.Capacity, 128u);
    for (TestPpi& ppi : ppis) {
        VOID* Interface = nullptr;
        EFI_PEI_PPI_DESCRIPTOR* Descriptor = nullptr;
        ASSERT_EQ(Table().LocatePpi(Services(), &ppi.Guid, 0, &Descriptor, &Interface), EFI_SUCCESS);
        // The pointers must be the installed ones, which shows that the first 64 entries survived
        // the growth.
        EXPECT_EQ(Descriptor, &ppi.Descriptor);
        EXPECT_EQ(Interface, &ppi.Interface);
    }
}

TEST_F(PpiDatabaseTest, AListWhoseSecondDescriptorIsNoPpiLeavesTheTableAsItWas) {
    TestPpi before(0x2000);
    ASSERT_EQ(Install(before), EFI_SUCCESS);
    EFI_GUID guids[3] = {{0x2001, 0, 0, {}}, {0x2002, 0, 0, {}}, {0x2003, 0, 0, {}}};
    UINT64 interface = 0;
    // The middle entry has no flags at all, so it is neither a PPI nor the end of the list. The
    // first entry is valid and must be taken back when the second is refused.
    EFI_PEI_PPI_DESCRIPTOR list[3] = {
        {EFI_PEI_PPI_DESCRIPTOR_PPI, &guids[0], &interface},
        {0, &guids[1], &interface},
        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guids[2], &interface}};
    // Registered before the install, so it would be called if the first PPI were offered before
    // the whole list was accepted.
    TestNotify watcher(1, guids[0], EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
    ASSERT_EQ(Notify(watcher), EFI_SUCCESS);
    EXPECT_EQ(Table().InstallPpi(Services(), list), EFI_INVALID_PARAMETER);
    // Only the entry from before is left.
    EXPECT_EQ(instance_.PpiTable.Count, 1u);
    VOID* Interface = nullptr;
    EXPECT_EQ(Table().LocatePpi(Services(), &guids[0], 0, nullptr, &Interface), EFI_NOT_FOUND);
    EXPECT_TRUE(log_.Calls.empty()) << "the refused list's first PPI reached its notification";
    EXPECT_NE(Console().find("ERROR -> InstallPpi: 00002002-0000-0000-0000-000000000000"), std::string::npos);
}

TEST_F(PpiDatabaseTest, RefusedInstallsAndNotificationsAndMissingPpis) {
    TestPpi ppi(0x3000);
    TestPpi stranger(0x3001);
    EXPECT_EQ(Table().InstallPpi(Services(), nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Table().NotifyPpi(Services(), nullptr), EFI_INVALID_PARAMETER);
    // The descriptor ends its list but asks for neither callback nor dispatch, so there is no
    // table to put it in.
    EFI_PEI_NOTIFY_DESCRIPTOR neither = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &ppi.Guid,
                                         TestNotify::Routine};
    EXPECT_EQ(Table().NotifyPpi(Services(), &neither), EFI_INVALID_PARAMETER);
    // The PPI to replace was never installed. The new one must not be added in its place, so the
    // count below stays 0.
    EXPECT_EQ(Table().ReInstallPpi(Services(), &stranger.Descriptor, &ppi.Descriptor), EFI_NOT_FOUND);
    EXPECT_EQ(instance_.PpiTable.Count, 0u);
    EXPECT_EQ(instance_.CallbackNotifyTable.Count + instance_.DispatchNotifyTable.Count, 0u);
}

TEST_F(PpiDatabaseTest, TwoPpisOfOneGuidAreLocatedByInstanceAndBothOfferedInInstallationOrder) {
    TestPpi first(0x4000);
    TestPpi second(0x4000);
    TestNotify watcher(7, first.Guid, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
    ASSERT_EQ(Install(first), EFI_SUCCESS);
    ASSERT_EQ(Install(second), EFI_SUCCESS);
    VOID* Interface = nullptr;
    // Instances count from 0 among the entries of the same GUID, so 1 is the second install and 2
    // is past the last.
    ASSERT_EQ(Table().LocatePpi(Services(), &first.Guid, 1, nullptr, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Interface, &second.Interface);
    EXPECT_EQ(Table().LocatePpi(Services(), &first.Guid, 2, nullptr, &Interface), EFI_NOT_FOUND);
    // A callback registered after both runs at once for each, in installation order.
    ASSERT_EQ(Notify(watcher), EFI_SUCCESS);
    const std::vector<std::pair<UINT32, VOID*>> expected = {{7, &first.Interface}, {7, &second.Interface}};
    EXPECT_EQ(log_.Calls, expected);
}

TEST_F(PpiDatabaseTest, DispatchNotificationsWaitForThePassAndRunEachPairOnce) {
    TestPpi early(0x5000);
    TestPpi late(0x5000);
    TestNotify dispatch(1, early.Guid, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
    ASSERT_EQ(Install(early), EFI_SUCCESS);
    // The PPI is already there, and a callback would run now. A dispatch notification still waits
    // for a pass.
    ASSERT_EQ(Notify(dispatch), EFI_SUCCESS);
    EXPECT_TRUE(log_.Calls.empty()) << "a dispatch notification ran before the pass";
    DispatchNotifyPass(&instance_);
    ASSERT_EQ(log_.Calls.size(), 1u);
    ASSERT_EQ(Install(late), EFI_SUCCESS);
    // The first of these passes offers only the late PPI, since the early pair has already run.
    // The second finds nothing new, so the log ends with two calls.
    DispatchNotifyPass(&instance_);
    DispatchNotifyPass(&instance_);
    const std::vector<std::pair<UINT32, VOID*>> expected = {{1, &early.Interface}, {1, &late.Interface}};
    EXPECT_EQ(log_.Calls, expected);
}

TEST_F(PpiDatabaseTest, APpiInstalledByADispatchNotificationIsOfferedInTheSamePass) {
    TestPpi trigger(0x6000);
    TestPpi installed(0x6001);
    TestNotify first(1, trigger.Guid, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
    TestNotify second(2, installed.Guid, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
    ASSERT_EQ(Notify(first), EFI_SUCCESS);
    // Registered while its PPI does not exist yet. It can run only if the pass looks again at what
    // was installed meanwhile.
    ASSERT_EQ(Notify(second), EFI_SUCCESS);
    ASSERT_EQ(Install(trigger), EFI_SUCCESS);
    // The routine of the first notification installs this PPI while the pass is running.
    log_.InstallOnce = &installed.Descriptor;
    DispatchNotifyPass(&instance_);
    const std::vector<std::pair<UINT32, VOID*>> expected = {{1, &trigger.Interface},
                                                            {2, &installed.Interface}};
    EXPECT_EQ(log_.Calls, expected);
}

TEST_F(PpiDatabaseTest, ReinstallReplacesTheEntryAndOffersItToCallbacksOnly) {
    TestPpi old_ppi(0x7000);
    TestPpi new_ppi(0x7000);
    TestNotify callback(1, old_ppi.Guid, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK);
    TestNotify dispatch(2, old_ppi.Guid, EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH);
    ASSERT_EQ(Install(old_ppi), EFI_SUCCESS);
    ASSERT_EQ(Notify(callback), EFI_SUCCESS);
    ASSERT_EQ(Notify(dispatch), EFI_SUCCESS);
    // Runs the dispatch notification for the old PPI first. The log is then cleared, so only calls
    // caused by the reinstall are compared.
    DispatchNotifyPass(&instance_);
    log_.Calls.clear();
    ASSERT_EQ(Table().ReInstallPpi(Services(), &old_ppi.Descriptor, &new_ppi.Descriptor), EFI_SUCCESS);
    // This pass adds nothing: the replaced entry does not count as new for a dispatch notification
    // that already ran for it. The one expected call is the callback made during the reinstall.
    DispatchNotifyPass(&instance_);
    const std::vector<std::pair<UINT32, VOID*>> expected = {{1, &new_ppi.Interface}};
    EXPECT_EQ(log_.Calls, expected);
    VOID* Interface = nullptr;
    // Instance 0 is now the new PPI, so the old entry was replaced and not kept in front of it.
    ASSERT_EQ(Table().LocatePpi(Services(), &old_ppi.Guid, 0, nullptr, &Interface), EFI_SUCCESS);
    EXPECT_EQ(Interface, &new_ppi.Interface);
}

TEST_F(PpiDatabaseTest, AServiceCalledWithAForeignPeiServicesValueStopsAtTheSignatureCheck) {
    // The core finds its instance from the address of the services pointer. Passing the second
    // word keeps the word before it readable, and that word is 0 instead of a signature.
    UINT64 not_the_core[2] = {0, 0};
    TestPpi ppi(0x8000);
    // The statement runs in a child process, so stopping at the assertion does not end the test
    // program. The table is reached through the real services pointer, and only the argument is
    // foreign.
    EXPECT_EXIT(
        {
            StopAtAssertions();
            (*Services())
                ->InstallPpi(reinterpret_cast<CONST EFI_PEI_SERVICES**>(&not_the_core[1]), &ppi.Descriptor);
        },
        testing::ExitedWithCode(kAssertionExit),
        "ASSERT vm-firmware/modules/Core/Pei/Ppi.cpp\\([0-9]+\\): CR has Bad Signature");
}

} // namespace

// SEV-SNP page states: page-state changes in buffer runs and GHCB rounds, PVALIDATE by instruction or
// through the SVSM with the fall-back to 4 KiB pages, and the SVSM call protocol.
#include "cc_exit_fixture.h"

namespace {

using namespace cc_test;

constexpr std::uint64_t kRange = 0x1000000; // 16 MiB: the pages whose state changes

class PageStateTest : public CcExitFixture {
protected:
    void SetUp() override { boot(Guest::SevSnp); }
    void enable_svsm() {
        Hypervisor->enable_svsm(kCallingArea);
        write<std::uint64_t>(SVSM_INFORMATION_PRESENT, 1);
        write<std::uint64_t>(SVSM_INFORMATION_CAA, kCallingArea);
    }
    // A page-state buffer with the given entries, current entry 0.
    static SNP_PAGE_STATE_HEADER* buffer(const std::vector<std::uint64_t>& entries) {
        auto* header = reinterpret_cast<SNP_PAGE_STATE_HEADER*>(simvm::GuestMemory::pointer(kData));
        header->CurrentEntry = 0;
        header->EndEntry = static_cast<std::uint16_t>(entries.size() - 1);
        std::memcpy(header + 1, entries.data(), entries.size() * 8);
        return header;
    }
};

TEST_F(PageStateTest, SixHundredPagesGoInTwoRunsAndRoundsOf253RepeatedUntilDone) {
    Hypervisor->set_page_state_progress(200); // the hypervisor works through 200 entries per request
    SetPageState(simvm::GuestMemory::pointer(kData), TRUE, 600, kRange);
    const auto requests = Hypervisor->page_state_requests();
    // Run 1 (506 pages): rounds of 253 and 253 entries, each sent again after 200; run 2: 94 entries.
    const std::vector<std::pair<int, int>> expected = {{0, 252}, {200, 252}, {0, 252}, {200, 252}, {0, 93}};
    ASSERT_EQ(requests.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].CurrentEntry, expected[i].first) << i;
        EXPECT_EQ(requests[i].EndEntry, expected[i].second) << i;
    }
    for (std::uint64_t page = 0; page < 600; ++page) {
        ASSERT_TRUE(Hypervisor->page_private(kRange + page * 0x1000)) << page;
        ASSERT_TRUE(Hypervisor->page_validated(kRange + page * 0x1000)) << page;
    }
    EXPECT_FALSE(Hypervisor->page_private(kRange + 600 * 0x1000));
    EXPECT_EQ(Hypervisor->pvalidates(0), 600u);
}

TEST_F(PageStateTest, SharedPagesLoseTheirValidationBeforeTheHypervisorSeesThem) {
    SetPageState(simvm::GuestMemory::pointer(kData), TRUE, 4, kRange);
    simvm::machine().trace().clear();
    SetPageState(simvm::GuestMemory::pointer(kData), FALSE, 4, kRange);
    for (std::uint64_t page = 0; page < 4; ++page) {
        EXPECT_FALSE(Hypervisor->page_private(kRange + page * 0x1000));
        EXPECT_FALSE(Hypervisor->page_validated(kRange + page * 0x1000));
    }
    // Every rescinding PVALIDATE comes before the page-state request.
    const auto accesses = simvm::machine().trace().all();
    std::size_t pvalidates = 0;
    bool request_seen = false;
    for (const simvm::Access& a : accesses) {
        if (a.Kind == simvm::AccessKind::Pvalidate) {
            EXPECT_FALSE(request_seen);
            EXPECT_EQ(a.SubFunction & 2u, 0u); // rescind
            ++pvalidates;
        } else if (a.Kind == simvm::AccessKind::VmgExit) {
            request_seen = true;
        }
    }
    EXPECT_EQ(pvalidates, 4u);
    EXPECT_TRUE(request_seen);
}

TEST_F(PageStateTest, A2MiBPvalidateAnsweredWithSizeMismatchIsDoneAs512SmallOnes) {
    Hypervisor->map_small(kRange);
    Pvalidate(buffer({SnpPageStateEntry(kRange >> 12, SNP_PAGE_STATE_PRIVATE, TRUE)}));
    EXPECT_EQ(Hypervisor->pvalidates(1), 1u);
    EXPECT_EQ(Hypervisor->pvalidates(0), 512u);
    EXPECT_TRUE(Hypervisor->page_validated(kRange));
    EXPECT_TRUE(Hypervisor->page_validated(kRange + 0x1FF000));
    EXPECT_FALSE(Hypervisor->page_validated(kRange + 0x200000));
}

TEST_F(PageStateTest, ThroughTheSvsmA2MiBMismatchGoesAgainAs512EntriesInListsOfAtMost510) {
    enable_svsm();
    Hypervisor->map_small(kRange + 0x200000);
    Pvalidate(buffer({SnpPageStateEntry(kRange >> 12, SNP_PAGE_STATE_PRIVATE, TRUE),
                      SnpPageStateEntry((kRange + 0x200000) >> 12, SNP_PAGE_STATE_PRIVATE, TRUE),
                      SnpPageStateEntry((kRange + 0x400000) >> 12, SNP_PAGE_STATE_PRIVATE, FALSE)}));
    const auto calls = Hypervisor->svsm_calls();
    // The list of three stops at the second; its 512 pages in 510 and 2; then the third alone.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].Entries, 3u);
    EXPECT_EQ(calls[1].Entries, 510u);
    EXPECT_EQ(calls[2].Entries, 2u);
    EXPECT_EQ(calls[3].Entries, 1u);
    for (const std::uint64_t page : {kRange, kRange + 0x200000, kRange + 0x3FF000, kRange + 0x400000}) {
        EXPECT_TRUE(Hypervisor->page_validated(page)) << std::hex << page;
    }
    for (const auto& call : calls) {
        EXPECT_EQ(call.Rax, 1u); // core protocol, PVALIDATE
    }
    EXPECT_TRUE(simvm::machine().trace().of(simvm::AccessKind::Pvalidate).empty()); // the SVSM did them all
    EXPECT_EQ(read<std::uint8_t>(kCallingArea), 0u);
}

TEST_F(PageStateTest, BusySvsmAnswersRepeatTheCall) {
    enable_svsm();
    Hypervisor->svsm_busy_answers(2);
    Pvalidate(buffer({SnpPageStateEntry(kRange >> 12, SNP_PAGE_STATE_PRIVATE, FALSE)}));
    EXPECT_EQ(Hypervisor->svsm_calls().size(), 3u);
    EXPECT_TRUE(Hypervisor->page_validated(kRange));
    // The GHCB MSR is the GHCB again after the MSR-protocol call.
    EXPECT_EQ(simvm::machine().read_msr(MSR_SEV_ES_GHCB), kGhcb);
}

TEST_F(PageStateTest, ACallTheSvsmLeavesPendingEndsTheGuest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    enable_svsm();
    Hypervisor->svsm_leave_pending(true);
    EXPECT_DEATH(Pvalidate(buffer({SnpPageStateEntry(kRange >> 12, SNP_PAGE_STATE_PRIVATE, FALSE)})),
                 "asked the hypervisor to end it \\(reason set 0, reason 0\\)");
}

TEST_F(PageStateTest, AFailedPvalidateIsReportedAndEndsTheGuest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A 2 MiB entry at an address that is not 2 MiB aligned: the instruction answers 1 (bad input).
    EXPECT_DEATH(
        Pvalidate(buffer({SnpPageStateEntry((kRange + 0x1000) >> 12, SNP_PAGE_STATE_PRIVATE, TRUE)})),
        "cc_exit_test_module:BasePvalidate: Failed to Validate address 0x1001000 Error code 1"
        "(.|\n)*asked the hypervisor to end it");
}

} // namespace

// Memory type information before a boot: the next sizes from the previous (HOB) and current (configuration
// table) pages, the variable written only when something changed or it was missing, boot modes 4 and 0x20,
// HOBs that are short or carry no end entry, and the warm reset of the plain build without the TDX I/O path.
#include "boot_manager_fixture.h"

namespace {

constexpr UINT32 kEnd = 16;

class MemoryTypeTest : public bm_test::BootManagerFixture {
protected:
    void SetUp() override {}
    // A machine whose HOB holds `previous` and whose configuration table holds `current` (each ended by type
    // 16).
    void Machine(std::vector<EFI_MEMORY_TYPE_INFORMATION> previous,
                 std::vector<EFI_MEMORY_TYPE_INFORMATION> current, UINT32 boot_mode = 0) {
        current_ = std::move(current);
        current_.push_back({kEnd, 0});
        Boot([&] {
            std::vector<std::uint8_t> bytes(previous.size() * sizeof(EFI_MEMORY_TYPE_INFORMATION));
            std::memcpy(bytes.data(), previous.data(), bytes.size());
            core_->Hobs().AddGuidHob(gEfiMemoryTypeInformationGuid, bytes);
            core_->Hobs().SetBootMode(boot_mode);
            core_->InstallConfigurationTable(gEfiMemoryTypeInformationGuid, current_.data());
        });
    }
    std::optional<std::vector<EFI_MEMORY_TYPE_INFORMATION>> Saved() const {
        const auto* variable =
            core_->Variables().Find(u"MemoryTypeInformation", gEfiMemoryTypeInformationGuid);
        if (variable == nullptr) {
            return std::nullopt;
        }
        EXPECT_EQ(variable->attributes, 0x03u);
        std::vector<EFI_MEMORY_TYPE_INFORMATION> entries(variable->data.size() / 8);
        std::memcpy(entries.data(), variable->data.data(), entries.size() * 8);
        return entries;
    }
    std::vector<EFI_MEMORY_TYPE_INFORMATION> current_;
};

TEST_F(MemoryTypeTest, TheNextSizesFollowThePreviousAndCurrentPages) {
    struct Case {
        UINT32 previous;
        UINT32 current;
        UINT32 boot_mode;
        UINT32 next;
    } cases[] = {
        {100, 200, 0, 250}, {400, 200, 0, 400}, {400, 200, 4, 250},
        {2, 2, 0, 4},       {0, 0, 0, 0},       {300, 200, 0, 300},
    };
    for (const auto& c : cases) {
        Machine({{EfiBootServicesData, c.previous}, {kEnd, 0}}, {{EfiBootServicesData, c.current}},
                c.boot_mode);
        bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_BOOT);
        const auto saved = Saved();
        ASSERT_TRUE(saved) << c.previous << "/" << c.current; // the variable did not exist yet
        EXPECT_EQ((*saved)[0].NumberOfPages, c.next)
            << c.previous << "/" << c.current << " mode " << c.boot_mode;
        EXPECT_FALSE(core_->LastReset()); // the reference build only reports the change
    }
    EXPECT_NE(Console().find("Memory  Previous  Current    Next   \n Type    Pages     Pages     Pages  \n"
                             "======  ========  ========  ========\n"),
              std::string::npos);
    EXPECT_NE(Console().find("  04    0000012C  000000C8  0000012C\n"), std::string::npos);
}

TEST_F(MemoryTypeTest, TheVariableIsWrittenOnlyWhenItChangesOrIsMissing) {
    const std::vector<EFI_MEMORY_TYPE_INFORMATION> previous = {
        {EfiBootServicesData, 400}, {EfiRuntimeServicesData, 10}, {kEnd, 0}};
    Machine(previous, {{EfiBootServicesData, 200}}); // runtime data is not in the current table: left alone
    ASSERT_EQ(core_->Variables().Set(u"MemoryTypeInformation", &gEfiMemoryTypeInformationGuid, 3, 8,
                                     previous.data()),
              EFI_SUCCESS);
    const auto writes = core_->Variables().Writes().size();
    bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_BOOT);
    EXPECT_EQ(core_->Variables().Writes().size(), writes);
    EXPECT_EQ(Console().find("Memory Type Information settings change.\n"), std::string::npos);

    // In recovery the step is skipped altogether.
    Machine(previous, {{EfiBootServicesData, 900}}, 0x20);
    bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_BOOT);
    EXPECT_FALSE(Saved());
}

TEST_F(MemoryTypeTest, ShortHobsGiveNothingAndACopyEndsWhereItsHobEnds) {
    Boot([&] {
        // A HOB of 28 bytes: too short for one 8-byte entry.
        std::vector<std::uint8_t> hob(28, 0);
        hob[0] = EFI_HOB_TYPE_GUID_EXTENSION;
        hob[2] = 28;
        std::memcpy(hob.data() + 8, &gEfiMemoryTypeInformationGuid, 16);
        core_->Hobs().AddRawHob(hob);
        current_ = {{EfiBootServicesData, 200}, {kEnd, 0}};
        core_->InstallConfigurationTable(gEfiMemoryTypeInformationGuid, current_.data());
    });
    bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_BOOT);
    EXPECT_FALSE(Saved());

    // Entries without the end type: the walk stops at the end of the copy.
    Machine({{EfiBootServicesData, 100}}, {{EfiBootServicesData, 200}});
    bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_BOOT);
    const auto saved = Saved();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ((*saved)[0].Type, EfiBootServicesData);
    EXPECT_EQ((*saved)[0].NumberOfPages, 250u);
}

TEST_F(MemoryTypeTest, ThePlainBuildResetsWarmAfterAChangeForABootOption) {
    probe_ = "BootManagerProbePlain";
    Machine({{EfiBootServicesData, 100}, {kEnd, 0}}, {{EfiBootServicesData, 200}});
    bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_APP); // an application: no reset
    EXPECT_FALSE(core_->LastReset());
    Machine({{EfiBootServicesData, 100}, {kEnd, 0}}, {{EfiBootServicesData, 200}});
    bm_->MemoryTypeInformationUpdate(LOAD_OPTION_CATEGORY_BOOT);
    ASSERT_TRUE(core_->LastReset());
    EXPECT_EQ(core_->LastReset()->type, EfiResetWarm);
    EXPECT_NE(Console().find("Memory Type Information settings change.\n...Warm Reset!!!\n"),
              std::string::npos);
}

} // namespace

// TpmWindowPrep on identity page tables like those the security phase leaves: which guests it changes, the
// split of a 1 GiB page down to the window's five 4 KiB entries, the page-table pool made read-only, the
// failures, the TPM detection that only works on an SEV guest once the window is unencrypted, and an
// emulator's own walk of the tables left.
#include "tpm_module_fixture.h"

#include "Ppi/TpmInitialized.h"

#include "identity_page_tables.h"
#include "probe/encrypted_page_probe.h"

namespace {

constexpr std::uint64_t kTables = 0x700000;
constexpr std::uint64_t kMask = 1ull << 51;
constexpr std::uint64_t kWindow = 0xFED40000;

class TpmWindowTest : public tpm_test::TpmModuleFixture {
protected:
    void SetUp() override {
        TpmModuleFixture::SetUp();
        // Page-table pools come from memory of their own, as after permanent memory is installed.
        instance_.MemoryMigrationPending = TRUE;
        instance_.PeiMemoryInstalled = FALSE;
        instance_.PhysicalMemoryBegin = 0x10000000;
        instance_.FreePhysicalMemoryTop = 0x14000000;
    }
    // An SEV guest (work area type 1, its TPM-window byte, the mask) on tables with the mask.
    void SevGuest(bool window_bit = true, std::uint64_t mask = kMask, bool gigabyte = true) {
        auto* area = static_cast<std::uint8_t*>(Pointer(0x80B000));
        area[0] = 1;
        area[4] = window_bit ? 0x02 : 0;
        std::memcpy(area + 0x14, &mask, 8);
        simvm::machine().registers().Cr3 = simvm::IdentityPageTablesBuild(kTables, kMask, gigabyte);
    }
    EFI_STATUS Prepare(const char* module = MODULE_TpmWindowPrep) {
        return RunModule(module, "TpmWindowPrep", "TpmWindowPrepmEntryPoint");
    }
    // The entry mapping a 4 KiB page, and its level (1: 4 KiB, 2: 2 MiB, 3: 1 GiB).
    static std::uint64_t EntryOf(std::uint64_t address, int* level) {
        std::uint64_t table = simvm::machine().registers().Cr3 & 0x000FFFFFFFFFF000ull & ~kMask;
        for (*level = 4; *level >= 1; --*level) {
            std::uint64_t entry = 0;
            std::memcpy(&entry, Pointer(table + ((address >> (12 + 9 * (*level - 1))) & 0x1FF) * 8), 8);
            if (*level == 1 || (entry & 0x80) != 0) {
                return entry;
            }
            table = entry & 0x000FFFFFFFFFF000ull & ~kMask;
        }
        return 0;
    }
};

TEST_F(TpmWindowTest, PlainGuestsAndSevWithoutTheBitAreLeftAlone) {
    for (int road = 0; road < 3; ++road) {
        SCOPED_TRACE(road);
        SetUp();
        if (road == 1) {
            SevGuest(false);
        } else {
            simvm::machine().registers().Cr3 =
                simvm::IdentityPageTablesBuild(kTables, road == 2 ? kMask : 0, true);
        }
        const std::vector<std::uint8_t> before(static_cast<std::uint8_t*>(Pointer(kTables)),
                                               static_cast<std::uint8_t*>(Pointer(kTables)) + 0x2000);
        EXPECT_EQ(Prepare(road == 2 ? MODULE_TpmWindowPrepSev : MODULE_TpmWindowPrep), EFI_ABORTED);
        EXPECT_EQ(std::memcmp(before.data(), Pointer(kTables), before.size()), 0);
        EXPECT_TRUE(HasPpi(gTpmWindowReadyPpiGuid));
        EXPECT_EQ(Console().find("mapping TPM MMIO"), std::string::npos);
        UnloadModules();
    }
}

TEST_F(TpmWindowTest, OneGigabytePageIsSplitDownToTheWindowsFivePages) {
    for (const char* module : {MODULE_TpmWindowPrep, MODULE_TpmWindowPrepSev}) {
        SCOPED_TRACE(module);
        SetUp();
        SevGuest();
        EXPECT_EQ(Prepare(module), EFI_ABORTED);
        EXPECT_NE(Console().find("TpmWindowPrepmEntryPoint: mapping TPM MMIO address range unencrypted\n"),
                  std::string::npos);
        EXPECT_NE(
            Console().find("TpmWindowPrep:SetMemoryEncDec: splitting 1GB page for Physical=0xFED40000\n"),
            std::string::npos)
            << Console();
        EXPECT_NE(
            Console().find("TpmWindowPrep:SetMemoryEncDec: splitting 2MB page for Physical=0xFED40000\n"),
            std::string::npos);
        // Every 4 KiB page of the 2 MiB around the window: only the window's five have lost the mask.
        for (std::uint64_t page = 0xFEC00000; page < 0xFEE00000; page += 0x1000) {
            int level = 0;
            const std::uint64_t entry = EntryOf(page, &level);
            ASSERT_EQ(level, 1);
            EXPECT_EQ((entry & kMask) == 0, page >= kWindow && page < kWindow + 0x5000) << std::hex << page;
            EXPECT_EQ(entry & 0x000FFFFFFFFFF000ull & ~kMask, page);
        }
        int level = 0;
        EXPECT_NE(EntryOf(0xFE000000, &level) & kMask, 0u);
        EXPECT_EQ(level, 2);
        EXPECT_NE(EntryOf(0x80000000, &level) & kMask, 0u);
        EXPECT_TRUE(HasPpi(gTpmWindowReadyPpiGuid));
        // CR0.WP is set again, and the pool's own 2 MiB is mapped read-only.
        EXPECT_NE(simvm::machine().registers().Cr0 & 0x10000, 0u);
        bool read_only_pool = false;
        for (std::uint64_t pool = 0x10000000; pool < 0x14000000; pool += 0x200000) {
            const std::uint64_t entry = EntryOf(pool, &level);
            read_only_pool = read_only_pool || (level == 2 && (entry & 0x2) == 0);
        }
        EXPECT_TRUE(read_only_pool);
        EXPECT_EQ(assertions_, 0u);
        UnloadModules();
    }
}

TEST_F(TpmWindowTest, ZeroMaskAndMissingEntries) {
    SevGuest(true, 0);
    EXPECT_EQ(Prepare(), EFI_ABORTED);
    EXPECT_NE(Console().find("TpmWindowPrepmEntryPoint: failed to map TPM MMIO address range unencrypted\n"),
              std::string::npos);
    EXPECT_NE(Console().find("ASSERT_RETURN_ERROR (Status = Access Denied)"), std::string::npos) << Console();
    EXPECT_TRUE(HasPpi(gTpmWindowReadyPpiGuid));
    // 2 MiB tables whose directory entry for the window is missing.
    UnloadModules();
    SetUp();
    SevGuest(true, kMask, false);
    const std::uint64_t zero = 0;
    std::memcpy(Pointer(kTables + 0x2000 + 3 * 0x1000 + ((kWindow >> 21) & 0x1FF) * 8), &zero, 8);
    EXPECT_EQ(Prepare(), EFI_ABORTED);
    EXPECT_NE(Console().find("TpmWindowPrep:SetMemoryEncDec: bad PDE for Physical=0xFED40000\n"),
              std::string::npos)
        << Console();
    EXPECT_NE(simvm::machine().registers().Cr0 & 0x10000, 0u);
    EXPECT_TRUE(HasPpi(gTpmWindowReadyPpiGuid));
}

TEST_F(TpmWindowTest, SevTpmIsFoundOnlyAfterTheWindowIsUnencrypted) {
    for (bool prepared : {false, true}) {
        SCOPED_TRACE(prepared);
        SetUp();
        SevGuest();
        Settings(SettingsImage());
        Tpm(simvm::TpmInterface::Crb);
        tpm_->SetEncryptionMask(kMask);
        TimerStep(1000);
        if (prepared) {
            EXPECT_EQ(Prepare(MODULE_TpmWindowPrepSev), EFI_ABORTED);
        }
        EXPECT_EQ(RunModule(MODULE_TpmDetectStageSev, "TpmDetectStage", "TpmDetectStagemEntryPoint"),
                  EFI_SUCCESS);
        EXPECT_EQ(pcd_->Get8(PCD_TOKEN_PcdTpmInterfaceType), prepared ? 2 : 3);
        EXPECT_EQ(tpm_->RefusedAccesses().empty(), prepared);
        tpm_.reset();
        UnloadModules();
    }
}

// The tables TpmWindowPrep leaves, walked by an emulator that takes the mask for a reserved bit: the window's
// five pages read what they hold, and every other page of the guest, which still carries the mask, faults.
// Before the module runs the window faults as well, and on tables without the mask every page reads.
TEST_F(TpmWindowTest, EmulatorReadsOnlyTheWindowWithoutTheMask) {
    struct Road {
        const char* name;
        bool sev;
        bool prepared;
    };
    for (const Road& road : {Road{"plain tables", false, false}, Road{"SEV, not prepared", true, false},
                             Road{"SEV, prepared", true, true}}) {
        SCOPED_TRACE(road.name);
        SetUp();
        if (road.sev) {
            SevGuest();
        } else {
            simvm::machine().registers().Cr3 = simvm::IdentityPageTablesBuild(kTables, 0, true);
        }
        if (road.prepared) {
            ASSERT_EQ(Prepare(), EFI_ABORTED);
        }
        tpm_window_test::EncryptedPageProbe probe(simvm::machine().registers().Cr3, kMask);
        probe.AddRegion(0xFEC00000, 0x200000, 0x5A);
        probe.AddRegion(0xC0000000, 0x1000, 0xC3);
        std::vector<std::uint64_t> pages;
        for (std::uint64_t page = 0xFEC00000; page < 0xFEE00000; page += 0x1000) {
            pages.push_back(page);
        }
        for (std::uint64_t page = 0x200000; page < simvm::GuestMemory::kEnd; page += 0x1000000) {
            pages.push_back(page);
        }
        pages.push_back(0xC0000000);
        for (const std::uint64_t page : pages) {
            const bool window = page >= kWindow && page < kWindow + 0x5000;
            const bool reads = !road.sev || (road.prepared && window);
            const tpm_window_test::PageProbe result = probe.Read(page);
            ASSERT_FALSE(result.Refused) << std::hex << page;
            ASSERT_EQ(result.Faulted, !reads) << std::hex << page << " vector " << result.Vector;
            if (result.Faulted) {
                EXPECT_EQ(result.Vector, 14u);
                EXPECT_EQ(result.Cr2, page);
            } else if (page >= 0xC0000000) {
                EXPECT_EQ(result.Value, page == 0xC0000000 ? 0xC3C3C3C3C3C3C3C3ull : 0x5A5A5A5A5A5A5A5Aull);
            }
        }
        UnloadModules();
    }
}

} // namespace

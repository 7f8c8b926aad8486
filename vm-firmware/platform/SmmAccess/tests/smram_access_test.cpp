// LockedRamStage on the Q35 host bridge model and CMOS: the registers it programs for the TSEG size the build
// setting gives, opening, closing and locking, the descriptors it hands out, and the machines it refuses.
#include "pei_module_fixture.h"

#include "Ppi/MmAccess.h"

#include "cmos.h"
#include "pcd_image.h"
#include "q35_smram.h"

#include <fstream>

namespace {

// Runs the stage module against a modelled Q35 bridge and CMOS, then checks the bridge's registers
// and the results of the installed PPI. A test adds a region HOB and calls Start, which creates
// the bridge, runs the settings module on an image and then the stage, and keeps the PPI in
// access_ for the calls that follow. SettingsImage builds such an image from a TSEG size and a
// default-SMBASE flag given as text. Tests that need several machines call SetUp again themselves,
// so SetUp has to cope with devices left from the previous pass.
std::vector<std::uint8_t> SettingsImage(const std::string& tseg_mb, const std::string& default_smbase = "0") {
    const std::string manifest = "space P 4F6E2C1D-8A3B-4B5C-9D7E-0F1A2B3C4D5E\n"
                                 "space C A1AFF049-FDEB-442A-B320-13AB4CB72BBC\n"
                                 "token P.PcdSmramDefaultSmbase bool number=27 default=" +
                                 default_smbase +
                                 "\ntoken P.PcdSmramTsegSize uint16 number=28 default=" + tseg_mb +
                                 "\ntoken C.PcdDefaultStoreId uint16 ex=0x30004\n";
    return pcddb::BuildPcdImage(pcddb::ParsePcdManifest(manifest, "smram.pcd")).bytes;
}

class SmramAccessTest : public pei_module_test::PeiModuleFixture {
protected:
    void SetUp() override {
        PeiModuleFixture::SetUp();
        smram_.reset();
        // Released before the new model is made: plain assignment would construct the second Cmos
        // on the same ports while the first still existed.
        cmos_.reset();
        cmos_ = std::make_unique<simvm::Cmos>(simvm::machine().ports());
        cmos_->Set(0x34, 0x00);
        cmos_->Set(0x35, 0x07); // 7 x 16 MiB above 16 MiB
    }
    void TearDown() override {
        // The bridge model was built on chipset_'s Pci(), so it goes before the base class tears
        // down.
        smram_.reset();
        cmos_.reset();
        PeiModuleFixture::TearDown();
    }
    // The settings' module with the image, then LockedRamStage.
    EFI_STATUS Start(const std::vector<std::uint8_t>& image, simvm::Q35SmramFaults faults = {}) {
        smram_ = std::make_unique<simvm::Q35Smram>(chipset_->Pci(), faults);
        // The settings module has to come first: the stage locates the settings PPI and, without
        // it, would take the TSEG size as 0 and refuse.
        EXPECT_EQ(RunModule(MODULE_EarlySettingStore, "EarlySettingStore", "EarlySettingStoreEntry",
                            SettingsFile(image)),
                  EFI_SUCCESS);
        const EFI_STATUS status =
            RunModule(MODULE_LockedRamStage, "LockedRamStage", "LockedRamStageEntryPoint");
        access_ = static_cast<EFI_PEI_MM_ACCESS_PPI*>(Ppi(gEfiPeiMmAccessPpiGuid));
        return status;
    }
    // The declared count and the number of descriptors present are separate, so that a test can
    // build a HOB that overstates itself. The count fills the first 4 of 8 leading bytes, and the
    // descriptors follow at 32 bytes each.
    VOID RegionsHob(UINT32 declared, std::size_t present) {
        std::vector<std::uint8_t> data(8 + present * 32, 0);
        std::memcpy(data.data(), &declared, 4);
        for (std::size_t i = 0; i < present; ++i) {
            // Regions of 4 MiB follow one another from 0x7800000; two of them fill the 8 MiB TSEG
            // up to 0x8000000.
            const EFI_MMRAM_DESCRIPTOR region{0x7800000 + i * 0x400000, 0x7800000 + i * 0x400000, 0x400000,
                                              EFI_SMRAM_CLOSED | EFI_CACHEABLE};
            std::memcpy(data.data() + 8 + 32 * i, &region, 32);
        }
        GuidHobAdd(gSmramDescriptionHobGuid, data.data(), data.size());
    }
    EFI_PEI_SERVICES** Pei() { return const_cast<EFI_PEI_SERVICES**>(Services()); }

    std::unique_ptr<simvm::Q35Smram> smram_;
    std::unique_ptr<simvm::Cmos> cmos_;
    EFI_PEI_MM_ACCESS_PPI* access_ = nullptr;
};

TEST_F(SmramAccessTest, TsegOfEightMegabytesBelowTheTopOfLowRam) {
    RegionsHob(2, 2);
    // The platform's own settings image: TSEG 8 MiB, default SMBASE off.
    std::ifstream in(PEI_SETTINGS_IMAGE, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    ASSERT_EQ(Start(image), EFI_SUCCESS);
    EXPECT_EQ(smram_->Register32(0xA4), 0x08000000u);
    EXPECT_EQ(smram_->Register32(0xA8), 0x08000000u);
    EXPECT_EQ(smram_->Register32(0xAC), 0x07800000u);
    EXPECT_EQ(smram_->Register32(0xB0) & 0xFFFF, 0x800u);
    EXPECT_EQ(smram_->Register32(0x50) >> 16 & 0xFFFF, 0x0002u); // register 0x52
    EXPECT_EQ(smram_->Register8(0x9E) & 0x07, 0x04 | 0x01);
    EXPECT_EQ(smram_->Register8(0x9D) & 0x18, 0x08);
    ASSERT_NE(access_, nullptr);
    EXPECT_FALSE(access_->OpenState);
    EXPECT_FALSE(access_->LockState);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(SmramAccessTest, SizeCodes) {
    const std::pair<const char*, UINT8> cases[] = {{"16", 0x06}, {"2", 0x02}, {"1", 0x00}, {"8", 0x04}};
    for (const auto& [size, code] : cases) {
        SCOPED_TRACE(size);
        SetUp();
        RegionsHob(1, 1);
        ASSERT_EQ(Start(SettingsImage(size)), EFI_SUCCESS);
        EXPECT_EQ(smram_->Register8(0x9E) & 0x06, code);
        // Size 16 puts the base at (0x80 - 16) << 20 = 0x07000000.
        EXPECT_EQ(smram_->Register32(0xAC), (0x80u - static_cast<UINT32>(std::atoi(size))) << 20);
        UnloadModules();
    }
}

TEST_F(SmramAccessTest, OpenCloseLock) {
    RegionsHob(2, 2);
    ASSERT_EQ(Start(SettingsImage("8", "1")), EFI_SUCCESS);
    EXPECT_EQ(access_->Open(Pei(), access_, 2), EFI_INVALID_PARAMETER);
    EXPECT_EQ(access_->Open(Pei(), access_, 1), EFI_SUCCESS);
    EXPECT_TRUE(access_->OpenState);
    // Locking while open is refused and writes nothing.
    const std::size_t writes = smram_->Log().size();
    EXPECT_EQ(access_->Lock(Pei(), access_, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(smram_->Log().size(), writes);
    EXPECT_FALSE(smram_->Locked());
    // Opened through index 1, closed through index 0: the regions share one enable bit.
    EXPECT_EQ(access_->Close(Pei(), access_, 0), EFI_SUCCESS);
    EXPECT_EQ(access_->Lock(Pei(), access_, 0), EFI_SUCCESS);
    EXPECT_TRUE(access_->LockState);
    EXPECT_EQ(smram_->Register8(0x9C), 0x02);                      // the default-SMBASE setting is on
    EXPECT_EQ(access_->Open(Pei(), access_, 0), EFI_DEVICE_ERROR); // the locked bridge ignores it
    EXPECT_FALSE(access_->OpenState);
    // Closing still succeeds after the lock because the enable bit is already set and reads back
    // that way.
    EXPECT_EQ(access_->Close(Pei(), access_, 0), EFI_SUCCESS);
}

TEST_F(SmramAccessTest, CapabilitiesBoundedByTheHob) {
    RegionsHob(2, 2);
    ASSERT_EQ(Start(SettingsImage("8")), EFI_SUCCESS);
    UINTN size = 0;
    // A null map is fine here, as the size check returns before any copy; the 64 written to size
    // then serves as the buffer size of the next call.
    EXPECT_EQ(access_->GetCapabilities(Pei(), access_, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 64u);
    EFI_MMRAM_DESCRIPTOR map[2] = {};
    EXPECT_EQ(access_->GetCapabilities(Pei(), access_, &size, map), EFI_SUCCESS);
    EXPECT_EQ(map[1].PhysicalStart, 0x7C00000u);
    // A HOB that claims more regions than it holds hands out only those it holds.
    SetUp();
    RegionsHob(200, 2);
    ASSERT_EQ(Start(SettingsImage("8")), EFI_SUCCESS);
    size = 0;
    EXPECT_EQ(access_->GetCapabilities(Pei(), access_, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 64u);
    // Index 5 lies below the 200 the HOB claims but beyond the 2 it holds.
    EXPECT_EQ(access_->Open(Pei(), access_, 5), EFI_INVALID_PARAMETER);
}

TEST_F(SmramAccessTest, MachinesWithoutSmramStop) {
    struct Case {
        simvm::Q35SmramFaults faults;
        std::string tseg;
        const char* message;
    };
    // The last case passes both bridge checks and fails on 128 <= 128; the stage logs the sizes
    // first and then the message looked for here.
    const Case cases[] = {
        {{false, 0x1237, false},
         "8",
         "LockedRamStageEntryPoint: no SMRAM with host bridge DID=0x1237; only DID=0x29C0 (Q35) is "
         "supported\n"},
        {{true, 0x29C0, false}, "8", "LockedRamStageEntryPoint: this Q35 implementation lacks SMRAM\n"},
        // 128 MiB of low RAM cannot hold a TSEG of 128 MiB: its base would wrap.
        {{false, 0x29C0, false}, "128", "LockedRamStageEntryPoint: this Q35 implementation lacks SMRAM\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        SetUp();
        RegionsHob(1, 1);
        EXPECT_EQ(Start(SettingsImage(c.tseg), c.faults), EFI_UNSUPPORTED);
        EXPECT_NE(Console().find(c.message), std::string::npos) << Console();
        EXPECT_GE(assertions_, 1u);
        EXPECT_EQ(access_, nullptr);
        UnloadModules();
    }
}

TEST_F(SmramAccessTest, AddressPortRestoredAndInterruptsMasked) {
    RegionsHob(1, 1);
    // A known value in the address port must still be there afterwards, so the module has to put
    // the latch back after its own configuration accesses.
    CpuIoOut32(0xCF8, 0x8000F8AC);
    // Enabled beforehand, so that the later check shows the module restoring interrupts and not
    // merely leaving them off.
    simvm::machine().set_interrupts_enabled(true);
    ASSERT_EQ(Start(SettingsImage("8")), EFI_SUCCESS);
    EXPECT_EQ(chipset_->Pci().AddressLatch(), 0x8000F8ACu);
    EXPECT_TRUE(simvm::machine().interrupts_enabled());
    // Every data access of the module ran with interrupts off.
    bool disabled = false;
    // Replays the trace and tracks the module's interrupt switches; a data-port read (0xCFC to
    // 0xCFF) before the first disable or after an enable fails.
    for (const simvm::Access& access : simvm::machine().trace().all()) {
        if (access.Module != "LockedRamStage") {
            continue;
        }
        if (access.Kind == simvm::AccessKind::InterruptsDisable) {
            disabled = true;
        } else if (access.Kind == simvm::AccessKind::InterruptsEnable) {
            disabled = false;
        } else if (access.Kind == simvm::AccessKind::PortIn && access.Target >= 0xCFC &&
                   access.Target < 0xD00) {
            EXPECT_TRUE(disabled);
        }
    }
}

} // namespace

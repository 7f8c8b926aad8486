// TpmDetectStage on the TPM model: nothing there, TIS, PTP FIFO and PTP CRB found (the idle bypass read from
// the interface identifier), a CRB that never grants, and interface types the build already set.
#include "tpm_module_fixture.h"

#include "Library/BaseMemoryLib.h"
#include "Ppi/TpmInitialized.h"

namespace {

using simvm::TpmInterface;

// Runs the detection module against a modelled TPM and checks what it leaves behind: the interface
// type, the idle-bypass setting, the instance GUID, the PPIs and the console text. A test first
// loads a settings image, then adds a TPM or none, and calls Detect last. The looping tests call
// SetUp for each pass and drop the TPM and the modules at its end, so that a pass does not build
// on the one before.
class TpmDetectTest : public tpm_test::TpmModuleFixture {
protected:
    EFI_STATUS Detect(const char* module = MODULE_TpmDetectStage) {
        return RunModule(module, "TpmDetectStage", "TpmDetectStagemEntryPoint");
    }
    bool InstanceIsTpm20() {
        return std::memcmp(pcd_->GetPtr(PCD_TOKEN_PcdTpmInstance), &gTpmInstanceTpm20Guid, 16) == 0;
    }
};

TEST_F(TpmDetectTest, NothingThere) {
    Settings(SettingsImage());
    EXPECT_EQ(Detect(), EFI_SUCCESS);
    // With no device the type settles at 3, for which TpmPresent returns FALSE without touching a
    // register; the instance setting then keeps its zero bytes.
    EXPECT_EQ(pcd_->Get8(PCD_TOKEN_PcdTpmInterfaceType), 3);
    EXPECT_NE(Console().find("TpmDetectStagemEntryPoint\nTpmDetectStagemEntryPoint: no TPM detected\n"),
              std::string::npos)
        << Console();
    EXPECT_TRUE(HasPpi(gTpmDeviceSelectedPpiGuid));
    EXPECT_TRUE(HasPpi(gTpmInitializationDonePpiGuid));
    EXPECT_TRUE(IsZeroBuffer(pcd_->GetPtr(PCD_TOKEN_PcdTpmInstance), 16));
}

TEST_F(TpmDetectTest, EachInterfaceIsFoundInBothBuilds) {
    struct Case {
        TpmInterface interface;
        bool idle_bypass;
        std::uint8_t type;
        // Follows idle_bypass for CRB (0 or 1); the TIS and FIFO rows expect 0xFF.
        std::uint8_t bypass_setting;
    };
    const Case cases[] = {{TpmInterface::Tis, false, 0, 0xFF},
                          {TpmInterface::Fifo, false, 1, 0xFF},
                          {TpmInterface::Crb, false, 2, 0},
                          {TpmInterface::Crb, true, 2, 1}};
    // Two builds times four interface cases give eight passes, and both builds must give the same
    // results.
    for (const char* module : {MODULE_TpmDetectStage, MODULE_TpmDetectStageSev}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(module) + " type " + std::to_string(c.type));
            SetUp();
            Settings(SettingsImage());
            simvm::TpmFaults faults;
            faults.crb_idle_bypass = c.idle_bypass;
            Tpm(c.interface, {}, faults);
            TimerStep(1000);
            EXPECT_EQ(Detect(module), EFI_SUCCESS);
            EXPECT_EQ(pcd_->Get8(PCD_TOKEN_PcdTpmInterfaceType), c.type);
            EXPECT_EQ(pcd_->Get8(PCD_TOKEN_PcdTpmCrbIdleBypass), c.bypass_setting);
            EXPECT_NE(Console().find("TpmDetectStagemEntryPoint: TPM2 detected\n"), std::string::npos);
            EXPECT_TRUE(InstanceIsTpm20());
            EXPECT_TRUE(HasPpi(gTpmDeviceSelectedPpiGuid));
            EXPECT_FALSE(HasPpi(gTpmInitializationDonePpiGuid));
            tpm_.reset();
            UnloadModules();
        }
    }
}

TEST_F(TpmDetectTest, CrbThatNeverGrantsIsAbsentAfterItsPolls) {
    Settings(SettingsImage());
    simvm::TpmFaults faults;
    faults.never_granted = true;
    Tpm(TpmInterface::Crb, {}, faults);
    TimerStep(1000); // 1 us per timer read
    const std::uint64_t before = VirtualNs();
    EXPECT_EQ(Detect(), EFI_SUCCESS);
    // Poll loads the status register once per round, so the count equals its limit of 25,000
    // exactly.
    EXPECT_EQ(MmioCount("TpmDetectStage", simvm::AccessKind::MmioLoad, 0xFED4000C), 25000u);
    const std::uint64_t waited = VirtualNs() - before;
    EXPECT_GE(waited, 750000000ull); // 25,000 x 30 us
    // Leaves 10 percent, 75 ms, for overshoot in the 25,000 delays and for the rest of the module.
    EXPECT_LT(waited, 825000000ull); // and not much more
    EXPECT_NE(Console().find("TpmDetectStagemEntryPoint: no TPM detected\n"), std::string::npos);
    EXPECT_TRUE(HasPpi(gTpmInitializationDonePpiGuid));
}

TEST_F(TpmDetectTest, PresetTypesAreNotProbed) {
    for (std::uint8_t type : {0, 1, 2}) {
        SCOPED_TRACE(int(type));
        SetUp();
        Settings(SettingsImage(type, 0));
        Tpm(type == 2 ? TpmInterface::Crb : type == 1 ? TpmInterface::Fifo : TpmInterface::Tis);
        EXPECT_EQ(Detect(), EFI_SUCCESS);
        EXPECT_EQ(pcd_->Get8(PCD_TOKEN_PcdTpmInterfaceType), type);
        // No load at these two addresses means the preset type was taken as it stands; TpmPresent
        // still does its handshake at other registers, so the TPM is found all the same.
        EXPECT_EQ(MmioCount("TpmDetectStage", simvm::AccessKind::MmioLoad, 0xFED40030), 0u);
        EXPECT_EQ(MmioCount("TpmDetectStage", simvm::AccessKind::MmioLoad, 0xFED40014), 0u);
        EXPECT_TRUE(InstanceIsTpm20());
        tpm_.reset();
        UnloadModules();
    }
}

} // namespace

// Driver health before a boot: nothing is asked while the form-set setting is zero, healthy drivers answer
// for their controllers, repairs show their messages and progress, a reconnect that cannot disconnect ends in
// a warm reset after the summary, ten nested passes give up, and a controller that wants configuration ends
// the loop when no form set can be sent.
#include "boot_manager_fixture.h"

#include "devices/console_devices.h"
#include "devices/driver_health_driver.h"

#include "FrontMenuBuild.h"

namespace {

namespace dev = simvm::devices;

const EFI_GUID kHealthFormSet = {
    0x4296D9F4, 0xF6FC, 0x4DDE, {0x86, 0x85, 0x8C, 0xE2, 0xD7, 0x9D, 0x90, 0xF0}};

class DriverHealthTest : public bm_test::BootManagerFixture {
protected:
    // A machine with one health driver of the given controllers; the form-set setting is on unless `zero`.
    dev::DriverHealthDriver& Machine(std::vector<dev::HealthControllerConfig> controllers,
                                     bool zero = false) {
        dev::DriverHealthDriver* driver = nullptr;
        Boot([&] {
            consoles_ = &Add<dev::ConsoleDevices>(*core_);
            std::vector<std::uint8_t> setting(16, 0);
            if (!zero) {
                std::memcpy(setting.data(), &kHealthFormSet, 16);
            }
            core_->Pcd().SetPtr(kFrontMenuPlainTdxBuild.DriverHealthFormSetToken, setting);
            driver = &Add<dev::DriverHealthDriver>(*core_, hii_->Database(),
                                                   dev::DriverHealthConfig{std::move(controllers), {}});
        });
        return *driver;
    }
    std::string ScreenText() {
        std::string text;
        for (unsigned row = 0; row < core_->Screen().Rows(); ++row) {
            text += core_->Screen().RowUtf8(row) + "\n";
        }
        return text;
    }
    dev::ConsoleDevices* consoles_ = nullptr;
};

TEST_F(DriverHealthTest, AZeroFormSetSettingAsksNothing) {
    auto& driver = Machine({{EfiDriverHealthStatusRepairRequired}}, true);
    bm_->BmRepairAllControllers(0);
    EXPECT_TRUE(driver.Calls().empty());
    EXPECT_EQ(Console().find("[BDS]"), std::string::npos);
}

TEST_F(DriverHealthTest, AHealthyDriverAnswersForItsControllers) {
    auto& driver = Machine({{}, {}});
    UINTN count = 0;
    DriverHealthInfo* info = bm_->DriverHealthInfoGetAll(&count);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(info[0].ControllerHandle, nullptr);
    EXPECT_EQ(info[0].DriverHealthHandle, driver.Handle());
    bm_->DriverHealthInfoFree(info, count);
    EXPECT_EQ(driver.Calls(), (std::vector<std::string>{"GetHealthStatus(driver)"}));
}

TEST_F(DriverHealthTest, RepairsShowTheirMessagesAndProgress) {
    auto& driver = Machine({{EfiDriverHealthStatusRepairRequired,
                             EfiDriverHealthStatusHealthy,
                             EfiDriverHealthStatusHealthy,
                             {u"Disk needs repair"},
                             u"Disk controller"},
                            {EfiDriverHealthStatusHealthy}});
    bm_->BmRepairAllControllers(0);
    EXPECT_EQ(driver.State(0), EfiDriverHealthStatusHealthy);
    const std::string screen = ScreenText();
    EXPECT_NE(screen.find("Controller: Disk controller"), std::string::npos);
    EXPECT_NE(screen.find("  Disk needs repair"), std::string::npos);
    EXPECT_NE(screen.find("[BDS]RepairNotify: 2/2"), std::string::npos);
    EXPECT_NE(Console().find("[BDS]RepairNotify: 1/2\n"), std::string::npos);
    EXPECT_NE(Console().find("Controller: Disk controller\n  Disk needs repair\n"), std::string::npos);
    // Once repaired the driver is healthy as a whole: the summary holds its one driver-wide entry.
    EXPECT_NE(Console().find("00:  - Healthy\n"), std::string::npos);
    EXPECT_FALSE(core_->LastReset());
}

TEST_F(DriverHealthTest, AReconnectThatCannotDisconnectResetsWarmAfterTheSummary) {
    auto& driver = Machine({{EfiDriverHealthStatusReconnectRequired,
                             EfiDriverHealthStatusHealthy,
                             EfiDriverHealthStatusReconnectRequired,
                             {},
                             u"Nic"}});
    core_->FailDisconnect(driver.Controller(0), true);
    bm_->BmRepairAllControllers(0);
    ASSERT_TRUE(core_->LastReset());
    EXPECT_EQ(core_->LastReset()->type, EfiResetWarm);
    const std::string text = Console();
    const auto summary = text.find("00: Nic - Reconnect Required\n");
    const auto reboot = text.find("[BDS] One of the Driver Health instances requires rebooting.\n");
    ASSERT_NE(summary, std::string::npos);
    ASSERT_NE(reboot, std::string::npos);
    EXPECT_LT(summary, reboot);
}

TEST_F(DriverHealthTest, TenNestedPassesGiveUp) {
    auto& driver = Machine({{EfiDriverHealthStatusReconnectRequired,
                             EfiDriverHealthStatusHealthy,
                             EfiDriverHealthStatusReconnectRequired,
                             {},
                             u""}});
    bm_->BmRepairAllControllers(0);
    unsigned disconnects = 0;
    for (const auto& call : core_->DriverModelCalls()) {
        disconnects += call.service == "Disconnect" && call.controller == driver.Controller(0);
    }
    EXPECT_EQ(disconnects, 11u); // the first pass and ten nested ones
    const std::string text = Console();
    // A controller without a component name is named by its device path.
    EXPECT_NE(text.find("00: PciRoot(0x0)/Pci(0x10,0x0) - Reconnect Required\n"), std::string::npos);
    const std::string failed = "[BmRepairAllControllers:585] Repair failed after 10 retries.\n";
    ASSERT_NE(text.find(failed), std::string::npos);
    EXPECT_EQ(text.find(failed, text.find(failed) + 1), std::string::npos);
    EXPECT_FALSE(core_->LastReset());
}

TEST_F(DriverHealthTest, ConfigurationWithoutAFormSetToSendEndsTheLoop) {
    auto& driver = Machine({{EfiDriverHealthStatusConfigurationRequired,
                             EfiDriverHealthStatusHealthy,
                             EfiDriverHealthStatusHealthy,
                             {},
                             u"Raid"}});
    bm_->BmRepairAllControllers(0); // the browser sends nothing: one pass, no endless asking
    EXPECT_EQ(driver.State(0), EfiDriverHealthStatusConfigurationRequired);
    EXPECT_NE(Console().find("00: Raid - Configuration Required\n"), std::string::npos);
}

TEST_F(DriverHealthTest, NoDriverHealthInTheSystemGivesAnEmptySummary) {
    Boot([&] {
        Add<dev::ConsoleDevices>(*core_);
        std::vector<std::uint8_t> setting(16);
        std::memcpy(setting.data(), &kHealthFormSet, 16);
        core_->Pcd().SetPtr(kFrontMenuPlainTdxBuild.DriverHealthFormSetToken, setting);
    });
    UINTN count = 5;
    EXPECT_EQ(bm_->DriverHealthInfoGetAll(&count), nullptr);
    EXPECT_EQ(count, 0u);
    bm_->BmRepairAllControllers(0);
    EXPECT_FALSE(core_->LastReset());
    EXPECT_EQ(Console().find("00: "), std::string::npos);
}

} // namespace

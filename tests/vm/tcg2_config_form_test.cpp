// The TCG2 configuration form in the machine of `vm-sim frontpage`, a software TPM (swtpm) behind the TCG2
// protocol: reached from the device manager it shows what tpm2_getcap reads from the same TPM (manufacturer
// and firmware version, active and supported PCR banks, also after tpm2_pcrallocate and a restart), carries
// the operations chosen to the physical-presence area at the offsets the next boot reads, shows the
// operation parameter exactly while the PCR allocation is chosen, switches a PTP TPM's interface through the
// selector of its interface identifier, and locks the detected device's variable.
#include "suite_support.h"

#include "devices/tcg2_protocol.h"
#include "devices/variable_lock.h"
#include "machine.h"
#include "ppi_area.h"
#include "support/tpm2_getcap_oracle.h"
#include "swtpm.h"
#include "tpm_interface_id.h"

#include "Protocol/HiiConfigAccess.h"

#include <regex>

namespace vm_suite {
namespace {

namespace images = simvm::devices::testing;

constexpr EFI_GUID kTcg2ConfigGuid = {
    0x6339D487, 0x26BA, 0x424B, {0x9A, 0x5D, 0x68, 0x7E, 0x25, 0xD7, 0x40, 0xBC}};
// The protocol carrying the driver's record on its image handle.
constexpr EFI_GUID kTcg2ConfigPrivateGuid = {
    0x4D9CBEF0, 0x15A0, 0x4D0C, {0x83, 0xDB, 0x52, 0x13, 0xE7, 0x10, 0xC2, 0x3F}};

// The physical-presence area's fields the next boot reads.
constexpr std::uint64_t kInUse = 0x100;
constexpr std::uint64_t kPendingOperation = 0x109;
constexpr std::uint64_t kOperationParameter = 0x10D;

// The line of the form shown with that prompt.
std::optional<simvm::hii::ViewItem> Item(Machine& machine, const std::u16string& prompt) {
    const auto view = machine.Hii().Forms().View();
    if (view) {
        for (const auto& item : view->items) {
            if (item.prompt == prompt) {
                return item;
            }
        }
    }
    return std::nullopt;
}

// The value of a line of the form, or "(none)" when the form has no such line.
std::string ValueOf(Machine& machine, const std::u16string& prompt) {
    const auto item = Item(machine, prompt);
    return item ? fp::Utf8(item->value) : "(none)";
}

bool Shown(Machine& machine, const std::u16string& prompt) {
    const auto item = Item(machine, prompt);
    return item && !item->hidden;
}

// What the driver answered when the interface choice was about to change.
std::optional<EFI_STATUS> InterfaceChangingStatus(Machine& machine) {
    std::optional<EFI_STATUS> status;
    for (const auto& call : machine.Hii().Forms().Calls()) {
        if (call.question == 0x2008 && call.action == EFI_BROWSER_ACTION_CHANGING) {
            status = call.status;
        }
    }
    return status;
}

class Tcg2ConfigFormTest : public ::testing::Test {
protected:
    void SetUp() override { StartSwtpm(false); }

    void StartSwtpm(bool keep_state) {
        swtpm_.reset();
        swtpm_ = std::make_unique<simvm::SwtpmProcess>(StateDir(), keep_state);
        ASSERT_TRUE(swtpm_->ok()) << swtpm_->error();
        client_ = std::make_unique<simvm::SwtpmClient>("127.0.0.1", swtpm_->port());
    }
    static std::string StateDir() {
        return (images::ImageCache() / ("swtpm-tcg2-form-" + std::to_string(getpid()))).string();
    }
    // The machine with swtpm as its TPM; without a TPM, the TCG2 protocol answers from the built-in responder
    // (no TPM properties at all).
    MachineConfig Config(fp::TpmConfig tpm = {}) {
        MachineConfig config;
        if (tpm.present) {
            tpm.backend = [this](const std::vector<std::uint8_t>& command) {
                return client_->Execute(command);
            };
        }
        config.tpm = tpm;
        return config;
    }
    std::string Tcti() const { return swtpm_->Tcti(); }
    // Opens the form from the device manager.
    static void OpenForm(Drive& drive) { drive.Select("Device Manager").Select("TCG2 Configuration"); }
    // Leaves the form and the device manager (typed at the end of the step that looks at the form), then
    // the front page.
    static void Leave(Machine& machine) { fp::PressKey(machine, SCAN_ESC, 0, 2); }
    static void Continue(Drive& drive) { drive.Select("Continue"); }

    std::unique_ptr<simvm::SwtpmProcess> swtpm_;
    std::unique_ptr<simvm::SwtpmClient> client_;
};

TEST_F(Tcg2ConfigFormTest, TheFormShowsWhatTpm2GetcapReadsAlsoAfterAPcrAllocationAndARestart) {
    const tcg2_oracle::Hid hid = tcg2_oracle::HidOf(Tcti());
    EXPECT_EQ(hid.manufacturer, "IBM"); // three letters: the fourth byte is NUL

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto [supported, active] = tcg2_oracle::PcrBanks(Tcti());
        Drive drive{Config()};
        OpenForm(drive);
        drive.Then([&](Machine& machine) {
            EXPECT_EQ(ValueOf(machine, u"Current TPM Device"), "TPM 2.0") << Drive::Screen(machine);
            EXPECT_EQ(ValueOf(machine, u"HID from TPM2 ACPI Table"), hid.text);
            EXPECT_EQ(ValueOf(machine, u"TPM2 Active PCR Hash Algorithm"), active);
            EXPECT_EQ(ValueOf(machine, u"TPM2 Hardware Supported Hash Algorithm"), supported);
            EXPECT_EQ(ValueOf(machine, u"BIOS Supported Hash Algorithm"),
                      "SHA1, SHA256, SHA384, SHA512, SM3_256");
            EXPECT_EQ(ValueOf(machine, u"Active PCR Banks"), active);
            EXPECT_EQ(ValueOf(machine, u"Current TPM Device Interface"), "PTP CRB");
            EXPECT_EQ(ValueOf(machine, u"PTP TPM Device Interface Capability"), "PTP FIFO, PTP CRB");
            EXPECT_EQ(ValueOf(machine, u"Current PPI Version"), "1.3");
            EXPECT_EQ(ValueOf(machine, u"Current Rev of TPM2 ACPI Table"), "Rev 4");
            // A check box for each bank the TPM has (the firmware has all five), ticked when it is active.
            for (const char* bank : {"SHA1", "SHA256", "SHA384", "SHA512"}) {
                SCOPED_TRACE(bank);
                const std::u16string prompt = u"  PCR Bank: " + fp::Utf16(bank);
                const bool has = supported.find(bank) != std::string::npos;
                EXPECT_EQ(Shown(machine, prompt), has);
                if (has) {
                    const bool on = std::regex_search(active, std::regex(std::string("\\b") + bank + "\\b"));
                    EXPECT_EQ(ValueOf(machine, prompt), on ? "X" : " ");
                }
            }
            Leave(machine);
        });
        Continue(drive);
        EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
        if (round == 0) {
            ASSERT_EQ(images::CommandOutput(
                          "tpm2_pcrallocate -T '" + Tcti() +
                          "' sha1:all+sha256:none+sha384:none+sha512:none >/dev/null 2>&1; echo $?"),
                      "0\n");
            StartSwtpm(/*keep_state=*/true);
            EXPECT_EQ(tcg2_oracle::PcrBanks(Tcti()).active, "SHA1");
        }
    }
}

TEST_F(Tcg2ConfigFormTest, TheOperationParameterShowsExactlyWhilePcrAllocateIsChosen) {
    Drive drive{Config()};
    OpenForm(drive);
    const std::u16string parameter = u"TPM2 Operation Parameter";
    struct Step {
        const char* option;
        std::uint32_t operation;
        bool parameter_shown;
        char16_t parameter; // the digit typed into the parameter while it is shown
    };
    const Step steps[] = {{"TPM2 PCR_Allocate(Algorithm IDs)", 23, true, u'6'},
                          {"TPM2 ClearControl(NO) + Clear", 5, false, 0},
                          {"TCG2 LogAllDigests", 33, false, 0},
                          {"TPM2 PCR_Allocate(Algorithm IDs)", 23, true, u'3'},
                          {"No Action", 0, false, 0}};
    drive.Then([&](Machine& machine) {
        EXPECT_FALSE(Shown(machine, parameter)) << Drive::Screen(machine);
        // TPM2_ChangeEPS is offered only when the TPM implements it (swtpm does).
        ASSERT_TRUE(fp::SelectItem(machine, "TPM2 Operation"));
    });
    for (const Step& step : steps) {
        drive.Select(step.option);
        drive.Then([&](Machine& machine) {
            SCOPED_TRACE(step.option);
            EXPECT_EQ(Shown(machine, parameter), step.parameter_shown) << Drive::Screen(machine);
            simvm::PpiArea& area = *machine.Tpm().ppi_area;
            EXPECT_EQ(area.Load32(kPendingOperation), step.operation);
            EXPECT_EQ(area.Load32(kOperationParameter), 0u);
            EXPECT_EQ(area.Bytes()[kInUse], 1);
            for (std::uint64_t allowed : {0, 5, 14, 21, 22, 23, 24, 33, 96, 97}) {
                EXPECT_EQ(area.Bytes()[allowed], 3) << allowed;
            }
            EXPECT_EQ(area.Bytes()[1], 0);
            if (step.operation == 23) {
                // The parameter is submitted with the operation chosen last.
                ASSERT_TRUE(fp::SelectItem(machine, "TPM2 Operation Parameter"));
            } else {
                ASSERT_TRUE(fp::SelectItem(machine, "TPM2 Operation"));
            }
        });
        if (step.operation == 23) {
            drive.Then([&step](Machine& machine) {
                EXPECT_EQ(machine.Hii().Forms().View()->kind, "input") << Drive::Screen(machine);
                fp::PressKey(machine, 0, u'1');
                fp::PressKey(machine, 0, step.parameter);
                fp::PressKey(machine, 0, u'\r');
            });
            drive.Then([&step](Machine& machine) {
                EXPECT_EQ(machine.Tpm().ppi_area->Load32(kPendingOperation), 23u);
                EXPECT_EQ(machine.Tpm().ppi_area->Load32(kOperationParameter),
                          10u + static_cast<std::uint32_t>(step.parameter - u'0'));
                ASSERT_TRUE(fp::SelectItem(machine, "TPM2 Operation"));
            });
        }
    }
    drive.Then([](Machine& machine) {
        EXPECT_TRUE(fp::SelectItem(machine, "TPM2 ChangeEPS")) << Drive::Screen(machine);
    });
    drive.Then([](Machine& machine) {
        EXPECT_EQ(machine.Tpm().ppi_area->Load32(kPendingOperation), 24u);
        Leave(machine);
    });
    Continue(drive);
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

TEST_F(Tcg2ConfigFormTest, TickingABankSubmitsThePcrAllocationWithTheWholeBitmap) {
    const std::string active = tcg2_oracle::PcrBanks(Tcti()).active;
    std::uint32_t banks = 0;
    for (const auto& [name, bit] : {std::pair{"SHA1", 1u}, {"SHA256", 2u}, {"SHA384", 4u}, {"SHA512", 8u}}) {
        if (std::regex_search(active, std::regex(std::string("\\b") + name + "\\b"))) {
            banks |= bit;
        }
    }
    ASSERT_NE(banks & 0x2u, 0u) << active;
    Drive drive{Config()};
    OpenForm(drive);
    drive.Then([](Machine& machine) {
        ASSERT_TRUE(fp::SelectItem(machine, "PCR Bank: SHA1")) << Drive::Screen(machine);
    });
    drive.Then([banks](Machine& machine) {
        // The SHA1 bank (bit 0) changed, every other active bank still asked for.
        EXPECT_EQ(machine.Tpm().ppi_area->Load32(kPendingOperation), 23u);
        EXPECT_EQ(machine.Tpm().ppi_area->Load32(kOperationParameter), banks ^ 0x1u);
        ASSERT_TRUE(fp::SelectItem(machine, "PCR Bank: SHA256"));
    });
    drive.Then([banks](Machine& machine) {
        EXPECT_EQ(machine.Tpm().ppi_area->Load32(kOperationParameter), banks ^ 0x3u);
        Leave(machine);
    });
    Continue(drive);
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

TEST_F(Tcg2ConfigFormTest, ThePtpSwitchWritesTheSelectorAndALockedOneShowsTheError) {
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked);
        fp::TpmConfig tpm;
        tpm.selector_locked = locked;
        Drive drive{Config(tpm)};
        OpenForm(drive);
        drive.Select("Attempt PTP TPM Device Interface").Select("PTP FIFO");
        drive.Then([locked](Machine& machine) {
            const auto& writes = machine.Tpm().interface_id->Writes();
            if (locked) {
                EXPECT_TRUE(Drive::Shows(machine, "Error: Fail to set PTP interface!"))
                    << Drive::Screen(machine);
                EXPECT_TRUE(writes.empty());
                EXPECT_EQ(machine.Tpm().interface_id->Selector(), 1u);
                fp::PressKey(machine, 0, u'\r');
            } else {
                ASSERT_EQ(writes.size(), 1u);
                EXPECT_TRUE(writes[0].taken);
                EXPECT_EQ(machine.Tpm().interface_id->Selector(), 0u); // FIFO at the next reset
                EXPECT_EQ(ValueOf(machine, u"Attempt PTP TPM Device Interface"), "PTP FIFO");
                // Answered EFI_UNSUPPORTED: the browser keeps the choice.
                EXPECT_EQ(InterfaceChangingStatus(machine), std::optional<EFI_STATUS>(EFI_UNSUPPORTED));
                fp::PressKey(machine, SCAN_ESC, 0);
            }
        });
        if (locked) {
            drive.Then([](Machine& machine) {
                EXPECT_EQ(ValueOf(machine, u"Attempt PTP TPM Device Interface"), "PTP CRB")
                    << Drive::Screen(machine);
                EXPECT_EQ(InterfaceChangingStatus(machine), std::optional<EFI_STATUS>(EFI_DEVICE_ERROR));
                Leave(machine);
            });
        } else {
            // The interface choice is saved in "TCG2_CONFIGURATION_INFO".
            drive.Then([](Machine& machine) {
                fp::PressKey(machine, 0, u'Y');
                fp::PressKey(machine, SCAN_ESC, 0);
            });
        }
        Continue(drive);
        EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
    }
}

// Without a TPM the form opens (nothing asks the absent TPM for the hidden HID text) and shows "Not Found".
TEST_F(Tcg2ConfigFormTest, NoTpmReadsNotFoundHidesTheTpm2PartAndTheDetectionIsLocked) {
    for (const auto& [build, with_tpm] :
         {std::pair{"plain-tdx", true}, {"plain-tdx", false}, {"plain", true}, {"sev", false}}) {
        const bool present = with_tpm;
        SCOPED_TRACE(std::string(build) + (present ? " with a TPM" : " without a TPM"));
        fp::TpmConfig tpm;
        tpm.present = present;
        MachineConfig config = Config(tpm);
        config.build = build;
        Drive drive{config};
        OpenForm(drive);
        drive.Then([present](Machine& machine) {
            EXPECT_EQ(ValueOf(machine, u"Current TPM Device"), present ? "TPM 2.0" : "Not Found")
                << Drive::Screen(machine);
            for (const char16_t* prompt :
                 {u"HID from TPM2 ACPI Table", u"TPM2 Operation", u"Current PPI Version",
                  u"  PCR Bank: SHA256", u"Attempt PTP TPM Device Interface"}) {
                EXPECT_EQ(Shown(machine, prompt), present) << fp::Utf8(prompt);
            }
            Leave(machine);
        });
        Continue(drive);
        drive.Run([present](Machine& machine) {
            const auto* detection =
                machine.Core().Variables().Find(u"TCG2_DEVICE_DETECTION", kTcg2ConfigGuid);
            ASSERT_NE(detection, nullptr);
            EXPECT_EQ(detection->data, std::vector<std::uint8_t>{static_cast<std::uint8_t>(present ? 2 : 0)});
            EXPECT_EQ(detection->attributes, 3u);
            const auto* attempted = machine.Core().Variables().Find(u"TCG2_CONFIGURATION", kTcg2ConfigGuid);
            ASSERT_NE(attempted, nullptr);
            EXPECT_EQ(attempted->data, detection->data);
            // Locked: a later write through the runtime services is refused and changes nothing.
            const auto& requests = machine.Tpm().variable_lock->Requests();
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].name, u"TCG2_DEVICE_DETECTION");
            EXPECT_EQ(std::memcmp(&requests[0].guid, &kTcg2ConfigGuid, 16), 0);
            std::uint8_t other = 1;
            EXPECT_EQ(machine.Core().SystemTable()->RuntimeServices->SetVariable(
                          const_cast<CHAR16*>(u"TCG2_DEVICE_DETECTION"),
                          const_cast<EFI_GUID*>(&kTcg2ConfigGuid), 3, 1, &other),
                      EFI_WRITE_PROTECTED);
            EXPECT_EQ(machine.Core().Variables().Find(u"TCG2_DEVICE_DETECTION", kTcg2ConfigGuid)->data,
                      std::vector<std::uint8_t>{static_cast<std::uint8_t>(present ? 2 : 0)});
        });
    }
}

TEST_F(Tcg2ConfigFormTest, WithoutAPhysicalPresenceAreaAnOperationChoiceFailsAndIsTakenBack) {
    fp::TpmConfig tpm;
    tpm.config_file = std::vector<std::uint8_t>{0, 0, 0, 0, 2, 0}; // address 0: no area
    Drive drive{Config(tpm)};
    OpenForm(drive);
    drive.Select("TPM2 Operation").Select("TPM2 ClearControl(NO) + Clear");
    drive.Then([](Machine& machine) {
        EXPECT_EQ(ValueOf(machine, u"TPM2 Operation"), "No Action") << Drive::Screen(machine);
        const auto& calls = machine.Hii().Forms().Calls();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back().question, 0x2001);
        EXPECT_EQ(calls.back().action, EFI_BROWSER_ACTION_CHANGED);
        EXPECT_EQ(calls.back().status, EFI_OUT_OF_RESOURCES);
        EXPECT_TRUE(machine.Tpm().ppi_area->Writes().empty());
        Leave(machine);
    });
    Continue(drive);
    EXPECT_EQ(drive.Run().kind, fp::BootEnd::Kind::Returned);
}

// "TCG2_VERSION" holds the form's defaults ("1.3", revision 4) after the first start, a content that does not
// fit the form is set back to them, and a saved version choice the build's settings do not follow is warned
// about.
TEST_F(Tcg2ConfigFormTest, Tcg2VersionTakesTheFormsDefaultsAndAChoiceTheSettingsIgnoreIsWarnedAbout) {
    const std::vector<std::uint8_t> defaults = {'1', '.', '3', 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0};
    auto version = [](Machine& machine) {
        const auto* variable = machine.Core().Variables().Find(u"TCG2_VERSION", kTcg2ConfigGuid);
        return variable == nullptr ? std::vector<std::uint8_t>{} : variable->data;
    };
    Drive first{Config()};
    OpenForm(first);
    first.Then([](Machine& machine) { ASSERT_TRUE(fp::SelectItem(machine, "Attempt PPI Version")); });
    first.Select("1.2");
    first.Then([&](Machine& machine) {
        EXPECT_EQ(version(machine), defaults);
        fp::PressKey(machine, SCAN_F10, 0);
    });
    first.Then([&](Machine& machine) {
        EXPECT_TRUE(
            Drive::Shows(machine, "WARNING: PcdTcgPhysicalPresenceInterfaceVer is not DynamicHii type"))
            << Drive::Screen(machine);
        std::vector<std::uint8_t> chosen = defaults;
        chosen[2] = '2';
        EXPECT_EQ(version(machine), chosen);
        fp::PressKey(machine, 0, u'\r');
    });
    first.Then([](Machine& machine) { Leave(machine); });
    Continue(first);
    EXPECT_EQ(first.Run().kind, fp::BootEnd::Kind::Returned);

    // A revision the form does not offer: the next start sets the store back to the defaults.
    auto variables = first.Variables();
    std::array<std::uint8_t, 16> key{};
    std::memcpy(key.data(), &kTcg2ConfigGuid, 16);
    auto& stored = variables.at({u"TCG2_VERSION", key});
    stored.data[8] = 7;
    Drive second{Config()};
    second.Then([&](Machine& machine) {
        EXPECT_EQ(version(machine), defaults);
        fp::PressKey(machine, 0, u'\r');
    });
    second.Run({}, &variables);
}

// The configuration access leaves the stores to the browser; the driver can be unloaded.
TEST_F(Tcg2ConfigFormTest, ExtractAndRouteConfigLeaveTheStoresToTheBrowserAndTheDriverUnloads) {
    Drive drive{Config()};
    drive.Then([](Machine& machine) {
        EFI_HII_CONFIG_ACCESS_PROTOCOL* access = nullptr;
        for (EFI_HANDLE handle : machine.Core().HandlesWith(gEfiHiiConfigAccessProtocolGuid)) {
            void* path = nullptr;
            if (machine.Core().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path) == EFI_SUCCESS &&
                std::memcmp(static_cast<std::uint8_t*>(path) + 4, &kTcg2ConfigGuid, 16) == 0) {
                void* found = nullptr;
                machine.Core().HandleProtocol(handle, gEfiHiiConfigAccessProtocolGuid, &found);
                access = static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(found);
            }
        }
        ASSERT_NE(access, nullptr);
        CHAR16 request[] = u"GUID=00&NAME=00&PATH=00";
        EFI_STRING progress = nullptr;
        EFI_STRING results = nullptr;
        EXPECT_EQ(access->ExtractConfig(access, request, nullptr, &results), EFI_INVALID_PARAMETER);
        EXPECT_EQ(access->ExtractConfig(access, request, &progress, nullptr), EFI_INVALID_PARAMETER);
        EXPECT_EQ(access->ExtractConfig(access, request, &progress, &results), EFI_NOT_FOUND);
        EXPECT_EQ(progress, request);
        EXPECT_EQ(access->RouteConfig(access, nullptr, &progress), EFI_INVALID_PARAMETER);
        EXPECT_EQ(access->RouteConfig(access, request, nullptr), EFI_INVALID_PARAMETER);
        progress = nullptr;
        EXPECT_EQ(access->RouteConfig(access, request, &progress), EFI_NOT_FOUND);
        EXPECT_EQ(progress, request);
        EFI_BROWSER_ACTION_REQUEST action = 0;
        EFI_IFR_TYPE_VALUE value{};
        EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 0x2001, 0, nullptr, &action),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 0x2001, 0, &value, nullptr),
                  EFI_INVALID_PARAMETER);
        EXPECT_EQ(access->Callback(access, EFI_BROWSER_ACTION_CHANGED, 0x1234, 0, &value, &action),
                  EFI_UNSUPPORTED);

        // Unloading takes the record, the form and its driver handle away.
        const auto images = machine.Core().HandlesWith(kTcg2ConfigPrivateGuid);
        ASSERT_EQ(images.size(), 1u);
        EXPECT_EQ(machine.Core().UnloadImage(images[0]), EFI_SUCCESS);
        EXPECT_TRUE(machine.Core().HandlesWith(kTcg2ConfigPrivateGuid).empty());
        for (EFI_HII_HANDLE handle : machine.Hii().Database().Handles()) {
            EXPECT_NE(std::memcmp(&machine.Hii().Database().Find(handle)->guid, &kTcg2ConfigGuid, 16), 0);
        }
        for (EFI_HANDLE handle : machine.Core().HandlesWith(gEfiHiiConfigAccessProtocolGuid)) {
            void* path = nullptr;
            if (machine.Core().HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path) == EFI_SUCCESS) {
                EXPECT_NE(std::memcmp(static_cast<std::uint8_t*>(path) + 4, &kTcg2ConfigGuid, 16), 0);
            }
        }
        fp::PressKey(machine, 0, u'\r');
    });
    drive.Run();
}

} // namespace
} // namespace vm_suite

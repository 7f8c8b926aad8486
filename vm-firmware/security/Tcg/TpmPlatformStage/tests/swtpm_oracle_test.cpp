// TpmPlatformStage against swtpm, started on loopback by the fixture with its own state in the build folder,
// and tpm2-tools on the same TPM: after an S3 resume with a trigger HOB the empty platform authorisation no
// longer works; after one without, it still does; the banks the module printed are those tpm2_getcap lists.
#include "tpm_module_fixture.h"

#include "Ppi/PeiPhaseEvents.h"

#include "swtpm.h"

#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

namespace {

constexpr EFI_GUID kTrigger = {0x2B9FFB52, 0x1B13, 0x416F, {0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8}};

// Runs a command and gives its exit status and output (stdout and stderr).
int Shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        *output += buffer.data();
    }
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SwtpmOracleTest : public tpm_test::TpmModuleFixture {
protected:
    void SetUp() override {
        TpmModuleFixture::SetUp();
        swtpm_ = std::make_unique<simvm::SwtpmProcess>(std::string(SWTPM_STATE_DIR) + "/" +
                                                       std::to_string(getpid()));
        ASSERT_TRUE(swtpm_->ok()) << swtpm_->error();
        client_ = std::make_unique<simvm::SwtpmClient>("127.0.0.1", swtpm_->port());
    }
    void TearDown() override {
        TpmModuleFixture::TearDown();
        swtpm_.reset();
    }
    void Boot(bool trigger) {
        Settings(SettingsImage());
        Tpm(simvm::TpmInterface::Crb,
            [this](const std::vector<std::uint8_t>& c) { return client_->Execute(c); });
        TimerStep(1000);
        ASSERT_EQ(Table().SetBootMode(Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
        if (trigger) {
            const UINT8 data = 0;
            GuidHobAdd(kTrigger, &data, 1);
        }
        ASSERT_EQ(RunModule(MODULE_TpmPlatformStage, "TpmPlatformStage", "TpmPlatformStageEntry"),
                  EFI_SUCCESS);
        static EFI_PEI_PPI_DESCRIPTOR end = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};
        ASSERT_EQ(Table().InstallPpi(Services(), &end), EFI_SUCCESS);
    }
    std::string Tool(const std::string& arguments) { return arguments + " -T " + swtpm_->Tcti(); }

    std::unique_ptr<simvm::SwtpmProcess> swtpm_;
    std::unique_ptr<simvm::SwtpmClient> client_;
};

TEST_F(SwtpmOracleTest, TriggeredS3ResumeLocksThePlatformHierarchy) {
    Boot(true);
    EXPECT_NE(Console().find("Tpm2HierarchyChangeAuth Result: - Success\n"), std::string::npos) << Console();
    // The largest digest of swtpm's banks (SHA-512): 64 bytes.
    bool sent = false;
    for (const auto& exchange : tpm_->Exchanges()) {
        sent = sent || (exchange.command.size() == 29 + 64 && exchange.command[9] == 0x29);
    }
    EXPECT_TRUE(sent);
    std::string output;
    EXPECT_NE(Shell(Tool("tpm2_changeauth -c platform"), &output), 0) << output;
    EXPECT_NE(output.find("0x9A2"), std::string::npos) << output; // authorisation failure
}

TEST_F(SwtpmOracleTest, UntriggeredS3ResumeLeavesItAndTheBanksAgree) {
    Boot(false);
    std::string output;
    EXPECT_EQ(Shell(Tool("tpm2_changeauth -c platform"), &output), 0) << output;
    // The banks the module prints are those tpm2-tools lists, active or not.
    SetUp();
    Boot(true);
    std::set<unsigned> printed;
    const std::regex alg("alg - ([0-9A-Fa-f]+)\n");
    const std::string console = Console();
    for (std::sregex_iterator it(console.begin(), console.end(), alg), end; it != end; ++it) {
        printed.insert(static_cast<unsigned>(std::stoul((*it)[1].str(), nullptr, 16)));
    }
    output.clear();
    ASSERT_EQ(Shell(Tool("tpm2_getcap pcrs"), &output), 0) << output;
    const std::map<std::string, unsigned> ids = {
        {"sha1", 0x4}, {"sha256", 0xB}, {"sha384", 0xC}, {"sha512", 0xD}, {"sm3_256", 0x12}};
    std::set<unsigned> listed;
    const std::regex bank("- ([a-z0-9_]+):");
    for (std::sregex_iterator it(output.begin(), output.end(), bank), end; it != end; ++it) {
        listed.insert(ids.at((*it)[1].str()));
    }
    EXPECT_EQ(printed, listed) << output;
    EXPECT_EQ(listed.size(), 4u);
}

} // namespace

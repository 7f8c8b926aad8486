// TpmPlatformStage on the TPM model: when it talks to the TPM at all, the authorisation size the PCR banks
// give, the exact command, the random bytes and what the dump leaves out, and the transport's failures.
#include "tpm_module_fixture.h"

#include "Ppi/PeiPhaseEvents.h"

namespace {

using simvm::TpmInterface;

// One of the two GUIDs whose HOB makes the module change the authorisation on an S3 resume; the
// bank-size test uses both.
constexpr EFI_GUID kTrigger = {0x2B9FFB52, 0x1B13, 0x416F, {0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8}};
constexpr EFI_GUID kSecondTrigger = {
    0xD26C221E, 0x2430, 0x4C8A, {0x91, 0x70, 0x3F, 0xCB, 0x45, 0x00, 0x41, 0x3F}};

// Reads a big-endian 32-bit value, the byte order of TPM commands: 00 00 01 29 gives 0x129.
// Nothing is bounds-checked, so the caller must make sure that at + 4 bytes exist. The casts keep
// the shift by 24 out of signed int.
std::uint32_t Be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Each test calls Settings and Tpm before Boot, since Boot runs the module at once, and then
// judges the run by the commands the TPM model recorded, the console text or the register trace.
class PlatformAuthTest : public tpm_test::TpmModuleFixture {
protected:
    // An S3 resume (or not) with a trigger HOB (or not), run to the end of PEI.
    EFI_STATUS Boot(bool s3, const EFI_GUID* trigger, const char* module = MODULE_TpmPlatformStage) {
        // Boot mode and HOB are both in place before the module's entry point runs. Without s3 the
        // boot mode stays as the fixture left it.
        if (s3) {
            EXPECT_EQ(Table().SetBootMode(Services(), BOOT_ON_S3_RESUME), EFI_SUCCESS);
        }
        if (trigger != nullptr) {
            const UINT8 data = 0;
            GuidHobAdd(*trigger, &data, 1);
        }
        const EFI_STATUS status = RunModule(module, "TpmPlatformStage", "TpmPlatformStageEntry");
        // Static because the PEI core keeps the pointer to an installed descriptor instead of
        // copying it, so it has to outlive this call.
        static EFI_PEI_PPI_DESCRIPTOR end = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};
        EXPECT_EQ(Table().InstallPpi(Services(), &end), EFI_SUCCESS);
        // This is the entry point's status alone; what happens at the end of PEI shows only in the
        // console and the exchanges.
        return status;
    }
    // The HierarchyChangeAuth commands the TPM received.
    std::vector<std::vector<std::uint8_t>> ChangeAuths() {
        std::vector<std::vector<std::uint8_t>> found;
        for (const auto& exchange : tpm_->Exchanges()) {
            // The command code sits at bytes 6 to 9, after the 2-byte tag and the 4-byte size, so
            // anything shorter than 10 bytes is skipped before Be32 reads it.
            if (exchange.command.size() >= 10 && Be32(exchange.command, 6) == 0x129) {
                found.push_back(exchange.command);
            }
        }
        return found;
    }
};

TEST_F(PlatformAuthTest, NothingSentOnANormalBootOrWithoutATrigger) {
    // The two passes each lack exactly one condition: a normal boot with the trigger, then an S3
    // resume without it. Ignoring either condition would put a command into the exchanges.
    for (bool s3 : {false, true}) {
        SCOPED_TRACE(s3);
        // GoogleTest calls SetUp once per test, so each pass calls it again to start from a new
        // fixture state.
        SetUp();
        Settings(SettingsImage());
        Tpm(TpmInterface::Crb);
        EXPECT_EQ(Boot(s3, s3 ? nullptr : &kTrigger), EFI_SUCCESS);
        EXPECT_TRUE(tpm_->Exchanges().empty());
        // The recorded exchanges go with the model, so every check on them has to come before
        // this.
        tpm_.reset();
        UnloadModules();
    }
}

TEST_F(PlatformAuthTest, AuthorisationSizeFromTheBanksAndTheExactCommand) {
    struct Case {
        std::vector<std::uint16_t> banks;
        std::uint32_t size;
        TpmInterface interface;
        const EFI_GUID* trigger;
        const char* module;
    };
    // The size is the largest digest among the banks: SHA-1 alone gives 20, SHA-1 with SHA-256 and
    // SHA-384 gives 48, SHA-256 with SM3 gives 32. The rows also spread the three interfaces, both
    // triggers and the two module builds.
    const Case cases[] = {
        {{0x0004}, 20, TpmInterface::Tis, &kTrigger, MODULE_TpmPlatformStage},
        {{0x0004, 0x000B, 0x000C}, 48, TpmInterface::Crb, &kSecondTrigger, MODULE_TpmPlatformStage},
        {{0x000B, 0x0012}, 32, TpmInterface::Fifo, &kTrigger, MODULE_TpmPlatformStageSev},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        SetUp();
        Settings(SettingsImage());
        simvm::TpmFaults faults;
        faults.pcr_banks = c.banks;
        Tpm(c.interface, {}, faults);
        // The step is in nanoseconds, so each timer read moves the virtual clock by 1 microsecond.
        TimerStep(1000);
        EXPECT_EQ(Boot(true, c.trigger, c.module), EFI_SUCCESS);
        const auto commands = ChangeAuths();
        // ASSERT rather than EXPECT, as commands[0] must exist for the lines below.
        ASSERT_EQ(commands.size(), 1u);
        const std::vector<std::uint8_t>& command = commands[0];
        ASSERT_EQ(command.size(), 29u + c.size);
        // In order: tag 0x8002 (with sessions), total size, code 0x129, platform handle
        // 0x4000000C, a 9-byte authorisation area, and the new value's 16-bit length. The area
        // holds the password session 0x40000009 with empty nonce, zero attributes and empty
        // password, so the old authorisation must be empty. For 20 bytes the total is 49, and 10 +
        // 4 + 4 + 9 + 2 gives the 29 before the value.
        const std::vector<std::uint8_t> head = {0x80,
                                                0x02,
                                                0,
                                                0,
                                                0,
                                                static_cast<std::uint8_t>(29 + c.size),
                                                0,
                                                0,
                                                0x01,
                                                0x29,
                                                0x40,
                                                0,
                                                0,
                                                0x0C,
                                                0,
                                                0,
                                                0,
                                                9,
                                                0x40,
                                                0,
                                                0,
                                                0x09,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                0,
                                                static_cast<std::uint8_t>(c.size)};
        EXPECT_EQ(std::vector<std::uint8_t>(command.begin(), command.begin() + 29), head);
        // The new value is the TPM's random answer (the model counts up from 0xA0) ...
        for (std::uint32_t i = 0; i < c.size; ++i) {
            EXPECT_EQ(command[29 + i], 0xA0 + i);
        }
        // ... and appears nowhere in the dumps.
        EXPECT_EQ(Console().find("a0 a1 a2 a3"), std::string::npos) << Console();
        EXPECT_NE(Console().find("Tpm2HierarchyChangeAuth Result: - Success\n"), std::string::npos)
            << Console();
        for (std::uint16_t bank : c.banks) {
            char line[32];
            // Printed without padding, so bank 0x0004 is expected as "alg - 4" and 0x000B as "alg
            // - B".
            std::snprintf(line, sizeof(line), "alg - %X\n", bank);
            EXPECT_NE(Console().find(line), std::string::npos);
        }
        tpm_.reset();
        UnloadModules();
    }
}

TEST_F(PlatformAuthTest, ResponseFaultsOfTheChangeAuthCommand) {
    struct Case {
        simvm::TpmFaults faults;
        TpmInterface interface;
        const char* result;
    };
    simvm::TpmFaults tag;
    tag.response_tag = 0x00C4;
    // Limits the fault to HierarchyChangeAuth, so the bank query and the random bytes still
    // succeed and the module gets as far as this command.
    tag.only_command = 0x129;
    simvm::TpmFaults large;
    large.response_size = 200;
    large.only_command = 0x129;
    simvm::TpmFaults small;
    // Less than the 10-byte header every TPM response starts with, hence Device Error and not
    // Buffer Too Small.
    small.response_size = 6;
    small.only_command = 0x129;
    const Case cases[] = {
        {tag, TpmInterface::Tis, "Unsupported"},         {tag, TpmInterface::Crb, "Unsupported"},
        {large, TpmInterface::Fifo, "Buffer Too Small"}, {large, TpmInterface::Crb, "Buffer Too Small"},
        {small, TpmInterface::Tis, "Device Error"},      {small, TpmInterface::Crb, "Device Error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        SetUp();
        Settings(SettingsImage());
        Tpm(c.interface, {}, c.faults);
        TimerStep(1000);
        Boot(true, &kTrigger);
        EXPECT_NE(Console().find(std::string("Tpm2HierarchyChangeAuth Result: - ") + c.result + "\n"),
                  std::string::npos)
            << Console();
        if (c.faults.response_tag) {
            EXPECT_NE(Console().find("TPM2: TPM_ST_RSP error - C4\n"), std::string::npos);
        }
        tpm_.reset();
        UnloadModules();
    }
}

TEST_F(PlatformAuthTest, NoDataAvailableIsCancelledAfterNinetySeconds) {
    Settings(SettingsImage());
    simvm::TpmFaults faults;
    faults.never_data = true;
    faults.only_command = 0x129;
    Tpm(TpmInterface::Tis, {}, faults);
    // At this step the 92 virtual seconds take about 9200 timer reads, not real waiting.
    TimerStep(10000000); // 10 ms per timer read
    const std::uint64_t before = VirtualNs();
    Boot(true, &kTrigger);
    EXPECT_GE(VirtualNs() - before, 92000000000ull); // 90 s, and 2 s more after the cancel
    EXPECT_NE(Console().find("Wait for Tpm2 response data time out. Trying to cancel the command!!\n"),
              std::string::npos);
    EXPECT_EQ(MmioCount("TpmPlatformStage", simvm::AccessKind::MmioStore, 0xFED40018) >= 1, true);
    EXPECT_NE(Console().find("Tpm2HierarchyChangeAuth Result: - Device Error\n"), std::string::npos);
}

TEST_F(PlatformAuthTest, CrbThatNeverGoesIdleIsTriedThreeTimes) {
    // RDRAND stands in for the TPM's random bytes when the TPM gives none.
    Settings(SettingsImage(0xFF, 0));
    simvm::TpmFaults faults;
    faults.never_idle = true;
    Tpm(TpmInterface::Crb, {}, faults);
    TimerStep(100000);
    Boot(true, &kTrigger);
    EXPECT_NE(Console().find("Tpm2GetCapabilityPcrs fail!\n"), std::string::npos);
    // Every command: three attempts with a go-idle between them and one at the end.
    std::size_t go_idle = 0;
    for (const simvm::Access& access : simvm::machine().trace().all()) {
        // 0xFED40040 is the CRB control request register of locality 0, where the value 2 is the
        // go-idle bit.
        go_idle += access.Module == "TpmPlatformStage" && access.Kind == simvm::AccessKind::MmioStore &&
                           access.Target == 0xFED40040 && access.Value == 2
                       ? 1
                       : 0;
    }
    EXPECT_EQ(go_idle % 3, 0u);
    // Needed beside the modulo check, which a count of zero would also pass.
    EXPECT_GE(go_idle, 3u);
    EXPECT_TRUE(tpm_->Exchanges().empty());
    // Without RDRAND and without the TPM's random bytes nothing is changed.
    EXPECT_NE(Console().find("no random source for the new authorisation; nothing changed"),
              std::string::npos)
        << Console();
}

TEST_F(PlatformAuthTest, RdrandWhenTheTpmGivesNoRandomBytes) {
    Settings(SettingsImage());
    simvm::TpmFaults faults;
    faults.response_tag = 0x00C4;
    // Only GetRandom gets the bad tag; the bank query and the change itself are answered normally.
    faults.only_command = 0x17B; // GetRandom
    Tpm(TpmInterface::Crb, {}, faults);
    simvm::CpuidResult leaf1 = simvm::machine().cpuid(1, 0);
    // CPUID leaf 1 ECX bit 30 announces RDRAND. The rest of the leaf is kept, and it must be set
    // before Boot runs the module.
    leaf1.Ecx |= 1u << 30;
    simvm::machine().set_cpuid(1, 0, leaf1);
    TimerStep(1000);
    Boot(true, &kTrigger);
    const auto commands = ChangeAuths();
    ASSERT_EQ(commands.size(), 1u);
    ASSERT_EQ(commands[0].size(), 29u + 32); // the model's SHA-256 bank
    // The model's random answer would begin with 0xA0, so another first byte shows the value came
    // from elsewhere.
    EXPECT_NE(commands[0][29], 0xA0);
    EXPECT_NE(Console().find("Tpm2HierarchyChangeAuth Result: - Success\n"), std::string::npos) << Console();
}

} // namespace

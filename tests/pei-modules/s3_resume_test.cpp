// An S3 resume of an SEV guest with eight processors on the modules road: the lock boxes come back from the
// memory lock box, the boot-script executor replays its script on the devices and returns, the end of PEI
// and of the S3 resume are signalled (every AP parks) and the waking vector is entered in the mode the FACS
// asks for.
#include "manifest.h"
#include "pei_modules_road.h"
#include "pei_runner.h"
#include "volume_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;
using simvm::pei::S3ResumeConfig;

BootReport Resume(const S3ResumeConfig& s3, unsigned cpus = 8) {
    BootConfig config;
    if (s3.smm) {
        config.extra_hobs.push_back(simvm::pei::S3AcpiVariableHob());
    }
    config.guest = simvm::GuestKind::Sev;
    config.cpus = cpus;
    config.boot_mode = 17;
    config.s3 = s3;
    const fvbuild::Manifest manifest = fvbuild::ParseManifest(
        simvm::pei::PeiModulesManifest(true, true), "modules", ".", simvm::pei::PeiModulesDefines(true));
    fvbuild::BuiltVolume volume = fvbuild::BuildVolume(manifest);
    config.volumes.push_back({std::move(volume.bytes), volume.base});
    config.platform.flash =
        fvbuild::BuildFlash(fvbuild::ParseManifest(simvm::pei::BuiltInNvManifest(), "nv", ".")).bytes;
    config.timer_step_ns = 1000;
    return simvm::pei::Boot(config);
}

// The one waking transfer: mode bits, vector, stack, code segment, paging.
std::vector<std::uint64_t> WakingTransfer(const BootReport& report) {
    const auto calls = report.CallsOf("WakingVector");
    return calls.size() == 1 ? calls[0]->arguments : std::vector<std::uint64_t>{};
}

bool HasCode(const BootReport& report, std::uint32_t type, std::uint32_t value) {
    for (const auto* code : report.CodesWithValue(value)) {
        if (code->type == type) {
            return true;
        }
    }
    return false;
}

TEST(PeiModulesS3, EightProcessorsResumeThroughTheBootScriptToTheWakingVector) {
    const BootReport report = Resume(S3ResumeConfig{});
    ASSERT_EQ(report.result, BootResult::WakingVector) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.assertions.empty()) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.ConsoleHas("Enter S3 PEIM\n")) << report.console;
    EXPECT_TRUE(report.ConsoleHas("AcpiS3Context = 3400000\n")) << report.console;
    EXPECT_TRUE(report.ConsoleHas("Waking Vector = 9A000\n")) << report.console;
    // No SMM prepared this resume: no SMI, no SMRAM close or lock.
    for (const simvm::pei::PlatformCall* processor : report.CallsOf("ApStart")) {
        EXPECT_EQ(processor->arguments.at(6), 0u) << processor->arguments[0];
    }
    EXPECT_FALSE(report.ConsoleHas("Close all SMRAM regions")) << report.console;
    EXPECT_FALSE(report.ConsoleHas("Signal S3SmmInitDone")) << report.console;
    // The executor ran its script on the devices and came back.
    EXPECT_EQ(report.CallsOf("BootScriptExecutor").size(), 1u);
    EXPECT_EQ(report.CallsOf("BootScript").size(), 3u);
    EXPECT_TRUE(HasCode(report, 0x00000001, 0x03031005));
    EXPECT_TRUE(HasCode(report, 0x00000001, 0x03031006));
    EXPECT_FALSE(HasCode(report, 0x40000002, 0x03031003));
    // The APs went to their park loop before the vector.
    EXPECT_TRUE(report.ConsoleHas("NotifyOnEndOfS3Resume() done!\n")) << report.console;
    EXPECT_TRUE(report.ConsoleHas("Transfer to 16bit OS waking vector - 9A000\n")) << report.console;
    const auto transfer = WakingTransfer(report);
    ASSERT_EQ(transfer.size(), 5u);
    EXPECT_EQ(transfer[0], 16u);
    EXPECT_EQ(transfer[1], 0x9A000u);
}

TEST(PeiModulesS3, TheFacsChoosesTheWakingMode) {
    struct Case {
        const char* name;
        std::uint8_t version;
        std::uint32_t flags, ospm;
        std::uint64_t vector, x_vector;
        unsigned bits;
        std::uint64_t entry;
        std::uint64_t code_segment;
        bool paging;
    };
    const Case cases[] = {
        {"version 1 with an X vector: 32-bit at its low half", 1, 2, 1, 0x9A000, 0x1000A8000ull, 32, 0xA8000,
         0x10, false},
        {"version 2 without the OSPM bit: 32-bit", 2, 2, 0, 0x9A000, 0xA8000, 32, 0xA8000, 0x10, false},
        {"version 2 with both bits: 64-bit", 2, 2, 1, 0x9A000, 0xA8000, 64, 0xA8000, 0x38, true},
    };
    for (const Case& c : cases) {
        S3ResumeConfig s3;
        s3.facs_version = c.version;
        s3.facs_flags = c.flags;
        s3.ospm_flags = c.ospm;
        s3.firmware_waking_vector = static_cast<std::uint32_t>(c.vector);
        s3.x_firmware_waking_vector = c.x_vector;
        const BootReport report = Resume(s3, 1);
        ASSERT_EQ(report.result, BootResult::WakingVector) << c.name << "\n"
                                                           << simvm::pei::ReportText(report);
        const auto transfer = WakingTransfer(report);
        ASSERT_EQ(transfer.size(), 5u) << c.name;
        EXPECT_EQ(transfer[0], c.bits) << c.name;
        EXPECT_EQ(transfer[1], c.entry) << c.name;
        EXPECT_NE(transfer[2], 0u) << c.name;
        EXPECT_EQ(transfer[3], c.code_segment) << c.name;
        EXPECT_EQ(transfer[4] != 0, c.paging) << c.name;
    }
}

TEST(PeiModulesS3, WhenSmmPreparedTheResumeItRestoresTheProcessorsAndLocksSmramBeforeTheScript) {
    S3ResumeConfig s3;
    s3.smm = true;
    const BootReport report = Resume(s3, 4);
    ASSERT_EQ(report.result, BootResult::WakingVector) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.assertions.empty()) << simvm::pei::ReportText(report);
    // The record's fields print at %x (their low halves): "SMMS" of the signature.
    EXPECT_TRUE(report.ConsoleHas("SMM S3 Signature                = 534D4D53\n")) << report.console;
    EXPECT_TRUE(report.ConsoleHas("SMM S3 Return Context1          = 3400000\n")) << report.console;
    EXPECT_TRUE(report.ConsoleHas("SMM S3 Return Context2          = 3400100\n")) << report.console;
    // SMM's resume was entered with (AcpiS3Context, 0) and the module's code segment as the return one; it
    // came back into the boot script step through the return half.
    const auto smm = report.CallsOf("SmmS3Resume");
    ASSERT_EQ(smm.size(), 1u);
    EXPECT_EQ(smm[0]->arguments[0], 0x3400000u);
    EXPECT_EQ(smm[0]->arguments[1], 0u);
    EXPECT_EQ(smm[0]->arguments[2], 0x38u);
    // SMRAM closed and locked, and SMM told, before the executor ran.
    const std::size_t close = report.console.find("Close all SMRAM regions before executing boot script\n");
    const std::size_t lock = report.console.find("Lock all SMRAM regions before executing boot script\n");
    const std::size_t done = report.console.find("Signal S3SmmInitDone\n");
    const std::size_t executor = report.console.find("transfer control to Standalone Boot Script Executor\n");
    ASSERT_NE(close, std::string::npos) << report.console;
    EXPECT_LT(close, lock);
    EXPECT_LT(lock, done);
    EXPECT_LT(done, executor);
    EXPECT_EQ(report.CallsOf("BootScriptExecutor").size(), 1u);
    // Every processor took one SMI: the others from the broadcast, the boot processor from its own.
    const auto processors = report.CallsOf("ApStart");
    ASSERT_EQ(processors.size(), 4u);
    for (const simvm::pei::PlatformCall* processor : processors) {
        EXPECT_EQ(processor->arguments.at(6), 1u) << processor->arguments[0];
    }
}

TEST(PeiModulesS3, AFailedBootScriptIsReportedAndTheVectorStillTaken) {
    S3ResumeConfig s3;
    s3.executor_status = 0x8000000000000007ull;
    const BootReport report = Resume(s3, 1);
    ASSERT_EQ(report.result, BootResult::WakingVector) << simvm::pei::ReportText(report);
    EXPECT_TRUE(HasCode(report, 0x40000002, 0x03031003));
}

TEST(PeiModulesS3, WithoutAWakingVectorTheResumeStopsWithTheWakeError) {
    S3ResumeConfig s3;
    s3.firmware_waking_vector = 0;
    const BootReport report = Resume(s3, 1);
    ASSERT_EQ(report.result, BootResult::Stopped) << simvm::pei::ReportText(report);
    EXPECT_EQ(report.stop_reason, "dead loop");
    EXPECT_TRUE(HasCode(report, 0x80000002, 0x03031004));
    EXPECT_FALSE(report.ConsoleHas("Signal EndOfS3Resume")) << report.console;
    EXPECT_FALSE(HasCode(report, 0x00000001, 0x03031006));
}

} // namespace

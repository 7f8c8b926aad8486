// The system's PEI modules with the core, booted through the SEC stand-in: settings, status codes into the
// ring, variables from the spare area, SMRAM, the TPM detected, the SEV-only modules, a TDX guest, and the
// platform hierarchy of an S3 resume seen by tpm2-tools on the same swtpm.
#include "manifest.h"
#include "pei_modules_road.h"
#include "pei_runner.h"
#include "volume_builder.h"

#include "swtpm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>

namespace {

using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;

// Boots a volume of PEI modules built from manifests and judges the firmware by what the boot
// leaves behind. A test fills a BootConfig and passes it to BootModules, which adds the volume and
// flash image and returns a BootReport with the result, console text and HOBs. HOB contents are
// read as raw bytes at fixed offsets, and GuidBytes makes the 16 bytes that GuidHobs searches for.
// The S3 test also keeps a software TPM running past the boot and questions it from outside
// through Shell.
constexpr std::uint16_t kAllocationHob = 2;

// Takes the config by value, so the volume added here stays out of the caller's copy. The sev flag
// picks the manifest and its defines together but leaves config.guest alone, so an SEV test must
// set both.
BootReport BootModules(BootConfig config, bool sev = false) {
    const fvbuild::Manifest manifest = fvbuild::ParseManifest(simvm::pei::PeiModulesManifest(sev), "modules",
                                                              ".", simvm::pei::PeiModulesDefines(sev));
    fvbuild::BuiltVolume volume = fvbuild::BuildVolume(manifest);
    config.volumes.push_back({std::move(volume.bytes), volume.base});
    // A flash image the caller put in the config wins over the built-in one.
    if (!config.platform.flash) {
        config.platform.flash =
            fvbuild::BuildFlash(fvbuild::ParseManifest(simvm::pei::BuiltInNvManifest(), "nv", ".")).bytes;
    }
    config.timer_step_ns = 1000;
    return simvm::pei::Boot(config);
}

// A GUID HOB has an 8-byte header, then the 16-byte GUID, then its data at offset 24; the size
// check keeps the comparison inside the HOB. guid_bytes must hold 16 bytes. The pointers lead into
// the report, which has to outlive them.
std::vector<const simvm::pei::HobEntry*> GuidHobs(const BootReport& report, const std::string& guid_bytes) {
    std::vector<const simvm::pei::HobEntry*> found;
    for (const simvm::pei::HobEntry* hob : report.HobsOfType(4)) {
        if (hob->bytes.size() >= 24 && std::memcmp(hob->bytes.data() + 8, guid_bytes.data(), 16) == 0) {
            found.push_back(hob);
        }
    }
    return found;
}

// The first three fields are copied in host byte order, as a GUID lies in memory: on x86
// 0x060CC026 becomes 26 C0 0C 06. The last eight bytes keep their order.
std::string GuidBytes(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::array<std::uint8_t, 8> d) {
    std::string bytes(16, '\0');
    std::memcpy(bytes.data(), &a, 4);
    std::memcpy(bytes.data() + 4, &b, 2);
    std::memcpy(bytes.data() + 6, &c, 2);
    std::memcpy(bytes.data() + 8, d.data(), 8);
    return bytes;
}

TEST(PeiModules, PlainGuestWithACrbTpm) {
    BootConfig config;
    config.platform.tpm = simvm::TpmInterface::Crb;
    const BootReport report = BootModules(config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.ConsoleHas("TpmDetectStagemEntryPoint: TPM2 detected\n"));
    EXPECT_TRUE(report.ConsoleHas("SafeWriteProbe last write data: TargetAddress - 0x70000000 SpareAddress - "
                                  "0x70042000 Length - 0x42000\n"));
    EXPECT_TRUE(report.assertions.empty()) << simvm::pei::ReportText(report);
    // The core's codes reach the memory ring: the end of the sink's own dispatch, then the begin of the next.
    const auto rings = GuidHobs(
        report, GuidBytes(0x060CC026, 0x4C0D, 0x4DDA, {0x8F, 0x41, 0x59, 0x5F, 0xEF, 0x00, 0xA5, 0x02}));
    ASSERT_EQ(rings.size(), 1u);
    const std::uint8_t* packet = rings[0]->bytes.data() + 24;
    std::uint16_t next = 0;
    std::memcpy(&next, packet + 2, 2);
    EXPECT_GE(next, 5);
    std::uint32_t value = 0;
    // The entries start after 8 bytes and are 12 bytes long with the value at 4, so the first two
    // values lie at packet offsets 12 and 24.
    std::memcpy(&value, packet + 8 + 4, 4);
    EXPECT_EQ(value, 0x03020003u);
    std::memcpy(&value, packet + 8 + 12 + 4, 4);
    EXPECT_EQ(value, 0x03020002u);
    // The database HOB and, at the end of PEI (no SKU, no S3), the whole section for DXE.
    EXPECT_EQ(GuidHobs(report, GuidBytes(0xEA296D92, 0x0B69, 0x423C,
                                         {0x8C, 0x28, 0x33, 0xB4, 0xE0, 0xA9, 0x12, 0x68}))
                  .size(),
              2u);
    // The last write the check found.
    EXPECT_EQ(GuidHobs(report, GuidBytes(0x1D3E9CB8, 0x43AF, 0x490B,
                                         {0x83, 0x0A, 0x35, 0x16, 0xAA, 0x53, 0x20, 0x47}))
                  .size(),
              1u);
}

TEST(PeiModules, SevGuestPreparesTheWindowAndReservesTheLaunchSecret) {
    BootConfig config;
    config.guest = simvm::GuestKind::Sev;
    config.platform.tpm = simvm::TpmInterface::Tis;
    const BootReport report = BootModules(config, true);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.ConsoleHas("TpmWindowPrepmEntryPoint: mapping TPM MMIO address range unencrypted\n"));
    EXPECT_TRUE(report.ConsoleHas("TpmDetectStagemEntryPoint: TPM2 detected\n")) << report.console;
    std::size_t secrets = 0;
    for (const simvm::pei::HobEntry* hob : report.HobsOfType(kAllocationHob)) {
        std::uint64_t base = 0, length = 0;
        std::uint32_t type = 0;
        std::memcpy(&base, hob->bytes.data() + 24, 8);
        std::memcpy(&length, hob->bytes.data() + 32, 8);
        std::memcpy(&type, hob->bytes.data() + 40, 4);
        // An allocation HOB holds base, length and memory type at 24, 32 and 40. Type 0 is
        // reserved memory, which keeps the page out of the operating system's use.
        secrets += base == 0x810000 && length == 0x1000 && type == 0 ? 1 : 0;
    }
    EXPECT_EQ(secrets, 1u);
}

TEST(PeiModules, TdxGuestReachesTheHostBridgeThroughHostCalls) {
    BootConfig config;
    config.guest = simvm::GuestKind::Tdx;
    const BootReport report = BootModules(config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
    EXPECT_FALSE(report.ConsoleHas("no SMRAM with host bridge")) << report.console;
    EXPECT_FALSE(report.ConsoleHas("lacks SMRAM"));
    EXPECT_TRUE(report.ConsoleHas("Install PPI: 268F33A9-CCCD-48BE-8817-86053AC32ED6\n"));
}

// Appends stdout and stderr to output and returns the exit code, or -1 when the pipe could not be
// opened or the command did not exit normally.
int Shell(const std::string& command, std::string* output) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    std::array<char, 512> buffer{};
    while (pipe != nullptr && std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        *output += buffer.data();
    }
    const int status = pipe != nullptr ? pclose(pipe) : -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The run without the HOB is the control: same boot and same TPM command, opposite outcome.
TEST(PeiModules, S3ResumeWithATriggerHobChangesThePlatformAuthorisation) {
    for (bool trigger : {true, false}) {
        SCOPED_TRACE(trigger);
        // Lives until the end of the loop body, so the command after the boot reaches the same TPM
        // process the firmware used.
        simvm::SwtpmProcess swtpm(std::string(SWTPM_STATE_DIR) + "/" + std::to_string(getpid()));
        ASSERT_TRUE(swtpm.ok()) << swtpm.error();
        BootConfig config;
        config.boot_mode = 17;
        config.platform.tpm = simvm::TpmInterface::Crb;
        config.platform.swtpm_port = swtpm.port();
        if (trigger) {
            config.platform.trigger_hobs.push_back(
                {0x2B9FFB52, 0x1B13, 0x416F, {0xA8, 0x7B, 0xBC, 0x93, 0x0D, 0xEF, 0x92, 0xA8}});
        }
        const BootReport report = BootModules(config);
        ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
        EXPECT_EQ(report.ConsoleHas("Tpm2HierarchyChangeAuth Result: - Success\n"), trigger)
            << report.console;
        std::string output;
        // The command offers no current authorisation, so it is refused once the firmware has set
        // one.
        const int status = Shell("tpm2_changeauth -c platform -T " + swtpm.Tcti(), &output);
        if (trigger) {
            EXPECT_NE(status, 0) << output;
            // 0x9A2 is the TPM's bad-authorisation code for the first session; checking it rules
            // out failures such as a missing tool or a lost connection.
            EXPECT_NE(output.find("0x9A2"), std::string::npos) << output;
        } else {
            EXPECT_EQ(status, 0) << output;
        }
    }
}

} // namespace

// The application processors of an SEV guest started by the modules road: eight processors with APIC IDs
// out of order come up sorted in the MP hand-off HOB, and each loads the microcode update the patch cache
// names; an SEV-SNP guest's APs come up from VMSAs, or through the SEV-ES AP jump table without the SEV-SNP
// APIC ID HOB.
#include "machine.h"
#include "manifest.h"
#include "microcode_update_image.h"
#include "pei_modules_road.h"
#include "pei_runner.h"
#include "volume_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;

constexpr GUID kMpHandOffGuid = {
    0x11E2BD88, 0xED38, 0x4ABD, {0xA3, 0x99, 0x21, 0xF2, 0x5F, 0xD0, 0x7A, 0x60}};
constexpr GUID kMicrocodePatchGuid = {
    0xD178F11D, 0x8716, 0x418E, {0xA1, 0x31, 0x96, 0x7D, 0x2A, 0xC4, 0x28, 0x43}};
constexpr std::uint64_t kRegion = 0x3000000;

std::vector<std::uint8_t> GuidHob(const GUID& name, const void* data, std::size_t size) {
    std::vector<std::uint8_t> hob(24 + ((size + 7) & ~std::size_t{7}), 0);
    const std::uint16_t type = 4, length = static_cast<std::uint16_t>(hob.size());
    std::memcpy(hob.data(), &type, 2);
    std::memcpy(hob.data() + 2, &length, 2);
    std::memcpy(hob.data() + 8, &name, 16);
    std::memcpy(hob.data() + 24, data, size);
    return hob;
}

const simvm::pei::HobEntry* LastGuidHob(const BootReport& report, const GUID& name) {
    const simvm::pei::HobEntry* found = nullptr;
    for (const simvm::pei::HobEntry* hob : report.HobsOfType(4)) {
        if (hob->bytes.size() >= 24 && std::memcmp(hob->bytes.data() + 8, &name, 16) == 0) {
            found = hob;
        }
    }
    return found;
}

// The SEV builds' (or the plain builds') modules road of the built-in volume and NV image, the clock moving
// 1 us per timer read.
void ModulesRoad(BootConfig& config, bool sev = true) {
    const fvbuild::Manifest manifest = fvbuild::ParseManifest(simvm::pei::PeiModulesManifest(sev), "modules",
                                                              ".", simvm::pei::PeiModulesDefines(sev));
    fvbuild::BuiltVolume volume = fvbuild::BuildVolume(manifest);
    config.volumes.push_back({std::move(volume.bytes), volume.base});
    config.platform.flash =
        fvbuild::BuildFlash(fvbuild::ParseManifest(simvm::pei::BuiltInNvManifest(), "nv", ".")).bytes;
    config.timer_step_ns = 1000;
}

TEST(PeiModulesMp, EightProcessorsComeUpSortedAndLoadTheirMicrocode) {
    BootConfig config;
    config.guest = simvm::GuestKind::Sev;
    config.cpus = 8;
    config.apic_ids = {0, 9, 3, 14, 1, 5, 2, 7};
    const std::uint64_t cache[2] = {kRegion, 0x2000};
    config.extra_hobs.push_back(GuidHob(kMicrocodePatchGuid, cache, sizeof(cache)));
    config.before_entry = [] {
        // Revisions 5 and 7 at 0 and 4 KiB: every processor must take 7.
        std::memset(reinterpret_cast<void*>(kRegion), 0xFF, 0x2000);
        const auto five = GuestMicrocodeUpdate(5), seven = GuestMicrocodeUpdate(7);
        std::memcpy(reinterpret_cast<void*>(kRegion), five.data(), five.size());
        std::memcpy(reinterpret_cast<void*>(kRegion + 0x1000), seven.data(), seven.size());
    };
    ModulesRoad(config);
    const BootReport report = simvm::pei::Boot(config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.assertions.empty()) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.ConsoleHas("MpInitLib: Find 8 processors in system.\n")) << report.console;
    for (int n = 0; n < 8; ++n) {
        char line[80];
        std::snprintf(line, sizeof(line), "CPU[%04d]: Microcode revision = 00000007, expected = 00000007\n",
                      n);
        EXPECT_TRUE(report.ConsoleHas(line)) << line;
    }

    const simvm::pei::HobEntry* handoff = LastGuidHob(report, kMpHandOffGuid);
    ASSERT_NE(handoff, nullptr);
    std::uint32_t first = 9, count = 0;
    std::memcpy(&first, handoff->bytes.data() + 24, 4);
    std::memcpy(&count, handoff->bytes.data() + 28, 4);
    EXPECT_EQ(first, 0u);
    ASSERT_EQ(count, 8u);
    const std::uint32_t sorted[8] = {0, 1, 2, 3, 5, 7, 9, 14};
    for (unsigned n = 0; n < 8; ++n) {
        std::uint32_t apic_id = 0;
        std::memcpy(&apic_id, handoff->bytes.data() + 32 + 24 * n, 4);
        EXPECT_EQ(apic_id, sorted[n]) << n;
    }
    // The patch HOB at the end: each processor's patch at offset 4 KiB of the region.
    const simvm::pei::HobEntry* patches = LastGuidHob(report, kMicrocodePatchGuid);
    ASSERT_NE(patches, nullptr);
    ASSERT_GE(patches->bytes.size(), 24u + 24u + 8u * 8u);
    for (unsigned n = 0; n < 8; ++n) {
        std::uint64_t offset = 0;
        std::memcpy(&offset, patches->bytes.data() + 24 + 24 + 8 * n, 8);
        EXPECT_EQ(offset, 0x1000u) << n;
    }
}

// The "ApStart" record of each AP: {processor, APIC ID, start-up IPIs, through the jump table, VMSA
// creations}.
std::vector<std::vector<std::uint64_t>> ApStarts(const BootReport& report) {
    std::vector<std::vector<std::uint64_t>> starts;
    for (const simvm::pei::PlatformCall* call : report.CallsOf("ApStart")) {
        if (call->arguments[0] != 0) {
            starts.push_back(call->arguments);
        }
    }
    return starts;
}

// Counting on an SEV-SNP guest: with the APIC ID HOB every AP is created from its VMSA (no start-up IPI at
// all), and again for the MP services' later wake-up; without it INIT-SIPI-SIPI counts them, each AP
// beginning at the reset code and jumping on through the SEV-ES AP jump table, and only the later
// wake-up creates them from VMSAs. Either way all four come up sorted.
TEST(PeiModulesMp, AnSevSnpGuestCreatesItsApsFromVmsasOrCountsThemThroughTheJumpTable) {
    for (const bool hob : {true, false}) {
        BootConfig config;
        config.guest = simvm::GuestKind::SevSnp;
        config.cpus = 4;
        config.apic_ids = {0, 6, 3, 9};
        config.sev_snp_apic_id_hob = hob;
        ModulesRoad(config);
        const BootReport report = simvm::pei::Boot(config);
        ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
        EXPECT_TRUE(report.assertions.empty()) << simvm::pei::ReportText(report);
        EXPECT_TRUE(report.ConsoleHas("MpInitLib: Find 4 processors in system.\n")) << report.console;
        const auto starts = ApStarts(report);
        ASSERT_EQ(starts.size(), 3u);
        const std::uint32_t ids[3] = {6, 3, 9};
        for (unsigned n = 0; n < 3; ++n) {
            EXPECT_EQ(starts[n][1], ids[n]);
            EXPECT_EQ(starts[n][2], hob ? 0u : 2u) << "start-up IPIs, HOB " << hob;
            EXPECT_EQ(starts[n][3], hob ? 0u : 1u) << "through the jump table, HOB " << hob;
            EXPECT_EQ(starts[n][4], hob ? 2u : 1u) << "VMSA creations, HOB " << hob;
        }
        const simvm::pei::HobEntry* handoff = LastGuidHob(report, kMpHandOffGuid);
        ASSERT_NE(handoff, nullptr);
        const std::uint32_t sorted[4] = {0, 3, 6, 9};
        for (unsigned n = 0; n < 4; ++n) {
            std::uint32_t apic_id = 0;
            std::memcpy(&apic_id, handoff->bytes.data() + 32 + 24 * n, 4);
            EXPECT_EQ(apic_id, sorted[n]) << n;
        }
    }
}

// A TDX guest boots the plain build: its MP services serve the boot processor alone, the APs stay where
// the earlier phase left them, and the MP information 2 HOBs describe one processor and end with an empty
// HOB at index 1.
TEST(PeiModulesMp, ATdxGuestsPlainBuildServesTheBootProcessorAlone) {
    constexpr GUID kMpInformation2Guid = {
        0x417A7F64, 0xF4E9, 0x4B32, {0x84, 0x6A, 0x5C, 0xC4, 0xD8, 0x62, 0x18, 0x79}};
    BootConfig config;
    config.guest = simvm::GuestKind::Tdx;
    config.cpus = 3;
    ModulesRoad(config, false);
    const BootReport report = simvm::pei::Boot(config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << simvm::pei::ReportText(report);
    EXPECT_TRUE(report.assertions.empty()) << simvm::pei::ReportText(report);
    std::vector<std::pair<std::uint16_t, std::uint64_t>> hobs; // (entries, first processor)
    for (const simvm::pei::HobEntry* hob : report.HobsOfType(4)) {
        if (hob->bytes.size() >= 40 && std::memcmp(hob->bytes.data() + 8, &kMpInformation2Guid, 16) == 0) {
            std::uint16_t entries = 0;
            std::uint64_t index = 0;
            std::memcpy(&entries, hob->bytes.data() + 24, 2);
            std::memcpy(&index, hob->bytes.data() + 32, 8);
            hobs.emplace_back(entries, index);
            if (entries == 1) {
                std::uint32_t status = 0;
                std::memcpy(&status, hob->bytes.data() + 40 + 8, 4);
                EXPECT_EQ(status, 7u); // the boot processor, enabled and healthy
            }
        }
    }
    EXPECT_EQ(hobs, (std::vector<std::pair<std::uint16_t, std::uint64_t>>{{1, 0}, {0, 1}}));
    EXPECT_TRUE(LastGuidHob(report, kMpHandOffGuid) == nullptr);
    for (const auto& start : ApStarts(report)) {
        EXPECT_EQ(start[2], 0u);
        EXPECT_EQ(start[4], 0u);
    }
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
}

} // namespace

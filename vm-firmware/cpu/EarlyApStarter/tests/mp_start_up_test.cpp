// The multiprocessor start-up on simulated processors: the APs started by INIT-SIPI-SIPI through the local
// APIC model, counted, sorted by APIC ID and published in the hand-off HOBs; the wake-up buffer borrowed and
// restored; an AP numbered beyond the maximum left out; and the wake-up buffer search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiHobLib.h"
#include "MpBuildSettings.h"
#include "MpInit.h"
#include "core_harness.h"
#include "microcode_update_image.h"
#include "mp_machine_fixture.h"

namespace {

using mp_test::kMemory;
using mp_test::kMemorySize;

class MpStartUpTest : public mp_test::MpMachineTest {
protected:
    static std::vector<const PROCESSOR_HAND_OFF*> HandOffRecords() {
        std::vector<const PROCESSOR_HAND_OFF*> records;
        for (VOID* hob = FirstGuidHobFind(&gMpHandOffGuid); hob != nullptr;
             hob =
                 NextGuidHobFind(&gMpHandOffGuid, static_cast<UINT8*>(hob) +
                                                      static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength)) {
            const auto* handoff = reinterpret_cast<const MP_HAND_OFF*>(static_cast<UINT8*>(hob) + 24);
            const auto* first = reinterpret_cast<const PROCESSOR_HAND_OFF*>(handoff + 1);
            for (UINT32 i = 0; i < handoff->CpuCount; ++i) {
                records.push_back(first + i);
            }
        }
        return records;
    }
    // The per-processor offsets of the last microcode patch HOB, after checking its region and count.
    static std::vector<std::uint64_t> PatchOffsets() {
        const UINT8* hob = nullptr;
        for (VOID* at = FirstGuidHobFind(&gMicrocodePatchHobGuid); at != nullptr;
             at = NextGuidHobFind(&gMicrocodePatchHobGuid,
                                  static_cast<UINT8*>(at) +
                                      static_cast<EFI_HOB_GENERIC_HEADER*>(at)->HobLength)) {
            hob = static_cast<const UINT8*>(at) + 24;
        }
        if (hob == nullptr) {
            ADD_FAILURE() << "no microcode patch HOB";
            return {};
        }
        std::uint64_t region = 0;
        std::uint32_t count = 0;
        std::memcpy(&region, hob, 8);
        std::memcpy(&count, hob + 16, 4);
        EXPECT_EQ(region, 0x3000000u);
        std::vector<std::uint64_t> offsets(count);
        std::memcpy(offsets.data(), hob + 24, 8 * count);
        return offsets;
    }
};

TEST_F(MpStartUpTest, EightProcessorsComeUpSortedByApicId) {
    LowMemory(0, 0xA0000);
    Processors({0, 9, 3, 14, 1, 5, 2, 7});
    for (unsigned i = 0; i < 8; ++i) {
        simvm::machine().processors().at(i).Bist = i == 3 ? 0x40 : 0;
    }
    // What lies in the wake-up buffer before the start is there again after it.
    std::memset(reinterpret_cast<void*>(0x9F000), 0x5A, 0x1000);

    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(8, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 8u);
    EXPECT_EQ(data->WakeupBuffer, 0x9F000u);
    const std::vector<std::uint32_t> sorted = {0, 1, 2, 3, 5, 7, 9, 14};
    for (unsigned n = 0; n < 8; ++n) {
        const CPU_INFO_IN_HOB* info = MpCpuInfo(data, n);
        EXPECT_EQ(info->ApicId, sorted[n]) << n;
        EXPECT_EQ(info->InitialApicId, sorted[n]) << n;
        // APIC ID 14 is the processor whose self-test failed.
        EXPECT_EQ(info->Health, sorted[n] == 14 ? 0x40u : 0u) << n;
    }
    EXPECT_EQ(data->BspNumber, 0u);
    // Every AP's stack top is one of area + (n + 1) x 0x8000, each taken once.
    std::vector<std::uint64_t> tops;
    for (unsigned n = 1; n < 8; ++n) {
        tops.push_back(std::uint64_t{MpCpuInfo(data, n)->ApTopOfStack});
    }
    std::sort(tops.begin(), tops.end());
    for (unsigned n = 1; n < 8; ++n) {
        EXPECT_EQ(tops[n - 1], data->Buffer + (n + 1) * 0x8000) << n;
    }
    EXPECT_EQ(std::uint64_t{MpCpuInfo(data, 0)->ApTopOfStack}, data->Buffer + 0x8000);

    const auto* byte = reinterpret_cast<const std::uint8_t*>(0x9F000);
    EXPECT_TRUE(std::all_of(byte, byte + 221, [](std::uint8_t b) { return b == 0x5A; }));

    // Two broadcasts (counting, then microcode and MTRRs), each INIT to all but self and two start-up IPIs
    // at the buffer's page to each AP.
    const auto startups = simvm::machine().processors().startup_ipis();
    EXPECT_EQ(startups.size(), 28u);
    for (const auto& ipi : startups) {
        EXPECT_EQ(ipi.Vector, 0x9F);
    }

    const auto records = HandOffRecords();
    ASSERT_EQ(records.size(), 8u);
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(records[n]->ApicId, sorted[n]);
        EXPECT_EQ(records[n]->StartupSignalAddress, 0u); // the APs wait in HLT
    }
    const VOID* config = FirstGuidHobFind(&gMpHandOffConfigGuid);
    ASSERT_NE(config, nullptr);
    const VOID* record_hob = FirstGuidHobFind(&gMpInitLibCpuMpDataHobGuid);
    ASSERT_NE(record_hob, nullptr);
    std::uint64_t address = 0;
    std::memcpy(&address, static_cast<const UINT8*>(record_hob) + 24, 8);
    EXPECT_EQ(address, reinterpret_cast<std::uintptr_t>(data));
    EXPECT_EQ(GetCpuMpDataAddress(), data);
}

// A guest with more processors than the maximum: the APs numbered at or above it are not counted and leave
// the buffer alone (the record array ends at the allocation's end).
TEST_F(MpStartUpTest, ApsBeyondTheMaximumAreLeftOut) {
    LowMemory(0, 0xA0000);
    Processors({0, 1, 2, 3, 4, 5});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(3, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 3u);
    EXPECT_LT(MpCpuInfo(data, 1)->ApicId, MpCpuInfo(data, 2)->ApicId);
    EXPECT_EQ(HandOffRecords().size(), 3u);
}

TEST_F(MpStartUpTest, EveryProcessorTakesTheMicrocodeAndTheMtrrs) {
    LowMemory(0, 0xA0000);
    // The microcode region: revision 5 at 0, revision 7 at 4 KiB; the patch cache HOB names it.
    constexpr std::uint64_t kRegion = 0x3000000;
    const auto five = GuestMicrocodeUpdate(5), seven = GuestMicrocodeUpdate(7);
    std::memset(reinterpret_cast<void*>(kRegion), 0xFF, 0x2000);
    std::memcpy(reinterpret_cast<void*>(kRegion), five.data(), five.size());
    std::memcpy(reinterpret_cast<void*>(kRegion + 0x1000), seven.data(), seven.size());
    const std::uint64_t cache[2] = {kRegion, 0x2000};
    std::memcpy(GuidHobBuild(&gMicrocodePatchHobGuid, sizeof(cache)), cache, sizeof(cache));

    // MTRRs: fixed ones supported, 8 variable pairs; the boot processor's are set, the APs' are not.
    simvm::GuestConfig config = simvm::machine().config();
    config.Msrs[0xFE] = 0x508;
    simvm::machine().set_cpuid(1, 0, simvm::CpuidResult{0x000A0F11, 0, 0, 1u << 12});
    IA32_DESCRIPTOR idt{};
    CpuReadIdtr(&idt);
    simvm::machine().processors().start(8, config, {0, 9, 3, 14, 1, 5, 2, 7});
    CpuWriteIdtr(&idt);
    CpuWriteMsr(0x2FF, 0xC06);
    CpuWriteMsr(0x250, 0x0606060606060606);
    CpuWriteMsr(0x26F, 0x0505050505050505);
    CpuWriteMsr(0x200, 0x80000000);
    CpuWriteMsr(0x201, 0xFFFF80000800);

    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(8, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 8u);
    for (unsigned i = 0; i < 8; ++i) {
        simvm::Processor& cpu = simvm::machine().processors().at(i);
        EXPECT_EQ(cpu.MicrocodeRevision, 7u) << i;
        EXPECT_EQ(cpu.read_msr(0x2FF), 0xC06u) << i;
        EXPECT_EQ(cpu.read_msr(0x250), 0x0606060606060606u) << i;
        EXPECT_EQ(cpu.read_msr(0x26F), 0x0505050505050505u) << i;
        EXPECT_EQ(cpu.read_msr(0x201), 0xFFFF80000800u) << i;
    }
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(MpApData(data, n)->MicrocodeRevision, 7u) << n;
    }
    // The patch HOB written at the end: region, size, count and each processor's offset (4 KiB).
    EXPECT_EQ(PatchOffsets(), std::vector<std::uint64_t>(8, 0x1000));
}

// A region without an update for these processors: the patch HOB still names it, each offset all ones.
TEST_F(MpStartUpTest, WithoutAPatchThePatchHobOffsetsAreAllOnes) {
    LowMemory(0, 0xA0000);
    constexpr std::uint64_t kRegion = 0x3000000;
    std::memset(reinterpret_cast<void*>(kRegion), 0xFF, 0x2000);
    const std::uint64_t cache[2] = {kRegion, 0x2000};
    std::memcpy(GuidHobBuild(&gMicrocodePatchHobGuid, sizeof(cache)), cache, sizeof(cache));
    Processors({0, 4, 2});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 3u);
    EXPECT_EQ(PatchOffsets(), std::vector<std::uint64_t>(3, 0xFFFFFFFFFFFFFFFF));
}

// Without memory below 1 MiB there is nowhere to start the APs: no start-up code goes to all ones, no AP is
// started, and the boot processor goes on alone.
TEST_F(MpStartUpTest, WithoutLowMemoryNoApIsStarted) {
    Processors({0, 1, 2});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 1u);
    EXPECT_EQ(data->WakeupBuffer, MAX_UINT64);
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
    EXPECT_NE(Console().find("WakeProcessors: no wake-up buffer below 1 MiB, the APs are not started\n"),
              std::string::npos);
}

// APIC ID 255 cannot be addressed in xAPIC mode: every processor is switched to x2APIC before the sort.
TEST_F(MpStartUpTest, ApicId255ForcesX2ApicOnEveryProcessor) {
    LowMemory(0, 0xA0000);
    Processors({0, 255, 3});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 3u);
    const std::string console = Console();
    const std::size_t force = console.find("Force x2APIC mode!\n");
    ASSERT_NE(force, std::string::npos);
    EXPECT_GT(console.find("APIC MODE is 2\n"), force);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_NE(simvm::machine().processors().at(i).read_msr(0x1B) & (1u << 10), 0u) << i;
    }
    EXPECT_EQ(MpCpuInfo(data, 1)->ApicId, 3u);
    EXPECT_EQ(MpCpuInfo(data, 2)->ApicId, 255u);
}

// MpHandOff HOBs of an earlier phase: records of (APIC ID, health), ProcessorIndex first, and the CpuCount
// the HOB claims (which may be more than it holds).
void HandOffHob(std::uint32_t index, std::uint32_t claimed,
                const std::vector<std::pair<std::uint32_t, std::uint32_t>>& records) {
    std::vector<std::uint8_t> data(8 + 24 * records.size(), 0);
    std::memcpy(data.data(), &index, 4);
    std::memcpy(data.data() + 4, &claimed, 4);
    for (std::size_t i = 0; i < records.size(); ++i) {
        std::memcpy(data.data() + 8 + 24 * i, &records[i].first, 4);
        std::memcpy(data.data() + 12 + 24 * i, &records[i].second, 4);
    }
    std::memcpy(GuidHobBuild(&gMpHandOffGuid, data.size()), data.data(), data.size());
}
void HandOffConfigHob(std::uint32_t mode) {
    const std::uint32_t config[2] = {mode, mode == 8 ? 0x4F48504Du : 0u};
    std::memcpy(GuidHobBuild(&gMpHandOffConfigGuid, sizeof(config)), config, sizeof(config));
}

// 256 processors are more than an xAPIC addresses: all of them go to x2APIC mode before the sort.
TEST_F(MpStartUpTest, TwoHundredFiftySixProcessorsForceX2ApicMode) {
    LowMemory(0, 0xA0000);
    std::vector<std::uint32_t> apic_ids(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        apic_ids[i] = 255 - i; // reported in reverse: the sort puts them back
    }
    apic_ids[0] = 0;
    apic_ids[255] = 255;
    Processors(apic_ids);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(256, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 256u);
    const std::string console = Console();
    const std::size_t force = console.find("Force x2APIC mode!\n");
    ASSERT_NE(force, std::string::npos);
    EXPECT_GT(console.find("APIC MODE is 2\n"), force);
    for (unsigned i = 0; i < 256; ++i) {
        EXPECT_NE(simvm::machine().processors().at(i).read_msr(0x1B) & (1u << 10), 0u) << i;
        EXPECT_EQ(MpCpuInfo(data, i)->ApicId, i);
    }
}

TEST_F(MpStartUpTest, HandedOverProcessorsAreTakenAsTheyStand) {
    LowMemory(0, 0xA0000);
    Processors({0, 4, 8});
    HandOffHob(0, 2, {{0, 0}, {4, 0}});
    HandOffHob(2, 1, {{8, 0x00011004}});
    HandOffConfigHob(0);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(64, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 3u);
    EXPECT_EQ(data->MaxLogicalProcessorNumber, 3u); // the sum of the HOBs' counts, not the setting
    EXPECT_EQ(MpCpuInfo(data, 2)->ApicId, 8u);
    EXPECT_EQ(MpCpuInfo(data, 2)->Health, 0x00011004u);
    EXPECT_FALSE(MpApData(data, 2)->CpuHealthy);
    EXPECT_NE(Console().find("MpInitLibInitialize: ProcessorIndex=2 CpuCount=1\n"), std::string::npos);
    // The APs were started once, by INIT-SIPI-SIPI, for the microcode and MTRRs: not counted again.
    EXPECT_EQ(simvm::machine().processors().startup_ipis().size(), 4u);
}

// A HOB that claims more records than it holds gives only the records inside it.
TEST_F(MpStartUpTest, AHandOffCountIsBoundedByTheHobsLength) {
    LowMemory(0, 0xA0000);
    Processors({0, 1});
    HandOffHob(0, 1000, {{0, 0}, {1, 0}});
    HandOffConfigHob(0);
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(64, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 2u);
    EXPECT_EQ(data->MaxLogicalProcessorNumber, 2u);
    EXPECT_NE(Console().find("MpInitLibInitialize: ProcessorIndex=0 CpuCount=2\n"), std::string::npos);
}

TEST_F(MpStartUpTest, AnIndexGapOrAMissingConfigurationStops) {
    HandOffHob(0, 1, {{0, 0}});
    HandOffHob(2, 1, {{2, 0}});
    EXPECT_EQ(MpInitLibInitialize(64, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_NE(Console().find("MaxLogicalProcessorNumber == MpHandOff->ProcessorIndex"), std::string::npos);

    Start();
    ASSERT_EQ(Table().InstallPeiMemory(Services(), kMemory, kMemorySize), EFI_SUCCESS);
    HandOffHob(0, 1, {{0, 0}});
    EXPECT_EQ(MpInitLibInitialize(64, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_NE(Console().find("MpInitLibInitialize: at least one MpHandOff HOB, but no MpHandOffConfig HOB\n"),
              std::string::npos);
    EXPECT_NE(Console().find("MpHandOffConfig != ((void *) 0)"), std::string::npos);
}

TEST_F(MpStartUpTest, OneProcessorMaximumSendsNoBroadcast) {
    LowMemory(0, 0xA0000);
    Processors({0, 1});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(1, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 1u);
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
    EXPECT_EQ(HandOffRecords().size(), 1u);
}

// The exchange record's selectors come from the boot processor's GDT: data, the first 32-bit code segment
// (the mode transition) and the 64-bit code segment.
TEST_F(MpStartUpTest, TheSelectorsAreFoundInTheGdt) {
    const std::uint64_t gdt[] = {0, 0x00CF92000000FFFF, 0x00CF9A000000FFFF, 0x00AF9A000000FFFF};
    std::memcpy(reinterpret_cast<void*>(0x880000), gdt, sizeof(gdt));
    const IA32_DESCRIPTOR gdtr{sizeof(gdt) - 1, 0x880000};
    EXPECT_EQ(GdtSelectorFind(gdtr, FALSE, FALSE, 0xFF), 0x08);
    EXPECT_EQ(GdtSelectorFind(gdtr, TRUE, FALSE, 0xFF), 0x10);
    EXPECT_EQ(GdtSelectorFind(gdtr, TRUE, TRUE, 0xFF), 0x18);
    const IA32_DESCRIPTOR short_gdtr{2 * 8 - 1, 0x880000};
    EXPECT_EQ(GdtSelectorFind(short_gdtr, TRUE, TRUE, 0xFF), 0xFF); // past the limit
}

TEST_F(MpStartUpTest, TheWakeBufferAvoidsAllocationsAndProtectedMemory) {
    EXPECT_EQ(FindWakeBuffer(221, nullptr), MAX_UINT64); // no memory below 1 MiB
    LowMemory(0x10000, 0x10000, EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED);
    EXPECT_EQ(FindWakeBuffer(221, nullptr), MAX_UINT64);
    LowMemory(0x80000, 0x20000);
    Allocation(0x9E000, 0x2000);
    EXPECT_EQ(FindWakeBuffer(221, nullptr), 0x9D000u);
    EXPECT_EQ(FindWakeBuffer(0x1800, nullptr), 0x9C000u);
}

// The start-up of the counting: INIT to all but self, 10,000 us, then the start-up IPI with the buffer's page
// and, 200 us later, the second one (an AMD processor sends one only).
TEST_F(MpStartUpTest, InitThenTwoStartupIpisAtTheirDelays) {
    LowMemory(0, 0xA0000);
    Processors({0, 1});
    simvm::machine().trace().clear();
    ASSERT_EQ(MpInitLibInitialize(2, nullptr), EFI_SUCCESS);
    std::vector<std::uint64_t> icr;
    for (const simvm::Access& store : simvm::machine().trace().of(simvm::AccessKind::MmioStore)) {
        if (store.Target == 0xFEE00300) {
            icr.push_back(store.Value);
        }
    }
    ASSERT_GE(icr.size(), 3u);
    EXPECT_EQ(std::vector<std::uint64_t>(icr.begin(), icr.begin() + 3),
              (std::vector<std::uint64_t>{0xC4500, 0xC469F, 0xC469F}));
    const auto startups = simvm::machine().processors().startup_ipis();
    ASSERT_GE(startups.size(), 2u);
    EXPECT_GE(startups[0].TimeNs, 10000u * 1000u);
    EXPECT_GE(startups[1].TimeNs - startups[0].TimeNs, 200u * 1000u);
    EXPECT_LT(startups[1].TimeNs - startups[0].TimeNs, 10000u * 1000u);
}

// A guest with one processor but a larger maximum still counts: it waits the 50,000 us for APs that never
// come.
TEST_F(MpStartUpTest, OneProcessorWithALargerMaximumWaitsTheCountingTime) {
    LowMemory(0, 0xA0000);
    Processors({0});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 1u);
    EXPECT_GE(simvm::machine().clock().now_ns(), 50000u * 1000u);
}

// With the boot processor count set the count ends as soon as that many APs have reported, well before the
// 50,000 us an unknown count waits for a maximum that never comes.
TEST_F(MpStartUpTest, AKnownBootProcessorCountEndsTheCountEarly) {
    LowMemory(0, 0xA0000);
    Processors({0, 1, 2});
    const MP_BUILD_SETTINGS saved = *MpBuildSettings();
    MP_BUILD_SETTINGS settings = saved;
    settings.BootProcessorCount = 3;
    MpBuildSettingsSet(&settings);
    CPU_MP_DATA* data = nullptr;
    const EFI_STATUS status = MpInitLibInitialize(8, &data);
    MpBuildSettingsSet(&saved);
    ASSERT_EQ(status, EFI_SUCCESS);
    EXPECT_EQ(data->CpuCount, 3u);
    EXPECT_LT(simvm::machine().clock().now_ns(), 50000u * 1000u);
}

// The BSP's number follows the sort when its APIC ID is not the lowest.
TEST_F(MpStartUpTest, TheBspNumberFollowsTheSort) {
    LowMemory(0, 0xA0000);
    Processors({6, 2, 9});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 3u);
    EXPECT_EQ(data->BspNumber, 1u);
    EXPECT_EQ(MpCpuInfo(data, 1)->ApicId, 6u);
}

} // namespace

// The main road: the SEC stand-in enters the core, which dispatches PEIMs, moves stack and heap into the
// permanent memory a PEIM installed (through the platform's migration PPI or by its own copy, with and
// without a hole in temporary RAM), shadows itself, runs its third entry in the second copy and ends at the
// DXE IPL; and the ways the entry sequence ends otherwise.
#include "pei_suite.h"

#include <algorithm>
#include <cstring>
#include <map>

using namespace pei_suite;
using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;

namespace {

// Boots small volumes described as manifest text and checks how the core carries itself from
// temporary into permanent memory. MainRoad supplies the PEIMs for the full journey; the
// parameterised test sends them through three migration variants, and the SEV and S3 tests reuse
// them. The remaining tests boot shorter lists, mostly with one condition changed, to pin down
// stack size, early stops, the SEC lists and the services table. Evidence comes from the
// BootReport: console lines, dispatch entries, platform calls and numbered records left by the
// PEIMs, whose addresses InMemory sorts into permanent memory or elsewhere.
constexpr std::uint64_t kMemoryBase = 0x04000000;
// One past the last byte: 0x4000000 bytes (64 MiB) from the base.
constexpr std::uint64_t kMemoryEnd = 0x08000000;
const char* const kEarly = "A0000000-0000-4000-8000-000000000002";
const char* const kLate = "A0000000-0000-4000-8000-000000000005";
// EarlyPeim installs a PPI under this GUID in its first call and looks it up in its second, so
// both halves of its script must use the same value.
const char* const kMarker = "11111111-2222-3333-4444-555555555555";

// Reads up to eight bytes; a HOB that ends sooner leaves the upper bytes zero. The offset must not
// lie past the end of the HOB, because the unsigned subtraction would wrap and the copy would run
// outside the buffer. For a narrower field the caller has to cut off the bytes that follow it.
std::uint64_t HobField(const simvm::pei::HobEntry& hob, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, hob.bytes.data() + offset, std::min<std::size_t>(8, hob.bytes.size() - offset));
    return value;
}

bool InMemory(std::uint64_t address) {
    return address >= kMemoryBase && address < kMemoryEnd;
}

// A PEIM that installs a PPI in temporary RAM and registers for shadow, so that its second call (in
// permanent memory) finds the PPI moved; the TestProbePei module, which reads the services pointer slot;
// the memory PEIM; and a PEIM that first runs after the migration.
std::string MainRoad() {
    // The file order matters: EarlyPeim and the probe stand before the memory PEIM so that their
    // first calls happen in temporary RAM, and LatePeim stands after it. The "2:" prefix keeps the
    // locate step for the second call, which comes about through "shadow".
    return Peim(kEarly, "EarlyPeim", std::string("install ") + kMarker + "; shadow; 2: locate " + kMarker) +
           "file A0000000-0000-4000-8000-000000000003 peim\n  module ${PROBE}\n  ui TestProbePei\n" +
           MemoryPeim() + Peim(kLate, "LatePeim", "");
}

// A module can appear more than once, for instance first as "dispatch" and later as "shadow", so
// both strings must match. Gives the first match, or null when there is none; the pointer leads
// into the report and is valid as long as that is.
const simvm::pei::DispatchEntry* Dispatched(const BootReport& report, const std::string& name,
                                            const std::string& how) {
    for (const auto& entry : report.dispatch) {
        if (entry.name == name && entry.how == how) {
            return &entry;
        }
    }
    return nullptr;
}

// One way of moving to permanent memory. hob_list depends on hole: 0x04000000 + 0x20000 gives
// 0x04020000, and a hole of 0x3000 pushes it to 0x04023000. A change to one needs the other
// changed too.
struct Road {
    const char* name;
    bool migration_ppi;
    std::uint64_t hole;
    std::uint64_t hob_list; // where the HOB list lands: after the 0x20000 stack (and the hole)
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Road;
// without it a failure would show the parameter as raw bytes.
void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

class MainRoadTest : public testing::TestWithParam<Road> {};

TEST_P(MainRoadTest, ReachesTheDxeIplWithEverythingMovedIntoPermanentMemory) {
    const Road& road = GetParam();
    BootConfig config;
    config.ppis.temporary_ram_support = road.migration_ppi;
    config.temporary_ram.hole_size = road.hole;
    const BootReport report = BootFiles(MainRoad(), config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_TRUE(report.assertions.empty()) << Describe(report);
    EXPECT_TRUE(report.ConsoleHas("DXE IPL Entry\n"));

    // Stack and heap: the stack HOB describes 0x20000 bytes at the bottom of permanent memory, and the
    // HOB list the DXE IPL received follows it.
    EXPECT_TRUE(report.ConsoleHas("Stack Hob: BaseAddress=0x4000000 Length=0x20000\n"));
    EXPECT_EQ(report.hob_list, road.hob_list);
    // With the PPI the platform does the move, in one call; without it the core copies by itself
    // and the platform must not be called.
    EXPECT_EQ(report.CallsOf("TemporaryRamMigration").size(), road.migration_ppi ? 1u : 0u);
    const auto stack =
        std::find_if(report.hobs.begin(), report.hobs.end(), [](const simvm::pei::HobEntry& hob) {
            // The memory type is a 4-byte field at offset 40, while HobField reads eight bytes;
            // the cast drops the four that follow. Type 4 is boot-services data.
            return hob.type == 2 && HobField(hob, 24) == kMemoryBase && HobField(hob, 32) == 0x20000 &&
                   static_cast<std::uint32_t>(HobField(hob, 40)) == 4;
        });
    EXPECT_NE(stack, report.hobs.end()) << "a memory allocation HOB of boot-services data for the stack";

    // The third entry ran in the shadow copy of the core: it disabled temporary RAM and announced memory.
    const auto* core = Dispatched(report, "PhaseOneKernel", "shadow");
    ASSERT_NE(core, nullptr) << Describe(report);
    // Exactly one call: the third entry must not run in both copies of the core.
    EXPECT_EQ(report.CallsOf("TemporaryRamDone").size(), 1u);
    EXPECT_TRUE(report.ConsoleHas("Install PPI: F894643D-C449-42D1-8EA8-85BDD8C65BDE\n"));

    // The PEIM registered for shadow ran again from permanent memory and found its PPI intact there, moved
    // with the heap; the services pointer it got is the one in the slot below the moved IDT.
    std::vector<simvm::pei::PeimRecord> locates = report.RecordsOf(4);
    // One record, not two, since the first call does not locate anything.
    ASSERT_EQ(locates.size(), 1u) << Describe(report);
    EXPECT_TRUE(InMemory(locates[0].a)) << std::hex << locates[0].a;
    // The PPI's address alone would not show that the code moved as well, so the PEIM's own entry
    // point is checked too.
    EXPECT_TRUE(InMemory(locates[0].entry));
    std::vector<simvm::pei::PeimRecord> intact = report.RecordsOf(7);
    ASSERT_EQ(intact.size(), 1u);
    EXPECT_EQ(intact[0].a, 1u);
    std::vector<simvm::pei::PeimRecord> probe;
    // Other PEIMs also leave records of kind 1, with a zero b, and these are skipped to keep the
    // probe's two calls.
    for (const auto& record : report.RecordsOf(1)) {
        if (record.b != 0) {
            probe.push_back(record); // TestProbePei's entries carry the slot's value
        }
    }
    ASSERT_EQ(probe.size(), 2u) << Describe(report);
    // The records are in call order: the first call saw the services pointer in temporary RAM, the
    // second in permanent memory.
    EXPECT_FALSE(InMemory(probe[0].services));
    EXPECT_TRUE(InMemory(probe[1].services));
    EXPECT_EQ(probe[1].b, probe[1].services);

    // The PEIM first dispatched after the migration was copied into memory.
    const auto* late = Dispatched(report, "LatePeim", "dispatch");
    ASSERT_NE(late, nullptr);
    // "memory" tells where the image ran, after_memory when it was dispatched. The S3 test needs
    // both, as there the PEIM runs late yet still from the volume.
    EXPECT_EQ(late->where, "memory");
    EXPECT_TRUE(late->after_memory);
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Roads, MainRoadTest,
                         testing::Values(Road{"MigrationPpi", true, 0, 0x04020000},
                                         Road{"CoreCopy", false, 0, 0x04020000},
                                         Road{"CoreCopyWithHole", false, 0x3000, 0x04023000}),
                         [](const testing::TestParamInfo<Road>& info) { return info.param.name; });

TEST(BootRoadTest, TheSevFlavourTakesTheSameRoad) {
    BootConfig config;
    config.guest = simvm::GuestKind::Sev;
    // Written out as a whole volume so that its core can be the SEV module; the PEIMs are those of
    // the plain road.
    config.volumes.push_back(
        VolumeFrom("volume boot ffs2 base=0x01000000 size=4M\nfile " + std::string(kCoreFile) +
                   " pei-core\n  module ${CORE_SEV}\n  ui PhaseOneKernel\n" + MainRoad()));
    const BootReport report = simvm::pei::Boot(config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_NE(Dispatched(report, "PhaseOneKernel", "shadow"), nullptr);
}

TEST(BootRoadTest, OnAnS3ResumeNothingIsShadowedAndPeimsRunInPlace) {
    BootConfig config;
    // Boot mode 17 (0x11) is the PI value for an S3 resume.
    config.boot_mode = 17;
    const BootReport report = BootFiles(MainRoad(), config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_EQ(Dispatched(report, "PhaseOneKernel", "shadow"), nullptr) << "no second copy of the core";
    EXPECT_EQ(Dispatched(report, "EarlyPeim", "shadow"), nullptr) << "no second call in memory";
    EXPECT_EQ(report.CallsOf("TemporaryRamDone").size(), 1u)
        << "the third entry ran in the image SEC entered";
    const auto* late = Dispatched(report, "LatePeim", "dispatch");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->where, "volume");
    // Memory was installed and the move took place; what the resume leaves out is copying the
    // images.
    EXPECT_TRUE(late->after_memory);
}

// Half of 0x80000 is 0x40000, which the cap cuts to 0x20000; half of 0x30000 is 0x18000, below the
// cap and used as it is.
TEST(BootRoadTest, TheNewStackIsHalfOfPermanentMemoryUpTo0x20000Bytes) {
    const struct {
        std::uint64_t memory;
        const char* line;
    } cases[] = {{0x80000, "Stack Hob: BaseAddress=0x4000000 Length=0x20000\n"},
                 {0x30000, "Stack Hob: BaseAddress=0x4000000 Length=0x18000\n"}};
    for (const auto& c : cases) {
        BootConfig config;
        config.memory_size = c.memory;
        const BootReport report = BootFiles(MemoryPeim(), config);
        EXPECT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
        EXPECT_TRUE(report.ConsoleHas(c.line)) << std::hex << c.memory << "\n" << Describe(report);
    }
}

TEST(BootRoadTest, WithoutTheDxeIplTheCoreReportsItAndStops) {
    BootConfig config;
    config.ppis.dxe_ipl = false;
    config.release_assertions = true;
    const BootReport report = BootFiles(MemoryPeim(), config);
    ASSERT_EQ(report.result, BootResult::Stopped) << Describe(report);
    EXPECT_EQ(report.stop_reason, "dead loop");
    const auto codes = report.CodesWithValue(0x03021001);
    // One code, so the loss is reported once before the core enters its dead loop.
    ASSERT_EQ(codes.size(), 1u) << Describe(report);
    EXPECT_EQ(codes[0]->type, 0x80000002u);
    EXPECT_FALSE(report.ConsoleHas("DXE IPL Entry"));
}

TEST(BootRoadTest, WithoutPermanentMemoryTheEndOfDispatchIsAnAssertion) {
    const BootReport report = BootFiles(Peim(kEarly, "EarlyPeim", ""));
    ASSERT_EQ(report.result, BootResult::Stopped) << Describe(report);
    ASSERT_FALSE(report.assertions.empty());
    // The assertion text carries TRUE in its expanded form, so a search for the word TRUE would
    // not match.
    EXPECT_NE(report.assertions[0].find("PrivateData.PeiMemoryInstalled == ((BOOLEAN)(1==1))"),
              std::string::npos);
}

TEST(BootRoadTest, AnSecListLedByTheEndFlagInstallsOnlyItsFirstPpi) {
    BootConfig config;
    // The end flag sits on the first descriptor, so the core's walk stops there. The two PPIs
    // behind it must stay uninstalled, and without the DXE IPL among them the boot cannot finish.
    config.sec_list_first_ends = true;
    const BootReport report = BootFiles(MemoryPeim(), config);
    EXPECT_TRUE(report.ConsoleHas("Install PPI: 3EBDAF20-6667-40D8-B4EE-F5999AC1B71F\n")) << Describe(report);
    EXPECT_FALSE(report.ConsoleHas("Install PPI: DBE23AA9-A345-4B97-85B6-B226F1617389"));
    EXPECT_FALSE(report.ConsoleHas("Install PPI: 0AE8CE5D-E448-4437-A8D7-EBF5F194F731"));
    EXPECT_EQ(report.result, BootResult::Stopped) << "no DXE IPL was handed over";
}

TEST(BootRoadTest, AnSecHobListOfOnlyTheEndHobAddsNothing) {
    BootConfig config;
    config.sec_hob_list_empty = true;
    // The script names the memory range itself, because the runner's memory HOB is absent in this
    // boot.
    const BootReport report = BootFiles(MemoryPeim("memory 0x4000000 0x4000000"), config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    for (const auto& hob : report.hobs) {
        if (hob.type == 4) {
            EXPECT_NE(std::memcmp(hob.bytes.data() + 8, &simvm::pei::kTestMemoryHobGuid, 16), 0)
                << "the runner's memory HOB";
        }
    }
}

TEST(BootRoadTest, EveryServiceOfTheTableAnswersAPeimInItsPlace) {
    const BootReport report = BootFiles(Peim(kEarly, "Prober", "services") + MemoryPeim());
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    // UEFI error statuses have the top bit set, with the number below it: 2 is an invalid
    // parameter, 14 (0xE) not found. The PI error "not available yet" also sets bit 61, hence the
    // leading 0xA.
    constexpr std::uint64_t kInvalid = 0x8000000000000002;
    constexpr std::uint64_t kNotFound = 0x800000000000000E;
    constexpr std::uint64_t kNotAvailableYet = 0xA000000000000002;
    // Keyed by the service number the PEIM records. Whole maps are compared, so a missing, extra
    // or changed answer fails the test; number 12 has no entry and must not be recorded.
    const std::map<std::uint64_t, std::uint64_t> answers = {{1, kInvalid},
                                                            {2, kInvalid},
                                                            {3, kNotFound},
                                                            {4, kInvalid},
                                                            {5, 0},
                                                            {6, 0},
                                                            {7, kInvalid},
                                                            {8, kInvalid},
                                                            {9, kNotFound},
                                                            {10, kNotFound},
                                                            {11, kNotFound},
                                                            {13, kInvalid},
                                                            {14, 0x8000000000000009},
                                                            {15, 8},
                                                            {16, 0x5A},
                                                            {17, 0},
                                                            {18, 0},
                                                            {19, kNotAvailableYet},
                                                            {20, kNotAvailableYet},
                                                            {21, kInvalid},
                                                            {22, kInvalid},
                                                            {23, kInvalid},
                                                            {24, kNotFound},
                                                            {25, 0},
                                                            {26, 0},
                                                            {27, 0},
                                                            {28, kInvalid}};
    std::map<std::uint64_t, std::uint64_t> seen;
    for (const auto& record : report.RecordsOf(5)) {
        // If a service were recorded twice, the later answer would replace the earlier one.
        seen[record.a] = record.b;
        if (record.a == 26) {
            EXPECT_EQ(record.call, 6u) << "GetFileInfo2 gives the file type: a PEIM";
        }
    }
    EXPECT_EQ(seen, answers);
    // Slots 17, 18 and 27 reached the SEC's PPIs; ResetSystem first tries a cold ResetSystem2.
    const auto resets = report.CallsOf("ResetSystem2");
    ASSERT_EQ(resets.size(), 2u);
    // Type 0 is a cold reset, the attempt made inside ResetSystem; type 1 is a warm one, from the
    // direct call. Because the attempt returns, ResetSystem goes on to the older PPI, which is
    // called once.
    EXPECT_EQ(resets[0]->arguments[0], 0u);
    EXPECT_EQ(resets[1]->arguments[0], 1u);
    EXPECT_EQ(report.CallsOf("ResetSystem").size(), 1u);
    EXPECT_EQ(report.CodesWithValue(0x12345678).size(), 1u);
}

TEST(BootRoadTest, AServiceCalledWithAWrongPeiServicesValueStopsAtTheSignatureCheck) {
    const BootReport report = BootFiles(Peim(kEarly, "Caller", "bad-services") + MemoryPeim());
    ASSERT_EQ(report.result, BootResult::Stopped) << Describe(report);
    // Ends the test here when the list is empty, since the next lines read its first element.
    ASSERT_FALSE(report.assertions.empty());
    EXPECT_NE(report.assertions[0].find("Ppi.cpp"), std::string::npos) << report.assertions[0];
    // The core gets from the services pointer to its private data by a fixed offset and checks a
    // signature there; a wrong pointer must stop at that check before the data is used.
    EXPECT_NE(report.assertions[0].find("CR has Bad Signature"), std::string::npos);
}

} // namespace

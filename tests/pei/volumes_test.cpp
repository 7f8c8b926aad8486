// Volumes beyond the boot volume, seen from a boot: a volume inside an FV image file and the HOBs that
// describe it, one that an FV2 HOB names as already dispatched, volumes that PEIMs announce (also in a
// format whose FV PPI arrives later), and files inside encapsulations decoded before the migration and
// used after it.
#include "pei_suite.h"

#include "guid_text.h"

#include <algorithm>
#include <cstring>

using namespace pei_suite;
using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;

namespace {

const char* const kImageFile = "A3000000-0000-4000-8000-000000000001";
const char* const kInnerName = "A3000000-0000-4000-8000-0000000000AA";
const char* const kInnerPeim = "A3000000-0000-4000-8000-000000000002";

std::string InnerVolume(const std::string& options = "") {
    return std::string("volume inner ffs2 size=64K name=") + kInnerName + " " + options + "\n" +
           Peim(kInnerPeim, "InnerPeim", "");
}

bool Ran(const BootReport& report, const std::string& name) {
    return std::any_of(report.dispatch.begin(), report.dispatch.end(),
                       [&](const simvm::pei::DispatchEntry& e) {
                           return e.name == name && e.how == "dispatch" && e.result == "returned";
                       });
}

// Whether a test PEIM's entry point was called (its entry record).
bool Entered(const BootReport& report, const std::string& name) {
    for (const auto& entry : report.dispatch) {
        if (entry.name == name) {
            for (const auto& record : report.RecordsOf(1)) {
                if (record.file == entry.handle) {
                    return true;
                }
            }
        }
    }
    return false;
}

std::vector<const simvm::pei::HobEntry*> Hobs(const BootReport& report, std::uint16_t type) {
    return report.HobsOfType(type);
}

std::uint64_t Field(const simvm::pei::HobEntry& hob, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, hob.bytes.data() + offset, sizeof(value));
    return value;
}

bool GuidAt(const simvm::pei::HobEntry& hob, std::size_t offset, const char* text) {
    const auto guid = simvm::pei::ParseGuid(text);
    return guid && hob.bytes.size() >= offset + 16 && std::memcmp(hob.bytes.data() + offset, &*guid, 16) == 0;
}

TEST(VolumesTest, AVolumeInsideAnImageFileIsDispatchedAndDescribedByThreeHobs) {
    const std::string files =
        MemoryPeim() + "file " + kImageFile + " fv-image\n  fv inner\n  ui InnerImage\n" + InnerVolume();
    const char* const boot_name = "A3000000-0000-4000-8000-0000000000BB";
    BootConfig config;
    config.volumes.push_back(VolumeFrom(BootVolume(files, std::string("size=4M name=") + boot_name)));
    const BootReport report = simvm::pei::Boot(config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_TRUE(Ran(report, "InnerPeim")) << Describe(report);

    const auto fv = Hobs(report, 5);
    const auto fv2 = Hobs(report, 9);
    const auto fv3 = Hobs(report, 12);
    ASSERT_EQ(fv.size(), 1u) << Describe(report);
    ASSERT_EQ(fv2.size(), 1u);
    ASSERT_EQ(fv3.size(), 1u);
    const std::uint64_t base = Field(*fv[0], 8);
    EXPECT_EQ(Field(*fv[0], 16), 0x10000u);
    EXPECT_GT(base, 0x01000000u);
    EXPECT_LT(base, 0x01400000u) << "inside the boot volume: it runs where it lies";
    EXPECT_EQ(Field(*fv2[0], 8), base);
    EXPECT_TRUE(GuidAt(*fv2[0], 24, boot_name)) << "the volume that holds the image file";
    EXPECT_TRUE(GuidAt(*fv2[0], 40, kImageFile));
    EXPECT_EQ(Field(*fv3[0], 8), base);
}

TEST(VolumesTest, AnImageFileThatAnFv2HobNamesIsNotProcessedAgain) {
    // The SEC hands over an FV2 HOB naming the image file, as if an earlier phase had announced it.
    std::vector<std::uint8_t> hob(56, 0);
    hob[0] = 9;
    hob[2] = 56;
    const auto name = simvm::pei::ParseGuid(kInnerName);
    const auto file = simvm::pei::ParseGuid(kImageFile);
    std::memcpy(hob.data() + 24, &*name, 16);
    std::memcpy(hob.data() + 40, &*file, 16);
    BootConfig config;
    config.extra_hobs.push_back(hob);
    const BootReport report =
        BootFiles(MemoryPeim() + "file " + kImageFile + " fv-image\n  fv inner\n" + InnerVolume(), config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_FALSE(Ran(report, "InnerPeim"));
    EXPECT_TRUE(report.ConsoleHas(" has been dispatched!\n"));
}

TEST(VolumesTest, APeimAnnouncesAVolumeAndOneInAFormatWhoseFvPpiComesLater) {
    const std::string format = "A3000000-0000-4000-8000-0000000000FF";
    const std::string ffs2 = "8C8CE578-8A3D-4F1C-9935-896185C32DD3";
    for (const bool later : {false, true}) {
        BootConfig config;
        config.volumes.push_back(VolumeFrom(std::string("volume second ffs2 base=0x01800000 size=64K\n") +
                                            Peim(kInnerPeim, "SecondPeim", "")));
        const std::string announce = later ? "fv-info 0x01800000 0x10000 info2 format " + format
                                           : std::string("fv-info 0x01800000 0x10000");
        std::string files =
            MemoryPeim() + Peim("A3000000-0000-4000-8000-000000000003", "Announcer", announce);
        if (later) {
            // The FV PPI of that format: the core's FFS2 PPI installed again under the format's GUID.
            files += Peim("A3000000-0000-4000-8000-000000000004", "FormatProvider",
                          "alias " + ffs2 + " " + format);
        }
        const BootReport report = BootFiles(files, config);
        ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
        EXPECT_TRUE(Ran(report, "SecondPeim")) << later << "\n" << Describe(report);
        EXPECT_EQ(report.ConsoleHas("because no corresponding EFI_FIRMWARE_VOLUME_PPI is found!\n"), later);
    }
}

TEST(VolumesTest, AFileDecodedBeforeTheMigrationIsStillFoundAfterIt) {
    // The file's sections lie in a compressed section: its dependency is first looked at (and the section
    // decoded into pages of temporary RAM) before memory, and it only runs after memory, when temporary
    // RAM is gone. Its decoded copy moved with the pages, and the core finds it there.
    const std::string installed = "A3000000-0000-4000-8000-0000000000C0";
    const std::string files =
        std::string("file ") + kInnerPeim + " peim\n  begin compression\n    depex PUSH " + installed +
        " END\n    pe32 ${PEIM}\n  end\n  ui Compressed\n" + MemoryPeim() +
        Peim("A3000000-0000-4000-8000-000000000003", "Installer", "install " + installed);
    for (const bool migration_ppi : {true, false}) {
        BootConfig config;
        config.temporary_ram.heap_size = 0x40000;
        config.ppis.temporary_ram_support = migration_ppi;
        const BootReport report = BootFiles(files, config);
        ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
        ASSERT_FALSE(report.CallsOf("Decompress").empty());
        const auto compressed = std::find_if(report.dispatch.begin(), report.dispatch.end(),
                                             [](const auto& e) { return e.name == "Compressed"; });
        ASSERT_NE(compressed, report.dispatch.end()) << migration_ppi << "\n" << Describe(report);
        EXPECT_EQ(compressed->result, "returned");
        EXPECT_EQ(compressed->where, "memory");
        EXPECT_EQ(report.CallsOf("Decompress").size(), 1u) << "decoded once, then taken from the cache";
    }
}

TEST(VolumesTest, AVolumeDecodedIntoTemporaryRamIsFollowedToPermanentMemory) {
    // The image file's volume lies in a compressed section: decoded before memory into pages of temporary
    // RAM, its module runs there and registers for shadow, and is loaded again after temporary RAM is gone.
    // The memory PEIM lies in a third volume that a PEIM announces after the image file.
    const std::string files =
        "file " + std::string(kImageFile) + " fv-image\n  begin compression\n    fv inner\n  end\n" +
        Peim("A3000000-0000-4000-8000-000000000003", "Announcer", "fv-info 0x01800000 0x10000") +
        std::string("volume inner ffs2 name=") + kInnerName + "\n" + "file " + kInnerPeim +
        " peim\n  module ${PROBE}\n  ui InnerProbe\n";
    for (const bool migration_ppi : {true, false}) {
        BootConfig config;
        config.volumes.push_back(VolumeFrom("volume third ffs2 base=0x01800000 size=64K\n" + MemoryPeim()));
        config.temporary_ram.heap_size = 0x100000; // room for the decoded volume and its module
        config.ppis.temporary_ram_support = migration_ppi;
        const BootReport report = BootFiles(files, config);
        ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
        const auto shadow = std::find_if(report.dispatch.begin(), report.dispatch.end(), [](const auto& e) {
            return e.name == "InnerProbe" && e.how == "shadow";
        });
        EXPECT_NE(shadow, report.dispatch.end()) << migration_ppi << "\n" << Describe(report);
        // The volume's HOBs name where it lies now.
        for (const std::uint16_t type : {5, 9, 12}) {
            const auto hobs = Hobs(report, type);
            ASSERT_EQ(hobs.size(), 1u) << type;
            EXPECT_GE(Field(*hobs[0], 8), 0x04000000u) << type << " " << std::hex << Field(*hobs[0], 8);
        }
    }
}

TEST(VolumesTest, AnExtractedSectionCarriesItsAuthenticationStatusToTheSecurityCheck) {
    // Signed, test failed (0x0A) and no security PPI: the PEIM is refused; signed and tested (0x02) runs.
    const std::string guid = "8A4E2F61-0C3B-4D59-B7E2-1F6A9C3D5E72";
    const std::string files = MemoryPeim() + "file " + kInnerPeim + " peim\n  begin guid-defined " + guid +
                              " attributes=1\n    pe32 ${PEIM}\n  end\n  ui Extracted\n";
    for (const auto& [status, runs] : {std::pair<std::uint32_t, bool>{0x0A, false}, {0x02, true}}) {
        BootConfig config;
        config.ppis.extraction = true;
        config.extraction_status = status;
        const BootReport report = BootFiles(files, config);
        ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
        EXPECT_FALSE(report.CallsOf("ExtractSection").empty());
        EXPECT_EQ(Entered(report, "Extracted"), runs) << status << "\n" << Describe(report);
    }
}

} // namespace

// fv-build run as a person runs it: a manifest becomes a volume (the same bytes the library builds), its
// listing and JSON form, the built-in volume without a manifest, and bad manifests and options named by
// file and line with exit status 2.
#include "program_run.h"

#include "manifest.h"
#include "volume_builder.h"

#include <regex>

namespace {

// Each test starts the built program with one argument string and judges it by exit status,
// standard output and standard error, so option parsing is covered along with the building.
class FvBuildTest : public tool_test::ProgramTest {
protected:
    tool_test::Outcome FvBuild(const std::string& arguments) { return Run(FV_BUILD_BINARY, arguments); }
};

// ${NAME} has to come from a -D option. The volume inner is defined after the file that refers to
// it, and since boot contains it, boot is the only top-level volume and need not be named on the
// command line.
const char* const kManifest = "# two files and a nested volume\n"
                              "volume boot ffs2 base=0x01000000 size=64K name=${NAME}\n"
                              "file A0000000-0000-4000-8000-000000000001 freeform checksum\n"
                              "  raw 01 02 03\n"
                              "  ui First\n"
                              "file A0000000-0000-4000-8000-000000000002 fv-image\n"
                              "  fv inner\n"
                              "volume inner ffs3 size=8K\n"
                              "file A0000000-0000-4000-8000-000000000003 raw\n"
                              "  raw-text inside\n";

TEST_F(FvBuildTest, AManifestBecomesTheVolumeTheLibraryBuildsAndItsListing) {
    const std::string manifest = WriteFile(".manifest", kManifest);
    const std::string output = TempFile(".fv");
    const auto run =
        FvBuild(manifest + " -D NAME=B0070000-0000-4000-8000-000000000009 -o " + output + " --list");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string bytes = ReadFile(output);
    // The library gets the same text and the same definition as the program, so the two results
    // can be compared byte for byte. The file name "m" would only show up in error messages.
    const fvbuild::BuiltVolume expected = fvbuild::BuildVolume(
        fvbuild::ParseManifest(kManifest, "m", ".", {{"NAME", "B0070000-0000-4000-8000-000000000009"}}));
    EXPECT_EQ(bytes, std::string(expected.bytes.begin(), expected.bytes.end()));
    EXPECT_EQ(bytes.size(), 0x10000u);
    EXPECT_EQ(run.out, fvbuild::VolumeListing(expected));
    // The listing writes numbers without leading zeros, so the manifest's 0x01000000 appears as
    // 0x1000000.
    EXPECT_NE(run.out.find("volume 0x0 size 0x10000 boot ffs2 base=0x1000000"), std::string::npos);
    // The volume header takes 72 bytes and the extended header 20; 92 rounded up to a multiple of
    // 8 is 96, or 0x60.
    EXPECT_NE(run.out.find("  file 0x60 size 0x"), std::string::npos)
        << "the first file after the extended header";

    const auto json = FvBuild(manifest + " -D NAME=B0070000-0000-4000-8000-000000000009 --json");
    ASSERT_EQ(json.status, 0) << json.err;
    // JSON numbers are decimal: 16777216 is 0x1000000 and 65536 is 64K. A search with rfind at
    // position 0 is a test for a prefix.
    EXPECT_EQ(json.out.rfind("{\"name\":\"boot\",\"base\":16777216,\"size\":65536,\"layout\":[", 0), 0u)
        << json.out;
    // Padding has the kind "pad", so it does not disturb this count.
    const std::regex file("\"kind\":\"file\"");
    EXPECT_EQ(
        std::distance(std::sregex_iterator(json.out.begin(), json.out.end(), file), std::sregex_iterator()),
        3)
        << "two files outside, one inside";
}

TEST_F(FvBuildTest, AFlashManifestBecomesTheNvImageWithItsListingAndJson) {
    const char* const flash = "flash nv\n"
                              "  nv-volume\n"
                              "  store auth\n"
                              "  variable Timeout 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=0500\n"
                              "  working-block\n";
    const std::string manifest = WriteFile(".manifest", flash);
    const std::string output = TempFile(".nv");
    const auto run = FvBuild(manifest + " -o " + output + " --list");
    ASSERT_EQ(run.status, 0) << run.err;
    const fvbuild::BuiltFlash expected = fvbuild::BuildFlash(fvbuild::ParseManifest(flash, "m", ".", {}));
    const std::string bytes = ReadFile(output);
    EXPECT_EQ(bytes, std::string(expected.bytes.begin(), expected.bytes.end()));
    // The manifest gives no size, so this pins the default one; the JSON form below shows it as
    // 540672.
    EXPECT_EQ(bytes.size(), 0x84000u);
    EXPECT_EQ(run.out, fvbuild::FlashListing(expected));
    const auto json = FvBuild(manifest + " --json");
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.rfind("{\"name\":\"nv\",\"base\":0,\"size\":540672,\"layout\":[", 0), 0u) << json.out;
    EXPECT_NE(json.out.find("\"kind\":\"variable\""), std::string::npos);
    EXPECT_NE(json.out.find("\"kind\":\"working-block\""), std::string::npos);
}

// With no arguments the program must succeed and print a listing. Only two files are looked for,
// by GUID and type, so other changes to the built-in volume do not break the test.
TEST_F(FvBuildTest, WithoutAManifestItShowsTheBuiltInVolume) {
    const auto run = FvBuild("");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("52C05B14-0B98-496C-BC3B-04B50211D680 pei-core"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("1B45CC0A-156A-428A-AF62-49864DA0E6E6 freeform"), std::string::npos)
        << "its apriori file";
    const auto help = FvBuild("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: fv-build", 0), 0u);
}

// The cases cover errors found while parsing and errors found while building; both must name the
// line at fault. The expected text is compared as a prefix, so a case may leave out the end of a
// message.
TEST_F(FvBuildTest, BadManifestsAreNamedByFileAndLine) {
    const std::string long_text(5000, 'a');
    const struct {
        std::string manifest;
        const char* error; // after "fv-build: FILE:"
    } cases[] = {
        {"volume boot size=64K\nfrobnicate 1\n", "2: unknown statement 'frobnicate'"},
        {"volume boot size=64K\nfile XYZ raw\n", "2: 'XYZ' is not a GUID"},
        {"volume boot size=64K\n  raw 01\n", "2: a section comes before any file"},
        {"volume boot size=64K\nfile A0000000-0000-4000-8000-000000000001 peim\n  pe32 /nonexistent.efi\n",
         "3: cannot read /nonexistent.efi"},
        {"volume boot size=64K\nfile A0000000-0000-4000-8000-000000000001 raw\n  raw 0G\n",
         "3: '0G' is not a run of hexadecimal bytes"},
        {"volume boot size=64K\nfile A0000000-0000-4000-8000-000000000001 raw\n  end\n",
         "3: 'end' without 'begin'"},
        {"volume boot size=64K\nfile A0000000-0000-4000-8000-000000000001 raw\n  raw 01\ncorrupt file "
         "bogus\n",
         "4: unknown file corruption 'bogus'"},
        {"volume boot size=64K\nfile A0000000-0000-4000-8000-000000000001 raw\n  raw ${UNDEFINED}\n",
         "3: 'UNDEFINED' is not defined"},
        {"volume boot size=4K\nfile A0000000-0000-4000-8000-000000000001 raw\n  raw-text " + long_text + "\n",
         "1: the files need 0x"},
    };
    for (const auto& c : cases) {
        const std::string manifest = WriteFile(".manifest", c.manifest);
        const auto run = FvBuild(manifest + " -o " + TempFile(".fv"));
        EXPECT_EQ(run.status, 2) << c.manifest;
        EXPECT_EQ(run.err.rfind("fv-build: " + manifest + ":" + c.error, 0), 0u) << run.err;
    }
}

TEST_F(FvBuildTest, BadOptionsExitWithStatusTwo) {
    // This manifest is valid on its own, so the cases that use it can fail only through their
    // options.
    const std::string manifest = WriteFile(".manifest", "volume boot size=64K\n");
    // In order: an unknown option, an option without its value, a base that is no number, two
    // manifests, a definition without '=', and a manifest that does not exist.
    const std::vector<std::string> bad = {"--frobnicate",   "-o",
                                          "--base nowhere", manifest + " " + manifest,
                                          "-D NOEQUALS",    "/nonexistent.manifest -o " + TempFile(".fv")};
    for (const std::string& arguments : bad) {
        const auto run = FvBuild(arguments);
        EXPECT_EQ(run.status, 2) << arguments;
        // Only the program's prefix is required here, not the wording.
        EXPECT_EQ(run.err.rfind("fv-build: ", 0), 0u) << arguments << ": " << run.err;
    }
}

} // namespace

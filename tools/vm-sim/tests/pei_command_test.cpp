// vm-sim pei run as a person runs it: the built-in volume's main road, a volume fv-build made, the JSON
// form, the firmware stopping (exit 1) and bad input (exit 2).
#include "program_run.h"

#include <string>
#include <vector>

#include "built_in_images.h"
#include "manifest.h"
#include "volume_builder.h"

namespace {

// Tests drive the real program through Pei and look at its exit status, stdout and stderr. The two
// streams are kept apart here, so a report can be compared exactly while error messages are
// checked in err.
class PeiCommandTest : public tool_test::ProgramTest {
protected:
    tool_test::Outcome Pei(const std::string& arguments) { return Run(VM_SIM_BINARY, "pei " + arguments); }
    // A boot volume of the core and one PEIM that installs memory, written where vm-sim can read it.
    std::string VolumeFile() {
        // The ui names matter to the tests: the report names modules by them, and one test looks
        // for "returned  MemoryPeim". The defines passed in supply the ${CORE} and ${PEIM} that
        // the manifest refers to. The volume covers 4 MB from 0x01000000, that is up to
        // 0x01400000.
        const fvbuild::BuiltVolume built = fvbuild::BuildVolume(fvbuild::ParseManifest(
            "volume boot ffs2 base=0x01000000 size=4M\n"
            "file 52C05B14-0B98-496C-BC3B-04B50211D680 pei-core\n  module ${CORE}\n  ui PhaseOneKernel\n"
            "file A0000000-0000-4000-8000-000000000001 peim\n  raw-text memory\n  pe32 ${PEIM}\n  ui "
            "MemoryPeim\n",
            "test", ".", simvm::pei::BuiltInDefines(false)));
        // Building the string from a pair of iterators keeps zero bytes, which a binary volume
        // contains.
        return WriteFile(".fv", std::string(built.bytes.begin(), built.bytes.end()));
    }
};

TEST_F(PeiCommandTest, WithoutArgumentsTheBuiltInVolumeReachesTheDxeIpl) {
    const auto run = Pei("");
    // The report is worth searching only if the run succeeded, so a failure stops here and prints
    // stderr.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("DXE IPL Entry\n"), std::string::npos);
    EXPECT_NE(run.out.find("   1  in place "), std::string::npos);
    const auto first = run.out.find("returned  PlatformPeim");
    const auto memory = run.out.find("returned  MemoryInit");
    EXPECT_LT(first, memory) << "the apriori PEIM first\n" << run.out;
    EXPECT_NE(run.out.find("PhaseOneKernel  (shadowed)"), std::string::npos);
    EXPECT_NE(run.out.find("  TemporaryRamDone\n"), std::string::npos);
    EXPECT_NE(run.out.find("== HOB list at the DXE IPL (0x"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("== DXE IPL reached\n")) << run.out;
    // A second run must give the same bytes, so nothing that differs between runs, such as a time
    // or a host address, may enter the report.
    EXPECT_EQ(Pei("").out, run.out) << "the same every time";
}

TEST_F(PeiCommandTest, TheReportAsJson) {
    const auto run = Pei("--json");
    ASSERT_EQ(run.status, 0) << run.err;
    // Searching backwards from position 0 can match only at the start, so this tests a prefix
    // without scanning the whole report.
    EXPECT_EQ(run.out.rfind("{\"result\":\"dxe-ipl\"", 0), 0u) << run.out.substr(0, 200);
    // The result at the top is "dxe-ipl", so a match for "result":"returned" has to come from an
    // entry further inside the report.
    for (const char* key :
         {"\"dispatch\":[", "\"status_codes\":[", "\"hobs\":[", "\"console\":", "\"result\":\"returned\""}) {
        EXPECT_NE(run.out.find(key), std::string::npos) << key;
    }
}

TEST_F(PeiCommandTest, AVolumeFromAFileBootsOnEitherGuestAndEitherMigrationPath) {
    const std::string volume = VolumeFile();
    // Each entry starts with a space because it is appended directly to the path of the volume.
    for (const std::string options :
         {"", " --no-migration-ppi", " --guest sev --temp-ram 0x20000:0x10000:0x1000"}) {
        const auto run = Pei("--fv " + volume + options);
        EXPECT_EQ(run.status, 0) << options << "\n" << run.err << run.out;
        EXPECT_NE(run.out.find("returned  MemoryPeim"), std::string::npos) << options;
        // Compares two truth values: the migration call must be in the report exactly when the
        // option is absent. With " --no-migration-ppi" both sides are false; with the other two
        // entries both are true.
        EXPECT_EQ(run.out.find("TemporaryRamMigration 0x") != std::string::npos,
                  options.find("--no-migration-ppi") == std::string::npos)
            << options;
    }
    // Boot mode 17 is 0x11, BOOT_ON_S3_RESUME in the Platform Initialization specification.
    const auto s3 = Pei("--fv " + volume + " --boot-mode 17");
    EXPECT_EQ(s3.status, 0) << s3.err;
    EXPECT_EQ(s3.out.find("(shadowed)"), std::string::npos) << "no shadow on an S3 resume";
}

TEST_F(PeiCommandTest, AnSevGuestWithEightProcessorsListsThemSorted) {
    // The APIC IDs are given out of order on purpose. The hand-off numbers the processors by
    // ascending ID, so 9, second on the command line, becomes entry 6, and 14 becomes entry 7.
    const auto run = Pei("--guest sev --cpus 8:0,9,3,14,1,5,2,7");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(
        run.out.find("MP hand-off: 8 processors from 0: 0 APIC ID 0 health 0x0, 1 APIC ID 1 health 0x0, 2 "
                     "APIC ID 2 health 0x0, 3 APIC ID 3 health 0x0, 4 APIC ID 5 health 0x0, 5 APIC ID 7 "
                     "health 0x0, 6 APIC ID 9 health 0x0, 7 APIC ID 14 health 0x0"),
        std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("== DXE IPL reached"), std::string::npos);
}

// Each guest kind starts its APs its own way, and the report says how: INIT and two start-up IPIs at each
// start (one on AMD processors), creation from a VMSA when the SEV-SNP APIC ID HOB names the APs (once to
// count them, once more for the MP services), and none on a TDX guest, whose plain build serves one
// processor.
TEST_F(PeiCommandTest, EachGuestKindStartsItsApsItsOwnWay) {
    // The "== processor" lines follow the order of the command line, while the hand-off is sorted
    // by APIC ID. With "3:0,6,3", processor 1 has ID 6 but entry 1 of the hand-off has ID 3.
    // Without a list the IDs simply count up from 0. Four start-up IPIs are two starts of two IPIs
    // each, and with --amd two starts of one.
    const struct {
        const char* arguments;
        std::vector<std::string> lines;
    } cases[] = {
        {"--guest sev --cpus 3:0,6,3",
         {"== processor 0: APIC ID 0, the boot processor", "== processor 1: APIC ID 6, 4 start-up IPIs\n",
          "== processor 2: APIC ID 3, 4 start-up IPIs\n",
          "MP hand-off: 3 processors from 0: 0 APIC ID 0 health 0x0, 1 APIC ID 3 health 0x0, 2 APIC ID 6 "
          "health 0x0"}},
        {"--guest sev --cpus 3 --amd",
         {"== processor 1: APIC ID 1, 2 start-up IPIs\n", "== processor 2: APIC ID 2, 2 start-up IPIs\n"}},
        {"--guest sev-snp --cpus 3:0,6,3",
         {"== processor 1: APIC ID 6, 2 VMSA creations\n", "== processor 2: APIC ID 3, 2 VMSA creations\n",
          "MP hand-off: 3 processors from 0: 0 APIC ID 0 health 0x0, 1 APIC ID 3 health 0x0, 2 APIC ID 6 "
          "health 0x0"}},
        {"--guest sev-es --cpus 3:0,6,3",
         {"== processor 1: APIC ID 6, 4 start-up IPIs through the SEV-ES AP jump table, 2 AP reset holds\n",
          "MP hand-off: 3 processors from 0: 0 APIC ID 0 health 0x0, 1 APIC ID 3 health 0x0, 2 APIC ID 6 "
          "health 0x0"}},
        {"--guest tdx --cpus 3",
         {"== processor 1: APIC ID 1, not started", "== processor 2: APIC ID 2, not started"}},
    };
    for (const auto& c : cases) {
        const auto run = Pei(c.arguments);
        EXPECT_EQ(run.status, 0) << c.arguments << ": " << run.err;
        for (const std::string& line : c.lines) {
            EXPECT_NE(run.out.find(line), std::string::npos) << c.arguments << ": " << line << "\n"
                                                             << run.out;
        }
        // Holds for the TDX case too: APs that are never started do not keep the boot processor
        // from reaching the DXE IPL.
        EXPECT_NE(run.out.find("== DXE IPL reached"), std::string::npos) << c.arguments;
    }
}

TEST_F(PeiCommandTest, AnS3ResumeOfEightProcessorsEndsAtTheWakingVector) {
    // On this path the run does not end at the DXE IPL: the saved boot script is replayed first,
    // and control then passes to the operating system's waking vector.
    const auto run = Pei("--guest sev --cpus 8 --s3");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("== boot script: PCI configuration write of 4 bytes at 0xF840: 0x601"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("== waking transfer: 16-bit to 0x9A000"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("== waking vector reached"), std::string::npos) << run.out;
    // SEV-ES: the end of the resume parks each AP in the hypervisor's reset hold a third time.
    const auto sev_es = Pei("--guest sev-es --cpus 3 --s3");
    EXPECT_EQ(sev_es.status, 0) << sev_es.err;
    EXPECT_NE(sev_es.out.find("NotifyOnEndOfS3Resume() done!"), std::string::npos) << sev_es.out;
    // Compared with the normal SEV-ES boot above, there is one more start, so the counts grow from
    // 4 IPIs and 2 holds to 6 and 3.
    EXPECT_NE(
        sev_es.out.find("== processor 2: APIC ID 2, 6 start-up IPIs through the SEV-ES AP jump table, 3 AP "
                        "reset holds\n"),
        std::string::npos)
        << sev_es.out;
    EXPECT_NE(sev_es.out.find("== waking vector reached"), std::string::npos) << sev_es.out;
    // FACS flag bit 1 says that the firmware supports a 64-bit wake, and OSPM flag bit 0 says that
    // the operating system wants one. Together with the extended vector they select the 64-bit
    // transfer, in place of the 16-bit one above.
    const auto wide = Pei("--guest sev --s3 --facs-flags 2 --ospm-flags 1 --x-waking-vector 0xA8000 --json");
    EXPECT_EQ(wide.status, 0) << wide.err;
    EXPECT_EQ(wide.out.rfind("{\"result\":\"waking-vector\"", 0), 0u) << wide.out.substr(0, 200);
}

TEST_F(PeiCommandTest, AFirmwareThatStopsExitsWithOne) {
    // Leaving out the DXE IPL lets the firmware start but gives the core nothing to hand over to,
    // so it stops on its own assertion. Such a stop counts as a result of the run: the report
    // still goes to stdout, in either form, and the status is 1 and not 2.
    const auto run = Pei("--no-dxe-ipl");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("== stopped: assertion in PhaseOneKernel"), std::string::npos) << run.out;
    const auto json = Pei("--no-dxe-ipl --json");
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(json.out.rfind("{\"result\":\"stopped\"", 0), 0u);
}

TEST_F(PeiCommandTest, BadInputExitsWithTwoAndSaysWhy) {
    const std::string not_a_volume = WriteFile(".bin", "not a volume");
    // Several cases sit right at a limit: 0 and 65 on either side of 1 to 64, and 256 one past
    // 255. "--facs-version 2" has a valid value and fails only for want of --s3, so the case after
    // it adds --s3 to reach the range check.
    const struct {
        std::string arguments;
        const char* message;
    } cases[] = {
        {"--fv /nonexistent.fv", "cannot read /nonexistent.fv"},
        {"--fv " + not_a_volume, "not a firmware volume"},
        {"--memory 0x900000:0x100000", "permanent memory overlaps temporary RAM"},
        {"--guest sgx", "--guest is plain, sev, sev-es, sev-snp or tdx"},
        {"--boot-mode seventeen", "--boot-mode"},
        {"--temp-ram 0x10000", "--temp-ram"},
        {"--frobnicate", "unknown option --frobnicate"},
        {"--cpus 0", "--cpus needs N[:APICID,...] with N from 1 to 64"},
        {"--cpus 65", "--cpus needs N[:APICID,...] with N from 1 to 64"},
        {"--cpus 3:1,2", "--cpus: 3 processors need as many APIC IDs"},
        {"--cpus 2:0,x", "--cpus: APIC ID 'x' is not a 32-bit number"},
        {"--facs-version 2", "the FACS and boot-script options need --s3"},
        {"--s3 --facs-version 256", "--facs-version needs a number up to 255"},
    };
    for (const auto& c : cases) {
        const auto run = Pei(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        // Messages must begin with the command's name and appear on stderr, which leaves stdout to
        // the report and to the help text checked below.
        EXPECT_EQ(run.err.rfind("vm-sim pei: ", 0), 0u) << c.arguments << ": " << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.arguments << ": " << run.err;
    }
    const auto help = Pei("--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: vm-sim pei", 0), 0u);
}

} // namespace

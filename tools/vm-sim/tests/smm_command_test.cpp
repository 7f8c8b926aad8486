// vm-sim smm as a person runs it: the built-in script, a script of one's own, bad input.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Outcome of one finished vm-sim process: its exit code, or -1 if it did not exit by itself, and
// its standard output and standard error mixed in one string.
struct ToolRun {
    int Status;
    std::string Output;
};

// The arguments reach the shell unquoted, so a path given here must hold no spaces or characters
// that the shell treats specially.
ToolRun VmSim(const std::string& arguments) {
    // Standard error joins the pipe so that complaints about bad input can be searched for in
    // Output too.
    const std::string command = std::string(VM_SIM_BINARY) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer{};
    // A line longer than 4095 characters arrives in several pieces; appending them puts it
    // together again.
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
    }
    // The loop has read to the end of the pipe, so the tool is not cut off while it still prints;
    // pclose then waits for it and yields its wait status.
    const int status = pclose(pipe);
    // A tool killed by a signal has no exit code. It becomes -1, which matches none of the
    // statuses expected below, so a crash cannot pass for a stop with 1 or 2.
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Scratch files carry the process id: suites of several build trees may run at once on one machine.
std::string ScratchPath(const std::string& name) {
    return testing::TempDir() + std::to_string(getpid()) + "_" + name;
}

// The unnamed stream is destroyed at the end of its statement, which flushes and closes the file
// before the tool opens it. Reusing a name replaces the earlier text.
std::string Script(const std::string& name, const std::string& text) {
    const std::string path = ScratchPath(name);
    std::ofstream(path) << text;
    return path;
}

// Each check searches the whole output by itself, so the test proves that the lines are there but
// not in which order they come.
TEST(SmmCommandTest, TheBuiltInScriptShowsALateApAndStopsAtTheForbiddenAccess) {
    const ToolRun run = VmSim("smm");
    // Status 1 is kExitFirmwareStopped: the built-in script ends in a stop, unlike the scripts
    // below, which run to their end and give 0.
    EXPECT_EQ(run.Status, 1) << run.Output;
    EXPECT_NE(run.Output.find("cpu0 dbg: SMRAM TileSize = 0x00002000 (0x00001000, 0x00001000)"),
              std::string::npos);
    // A dash stands for an empty list. All four processors arrive here; in the next SMI processor
    // 1 has moved from the arrived list to the late one.
    EXPECT_NE(run.Output.find("smi  0x01: arrived 0,1,2,3  bsp 0  late -  missing -"), std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("smi  0x02: arrived 0,2,3  bsp 0  late 1  missing -"), std::string::npos)
        << run.Output;
    // After the hot-plug a fifth processor, number 4, is among those that arrive.
    EXPECT_NE(run.Output.find("smi hotplug 0x04: arrived 0,1,2,3,4  bsp 0  late -  missing -"),
              std::string::npos)
        << run.Output;
    // The forbidden access shows in three places: the firmware's debug message, the page fault on
    // the serial port and the tool's own line saying where CPU 0 stopped.
    EXPECT_NE(run.Output.find("cpu0 dbg: Access SMM communication forbidden address (0x40000000)!"),
              std::string::npos);
    EXPECT_NE(run.Output.find("cpu0 com1: !!!! X64 Exception Type - 0E(#PF - Page-Fault)"),
              std::string::npos);
    EXPECT_NE(run.Output.find("stopped: CPU 0 in SecureModeCores"), std::string::npos);
    // The write cut by power is finished by the restart from the journal.
    EXPECT_NE(run.Output.find("ftw write 0x10:0x100 5 bytes: success"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("power-cut: at flash command"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("(the power went at command"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("restart: the machine and its SMM drivers start again over the same flash"),
              std::string::npos);
    EXPECT_NE(run.Output.find("cpu0 dbg: Ftw: Restart last write - Success"), std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("ftw write 0x10:0x200 2 bytes: success"), std::string::npos) << run.Output;
}

TEST(SmmCommandTest, AScriptThatEndsExitsZeroAndMissingProcessorsAreNamed) {
    const std::string path =
        Script("smm_ok.smm", "# an S3 resume, then an AP that SMIs miss\ns3\nmiss 2\nsmi 7\n");
    const ToolRun run = VmSim("smm --cpus 3 --sync relaxed --script " + path);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("s3: every processor took its first SMI again"), std::string::npos);
    // With three processors, numbered 0 to 2, the one told to miss must be listed as missing and
    // not as late.
    EXPECT_NE(run.Output.find("smi  0x07: arrived 0,1  bsp 0  late -  missing 2"), std::string::npos)
        << run.Output;
}

TEST(SmmCommandTest, HotPlugStatementsAddAndRemoveProcessors) {
    const std::string path = Script("smm_hotplug.smm", "hotplug add 7\nhotplug remove 1\nsmi 5\n");
    const ToolRun run = VmSim("smm --cpus 2 --script " + path);
    EXPECT_EQ(run.Status, 0) << run.Output;
    // Two processors fill slots 0 and 1, so APIC ID 7 lands in slot 2; the differing numbers would
    // expose a mix-up of slot and APIC ID.
    EXPECT_NE(run.Output.find("hotplug add: APIC ID 7 in slot 2"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("smi hotplug 0x04: arrived 0,1,2  bsp 0"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("UnplugCpus: Started hot-unplug on ProcessorNum 1, APIC ID 0x00000001"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("hotplug remove: slot 1 ejected"), std::string::npos) << run.Output;
    // Slot 2 keeps its number after slot 1 is ejected; the processors are not renumbered.
    EXPECT_NE(run.Output.find("smi  0x05: arrived 0,2  bsp 0"), std::string::npos) << run.Output;
}

// Both scripts open with a valid statement, so the reported line must be 2; a tool that always
// named the first line would fail here.
TEST(SmmCommandTest, BadInputNamesTheLineAndExitsTwo) {
    const std::string path = Script("smm_bad.smm", "smi 1\nhold 0\n");
    ToolRun run = VmSim("smm --script " + path);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Output.find(path + ":2: there is no AP 0"), std::string::npos) << run.Output;
    const std::string hotplug = Script("smm_bad_hotplug.smm", "hotplug add 3\nhotplug remove 0\n");
    run = VmSim("smm --script " + hotplug);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Output.find(hotplug + ":2: the boot processor (selector 0) cannot be removed"),
              std::string::npos)
        << run.Output;
    run = VmSim("smm --guest arm");
    EXPECT_EQ(run.Status, 2);
    run = VmSim("smm --help");
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Output.find("usage: vm-sim smm"), std::string::npos);
}

TEST(SmmCommandTest, FlashLockBoxAndMemoryOverwriteStatementsKeepTheirEffects) {
    const std::string flash = ScratchPath("smm_command_flash.fd");
    // A flash file left under the same name would carry its old contents into this run.
    std::remove(flash.c_str());
    // The order matters: the box is saved before it is restored, the lock is set before the
    // request it must refuse, and the last two statements repeat earlier ones to show what the
    // restart changed.
    const std::string path =
        Script("smm_services.smm", "ftw write 0x20 0x10 a1b2c3\n"
                                   "lockbox save 11111111-2222-3333-4444-555555555555 0x40000000 16\n"
                                   "lockbox restore 11111111-2222-3333-4444-555555555555 0x40000100 16\n"
                                   "lockbox restore 11111111-2222-3333-4444-555555555555 0x40000100 8\n"
                                   "mor MemoryOverwriteRequestControlLock 1\n"
                                   "mor MemoryOverwriteRequestControl 1\n"
                                   "restart\n"
                                   "lockbox restore 11111111-2222-3333-4444-555555555555 0x40000100 16\n"
                                   "mor MemoryOverwriteRequestControl 1\n");
    const ToolRun run = VmSim("smm --cpus 1 --flash " + flash + " --script " + path);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("ftw write 0x20:0x10 3 bytes: success"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("lockbox save 11111111-2222-3333-4444-555555555555 0x40000000 16: success"),
              std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("0x40000100 16: success, box of 16 bytes: 00 00"), std::string::npos)
        << run.Output;
    // The status is the error bit with code 5, RETURN_BUFFER_TOO_SMALL in Base.h: 8 bytes were
    // offered for a box of 16, and the box size is still reported.
    EXPECT_NE(run.Output.find("0x40000100 8: status 0x8000000000000005, box of 16 bytes"), std::string::npos)
        << run.Output;
    // Locked, the request cannot change; after the restart the lock is open again and the boxes are gone.
    EXPECT_NE(run.Output.find("mor MemoryOverwriteRequestControlLock 1: success"), std::string::npos);
    // Code 2 is RETURN_INVALID_PARAMETER, the answer to the request made while the lock is set.
    EXPECT_NE(run.Output.find("mor MemoryOverwriteRequestControl 1: status 0x8000000000000002"),
              std::string::npos)
        << run.Output;
    // Code 0xe is 14, RETURN_NOT_FOUND.
    EXPECT_NE(run.Output.find("0x40000100 16: status 0x800000000000000e"), std::string::npos) << run.Output;
    EXPECT_NE(run.Output.find("mor MemoryOverwriteRequestControl 1: success"), std::string::npos);
    // The write stayed in the flash file.
    std::ifstream file(flash, std::ios::binary);
    // The extra parentheses keep this a variable; without them the line would declare a function.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // This has to be an ASSERT: on a shorter file the test would go on to substr, which throws
    // when its start lies past the end.
    ASSERT_EQ(bytes.size(), 0x84000u);
    // Block 0x20, offset 0x10 is found at 0x20010, which fits blocks of 0x1000 bytes counted from
    // the start of the file: 0x20 * 0x1000 + 0x10.
    EXPECT_EQ(bytes.substr(0x20010, 3), "\xa1\xb2\xc3");
    std::remove(flash.c_str());
}

TEST(SmmCommandTest, BadServiceStatementsNameTheirLine) {
    // Each message starts at the colon after the script's path, which is put in front when
    // searching. Some stop before the end of the tool's sentence, since a matching part is enough.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ftw write 1 2 abc\n", ":1: 'ftw write' needs its data as pairs of hex digits, not 'abc'"},
        {"ftw erase 1 2 00\n", ":1: 'ftw' is 'ftw write LBA OFFSET HEX'"},
        {"smi 1\npower-cut 0\n", ":2: 'power-cut' is 'power-cut N' with N from 1"},
        {"restart now\n", ":1: 'restart' takes no argument"},
        {"lockbox save 1234 0x40000000 4\n", ":1: 'lockbox' needs a GUID"},
        {"mor MemoryOverwrite 1\n", ":1: 'mor' is 'mor MemoryOverwriteRequestControl|"},
        {"mor MemoryOverwriteRequestControl 256\n", ":1: 'mor' needs a byte, not '256'"},
    };
    for (const auto& [text, message] : cases) {
        const std::string path = Script("smm_bad_service.smm", text);
        const ToolRun run = VmSim("smm --script " + path);
        EXPECT_EQ(run.Status, 2) << text;
        EXPECT_NE(run.Output.find(path + message), std::string::npos) << run.Output;
    }
    // A directory exists but cannot serve as a flash file, so the tool must refuse it as bad
    // input.
    const std::string directory = testing::TempDir();
    const ToolRun run = VmSim("smm --flash " + directory);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Output.find("not a regular file"), std::string::npos) << run.Output;
}

} // namespace

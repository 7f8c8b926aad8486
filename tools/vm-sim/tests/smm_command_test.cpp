// vm-sim smm as a person runs it: the built-in script, a script of one's own, bad input.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace {

struct ToolRun {
    int Status;
    std::string Output;
};

ToolRun VmSim(const std::string& arguments) {
    const std::string command = std::string(VM_SIM_BINARY) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    std::array<char, 4096> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) {
        output += buffer.data();
    }
    const int status = pclose(pipe);
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Script(const std::string& name, const std::string& text) {
    const std::string path = testing::TempDir() + name;
    std::ofstream(path) << text;
    return path;
}

TEST(SmmCommandTest, TheBuiltInScriptShowsALateApAndStopsAtTheForbiddenAccess) {
    const ToolRun run = VmSim("smm");
    EXPECT_EQ(run.Status, 1) << run.Output;
    EXPECT_NE(run.Output.find("cpu0 dbg: SMRAM TileSize = 0x00002000 (0x00001000, 0x00001000)"),
              std::string::npos);
    EXPECT_NE(run.Output.find("smi  0x01: arrived 0,1,2,3  bsp 0  late -  missing -"), std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("smi  0x02: arrived 0,2,3  bsp 0  late 1  missing -"), std::string::npos)
        << run.Output;
    EXPECT_NE(run.Output.find("cpu0 dbg: Access SMM communication forbidden address (0x40000000)!"),
              std::string::npos);
    EXPECT_NE(run.Output.find("cpu0 com1: !!!! X64 Exception Type - 0E(#PF - Page-Fault)"),
              std::string::npos);
    EXPECT_NE(run.Output.find("stopped: CPU 0 in SecureModeCores"), std::string::npos);
}

TEST(SmmCommandTest, AScriptThatEndsExitsZeroAndMissingProcessorsAreNamed) {
    const std::string path =
        Script("smm_ok.smm", "# an S3 resume, then an AP that SMIs miss\ns3\nmiss 2\nsmi 7\n");
    const ToolRun run = VmSim("smm --cpus 3 --sync relaxed --script " + path);
    EXPECT_EQ(run.Status, 0) << run.Output;
    EXPECT_NE(run.Output.find("s3: every processor took its first SMI again"), std::string::npos);
    EXPECT_NE(run.Output.find("smi  0x07: arrived 0,1  bsp 0  late -  missing 2"), std::string::npos)
        << run.Output;
}

TEST(SmmCommandTest, BadInputNamesTheLineAndExitsTwo) {
    const std::string path = Script("smm_bad.smm", "smi 1\nhold 0\n");
    ToolRun run = VmSim("smm --script " + path);
    EXPECT_EQ(run.Status, 2);
    EXPECT_NE(run.Output.find(path + ":2: there is no AP 0"), std::string::npos) << run.Output;
    run = VmSim("smm --guest arm");
    EXPECT_EQ(run.Status, 2);
    run = VmSim("smm --help");
    EXPECT_EQ(run.Status, 0);
    EXPECT_NE(run.Output.find("usage: vm-sim smm"), std::string::npos);
}

} // namespace

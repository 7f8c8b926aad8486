// codec-sim decode run as a person runs it: its help, its refusals of bad options and files (exit 2,
// naming the option or the file), and the decoding of streams made by x264 at set-up.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "x264_stream.h"

namespace {

struct Outcome {
    int status;
    std::vector<std::string> lines;
    std::string err;
};

Outcome Decode(const std::string& arguments) {
    const std::string errPath =
        ::testing::TempDir() + "codec_sim_decode_" + std::to_string(getpid()) + "_" +
        ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".stderr";
    const std::string command = std::string(CODEC_SIM_BINARY) + " decode " + arguments + " 2>" + errPath;
    Outcome run{};
    std::FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int raw = pclose(pipe);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        run.lines.push_back(line);
    }
    std::ifstream errFile(errPath);
    std::ostringstream err;
    err << errFile.rdbuf();
    run.err = err.str();
    std::remove(errPath.c_str());
    return run;
}

TEST(CodecSimDecode, HelpShowsTheOptionsAndTheLines) {
    const Outcome run = Decode("--help");
    EXPECT_EQ(run.status, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines[0].rfind("usage: codec-sim decode [--codec C]", 0), 0u) << run.lines[0];
    std::string text;
    for (const std::string& line : run.lines) {
        text += line + "\n";
    }
    for (const char* needle : {"--flush-after N[:TYPE]", "fbd in=I ts=T crop=L,T,W,H", "summary inputs=N",
                               "3 unfinished"}) {
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
}

TEST(CodecSimDecode, BadOptionsAndFilesExitTwoNamingTheProblem) {
    const struct {
        const char* arguments;
        const char* named;
    } cases[] = {
        {"--bogus s.h264", "unknown option '--bogus'"},
        {"--split frame s.h264", "--split needs au or nal"},
        {"--codec vp3 s.h264", "--codec needs one of: h264"},
        {"--group 0 s.h264", "--group needs a count of at least 1"},
        {"--second 640 s.h264", "--second needs WxH"},
        {"--flush-after x s.h264", "--flush-after needs N[:TYPE]"},
        {"--ts-step fast s.h264", "--ts-step needs a number or none"},
        {"--cores", "--cores needs a number"},
        {"", "no stream file given"},
        {"a.h264 b.h264", "one stream file only"},
        {"--host-parsed s.h264", "--host-parsed: the host-parsed road (system initialisation mode 2) is not built"},
        {"/nonexistent/stream.h264", "/nonexistent/stream.h264: cannot read the stream"},
    };
    for (const auto& c : cases) {
        const Outcome run = Decode(c.arguments);
        EXPECT_EQ(run.status, 2) << c.arguments;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << c.arguments << ": " << run.err;
        EXPECT_TRUE(run.lines.empty()) << c.arguments;
    }
}

TEST(CodecSimDecode, AFileWithoutStartCodesIsBadInput) {
    const std::string path = ::testing::TempDir() + "codec_sim_decode_" + std::to_string(getpid()) + ".bin";
    std::ofstream(path, std::ios::binary) << "not a stream";
    const Outcome run = Decode(path);
    std::remove(path.c_str());
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(path + ": no start code in the stream"), std::string::npos) << run.err;
}

} // namespace

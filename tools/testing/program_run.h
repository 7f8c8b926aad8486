// Runs one of the system's programs as a person runs it, for the tools' tests: its standard output and
// error and its exit status, with the files a test writes kept apart from those of tests running beside it.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tool_test {

struct Outcome {
    int status = -1; // the exit status; -1 when the program did not exit normally
    std::string out;
    std::string err;
};

class ProgramTest : public ::testing::Test {
protected:
    ~ProgramTest() override {
        for (const std::string& path : files_) {
            std::remove(path.c_str());
        }
    }

    // A file name of this test's own, removed when the test ends.
    std::string TempFile(const std::string& what) {
        files_.push_back(::testing::TempDir() + "tool_" + std::to_string(getpid()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                         std::to_string(files_.size()) + what);
        return files_.back();
    }
    std::string WriteFile(const std::string& what, const std::string& content) {
        const std::string path = TempFile(what);
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    // `program arguments` through the shell.
    Outcome Run(const std::string& program, const std::string& arguments) {
        const std::string out = TempFile(".out");
        const std::string err = TempFile(".err");
        const int raw = std::system((program + " " + arguments + " >" + out + " 2>" + err).c_str());
        Outcome outcome;
        outcome.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        outcome.out = ReadFile(out);
        outcome.err = ReadFile(err);
        return outcome;
    }

private:
    std::vector<std::string> files_;
};

} // namespace tool_test

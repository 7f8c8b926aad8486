// A program run as a person runs it from a shell: its exit status, its standard output by line and its
// standard error (written to a file of the caller's, then read back).
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

struct Outcome {
    int status;
    std::vector<std::string> lines; // standard output
    std::string err;
};

inline Outcome RunProgram(const std::string& command, const std::string& errPath) {
    Outcome run{};
    std::FILE* pipe = popen((command + " 2>" + errPath).c_str(), "r");
    if (pipe == nullptr) {
        run.status = -1;
        return run;
    }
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
    return run;
}

// The output lines that start with a prefix, in order.
inline std::vector<std::string> Starting(const Outcome& run, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& line : run.lines) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The second-output pictures of a decode run (fbd lines of stream 1 with a length): their crop fields.
inline std::vector<std::string> SecondOutputCrops(const Outcome& run) {
    static const std::regex line(R"(fbd .* crop=(\d+,\d+,\d+,\d+) len=[1-9]\d* .* stream=1.*)");
    std::vector<std::string> crops;
    for (const std::string& text : run.lines) {
        std::smatch m;
        if (std::regex_match(text, m, line)) {
            crops.push_back(m[1]);
        }
    }
    return crops;
}

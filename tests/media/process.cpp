/*
 * Runs a command through the shell and collects its output and exit status; ShellQuote prepares
 * single words for such a command line.
 */
#include "process.h"

#include <array>
#include <cstdio>
#include <sys/wait.h>

namespace media {

CommandResult RunCommand(const std::string& command) {
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 65536> chunk{};
    size_t read = 0;
    // Reads to the end before pclose, since a child facing a full pipe would block and never exit.
    while ((read = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        result.output.append(chunk.data(), read);
    }
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A quote inside closes the word, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace media

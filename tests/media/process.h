// Runs a program of the machine (an independent tool) and gives back what it printed.
#pragma once

#include <string>

namespace media {

struct CommandResult {
    int status = -1; // the exit status, -1 when the command could not run
    std::string output; // standard output and standard error together
};

CommandResult RunCommand(const std::string& command);
// A single-quoted shell word.
std::string ShellQuote(const std::string& word);

} // namespace media

// A host script for codec-sim: one statement per line, '#' starts a comment, numbers are decimal or
// 0x-hex. Parsing checks every line before anything runs, so a bad script never half-runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsimtool {

enum class StatementKind { Send, Queue, Doorbell, Run, Reg, Boot, HostStopReading, HostRead, Collapse };

struct Statement {
    StatementKind kind;
    std::vector<uint32_t> words; // send/queue: the packet; reg: address, value
    int line;                    // 1-based line in the script
};

struct ScriptError {
    int line;
    std::string message;
};

// Parses a 32-bit number: decimal or 0x-hex, nothing else on the token.
[[nodiscard]] std::optional<uint32_t> ParseNumber(const std::string& token);

// Parses the whole script; on failure returns the first bad line.
struct ParseResult {
    std::vector<Statement> statements;
    std::optional<ScriptError> error;
};
[[nodiscard]] ParseResult ParseScript(const std::string& text);

} // namespace codecsimtool

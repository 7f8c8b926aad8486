/*
 * Turns script text into a list of statements, or into one error with its line number. Each line
 * is cut into tokens, the first picks the statement kind, and the rest are parsed as numbers or
 * checked against what that verb allows. Parsing stops at the first problem and drops the
 * statements gathered so far, so a caller gets either the whole script or none of it. ParseNumber
 * also stands alone for other option parsing.
 */
#include "script.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace codecsimtool {

namespace {

// The largest packet the firmware accepts is 4096 bytes; a script may still send a wrong size word, but
// never more words than one packet can hold.
constexpr std::size_t MAX_PACKET_WORDS = 1024;

std::vector<std::string> Tokens(const std::string& line) {
    std::vector<std::string> tokens;
    // Without a '#', find returns npos and substr keeps the whole line. Blank and comment-only
    // lines give no tokens.
    std::istringstream in(line.substr(0, line.find('#')));
    std::string token;
    while (in >> token) {
        tokens.push_back(token);
    }
    return tokens;
}

} // namespace

std::optional<uint32_t> ParseNumber(const std::string& token) {
    // strtoull accepts a sign and would wrap "-1" to a huge value, so signs are refused
    // beforehand.
    if (token.empty() || token[0] == '-' || token[0] == '+') {
        return std::nullopt;
    }
    int base = 10;
    std::string digits = token;
    // Only the prefix selects hex; a leading zero does not mean octal, so "010" is 10. A bare "0x"
    // stays in base 10 and fails below at the 'x'.
    if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
        base = 16;
        digits = token.substr(2);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    // strtoull sets errno on overflow but does not clear it, so an earlier error would otherwise
    // look like a failure here.
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, base);
    // The whole token must be consumed and fit 32 bits: 4294967295 passes, 4294967296 does not.
    // The first-digit test stops strtoull from skipping a sign after the prefix, as in "0x-1".
    if (errno != 0 || *end != '\0' || value > 0xFFFFFFFFull ||
        !std::isxdigit(static_cast<unsigned char>(digits[0]))) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

ParseResult ParseScript(const std::string& text) {
    ParseResult result;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // Reads the current line number by reference, so it must be called while that line is still
    // being handled.
    auto fail = [&](const std::string& message) {
        result.error = ScriptError{number, message};
        result.statements.clear();
        return result;
    };
    while (std::getline(in, line)) {
        ++number;
        const std::vector<std::string> tokens = Tokens(line);
        if (tokens.empty()) {
            continue;
        }
        const std::string& verb = tokens[0];
        // Run is a placeholder; each accepted verb sets its own kind, and an unknown one fails
        // before the statement is stored.
        Statement statement{StatementKind::Run, {}, number};
        // The optional holds the error message, so an empty result means success. Words parsed
        // before a bad token stay in the statement, which is then discarded.
        auto numbers = [&](std::size_t from) -> std::optional<std::string> {
            for (std::size_t i = from; i < tokens.size(); ++i) {
                const auto value = ParseNumber(tokens[i]);
                if (!value) {
                    return "bad number '" + tokens[i] + "'";
                }
                statement.words.push_back(*value);
            }
            return std::nullopt;
        };
        auto bare = [&](StatementKind kind) -> std::optional<std::string> {
            statement.kind = kind;
            if (tokens.size() != 1) {
                return "'" + verb + "' takes no arguments";
            }
            return std::nullopt;
        };
        std::optional<std::string> problem;
        if (verb == "send" || verb == "queue") {
            statement.kind = verb == "send" ? StatementKind::Send : StatementKind::Queue;
            problem = numbers(1);
            // Checked only when the numbers parsed, so the earlier message is not overwritten.
            // "send 12 0x10001 1" gives three words; the size word is not compared with that
            // count.
            if (!problem && statement.words.size() < 2) {
                problem = "'" + verb + "' needs at least the size and type words";
            } else if (!problem && statement.words.size() > MAX_PACKET_WORDS) {
                problem = "'" + verb + "' packet longer than " + std::to_string(MAX_PACKET_WORDS) + " words";
            }
        } else if (verb == "reg") {
            statement.kind = StatementKind::Reg;
            problem = numbers(1);
            // Exactly two words are required because the runner reads both without checking.
            if (!problem && statement.words.size() != 2) {
                problem = "'reg' needs an address and a value";
            }
        } else if (verb == "doorbell") {
            problem = bare(StatementKind::Doorbell);
        } else if (verb == "run") {
            problem = bare(StatementKind::Run);
        } else if (verb == "boot") {
            problem = bare(StatementKind::Boot);
        } else if (verb == "collapse") {
            problem = bare(StatementKind::Collapse);
        } else if (verb == "host") {
            if (tokens.size() == 2 && tokens[1] == "stop-reading") {
                statement.kind = StatementKind::HostStopReading;
            } else if (tokens.size() == 2 && tokens[1] == "read") {
                statement.kind = StatementKind::HostRead;
            } else {
                problem = "'host' takes 'stop-reading' or 'read'";
            }
        } else {
            problem = "unknown statement '" + verb + "'";
        }
        if (problem) {
            return fail(*problem);
        }
        // The statement is built anew for each line, so it can be moved out here.
        result.statements.push_back(std::move(statement));
    }
    // A script with no statements is a success with an empty list and no error.
    return result;
}

} // namespace codecsimtool

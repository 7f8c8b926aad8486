/*
 * Turns the text of a front-page script into a list of checked statements. ParseScript takes one
 * line at a time, has Split separate the bare words from a quoted argument, tests them against the
 * rules of the statement's first word and appends a Statement. Key names and GUIDs go through
 * KeyNamed and ParseGuid, so a key name stored in a statement is one that KeyNamed resolves. The
 * first bad line ends the parse and leaves an error with its line number instead of statements.
 */
#include "frontpage/frontpage_script.h"

#include "Uefi/UefiSpec.h"

#include <cctype>
#include <cstring>
#include <sstream>

namespace simvm::frontpage {

namespace {

// When error is set, the other fields hold only what was read before the failure. quoted is
// optional rather than an empty string because `type ""` and a bare `type` must be told apart.
struct Tokens {
    std::vector<std::string> words;
    std::optional<std::string> quoted; // the one quoted argument, if the line has one
    std::string error;
};

// Words separated by blanks; a quoted argument ("..." with \" and \\ escapes) is kept apart; '#' outside
// quotes ends the line.
Tokens Split(const std::string& line) {
    // For example, `select "Boot \"A\"" # x` gives the single word select and the quoted text Boot
    // "A".
    Tokens tokens;
    std::size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (c == '#') {
            break;
        }
        // A carriage return left over from CRLF line endings counts as a blank here, so it never
        // becomes part of a word.
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++at;
            continue;
        }
        if (c == '"') {
            std::string text;
            ++at;
            bool closed = false;
            while (at < line.size()) {
                // A backslash before any other character is kept as it stands, so "a\b" stays
                // three characters long.
                if (line[at] == '\\' && at + 1 < line.size() &&
                    (line[at + 1] == '"' || line[at + 1] == '\\')) {
                    text.push_back(line[at + 1]);
                    at += 2;
                } else if (line[at] == '"') {
                    closed = true;
                    ++at;
                    break;
                } else {
                    text.push_back(line[at++]);
                }
            }
            if (!closed) {
                tokens.error = "a quoted text is not closed";
                return tokens;
            }
            if (tokens.quoted) {
                tokens.error = "more than one quoted text";
                return tokens;
            }
            tokens.quoted = text;
            continue;
        }
        // A quote does not end a word: `type"x"` is one word and is later refused as an unknown
        // statement. The blank before a quoted argument is therefore required.
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) &&
               line[end] != '#') {
            ++end;
        }
        tokens.words.push_back(line.substr(at, end - at));
        at = end;
    }
    return tokens;
}

} // namespace

// Matches exactly, in lower case only. A key has either a scan code or a character, and the other
// field is 0: enter, space and backspace are characters, the rest scan codes.
std::optional<KeyCode> KeyNamed(const std::string& name) {
    static const struct {
        const char* name;
        KeyCode code;
    } kKeys[] = {
        {"up", {SCAN_UP, 0}},       {"down", {SCAN_DOWN, 0}},    {"left", {SCAN_LEFT, 0}},
        {"right", {SCAN_RIGHT, 0}}, {"home", {SCAN_HOME, 0}},    {"end", {SCAN_END, 0}},
        {"enter", {0, u'\r'}},      {"esc", {SCAN_ESC, 0}},      {"f9", {SCAN_F9, 0}},
        {"f10", {SCAN_F10, 0}},     {"pgup", {SCAN_PAGE_UP, 0}}, {"pgdn", {SCAN_PAGE_DOWN, 0}},
        {"space", {0, u' '}},       {"backspace", {0, u'\b'}},
    };
    for (const auto& key : kKeys) {
        if (name == key.name) {
            return key.code;
        }
    }
    return std::nullopt;
}

std::optional<EFI_GUID> ParseGuid(const std::string& text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        return std::nullopt;
    }
    // Reads a run of hex digits, most significant first. The length test above keeps at + i inside
    // the text, and runs of at most 8 digits cannot overflow the 64-bit value. Lowering the case
    // first lets one formula serve both cases: 'F' becomes 'f', then 15.
    auto hex = [&](std::size_t at, std::size_t digits, std::uint64_t* value) {
        *value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + i])));
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return false;
            }
            *value = *value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        return true;
    };
    EFI_GUID guid{};
    std::uint64_t value = 0;
    if (!hex(0, 8, &value)) {
        return std::nullopt;
    }
    guid.Data1 = static_cast<UINT32>(value);
    if (!hex(9, 4, &value)) {
        return std::nullopt;
    }
    guid.Data2 = static_cast<UINT16>(value);
    if (!hex(14, 4, &value)) {
        return std::nullopt;
    }
    guid.Data3 = static_cast<UINT16>(value);
    // Where each digit pair of the last two groups starts. The step from 21 to 24 jumps the hyphen
    // at 23.
    const std::size_t bytes[] = {19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t i = 0; i < 8; ++i) {
        if (!hex(bytes[i], 2, &value)) {
            return std::nullopt;
        }
        guid.Data4[i] = static_cast<UINT8>(value);
    }
    return guid;
}

Script ParseScript(const std::string& text) {
    Script script;
    std::istringstream in(text);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Dropping the statements already parsed keeps a caller from playing the first half of a
        // bad script.
        auto fail = [&](const std::string& message) {
            script.statements.clear();
            script.error = ScriptError{number, message};
        };
        Tokens tokens = Split(line);
        if (!tokens.error.empty()) {
            fail(tokens.error);
            return script;
        }
        if (tokens.words.empty()) {
            if (tokens.quoted) {
                fail("a quoted text without a statement");
                return script;
            }
            continue;
        }
        // The test for an empty word list above must come first: it makes words[0] exist and keeps
        // the subtraction from wrapping.
        const std::string& verb = tokens.words[0];
        const std::size_t arguments = tokens.words.size() - 1;
        Statement statement;
        statement.line = number;
        if (verb == "key") {
            if (tokens.quoted || arguments < 1 || arguments > 2) {
                fail("key takes a key name and an optional count");
                return script;
            }
            if (!KeyNamed(tokens.words[1])) {
                fail("unknown key '" + tokens.words[1] + "'");
                return script;
            }
            statement.kind = StatementKind::Key;
            statement.text = tokens.words[1];
            if (arguments == 2) {
                const std::string& count = tokens.words[2];
                // The length and digit tests must run before std::stoul, which throws on text that
                // is no number or is too large. Leading zeros are accepted, so "0012" means 12,
                // while "0000" is refused.
                if (count.empty() || count.size() > 4 ||
                    count.find_first_not_of("0123456789") != std::string::npos || std::stoul(count) == 0) {
                    fail("the count of key is a number from 1 to 9999");
                    return script;
                }
                statement.count = static_cast<unsigned>(std::stoul(count));
            }
        } else if (verb == "type" || verb == "select" || verb == "expect") {
            // Split does not record where the quoted text stood, so `"x" type` is accepted just
            // like `type "x"`.
            if (!tokens.quoted || arguments != 0) {
                fail(verb + " takes one quoted text");
                return script;
            }
            // Any screen contains the empty text, so looking for it would prove nothing. Typing an
            // empty text is allowed.
            if (verb != "type" && tokens.quoted->empty()) {
                fail(verb + " needs a text to look for");
                return script;
            }
            statement.kind = verb == "type"     ? StatementKind::Type
                             : verb == "select" ? StatementKind::Select
                                                : StatementKind::Expect;
            statement.text = *tokens.quoted;
        } else if (verb == "screen" || verb == "reboot") {
            if (tokens.quoted || arguments != 0) {
                fail(verb + " takes no arguments");
                return script;
            }
            statement.kind = verb == "screen" ? StatementKind::Screen : StatementKind::Reboot;
        } else if (verb == "var") {
            if (tokens.quoted || arguments < 1 || arguments > 2) {
                fail("var takes a variable name and an optional GUID");
                return script;
            }
            statement.kind = StatementKind::Var;
            statement.text = tokens.words[1];
            if (arguments == 2) {
                statement.guid = ParseGuid(tokens.words[2]);
                if (!statement.guid) {
                    fail("'" + tokens.words[2] + "' is not a GUID");
                    return script;
                }
            }
        } else {
            fail("unknown statement '" + verb + "'");
            return script;
        }
        script.statements.push_back(statement);
    }
    return script;
}

} // namespace simvm::frontpage

// A script for `vm-sim frontpage`: one statement per line, '#' starts a comment (outside quotes).
//   key NAME [N]     press a key N times (up, down, left, right, home, end, enter, esc, f9, f10, pgup, pgdn,
//                    space, backspace)
//   type "TEXT"      type the characters of TEXT
//   select "TEXT"    highlight the first selectable line containing TEXT (in the form, or in the list a
//                    pop-up shows; a line that is exactly TEXT comes first) and press Enter
//   expect "TEXT"    the screen, or the console output since the last key, contains TEXT
//   screen           print the screen
//   var NAME [GUID]  print a variable, load options and orders decoded (GUID: the global variable GUID)
//   reboot           restart the machine; the non-volatile variables stay
// The whole script is checked before anything runs: a bad line stops it with the line's number.
#pragma once

#include "Uefi/UefiBaseType.h"

#include <optional>
#include <string>
#include <vector>

namespace simvm::frontpage {

enum class StatementKind { Key, Type, Select, Expect, Screen, Var, Reboot };

struct Statement {
    StatementKind kind;
    int line = 0;
    std::string text;             // type, select, expect: the text; key: the key name; var: the variable name
    unsigned count = 1;           // key
    std::optional<EFI_GUID> guid; // var
    // Whether the statement gives the firmware input (and so runs only while it waits for some).
    bool Input() const {
        return kind == StatementKind::Key || kind == StatementKind::Type || kind == StatementKind::Select;
    }
};

struct ScriptError {
    int line;
    std::string message;
};

struct Script {
    std::vector<Statement> statements;
    std::optional<ScriptError> error;
};

Script ParseScript(const std::string& text);

// The scan code and character a key name stands for; nothing for an unknown name.
struct KeyCode {
    std::uint16_t scan;
    char16_t unicode;
};
std::optional<KeyCode> KeyNamed(const std::string& name);

// A GUID in the registry form (either case); nothing when the text is not one.
std::optional<EFI_GUID> ParseGuid(const std::string& text);

} // namespace simvm::frontpage

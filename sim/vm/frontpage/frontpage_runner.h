// The runner behind `vm-sim frontpage` and the suites: boots FrontMenu in the machine of frontpage_machine.h
// and plays a script (frontpage_script.h) whenever the firmware waits for a key. A boot ends when FrontMenu
// returns, the firmware resets or stops, a `reboot` statement runs, or the script runs out while the
// firmware waits ("waiting"). Statements left after a return or a reset run in the next boot, as on a
// machine that starts again; the non-volatile variables stay from boot to boot.
//
// Text output: the screen at each `screen` statement (after every statement with screens_all) and at the
// end, each `var` line, the debug console with `debug`, and one end line per boot: "returned STATUS",
// "reset cold|warm", "stopped MODULE: TEXT" or "waiting". With `json`, each of these is a JSON object of its
// own line.
#pragma once

#include "frontpage/frontpage_machine.h"
#include "frontpage/frontpage_script.h"

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace simvm::frontpage {

struct RunOptions {
    MachineConfig machine;
    bool screens_all = false;
    bool debug = false;
    bool json = false;
    // When set, runs at every wait for a key instead of the script (the interactive terminal); it returns
    // false to end the boot.
    std::function<bool(Machine&)> input;
};

struct RunReport {
    int exit_status = 0; // 0 done, 1 a failed expect or select, or a stopped module
    std::vector<BootEnd> boots;
    std::string failure; // what failed, with the script line
    std::vector<std::string> last_screen;
    std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>, dxe::VariableStore::Variable> variables;
};

RunReport RunFrontPage(const RunOptions& options, const Script& script, std::ostream& out);

// What the `key` and `select` statements do: keys typed for the firmware to read; the first selectable line
// of the form or pop-up shown that is the text (else that contains it) highlighted and Enter pressed (false
// when no line has the text).
void PressKey(Machine& machine, std::uint16_t scan, char16_t unicode, unsigned count = 1);
bool SelectItem(Machine& machine, const std::string& text);

// The screen's rows as UTF-8, trailing blanks removed.
std::vector<std::string> ScreenRows(const TextScreen& screen);

// The name of a status ("EFI_SUCCESS", "EFI_NOT_FOUND", ...), or its value in hexadecimal.
std::string StatusName(EFI_STATUS status);

// The built-in script: the main road through the front page and the boot manager menu.
const char* DefaultScript();

} // namespace simvm::frontpage

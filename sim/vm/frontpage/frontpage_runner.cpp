/*
 * Plays a script, or an interactive session, against FrontMenu over as many boots as it takes.
 * Each boot gets a fresh Machine, whose idle hook is where the script advances: statements run
 * while the firmware waits for a key, until one queues keys and hands control back. The position
 * in the script outlives the Machine, and non-volatile variables are carried from one boot to the
 * next. Failures are recorded first and then leave the firmware as a BootInterrupt. Screens,
 * variables and endings go to the output stream as text or as JSON lines.
 */
#include "frontpage/frontpage_runner.h"

#include "frontpage/variable_text.h"
#include "json_text.h"
#include "machine.h"

#include "Library/UefiLib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>

namespace simvm::frontpage {

namespace {

// Reset types other than warm and shutdown are reported as cold. An interrupt counts as "waiting"
// unless its reason is exactly "reboot", the word Idle throws for that statement.
std::string EndLine(const BootEnd& end) {
    switch (end.kind) {
    case BootEnd::Kind::Returned:
        return "returned " + StatusName(end.status);
    case BootEnd::Kind::Reset:
        return std::string("reset ") + (end.reset == EfiResetWarm       ? "warm"
                                        : end.reset == EfiResetShutdown ? "shutdown"
                                                                        : "cold");
    case BootEnd::Kind::Stopped:
        return "stopped " + end.module + ": " + end.text;
    default:
        return end.text == "reboot" ? "reboot" : "waiting";
    }
}

// Keeps the script's state across boots. It holds references only, so the options, script, stream
// and report must outlive it.
class ScriptPlayer {
public:
    ScriptPlayer(const RunOptions& options, const Script& script, std::ostream& out, RunReport& report)
        : options_(options), script_(script), out_(out), report_(report) {}

    void Run() {
        const std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>, dxe::VariableStore::Variable>*
            kept = nullptr;
        for (;;) {
            // Remembered to tell below whether this boot got through any statement.
            const std::size_t first = next_;
            // Lives for one pass of the loop: its destructor writes changed disks to their files
            // before the next pass reads them again.
            Machine machine(options_.machine, kept);
            const BootEnd end = machine.Run([&] { Idle(machine); });
            Finish(machine, end);
            report_.variables = machine.NonVolatileVariables();
            // Null for the first boot only. The map is overwritten after each boot, when the
            // Machine that was seeded from it has long copied what it needed.
            kept = &report_.variables;
            if (failed_ || end.kind == BootEnd::Kind::Stopped) {
                report_.exit_status = 1;
                return;
            }
            // A reboot as the last statement still gets its boot: next_ is at the end but reboot_
            // is set, so one more Machine runs until the firmware waits for a key.
            if (next_ >= script_.statements.size() && !reboot_) {
                return;
            }
            // A boot that returns without using up a statement would repeat forever, so it counts
            // as a failure. The index is valid here: next_ can be at the end only after a reboot
            // statement, and then it has moved past first.
            if (end.kind == BootEnd::Kind::Returned && next_ == first && !options_.input) {
                Fail(script_.statements[next_].line, "FrontMenu returned before this statement could run");
                report_.exit_status = 1;
                return;
            }
            if (options_.input && end.kind == BootEnd::Kind::Interrupted) {
                return;
            }
            reboot_ = false;
        }
    }

private:
    // Must run while the Machine is alive, as it reads the screen from its core.
    void Finish(Machine& machine, const BootEnd& end) {
        report_.boots.push_back(end);
        report_.last_screen = ScreenRows(machine.Core().Screen());
        const bool last = next_ >= script_.statements.size() && !reboot_;
        // ScreenRows trims trailing spaces, so a row of blanks is an empty string and a cleared
        // screen is not printed.
        const bool blank = std::all_of(report_.last_screen.begin(), report_.last_screen.end(),
                                       [](const std::string& row) { return row.empty(); });
        if (!failed_ && !blank && (last || end.kind == BootEnd::Kind::Stopped)) {
            PrintScreen(machine, 0, "end");
        }
        if (options_.debug) {
            // This console belongs to the shared machine(), which the next Machine resets, so its
            // text is printed once per boot.
            const std::string& text = simvm::machine().debug_console().output();
            if (options_.json) {
                out_ << "{\"debug\":" << JsonString(text) << "}\n";
            } else {
                out_ << "--- debug console ---\n"
                     << text << (text.empty() || text.back() == '\n' ? "" : "\n") << "---\n";
            }
        }
        if (failed_) {
            return; // the failure said why the boot ended
        }
        const std::string line = EndLine(end);
        if (options_.json) {
            out_ << "{\"end\":" << JsonString(line) << "}\n";
        } else {
            out_ << line << "\n";
        }
    }

    void PrintScreen(Machine& machine, int line, const char* when) {
        const auto rows = ScreenRows(machine.Core().Screen());
        if (options_.json) {
            out_ << "{\"screen\":{\"line\":" << line << ",\"when\":" << JsonString(when) << ",\"rows\":[";
            for (std::size_t i = 0; i < rows.size(); ++i) {
                out_ << (i == 0 ? "" : ",") << JsonString(rows[i]);
            }
            out_ << "]}}\n";
            return;
        }
        out_ << "--- screen";
        if (line != 0) {
            out_ << " (line " << line << ")";
        } else {
            out_ << " (" << when << ")";
        }
        out_ << " ---\n";
        for (const auto& row : rows) {
            out_ << row << "\n";
        }
        out_ << "---\n";
    }

    // Records the failure but does not throw, since Run also calls it when no firmware is running.
    // Statements that fail inside Idle throw a BootInterrupt themselves afterwards.
    void Fail(int line, const std::string& what) {
        failed_ = true;
        report_.failure = "line " + std::to_string(line) + ": " + what;
        if (options_.json) {
            out_ << "{\"failed\":{\"line\":" << line << ",\"message\":" << JsonString(what) << "}}\n";
        } else {
            out_ << "failed: " << report_.failure << "\n";
        }
    }

    void Press(Machine& machine, std::uint16_t scan, char16_t unicode, unsigned count = 1) {
        PressKey(machine, scan, unicode, count);
    }

    // Looks at one row at a time, so text broken over two rows is not found on the screen. What
    // was written since the last keys counts as well, which catches output that has since been
    // cleared, such as a loader's messages before the menu is drawn again.
    bool Contains(Machine& machine, const std::string& text) {
        for (const auto& row : ScreenRows(machine.Core().Screen())) {
            if (row.find(text) != std::string::npos) {
                return true;
            }
        }
        return Utf8(written_).find(text) != std::string::npos;
    }

    void PrintVariable(Machine& machine, const Statement& statement) {
        // A statement without a GUID means the UEFI global variables, such as BootOrder.
        const EFI_GUID guid = statement.guid.value_or(gEfiGlobalVariableGuid);
        const std::u16string name = Utf16(statement.text);
        const auto* variable = machine.Core().Variables().Find(name, guid);
        const std::string line = variable == nullptr
                                     ? statement.text + " (absent)"
                                     : VariableText(name, guid, variable->attributes, variable->data);
        if (options_.json) {
            out_ << "{\"var\":{\"line\":" << statement.line << ",\"text\":" << JsonString(line)
                 << ",\"variable\":"
                 << (variable == nullptr ? "null"
                                         : VariableJson(name, guid, variable->attributes, variable->data))
                 << "}}\n";
        } else {
            out_ << line << "\n";
        }
    }

    // Called when the firmware waits for a key. It returns once keys are queued, or throws to end
    // the boot.
    void Idle(Machine& machine) {
        // Collected before anything else, so that expect sees the text the firmware wrote since
        // the previous wait.
        written_ += machine.Core().Console().TakeWritten();
        if (options_.input) {
            if (!options_.input(machine)) {
                throw BootInterrupt{"the user ended the session"};
            }
            written_.clear();
            return;
        }
        // The picture after an input statement is taken one wait later, when the firmware has
        // acted on the keys; right after queuing them the screen would still be the old one.
        if (options_.screens_all && last_line_ != 0) {
            PrintScreen(machine, last_line_, "after");
            last_line_ = 0;
        }
        for (;;) {
            if (next_ >= script_.statements.size()) {
                throw BootInterrupt{"the script ended while the firmware waits for a key"};
            }
            // The position moves on before the statement runs, so after a reboot the next boot
            // continues with the following statement instead of rebooting again.
            const Statement& statement = script_.statements[next_++];
            switch (statement.kind) {
            case StatementKind::Screen:
                PrintScreen(machine, statement.line, "screen");
                break;
            case StatementKind::Var:
                PrintVariable(machine, statement);
                break;
            case StatementKind::Expect:
                if (!Contains(machine, statement.text)) {
                    PrintScreen(machine, statement.line, "failed expect");
                    Fail(statement.line, "the screen does not show \"" + statement.text + "\"");
                    throw BootInterrupt{"expect failed"};
                }
                break;
            case StatementKind::Reboot:
                // Set before the throw, because Finish and Run use it to tell a requested reboot
                // from the end of the script.
                reboot_ = true;
                throw BootInterrupt{"reboot"};
            case StatementKind::Key: {
                const auto key = KeyNamed(statement.text);
                Press(machine, key->scan, key->unicode, statement.count);
                break;
            }
            case StatementKind::Type:
                // The whole text is queued in one go, one key for each UTF-16 unit, before the
                // firmware reads any of it.
                for (char16_t c : Utf16(statement.text)) {
                    Press(machine, 0, c);
                }
                break;
            case StatementKind::Select:
                if (!SelectItem(machine, statement.text)) {
                    PrintScreen(machine, statement.line, "failed select");
                    Fail(statement.line, "no selectable line shows \"" + statement.text + "\"");
                    throw BootInterrupt{"select failed"};
                }
                break;
            }
            // Statements that send no keys leave nothing to wait for, so their picture is printed
            // at once; a screen statement has already printed its own.
            if (options_.screens_all && !statement.Input()) {
                if (statement.kind != StatementKind::Screen) {
                    PrintScreen(machine, statement.line, "after");
                }
            }
            if (statement.Input()) {
                // From here on, expect matches only text written after these keys, not leftovers
                // from an earlier step.
                written_.clear();
                last_line_ = statement.line;
                return; // the firmware reads the keys now
            }
        }
    }

    const RunOptions& options_;
    const Script& script_;
    std::ostream& out_;
    RunReport& report_;
    std::size_t next_ = 0;
    bool failed_ = false;
    bool reboot_ = false;
    int last_line_ = 0;
    std::u16string written_;
};

} // namespace

// Highlights the first selectable item that is the text, else the first that contains it, and presses
// Enter; false when there is none.
bool SelectItem(Machine& machine, const std::string& text) {
    const auto view = machine.Hii().Forms().View();
    if (!view) {
        return false;
    }
    const std::u16string wanted = Utf16(text);
    std::optional<std::size_t> highlighted;
    std::optional<std::size_t> exact;
    std::optional<std::size_t> target;
    // Counts selectable items only, as the arrow keys are taken to skip the rest. With the
    // highlight at 0 and the wanted item at 2, two Down keys and Enter are sent.
    std::size_t position = 0;
    for (const auto& item : view->items) {
        if (!item.selectable) {
            continue;
        }
        if (item.highlighted) {
            highlighted = position;
        }
        if (!exact && item.prompt == wanted) {
            exact = position;
        }
        if (!target && item.prompt.find(wanted) != std::u16string::npos) {
            target = position;
        }
        ++position;
    }
    // A full match wins over an earlier partial one: "Boot Manager" picks that item even if "Boot
    // Manager Menu" is listed above it.
    if (exact) {
        target = exact;
    }
    if (!target) {
        return false;
    }
    // If no item is highlighted, the count starts from the first selectable one.
    const std::size_t from = highlighted.value_or(0);
    if (*target > from) {
        PressKey(machine, SCAN_DOWN, 0, static_cast<unsigned>(*target - from));
    } else if (*target < from) {
        PressKey(machine, SCAN_UP, 0, static_cast<unsigned>(from - *target));
    }
    PressKey(machine, 0, u'\r');
    return true;
}

// Only queues the keys; the firmware sees them when the idle hook has returned and it reads its
// input.
void PressKey(Machine& machine, std::uint16_t scan, char16_t unicode, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        machine.Core().Console().TypeKey(ScreenKey{scan, unicode});
    }
}

// The second cell of a wide character is dropped, so a position in the string need not be a screen
// column. Trailing spaces go as well: "ab" padded to 80 columns comes back as two characters.
std::vector<std::string> ScreenRows(const TextScreen& screen) {
    std::vector<std::string> rows;
    for (unsigned row = 0; row < screen.Rows(); ++row) {
        std::u16string text;
        for (unsigned column = 0; column < screen.Columns(); ++column) {
            const char16_t ch = screen.CharAt(column, row);
            if (ch != TextScreen::kWideContinuation) {
                text.push_back(ch);
            }
        }
        while (!text.empty() && text.back() == u' ') {
            text.pop_back();
        }
        rows.push_back(Utf8(text));
    }
    return rows;
}

std::string StatusName(EFI_STATUS status) {
    static const struct {
        EFI_STATUS status;
        const char* name;
    } kNames[] = {
        {EFI_SUCCESS, "EFI_SUCCESS"},
        {EFI_LOAD_ERROR, "EFI_LOAD_ERROR"},
        {EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
        {EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
        {EFI_BAD_BUFFER_SIZE, "EFI_BAD_BUFFER_SIZE"},
        {EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
        {EFI_NOT_READY, "EFI_NOT_READY"},
        {EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
        {EFI_WRITE_PROTECTED, "EFI_WRITE_PROTECTED"},
        {EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
        {EFI_NOT_FOUND, "EFI_NOT_FOUND"},
        {EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
        {EFI_ABORTED, "EFI_ABORTED"},
        {EFI_SECURITY_VIOLATION, "EFI_SECURITY_VIOLATION"},
    };
    for (const auto& name : kNames) {
        if (name.status == status) {
            return name.name;
        }
    }
    // Codes not listed are shown in hex. EFI_TIMEOUT on a 64-bit build gives "0x8000000000000012",
    // 18 characters, which fits the buffer with its terminator.
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(status));
    return text;
}

// The player fills the report through a reference, so it is complete once Run returns.
RunReport RunFrontPage(const RunOptions& options, const Script& script, std::ostream& out) {
    RunReport report;
    ScriptPlayer(options, script, out, report).Run();
    return report;
}

// The machine texts expected first come from the SMBIOS records in AddStandardDevices, and the
// non-block device is the built-in volume, so the script needs a configuration that keeps both.
const char* DefaultScript() {
    return R"(# The main road: the front page with its banner, a language change, the boot manager menu, the loader
# booted from the built-in volume and returning, and Continue. The language goes back to English before
# Continue, so that the script plays again on the store a run of it left.
expect "Front Page"
expect "Simulated Virtual Machine"
expect "2.40 GHz"
expect "2048 MB RAM"
screen
select "Select Language"
select "Français"
expect "Choisir la Langue"
select "Boot Manager"
expect "le Menu d'Option de Botte"
screen
select "UEFI Non-Block Boot Device"
expect "Loader: started"
expect "Loader: returning 0x0"
key esc
var BootOrder
var Boot0000
var PlatformLang
select "Choisir la Langue"
select "English"
expect "Select Language"
select "Continue"
)";
}

} // namespace simvm::frontpage

// vm-sim frontpage: FrontMenu in the simulated machine, played by a script or from the terminal.
#include "vm_sim_command.h"

#include "frontpage/frontpage_runner.h"
#include "frontpage/frontpage_script.h"
#include "frontpage/variable_text.h"
#include "host_file.h"
#include "swtpm.h"

#include "Uefi/UefiSpec.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

namespace {

namespace fp = simvm::frontpage;

// Turns the arguments of `vm-sim frontpage` into run options and plays FrontMenu with them, from a
// parsed script or key by key from the terminal. FrontPage reads and checks the options first,
// then starts swtpm if a TPM is to be present, then parses the script or switches the terminal to
// raw mode, and last hands everything to RunFrontPage, whose report supplies the exit status.
// Input that cannot be used ends the command before the machine runs. In an interactive run the
// input callback joins the two sides: it draws the machine's screen, waits for one key and types
// that key into the machine's console.
const char kUsage[] =
    "usage: vm-sim frontpage [--script FILE | --interactive] [--nv FILE] [--volume DIR]...\n"
    "                        [--disk IMAGE[,removable]]... [--nic MAC[,pxe|http]]... [--build BUILD]\n"
    "                        [--fw-cfg NAME=FILE]... [--tpm crb|fifo|tis|none[,locked]] [--tpm-state DIR]\n"
    "                        [--screens all|last] [--debug] [--json]\n"
    "\n"
    "Starts FrontMenu in the simulated machine: the front page through the form browser on the text screen,\n"
    "the boot manager menu, and boot options enumerated from the machine's volumes, disks and network "
    "cards.\n"
    "Without a script it plays a built-in one that shows the main road.\n"
    "\n"
    "  --script FILE       one statement a line ('#' comments):\n"
    "                        key NAME [N]     up down left right home end enter esc f9 f10 pgup pgdn space "
    "backspace\n"
    "                        type \"TEXT\"      type characters\n"
    "                        select \"TEXT\"    highlight the first selectable line with TEXT and press "
    "Enter\n"
    "                        expect \"TEXT\"    the screen (or console output since the last key) shows "
    "TEXT\n"
    "                        screen           print the screen\n"
    "                        var NAME [GUID]  print a variable (load options decoded)\n"
    "                        reboot           restart the machine, keeping the non-volatile variables\n"
    "  --interactive       draw the screen in colour and read keys from the terminal (Ctrl-C ends)\n"
    "  --nv FILE           the variable store file (kept between runs; made when absent)\n"
    "  --volume DIR        a volume without block I/O serving a host folder\n"
    "  --disk IMAGE        a SATA disk (GPT or MBR, FAT file systems); ',removable' for removable media;\n"
    "                      what the firmware writes to it is written back to IMAGE when the boot ends\n"
    "  --nic MAC           a network card (52:54:00:12:34:56) booting the test loader by PXE or HTTP, with\n"
    "                      the network stack's VLAN configuration (the device manager's VLAN form)\n"
    "  --fw-cfg NAME=FILE  a file of the hypervisor's fw_cfg device, for example the CA list\n"
    "                      etc/mervo/https/cacerts and the cipher list etc/mervo/https/ciphers\n"
    "  --build BUILD       plain-tdx (default), plain, sev or tdx\n"
    "  --tpm KIND          a TPM 2.0 (swtpm, started and stopped here) behind the TCG2 protocol, reached\n"
    "                      through the PTP CRB or FIFO interface or TIS, for the device manager's \"TCG2\n"
    "                      Configuration\" (not in the tdx build); 'none' starts the form without a TPM;\n"
    "                      ',locked' locks the interface selector\n"
    "  --tpm-state DIR     the TPM's state folder (kept between runs; default: a fresh one, removed at "
    "the end)\n"
    "  --screens all|last  print the screen after every statement, or only at 'screen' and the end "
    "(default)\n"
    "  --debug             print the firmware's debug console\n"
    "  --json              one JSON object a line instead of text\n"
    "\n"
    "Without --volume, --disk or --nic the machine has a volume holding the test loader as\n"
    "\\EFI\\BOOT\\BOOTX64.EFI. Each boot ends with 'returned STATUS', 'reset cold|warm', 'stopped MODULE: "
    "TEXT',\n"
    "'reboot' or 'waiting' (the script ended while the firmware waits for a key); statements left after a\n"
    "return or a reset run in the next boot.\n"
    "Exit status: 0 the script ran to its end, 1 an expect or select failed or a module stopped, 2 a bad "
    "script\n"
    "or option.\n";

// Returns the status as well as printing the message, so that a caller can report and leave in a
// single return statement.
int BadInput(const std::string& message) {
    std::fprintf(stderr, "vm-sim frontpage: %s\n", message.c_str());
    return vmsim::kExitBadInput;
}

// The trailing %c converts only if something follows the sixth group, so a count of 6 means that
// nothing does. The length check (6 * 2 digits + 5 colons = 17) turns away shortened groups such
// as 52:54:0:12:34:56, which %2x would accept.
bool ParseMac(const std::string& text, std::array<std::uint8_t, 6>* mac) {
    unsigned bytes[6];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &bytes[0], &bytes[1], &bytes[2], &bytes[3],
                    &bytes[4], &bytes[5], &tail) != 6 ||
        text.size() != 17) {
        return false;
    }
    // Copied only after the checks, so a rejected text leaves *mac as it was.
    for (int i = 0; i < 6; ++i) {
        (*mac)[i] = static_cast<std::uint8_t>(bytes[i]);
    }
    return true;
}

// The terminal in raw mode for the time of an interactive run.
class Terminal {
public:
    // Expects standard input to be a terminal; FrontPage checks that with isatty before it creates
    // the object. The settings are saved before anything changes, because the destructor writes
    // them back.
    Terminal() {
        tcgetattr(STDIN_FILENO, &saved_);
        termios raw = saved_;
        // Without ICANON bytes arrive at once instead of line by line, and without ECHO typed keys
        // do not spoil the drawn screen. Without ISIG Ctrl-C arrives as byte 3, so the run ends by
        // returning and the destructor gets to restore the terminal.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
        // With ICRNL off Enter stays '\r'; with IXON off Ctrl-S and Ctrl-Q arrive as bytes instead
        // of pausing the output.
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        // A read returns as soon as one byte is there, with no timer of its own; the time limits
        // come from poll in Byte.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        tcsetattr(STDIN_FILENO, TCSANOW, &raw);
        std::fputs("\x1b[?25l", stdout);
    }
    ~Terminal() {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        std::fputs("\x1b[0m\x1b[?25h\n", stdout);
        std::fflush(stdout);
    }

    // Builds the whole frame in one string and writes it in one go from the top left corner,
    // painting over the previous frame instead of clearing it first, which would flicker.
    void Draw(const simvm::TextScreen& screen) {
        // The two orders differ by an exchange of the red and blue bits: blue is 1 in UEFI and 4
        // in ANSI, while green (2) and magenta (5) stay the same.
        static const int kAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7}; // UEFI colour order to ANSI
        std::string out = "\x1b[H";
        for (unsigned row = 0; row < screen.Rows(); ++row) {
            // Every row ends with a colour reset, so the remembered attribute starts over too and
            // the first cell sends its colours again.
            int last = -1;
            for (unsigned column = 0; column < screen.Columns(); ++column) {
                const int attribute = screen.AttributeAt(column, row);
                if (attribute != last) {
                    const int foreground = attribute & 0x0F;
                    const int background = (attribute >> 4) & 0x07;
                    // Bit 3 of the foreground selects the bright range from 90. Attribute 0x1F has
                    // foreground 15 and background 1, which gives 90 + 7 = 97 and 40 + 4 = 44:
                    // bright white on blue.
                    out += "\x1b[0;" + std::to_string((foreground & 8 ? 90 : 30) + kAnsi[foreground & 7]) +
                           ";" + std::to_string(40 + kAnsi[background]) + "m";
                    last = attribute;
                }
                const char16_t ch = screen.CharAt(column, row);
                // A wide character has already moved the terminal's cursor over two columns, so
                // its second cell must print nothing or the rest of the row would shift. Control
                // characters become spaces because they could move the cursor.
                if (ch != simvm::TextScreen::kWideContinuation) {
                    out += fp::Utf8(std::u16string(1, ch < 0x20 ? u' ' : ch));
                }
            }
            out += "\x1b[0m\r\n";
        }
        std::fwrite(out.data(), 1, out.size(), stdout);
        std::fflush(stdout);
    }

    // The next key; nothing for Ctrl-C or the end of input.
    std::optional<simvm::ScreenKey> ReadKey() {
        // The first byte is waited for without limit; only the bytes that may follow an Esc have a
        // time limit.
        const int c = Byte(-1);
        if (c < 0 || c == 3) {
            return std::nullopt;
        }
        // The Esc key and the special keys both begin with this byte. A terminal sends '[' or 'O'
        // right behind it for a special key, so silence for 50 ms means the Esc key itself.
        if (c == 0x1B) {
            const int next = Byte(50);
            if (next != '[' && next != 'O') {
                return simvm::ScreenKey{SCAN_ESC, 0};
            }
            std::string sequence;
            // Collects up to the final letter or '~', or until the bytes stop coming. Up, sent as
            // Esc [ A, leaves "A"; F9, sent as Esc [ 2 0 ~, leaves "20~".
            for (int b = Byte(50); b >= 0; b = Byte(50)) {
                sequence.push_back(static_cast<char>(b));
                if ((b >= 'A' && b <= 'Z') || b == '~') {
                    break;
                }
            }
            static const struct {
                const char* sequence;
                std::uint16_t scan;
            } kSequences[] = {{"A", SCAN_UP},       {"B", SCAN_DOWN},       {"C", SCAN_RIGHT},
                              {"D", SCAN_LEFT},     {"H", SCAN_HOME},       {"F", SCAN_END},
                              {"5~", SCAN_PAGE_UP}, {"6~", SCAN_PAGE_DOWN}, {"20~", SCAN_F9},
                              {"21~", SCAN_F10}};
            for (const auto& entry : kSequences) {
                if (sequence == entry.sequence) {
                    return simvm::ScreenKey{entry.scan, 0};
                }
            }
            // A sequence outside the table, such as "3~" for Delete, still yields a key, with both
            // fields zero, because an empty result would end the run.
            return simvm::ScreenKey{0, 0};
        }
        if (c == '\r' || c == '\n') {
            return simvm::ScreenKey{0, u'\r'};
        }
        // Terminals differ in which of these two bytes they send for Backspace, so both give the
        // same key.
        if (c == 0x7F || c == 0x08) {
            return simvm::ScreenKey{0, u'\b'};
        }
        return simvm::ScreenKey{0, static_cast<char16_t>(c)};
    }

private:
    // Returns the byte as 0 to 255, or -1 on a timeout, an error or the end of input. A negative
    // timeout makes poll wait indefinitely.
    static int Byte(int timeout_ms) {
        pollfd fd{STDIN_FILENO, POLLIN, 0};
        if (poll(&fd, 1, timeout_ms) <= 0) {
            return -1;
        }
        unsigned char c;
        return read(STDIN_FILENO, &c, 1) == 1 ? c : -1;
    }

    // The settings found at construction, put back by the destructor.
    termios saved_{};
};

// Options are taken from left to right, and the first bad one ends the command. Checks that
// involve two options wait until after the loop, so that their order on the command line does not
// matter.
int FrontPage(std::span<char* const> arguments) {
    fp::RunOptions options;
    std::string script_file;
    std::string tpm_state;
    bool interactive = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string option = arguments[i];
        // Takes the next argument as the option's value and moves i past it, so that the loop does
        // not read it as an option. With no argument left it returns false and changes neither i
        // nor *out.
        auto value = [&](std::string* out) {
            if (i + 1 >= arguments.size()) {
                return false;
            }
            *out = arguments[++i];
            return true;
        };
        std::string text;
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return vmsim::kExitDone;
        } else if (option == "--script") {
            if (!value(&script_file)) {
                return BadInput("--script needs a file");
            }
        } else if (option == "--interactive") {
            interactive = true;
        } else if (option == "--nv") {
            if (!value(&text)) {
                return BadInput("--nv needs a file");
            }
            // Opens an existing store once just to report a load error before the machine starts;
            // only the path goes into the options. A file that does not exist yet is accepted.
            if (std::filesystem::exists(text)) {
                simvm::dxe::VariableStore store;
                store.Open(text);
                if (!store.LoadError().empty()) {
                    return BadInput("--nv " + text + ": " + store.LoadError());
                }
            }
            options.machine.nv = text;
        } else if (option == "--volume") {
            // With no value left, text is still empty and the message shows ''.
            if (!value(&text) || !std::filesystem::is_directory(text)) {
                return BadInput("--volume needs a folder: '" + text + "' is none");
            }
            options.machine.volumes.push_back(text);
        } else if (option == "--disk") {
            if (!value(&text)) {
                return BadInput("--disk needs an image");
            }
            fp::DiskConfig disk;
            // The text is split at its first comma. Without one, substr(0, npos) takes the whole
            // text as the image.
            const auto comma = text.find(',');
            if (comma != std::string::npos) {
                if (text.substr(comma + 1) != "removable") {
                    return BadInput("--disk " + text + ": the only flag is 'removable'");
                }
                disk.removable = true;
            }
            disk.image = text.substr(0, comma);
            if (!std::filesystem::is_regular_file(disk.image)) {
                return BadInput("--disk: cannot read the image '" + disk.image.string() + "'");
            }
            options.machine.disks.push_back(disk);
        } else if (option == "--nic") {
            if (!value(&text)) {
                return BadInput("--nic needs a MAC address");
            }
            fp::NicConfig nic;
            const auto comma = text.find(',');
            // A card given without a suffix boots by PXE.
            const std::string kind = comma == std::string::npos ? "pxe" : text.substr(comma + 1);
            if (!ParseMac(text.substr(0, comma), &nic.mac) || (kind != "pxe" && kind != "http")) {
                return BadInput("--nic " + text + ": expected MAC[,pxe|http] with MAC as 52:54:00:12:34:56");
            }
            nic.http = kind == "http";
            options.machine.nics.push_back(nic);
        } else if (option == "--fw-cfg") {
            // A missing value and a missing '=' both end up as npos, and position 0 would mean an
            // empty name. The split is at the first '=', so FILE may contain further ones but NAME
            // cannot.
            const auto equals = value(&text) ? text.find('=') : std::string::npos;
            if (equals == std::string::npos || equals == 0) {
                return BadInput("--fw-cfg needs NAME=FILE (for example etc/mervo/https/cacerts=list.esl)");
            }
            const std::filesystem::path file = text.substr(equals + 1);
            if (!std::filesystem::is_regular_file(file)) {
                return BadInput("--fw-cfg: cannot read the file '" + file.string() + "'");
            }
            // The content is read now, so the file must be readable when the command starts;
            // naming the same NAME again replaces the earlier content.
            options.machine.fw_cfg_files[text.substr(0, equals)] = simvm::ReadHostFile(file);
        } else if (option == "--build") {
            if (!value(&text) || fp::BuildNamed(text) == nullptr) {
                return BadInput("--build takes plain-tdx, plain, sev or tdx");
            }
            options.machine.build = text;
        } else if (option == "--tpm") {
            if (!value(&text)) {
                return BadInput("--tpm needs crb, fifo, tis or none");
            }
            fp::TpmConfig tpm;
            const auto comma = text.find(',');
            const std::string kind = text.substr(0, comma);
            if (comma != std::string::npos) {
                if (text.substr(comma + 1) != "locked") {
                    return BadInput("--tpm " + text + ": the only flag is 'locked'");
                }
                tpm.selector_locked = true;
            }
            if (kind == "crb" || kind == "fifo" || kind == "tis") {
                tpm.interface = kind == "crb"    ? fp::TpmConfig::Interface::Crb
                                : kind == "fifo" ? fp::TpmConfig::Interface::Fifo
                                                 : fp::TpmConfig::Interface::Tis;
            } else if (kind == "none") {
                // Not the same as leaving --tpm out: options.machine.tpm is still set below, but
                // no swtpm is started for it.
                tpm.present = false;
            } else {
                return BadInput("--tpm " + text + ": expected crb, fifo, tis or none");
            }
            options.machine.tpm = tpm;
        } else if (option == "--tpm-state") {
            if (!value(&tpm_state)) {
                return BadInput("--tpm-state needs a folder");
            }
        } else if (option == "--screens") {
            if (!value(&text) || (text != "all" && text != "last")) {
                return BadInput("--screens takes all or last");
            }
            options.screens_all = text == "all";
        } else if (option == "--debug") {
            options.debug = true;
        } else if (option == "--json") {
            options.json = true;
        } else {
            return BadInput("unknown option '" + option + "' (see --help)");
        }
    }
    if (interactive && !script_file.empty()) {
        return BadInput("--script and --interactive exclude each other");
    }
    // Checked here because --build may come after --tpm.
    if (options.machine.tpm && fp::TpmSetupFormBuildNamed(options.machine.build) == nullptr) {
        return BadInput("--tpm: the " + options.machine.build + " build has no TCG2 configuration");
    }
    if (!tpm_state.empty() && !options.machine.tpm) {
        return BadInput("--tpm-state needs --tpm");
    }
    // The TPM runs for the whole run, so that its state carries over reboots as a real TPM's does.
    // A fresh state folder goes when the run ends, after swtpm has stopped.
    struct StateRemoval {
        // Stays empty for a folder given with --tpm-state, which must survive the run.
        std::filesystem::path folder;
        ~StateRemoval() {
            if (!folder.empty()) {
                // The error_code form reports a failed removal without throwing, which a
                // destructor must not do.
                std::error_code ignored;
                std::filesystem::remove_all(folder, ignored);
            }
        }
    } state_removal;
    // The order of declaration matters: locals are destroyed in reverse, so the client goes first,
    // then the process, and state_removal deletes the folder last.
    std::unique_ptr<simvm::SwtpmProcess> swtpm;
    std::unique_ptr<simvm::SwtpmClient> swtpm_client;
    std::filesystem::path fresh_state;
    if (options.machine.tpm && options.machine.tpm->present) {
        if (tpm_state.empty()) {
            // The process id keeps the folders of runs going on at the same time apart.
            fresh_state = std::filesystem::temp_directory_path() / ("vm-sim-tpm-" + std::to_string(getpid()));
            tpm_state = fresh_state.string();
            // Set before swtpm starts, so the folder is also removed when the start fails.
            state_removal.folder = fresh_state;
        }
        // fresh_state is empty only when the user named the folder, and only then is the state
        // kept.
        swtpm = std::make_unique<simvm::SwtpmProcess>(tpm_state, /*keep_state=*/fresh_state.empty());
        if (!swtpm->ok()) {
            return BadInput("--tpm: cannot start swtpm: " + swtpm->error());
        }
        swtpm_client = std::make_unique<simvm::SwtpmClient>("127.0.0.1", swtpm->port());
        // The callback holds a plain pointer, so swtpm_client must stay alive until RunFrontPage
        // has returned.
        options.machine.tpm->backend = [client =
                                            swtpm_client.get()](const std::vector<std::uint8_t>& command) {
            return client->Execute(command);
        };
    }
    // Stays empty in an interactive run, where the keys come from options.input.
    fp::Script script;
    if (interactive) {
        if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
            return BadInput("--interactive needs a terminal");
        }
    } else {
        std::string text = fp::DefaultScript();
        std::string name = "built-in script";
        if (!script_file.empty()) {
            std::ifstream in(script_file);
            if (!in) {
                return BadInput("cannot read the script '" + script_file + "'");
            }
            std::stringstream buffer;
            buffer << in.rdbuf();
            text = buffer.str();
            name = script_file;
        }
        // The whole script is parsed before the machine starts, so a mistake in its last line is
        // reported before any statement runs.
        script = fp::ParseScript(text);
        if (script.error) {
            std::fprintf(stderr, "%s:%d: %s\n", name.c_str(), script.error->line,
                         script.error->message.c_str());
            return vmsim::kExitBadInput;
        }
    }
    if (interactive) {
        // Lives until this block is left, so the terminal is restored after the final output
        // below, however the block ends by return or exception handling.
        Terminal terminal;
        std::fputs("\x1b[2J", stdout);
        // Draws before it waits, so the person sees the result of the previous key. Returning
        // false, on Ctrl-C or the end of input, tells the run that no more keys will come.
        options.input = [&](fp::Machine& machine) {
            terminal.Draw(machine.Core().Screen());
            auto key = terminal.ReadKey();
            if (!key) {
                return false;
            }
            machine.Core().Console().TypeKey(*key);
            return true;
        };
        // The run's text output would break up the drawn screen, so it is collected here and,
        // despite the name, printed once the screen has been cleared after the run.
        std::ostringstream ignored;
        const fp::RunReport report = fp::RunFrontPage(options, script, ignored);
        std::printf("\x1b[0m\x1b[2J\x1b[H%s", ignored.str().c_str());
        return report.exit_status;
    }
    const fp::RunReport report = fp::RunFrontPage(options, script, std::cout);
    return report.exit_status;
}

const vmsim::VmSimCommand kFrontPage{
    "frontpage", "FrontMenu: front page, boot manager menu, booting an option", FrontPage};

} // namespace

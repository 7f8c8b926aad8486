// codec-sim: boots the codec firmware image in the simulated video subsystem and runs a host script
// against it, printing every packet the host receives.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "decode_runner.h"
#include "default_script.h"
#include "encode_runner.h"
#include "script.h"
#include "script_runner.h"

namespace {

// Picks one of three roads from the first argument: "decode" and "encode" pass the remaining
// arguments to their own parser and runner, and everything else is read as options of a script
// run. A script run gathers its options first, then loads the script text, parses it as a whole
// and only then hands the statements to RunScript, so a bad option or a syntax error ends the
// program before any statement has run. Normal output goes to stdout and problems to stderr, and
// the status a runner returns becomes the exit status of the process.
constexpr const char* kUsage =
    "usage: codec-sim [--script FILE] [--words] [--hw-log] [--hw-version V] [--fuses V] [--debug-mask M]\n"
    "                 [--trace-port]\n"
    "       codec-sim decode [OPTIONS] FILE   (see codec-sim decode --help)\n"
    "       codec-sim encode [OPTIONS]        (see codec-sim encode --help)\n"
    "\n"
    "Boots the codec firmware from its reset vector in the simulator, plays the host through the shared\n"
    "queues and prints one line per packet the host receives, in arrival order: 'msg' for the message\n"
    "queue, 'dbg' for the debug queue. Without --script a built-in script shows the main road.\n"
    "\n"
    "  --script FILE    host script to run ('-' reads standard input)\n"
    "  --words          print each packet as its 32-bit words, and nothing else but 'halted' and the\n"
    "                   failure reason when the firmware stops\n"
    "  --hw-log         after the script, one line per engine run of either core\n"
    "                   ('hw coreC UNIT start=NS done=NS|hang|watchdog value=0xV'), then each violation of\n"
    "                   the hardware interface the engine models noticed ('violation coreC at NS: ...')\n"
    "  --hw-version V   hardware version word of the power and reset block\n"
    "  --fuses V        fuse word of the power and reset block\n"
    "  --debug-mask M   debug level mask, set once system initialisation succeeded\n"
    "  --trace-port     thread tracing on at start-up and the debug lines sent to the hardware trace\n"
    "                   port as well (every level unless --debug-mask says otherwise); each trace\n"
    "                   record is printed as 'trc TYPE ID 0xTASK \"text\"' in arrival order\n"
    "  --help           this text\n"
    "\n"
    "Script: one statement per line, '#' starts a comment, numbers decimal or 0x-hex.\n"
    "  send W0 W1 ...   write one command packet (W0 is its size in bytes, written as given), ring the\n"
    "                   doorbell and run until the firmware is idle\n"
    "  queue W0 W1 ...  write a command packet without ringing or running\n"
    "  doorbell         ring the doorbell\n"
    "  run              run until the firmware is idle\n"
    "  reg ADDR VALUE   set a register of the subsystem (window, version, fuses, ...)\n"
    "  boot             release the processor and run until idle (implicit before the first send,\n"
    "                   queue, doorbell or run); the queues are laid out (queues ready, doorbell) with\n"
    "                   the first command written\n"
    "  host stop-reading | host read   stop or resume draining the message and debug queues\n"
    "  collapse         power-collapse the core after a power-collapse preparation and release it again\n"
    "\n"
    "Exit status: 0 the script ran to its end, 1 the firmware halted, 2 bad script or option.\n";

// Returns the exit status the usage text gives for a bad option, so a caller can print and leave
// in one return statement. The text is used only during the call, which lets callers pass c_str()
// of a temporary string.
int Usage(const char* problem) {
    std::fprintf(stderr, "codec-sim: %s\n(see codec-sim --help)\n", problem);
    return 2;
}

// Fails only when the file cannot be opened, and then leaves text as it was. An empty file
// succeeds with an empty text.
bool ReadFile(const std::string& path, std::string& text) {
    if (path == "-") {
        std::ostringstream in;
        in << std::cin.rdbuf();
        text = in.str();
        return true;
    }
    // Binary mode hands the bytes over unchanged, so on platforms that translate line ends a CR
    // before the LF stays in the text.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream in;
    in << file.rdbuf();
    text = in.str();
    return true;
}

} // namespace

static int DecodeMain(int argc, char** argv) {
    codecsimtool::DecodeOptions options;
    bool help = false;
    // The test is whether a status is present, not what its value is: an empty optional means go
    // on, and a present one ends the run with that value.
    if (const auto bad = codecsimtool::ParseDecodeArguments(argc, argv, options, help, stderr)) {
        return static_cast<int>(*bad);
    }
    if (help) {
        std::fputs(codecsimtool::kDecodeUsage, stdout);
        return 0;
    }
    const codecsimtool::DecodeStatus status = codecsimtool::RunDecodeFile(options, stdout, stderr);
    std::fflush(stdout);
    return static_cast<int>(status);
}

static int EncodeMain(int argc, char** argv) {
    codecsimtool::EncodeOptions options;
    bool help = false;
    // The parser has already written the problem to stderr, so only the status is passed on. This
    // comes before the help check, so a reported problem wins over --help.
    if (const auto bad = codecsimtool::ParseEncodeArguments(argc, argv, options, help, stderr)) {
        return static_cast<int>(*bad);
    }
    if (help) {
        std::fputs(codecsimtool::kEncodeUsage, stdout);
        return 0;
    }
    const codecsimtool::EncodeStatus status = codecsimtool::RunEncodeFiles(options, stdout, stderr);
    std::fflush(stdout);
    // The enum values are the exit statuses themselves, so renumbering EncodeStatus changes what
    // calling scripts see: Halted leaves with 1, BadInput with 2, Unfinished with 3.
    return static_cast<int>(status);
}

int main(int argc, char** argv) {
    // The mode word counts only as the first argument; after an option it ends as an unknown
    // option. The parsers get neither program name nor mode word: for "codec-sim decode --help"
    // argc is 3, and the parser sees a count of 1 with "--help" at index 0.
    if (argc > 1 && std::strcmp(argv[1], "decode") == 0) {
        return DecodeMain(argc - 2, argv + 2);
    }
    if (argc > 1 && std::strcmp(argv[1], "encode") == 0) {
        return EncodeMain(argc - 2, argv + 2);
    }
    codecsimtool::RunOptions options;
    std::string scriptPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i onto it, so the loop's own
        // step then passes it. With "--script a.txt --words", i goes from 1 to 2 here and the loop
        // continues at 3. At the end of the list it returns null and leaves i alone.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                return nullptr;
            }
            (void)name;
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--words") {
            options.words = true;
        } else if (arg == "--hw-log") {
            options.hwLog = true;
        } else if (arg == "--trace-port") {
            options.tracePort = true;
        } else if (arg == "--script") {
            const char* path = value("--script");
            if (path == nullptr) {
                return Usage("--script needs a file");
            }
            scriptPath = path;
        } else if (arg == "--hw-version" || arg == "--fuses" || arg == "--debug-mask") {
            const char* text = value(arg.c_str());
            // A missing value and an unreadable number both end as an empty optional and share one
            // message. The choice below falls through to debugMask, so an option added to this
            // branch's condition needs its own arm there too.
            const auto number = text != nullptr ? codecsimtool::ParseNumber(text) : std::nullopt;
            if (!number) {
                return Usage((arg + " needs a number (decimal or 0x-hex)").c_str());
            }
            (arg == "--hw-version" ? options.hwVersion
             : arg == "--fuses"    ? options.fuses
                                   : options.debugMask) = *number;
        } else {
            return Usage(("unknown option '" + arg + "'").c_str());
        }
    }

    std::string text = codecsimtool::kDefaultScript;
    std::string name = "built-in script";
    // An empty path stands for "no --script given" and keeps the built-in text. The name is kept
    // in step with the text because the error lines below begin with it.
    if (!scriptPath.empty()) {
        if (!ReadFile(scriptPath, text)) {
            std::fprintf(stderr, "codec-sim: %s: cannot read the script\n", scriptPath.c_str());
            return 2;
        }
        name = scriptPath == "-" ? "<stdin>" : scriptPath;
    }
    const codecsimtool::ParseResult parsed = codecsimtool::ParseScript(text);
    // Errors are printed as name:line: message, for example "<stdin>:3: ..." for a script read
    // from standard input.
    if (parsed.error) {
        std::fprintf(stderr, "%s:%d: %s\n", name.c_str(), parsed.error->line, parsed.error->message.c_str());
        return 2;
    }
    const codecsimtool::RunStatus status =
        codecsimtool::RunScript(parsed.statements, options, name, stdout, stderr);
    std::fflush(stdout);
    return static_cast<int>(status);
}

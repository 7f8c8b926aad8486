// vm-sim smm: SecureModeCores on simulated processors, driven by a script.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "parallel_flash.h"
#include "smm/smm_script.h"
#include "vm_sim_command.h"

namespace {

// The caller picks the stream and the exit status: --help prints to stdout and ends with
// kExitDone, an unknown option prints to stderr and ends with kExitBadInput. The text repeats
// facts that Smm holds in code, such as the range 1 to 8, the default of 4 and the guest names, so
// a change to the option parsing needs the same change here.
void Usage(std::FILE* out) {
    std::fputs(
        "usage: vm-sim smm [--cpus N] [--sync step|relaxed] [--guest plain|sev-es|sev-snp|tdx] [--script "
        "FILE]\n"
        "               [--flash FILE] [--raw]\n"
        "\n"
        "Boots the machine, loads SecureModeCores into the SMM core and runs a script, one statement a line\n"
        "(# starts a comment; numbers decimal or 0x-hex):\n"
        "  smi V          a software SMI (the boot processor writes V to port 0xB2)\n"
        "  hold CPU       the AP stops before it enters SMM;  release CPU  lets it go on\n"
        "  miss CPU       SMIs never reach the AP\n"
        "  ready-to-lock  SMM locks down inside the next SMI\n"
        "  s3             an S3 resume through the driver's resume entry point\n"
        "  touch ADDR     an SMI handler reads the byte at ADDR\n"
        "  hotplug add APICID       a processor is plugged in, then the hot-plug SMI (0xB2 value 4)\n"
        "  hotplug remove SELECTOR  its removal is handed to the firmware, then the hot-plug SMI\n"
        "  ftw write LBA OFFSET HEX a fault-tolerant write of the bytes HEX to the flash\n"
        "  power-cut N              the power goes at the N-th flash program or erase from here on\n"
        "  restart                  the machine and its SMM drivers start again over the same flash\n"
        "  lockbox save|restore GUID ADDR LEN   a lock-box save or restore through SMM communication\n"
        "  mor NAME VALUE           MemoryOverwriteRequestControl[Lock] set to the byte VALUE\n"
        "--flash FILE keeps the flash's variable volume in FILE (made erased when missing); without it a\n"
        "scratch file serves the run. Without --script the built-in script runs: a fault-tolerant write,\n"
        "one cut short by a power cut and the restart that finishes it, an SMI, an SMI with a late AP, a\n"
        "hot-added processor, ready-to-lock and a forbidden access. Prints the firmware's debug and COM1 "
        "lines per processor and "
        "a line per SMI;\n"
        "--raw prints the access trace instead. --cpus 1 to 8 (default 4).\n"
        "Exit status: 0 the script ran to its end, 1 a processor stopped, 2 a bad script or option.\n",
        out);
}

// Options are read from left to right into local settings, then the script is loaded and parsed in
// full, and the machine runs last. A bad option or a bad statement therefore returns kExitBadInput
// before RunSmmScript is called. When an option is repeated, the later value replaces the earlier
// one.
int Smm(std::span<char* const> arguments) {
    // The COM1 dump of an exception shows host addresses (the module's code, its host stacks).
    vmsim::RunWithFixedAddresses("smm", arguments);
    simvm::smm::SmmMachineOptions options = simvm::smm::SmmMachineOptions::WithCpus(4);
    std::string script_path;
    std::string flash_path;
    bool raw = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string arg = arguments[i];
        // Takes the argument after the current option and moves i onto it, so the loop's own ++i
        // then steps past it: with "--cpus 2 --raw", i goes from 0 to 1 here and to 2 in the loop.
        // At the end of the list it prints the message and returns an empty string, which each
        // caller must turn into a bad-input exit.
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= arguments.size()) {
                std::fprintf(stderr, "vm-sim smm: %s needs a value\n", what);
                return {};
            }
            return arguments[++i];
        };
        if (arg == "--help" || arg == "-h") {
            Usage(stdout);
            return vmsim::kExitDone;
        } else if (arg == "--raw") {
            raw = true;
        } else if (arg == "--cpus") {
            const std::string v = value("--cpus");
            char* end = nullptr;
            const long cpus = std::strtol(v.c_str(), &end, 10);
            // The end pointer catches trailing text, so "4x" stops at the x and is refused. A
            // number too large for long comes back from strtol as LONG_MAX and fails the upper
            // bound, and the range check also makes the cast to unsigned below lossless.
            if (v.empty() || *end != '\0' || cpus < 1 || cpus > 8) {
                std::fprintf(stderr, "vm-sim smm: --cpus takes 1 to 8, not '%s'\n", v.c_str());
                return vmsim::kExitBadInput;
            }
            options.Cpus = static_cast<unsigned>(cpus);
        } else if (arg == "--sync") {
            const std::string v = value("--sync");
            if (v != "step" && v != "relaxed") {
                std::fprintf(stderr, "vm-sim smm: --sync takes step or relaxed, not '%s'\n", v.c_str());
                return vmsim::kExitBadInput;
            }
            // The comparison binds before the assignment, so "relaxed" stores true and "step"
            // stores false; a later "--sync step" thus undoes an earlier "--sync relaxed".
            options.RelaxedSync = v == "relaxed";
        } else if (arg == "--guest") {
            const std::string v = value("--guest");
            if (v == "plain") {
                options.Guest = simvm::smm::SmmGuest::Plain;
            } else if (v == "sev-es") {
                options.Guest = simvm::smm::SmmGuest::SevEs;
            } else if (v == "sev-snp") {
                options.Guest = simvm::smm::SmmGuest::SevSnp;
            } else if (v == "tdx") {
                options.Guest = simvm::smm::SmmGuest::Tdx;
            } else {
                std::fprintf(stderr, "vm-sim smm: --guest takes plain, sev-es, sev-snp or tdx, not '%s'\n",
                             v.c_str());
                return vmsim::kExitBadInput;
            }
        } else if (arg == "--script") {
            script_path = value("--script");
            // No message is printed here because value() has already reported the missing
            // argument.
            if (script_path.empty()) {
                return vmsim::kExitBadInput;
            }
        } else if (arg == "--flash") {
            flash_path = value("--flash");
            if (flash_path.empty()) {
                return vmsim::kExitBadInput;
            }
            // check_file hands back a description of the problem, and an empty one means the file
            // can serve. Asking during option parsing stops the command before the script is read
            // or a machine is built.
            if (const std::string problem = simvm::ParallelFlash::check_file(flash_path); !problem.empty()) {
                std::fprintf(stderr, "vm-sim smm: %s: %s\n", flash_path.c_str(), problem.c_str());
                return vmsim::kExitBadInput;
            }
        } else {
            std::fprintf(stderr, "vm-sim smm: unknown option '%s'\n", arg.c_str());
            Usage(stderr);
            return vmsim::kExitBadInput;
        }
    }
    std::string text = simvm::smm::kDefaultSmmScript;
    // The name is used only as the prefix of a parse error, so a fault on the third line of a file
    // reads "FILE:3: message".
    std::string name = "<built-in script>";
    if (!script_path.empty()) {
        std::ifstream file(script_path);
        if (!file) {
            std::fprintf(stderr, "vm-sim smm: cannot read %s\n", script_path.c_str());
            return vmsim::kExitBadInput;
        }
        std::stringstream content;
        // An empty file inserts no characters, which sets the fail bit of content, but str() still
        // returns an empty string and the parser receives an empty script.
        content << file.rdbuf();
        text = content.str();
        name = script_path;
    }
    std::vector<simvm::smm::ScriptStatement> statements;
    simvm::smm::ScriptError error;
    // Parsing waits until the option loop is done because it needs the final processor count:
    // "--script FILE --cpus 2" is checked against 2 processors, just as with the options the other
    // way round.
    if (!simvm::smm::ParseSmmScript(text, options.Cpus, statements, error)) {
        std::fprintf(stderr, "%s:%u: %s\n", name.c_str(), error.Line, error.Message.c_str());
        return vmsim::kExitBadInput;
    }
    // The runner's return value becomes the exit status as it is. An empty flash_path stands for a
    // run without --flash.
    return simvm::smm::RunSmmScript(options, statements, raw, stdout, flash_path);
}

const vmsim::VmSimCommand kSmm("smm", "SecureModeCores on simulated processors, driven by a script", Smm);

} // namespace

// vm-sim: runs the virtual machine's firmware in its simulator, one road per subcommand.
#include <cstdio>
#include <span>
#include <string_view>

#include "vm_sim_command.h"

namespace {

// The stream is a parameter because the same text serves two cases: help that was asked for goes
// to standard output with status 0, while an unknown command sends it to standard error with
// status 2.
void PrintOverview(std::FILE* out) {
    std::fputs("usage: vm-sim COMMAND [OPTIONS]\n"
               "\n"
               "Runs the virtual machine's firmware on the simulated machine. Commands:\n",
               out);
    for (const vmsim::VmSimCommand* command : vmsim::RegisteredCommands()) {
        // Name and summary are printed with explicit lengths, so neither has to end in a zero
        // byte. A name longer than ten characters is not cut; it only pushes its summary to the
        // right.
        std::fprintf(out, "  %-10.*s %.*s\n", static_cast<int>(command->name.size()), command->name.data(),
                     static_cast<int>(command->summary.size()), command->summary.data());
    }
    std::fputs("\n'vm-sim COMMAND --help' describes a command. Exit status: 0 done, 1 the firmware stopped,\n"
               "2 bad input or option.\n",
               out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        PrintOverview(stdout);
        return vmsim::kExitDone;
    }
    const std::string_view name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        PrintOverview(stdout);
        return vmsim::kExitDone;
    }
    for (const vmsim::VmSimCommand* command : vmsim::RegisteredCommands()) {
        if (command->name == name) {
            // The body sees only what follows the command name. argc is at least 2 here, so the
            // length cannot go negative, and a bare 'vm-sim nv' passes an empty span.
            return command->body(std::span<char* const>(argv + 2, static_cast<size_t>(argc - 2)));
        }
    }
    std::fprintf(stderr, "vm-sim: unknown command '%s'\n", argv[1]);
    PrintOverview(stderr);
    return vmsim::kExitBadInput;
}

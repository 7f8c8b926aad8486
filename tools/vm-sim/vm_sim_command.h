// The subcommands of vm-sim. Each road registers itself from its own *_command.cpp with a static
// VmSimCommand, so that adding a road touches no other file.
#pragma once

#include <span>
#include <string_view>

namespace vmsim {

// Exit statuses every subcommand uses: the road ran to its end, the firmware stopped, the input was bad.
enum ExitStatus : int { kExitDone = 0, kExitFirmwareStopped = 1, kExitBadInput = 2 };

// A subcommand: its name, one line for the overview, and its body, which gets the arguments after the name.
struct VmSimCommand {
    using Body = int (*)(std::span<char* const> arguments);
    VmSimCommand(std::string_view name, std::string_view summary, Body body);
    std::string_view name;
    std::string_view summary;
    Body body;
};

// Every registered subcommand, sorted by name.
std::span<const VmSimCommand* const> RegisteredCommands();

// The system's modules are shared objects of this process and the firmware prints addresses inside them
// (and of its host stacks); so that a run prints the same every time, a subcommand runs itself again
// without address randomisation: `vm-sim <command> <arguments>` is executed afresh with it off. Returns
// only when that is not needed (it is off already) or not possible, and the run then goes on as it is.
void RunWithFixedAddresses(const char* command, std::span<char* const> arguments);

} // namespace vmsim

/*
 * Keeps the list of subcommands and restarts a run without address randomisation. Each
 * VmSimCommand adds its own address to one shared list, sorted by name, so the objects must
 * outlive its use. RegisteredCommands returns a view of that list, which a later registration may
 * invalidate.
 */
#include "vm_sim_command.h"

#include <sys/personality.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace vmsim {

namespace {

std::vector<const VmSimCommand*>& Registry() {
    // Created on first use, so it is ready for static constructors in other source files, whatever
    // their order.
    static std::vector<const VmSimCommand*> commands;
    return commands;
}

} // namespace

VmSimCommand::VmSimCommand(std::string_view commandName, std::string_view commandSummary, Body commandBody)
    : name(commandName), summary(commandSummary), body(commandBody) {
    auto& commands = Registry();
    commands.push_back(this);
    std::sort(commands.begin(), commands.end(),
              [](const VmSimCommand* a, const VmSimCommand* b) { return a->name < b->name; });
}

std::span<const VmSimCommand* const> RegisteredCommands() {
    return Registry();
}

void RunWithFixedAddresses(const char* command, std::span<char* const> arguments) {
    const int persona = personality(0xFFFFFFFF);
    // The flag survives execv, so the restarted process returns here instead of restarting
    // forever.
    if (persona == -1 || (persona & ADDR_NO_RANDOMIZE) != 0 ||
        personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE) == -1) {
        return;
    }
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(command)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
}

} // namespace vmsim

#include "vm_sim_command.h"

#include <algorithm>
#include <vector>

namespace vmsim {

namespace {

std::vector<const VmSimCommand*>& Registry() {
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

} // namespace vmsim

// vm-sim nv: the variables of a store file, listed or exported for the system's variable tools.
#include "vm_sim_command.h"

#include "dxe/variable_store.h"
#include "frontpage/frontpage_runner.h"
#include "frontpage/nv_export.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char kUsage[] =
    "usage: vm-sim nv [--nv FILE] [--json] [list]\n"
    "       vm-sim nv [--nv FILE] export DIR\n"
    "\n"
    "list    prints every variable of the store file: name-GUID, attributes, value (load options and orders\n"
    "        decoded); with --json one JSON object a line (name, guid, attributes, size, value, data)\n"
    "export  writes the variables in the kernel's legacy sysfs layout (a <Name>-<guid> folder each with\n"
    "        raw_var, data, attributes, size and guid; new_var and del_var beside them), which efibootmgr\n"
    "        and libefivar read when DIR is mounted over /sys/firmware/efi/vars; variables of more than "
    "1024\n"
    "        data bytes do not fit the layout and are left out (named on the error output)\n"
    "Without --nv the store is the one the built-in 'vm-sim frontpage' run leaves: the main road's boot\n"
    "options, order and language.\n"
    "Exit status: 0 done, 1 the built-in run stopped, 2 a bad option or a damaged store file (the error\n"
    "names the file and the byte).\n";

// Returns the exit status as well as printing, so a caller can report and leave in one return
// statement.
int BadInput(const std::string& message) {
    std::fprintf(stderr, "vm-sim nv: %s\n", message.c_str());
    return vmsim::kExitBadInput;
}

// The non-volatile variables the built-in front-page run leaves, in `store` (kept in memory); false, with
// the run's end on the error output, when the run did not end as it should.
bool BuiltInStore(simvm::dxe::VariableStore* store) {
    namespace fp = simvm::frontpage;
    // The run writes its console text into this buffer instead of standard output, where it would
    // mix with the listing or the JSON lines. It is shown only when the run fails.
    std::ostringstream output;
    const fp::RunReport report =
        fp::RunFrontPage(fp::RunOptions{}, fp::ParseScript(fp::DefaultScript()), output);
    if (report.exit_status != vmsim::kExitDone) {
        std::fprintf(stderr, "vm-sim nv: the built-in front-page run failed:\n%s", output.str().c_str());
        return false;
    }
    for (const auto& [key, variable] : report.variables) {
        // The map key is a pair of variable name and GUID bytes. Copying the bytes into a real
        // EFI_GUID avoids reading them through a cast pointer, and needs key.second to hold at
        // least sizeof guid bytes.
        EFI_GUID guid;
        std::memcpy(&guid, key.second.data(), sizeof guid);
        store->Set(key.first.c_str(), &guid, variable.attributes, variable.data.size(), variable.data.data());
    }
    return true;
}

// Parses the whole command line before it opens or builds a store, so a bad option costs no
// simulator run. Arguments are handled from left to right: --help wins over a mistake that comes
// after it, but not over one that comes before.
int Nv(std::span<char* const> arguments) {
    std::string store_file;
    bool json = false;
    std::vector<std::string> words;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return vmsim::kExitDone;
        }
        if (argument == "--nv") {
            if (i + 1 >= arguments.size()) {
                return BadInput("--nv needs a file");
            }
            // The increment consumes the file name, so the loop does not see it as a word, even if
            // it starts with a dash. A repeated --nv replaces the earlier file.
            store_file = arguments[++i];
        } else if (argument == "--json") {
            json = true;
        } else if (!argument.empty() && argument[0] == '-') {
            return BadInput("unknown option '" + argument + "' (see --help)");
        } else {
            // An empty argument also lands here, because the option test needs a first character.
            // It then matches neither form below and is refused.
            words.push_back(argument);
        }
    }
    // No word at all means list. 'export' without a directory is a single word other than 'list',
    // so it fits neither form and ends with status 2.
    const bool list = words.empty() || (words.size() == 1 && words[0] == "list");
    const bool exporting = words.size() == 2 && words[0] == "export";
    if (!list && !exporting) {
        return BadInput("expected 'list' or 'export DIR' (see --help)");
    }
    if (exporting && json) {
        return BadInput("--json is a form of 'list'");
    }
    simvm::dxe::VariableStore store;
    // An empty name stands for no --nv. Only this path can end with status 1, since it is the only
    // one that runs firmware; trouble with a given file is status 2.
    if (store_file.empty()) {
        if (!BuiltInStore(&store)) {
            return vmsim::kExitFirmwareStopped;
        }
    } else {
        // Tested before Open, so a missing path or a directory gets its own message and does not
        // reach the store.
        if (!std::filesystem::is_regular_file(store_file)) {
            return BadInput("cannot read the store file '" + store_file + "'");
        }
        store.Open(store_file);
        // An empty LoadError means the file was loaded. Otherwise its text is printed behind the
        // file name, and nothing is listed or exported from the store.
        if (!store.LoadError().empty()) {
            return BadInput(store_file + ": " + store.LoadError());
        }
    }
    if (list) {
        simvm::frontpage::ListVariables(store, json, std::cout);
        return vmsim::kExitDone;
    }
    std::string skipped;
    std::string error;
    if (!simvm::frontpage::ExportVariables(store, words[1], &skipped, &error)) {
        return BadInput(error);
    }
    // Variables left out for their size are a notice and not a failure: the export of the others
    // stands and the status stays 0. A failed export has already returned with its own message in
    // error.
    if (!skipped.empty()) {
        std::fprintf(stderr, "vm-sim nv: more than 1024 data bytes, not exported: %s\n", skipped.c_str());
    }
    return vmsim::kExitDone;
}

// The three values are what main works with: the name it matches, the summary it prints and the
// function it calls with the remaining arguments.
const vmsim::VmSimCommand kNv{"nv", "the variables of a store file: list, or export for efibootmgr", Nv};

} // namespace

// What the FrontMenu suites share: a machine driven step by step (each step runs when the firmware waits
// for a key), scripts run through the runner, and the variables a run leaves.
#pragma once

#include "frontpage/frontpage_machine.h"
#include "frontpage/frontpage_runner.h"
#include "frontpage/frontpage_script.h"
#include "frontpage/variable_text.h"
#include "tool_images.h"

#include "Library/UefiLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <sstream>
#include <unistd.h>

namespace vm_suite {

namespace fp = simvm::frontpage;
using fp::Machine;
using fp::MachineConfig;

// A script run: its report and what it printed.
struct ScriptRun {
    fp::RunReport report;
    std::string output;
};

inline ScriptRun RunScript(const MachineConfig& config, const std::string& text) {
    fp::Script script = fp::ParseScript(text);
    EXPECT_FALSE(script.error) << (script.error ? script.error->message : "");
    fp::RunOptions options;
    options.machine = config;
    std::ostringstream out;
    ScriptRun run{fp::RunFrontPage(options, script, out), ""};
    run.output = out.str();
    return run;
}

// A variable a run left, or nothing.
inline std::optional<std::vector<std::uint8_t>> VariableOf(const fp::RunReport& report,
                                                           const std::u16string& name,
                                                           const EFI_GUID& guid = gEfiGlobalVariableGuid) {
    std::array<std::uint8_t, 16> key{};
    std::memcpy(key.data(), &guid, 16);
    auto found = report.variables.find({name, key});
    if (found == report.variables.end()) {
        return std::nullopt;
    }
    return found->second.data;
}

// A store file of this test in the image cache, removed first.
inline std::filesystem::path FreshStore(const std::string& name) {
    const auto file = simvm::devices::testing::ImageCache() / (name + "-" + std::to_string(getpid()) + ".nv");
    std::filesystem::remove(file);
    return file;
}

// efibootmgr over the export of a store file, in a private mount namespace with a tmpfs on /sys/firmware.
inline std::string Efibootmgr(const std::filesystem::path& store, const std::string& arguments) {
    namespace images = simvm::devices::testing;
    const auto folder = images::ImageCache() / ("export-" + std::to_string(getpid()));
    std::filesystem::remove_all(folder);
    const std::string exported =
        images::CommandOutput(std::string("'") + VM_SIM_BINARY + "' nv --nv '" + store.string() +
                              "' export '" + folder.string() + "' 2>&1");
    EXPECT_EQ(exported, "");
    const std::string output = images::CommandOutput(
        "unshare -m sh -c 'mount -t tmpfs none /sys/firmware && mkdir -p /sys/firmware/efi/vars && "
        "cp -r \"" +
        folder.string() + "\"/* /sys/firmware/efi/vars/ && efibootmgr " + arguments + "' 2>&1");
    std::filesystem::remove_all(folder);
    return output;
}

inline bool PrivateMountsWork() {
    return std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// One boot driven by steps: each runs when the firmware waits for a key and types what it wants read next.
// The boot ends when FrontMenu returns or resets, or when the steps run out (the boot is then interrupted).
class Drive {
public:
    explicit Drive(MachineConfig config) : config_(std::move(config)) {}

    Drive& Then(std::function<void(Machine&)> step) {
        steps_.push_back(std::move(step));
        return *this;
    }
    Drive& Select(const std::string& text) {
        return Then([text](Machine& machine) {
            ASSERT_TRUE(fp::SelectItem(machine, text)) << text << "\n" << Screen(machine);
        });
    }
    Drive& Key(std::uint16_t scan, char16_t unicode = 0, unsigned count = 1) {
        return Then([=](Machine& machine) { fp::PressKey(machine, scan, unicode, count); });
    }
    // Runs the boot; `after` looks at the machine before it goes.
    fp::BootEnd Run(const std::function<void(Machine&)>& after = {},
                    const std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>,
                                   simvm::dxe::VariableStore::Variable>* variables = nullptr) {
        Machine machine(config_, variables);
        const fp::BootEnd end = machine.Run([&] {
            written_ += machine.Core().Console().TakeWritten();
            if (steps_.empty()) {
                throw fp::BootInterrupt{"the steps ran out"};
            }
            auto step = std::move(steps_.front());
            steps_.pop_front();
            step(machine);
        });
        written_ += machine.Core().Console().TakeWritten();
        if (after) {
            after(machine);
        }
        variables_ = machine.NonVolatileVariables();
        EXPECT_TRUE(steps_.empty()) << steps_.size() << " steps left";
        return end;
    }
    // Everything the firmware wrote to the console during the boot.
    const std::u16string& Written() const { return written_; }
    const auto& Variables() const { return variables_; }

    static std::string Screen(Machine& machine) {
        std::string out;
        for (const auto& row : fp::ScreenRows(machine.Core().Screen())) {
            out += row + "\n";
        }
        return out;
    }
    static bool Shows(Machine& machine, const std::string& text) {
        return Screen(machine).find(text) != std::string::npos;
    }

private:
    MachineConfig config_;
    std::deque<std::function<void(Machine&)>> steps_;
    std::u16string written_;
    std::map<std::pair<std::u16string, std::array<std::uint8_t, 16>>, simvm::dxe::VariableStore::Variable>
        variables_;
};

} // namespace vm_suite

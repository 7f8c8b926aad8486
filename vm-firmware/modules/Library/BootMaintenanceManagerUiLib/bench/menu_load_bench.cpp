// The boot maintenance manager loading its boot option menu from 100 stored options (BmmBootMenuLoad:
// "BootOrder", the validated records paired by number, a copy and the path text of each) against libefiboot
// checking and reading the same 100 variables. Compare the two as a ratio of their times.
#include "../../UefiBootManagerLib/tests/library_in_process.h"

#include "../BmmMenu.h"

#include "Library/UefiLib.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <efiboot.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace {

// Times two readers over the same generated load options. HundredOptions builds the records once
// per benchmark, outside the timed loop. The first benchmark seeds them into the variable store of
// an in-process library and loads the menu from there, while the second parses the bytes directly
// in memory. Both report microseconds for one pass over all options.
constexpr unsigned kOptions = 100;

// 100 options on files of a host-folder volume, as a machine with many loaders has them.
std::vector<std::vector<std::uint8_t>> HundredOptions() {
    std::vector<std::vector<std::uint8_t>> options;
    for (unsigned i = 0; i < kOptions; ++i) {
        const std::string file = "\\EFI\\App" + std::to_string(i) + ".efi";
        std::vector<std::uint8_t> path = {0x01, 0x04, 20, 0};
        for (int b = 0; b < 16; ++b) {
            path.push_back(static_cast<std::uint8_t>(0x5C + b));
        }
        const std::size_t node = path.size();
        // The length bytes of this file path node are left zero and its start is remembered,
        // because the length depends on the file name.
        path.insert(path.end(), {0x04, 0x04, 0, 0});
        for (char ch : file) {
            path.push_back(static_cast<std::uint8_t>(ch));
            path.push_back(0);
        }
        path.insert(path.end(), {0, 0});
        // App0.efi with its folder has 13 characters, so the node takes 4 + 26 + 2 = 32 bytes. The
        // longest name adds one character, so the low length byte is enough.
        path[node + 2] = static_cast<std::uint8_t>(path.size() - node);
        path.insert(path.end(), {0x7F, 0xFF, 4, 0});
        const std::string description = "Application " + std::to_string(i);
        std::vector<std::uint8_t> option(512);
        // The buffer is cut to the size libefiboot returns. Left at 512, the unused zero bytes
        // would count as optional data of the option.
        option.resize(static_cast<std::size_t>(efi_loadopt_create(
            option.data(), 512, 1, reinterpret_cast<efidp>(path.data()), static_cast<ssize_t>(path.size()),
            reinterpret_cast<unsigned char*>(const_cast<char*>(description.c_str())), nullptr, 0)));
        options.push_back(std::move(option));
    }
    return options;
}

void BM_BmmBootMenuLoadHundred(benchmark::State& state) {
    bm_in_process::Library library;
    const auto options = HundredOptions();
    std::vector<UINT16> order;
    for (unsigned i = 0; i < kOptions; ++i) {
        // Seeding happens before the timed loop. Option i is stored under number i and listed in
        // the same order, so every BootOrder entry finds its record.
        library.Core().Variables().SetUnlogged(bm_in_process::BootOptionName(i).c_str(),
                                               &gEfiGlobalVariableGuid, 7, options[i].size(),
                                               options[i].data());
        order.push_back(static_cast<UINT16>(i));
    }
    // The size is in bytes: 100 numbers of two bytes make 200.
    library.Core().Variables().SetUnlogged(u"BootOrder", &gEfiGlobalVariableGuid, 7, order.size() * 2,
                                           order.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(BmmBootMenuLoad());
    }
    // Checked after repeated loads, so this catches a load that drops options and also one that
    // appends to the previous menu.
    if (BootOptionMenu.MenuNumber != kOptions) {
        state.SkipWithError("the menu did not list every option");
    }
    // The menu is a global that outlives this function, so it is released before the library
    // object goes out of scope.
    BmmMenuFree(&BootOptionMenu);
}
BENCHMARK(BM_BmmBootMenuLoadHundred)->Unit(benchmark::kMicrosecond);

void BM_LibefibootParseHundredOptions(benchmark::State& state) {
    const auto options = HundredOptions();
    for (auto _ : state) {
        for (const auto& data : options) {
            // The cast drops const because the libefiboot calls take a pointer to a mutable
            // option.
            auto* option = reinterpret_cast<efi_load_option*>(const_cast<std::uint8_t*>(data.data()));
            const auto limit = static_cast<ssize_t>(data.size());
            if (!efi_loadopt_is_valid(option, data.size())) {
                state.SkipWithError("libefiboot refused an option");
                // SkipWithError does not leave the function by itself, so the return is needed to
                // stop parsing.
                return;
            }
            // The results are otherwise unused; DoNotOptimize keeps the compiler from dropping the
            // calls being timed.
            benchmark::DoNotOptimize(efi_loadopt_desc(option, limit));
            benchmark::DoNotOptimize(efi_loadopt_path(option, limit));
            benchmark::DoNotOptimize(efi_loadopt_attrs(option));
        }
    }
}
BENCHMARK(BM_LibefibootParseHundredOptions)->Unit(benchmark::kMicrosecond);

} // namespace

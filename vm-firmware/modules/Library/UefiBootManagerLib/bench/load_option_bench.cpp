// The boot-manager library's reading of load options against libefiboot's on the same variables:
// LoadOptionVariableRead on 64 options against libefiboot's check and accessors, and a BootOptionsRefresh
// with nothing to change (50 devices, their 50 options stored) against libefiboot parsing those options.
// Compare each pair as a ratio of their times.
#include "../tests/library_in_process.h"

#include "devices/folder_volume.h"

#include "Library/UefiBootManagerLib.h"
#include "Library/UefiLib.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <efiboot.h>
}

#include <cstring>
#include <string>
#include <vector>

namespace {

// 64 options of varied descriptions and paths, as a machine with many devices has them.
std::vector<std::vector<std::uint8_t>> SixtyFourOptions() {
    std::vector<std::vector<std::uint8_t>> options;
    for (unsigned i = 0; i < 64; ++i) {
        // The bytes taken from i make every path different: i = 10 puts 2 and 1 in the first pair
        // and 10 in the later place.
        std::vector<std::uint8_t> path = {0x02,
                                          0x01,
                                          12,
                                          0,
                                          0xD0,
                                          0x41,
                                          0x03,
                                          0x0A,
                                          0,
                                          0,
                                          0,
                                          0,
                                          0x01,
                                          0x01,
                                          6,
                                          0,
                                          static_cast<std::uint8_t>(i % 8),
                                          static_cast<std::uint8_t>(i / 8),
                                          0x03,
                                          0x12,
                                          10,
                                          0,
                                          static_cast<std::uint8_t>(i),
                                          0,
                                          0xFF,
                                          0xFF,
                                          0,
                                          0,
                                          0x7F,
                                          0xFF,
                                          4,
                                          0};
        // The descriptions run from "UEFI Disk 0" to "UEFI Disk 63", so the options differ in
        // length as well as in content.
        const std::string description = "UEFI Disk " + std::to_string(i);
        std::vector<std::uint8_t> option(512);
        // The option is written into the 512 bytes first, and the returned length then cuts the
        // buffer down to what was used. The size of each vector is therefore the exact option size
        // that both readers are given.
        option.resize(static_cast<std::size_t>(efi_loadopt_create(
            option.data(), 512, 1, reinterpret_cast<efidp>(path.data()), static_cast<ssize_t>(path.size()),
            reinterpret_cast<unsigned char*>(const_cast<char*>(description.c_str())), nullptr, 0)));
        options.push_back(std::move(option));
    }
    return options;
}

// Does for each option what a full read needs: the validity check first, then attributes,
// description, path, path length and optional data. The first refused option marks the benchmark
// as failed, so that no time is reported for a partial read.
void LibefibootRead(const std::vector<std::vector<std::uint8_t>>& options, benchmark::State& state) {
    for (const auto& data : options) {
        auto* option = reinterpret_cast<efi_load_option*>(const_cast<std::uint8_t*>(data.data()));
        const auto limit = static_cast<ssize_t>(data.size());
        if (!efi_loadopt_is_valid(option, data.size())) {
            state.SkipWithError("libefiboot refused an option");
            return;
        }
        // The results are not used otherwise; without DoNotOptimize the compiler could drop the
        // work that is being timed.
        benchmark::DoNotOptimize(efi_loadopt_attrs(option));
        benchmark::DoNotOptimize(efi_loadopt_desc(option, limit));
        benchmark::DoNotOptimize(efi_loadopt_path(option, limit));
        benchmark::DoNotOptimize(efi_loadopt_pathlen(option, limit));
        unsigned char* optional = nullptr;
        size_t optional_size = 0;
        benchmark::DoNotOptimize(efi_loadopt_optional_data(option, data.size(), &optional, &optional_size));
    }
}

// The options are stored before the timed loop, so a pass measures reading alone. One pass covers
// all 64 options, as it does in the libefiboot counterpart.
void BM_LoadOptionVariableRead64(benchmark::State& state) {
    bm_in_process::Library library;
    const auto options = SixtyFourOptions();
    for (unsigned i = 0; i < options.size(); ++i) {
        library.Core().Variables().SetUnlogged(bm_in_process::BootOptionName(i).c_str(),
                                               &gEfiGlobalVariableGuid, 7, options[i].size(),
                                               options[i].data());
    }
    for (auto _ : state) {
        for (unsigned i = 0; i < options.size(); ++i) {
            LoadOptionRecord option;
            // The variable name is built again for every read, so its small cost is part of the
            // time on this side.
            if (LoadOptionVariableRead(bm_in_process::BootOptionName(i).c_str(), &gEfiGlobalVariableGuid,
                                       &option) != EFI_SUCCESS) {
                state.SkipWithError("an option did not read");
                return;
            }
            // Freeing belongs to the timed work: the record owns what the read allocated, and
            // without this the memory would grow with each pass.
            LoadOptionFree(&option);
        }
    }
}
BENCHMARK(BM_LoadOptionVariableRead64);

// Builds its options with the same function as the library's benchmark, so both sides read the
// same bytes. It needs no simulated machine, since libefiboot works on the buffers directly.
void BM_LibefibootLoadOptions64(benchmark::State& state) {
    const auto options = SixtyFourOptions();
    for (auto _ : state) {
        LibefibootRead(options, state);
    }
}
BENCHMARK(BM_LibefibootLoadOptions64);

// A machine with 50 volumes whose 50 options a first refresh stored.
struct FiftyDevices {
    // Declared before the volumes because they are built on its core: members are destroyed in
    // reverse order, so the library goes last.
    bm_in_process::Library library;
    std::vector<std::unique_ptr<simvm::devices::FolderVolume>> volumes;
    std::vector<std::vector<std::uint8_t>> stored;

    FiftyDevices() {
        for (std::uint32_t i = 0; i < 50; ++i) {
            // The index keeps the volumes apart, so that each can get an option of its own. One
            // zero byte is enough as file content, since nothing here starts the file.
            volumes.push_back(std::make_unique<simvm::devices::FolderVolume>(
                library.Core(),
                std::map<std::string, std::vector<std::uint8_t>>{{"EFI/BOOT/BOOTX64.EFI", {0}}}, i));
        }
        BootOptionsRefresh();
        for (const auto& [key, variable] : library.Core().Variables().All()) {
            // Picks the Boot#### variables by their length of eight characters: "Boot0031" passes
            // and "BootOrder" has nine. "BootNext" also has eight and must be excluded by name.
            if (key.first.rfind(u"Boot", 0) == 0 && key.first.size() == 8 && key.first != u"BootNext") {
                stored.push_back(variable.data);
            }
        }
    }
    ~FiftyDevices() {
        // Removes the volumes last made first, an order the vector's own destructor does not
        // promise.
        while (!volumes.empty()) {
            volumes.pop_back();
        }
    }
};

void BM_BootOptionsRefreshNothingToChange(benchmark::State& state) {
    FiftyDevices machine;
    // With another count the two benchmarks of this pair would work on different amounts of data,
    // and their ratio would mean nothing.
    if (machine.stored.size() != 50) {
        state.SkipWithError("the first refresh did not store 50 options");
        return;
    }
    for (auto _ : state) {
        // The constructor's refresh has already stored an option for each volume, so these passes
        // find the devices and options in agreement.
        BootOptionsRefresh();
    }
}
BENCHMARK(BM_BootOptionsRefreshNothingToChange)->Unit(benchmark::kMicrosecond);

void BM_LibefibootParseFiftyOptions(benchmark::State& state) {
    // Sets up the same machine only to get its stored options; the loop then parses those copies
    // and leaves the machine alone.
    FiftyDevices machine;
    for (auto _ : state) {
        LibefibootRead(machine.stored, state);
    }
}
BENCHMARK(BM_LibefibootParseFiftyOptions)->Unit(benchmark::kMicrosecond);

} // namespace

// The core's walk of every file and section of a 2,000-file, 8 MiB volume (file search, file information,
// the sections of each type), against UEFIExtract's report on the same volume less its run on an empty
// one (the cost of starting it); the ratio is a counter.
#include "core_harness.h"

#include "manifest.h"
#include "volume_builder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kFiles = 2000;

// 2,000 files of about 4 KiB: a raw section, a dependency expression and a UI name each.
std::string BigManifest() {
    std::string manifest = "volume big ffs2 base=0x01000000 size=8M\n";
    const std::string payload(4000, 'x');
    char name[40];
    for (int file = 0; file < kFiles; ++file) {
        std::snprintf(name, sizeof(name), "B1000000-0000-4000-8000-%012X", file);
        manifest += std::string("file ") + name + " peim\n  raw-text " + payload +
                    "\n  depex TRUE END\n  ui File" + std::to_string(file) + "\n";
    }
    return manifest;
}

// The fastest of `runs` runs of UEFIExtract's report on a volume, in nanoseconds.
double UefiExtractReportNs(const std::vector<std::uint8_t>& bytes, const std::string& name, int runs) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "pei-volume-walk-bench";
    std::filesystem::create_directories(folder);
    const std::filesystem::path image = folder / (name + ".fv");
    std::ofstream(image, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const std::string command =
        std::string(UEFIEXTRACT_PROGRAM) + " " + image.string() + " report > /dev/null 2>&1";
    double best = 1e18;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) == -1) {
            return 0;
        }
        best = std::min(
            best, std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    std::filesystem::remove_all(folder);
    return best;
}

void VolumeWalkBench(benchmark::State& State) {
    const std::vector<std::uint8_t> bytes =
        fvbuild::BuildVolume(fvbuild::ParseManifest(BigManifest(), "big", ".", {})).bytes;
    const std::vector<std::uint8_t> empty =
        fvbuild::BuildVolume(fvbuild::ParseManifest("volume empty ffs2 size=8M\n", "empty", ".", {})).bytes;
    core_test::CoreHarness core;
    core.Start();
    VOID* Volume = core.BootVolumeBytes(bytes);
    static const EFI_SECTION_TYPE kTypes[] = {EFI_SECTION_RAW, EFI_SECTION_PEI_DEPEX,
                                              EFI_SECTION_USER_INTERFACE, EFI_SECTION_PE32};
    std::uint64_t sections = 0;
    const auto loop_start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        EFI_PEI_FILE_HANDLE File = nullptr;
        int files = 0;
        while (core.Table().FfsFindNextFile(core.Services(), EFI_FV_FILETYPE_ALL, Volume, &File) ==
               EFI_SUCCESS) {
            EFI_FV_FILE_INFO Info{};
            core.Table().FfsGetFileInfo(File, &Info);
            for (const EFI_SECTION_TYPE Type : kTypes) {
                VOID* Data = nullptr;
                sections += core.Table().FfsFindSectionData(core.Services(), Type, File, &Data) == EFI_SUCCESS
                                ? 1
                                : 0;
            }
            ++files;
        }
        if (files != kFiles) {
            State.SkipWithError("the walk did not find every file");
            break;
        }
    }
    const double walk_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - loop_start).count() /
        static_cast<double>(State.iterations());
    benchmark::DoNotOptimize(sections);
    // Its report on the big volume takes seconds: one run is steady enough; the start-up cost is small.
    const double report_ns = UefiExtractReportNs(bytes, "big", 1) - UefiExtractReportNs(empty, "empty", 3);
    State.counters["uefiextract_report_ns"] = report_ns;
    State.counters["ratio_to_uefiextract"] = walk_ns / report_ns;
    core.Stop();
}
BENCHMARK(VolumeWalkBench)->Unit(benchmark::kMillisecond);

} // namespace

// The microcode scan of a 2 MiB region of 64 updates (32 KiB each, every fourth one for the processor,
// revisions rising), the work the boot processor does before the APs load their updates, against
// `iucode_tool -tb -l -s SIGNATURE,FLAGS` selecting the same processor's update from the same region: the
// tool's cost on the region is its processor time on that file minus its processor time on an empty file.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Library/MicrocodeLib.h"

namespace {

constexpr std::uint32_t kSignature = 0x000906EA;
constexpr std::uint32_t kOtherSignature = 0x000806EC;
constexpr std::uint32_t kUpdateSize = 32 * 1024;
constexpr unsigned kUpdates = 64;

void PutWord(std::uint8_t* at, std::uint32_t value) {
    std::memcpy(at, &value, sizeof(value));
}

std::vector<std::uint8_t> BuildRegion() {
    std::vector<std::uint8_t> region(std::size_t{kUpdateSize} * kUpdates, 0);
    for (unsigned i = 0; i < kUpdates; ++i) {
        std::uint8_t* update = region.data() + std::size_t{kUpdateSize} * i;
        for (std::uint32_t b = 48; b < kUpdateSize; ++b) {
            update[b] = static_cast<std::uint8_t>(b * 13 + i);
        }
        PutWord(update, 1);
        PutWord(update + 4, i + 1);
        PutWord(update + 8, 0x01012024);
        PutWord(update + 12, i % 4 == 0 ? kSignature : kOtherSignature);
        PutWord(update + 20, 1);
        PutWord(update + 24, 0x02);
        PutWord(update + 28, kUpdateSize - 48);
        PutWord(update + 32, kUpdateSize);
        std::uint32_t sum = 0;
        for (std::uint32_t w = 0; w < kUpdateSize; w += 4) {
            std::uint32_t word;
            std::memcpy(&word, update + w, 4);
            sum += word;
        }
        PutWord(update + 16, 0u - sum);
    }
    return region;
}

// The region (or nothing) in a scratch file of this process.
std::string ScratchFile(const char* stem, const std::vector<std::uint8_t>& bytes) {
    const std::string path = "/tmp/" + std::string(stem) + "_" + std::to_string(::getpid()) + ".bin";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// One run of the tool selecting the processor's updates from File, its output discarded: the processor time
// it took (user and system, from its resource usage), or a negative value when it could not be run or failed.
// Its processor time rather than the wall clock, so that the spawn and the machine's other load stay out.
double RunIucodeTool(const std::string& file) {
    char filter[32];
    std::snprintf(filter, sizeof(filter), "0x%08x,0x%02x", kSignature, 0x02u);
    std::string tool = "iucode_tool";
    std::string type = "-tb";
    std::string list = "-l";
    std::string select = "-s";
    std::string path = file;
    char* argv[] = {tool.data(), type.data(), list.data(), select.data(), filter, path.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, tool.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (spawned != 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        return -1.0;
    }
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void IucodeTool(benchmark::State& state, const std::vector<std::uint8_t>& region) {
    const std::string file =
        ScratchFile(region.empty() ? "iucode_bench_empty" : "iucode_bench_region", region);
    for (auto _ : state) {
        const double seconds = RunIucodeTool(file);
        if (seconds < 0) {
            state.SkipWithError("iucode_tool could not be run");
            break;
        }
        state.SetIterationTime(seconds);
    }
    std::remove(file.c_str());
}

void BM_MicrocodeScan2MiB(benchmark::State& state) {
    const std::vector<std::uint8_t> region = BuildRegion();
    const MICROCODE_CPU_ID id{kSignature, 1, {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            MicrocodeFindPatch(reinterpret_cast<UINTN>(region.data()), region.size(), &id));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(region.size()));
}
BENCHMARK(BM_MicrocodeScan2MiB);

void BM_IucodeToolScan2MiB(benchmark::State& state) {
    IucodeTool(state, BuildRegion());
}
BENCHMARK(BM_IucodeToolScan2MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_IucodeToolEmptyFile(benchmark::State& state) {
    IucodeTool(state, {});
}
BENCHMARK(BM_IucodeToolEmptyFile)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

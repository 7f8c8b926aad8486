// The microcode scan of a 2 MiB region of 64 updates (32 KiB each, every fourth one for the processor,
// revisions rising), the work the boot processor does before the APs load their updates. Compare with
// `iucode_tool -tb -l -s SIGNATURE,FLAGS` on the same region, written to microcode_scan_bench.bin (minus the
// tool's run on an empty file).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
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
    std::ofstream("microcode_scan_bench.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(region.data()), static_cast<std::streamsize>(region.size()));
    return region;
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

} // namespace

BENCHMARK_MAIN();

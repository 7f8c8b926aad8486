// GetVariable of the last of 200 variables: the first walk (no index yet) and the indexed search (122
// recorded, the rest walked), each also as a ratio to UEFIExtract's parse of the same NV image, less its run
// on an empty store (counter vs_uefiextract).
#include <benchmark/benchmark.h>

#include "pei_core_harness.h"

#include "Guid/NvFlashInfo.h"
#include "Ppi/ReadOnlyVariable2.h"

#include "manifest.h"
#include "module_loader.h"
#include "volume_builder.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

constexpr std::uint64_t kFlash = 0x20000000;
// Must stay the same GUID as the text in the manifest lines of Image, or the lookups miss.
constexpr EFI_GUID kVendor = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};

// Names run from Vars000 upward, with one data byte each: variable 199 holds 0xC7. An image for 0
// variables has the same layout with an empty store.
std::vector<std::uint8_t> Image(int variables) {
    std::string manifest = "flash nv\n  nv-volume\n  store auth\n";
    for (int i = 0; i < variables; ++i) {
        char line[96];
        std::snprintf(line, sizeof(line),
                      "  variable Vars%03d 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=%02X\n", i, i & 0xFF);
        manifest += line;
    }
    return fvbuild::BuildFlash(fvbuild::ParseManifest(manifest + "  working-block\n", "bench", ".")).bytes;
}

// Seconds of one UEFIExtract report run on the image (the best of three).
double UefiExtractSeconds(const std::vector<std::uint8_t>& image, const std::string& name) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("uefiextract-bench-" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(dir / "nv.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), image.size());
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
        std::filesystem::remove(dir / "nv.bin.report.txt");
        const auto start = std::chrono::steady_clock::now();
        const std::string command = "cd '" + dir.string() + "' && UEFIExtract nv.bin report > /dev/null 2>&1";
        // A missing or failing tool gives 0 seconds instead of stopping the benchmark.
        if (std::system(command.c_str()) != 0) {
            return 0;
        }
        best =
            std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::filesystem::remove_all(dir);
    return best;
}

// The reader on the core's services, with the image in guest memory; fresh HOBs (no index yet) every time.
class Reader {
public:
    Reader() {
        const std::vector<std::uint8_t> image = Image(200);
        std::memcpy(simvm::GuestMemory::pointer(kFlash), image.data(), image.size());
        module_ = std::make_unique<simvm::LoadedModule>(MODULE_EarlyVariableReader, "EarlyVariableReader");
    }
    EFI_PEI_READ_ONLY_VARIABLE2_PPI* Start() {
        CONST EFI_PEI_SERVICES** services = harness_.Start();
        // The regions lie at the same offsets from kFlash as the platform's defaults: work space
        // at 0x41000, spare area at 0x42000. The HOB must be there before a lookup, since
        // FlashInfoGet otherwise falls back to the default addresses, where no image was placed.
        const NvFlashInfo info{0, kFlash, 0x40000, kFlash + 0x42000, 0x42000, kFlash + 0x41000, 0x1000};
        harness_.GuidHobAdd(gNvFlashInfoHobGuid, &info, sizeof(info));
        reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(module_->symbol("EarlyVariableReaderEntry"))(nullptr,
                                                                                             services);
        EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi = nullptr;
        (*services)->LocatePpi(services, &gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr,
                               reinterpret_cast<VOID**>(&ppi));
        return ppi;
    }

private:
    // Declared before module_, so the harness is destroyed after the module that runs on it.
    pei_harness::PeiCoreHarness harness_;
    std::unique_ptr<simvm::LoadedModule> module_;
};

// The run on the empty store takes out process start and file handling. The static keeps the
// result, so both benchmarks share one measurement.
double UefiExtractParse() {
    static const double seconds =
        UefiExtractSeconds(Image(200), "full") - UefiExtractSeconds(Image(0), "empty");
    return seconds;
}

void LastVariable(benchmark::State& state, bool indexed) {
    Reader reader;
    EFI_PEI_READ_ONLY_VARIABLE2_PPI* ppi = reader.Start();
    std::uint8_t data[4];
    double total = 0;
    for (auto _ : state) {
        // The first-walk case needs a restart per iteration, because any lookup leaves an index in
        // the HOBs.
        if (!indexed) {
            state.PauseTiming();
            ppi = reader.Start();
            state.ResumeTiming();
        } else {
            UINTN warm = sizeof(data);
            ppi->GetVariable(ppi, u"Vars000", &kVendor, nullptr, &warm, data); // the index exists
        }
        // The lookup is timed by hand, so neither the restart nor the warming lookup enters the
        // ratio.
        const auto start = std::chrono::steady_clock::now();
        // The size is both input and output, so it is set again for each call.
        UINTN size = sizeof(data);
        benchmark::DoNotOptimize(ppi->GetVariable(ppi, u"Vars199", &kVendor, nullptr, &size, data));
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const double per_lookup = total / static_cast<double>(state.iterations());
    const double parse = UefiExtractParse();
    // Reports 0 when the parse time is not positive, as after a failed run on the full image,
    // instead of a meaningless ratio.
    state.counters["vs_uefiextract"] = parse > 0 ? per_lookup / parse : 0;
}

// Every iteration visits all 200 headers and records the first 122 on the way.
void GetVariableFirstWalk(benchmark::State& state) {
    LastVariable(state, false);
}
BENCHMARK(GetVariableFirstWalk);

// Once the index is full, a lookup replays 122 entries, Vars000 to Vars121, and walks the other
// 78. WalkComplete stays 0, because the table cannot hold them all.
void GetVariableIndexed(benchmark::State& state) {
    LastVariable(state, true);
}
BENCHMARK(GetVariableIndexed);

} // namespace

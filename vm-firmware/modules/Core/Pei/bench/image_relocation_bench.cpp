// Loading an image with 50,000 64-bit base relocations into pages of its own (headers and sections copied,
// every fixup applied), against copying its SizeOfImage bytes with memcpy; the ratio is a counter.
#include "core_harness.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

// Times image loading against a plain copy inside the harness's memory. The image file is placed
// at kSectionAddress and its headers are read once, outside the timing. Each iteration then loads
// and relocates it at kPagesAddress, and the later memcpy writes to those same pages.
constexpr std::uint64_t kSectionAddress = 0x01000000;
constexpr std::uint64_t kPagesAddress = 0x02000000;

void ImageLoadAndRelocateBench(benchmark::State& State) {
    core_test::CoreHarness core;
    core.Start();
    std::ifstream in(FIXUP_IMAGE, std::ios::binary);
    const std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)),
                                          std::istreambuf_iterator<char>());
    auto* Section = static_cast<UINT8*>(core_test::CoreHarness::Pointer(kSectionAddress));
    std::memcpy(Section, image.data(), image.size());
    const ImageSource Source{Section, image.size()};

    ImageLoaderRecord Info{};
    Info.Handle = const_cast<ImageSource*>(&Source);
    Info.ImageRead = ImageReadFromSource;
    // An empty file is caught first, so ImageInfoRead is not run on it.
    if (image.empty() || RETURN_ERROR(ImageInfoRead(&Info))) {
        State.SkipWithError("the fixup image does not load");
        return;
    }
    const auto loop_start = std::chrono::steady_clock::now();
    for (auto _ : State) {
        // A fresh copy starts each pass from the state ImageInfoRead left, and loading the
        // sections again gives ImageRelocate unrelocated data.
        ImageLoaderRecord Record = Info;
        Record.ImageAddress = kPagesAddress;
        const RETURN_STATUS Loaded = ImageSectionsLoad(&Record);
        const RETURN_STATUS Relocated = ImageRelocate(&Record);
        benchmark::DoNotOptimize(Loaded | Relocated);
        benchmark::ClobberMemory();
    }
    // Measured by hand because the ratio needs the time per iteration as a number here.
    const double load_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - loop_start).count() /
        static_cast<double>(State.iterations());

    // The copy of the same number of bytes, timed apart.
    void* Destination = core_test::CoreHarness::Pointer(kPagesAddress);
    constexpr int kCopies = 200;
    const auto start = std::chrono::steady_clock::now();
    for (int copy = 0; copy < kCopies; ++copy) {
        // ImageSize is the size in memory, which can differ from the file's size.
        benchmark::DoNotOptimize(std::memcpy(Destination, Section, Info.ImageSize));
        benchmark::ClobberMemory();
    }
    const double copy_ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / kCopies;
    State.counters["image_bytes"] = static_cast<double>(Info.ImageSize);
    State.counters["memcpy_ns"] = copy_ns;
    // Above 1 means loading is slower than copying: 300,000 ns against 100,000 ns gives 3.
    State.counters["ratio_to_memcpy"] = load_ns / copy_ns;
    core.Stop();
}
BENCHMARK(ImageLoadAndRelocateBench)->Unit(benchmark::kMicrosecond);

} // namespace

// RAM disk ReadBlocks and WriteBlocks of 4 KiB and 1 MiB, beside memcpy of the same sizes: the driver's cost
// over the copy it makes. The module runs as its own shared object on the DXE core stand-in.
#include "../tests/memory_volume_fixture.h"

#include <benchmark/benchmark.h>

namespace {

// 2 MiB is 512 pages of 4096 bytes. The largest transfer below is 1 MiB, so a request that starts
// at block 0 stays inside the disk.
constexpr UINTN kDiskBytes = 2 << 20;

// No test runner drives this fixture, so the constructor calls SetUp and Start itself and the
// destructor calls TearDown. TestBody is empty because the base class leaves it pure virtual.
class Disk : public memory_volume_test::MemoryVolumeFixture {
public:
    void TestBody() override {}
    Disk() {
        SetUp();
        Start();
        base_ = Pages(EfiBootServicesData, kDiskBytes / 4096);
        EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
        Register(base_, kDiskBytes, &path);
        block_ = Interface<EFI_BLOCK_IO_PROTOCOL>(path, gEfiBlockIoProtocolGuid);
        // The path only served to look up the Block I/O interface; the disk stays registered after
        // it is freed.
        core_->FreePool(path);
    }
    ~Disk() override { TearDown(); }
    EFI_BLOCK_IO_PROTOCOL* block_ = nullptr;
    std::uint64_t base_ = 0;
};

// Built on the first call, which each benchmark makes before its timed loop, so loading the module
// is not measured.
Disk& TheDisk() {
    static Disk disk;
    return disk;
}

void BM_ReadBlocks(benchmark::State& state) {
    Disk& disk = TheDisk();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(disk.block_->ReadBlocks(disk.block_, 0, 0, buffer.size(), buffer.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_WriteBlocks(benchmark::State& state) {
    Disk& disk = TheDisk();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)), 0x11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(disk.block_->WriteBlocks(disk.block_, 0, 0, buffer.size(), buffer.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
void BM_Memcpy(benchmark::State& state) {
    Disk& disk = TheDisk();
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Reads the disk's memory directly, without the protocol call, as the baseline for the
        // read of the same size.
        std::memcpy(buffer.data(), reinterpret_cast<const void*>(disk.base_), buffer.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ReadBlocks)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_WriteBlocks)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(1 << 20);

} // namespace

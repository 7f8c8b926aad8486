// CopyMem, SetMem, ZeroMem and CompareMem against memcpy, memset and memcmp, and the zero scan, small and
// large sizes side by side.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Library/BaseMemoryLib.h"

namespace {

// Registers one run per size. 15 is the only size that is not a multiple of 8, so it also measures
// how a routine handles the odd bytes at the end.
void SizeArguments(benchmark::internal::Benchmark* Bench) {
    for (long Size : {8L, 15L, 64L, 256L, 4096L, 65536L, 1048576L}) {
        Bench->Arg(Size);
    }
}

// The buffers are allocated and filled before the timed loop, so the loop measures the copy alone.
void CopyMemBench(benchmark::State& State) {
    std::vector<UINT8> Source(static_cast<size_t>(State.range(0)), 0x5A);
    std::vector<UINT8> Destination(Source.size());
    for (auto _ : State) {
        // DoNotOptimize keeps the returned pointer alive, and ClobberMemory makes the compiler
        // assume that the destination is read. Without them the copy could be removed as having no
        // effect.
        benchmark::DoNotOptimize(CopyMem(Destination.data(), Source.data(), Source.size()));
        benchmark::ClobberMemory();
    }
    // The total gives a rate in bytes per second: 1000 iterations at size 64 count as 64000 bytes.
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(CopyMemBench)->Apply(SizeArguments);

// Uses the same buffers and fill as CopyMemBench, so that the two differ only in the routine
// called.
void MemcpyBench(benchmark::State& State) {
    std::vector<UINT8> Source(static_cast<size_t>(State.range(0)), 0x5A);
    std::vector<UINT8> Destination(Source.size());
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::memcpy(Destination.data(), Source.data(), Source.size()));
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(MemcpyBench)->Apply(SizeArguments);

void SetMemBench(benchmark::State& State) {
    std::vector<UINT8> Buffer(static_cast<size_t>(State.range(0)));
    for (auto _ : State) {
        // SetMem takes the length before the value, the reverse of memset's order in MemsetBench.
        benchmark::DoNotOptimize(SetMem(Buffer.data(), Buffer.size(), 0xC3));
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(SetMemBench)->Apply(SizeArguments);

void MemsetBench(benchmark::State& State) {
    std::vector<UINT8> Buffer(static_cast<size_t>(State.range(0)));
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::memset(Buffer.data(), 0xC3, Buffer.size()));
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(MemsetBench)->Apply(SizeArguments);

// The 0x5A fill is overwritten in the first iteration; later iterations clear memory that is
// already zero.
void ZeroMemBench(benchmark::State& State) {
    std::vector<UINT8> Buffer(static_cast<size_t>(State.range(0)), 0x5A);
    for (auto _ : State) {
        benchmark::DoNotOptimize(ZeroMem(Buffer.data(), Buffer.size()));
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(ZeroMemBench)->Apply(SizeArguments);

// Baseline for ZeroMemBench: the value 0 is a constant here, but the length is known only at run
// time.
void MemsetZeroBench(benchmark::State& State) {
    std::vector<UINT8> Buffer(static_cast<size_t>(State.range(0)), 0x5A);
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::memset(Buffer.data(), 0, Buffer.size()));
        benchmark::ClobberMemory();
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(MemsetZeroBench)->Apply(SizeArguments);

// The scan that finds a buffer all zero reads every byte, as memcmp does of one of its two buffers.
void IsZeroBufferBench(benchmark::State& State) {
    // The buffer has to be all zero: a nonzero byte would allow the scan to stop early, and the
    // byte count below would then be too high.
    std::vector<UINT8> Buffer(static_cast<size_t>(State.range(0)), 0);
    for (auto _ : State) {
        benchmark::DoNotOptimize(IsZeroBuffer(Buffer.data(), Buffer.size()));
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(IsZeroBufferBench)->Apply(SizeArguments);

// Right is a copy of Left, so no difference can end the comparison early and the full length is
// compared.
void CompareMemBench(benchmark::State& State) {
    std::vector<UINT8> Left(static_cast<size_t>(State.range(0)), 0x11);
    std::vector<UINT8> Right = Left;
    for (auto _ : State) {
        benchmark::DoNotOptimize(CompareMem(Left.data(), Right.data(), Left.size()));
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(CompareMemBench)->Apply(SizeArguments);

// Equal buffers again, so memcmp also has to go through the full length before it can return 0.
void MemcmpBench(benchmark::State& State) {
    std::vector<UINT8> Left(static_cast<size_t>(State.range(0)), 0x11);
    std::vector<UINT8> Right = Left;
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::memcmp(Left.data(), Right.data(), Left.size()));
    }
    State.SetBytesProcessed(static_cast<int64_t>(State.iterations()) * State.range(0));
}
BENCHMARK(MemcmpBench)->Apply(SizeArguments);

} // namespace

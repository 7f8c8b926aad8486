// The format engine's 8-bit and 16-bit entry points against snprintf on the same formats.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cwchar>

#include "Library/PrintLib.h"

namespace {

// Turns variable arguments into the VA_LIST that PrintFormatCore takes. Flags of 0 sets neither
// FORMAT_UNICODE nor OUTPUT_UNICODE, so both format and output are 8-bit, and BufferSize needs no
// division.
UINTN EFIAPI Format8(CHAR8* Buffer, UINTN BufferSize, const CHAR8* Format, ...) {
    VA_LIST Marker;
    VA_START(Marker, Format);
    UINTN Written = PrintFormatCore(Format, 0, Marker, BufferSize, Buffer);
    VA_END(Marker);
    return Written;
}

// Counted in characters: the 16-bit benchmarks pass sizeof(Buffer), 512 bytes, which WideFormatVa
// turns back into 256.
constexpr UINTN kBufferSize = 256;

// The last value does not fit in 32 bits, so the 64-bit argument path is measured along with the
// 32-bit ones.
void Print8Integers(benchmark::State& State) {
    CHAR8 Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(Format8(Buffer, kBufferSize, "%d %5u %08X %-6d|%ld", 123456, 42u, 0xBEEFu,
                                         -7, static_cast<INT64>(-1234567890123)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Print8Integers);

// The result is 43 characters long: 123456, 42 padded to five, 0000BEEF, -7 padded on the right to
// six, the bar and the 14 characters of the last number. The %lld here matches the engine's %ld,
// which takes an INT64.
void SnprintfIntegers(benchmark::State& State) {
    char Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::snprintf(Buffer, kBufferSize, "%d %5u %08X %-6d|%lld", 123456, 42u,
                                               0xBEEFu, -7, static_cast<long long>(-1234567890123)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SnprintfIntegers);

// In the engine's formats %a takes an 8-bit string, while %s takes a 16-bit one.
void Print8Strings(benchmark::State& State) {
    CHAR8 Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(
            Format8(Buffer, kBufferSize, "[%a] %10a %-12a|\n", "BootManager", "Device", "Path"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Print8Strings);

// The engine writes a line feed as carriage return and line feed, so this format spells out both
// to produce the same 40 characters.
void SnprintfStrings(benchmark::State& State) {
    char Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(
            std::snprintf(Buffer, kBufferSize, "[%s] %10s %-12s|\r\n", "BootManager", "Device", "Path"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SnprintfStrings);

void Print16Integers(benchmark::State& State) {
    alignas(2) CHAR16 Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(WideFormat(Buffer, sizeof(Buffer), u"%d %5u %08X %-6d|%ld", 123456, 42u,
                                            0xBEEFu, -7, static_cast<INT64>(-1234567890123)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Print16Integers);

// wchar_t has the platform's width, 4 bytes on Linux, so this baseline may write more memory per
// character than the 16-bit engine does.
void SwprintfIntegers(benchmark::State& State) {
    wchar_t Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::swprintf(Buffer, kBufferSize, L"%d %5u %08X %-6d|%lld", 123456, 42u,
                                               0xBEEFu, -7, static_cast<long long>(-1234567890123)));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SwprintfIntegers);

// Here %s takes the 16-bit strings directly, with no widening from 8-bit text.
void Print16Strings(benchmark::State& State) {
    alignas(2) CHAR16 Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(
            WideFormat(Buffer, sizeof(Buffer), u"[%s] %10s %-12s|\n", u"BootManager", u"Device", u"Path"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(Print16Strings);

// %ls is the standard conversion for wide strings, and the format again spells out the carriage
// return.
void SwprintfStrings(benchmark::State& State) {
    wchar_t Buffer[kBufferSize];
    for (auto _ : State) {
        benchmark::DoNotOptimize(std::swprintf(Buffer, kBufferSize, L"[%ls] %10ls %-12ls|\r\n",
                                               L"BootManager", L"Device", L"Path"));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SwprintfStrings);

} // namespace

// A fault-tolerant write of one 4 KiB block through the SMM protocol on the parallel flash (its file
// written through), against pwrite of the same 4 KiB to a file: the cost of the journal, the spare area
// and the flash commands as a ratio to a plain file write.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "Protocol/FirmwareVolumeBlock.h"
#include "smm/ftw_client.h"
#include "smm/services_machine.h"

namespace {

using simvm::smm::kSmmFtwProtocolGuid;
// The FTW write and the plain pwrite both use this size, so their byte rates compare directly.
constexpr std::size_t kRecordBytes = 0x1000;

using FtwProtocol = simvm::smm::FtwClientProtocol;

// The work the next SMI runs. It captures locals of FtwWrite4K by reference, so it must be empty
// again before they go out of scope.
std::function<void()> g_body;

// The registered root handler: an SMI that arrives while g_body is empty passes through and does
// nothing.
EFI_STATUS EFIAPI RunBody(EFI_HANDLE, const VOID*, VOID*, UINTN*) {
    if (g_body) {
        g_body();
    }
    return EFI_SUCCESS;
}

// The process ID in the name keeps two runs at the same time from sharing a file.
std::filesystem::path ScratchFile(const char* stem) {
    return std::filesystem::temp_directory_path() /
           (std::string(stem) + "-" + std::to_string(::getpid()) + ".bin");
}

void FtwWrite4K(benchmark::State& state) {
    const std::filesystem::path file = ScratchFile("ftw-bench-flash");
    std::filesystem::remove(file);
    {
        // The machine lives in this inner block, so it is destroyed before its flash file is
        // removed below.
        simvm::smm::SmmServicesOptions options;
        options.FlashFile = file;
        simvm::smm::SmmServicesMachine m(options);
        EFI_HANDLE dispatch = nullptr;
        void* interface = nullptr;
        EFI_HANDLE flash = nullptr;
        UINTN size = sizeof(flash);
        // The chain runs from left to right and stops at the first failure, so a driver is loaded
        // only after the boot and the loads before it succeeded.
        if (EFI_ERROR(m.Boot()) || EFI_ERROR(m.Load("FlashBlockService")) ||
            EFI_ERROR(m.Load("SafeFlashWriter")) ||
            EFI_ERROR(m.Smm().LocateProtocol(kSmmFtwProtocolGuid, &interface)) ||
            EFI_ERROR(
                m.Smm().LocateHandle(ByProtocol, &gEfiSmmFirmwareVolumeBlockProtocolGuid, &size, &flash))) {
            state.SkipWithError("the fault-tolerant writer did not start");
        } else {
            m.Smm().RegisterRootHandler(RunBody, &dispatch);
            auto* ftw = static_cast<FtwProtocol*>(interface);
            std::vector<std::uint8_t> data(kRecordBytes);
            std::uint8_t value = 0;
            EFI_STATUS status = EFI_SUCCESS;
            // The capture is by reference: each SMI writes what data holds at that moment and
            // leaves its result in status for the loop to check.
            g_body = [&] { status = ftw->Write(ftw, 0x10, 0, data.size(), nullptr, flash, data.data()); };
            for (auto _ : state) {
                // A new fill value each round keeps a write from repeating the block's content; it
                // wraps after 256 rounds. Both benchmarks time this fill.
                std::fill(data.begin(), data.end(), ++value);
                m.Machine().Smi();
                if (status != EFI_SUCCESS) {
                    state.SkipWithError("a write failed");
                    break;
                }
            }
            g_body = nullptr;
            state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordBytes));
        }
    }
    std::filesystem::remove(file);
}

void Pwrite4K(benchmark::State& state) {
    const std::filesystem::path file = ScratchFile("ftw-bench-pwrite");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::uint8_t> data(kRecordBytes);
    std::uint8_t value = 0;
    for (auto _ : state) {
        std::fill(data.begin(), data.end(), ++value);
        // Offset 0x10000 matches block 0x10 of 4 KiB in the fault-tolerant write. Nothing syncs
        // the file, so the time ends when pwrite returns, not when the data is on the disk.
        if (::pwrite(fd, data.data(), data.size(), 0x10000) != static_cast<ssize_t>(data.size())) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRecordBytes));
    ::close(fd);
    std::filesystem::remove(file);
}

// The two results are printed in different units, milliseconds here and microseconds below:
// convert before taking the ratio.
BENCHMARK(FtwWrite4K)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Pwrite4K)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

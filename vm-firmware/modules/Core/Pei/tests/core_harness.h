// The PEI core's parts in a host process, without a test framework (the unit tests, fuzz targets and
// benchmarks share it): a fresh machine with the chipset (the ACPI timer), an IDT with the PEI services
// pointer slot, temporary RAM and a CoreInstance set up as the first entry does, with its services pointer
// published. Failed assertions are counted and released, so that a caller sees what the core does after
// one, unless StopAtAssertions asks for the process to end at the first.
#pragma once

#include "PhaseOneKernel.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/SectionExtraction.h"

#include "chipset_devices.h"
#include "guest_memory.h"
#include "machine.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

namespace core_test {

inline constexpr std::uint64_t kIdtBase = 0x880100;
inline constexpr std::uint64_t kHeapBase = 0x900000;
inline constexpr std::uint64_t kHeapSize = 0x10000;
inline constexpr std::uint64_t kStackSize = 0x10000;
inline constexpr std::uint64_t kVolumeBase = 0x01000000;

// A decompression PPI: compression type 0 (stored), copied out, its calls counted.
inline UINT32 gDecompressCalls = 0;
inline std::vector<UINT8> gDecoded;
inline EFI_STATUS EFIAPI StoredDecompress(CONST EFI_PEI_DECOMPRESS_PPI*,
                                          CONST EFI_COMPRESSION_SECTION* Section, VOID** Output,
                                          UINTN* Size) {
    ++gDecompressCalls;
    // Either form: the large one carries its length after the common header.
    UINT32 Length = FfsSize24(Section->CommonHeader.Size);
    UINT32 Header = sizeof(EFI_COMPRESSION_SECTION);
    if (Length == 0xFFFFFF) {
        std::memcpy(&Length, reinterpret_cast<const UINT8*>(Section) + sizeof(EFI_COMMON_SECTION_HEADER),
                    sizeof(Length));
        Header = sizeof(EFI_COMPRESSION_SECTION2);
    }
    if (Length < Header) {
        return EFI_VOLUME_CORRUPTED;
    }
    gDecoded.assign(reinterpret_cast<const UINT8*>(Section) + Header,
                    reinterpret_cast<const UINT8*>(Section) + Length);
    *Output = gDecoded.data();
    *Size = gDecoded.size();
    return EFI_SUCCESS;
}
inline EFI_PEI_DECOMPRESS_PPI gStoredDecompressPpi = {StoredDecompress};

class CoreHarness {
public:
    // The exit status of a process that StopAtAssertions ended.
    static constexpr int kAssertionExit = 3;

    // HeapSize: the temporary RAM's heap, where the HOB list stays (the stack follows it).
    void Start(std::uint64_t HeapSize = kHeapSize) {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++assertions_;
            if (stop_at_assertions_) {
                // A death-test child: what the console shows goes to its stderr.
                std::fputs(Console().c_str(), stderr);
                std::fflush(stderr);
                _exit(kAssertionExit);
            }
            return true;
        });
        chipset_.reset();
        chipset_ = std::make_unique<simvm::ChipsetDevices>(simvm::HostBridge::Q35, simvm::machine().ports(),
                                                           simvm::machine().mmio());
        const IA32_DESCRIPTOR idt{0x1FF, kIdtBase};
        CpuWriteIdtr(&idt);
        sec_ = EFI_SEC_PEI_HAND_OFF{};
        sec_.DataSize = sizeof(sec_);
        sec_.TemporaryRamBase = Pointer(kHeapBase);
        sec_.TemporaryRamSize = HeapSize + kStackSize;
        sec_.PeiTemporaryRamBase = Pointer(kHeapBase);
        sec_.PeiTemporaryRamSize = HeapSize;
        sec_.StackBase = Pointer(kHeapBase + HeapSize);
        sec_.StackSize = kStackSize;
        CoreInstanceStart(&instance_);
        HandOffHobCreate(&instance_, &sec_);
        assertions_ = 0;
    }
    void Stop() { chipset_.reset(); }

    static VOID* Pointer(std::uint64_t address) { return simvm::GuestMemory::pointer(address); }
    CONST EFI_PEI_SERVICES** Services() {
        return const_cast<CONST EFI_PEI_SERVICES**>(&instance_.ServicesPointer);
    }
    const EFI_PEI_SERVICES& Table() { return **Services(); }

    // Places volume bytes in guest memory and makes them the boot volume (record 0), as the first entry does.
    VOID* BootVolumeBytes(std::span<const std::uint8_t> bytes, std::uint64_t base = kVolumeBase) {
        std::memcpy(Pointer(base), bytes.data(), bytes.size());
        sec_.BootFirmwareVolumeBase = Pointer(base);
        sec_.BootFirmwareVolumeSize = bytes.size();
        BootFvInstall(&instance_, &sec_);
        return Pointer(base);
    }

    // Installs the stored-compression PPI above and clears its call count.
    EFI_STATUS StoredDecompressionInstall() {
        gDecompressCalls = 0;
        static EFI_PEI_PPI_DESCRIPTOR Descriptor = {
            EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
            const_cast<EFI_GUID*>(&gEfiPeiDecompressPpiGuid), &gStoredDecompressPpi};
        return Table().InstallPpi(Services(), &Descriptor);
    }

    // The first failed assertion ends the process with kAssertionExit and the console on stderr.
    void StopAtAssertions() { stop_at_assertions_ = true; }

    // The debug console's text since the machine was reset, its CR LF line ends as LF.
    static std::string Console() {
        std::string text = simvm::machine().debug_console().output();
        std::erase(text, '\r');
        return text;
    }

    CoreInstance instance_{};
    EFI_SEC_PEI_HAND_OFF sec_{};
    std::unique_ptr<simvm::ChipsetDevices> chipset_;
    unsigned assertions_ = 0;
    bool stop_at_assertions_ = false;
};

} // namespace core_test

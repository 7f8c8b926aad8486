// The PEI core's services for code that runs without a test framework (fuzz targets, benchmarks): the machine
// made ready once (dead loops released, an IDT with the services pointer slot), and a fresh core instance
// over temporary RAM at every Start, optionally with a boot volume.
#pragma once

#include "PhaseOneKernel.h"

#include "Platform/CpuInstructions.h"

#include "guest_memory.h"
#include "machine.h"

#include <cstring>

namespace pei_harness {

class PeiCoreHarness {
public:
    static constexpr std::uint64_t kIdtBase = 0x880100;
    static constexpr std::uint64_t kHeap = 0x900000;

    PeiCoreHarness() {
        static const bool ready = [] {
            simvm::machine().reset();
            simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) { return true; });
            const IA32_DESCRIPTOR idt{0x1FF, kIdtBase};
            CpuWriteIdtr(&idt);
            return true;
        }();
        (void)ready;
    }

    // A new core instance (its HOB list in 192 KiB of heap); the volume, when given, is the boot volume.
    CONST EFI_PEI_SERVICES** Start(VOID* volume = nullptr, UINTN volume_size = 0) {
        std::memset(&instance_, 0, sizeof(instance_));
        sec_ = EFI_SEC_PEI_HAND_OFF{sizeof(sec_), volume,
                                    volume_size,  simvm::GuestMemory::pointer(kHeap),
                                    0x40000,      simvm::GuestMemory::pointer(kHeap),
                                    0x30000,      simvm::GuestMemory::pointer(kHeap + 0x30000),
                                    0x10000};
        CoreInstanceStart(&instance_);
        HandOffHobCreate(&instance_, &sec_);
        if (volume != nullptr) {
            BootFvInstall(&instance_, &sec_);
        }
        return Services();
    }
    CONST EFI_PEI_SERVICES** Services() {
        return const_cast<CONST EFI_PEI_SERVICES**>(&instance_.ServicesPointer);
    }

    VOID GuidHobAdd(const EFI_GUID& name, const void* data, std::size_t size) {
        VOID* hob = nullptr;
        CONST EFI_PEI_SERVICES** services = Services();
        if ((*services)->CreateHob(
                services, EFI_HOB_TYPE_GUID_EXTENSION,
                static_cast<UINT16>(sizeof(EFI_HOB_GUID_TYPE) + ((size + 7) & ~std::size_t{7})),
                &hob) == EFI_SUCCESS) {
            static_cast<EFI_HOB_GUID_TYPE*>(hob)->Name = name;
            std::memcpy(static_cast<EFI_HOB_GUID_TYPE*>(hob) + 1, data, size);
        }
    }

private:
    CoreInstance instance_{};
    EFI_SEC_PEI_HAND_OFF sec_{};
};

} // namespace pei_harness

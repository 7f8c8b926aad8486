// A PEI core with permanent memory and a set of simulated processors, for the tests of the MP start-up and
// the MP services.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Library/PeiAcpiTimerLib.h"
#include "MpInit.h"
#include "core_harness.h"

namespace mp_test {

constexpr std::uint64_t kMemory = 0x4000000;
constexpr std::uint64_t kMemorySize = 0x1000000;

class MpMachineTest : public ::testing::Test, public core_test::CoreHarness {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(Table().InstallPeiMemory(Services(), kMemory, kMemorySize), EFI_SUCCESS);
        ASSERT_EQ(AcpiTimerLibConstructor(), RETURN_SUCCESS);
        // A microsecond passes with every poll of the ACPI timer once every running processor has taken a
        // turn: before the second start-up IPI, 200 us after the first, every AP is well into its start.
        simvm::machine().clock().set_step_ns(1000);
    }
    void TearDown() override {
        simvm::machine().processors().reset(simvm::machine().config());
        Stop();
    }

    void LowMemory(std::uint64_t start, std::uint64_t length, std::uint32_t attributes = 0) {
        EFI_HOB_RESOURCE_DESCRIPTOR* hob = nullptr;
        ASSERT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(*hob),
                                    reinterpret_cast<VOID**>(&hob)),
                  EFI_SUCCESS);
        hob->ResourceType = EFI_RESOURCE_SYSTEM_MEMORY;
        hob->ResourceAttribute = attributes;
        hob->PhysicalStart = start;
        hob->ResourceLength = length;
    }
    void Allocation(std::uint64_t start, std::uint64_t length) {
        EFI_HOB_MEMORY_ALLOCATION* hob = nullptr;
        ASSERT_EQ(Table().CreateHob(Services(), EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(*hob),
                                    reinterpret_cast<VOID**>(&hob)),
                  EFI_SUCCESS);
        hob->AllocDescriptor.MemoryBaseAddress = start;
        hob->AllocDescriptor.MemoryLength = length;
        hob->AllocDescriptor.MemoryType = EfiBootServicesData;
    }
    // A new set of processors; the boot processor keeps its IDT (the PEI services pointer lies below it).
    static void Processors(const std::vector<std::uint32_t>& apic_ids) {
        IA32_DESCRIPTOR idt{};
        CpuReadIdtr(&idt);
        simvm::machine().processors().start(static_cast<unsigned>(apic_ids.size()), simvm::machine().config(),
                                            apic_ids);
        CpuWriteIdtr(&idt);
    }
};

} // namespace mp_test

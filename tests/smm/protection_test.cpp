// Memory protection of SMM: the ready-to-lock capture and the remaining tasks, then the page-fault
// handler's stop on a forbidden access, checked against what the tables say.
#include <cstring>

#include "Platform/CpuInstructions.h"
#include "Protocol/SmmMemoryAttribute.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

class ProtectionTest : public SmmFixture {
protected:
    void LockDown() {
        M->Smm().SignalReadyToLock();
        M->Smi();
    }
    MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL* Attributes() {
        return Protocol<MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL>(gMervoSmmMemoryAttributeProtocolGuid);
    }
    // Boot-services data the DXE core gave out, in guest memory.
    std::uint64_t BootServicesData() {
        EFI_PHYSICAL_ADDRESS page = 0;
        EXPECT_EQ(M->Dxe().AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &page), EFI_SUCCESS);
        return page;
    }
};

TEST_F(ProtectionTest, ReadyToLockCapturesTheMapAndTheFirstSmiAfterItLocksDown) {
    Boot(2);
    const std::uint64_t data = BootServicesData();
    LockDown();
    const std::string out = M->DebugOutput();
    // The remaining tasks, in order.
    const char* steps[] = {"GetUefiMemoryMap",          "UpdateUefiMemMapAttributes Start...",
                           "UefiMemory protection: 0x", "UpdateUefiMemMapAttributes Done.",
                           "SetPageTableAttributes",    "Start..."};
    std::size_t at = 0;
    for (const char* step : steps) {
        const std::size_t found = out.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << "\n" << out;
        at = found;
    }
    // Inside an SMI, the attributes as the tables now have them.
    UINT64 data_attributes = 0, smram_attributes = 0;
    EFI_STATUS data_status = 0, smram_status = 0;
    InNextSmi([&] {
        data_status = Attributes()->GetMemoryAttributes(Attributes(), data, 0x1000, &data_attributes);
        smram_status = Attributes()->GetMemoryAttributes(Attributes(), 0x7F100000, 0x1000, &smram_attributes);
    });
    EXPECT_EQ(data_status, EFI_SUCCESS);
    EXPECT_EQ(data_attributes & EFI_MEMORY_RP, EFI_MEMORY_RP);
    EXPECT_EQ(smram_status, EFI_SUCCESS);
    EXPECT_EQ(smram_attributes, 0u);
}

// The lock-down changes the tables under every processor: each AP reloads CR3 (the TLB flush broadcast)
// in that SMI, beyond what an ordinary SMI does.
TEST_F(ProtectionTest, TheLockDownFlushesTheTlbOfEveryProcessor) {
    Boot(3);
    auto cr3_writes = [](unsigned cpu) {
        unsigned n = 0;
        for (const Access& a : machine().trace().of(AccessKind::WriteCr)) {
            n += a.Target == 3 && a.Processor == cpu ? 1 : 0;
        }
        return n;
    };
    machine().trace().clear();
    M->Smi();
    const unsigned ordinary[3] = {cr3_writes(0), cr3_writes(1), cr3_writes(2)};
    machine().trace().clear();
    LockDown();
    for (unsigned cpu = 0; cpu < 3; ++cpu) {
        EXPECT_GT(cr3_writes(cpu), ordinary[cpu]) << "CPU " << cpu;
    }
}

using ProtectionDeathTest = ProtectionTest;

TEST_F(ProtectionDeathTest, ReadingBootServicesDataFromAnSmiHandlerAfterReadyToLockStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Boot(2);
            const std::uint64_t data = BootServicesData();
            LockDown();
            InNextSmi([&] {
                volatile std::uint8_t value = *reinterpret_cast<volatile std::uint8_t*>(data);
                (void)value;
            });
        },
        "Access SMM communication forbidden address \\(0x[0-9A-F]+\\)!");
}

TEST_F(ProtectionDeathTest, AStackOverflowIntoTheGuardPageStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Boot(2);
            // The guard page of CPU 1's stack: the second page of its 0x6000 bytes.
            const std::uint64_t guard = GuardPage(1);
            InNextSmi([&] {
                Processor& ap = machine().processors().at(1);
                machine().processors().inject_page_fault(ap, guard + 0xFF8, 0x2, 0);
                while (true) {
                    CpuPause();
                }
            });
        },
        "SMM stack overflow!");
}

// Native code cannot fetch from guest memory, so the fetch is injected: an instruction fetch outside SMRAM
// after lock-down reports the address and stops.
TEST_F(ProtectionDeathTest, AnInjectedFetchOutsideSmramStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Boot(2);
            LockDown();
            InNextSmi([&] {
                constexpr std::uint64_t kInstructionFetch = 0x10, kPresent = 0x1;
                machine().processors().inject_page_fault(machine().processors().at(0), 0x40000000,
                                                         kInstructionFetch | kPresent, 0x40000000);
                CpuPause(); // the delivery point
            });
        },
        "Code executed on IP\\(0x40000000\\) out of SMM range after SMM is locked!");
}

} // namespace

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

class MemoryAttributeTest : public SmmFixture {
protected:
    MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL* Attributes() {
        return Protocol<MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL>(gMervoSmmMemoryAttributeProtocolGuid);
    }
    static constexpr std::uint64_t kRange = 0x40000000; // conventional memory, 2 MiB aligned
};

TEST_F(MemoryAttributeTest, AttributesDifferingAcrossTheRangeAreNoMapping) {
    Boot(1);
    EFI_STATUS set = 0, whole = 0, beyond = 0;
    UINT64 attributes = 0;
    InNextSmi([&] {
        set = Attributes()->SetMemoryAttributes(Attributes(), kRange, 0x200000, EFI_MEMORY_RO);
        whole = Attributes()->GetMemoryAttributes(Attributes(), kRange, 0x200000, &attributes);
        UINT64 ignored = 0;
        beyond = Attributes()->GetMemoryAttributes(Attributes(), kRange, 0x201000, &ignored);
    });
    EXPECT_EQ(set, EFI_SUCCESS);
    EXPECT_EQ(whole, EFI_SUCCESS);
    EXPECT_EQ(attributes & EFI_MEMORY_RO, EFI_MEMORY_RO);
    EXPECT_EQ(beyond, EFI_NO_MAPPING); // a 2 MiB read-only page, then a writable one
}

TEST_F(MemoryAttributeTest, ARangeMadePresentAgainIsReadOnlyUnlessReadOnlyIsClearedToo) {
    Boot(1);
    UINT64 hidden = 0, again = 0, writable = 0;
    InNextSmi([&] {
        Attributes()->SetMemoryAttributes(Attributes(), kRange, 0x1000, EFI_MEMORY_RP);
        Attributes()->GetMemoryAttributes(Attributes(), kRange, 0x1000, &hidden);
        // Present again over two pages: the second was present and writable all along.
        Attributes()->ClearMemoryAttributes(Attributes(), kRange, 0x2000, EFI_MEMORY_RP);
        Attributes()->GetMemoryAttributes(Attributes(), kRange, 0x2000, &again);
        Attributes()->ClearMemoryAttributes(Attributes(), kRange, 0x2000, EFI_MEMORY_RO);
        Attributes()->GetMemoryAttributes(Attributes(), kRange, 0x2000, &writable);
    });
    EXPECT_EQ(hidden & EFI_MEMORY_RP, EFI_MEMORY_RP);
    EXPECT_EQ(again & (EFI_MEMORY_RP | EFI_MEMORY_RO), EFI_MEMORY_RO);
    EXPECT_EQ(writable & (EFI_MEMORY_RP | EFI_MEMORY_RO), 0u);
    const std::string out = M->DebugOutput();
    EXPECT_NE(
        out.find(
            "SMM ConvertMemoryPageAttributes: [0x40001000, 0x40002000] is set from ReadWrite to ReadOnly"),
        std::string::npos)
        << out;
    EXPECT_EQ(out.find("[0x40000000, "), std::string::npos) << out; // the hidden page was not writable
}

TEST_F(MemoryAttributeTest, FiftyTwoAddressBitsWithoutFiveLevelPagingAreCappedAt47) {
    smm::SmmMachineOptions options = smm::SmmMachineOptions::WithCpus(1);
    options.PhysicalAddressBits = 52;
    Boot(options);
    const std::string out = M->DebugOutput();
    EXPECT_NE(out.find("5LevelPaging Needed             - 0"), std::string::npos) << out;
    EXPECT_NE(out.find("PhysicalAddressBits             - 47"), std::string::npos) << out;
}

} // namespace

// EarlyApStarter's memory-discovered notification on simulated processors: the MP information 2 HOBs, the
// self-test record and the SEC platform information 2 PPI, the MP services, the exception gates as the
// vector hand-off information asks, and the pre-migration volume taken out of the page tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Guid/MpInformation2.h"
#include "Library/CpuPageTableLib.h"
#include "Library/PeiHobLib.h"
#include "MemoryDiscovered.h"
#include "MpServices.h"
#include "Platform/CpuInterruptGate.h"
#include "Ppi/SecPlatformInformation.h"
#include "Ppi/VectorHandoffInfo.h"
#include "identity_page_tables.h"
#include "mp_machine_fixture.h"
#include "paging_oracle.h"

namespace {

// One MP information 2 HOB decoded for comparison: Index is the HOB's ProcessorIndex, and each
// entry pairs the processor's information with the core type byte that follows it.
struct MpInformation2 {
    std::uint64_t Index;
    std::vector<std::pair<EFI_PROCESSOR_INFORMATION, std::uint8_t>> Entries;
};

// Walks the HOB list and copies each match, in list order. The next search has to start HobLength
// bytes further on, since a search from the same HOB would find it again. A wrong entry size or
// version is reported as a failure, but the walk goes on.
std::vector<MpInformation2> MpInformation2Hobs() {
    std::vector<MpInformation2> hobs;
    for (VOID* hob = FirstGuidHobFind(&gMpInformation2HobGuid); hob != nullptr;
         hob = NextGuidHobFind(&gMpInformation2HobGuid,
                               static_cast<UINT8*>(hob) +
                                   static_cast<EFI_HOB_GENERIC_HEADER*>(hob)->HobLength)) {
        // The data begins 24 bytes in, after the 8-byte generic header and the 16-byte GUID.
        const auto* data = reinterpret_cast<const MP_INFORMATION2_HOB_DATA*>(static_cast<UINT8*>(hob) + 24);
        EXPECT_EQ(data->EntrySize, 56);
        EXPECT_EQ(data->Version, 1);
        MpInformation2 record{data->ProcessorIndex, {}};
        const auto* entry = reinterpret_cast<const UINT8*>(data + 1);
        // The stride of 56 is the EntrySize checked above. The information fills bytes 0 to 47, so
        // the core type is at byte 48; entry 1 starts at byte 56 and has its core type at byte
        // 104.
        for (unsigned i = 0; i < data->NumberOfProcessors; ++i, entry += 56) {
            EFI_PROCESSOR_INFORMATION info;
            std::memcpy(&info, entry, sizeof(info));
            record.Entries.emplace_back(info, entry[48]);
        }
        hobs.push_back(record);
    }
    return hobs;
}

// The record of the GUID HOB of the SEC platform information 2 GUID: (APIC ID, self-test result) pairs.
std::vector<std::pair<std::uint32_t, std::uint32_t>> BistHob() {
    // Without the HOB the list stays empty, so a comparison against expected pairs fails rather
    // than reading through a null pointer.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;
    VOID* hob = FirstGuidHobFind(&gEfiSecPlatformInformation2PpiGuid);
    if (hob == nullptr) {
        return entries;
    }
    const auto* record = reinterpret_cast<const UINT32*>(static_cast<UINT8*>(hob) + 24);
    // Word 0 is the count and each pair takes two words after it: pair 2 is in words 5 and 6.
    for (UINT32 i = 0; i < record[0]; ++i) {
        entries.emplace_back(record[1 + 2 * i], record[2 + 2 * i]);
    }
    return entries;
}

// A security phase that recorded only the boot processor.
EFI_STATUS EFIAPI BspOnlyRecord(CONST EFI_PEI_SERVICES**, UINT64* Size,
                                EFI_SEC_PLATFORM_INFORMATION_RECORD2* Record) {
    // 12 bytes are the 4-byte count and one 8-byte instance. A caller first asks with a smaller
    // size, gets the needed one back, and calls again with a buffer; Record is not touched on the
    // first call, so it may be null then.
    if (*Size < 12) {
        *Size = 12;
        return EFI_BUFFER_TOO_SMALL;
    }
    Record->NumberOfCpus = 1;
    Record->CpuInstance[0] = {0, 0};
    return EFI_SUCCESS;
}
EFI_SEC_PLATFORM_INFORMATION2_PPI gBspOnlyPpi = {BspOnlyRecord};

class MemoryDiscoveredTest : public mp_test::MpMachineTest {
protected:
    // Calls the notification directly, with null for the services, descriptor and PPI, so a test
    // decides when memory counts as discovered.
    EFI_STATUS Notify() { return MemoryDiscoveredPpiNotifyCallback(nullptr, nullptr, nullptr); }
    // Finds instance 0 of the PPI. A failed lookup gives nullptr, which lets tests check for
    // absence as well as presence.
    template <typename T> static T* Locate(const EFI_GUID& guid) {
        VOID* ppi = nullptr;
        return EFI_ERROR(PeiPpiLocate(&guid, 0, nullptr, &ppi)) ? nullptr : static_cast<T*>(ppi);
    }
};

TEST_F(MemoryDiscoveredTest, OneProcessorGivesAnEntryAndAnEmptyHobAtIndexOne) {
    LowMemory(0, 0xA0000);
    Processors({0});
    ASSERT_EQ(Notify(), EFI_SUCCESS);
    const auto hobs = MpInformation2Hobs();
    ASSERT_EQ(hobs.size(), 2u);
    EXPECT_EQ(hobs[0].Index, 0u);
    ASSERT_EQ(hobs[0].Entries.size(), 1u);
    // 7 is the sum of three flags: boot processor (1), enabled (2) and healthy (4).
    EXPECT_EQ(hobs[0].Entries[0].first.StatusFlag, 7u);
    EXPECT_EQ(hobs[0].Entries[0].second, 0); // no CPUID leaf 0x1A
    EXPECT_EQ(hobs[1].Index, 1u);
    EXPECT_TRUE(hobs[1].Entries.empty());
    EXPECT_NE(Locate<EFI_PEI_MP_SERVICES_PPI>(gEfiPeiMpServicesPpiGuid), nullptr);
    EXPECT_NE(Locate<PEI_MP_SERVICES2_PPI>(gPeiMpServices2PpiGuid), nullptr);
    // No self-test source: a message, and the module's own PPI reads back its HOB.
    EXPECT_NE(Console().find("Does not find any stored CPU BIST information from PPI!\n"), std::string::npos);
    auto* sec = Locate<EFI_SEC_PLATFORM_INFORMATION2_PPI>(gEfiSecPlatformInformation2PpiGuid);
    ASSERT_NE(sec, nullptr);
    UINT64 size = 0;
    // With size 0 the call only reports the size needed, so a null record is accepted.
    EXPECT_EQ(sec->PlatformInformation2(nullptr, &size, nullptr), EFI_BUFFER_TOO_SMALL);
    // The 24-byte header and 12 bytes of data make 36, rounded up to 40; taking the header off
    // again leaves 16.
    EXPECT_EQ(size, 16u); // the HOB's data: 12 bytes, the HOB padded to 8
    // Four words hold the 16 bytes. They start as all ones so that the zero self-test result read
    // from word 2 must have been written by the call.
    std::vector<UINT32> record(4, 0xFFFFFFFF);
    EXPECT_EQ(sec->PlatformInformation2(
                  nullptr, &size, reinterpret_cast<EFI_SEC_PLATFORM_INFORMATION_RECORD2*>(record.data())),
              EFI_SUCCESS);
    EXPECT_EQ(record[0], 1u);
    EXPECT_EQ(record[2], 0u);
}

TEST_F(MemoryDiscoveredTest, ASecRecordOfTheBspAloneIsReplacedWithEveryProcessor) {
    LowMemory(0, 0xA0000);
    Processors({0, 2, 4, 6});
    // Set before Notify, because the processors report their self-test during the start-up it
    // runs. Position 2 in the list is APIC ID 4.
    simvm::machine().processors().at(2).Bist = 0x40;
    // Leaf 0 has to report 0x1A as the highest leaf, or leaf 0x1A counts as absent. The core type
    // is the top byte of that leaf's EAX: 0x40000001 gives 0x40.
    simvm::machine().set_cpuid(0, 0, simvm::CpuidResult{0x1A, 0x756E6547, 0x6C65746E, 0x49656E69});
    simvm::machine().set_cpuid(0x1A, 0, simvm::CpuidResult{0x40000001, 0, 0, 0});
    // Static, because the installed descriptor is referred to by address and must outlive this
    // function's stack frame.
    static EFI_PEI_PPI_DESCRIPTOR descriptor = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
        const_cast<EFI_GUID*>(&gEfiSecPlatformInformation2PpiGuid), &gBspOnlyPpi};
    ASSERT_EQ(PeiPpiInstall(&descriptor), EFI_SUCCESS);

    ASSERT_EQ(Notify(), EFI_SUCCESS);
    // Four pairs instead of the single one BspOnlyRecord supplies, in APIC ID order, with the
    // failed self-test at APIC ID 4.
    EXPECT_EQ(BistHob(),
              (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 0}, {2, 0}, {4, 0x40}, {6, 0}}));
    auto* sec = Locate<EFI_SEC_PLATFORM_INFORMATION2_PPI>(gEfiSecPlatformInformation2PpiGuid);
    EXPECT_NE(sec, &gBspOnlyPpi);
    EXPECT_NE(Console().find("  APICID - 0x00000004, BIST - 0x00000040\n"), std::string::npos);

    const auto hobs = MpInformation2Hobs();
    ASSERT_EQ(hobs.size(), 2u);
    ASSERT_EQ(hobs[0].Entries.size(), 4u);
    for (unsigned n = 0; n < 4; ++n) {
        EXPECT_EQ(hobs[0].Entries[n].first.ProcessorId, 2 * n) << n;
        EXPECT_EQ(hobs[0].Entries[n].second, 0x40) << n; // every processor's core type
    }
    // The second HOB's index continues after the four entries of the first: 0 + 4.
    EXPECT_EQ(hobs[1].Index, 4u);
}

TEST_F(MemoryDiscoveredTest, GatesFollowTheVectorHandOffAndAnUnknownAttributeStops) {
    LowMemory(0, 0xA0000);
    Processors({0});
    IA32_DESCRIPTOR idtr{};
    CpuReadIdtr(&idtr);
    auto* gates = reinterpret_cast<IA32_IDT_GATE_DESCRIPTOR*>(idtr.Base);
    // A recognisable gate for vector 3, written before the set-up so that the byte comparison
    // below shows any change to it.
    const IA32_IDT_GATE_DESCRIPTOR kept = {0x1234, 0x10, 0, 0x8E, 0x5678, 0, 0};
    gates[3] = kept;
    static EFI_VECTOR_HANDOFF_INFO info[] = {{3, EFI_VECTOR_HANDOFF_DO_NOT_HOOK, {}}, {0, 0, {}}};
    // The last-entry attribute ends the list; without it a reader would run past the array.
    info[1].Attribute = EFI_VECTOR_HANDOFF_LAST_ENTRY;
    static EFI_PEI_VECTOR_HANDOFF_INFO_PPI ppi = {info};
    static EFI_PEI_PPI_DESCRIPTOR descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                    EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                const_cast<EFI_GUID*>(&gEfiVectorHandoffInfoPpiGuid), &ppi};
    ASSERT_EQ(PeiPpiInstall(&descriptor), EFI_SUCCESS);

    ASSERT_EQ(ExceptionHandlersSetUp(), EFI_SUCCESS);
    // Limit is the last valid byte, so one is added before dividing by the 16 bytes of a 64-bit
    // gate. A limit of 0xFFF gives 256 gates, cut to the 32 exception vectors.
    const unsigned count = std::min(32u, (idtr.Limit + 1u) / 16u);
    for (unsigned vector = 0; vector < count; ++vector) {
        if (vector == 3) {
            EXPECT_EQ(std::memcmp(&gates[3], &kept, sizeof(kept)), 0);
            continue;
        }
        // 0x8E is a present interrupt gate of privilege level 0. The handler address is split over
        // three fields, so a nonzero OR of them shows that one was filled in.
        EXPECT_EQ(gates[vector].Type, 0x8E) << vector;
        EXPECT_NE(gates[vector].OffsetLow | gates[vector].OffsetHigh | gates[vector].OffsetUpper, 0u)
            << vector;
    }

    // The installed PPI points at this array, so the change reaches Notify without another
    // install. 3 is none of the defined attributes, and the callback must fail before it publishes
    // the MP services or the HOBs.
    info[0].Attribute = 3;
    EXPECT_EQ(Notify(), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Locate<EFI_PEI_MP_SERVICES_PPI>(gEfiPeiMpServicesPpiGuid), nullptr);
    EXPECT_TRUE(MpInformation2Hobs().empty());
}

TEST_F(MemoryDiscoveredTest, ThePreMigrationVolumeIsUnmapped) {
    LowMemory(0, 0xA0000);
    Processors({0});
    const std::uint64_t saved_cr3 = CpuReadCr3();
    CpuWriteCr3(simvm::IdentityPageTablesBuild(0x3F00000, 0, false));
    // The first word is the volume's base and the last its length, so the hole runs from 0x820000
    // up to, but not including, 0x840000.
    const UINT32 fv[4] = {0x820000, 0x4800000, 0x4800000, 0x20000};
    std::memcpy(GuidHobBuild(&gMigratedFvInfoGuid, sizeof(fv)), fv, sizeof(fv));

    ASSERT_EQ(Notify(), EFI_SUCCESS);
    IA32_MAP_ENTRY map[16];
    // Goes in as the capacity of map and comes back as the number of ranges found.
    UINTN count = 16;
    ASSERT_EQ(PagingRangeParse(CpuReadCr3(), Paging4Level, map, &count), RETURN_SUCCESS);
    // An emulator's MMU through the same CR3: the volume's first and last bytes fault, its neighbours pass.
    cpu_tests::PagingOracle oracle({CpuReadCr3(), false, true});
    // The first byte, the middle and the last 8 bytes of the volume (0x83FFF8 + 8 = 0x840000).
    for (const std::uint64_t at : {0x820000ull, 0x830000ull, 0x83FFF8ull}) {
        const auto result = oracle.Probe(at, cpu_tests::ProbeAccess::Read);
        EXPECT_TRUE(result.Faulted) << std::hex << at;
        EXPECT_EQ(result.Cr2, at) << std::hex << at;
    }
    for (const std::uint64_t at : {0x81FFF8ull, 0x840000ull}) {
        EXPECT_FALSE(oracle.Probe(at, cpu_tests::ProbeAccess::Read).Faulted) << std::hex << at;
    }
    // Put back before the count is asserted, since a failed ASSERT returns at once and would leave
    // the test's tables in CR3.
    CpuWriteCr3(saved_cr3);
    // One hole cuts the identity mapping in two: 0 to 0x820000, and from 0x840000 upwards.
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(map[0].LinearAddress, 0u);
    EXPECT_EQ(map[0].Length, 0x820000u);
    EXPECT_EQ(map[1].LinearAddress, 0x840000u);
}

} // namespace

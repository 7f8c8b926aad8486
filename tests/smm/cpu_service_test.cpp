// The processor service protocol and the hot-plug records published through build settings 53 and 58.
#include <cstring>

#include "Protocol/SmmCpuService.h"
#include "smm_test_support.h"

namespace {

using namespace simvm;
using smm_tests::SmmFixture;

class CpuServiceTest : public SmmFixture {
protected:
    void CheckRecords();
    EFI_SMM_CPU_SERVICE_PROTOCOL* Service() {
        return Protocol<EFI_SMM_CPU_SERVICE_PROTOCOL>(gEfiSmmCpuServiceProtocolGuid);
    }
};

TEST_F(CpuServiceTest, TheHotPlugDataIsAtTheAddressOfSetting53) {
    simvm::smm::SmmMachineOptions options = simvm::smm::SmmMachineOptions::WithCpus(2);
    options.ExtraSlots = 2;
    Boot(options);
    // The records live in SMRAM: the test reads them as the host, with SMRAM reachable.
    M->Platform().smram().host_access([&] { CheckRecords(); });
}

void CpuServiceTest::CheckRecords() {
    const auto* data = reinterpret_cast<const std::uint8_t*>(M->Dxe().Pcd().Get(53));
    ASSERT_NE(data, nullptr);
    std::uint32_t revision, count, smrr_base, smrr_size;
    std::uint64_t apic_ids, smbases;
    std::memcpy(&revision, data + 0, 4);
    std::memcpy(&count, data + 4, 4);
    std::memcpy(&apic_ids, data + 8, 8);
    std::memcpy(&smbases, data + 16, 8);
    std::memcpy(&smrr_base, data + 28, 4);
    std::memcpy(&smrr_size, data + 32, 4);
    EXPECT_EQ(revision, 1u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(smrr_base, 0x7F000000u);
    EXPECT_EQ(smrr_size, 0x800000u);
    const auto* ids = reinterpret_cast<const std::uint64_t*>(apic_ids);
    const auto* bases = reinterpret_cast<const std::uint64_t*>(smbases);
    EXPECT_EQ(ids[1], 1u);
    // Slots beyond the processors present: no APIC ID, but their SMBASE from the HOB.
    EXPECT_EQ(ids[3], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(bases[3], M->SmBase(3));
    // The eject data: the selector map after the 24-byte header, every entry none.
    const auto* eject = reinterpret_cast<const std::uint8_t*>(M->Dxe().Pcd().Get(58));
    ASSERT_NE(eject, nullptr);
    std::uint64_t map, handler;
    std::uint32_t entries;
    std::memcpy(&map, eject, 8);
    std::memcpy(&handler, eject + 8, 8);
    std::memcpy(&entries, eject + 16, 4);
    EXPECT_EQ(map, (reinterpret_cast<std::uint64_t>(eject) + 24 + 7) & ~7ull);
    EXPECT_EQ(handler, 0u);
    EXPECT_EQ(entries, 4u);
    EXPECT_EQ(reinterpret_cast<const std::uint64_t*>(map)[2], 0xFFFFFFFFFFFFFFFFull);
}

TEST_F(CpuServiceTest, OneProcessorMeansNoEjectData) {
    Boot(1);
    EXPECT_EQ(M->Dxe().Pcd().Get(58), 0u);
}

TEST_F(CpuServiceTest, PendingOperationsFollowTheirOrderAndTheirChecks) {
    simvm::smm::SmmMachineOptions options = simvm::smm::SmmMachineOptions::WithCpus(3);
    options.ExtraSlots = 1;
    Boot(options);
    std::uint64_t* apic_ids = nullptr;
    M->Platform().smram().host_access(
        [&] { apic_ids = *reinterpret_cast<std::uint64_t**>(M->Dxe().Pcd().Get(53) + 8); });
    EFI_STATUS unknown = 0, added = 0, twice = 0, switch_after_add = 0, removed = 0, switch_after_remove = 0;
    EFI_STATUS switch_self = 0;
    UINTN slot = 99, me = 99;
    InNextSmi([&] {
        auto* s = Service();
        unknown = s->AddProcessor(s, 7, &slot);
        apic_ids[3] = 7; // the hot-plug handler wrote the new processor's APIC ID into the slot
        added = s->AddProcessor(s, 7, &slot);
        twice = s->AddProcessor(s, 7, &slot);
        switch_after_add = s->SwitchBsp(s, 3);
        removed = s->RemoveProcessor(s, 2);
        switch_after_remove = s->SwitchBsp(s, 2);
        switch_self = s->SwitchBsp(s, 0);
        s->WhoAmI(s, &me);
    });
    EXPECT_EQ(unknown, EFI_INVALID_PARAMETER);
    EXPECT_EQ(added, EFI_SUCCESS);
    EXPECT_EQ(slot, 3u);
    EXPECT_EQ(twice, EFI_ALREADY_STARTED);
    EXPECT_EQ(switch_after_add, EFI_UNSUPPORTED);
    EXPECT_EQ(removed, EFI_SUCCESS);
    EXPECT_EQ(switch_after_remove, EFI_NOT_FOUND);
    EXPECT_EQ(switch_self, EFI_UNSUPPORTED);
    EXPECT_EQ(me, 0u);
    M->Platform().smram().host_access([&] { EXPECT_EQ(apic_ids[2], 0xFFFFFFFFFFFFFFFFull); });
}

TEST_F(CpuServiceTest, ASwitchRequestedInOneSmiMakesThatProcessorTheNextBsp) {
    Boot(3);
    EFI_STATUS status = 0;
    InNextSmi([&] {
        auto* s = Service();
        status = s->SwitchBsp(s, 2);
    });
    EXPECT_EQ(status, EFI_SUCCESS);
    // Only processor 0 has the BSP bit; the switch candidate alone may take the BSP role next time.
    machine().processors().at(2).write_msr(0x1B, machine().processors().at(2).read_msr(0x1B) | (1u << 8));
    M->Smi();
    ASSERT_EQ(M->Smm().Smis().size(), 2u);
    EXPECT_EQ(M->Smm().Smis()[1].Bsp, 2u);
}

} // namespace

// SEV-SNP AP creation against the hypervisor model: each AP's VMSA as the real-mode start at the wake-up
// buffer, marked by RMPADJUST or through the SVSM and run by the AP creation exit; a second start recycles
// the page; the VMSA kept off 2 MiB boundaries; the SEV-SNP APIC ID HOB bounded by its length.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <vector>

#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "SevSnpApCreation.h"
#include "mp_machine_fixture.h"
#include "sev_hypervisor.h"

namespace {

constexpr std::uint64_t kWakeupBuffer = 0x9F000;
constexpr std::uint64_t kExchange = 0x9F000 + 57;
constexpr std::uint64_t kGhcb = 0x800000;
constexpr std::uint64_t kCallingArea = 0x802000;

// The APs that ran the code at the wake-up buffer.
std::atomic<unsigned> StartedAps{0};
void __attribute__((ms_abi)) StartedAtWakeupBuffer(std::uint64_t, std::uint32_t) {
    StartedAps.fetch_add(1);
    simvm::machine().processors().halt_until_started(simvm::machine().processors().current());
}

template <typename T> T At(std::uint64_t address) {
    T value{};
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof(T));
    return value;
}

class SevSnpApCreationTest : public mp_test::MpMachineTest {
protected:
    void SetUp() override {
        MpMachineTest::SetUp();
        Processors({0, 4, 8, 12});
        Model.emplace(); // after the machine's reset, which removes any model
        StartedAps = 0;
        simvm::machine().processors().announce_code(kWakeupBuffer, 0x1000, StartedAtWakeupBuffer);
        simvm::machine().processor().write_msr(0xC0010130, kGhcb);
        simvm::machine().processor().write_msr(0xC0010131, 0x7); // SEV, SEV-ES, SEV-SNP
        std::memset(reinterpret_cast<void*>(0x80D148), 0, 0x18);
        Data = MpBufferAllocate(4, 0xFFF);
        ASSERT_NE(Data, nullptr);
        Data->CpuCount = 4;
        Data->InitFlag = ApInitDone;
        Data->WakeupBuffer = kWakeupBuffer;
        Data->MpCpuExchangeInfo = kExchange;
        reinterpret_cast<MP_CPU_EXCHANGE_INFO*>(kExchange)->BufferStart = kWakeupBuffer;
        for (unsigned n = 0; n < 4; ++n) {
            MpCpuInfo(Data, n)->ApicId = n * 4;
        }
    }
    void WaitForStarted(unsigned count) {
        while (StartedAps.load() < count) {
            CpuPause();
        }
    }
    void Svsm(std::uint8_t vmpl) {
        *reinterpret_cast<UINT64*>(0x80D148) = 1;
        *reinterpret_cast<UINT64*>(0x80D150) = kCallingArea;
        *reinterpret_cast<UINT8*>(0x80D15C) = vmpl;
        Model->enable_svsm(kCallingArea);
    }

    std::optional<simvm::SevHypervisor> Model;
    CPU_MP_DATA* Data = nullptr;
};

TEST_F(SevSnpApCreationTest, EachApIsCreatedFromAVmsaThatStartsItAtTheWakeupBuffer) {
    SevSnpStartAps(Data, MAX_UINTN);
    WaitForStarted(3);

    const auto creations = Model->ap_creations();
    ASSERT_EQ(creations.size(), 3u);
    const auto adjusts = Model->rmpadjusts();
    ASSERT_EQ(adjusts.size(), 3u);
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
    for (unsigned n = 1; n < 4; ++n) {
        const auto& c = creations[n - 1];
        const std::uint64_t vmsa = MpApData(Data, n)->SevEsSaveArea;
        EXPECT_EQ(c.Request, 1u);
        EXPECT_EQ(c.ApicId, n * 4);
        EXPECT_EQ(c.Vmsa, vmsa);
        EXPECT_EQ(c.Vmpl, 0u);
        EXPECT_EQ(c.SevFeatures, 0x1u);
        EXPECT_TRUE(c.Accepted);
        EXPECT_EQ(adjusts[n - 1].Address, vmsa);
        EXPECT_EQ(adjusts[n - 1].Attributes, 0x10001u);
        EXPECT_TRUE(Model->page_vmsa(vmsa));
    }
    const auto exits = Model->exits_of(0x80000013);
    ASSERT_EQ(exits.size(), 3u);
    EXPECT_EQ(exits[0].Info1, (std::uint64_t{4} << 32) | 1);

    // The save area of one AP: real mode at the wake-up buffer, the rest as the reset state.
    const std::uint64_t vmsa = MpApData(Data, 2)->SevEsSaveArea;
    struct Field {
        std::uint32_t Offset, Size;
        std::uint64_t Value;
    };
    const Field fields[] = {
        {0x010, 2, 0x9F00},
        {0x012, 2, 0x9A},
        {0x014, 4, 0xFFFF},
        {0x018, 8, 0x9F000},
        {0x178, 8, 0},
        {0x020, 2, 0},
        {0x022, 2, 0x92},
        {0x024, 4, 0xFFFF},
        {0x052, 2, 0x92},
        {0x064, 4, 0xFFFF},
        {0x084, 4, 0xFFFF},
        {0x072, 2, 0x83},
        {0x074, 4, 0xFFFF},
        {0x094, 4, 0xFFFF},
        {0x0D0, 8, 0x1000},
        {0x160, 8, 0x400},
        {0x168, 8, 0xFFFF0FF0},
        {0x170, 8, 2},
        {0x268, 8, 0x0007040600070406},
        {0x3E8, 8, 1},
        {0x408, 4, 0x1F80},
        {0x40C, 2, 0x5555},
        {0x410, 2, 0x40},
        {0x3B0, 8, 1},
        {0x0CA, 1, 0},
    };
    for (const Field& f : fields) {
        std::uint64_t value = 0;
        std::memcpy(&value, reinterpret_cast<const void*>(vmsa + f.Offset), f.Size);
        EXPECT_EQ(value, f.Value) << std::hex << "offset 0x" << f.Offset;
    }
    EXPECT_EQ(At<std::uint64_t>(vmsa + 0x158) & ~0x60000000ull, 0x10u); // CR0: ET, with the BSP's CD and NW
}

// A second start of one AP: one destroy and one create on the same page, the VMSA mark cleared and set again.
TEST_F(SevSnpApCreationTest, ASecondStartRecyclesTheSamePage) {
    SevSnpStartAps(Data, 2);
    WaitForStarted(1);
    const std::uint64_t vmsa = MpApData(Data, 2)->SevEsSaveArea;
    SevSnpStartAps(Data, 2);
    WaitForStarted(2);

    EXPECT_EQ(MpApData(Data, 2)->SevEsSaveArea, vmsa);
    const auto creations = Model->ap_creations();
    ASSERT_EQ(creations.size(), 3u);
    EXPECT_EQ(creations[1].Request, 2u);
    EXPECT_EQ(creations[2].Request, 1u);
    for (const auto& c : creations) {
        EXPECT_EQ(c.Vmsa, vmsa);
        EXPECT_EQ(c.ApicId, 8u);
    }
    const auto adjusts = Model->rmpadjusts();
    ASSERT_EQ(adjusts.size(), 3u);
    EXPECT_EQ(adjusts[1].Attributes, 0x1u);
    EXPECT_EQ(adjusts[2].Attributes, 0x10001u);
    EXPECT_TRUE(Model->page_vmsa(vmsa));
}

// With an SVSM the page is made a VMSA by the create-vCPU call (with its calling area after it); a busy
// answer twice repeats the call, and the VMSA runs at the guest's VMPL.
TEST_F(SevSnpApCreationTest, UnderAnSvsmBusyAnswersRepeatTheCreateCall) {
    for (const std::uint64_t busy : {0x80000007ull, 0x80000000ull}) {
        SCOPED_TRACE(busy);
        Svsm(2);
        Model->svsm_busy_result(busy);
        Model->svsm_busy_answers(2);
        const std::size_t before = Model->svsm_calls().size();
        MpApData(Data, 1)->SevEsSaveArea = 0;
        ASSERT_TRUE(SevSnpPrepareVmsa(MpApData(Data, 1), 4, Data));
        const auto calls = Model->svsm_calls();
        ASSERT_EQ(calls.size() - before, 3u);
        for (std::size_t i = before; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].Rax, 2u);
        }
        EXPECT_TRUE(Model->rmpadjusts().empty());
        const auto creation = Model->ap_creations().back();
        EXPECT_EQ(creation.Vmpl, 2u);
        EXPECT_TRUE(creation.Accepted);
        EXPECT_EQ(At<std::uint8_t>(creation.Vmsa + 0x0CA), 2u);
    }
}

// A reserved allocation whose second page lies on a 2 MiB boundary: the first page becomes the VMSA.
TEST_F(SevSnpApCreationTest, AVmsaIsNeverTwoMibAligned) {
    // Pages come from the top of memory down: take single pages until the next allocation of two would
    // put its second page on a 2 MiB boundary.
    EFI_PHYSICAL_ADDRESS page = 0;
    do {
        ASSERT_EQ(PeiPagesAllocate(EfiReservedMemoryType, 1, &page), EFI_SUCCESS);
    } while (((page - 0x1000) & 0x1FFFFF) != 0);
    ASSERT_TRUE(SevSnpPrepareVmsa(MpApData(Data, 3), 12, Data));
    EXPECT_EQ(MpApData(Data, 3)->SevEsSaveArea, page - 0x2000);
    WaitForStarted(1);
}

// The SEV-SNP APIC ID HOB: during counting its entries name the APs, its count bounded by its length.
TEST_F(SevSnpApCreationTest, CountingTakesTheApicIdsOfTheHobWithinItsLength) {
    auto* hob = static_cast<UINT32*>(GuidHobBuild(&gSevSnpApicIdsGuid, 4 * 4));
    ASSERT_NE(hob, nullptr);
    hob[0] = 1000; // more than the HOB holds: three IDs follow
    hob[1] = 0;
    hob[2] = 12;
    hob[3] = 8;
    UINT32 count = 0;
    ASSERT_NE(SevSnpApicIds(&count), nullptr);
    EXPECT_EQ(count, 3u);

    Data->InitFlag = ApInitConfig;
    Data->MaxLogicalProcessorNumber = 4;
    SevSnpStartAps(Data, MAX_UINTN);
    WaitForStarted(2);
    const auto creations = Model->ap_creations();
    ASSERT_EQ(creations.size(), 2u);
    EXPECT_EQ(creations[0].ApicId, 12u);
    EXPECT_EQ(creations[1].ApicId, 8u);
}

} // namespace

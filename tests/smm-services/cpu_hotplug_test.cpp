// CoreArrivalHandler on the services machine: the hot-plug register block's events collected on an SMI
// whose APM value is 4, a hot-added processor relocated into SMRAM (its first SMI and the pen on the
// real-mode emulator) and added to the processor driver, and a removed one ejected at the end of the SMI.
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "CpuHotPlugData.h"
#include "Library/PcdLib.h"
#include "guest_memory.h"
#include "services_fixture.h"

namespace {

using services_tests::ServicesFixture;

constexpr std::uint8_t kHotplugSmi = 4;
constexpr std::uint64_t kNoApicId = ~0ull;

class CpuHotplugTest : public ServicesFixture {
protected:
    void StartHotplug(unsigned cpus, unsigned extra_slots) {
        simvm::smm::SmmServicesOptions options;
        options.Flash = false;
        options.Machine = simvm::smm::SmmMachineOptions::WithCpus(cpus);
        options.Machine.ExtraSlots = extra_slots;
        options.CpuHotplug = true;
        Start(options, {"PortAccessService", "CoreArrivalHandler"});
        ASSERT_EQ(Loaded["PortAccessService"], EFI_SUCCESS);
        ASSERT_EQ(Loaded["CoreArrivalHandler"], EFI_SUCCESS) << Output();
        HotPlugData = reinterpret_cast<CPU_HOT_PLUG_DATA*>(M->Dxe().Pcd().Get(53));
        EjectData = reinterpret_cast<CPU_HOT_EJECT_DATA*>(M->Dxe().Pcd().Get(58));
        ASSERT_NE(HotPlugData, nullptr);
        ASSERT_NE(EjectData, nullptr);
    }
    simvm::CpuHotplugBlock& Block() { return M->Hotplug(); }
    // The register-block writes of the last SMI.
    std::size_t WritesBefore = 0;
    void HotplugSmi() {
        WritesBefore = Block().writes().size();
        M->Machine().Smi(kHotplugSmi);
    }
    std::uint32_t Add(std::uint32_t apic_id) {
        const auto selector = Block().add(apic_id, simvm::machine().config());
        EXPECT_TRUE(selector.has_value());
        return selector.value_or(0);
    }
    unsigned SmiCountOf(std::uint32_t apic_id) {
        simvm::ProcessorSet& all = simvm::machine().processors();
        for (unsigned i = 0; i < all.count(); ++i) {
            if (all.at(i).apic_id() == apic_id) {
                return static_cast<unsigned>(all.at(i).SmiCount.load());
            }
        }
        return 0;
    }
    simvm::Processor* ByApicId(std::uint32_t apic_id) {
        simvm::ProcessorSet& all = simvm::machine().processors();
        for (unsigned i = 0; i < all.count(); ++i) {
            if (all.at(i).apic_id() == apic_id) {
                return &all.at(i);
            }
        }
        return nullptr;
    }
    // The records lie in SMRAM: the test reads them with the range reachable.
    template <typename F> auto InSmram(F&& read) {
        decltype(read()) value{};
        M->Machine().Platform().smram().host_access([&] { value = read(); });
        return value;
    }
    std::uint64_t SlotApicId(unsigned slot) {
        return InSmram([&] { return HotPlugData->ApicId[slot]; });
    }
    std::uint64_t SlotSmBase(unsigned slot) {
        return InSmram([&] { return HotPlugData->SmBase[slot]; });
    }
    std::uint64_t SlotSelector(unsigned slot) {
        return InSmram([&] { return EjectData->QemuSelectorMap[slot]; });
    }
    bool EjectHandlerSet() {
        return InSmram([&] { return EjectData->Handler != nullptr; });
    }
    std::uint32_t EntryCount() {
        return InSmram([&] { return HotPlugData->ArrayLength; });
    }
    CPU_HOT_PLUG_DATA* HotPlugData = nullptr;
    CPU_HOT_EJECT_DATA* EjectData = nullptr;
};

TEST_F(CpuHotplugTest, AHotAddedProcessorIsRelocatedAndTakesTheNextSmiAtItsSlotsSmbase) {
    StartHotplug(2, 2);
    ASSERT_EQ(EntryCount(), 4u);
    EXPECT_EQ(SlotApicId(2), kNoApicId);
    const std::uint32_t selector = Add(5);
    EXPECT_EQ(selector, 2u);
    HotplugSmi();
    EXPECT_TRUE(Stops.empty()) << Output();
    EXPECT_EQ(SlotApicId(2), 5u);
    simvm::Processor* added = ByApicId(5);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->SmBase, SlotSmBase(2));
    EXPECT_TRUE(Logged("hot-added APIC ID 0x00000005, SMBASE 0x")) << Output();
    EXPECT_TRUE(Logged("EFI_SMM_CPU_SERVICE_PROTOCOL assigned number 2")) << Output();
    // The pen marked its page, and the gate is closed again.
    const auto pen = static_cast<std::uint32_t>(
        std::stoul(Output().substr(Output().find("Post-SMM Pen at 0x") + 18), nullptr, 16));
    EXPECT_EQ(*reinterpret_cast<volatile std::uint8_t*>(simvm::GuestMemory::pointer(pen + 0xFFF)), 1);
    EXPECT_EQ(*reinterpret_cast<volatile std::uint64_t*>(simvm::GuestMemory::pointer(0x30000)), kNoApicId);
    // Two start-up IPIs at the pen, 200 microseconds apart: the vendor is not AMD.
    const auto sipis = simvm::machine().processors().startup_ipis();
    ASSERT_EQ(sipis.size(), 2u);
    EXPECT_EQ(sipis[0].Vector, pen >> 12);
    EXPECT_GE(sipis[1].TimeNs - sipis[0].TimeNs, 200'000u);
    // The next SMI reaches the new processor at its new SMBASE.
    const unsigned before = SmiCountOf(5);
    M->Machine().Smi();
    EXPECT_GT(SmiCountOf(5), before);
    EXPECT_EQ(added->SmBase, SlotSmBase(2));
    EXPECT_TRUE(Block().violations().empty());
}

TEST_F(CpuHotplugTest, OnAmdProcessorsOneStartupIpiStartsTheNewProcessor) {
    StartHotplug(2, 1);
    const simvm::CpuidResult leaf0 = simvm::machine().config().Cpuid.at({0, 0});
    // "AuthenticAMD" in EBX, EDX, ECX.
    simvm::machine().set_cpuid(0, 0, simvm::CpuidResult{leaf0.Eax, 0x68747541, 0x444D4163, 0x69746E65});
    Add(3);
    HotplugSmi();
    EXPECT_TRUE(Stops.empty()) << Output();
    EXPECT_EQ(simvm::machine().processors().startup_ipis().size(), 1u);
    EXPECT_TRUE(Logged("hot-added APIC ID 0x00000003")) << Output();
}

TEST_F(CpuHotplugTest, AnApmValueOtherThanFourLeavesTheRegisterBlockAlone) {
    StartHotplug(2, 1);
    Add(7);
    WritesBefore = Block().writes().size();
    M->Machine().Smi(3);
    EXPECT_EQ(Block().writes().size(), WritesBefore);
    EXPECT_EQ(SlotApicId(2), kNoApicId);
}

TEST_F(CpuHotplugTest, AFirmwareRemoveEjectsTheProcessorAtTheEndOfTheSmi) {
    StartHotplug(3, 0);
    Block().request_removal(2);
    HotplugSmi();
    EXPECT_TRUE(Stops.empty()) << Output();
    EXPECT_TRUE(Logged("Started hot-unplug on ProcessorNum 2, APIC ID 0x00000002, QemuSelector 2"))
        << Output();
    EXPECT_TRUE(Logged("Unplugged ProcessorNum 2, QemuSelector 2")) << Output();
    EXPECT_EQ(Block().ejects(), 1u);
    EXPECT_TRUE(Block().violations().empty()) << Block().violations().front();
    EXPECT_EQ(SlotSelector(2), kNoApicId);
    EXPECT_FALSE(EjectHandlerSet());
    // The SMIs after it go on without the processor.
    M->Machine().Smi();
    EXPECT_TRUE(Stops.empty()) << Output();
}

TEST_F(CpuHotplugTest, ARemovedProcessorThatHasNotHaltedKeepsItsSelector) {
    StartHotplug(3, 0);
    simvm::Processor* removed = ByApicId(2);
    ASSERT_NE(removed, nullptr);
    // The processor takes the SMI late: it is held outside SMM while the boot processor ejects.
    Block().request_removal(2);
    removed->Held = true;
    HotplugSmi();
    EXPECT_EQ(Block().ejects(), 0u) << Output();
    EXPECT_TRUE(Logged("ProcessorNum 2 has not halted, QemuSelector 2 kept")) << Output();
    EXPECT_EQ(SlotSelector(2), 2u);
    // Released, it takes its SMI late, halts for good in EjectCpu, and is ejected in the SMI after that;
    // it never left SMM after its removal.
    removed->Held = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!removed->HaltedForGood.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(removed->HaltedForGood.load()) << Output();
    EXPECT_EQ(Block().ejects(), 0u);
    M->Machine().Smi();
    EXPECT_EQ(Block().ejects(), 1u) << Output();
    EXPECT_TRUE(Block().violations().empty()) << Block().violations().front();
}

TEST_F(CpuHotplugTest, TheScanEndsOrStopsOnWhatTheRegisterBlockAnswers) {
    struct Case {
        const char* name;
        std::vector<std::uint32_t> pending;
        std::uint8_t status;
        bool fatal;
        const char* logged;
    };
    for (const Case& c : {
             Case{"wrap-around", {1, 0}, 0x05, false, "CurrentSelector=2 PendingSelector=0: wrap-around"},
             Case{"past the slots",
                  {1, 0xFFFFFFFF},
                  0x05,
                  false,
                  "CurrentSelector=2 PendingSelector=4294967295: past the slots"},
             Case{"remove without firmware remove",
                  {1, 1},
                  0x05,
                  false,
                  "CurrentSelector=0: remove (ignored)"},
             Case{"insert and firmware remove", {1}, 0x13, true, "CpuStatus=0x13: inconsistent CPU status"},
             Case{"insert while disabled", {1}, 0x02, true, "CpuStatus=0x2: inconsistent CPU status"},
             Case{"firmware remove while disabled",
                  {1},
                  0x10,
                  true,
                  "CpuStatus=0x10: inconsistent CPU status"},
         }) {
        SCOPED_TRACE(c.name);
        StartHotplug(2, 1);
        Block().inject_pending(c.pending);
        Block().set_status(1, c.status);
        HotplugSmi();
        EXPECT_EQ(!Stops.empty(), c.fatal) << Output();
        EXPECT_TRUE(Logged(c.logged)) << Output();
        EXPECT_EQ(Block().ejects(), 0u);
        Shutdown();
    }
}

TEST_F(CpuHotplugTest, MoreInsertsThanSlotsIsFatal) {
    StartHotplug(2, 1);
    // Selectors 1 and 2 both report an insert; the lists hold EntryCount - 1 = 2 entries, but selector 0
    // answers too.
    Block().inject_pending({0, 1, 2});
    Block().set_status(0, 0x03);
    Block().set_status(1, 0x03);
    Block().set_status(2, 0x03);
    HotplugSmi();
    EXPECT_FALSE(Stops.empty());
    EXPECT_TRUE(Logged("APIC ID array too small")) << Output();
}

TEST_F(CpuHotplugTest, APluggedProcessorWithNoFreeSlotIsFatal) {
    StartHotplug(2, 1);
    // The one free slot is taken behind the handler's back: the inserted processor has no room.
    M->Machine().Platform().smram().host_access([&] { HotPlugData->ApicId[2] = 0x77; });
    Add(6);
    HotplugSmi();
    EXPECT_FALSE(Stops.empty());
    EXPECT_TRUE(Logged("no room for APIC ID 0x00000006")) << Output();
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
}

TEST_F(CpuHotplugTest, AnApicIdPluggedBeforeIsIgnoredWithoutStartingTheProcessor) {
    StartHotplug(2, 1);
    // Selector 1 holds the boot-time processor with APIC ID 1, reported as inserted again.
    Block().inject_pending({1});
    Block().set_status(1, 0x03);
    HotplugSmi();
    EXPECT_TRUE(Stops.empty()) << Output();
    EXPECT_TRUE(Logged("APIC ID 0x00000001 was hot-plugged before; ignoring it")) << Output();
    EXPECT_TRUE(simvm::machine().processors().startup_ipis().empty());
}

TEST_F(CpuHotplugTest, AClosedGateWhenARelocationStartsIsAProtocolError) {
    StartHotplug(2, 1);
    Add(6);
    volatile std::uint64_t* gate =
        reinterpret_cast<volatile std::uint64_t*>(simvm::GuestMemory::pointer(0x30000));
    *gate = 9;
    // The new processor, started before the gate is found closed, waits at it in SMM: once the handler
    // has stopped, the test opens the gate for it, so that it leaves SMM into the pen.
    std::thread opener([&] {
        for (;;) {
            {
                const std::lock_guard<std::mutex> guard(StopsLock);
                if (!Stops.empty()) {
                    break;
                }
            }
            std::this_thread::yield();
        }
        *gate = 6;
    });
    HotplugSmi();
    opener.join();
    EXPECT_FALSE(Stops.empty());
    EXPECT_TRUE(Logged("SmbaseRelocate: ApicId=0x00000006 ApicIdGate=0x9: Protocol Error")) << Output();
    EXPECT_EQ(SlotApicId(2), kNoApicId);
}

} // namespace

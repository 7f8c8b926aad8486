// Processors entering SMM at their SMBASE through the firmware's real entry template: the save-state
// map, the entry steps from the template's parameters, the three routines with the index, RSM.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Platform/CpuInstructions.h"
#include "SmiEntryTemplate.h"
#include "machine.h"
#include "save_state_map.h"
#include "smm_platform.h"

extern "C" std::uint8_t gcSmiHandlerTemplate[];
extern "C" const std::uint16_t gcSmiHandlerSize;

namespace {

using namespace simvm;

constexpr std::uint64_t kSmram = 0x7F000000;
// The entry code of processor i starts at kTiles + i * 0x2000, and its SMBASE lies 0x8000 below
// that: 0x7F008000 for processor 0 and 0x7F00A000 for processor 1.
constexpr std::uint64_t kTiles = kSmram + 0x10000;
constexpr std::uint64_t kGdt = kSmram + 0x1000;
constexpr std::uint64_t kIdtr = kSmram + 0x2000;
constexpr std::uint64_t kStacks = kSmram + 0x100000;

// Written by the handler on the simulated processors while the test polls them, hence atomic. The
// slots are indexed by processor number.
std::atomic<unsigned> g_calls[8];
std::atomic<int> g_index_on_cpu[8];
std::uint8_t g_xd_flag = 0;
std::uint8_t g_cet_flag = 0;

// The template reaches these routines through addresses patched into it. With ms_abi the first
// argument arrives in RCX, so their convention has to stay the one the template calls with.
void __attribute__((ms_abi)) Nothing(std::uint64_t) {}
void __attribute__((ms_abi)) Rendezvous(std::uint64_t index) {
    const unsigned cpu = machine().processor().index();
    g_index_on_cpu[cpu].store(static_cast<int>(index));
    // The count goes up before the RIP change below, so a raised count alone does not mean that
    // the handler is done.
    g_calls[cpu].fetch_add(1);
    if (cpu == 0) {
        // A handler that changes RIP in the save-state map: RSM resumes there.
        const std::uint64_t map = machine().processor().SmBase + SMM_SAVE_STATE_MAP_OFFSET;
        const std::uint64_t rip = 0x123456789A;
        std::memcpy(GuestMemory::pointer(map + save_state::kRip), &rip, 8);
    }
}

// Overwrites an immediate operand in the code; end is the offset just past it. The low size bytes
// go in little-endian: 0x7F105FF8 with size 4 puts F8 5F 10 7F at end - 4 to end - 1. A value
// patched with size 4 must therefore lie below 4 GB.
void Patch(std::uint8_t* code, unsigned end, std::uint64_t value, unsigned size) {
    std::memcpy(code + end - size, &value, size);
}

class SmmEntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine().reset();
        // The list holds the APIC IDs: processor 1 has ID 7, which the directed SMI in the last
        // test names.
        machine().processors().start(2, machine().config(), {0, 7});
        for (auto& c : g_calls) {
            c = 0;
        }
        Platform = std::make_unique<SmmPlatform>(SmmPlatformOptions{kSmram, 0x800000, 0x30064, false});
        // The range starts closed and no processor is in SMM yet, so these writes need
        // host_access.
        Platform->smram().host_access([&] {
            // GDT with a TSS descriptor left busy, the IDTR copy.
            std::memset(GuestMemory::pointer(kGdt), 0, 0x100);
            // Byte 5 of the descriptor at selector 0x40 is its access byte. 0x8B marks a busy
            // 64-bit TSS, which LTR refuses; the entry has to turn it into 0x89 first.
            GuestMemory::pointer(kGdt)[0x45] = 0x8B;
            const std::uint16_t limit = 0x1FF;
            const std::uint64_t base = kSmram + 0x3000;
            std::memcpy(GuestMemory::pointer(kIdtr), &limit, 2);
            std::memcpy(GuestMemory::pointer(kIdtr + 2), &base, 8);
            for (unsigned i = 0; i < 2; ++i) {
                const std::uint64_t smbase = kTiles + i * 0x2000 - 0x8000;
                machine().processors().at(i).SmBase = smbase;
                // Patched in a local copy, because the template is shared and the SMBASE and stack
                // operands differ for each processor. The template must fit in these 0x1000 bytes.
                std::uint8_t code[0x1000];
                std::memcpy(code, gcSmiHandlerTemplate, gcSmiHandlerSize);
                // The top 8 bytes of the processor's 0x6000-byte stack: 0x7F105FF8 for processor
                // 0, 0x7F10BFF8 for processor 1. The processor's index is stored there below, and
                // Rendezvous receives it as its argument.
                const std::uint64_t slot = kStacks + i * 0x6000 + 0x6000 - 8;
                Patch(code, SMI_ENTRY_SMBASE_END, smbase, 4);
                Patch(code, SMI_ENTRY_STACK_END, slot, 4);
                Patch(code, SMI_ENTRY_CR3_END, 0, 4);
                Patch(code, SMI_ENTRY_XD_END, 1, 1);
                Patch(code, SMI_ENTRY_MISC_ENABLE_END, 1, 1);
                Patch(code, SMI_ENTRY_IDTR_END, kIdtr, 8);
                // The routines and flags are host objects that may lie above 4 GB, so their
                // addresses take 8-byte operands.
                Patch(code, SMI_ENTRY_DEBUG_ENTRY_END, reinterpret_cast<std::uint64_t>(&Nothing), 8);
                Patch(code, SMI_ENTRY_RENDEZVOUS_END, reinterpret_cast<std::uint64_t>(&Rendezvous), 8);
                Patch(code, SMI_ENTRY_DEBUG_EXIT_END, reinterpret_cast<std::uint64_t>(&Nothing), 8);
                Patch(code, SMI_ENTRY_CET_FLAG_END, reinterpret_cast<std::uint64_t>(&g_cet_flag), 8);
                Patch(code, SMI_ENTRY_XD_FLAG_END, reinterpret_cast<std::uint64_t>(&g_xd_flag), 8);
                std::memcpy(GuestMemory::pointer(smbase + 0x8000), code, gcSmiHandlerSize);
                // Each processor has its own base and size fields, though both name the same GDT.
                // 0x50 bytes just take in the 16-byte TSS descriptor at 0x40.
                const std::uint32_t gdt_size = 0x50;
                const std::uint32_t gdt_base = static_cast<std::uint32_t>(kGdt);
                std::memcpy(GuestMemory::pointer(smbase + 0xFB30), &gdt_base, 4);
                std::memcpy(GuestMemory::pointer(smbase + 0xFB38), &gdt_size, 4);
                const std::uint64_t index = i;
                std::memcpy(GuestMemory::pointer(slot), &index, 8);
            }
        });
        machine().processors().at(1).write_msr(0x1A0, 1ull << 34); // XD disabled until SMM clears it
    }
    void TearDown() override {
        machine().reset();
        Platform.reset();
    }

    // Waits in two steps under one 20-second deadline: first for the handler's count, then for the
    // processor to leave SMM. Without the second step a test could look at the save-state map or
    // the resume address before RSM.
    static void AwaitCalls(unsigned cpu, unsigned calls) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_calls[cpu].load() < calls && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        while (machine().processors().at(cpu).InSmm.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        ASSERT_GE(g_calls[cpu].load(), calls) << "CPU " << cpu << " never took its SMI";
    }

    std::unique_ptr<SmmPlatform> Platform;
};

TEST_F(SmmEntryTest, AnApmWriteEntersEveryProcessorAtItsSmbaseWithItsOwnIndex) {
    CpuIoOut8(0xB2, 0x5A);
    AwaitCalls(0, 1);
    AwaitCalls(1, 1);
    EXPECT_EQ(g_index_on_cpu[0].load(), 0);
    EXPECT_EQ(g_index_on_cpu[1].load(), 1);
    Platform->smram().host_access([&] {
        const std::uint64_t map0 = kTiles - 0x8000 + SMM_SAVE_STATE_MAP_OFFSET;
        // The maps are as far apart as the SMBASEs, 0x2000 bytes.
        const std::uint64_t map1 = map0 + 0x2000;
        std::uint32_t trap0, trap1, revision, smbase1;
        std::uint64_t rax0;
        // The trap word carries the port in its high half, 0x00B2. In the low half, 0x12 is bit 4
        // for a byte access and bit 1 for valid, with bit 0 clear for output.
        std::memcpy(&trap0, GuestMemory::pointer(map0 + save_state::kIoTrap), 4);
        std::memcpy(&trap1, GuestMemory::pointer(map1 + save_state::kIoTrap), 4);
        std::memcpy(&rax0, GuestMemory::pointer(map0 + save_state::kRax), 8);
        std::memcpy(&revision, GuestMemory::pointer(map1 + save_state::kRevision), 4);
        std::memcpy(&smbase1, GuestMemory::pointer(map1 + save_state::kSmBase), 4);
        // The writer's map names the OUT to 0xB2 (byte, output, valid); the other's names none.
        EXPECT_EQ(trap0, 0x00B20012u);
        EXPECT_EQ(trap1, 0u);
        EXPECT_EQ(rax0 & 0xFF, 0x5Au);
        EXPECT_EQ(revision, 0x30064u);
        EXPECT_EQ(smbase1, kTiles + 0x2000 - 0x8000);
        // The entry steps: the busy TSS made available, the far pointer written into the jump.
        EXPECT_EQ(GuestMemory::pointer(kGdt)[0x45], 0x89);
        // The jump operand was not patched in SetUp, so the expected value, 0x7F010000 +
        // SMI_ENTRY_CODE32 for processor 0, can only come from the entry code itself.
        std::uint32_t far_offset;
        std::memcpy(&far_offset, GuestMemory::pointer(kTiles + SMI_ENTRY_FAR_JUMP_OPERAND), 4);
        EXPECT_EQ(far_offset, kTiles + SMI_ENTRY_CODE32);
    });
    // RSM resumed processor 0 where its handler pointed RIP; XD disable was cleared in SMM and set again.
    EXPECT_EQ(machine().processors().at(0).LastResumeRip, 0x123456789Au);
    EXPECT_EQ(machine().processors().at(1).read_msr(0x1A0), 0u);
    EXPECT_FALSE(Platform->smram().accessible());
}

TEST_F(SmmEntryTest, AnSmiToOneProcessorOnlyEntersThatOne) {
    CpuWriteMsr(0x1B, 0xFEE00000 | (1u << 11) | (1u << 10) | (1u << 8)); // x2APIC on the sender
    // In x2APIC mode the interrupt command register is this MSR, with the destination ID in the
    // upper 32 bits. 0x4200 is delivery mode SMI (0x200) with the assert level (0x4000). The mode
    // has to be switched on first, as above.
    CpuWriteMsr(0x830, (7ull << 32) | 0x4200);
    AwaitCalls(1, 1);
    EXPECT_EQ(g_calls[0].load(), 0u);
    EXPECT_EQ(machine().processors().at(1).SmiCount.load(), 1u);
}

} // namespace

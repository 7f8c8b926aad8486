// The simulated processor through the platform calls: address conversion and its errors, the register
// bus, interrupt delivery points, run control, and reclaiming host stacks of dead contexts.
#include <cstring>

#include <gtest/gtest.h>

#include "hal_boot.h"
#include "hal_cpu.h"
#include "hal_memory.h"
#include "machine.h"
#include "memory_map.h"

using codecsim::Machine;
using codecsim::RunResult;

namespace {

// A 16-byte device with one working register at offset 4. Offsets count from base(), so address
// 0xE0100004 reaches it; reads elsewhere give 0xBAD and writes elsewhere are dropped.
class Scratch : public codecsim::Device {
public:
    std::string name() const override { return "scratch"; }
    uint32_t base() const override { return 0xE0100000u; }
    uint32_t size() const override { return 0x10; }
    uint32_t read(uint32_t offset) override { return offset == 4 ? value : 0xBAD; }
    void write(uint32_t offset, uint32_t written) override {
        if (offset == 4) {
            value = written;
        }
    }
    uint32_t value = 0;
};

// Global because the handler is a plain function that can capture nothing. It outlives each
// Machine, so a test that counts interrupts sets it to 0 first.
int g_irqs = 0;
void count_irq() {
    g_irqs++;
    Machine::current().lower_line(3);
}

} // namespace

// The two conversions undo each other, and zero and null map to one another. The value written
// through the machine is read back through the host pointer, which shows both reach the same
// memory.
TEST(Memory, ConvertsBackedAddressesAndKeepsNullAsZero) {
    Machine machine;
    auto* pointer = static_cast<uint8_t*>(hal_fw_ptr(0x100010));
    EXPECT_EQ(hal_fw_addr(pointer), 0x100010u);
    EXPECT_EQ(hal_fw_ptr(0), nullptr);
    EXPECT_EQ(hal_fw_addr(nullptr), 0u);
    machine.write32(0x100010, 0x12345678);
    uint32_t value;
    std::memcpy(&value, pointer, 4);
    EXPECT_EQ(value, 0x12345678u);
    EXPECT_TRUE(machine.back_region(0x80000000u, 0x100000, "shared"));
    // The shared region runs to 0x80100000, so a region starting at 0x80080000 falls in its middle
    // and is refused.
    EXPECT_FALSE(machine.back_region(0x80080000u, 0x1000, "overlap"));
    EXPECT_FALSE(machine.back_region(0xE0000000u, 0x1000, "registers"));
    EXPECT_NE(hal_fw_ptr(0x80000000u), nullptr);
}

// With no firmware running, a bad conversion ends the process. Each Machine is therefore built
// inside the death statement, which leaves the test's own process untouched.
TEST(MemoryDeathTest, UnbackedAddressOrForeignPointerIsAClearError) {
    EXPECT_DEATH(
        {
            Machine machine;
            hal_fw_ptr(0x70000000u);
        },
        "hal_fw_ptr: address 0x70000000 is not backed");
    EXPECT_DEATH(
        {
            Machine machine;
            int local = 0;
            hal_fw_addr(&local);
        },
        "outside the firmware window");
}

// The same bad address as in the death test, but met inside a booted context: the run stops with a
// report and the process lives on. Code started by boot() is reported as task "reset".
TEST(Memory, BadAddressInsideFirmwareHaltsTheRun) {
    Machine machine;
    machine.boot([] { hal_fw_ptr(0x70000000u); });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Halted);
    EXPECT_EQ(machine.halt_report().reason, "simulator error: hal_fw_ptr: address 0x70000000 is not backed");
    EXPECT_EQ(machine.halt_report().task, "reset");
}

TEST(Machine, ConstructionStartsFromCleanState) {
    uint32_t generation;
    {
        // The inner scope destroys this machine, with its memory written and a line raised, before
        // the next one is built, so leftovers would show up in the checks below.
        Machine machine;
        machine.write32(0x100000, 7);
        machine.raise_line(1);
        generation = hal_boot_generation();
    }
    Machine machine;
    EXPECT_EQ(machine.read32(0x100000), 0u);
    EXPECT_EQ(machine.interrupts().raised(), 0u);
    EXPECT_EQ(machine.now(), 0u);
    EXPECT_NE(hal_boot_generation(), generation);
}

TEST(RegisterBus, RoutesByOffsetLogsWritesAndRecordsUnclaimedAccesses) {
    Machine machine;
    Scratch scratch;
    ASSERT_TRUE(machine.attach(scratch));
    hal_reg_write(0xE0100004u, 42);
    EXPECT_EQ(hal_reg_read(0xE0100004u), 42u);
    EXPECT_EQ(hal_reg_read(0xE0200000u), 0u);
    ASSERT_EQ(machine.bus().write_log().size(), 1u);
    EXPECT_EQ(machine.bus().write_log()[0].value, 42u);
    ASSERT_EQ(machine.bus().unclaimed().size(), 1u);
    EXPECT_EQ(machine.bus().unclaimed()[0].address, 0xE0200000u);
    // The write, the read back and the unclaimed read each cost one access time, so an address no
    // device claims still moves the clock.
    EXPECT_EQ(machine.now(), 3 * Machine::ACCESS_TIME_NS);
}

TEST(Interrupts, TakenAtDeliveryPointsOnlyWhileUnmasked) {
    Machine machine;
    g_irqs = 0;
    machine.boot([] {
        Machine& m = Machine::current();
        hal_set_vector(HalVector::Irq, count_irq);
        m.interrupts().write(codecsim::INTC_ENABLE, 1u << 3);
        m.raise_line(3);
        hal_reg_read(0xE0200000u); // masked after reset: not taken
        m.note("masked " + std::to_string(g_irqs));
        hal_psr_set(HAL_PSR_MODE_SVC); // the unmask takes it
        m.note("unmasked " + std::to_string(g_irqs));
        m.raise_line(3);
        hal_relax();
        // 19 is 0x13, SVC mode with no mask bits, so the status set before the interrupt is back
        // once the handler has returned.
        m.note("relax " + std::to_string(g_irqs) + " psr " + std::to_string(hal_psr_get()));
    });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    const std::vector<std::string> notes = codecsim::trace_notes(machine.trace());
    // The last note comes from the machine itself when the boot function returns.
    EXPECT_EQ(notes, (std::vector<std::string>{"masked 0", "unmasked 1", "relax 2 psr 19",
                                               "reset context returned"}));
}

TEST(Interrupts, MissingVectorIsASimulatorError) {
    Machine machine;
    machine.boot([] {
        Machine::current().interrupts().write(codecsim::INTC_ENABLE, 1);
        Machine::current().raise_line(0);
        hal_psr_set(HAL_PSR_MODE_SVC);
    });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Halted);
    EXPECT_EQ(machine.halt_report().reason, "simulator error: IRQ taken with no IRQ vector installed");
}

TEST(RunControl, WaitJumpsToTheNextEventAndIdlesWhenNothingIsDue) {
    Machine machine;
    g_irqs = 0;
    // Scheduled before boot, so the event is already pending when the firmware first waits.
    machine.schedule_at(5000, [&machine] { machine.raise_line(3); });
    machine.boot([] {
        hal_set_vector(HalVector::Irq, count_irq);
        Machine::current().interrupts().write(codecsim::INTC_ENABLE, 1u << 3);
        hal_psr_set(HAL_PSR_MODE_SVC);
        for (;;) {
            hal_wait_for_interrupt();
        }
    });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(g_irqs, 1);
    EXPECT_EQ(machine.now(), 5000u); // the wait jumped straight to the event
    // With nothing due, run_for still uses up its whole span: 5,000 + 1,000,000 = 1,005,000.
    // Unlike run_until_idle it reports the time limit, not idleness.
    EXPECT_EQ(machine.run_for(1'000'000), RunResult::TimeLimit);
    EXPECT_EQ(machine.now(), 1'005'000u);
    // Raised from outside a run; the context still sitting in its wait loop takes it when the next
    // run starts.
    machine.raise_line(3);
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(g_irqs, 2);
}

// Each run continues where the last one stopped: the first is cut off inside the loop at 5000, the
// second finishes the loop and reaches the halt, and the third can go no further and reports the
// halt again.
TEST(RunControl, SpinLoopEndsAtTheTimeLimitAndHaltIsFinal) {
    Machine machine;
    machine.boot([] {
        for (int i = 0; i < 1000; ++i) {
            hal_relax();
        }
        hal_halt();
    });
    EXPECT_EQ(machine.run_until_idle(5000), RunResult::TimeLimit);
    EXPECT_EQ(machine.now(), 5000u);
    EXPECT_EQ(machine.run_until_idle(), RunResult::Halted);
    EXPECT_TRUE(machine.halted());
    EXPECT_EQ(machine.halt_report().reason, "hal_halt");
    EXPECT_EQ(machine.run_until_idle(), RunResult::Halted);
}

namespace {
// Two hand-made contexts in firmware RAM that switch between each other through the platform calls.
hal_reg_t g_reset_sp;
// Receives the task's stack pointer at its switch away. Nothing switches back to it, so each round
// simply overwrites it.
hal_reg_t g_task_sp;
int g_runs;

// Builds a zeroed frame, copies it to a firmware address and returns the matching host pointer as
// the stack pointer to switch to. The address must be backed, and hal_reg_t must be wide enough to
// hold a host pointer.
hal_reg_t make_frame(uint32_t address, HalFrameEntry entry, uint32_t psr) {
    HalContextFrame frame{};
    frame.psr = psr;
    frame.pc = reinterpret_cast<hal_reg_t>(entry);
    frame.r[0] = static_cast<hal_reg_t>(address);
    std::memcpy(hal_fw_ptr(address), &frame, sizeof frame);
    return reinterpret_cast<hal_reg_t>(hal_fw_ptr(address));
}

// Notes its status before switching away, because nothing after the switch runs.
void short_lived(hal_reg_t, hal_reg_t) {
    g_runs++;
    Machine::current().note("task psr " + std::to_string(hal_psr_get()));
    hal_context_switch(&g_task_sp, g_reset_sp); // never resumed: its frame memory is reused
}
} // namespace

TEST(Contexts, FrameReuseReclaimsTheDeadContextAndStatusTravelsWithTheFrame) {
    Machine machine;
    g_runs = 0;
    machine.boot([] {
        // Each round writes a new frame at 0x400000, over the one whose context was left
        // suspended, and the switch returns when the task switches back. Without reclaiming, the
        // live count would grow with the rounds instead of staying at 2.
        for (int round = 0; round < 20; ++round) {
            hal_reg_t frame = make_frame(0x400000, short_lived, HAL_PSR_MODE_SVC | HAL_PSR_FIQ_MASK);
            hal_context_switch(&g_reset_sp, frame);
        }
        Machine::current().note("contexts " + std::to_string(Machine::current().live_contexts()));
        Machine::current().note("reset psr " + std::to_string(hal_psr_get()));
    });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    EXPECT_EQ(g_runs, 20);
    const std::vector<std::string> notes = codecsim::trace_notes(machine.trace());
    // 20 task notes, the context count, the reset status and the machine's closing note make 23.
    ASSERT_EQ(notes.size(), 23u);
    // 83 is 19 for SVC mode plus 64 for the FIQ mask, exactly what make_frame was given.
    EXPECT_EQ(notes[0], "task psr 83");
    EXPECT_EQ(notes[20], "contexts 2"); // the reset context and the latest task only
    // 211 is 19 + 64 + 128, SVC mode with both interrupt masks set. The reset context gets its own
    // status back after 20 switches to tasks running with 83.
    EXPECT_EQ(notes[21], "reset psr 211");
}

// Where the simulated processor takes a pending interrupt: at every delivery point the platform offers, and
// only there; and the interrupt controller model's registers and test lines.
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "hal_cpu.h"
#include "hal_memory.h"
#include "interrupt_controller.h"
#include "machine.h"

using codecsim::Machine;
using codecsim::RunResult;

namespace {

constexpr uint32_t kLine = 3;
constexpr uint32_t kUnclaimedRegister = 0xE0200000u;

int g_taken = 0;
void (*g_point)() = nullptr;

void count_and_acknowledge() {
    g_taken++;
    Machine::current().lower_line(kLine);
}

struct PointCase {
    const char* name;
    void (*point)();
};
void PrintTo(const PointCase& c, std::ostream* out) {
    *out << c.name;
}

class DeliveryPoint : public ::testing::TestWithParam<PointCase> {};

} // namespace

// The line is raised with the IRQ mask clear but outside any delivery point, so nothing takes it until the
// operation under test runs.
TEST_P(DeliveryPoint, TakesThePendingInterrupt) {
    Machine machine;
    g_taken = 0;
    g_point = GetParam().point;
    machine.boot([] {
        Machine& m = Machine::current();
        hal_set_vector(HalVector::Irq, count_and_acknowledge);
        m.interrupts().write(codecsim::INTC_ENABLE, 1u << kLine);
        hal_psr_set(HAL_PSR_MODE_SVC);
        m.raise_line(kLine);
        (void)hal_fw_ptr(0x100000); // address conversion is no delivery point
        (void)hal_psr_get();
        m.note("before " + std::to_string(g_taken));
        g_point();
        m.note("after " + std::to_string(g_taken) + " psr " + std::to_string(hal_psr_get()));
    });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    const std::vector<std::string> notes = codecsim::trace_notes(machine.trace());
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0], "before 0");
    // Taken once, and the status word of the interrupted code is back when the vector returns.
    EXPECT_EQ(notes[1], "after 1 psr " + std::to_string(HAL_PSR_MODE_SVC));
}

INSTANTIATE_TEST_SUITE_P(
    Points, DeliveryPoint,
    ::testing::Values(PointCase{"RegisterRead", [] { (void)hal_reg_read(kUnclaimedRegister); }},
                      PointCase{"RegisterWrite", [] { hal_reg_write(kUnclaimedRegister, 1); }},
                      PointCase{"KernelEntry", [] { hal_irq_delivery_point(); }},
                      PointCase{"StatusWordWithIrqClear", [] { hal_psr_set(HAL_PSR_MODE_SVC); }},
                      PointCase{"CleanLine", [] { hal_dcache_clean_line(0x100000); }},
                      PointCase{"InvalidateLine", [] { hal_dcache_invalidate_line(0x100000); }},
                      PointCase{"CleanInvalidateLine", [] { hal_dcache_clean_invalidate_line(0x100000); }},
                      PointCase{"TestClean", [] { (void)hal_dcache_test_clean(); }},
                      PointCase{"TestCleanInvalidate", [] { (void)hal_dcache_test_clean_invalidate(); }},
                      PointCase{"DrainWriteBuffer", [] { hal_drain_write_buffer(); }},
                      PointCase{"WaitForInterrupt", [] { hal_wait_for_interrupt(); }},
                      PointCase{"Relax", [] { hal_relax(); }}),
    [](const ::testing::TestParamInfo<PointCase>& info) { return std::string(info.param.name); });

TEST(InterruptControllerModel, PendingIsRaisedAndEnabledWithSetBitEnableAndDisable) {
    codecsim::InterruptController controller;
    controller.raise(3);
    controller.raise(20);
    EXPECT_EQ(controller.read(codecsim::INTC_PENDING), 0u); // raised but not enabled
    controller.write(codecsim::INTC_ENABLE, 1u << 20);
    controller.write(codecsim::INTC_ENABLE, 1u << 3); // setting a bit leaves the others
    EXPECT_EQ(controller.read(codecsim::INTC_ENABLE), (1u << 20) | (1u << 3));
    EXPECT_EQ(controller.read(codecsim::INTC_PENDING), (1u << 20) | (1u << 3));
    controller.write(codecsim::INTC_DISABLE, 1u << 20);
    EXPECT_EQ(controller.read(codecsim::INTC_DISABLE), 0u);
    EXPECT_EQ(controller.read(codecsim::INTC_PENDING), 1u << 3);
    controller.lower(3); // a level-triggered line stays pending until its source is lowered
    EXPECT_EQ(controller.read(codecsim::INTC_PENDING), 0u);
    controller.raise(40); // no such line
    EXPECT_EQ(controller.raised(), 1u << 20);
    controller.write(codecsim::INTC_CONTROL, 0x77);
    EXPECT_EQ(controller.read(codecsim::INTC_CONTROL), 0x77u);
    controller.reset();
    EXPECT_EQ(controller.raised() | controller.enabled() | controller.control(), 0u);
}

TEST(InterruptControllerModel, MaskedDeliveryPointsLeaveTheLinePendingUntilTheUnmask) {
    Machine machine;
    g_taken = 0;
    machine.boot([] {
        Machine& m = Machine::current();
        hal_set_vector(HalVector::Irq, count_and_acknowledge);
        m.interrupts().write(codecsim::INTC_ENABLE, 1u << kLine);
        m.raise_line(kLine); // the reset context runs with IRQ and FIQ masked
        hal_relax();
        hal_dcache_clean_line(0x100000);
        hal_irq_delivery_point();
        hal_wait_for_interrupt(); // wakes on the pending line even though it is masked
        m.note("masked " + std::to_string(g_taken));
        hal_psr_set(HAL_PSR_MODE_SVC | HAL_PSR_FIQ_MASK);
        m.note("unmasked " + std::to_string(g_taken));
    });
    EXPECT_EQ(machine.run_until_idle(), RunResult::Idle);
    const std::vector<std::string> notes = codecsim::trace_notes(machine.trace());
    ASSERT_GE(notes.size(), 2u);
    EXPECT_EQ(notes[0], "masked 0");
    EXPECT_EQ(notes[1], "unmasked 1");
}

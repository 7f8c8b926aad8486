// The chipset's ACPI power-management timer: a 24-bit count at 3579545 Hz of the virtual clock, read at the
// power-management base that the chipset's configuration register names.
#include <gtest/gtest.h>

#include "Platform/CpuInstructions.h"
#include "chipset_devices.h"
#include "machine.h"

#include <memory>

namespace {

TEST(AcpiPmTimerTest, CountsAtItsFrequencyAndWrapsAt24BitsOnEachChipset) {
    for (const auto bridge : {simvm::HostBridge::Q35, simvm::HostBridge::I440Fx}) {
        simvm::machine().reset();
        auto chipset = std::make_unique<simvm::ChipsetDevices>(bridge, simvm::machine().ports(),
                                                               simvm::machine().mmio());
        const bool q35 = bridge == simvm::HostBridge::Q35;
        // The configuration register holds the I/O base with bit 0 set.
        const std::uint32_t pmba =
            q35 ? chipset->Pci().Read32(0, 0x1F, 0, 0x40) : chipset->Pci().Read32(0, 1, 3, 0x40);
        EXPECT_EQ(pmba, chipset->Pci().PmBase() | 1u);
        const std::uint16_t timer_port = static_cast<std::uint16_t>(chipset->Pci().PmBase() + 8);

        struct Case {
            std::uint64_t ns;
            std::uint32_t count;
        };
        for (const Case c : {Case{0, 0}, Case{1'000'000'000, 3579545}, Case{1'000, 3},
                             // 5 s is 17897725 ticks: past 2^24, the count starts again.
                             Case{5'000'000'000, 17897725 - (1u << 24)}}) {
            chipset->ClockNs() = c.ns;
            EXPECT_EQ(CpuIoIn32(timer_port), c.count) << c.ns << " ns, q35 " << q35;
        }
    }
}

} // namespace

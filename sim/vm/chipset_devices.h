// Puts the chipset's device models on the machine's buses: fw_cfg ports, the PCI configuration ports and
// window, and the ACPI power-management timer at the chipset's PM base.
#pragma once

#include "fw_cfg_device.h"
#include "io_bus.h"
#include "pci_config_space.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace simvm {

// The 24-bit ACPI PM timer, counting at 3579545 Hz on the virtual clock (the clock's nanoseconds: the
// chipset's own, which tests advance, plus the machine's, which steps on polls).
class AcpiPmTimer {
public:
    static constexpr std::uint64_t kFrequencyHz = 3579545;
    explicit AcpiPmTimer(std::function<std::uint64_t()> virtual_ns) : now_ns_(std::move(virtual_ns)) {}
    std::uint32_t Count() const {
        const unsigned __int128 ticks =
            static_cast<unsigned __int128>(now_ns_()) * kFrequencyHz / 1000000000u;
        return static_cast<std::uint32_t>(ticks) & 0xFFFFFFu;
    }

private:
    std::function<std::uint64_t()> now_ns_;
};

class ChipsetDevices {
public:
    // Claims the ranges on the machine's buses; releases them again when destroyed.
    ChipsetDevices(HostBridge bridge, IoBus& ports, IoBus& mmio, bool with_fw_cfg = true);
    ~ChipsetDevices();
    ChipsetDevices(const ChipsetDevices&) = delete;
    ChipsetDevices& operator=(const ChipsetDevices&) = delete;

    FwCfgDevice& FwCfg() { return fw_cfg_; }
    PciConfigSpace& Pci() { return pci_; }
    AcpiPmTimer& PmTimer() { return timer_; }
    // The chipset's part of the virtual clock behind the timer; tests advance it.
    std::uint64_t& ClockNs() { return clock_ns_; }
    // Every read of the timer port first moves the clock on by this step (0, the default, leaves it), so
    // that firmware waiting on the timer sees time pass.
    void SetTimerReadStepNs(std::uint64_t step_ns) { timer_read_step_ns_ = step_ns; }

private:
    struct Adapter : BusDevice {
        std::uint64_t base;
        std::function<std::uint64_t(std::uint64_t, unsigned)> rd;
        std::function<void(std::uint64_t, unsigned, std::uint64_t)> wr;
        std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext&) override {
            return rd(base + offset, width);
        }
        void write(std::uint64_t offset, unsigned width, std::uint64_t value, const AccessContext&) override {
            wr(base + offset, width, value);
        }
    };
    void Claim(IoBus& bus, std::uint64_t base, std::uint64_t size,
               std::function<std::uint64_t(std::uint64_t, unsigned)> rd,
               std::function<void(std::uint64_t, unsigned, std::uint64_t)> wr);

    std::uint64_t clock_ns_ = 0;
    std::uint64_t timer_read_step_ns_ = 0;
    FwCfgDevice fw_cfg_;
    PciConfigSpace pci_;
    AcpiPmTimer timer_;
    std::vector<std::pair<IoBus*, std::unique_ptr<Adapter>>> adapters_;
};

} // namespace simvm

/*
 * Connects the device models to the port and MMIO buses by wrapping a pair of callbacks for each
 * range in an Adapter. An adapter adds its base to the offset it is handed, so the callbacks see
 * absolute ports and addresses. This object owns the adapters and its destructor takes them off
 * the buses, so both buses must outlive it.
 */
#include "chipset_devices.h"

#include "machine.h"

namespace simvm {

// The timer calls back for its time at each count, so a change made through ClockNs() shows in the
// next read.
ChipsetDevices::ChipsetDevices(HostBridge bridge, IoBus& ports, IoBus& mmio, bool with_fw_cfg)
    : pci_(bridge), timer_([this] { return clock_ns_ + machine().clock().now_ns(); }) {
    if (with_fw_cfg) {
        Claim(
            ports, FwCfgDevice::kSelectorPort, 2,
            [this](std::uint64_t port, unsigned width) {
                return fw_cfg_.PortRead(static_cast<std::uint16_t>(port), width);
            },
            [this](std::uint64_t port, unsigned width, std::uint64_t value) {
                fw_cfg_.PortWrite(static_cast<std::uint16_t>(port), width, static_cast<std::uint32_t>(value));
            });
        // Reads here give 0 without reaching the fw_cfg model; only writes do.
        Claim(
            ports, FwCfgDevice::kDmaHighPort, 8, [](std::uint64_t, unsigned) { return std::uint64_t{0}; },
            [this](std::uint64_t port, unsigned width, std::uint64_t value) {
                fw_cfg_.PortWrite(static_cast<std::uint16_t>(port), width, static_cast<std::uint32_t>(value));
            });
    }
    // The eight ports cover the address register and the data register four ports above it.
    Claim(
        ports, PciConfigSpace::kAddressPort, 8,
        [this](std::uint64_t port, unsigned width) {
            return pci_.PortRead(static_cast<std::uint16_t>(port), width);
        },
        [this](std::uint64_t port, unsigned width, std::uint64_t value) {
            pci_.PortWrite(static_cast<std::uint16_t>(port), width, static_cast<std::uint32_t>(value));
        });
    if (bridge == HostBridge::Q35) {
        Claim(
            mmio, PciConfigSpace::kMmioBase, PciConfigSpace::kMmioSize,
            [this](std::uint64_t address, unsigned width) { return pci_.MmioRead(address, width); },
            [this](std::uint64_t address, unsigned width, std::uint64_t value) {
                pci_.MmioWrite(address, width, static_cast<std::uint32_t>(value));
            });
    }
    // The port is worked out once, at construction: a PM base of 0x600 puts the timer at 0x608.
    // Writes to it are ignored.
    Claim(
        ports, pci_.PmBase() + 8u, 4,
        [this](std::uint64_t, unsigned) {
            // Polling the timer lets virtual time pass when the machine's clock steps.
            machine().tick_clock();
            // Moved before the count is taken, so this same read already shows the step: 1000000
            // ns is worth about 3579 ticks.
            if (timer_read_step_ns_ != 0) {
                clock_ns_ += timer_read_step_ns_;
            }
            return std::uint64_t{timer_.Count()};
        },
        [](std::uint64_t, unsigned, std::uint64_t) {});
}

ChipsetDevices::~ChipsetDevices() {
    for (auto& [bus, adapter] : adapters_) {
        bus->release(*adapter);
    }
}

void ChipsetDevices::Claim(IoBus& bus, std::uint64_t base, std::uint64_t size,
                           std::function<std::uint64_t(std::uint64_t, unsigned)> rd,
                           std::function<void(std::uint64_t, unsigned, std::uint64_t)> wr) {
    // On the heap, so that the adapter's address stays the same when adapters_ grows; the
    // destructor releases this very object.
    auto adapter = std::make_unique<Adapter>();
    adapter->base = base;
    adapter->rd = std::move(rd);
    adapter->wr = std::move(wr);
    bus.claim(base, size, *adapter);
    adapters_.emplace_back(&bus, std::move(adapter));
}

} // namespace simvm

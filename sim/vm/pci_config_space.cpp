#include "pci_config_space.h"

namespace simvm {

namespace {

constexpr std::uint32_t MakeKey(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    return (std::uint32_t{bus} << 8) | ((device & 0x1Fu) << 3) | (function & 0x7u);
}

} // namespace

PciConfigSpace::PciConfigSpace(HostBridge bridge) : bridge_(bridge) {
    const std::uint32_t bridge_id = (std::uint32_t{static_cast<std::uint16_t>(bridge)} << 16) | 0x8086;
    Write32(0, 0, 0, 0x00, bridge_id);
    if (bridge == HostBridge::Q35) {
        pm_base_ = 0x600;
        Write32(0, 0x1F, 0, 0x00, (0x2918u << 16) | 0x8086);
        Write32(0, 0x1F, 0, 0x40, pm_base_ | 1u);
    } else {
        pm_base_ = 0xB000;
        Write32(0, 1, 3, 0x00, (0x7113u << 16) | 0x8086);
        Write32(0, 1, 3, 0x40, pm_base_ | 1u);
    }
}

void PciConfigSpace::Write32(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg,
                             std::uint32_t v) {
    WriteAt(MakeKey(bus, device, function), reg, 4, v);
}

std::uint32_t PciConfigSpace::Read32(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                                     std::uint16_t reg) const {
    return ReadAt(MakeKey(bus, device, function), reg, 4);
}

std::uint32_t PciConfigSpace::ReadAt(Key key, std::uint16_t reg, unsigned width) const {
    auto it = functions_.find(key);
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const std::uint16_t at = static_cast<std::uint16_t>((reg + i) & 0xFFF);
        const std::uint8_t byte = it == functions_.end() ? 0xFF : it->second[at];
        value |= std::uint32_t{byte} << (8 * i);
    }
    return value;
}

void PciConfigSpace::WriteAt(Key key, std::uint16_t reg, unsigned width, std::uint32_t value) {
    auto [it, inserted] = functions_.try_emplace(key);
    if (inserted) {
        it->second.fill(0);
    }
    for (unsigned i = 0; i < width; ++i) {
        it->second[(reg + i) & 0xFFF] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t PciConfigSpace::PortRead(std::uint16_t port, unsigned width) {
    if (port == kAddressPort && width == 4) {
        return address_;
    }
    if (port >= kDataPort && port < kDataPort + 4) {
        if (!(address_ & 0x80000000u)) {
            return 0xFFFFFFFFu >> (32 - 8 * width);
        }
        const auto bus = static_cast<std::uint8_t>(address_ >> 16);
        const auto device = static_cast<std::uint8_t>((address_ >> 11) & 0x1F);
        const auto function = static_cast<std::uint8_t>((address_ >> 8) & 0x7);
        const auto reg = static_cast<std::uint16_t>((address_ & 0xFC) + (port - kDataPort));
        const std::uint32_t value = ReadAt(MakeKey(bus, device, function), reg, width);
        accesses_.push_back({false, false, bus, device, function, reg, width, value});
        return value;
    }
    return 0xFFFFFFFFu >> (32 - 8 * width);
}

void PciConfigSpace::PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
    if (port == kAddressPort && width == 4) {
        address_ = value;
        return;
    }
    if (port >= kDataPort && port < kDataPort + 4 && (address_ & 0x80000000u)) {
        const auto bus = static_cast<std::uint8_t>(address_ >> 16);
        const auto device = static_cast<std::uint8_t>((address_ >> 11) & 0x1F);
        const auto function = static_cast<std::uint8_t>((address_ >> 8) & 0x7);
        const auto reg = static_cast<std::uint16_t>((address_ & 0xFC) + (port - kDataPort));
        WriteAt(MakeKey(bus, device, function), reg, width, value);
        accesses_.push_back({false, true, bus, device, function, reg, width, value});
    }
}

std::uint32_t PciConfigSpace::MmioRead(std::uint64_t address, unsigned width) {
    const std::uint64_t off = address - kMmioBase;
    const auto bus = static_cast<std::uint8_t>(off >> 20);
    const auto device = static_cast<std::uint8_t>((off >> 15) & 0x1F);
    const auto function = static_cast<std::uint8_t>((off >> 12) & 0x7);
    const auto reg = static_cast<std::uint16_t>(off & 0xFFF);
    const std::uint32_t value = ReadAt(MakeKey(bus, device, function), reg, width);
    accesses_.push_back({true, false, bus, device, function, reg, width, value});
    return value;
}

void PciConfigSpace::MmioWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
    const std::uint64_t off = address - kMmioBase;
    const auto bus = static_cast<std::uint8_t>(off >> 20);
    const auto device = static_cast<std::uint8_t>((off >> 15) & 0x1F);
    const auto function = static_cast<std::uint8_t>((off >> 12) & 0x7);
    const auto reg = static_cast<std::uint16_t>(off & 0xFFF);
    WriteAt(MakeKey(bus, device, function), reg, width, value);
    accesses_.push_back({true, true, bus, device, function, reg, width, value});
}

} // namespace simvm

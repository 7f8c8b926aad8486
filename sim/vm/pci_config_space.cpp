/*
 * Keeps 4096 bytes of configuration space for each PCI function in a map and serves them by three
 * routes: the raw Write32 and Read32, the port pair, and the memory-mapped window. Port and window
 * accesses are first brought into one Access form and then go through Read or Write, which log
 * them; a write also passes the hook before it lands. The raw calls skip both the log and the
 * hook. A data-port access depends on address_, so the address port has to be written first.
 */
#include "pci_config_space.h"

namespace simvm {

namespace {

constexpr std::uint32_t MakeKey(std::uint8_t bus, std::uint8_t device, std::uint8_t function) {
    return (std::uint32_t{bus} << 8) | ((device & 0x1Fu) << 3) | (function & 0x7u);
}

// A data-port access at the function and register that the latched address selects.
PciConfigSpace::Access PortAccess(std::uint32_t address, std::uint16_t port, bool write, unsigned width,
                                  std::uint32_t value) {
    return {false,
            write,
            static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>((address >> 11) & 0x1F),
            static_cast<std::uint8_t>((address >> 8) & 0x7),
            static_cast<std::uint16_t>((address & 0xFC) + (port - PciConfigSpace::kDataPort)),
            width,
            value};
}

// An access in the memory-mapped window: the offset holds bus, device, function and register.
PciConfigSpace::Access MmioAccess(std::uint64_t address, bool write, unsigned width, std::uint32_t value) {
    // The address must lie in the window, since the subtraction is unsigned. 0xE00F8040 leaves
    // offset 0xF8040, which splits into bus 0, device 0x1F, function 0, register 0x40.
    const std::uint64_t off = address - PciConfigSpace::kMmioBase;
    return {true,
            write,
            static_cast<std::uint8_t>(off >> 20),
            static_cast<std::uint8_t>((off >> 15) & 0x1F),
            static_cast<std::uint8_t>((off >> 12) & 0x7),
            static_cast<std::uint16_t>(off & 0xFFF),
            width,
            value};
}

} // namespace

PciConfigSpace::PciConfigSpace(HostBridge bridge) : bridge_(bridge) {
    // The enumerator is the device ID and goes in the upper half, above the vendor ID: Q35 gives
    // 0x29C08086.
    const std::uint32_t bridge_id = (std::uint32_t{static_cast<std::uint16_t>(bridge)} << 16) | 0x8086;
    Write32(0, 0, 0, 0x00, bridge_id);
    if (bridge == HostBridge::Q35) {
        pm_base_ = 0x600;
        Write32(0, 0x1F, 0, 0x00, (0x2918u << 16) | 0x8086);
        // Bit 0 goes into the register only: it reads 0x601 while PmBase() returns 0x600.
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
    // find() keeps a read from creating the function, which would turn its absent 0xFF bytes into
    // zeros.
    auto it = functions_.find(key);
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        // The offset wraps at 4096 to stay inside the array: four bytes at 0xFFE come from 0xFFE,
        // 0xFFF, 0x000 and 0x001.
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
        // Bit 31 of the latch enables data accesses. Without it a read gives all ones and is not
        // logged.
        if (!(address_ & 0x80000000u)) {
            // All ones at the access width: width 1 shifts by 24 and leaves 0xFF. The width must
            // be 1 to 4, as 0 would shift by 32.
            return 0xFFFFFFFFu >> (32 - 8 * width);
        }
        return Read(PortAccess(address_, port, false, width, 0));
    }
    return 0xFFFFFFFFu >> (32 - 8 * width);
}

void PciConfigSpace::PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
    // Only a full dword write moves the latch; a narrower one to this port matches neither branch
    // and is dropped.
    if (port == kAddressPort && width == 4) {
        address_ = value;
        return;
    }
    if (port >= kDataPort && port < kDataPort + 4 && (address_ & 0x80000000u)) {
        Write(PortAccess(address_, port, true, width, value));
    }
}

std::uint32_t PciConfigSpace::MmioRead(std::uint64_t address, unsigned width) {
    return Read(MmioAccess(address, false, width, 0));
}

void PciConfigSpace::MmioWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
    Write(MmioAccess(address, true, width, value));
}

// Takes the access by value so that the bytes read can be filled in before it is logged.
std::uint32_t PciConfigSpace::Read(Access access) {
    access.value = ReadAt(MakeKey(access.bus, access.device, access.function), access.reg, access.width);
    accesses_.push_back(access);
    return access.value;
}

void PciConfigSpace::Write(const Access& access) {
    // Logged ahead of the hook, so Accesses() shows the value as requested even when the hook
    // changes or drops the write.
    accesses_.push_back(access);
    std::uint32_t value = access.value;
    if (write_hook_ && !write_hook_(access, &value)) {
        return;
    }
    WriteAt(MakeKey(access.bus, access.device, access.function), access.reg, access.width, value);
}

} // namespace simvm

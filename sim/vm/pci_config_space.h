// PCI configuration space of the virtual machine's chipset, reached through the address and data ports
// 0xCF8/0xCFC and, on the Q35 chipset, through the memory-mapped window at 0xE0000000.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace simvm {

enum class HostBridge : std::uint16_t {
    I440Fx = 0x1237, // PIIX: power management in 0:1.3
    Q35 = 0x29C0,    // ICH9: power management in the LPC bridge 0:1F.0
};

class PciConfigSpace {
public:
    static constexpr std::uint16_t kAddressPort = 0xCF8;
    static constexpr std::uint16_t kDataPort = 0xCFC;
    static constexpr std::uint64_t kMmioBase = 0xE0000000;
    static constexpr std::uint64_t kMmioSize = 0x10000000;

    // One configuration access as the device saw it.
    struct Access {
        bool through_mmio;
        bool write;
        std::uint8_t bus, device, function;
        std::uint16_t reg;
        unsigned width;
        std::uint32_t value;
    };

    // Builds the host bridge and the function that carries the power-management base register (0x40),
    // with the base the chipset uses (Q35 0x600, i440FX 0xB000; bit 0 marks an I/O address).
    explicit PciConfigSpace(HostBridge bridge);

    HostBridge Bridge() const { return bridge_; }
    std::uint16_t PmBase() const { return pm_base_; }

    // Raw configuration space of one function (created on first use, all 0xFF bytes when absent).
    void Write32(std::uint8_t bus, std::uint8_t device, std::uint8_t function, std::uint16_t reg,
                 std::uint32_t v);
    std::uint32_t Read32(std::uint8_t bus, std::uint8_t device, std::uint8_t function,
                         std::uint16_t reg) const;

    std::uint32_t PortRead(std::uint16_t port, unsigned width);
    void PortWrite(std::uint16_t port, unsigned width, std::uint32_t value);
    std::uint32_t MmioRead(std::uint64_t address, unsigned width);
    void MmioWrite(std::uint64_t address, unsigned width, std::uint32_t value);

    std::uint32_t AddressLatch() const { return address_; }
    // A chipset register model sees each data write before it lands and may change the value (bytes it
    // keeps) or drop the write (returns false).
    using WriteHook = std::function<bool(const Access& access, std::uint32_t* value)>;
    void SetWriteHook(WriteHook hook) { write_hook_ = std::move(hook); }
    // Data accesses only (address-port traffic is not a configuration access).
    const std::vector<Access>& Accesses() const { return accesses_; }

private:
    using Key = std::uint32_t; // bus << 8 | device << 3 | function
    std::uint32_t ReadAt(Key key, std::uint16_t reg, unsigned width) const;
    void WriteAt(Key key, std::uint16_t reg, unsigned width, std::uint32_t value);
    // A data access at the function and register it names, recorded in Accesses().
    std::uint32_t Read(Access access);
    void Write(const Access& access);

    HostBridge bridge_;
    std::uint16_t pm_base_;
    std::map<Key, std::array<std::uint8_t, 4096>> functions_;
    std::uint32_t address_ = 0;
    std::vector<Access> accesses_;
    WriteHook write_hook_;
};

} // namespace simvm

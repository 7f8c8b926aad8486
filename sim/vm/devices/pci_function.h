// A PCI function of the simulated machine as drivers see it: a handle with its device path and the PCI I/O
// protocol over a configuration space that holds the vendor, device and class codes. Only configuration
// space is served; BAR, DMA and attribute calls answer EFI_UNSUPPORTED.
#pragma once

#include "devices/device_path_nodes.h"
#include "dxe/dxe_core.h"

#include "Protocol/PciIo.h"

#include <array>

namespace simvm::devices {

class PciFunction {
public:
    // class_code: base class, subclass and programming interface (0x0C0320: an EHCI USB host controller).
    PciFunction(dxe::DxeCore& core, Bytes path, std::uint16_t vendor, std::uint16_t device,
                std::uint32_t class_code);
    ~PciFunction();
    PciFunction(const PciFunction&) = delete;
    PciFunction& operator=(const PciFunction&) = delete;

    EFI_HANDLE Handle() const { return handle_; }
    const Bytes& DevicePath() const { return path_; }
    EFI_PCI_IO_PROTOCOL* PciIo() { return &table_.protocol; }
    std::array<std::uint8_t, 256>& Config() { return config_; }
    unsigned ConfigReads() const { return config_reads_; }

private:
    struct Table {
        EFI_PCI_IO_PROTOCOL protocol;
        PciFunction* self;
    };
    static PciFunction& Of(EFI_PCI_IO_PROTOCOL* protocol);

    dxe::DxeCore& core_;
    Bytes path_;
    std::array<std::uint8_t, 256> config_{};
    Table table_{};
    EFI_HANDLE handle_ = nullptr;
    unsigned config_reads_ = 0;
};

} // namespace simvm::devices

// The TPM window at 0xFED40000 as far as a DXE driver that talks to the TPM through the TCG2 protocol still
// reads it: the interface identifier register at 0x30 (interface type in bits 0-3, FIFO and CRB capable in
// bits 13 and 14, the interface selector in bits 17-18 and its lock in bit 19). Writes may change only the
// selector and the lock, and only while the lock is clear; every write is logged with whether it was taken.
// The rest of the window answers all ones, as nothing else of the TPM is modelled here.
#pragma once

#include "io_bus.h"

#include <cstdint>
#include <vector>

namespace simvm {

class TpmInterfaceIdRegister final : public BusDevice {
public:
    static constexpr std::uint64_t kAddress = 0xFED40030;
    static constexpr std::uint32_t kFifoCapable = 1u << 13;
    static constexpr std::uint32_t kCrbCapable = 1u << 14;
    static constexpr std::uint32_t kSelectorShift = 17;
    static constexpr std::uint32_t kSelectorMask = 3u << 17;
    static constexpr std::uint32_t kSelectorLock = 1u << 19;

    // The identifiers of the three personalities: a TIS device (type 0xF), a PTP FIFO device that can also
    // be switched to CRB, and a PTP CRB device that can also be switched to FIFO (selector on the current
    // interface).
    static constexpr std::uint32_t kTis = 0xFFFFFFFF;
    static constexpr std::uint32_t kPtpFifo = 0x00000000u | kFifoCapable | kCrbCapable;
    static constexpr std::uint32_t kPtpCrb =
        0x00000011u | kFifoCapable | kCrbCapable | (1u << kSelectorShift);

    TpmInterfaceIdRegister(IoBus& mmio, std::uint32_t value);
    ~TpmInterfaceIdRegister() override;
    TpmInterfaceIdRegister(const TpmInterfaceIdRegister&) = delete;
    TpmInterfaceIdRegister& operator=(const TpmInterfaceIdRegister&) = delete;

    struct Write {
        std::uint32_t value;
        bool taken; // false: the selector was locked
    };
    [[nodiscard]] const std::vector<Write>& Writes() const { return writes_; }
    [[nodiscard]] std::uint32_t Value() const { return value_; }
    // The selector field: 0 FIFO, 1 CRB.
    [[nodiscard]] std::uint32_t Selector() const { return (value_ & kSelectorMask) >> kSelectorShift; }
    // Fault injection: the platform locked the selector before the firmware ran.
    void Lock() { value_ |= kSelectorLock; }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    IoBus& mmio_;
    std::uint32_t value_;
    std::vector<Write> writes_;
};

} // namespace simvm

// The PCD protocol as the base library calls it: values by token number, set by tests, read and written by
// modules through the protocol's slots. Every call is logged with its slot number.
#pragma once

#include "Protocol/Pcd.h"

#include <cstdint>
#include <map>
#include <vector>

namespace simvm::dxe {

class PcdStandIn {
public:
    struct Call {
        unsigned slot; // position in the protocol table
        UINTN token;
    };

    PcdStandIn();

    void Set(UINTN token, std::uint64_t value) { numbers_[token] = value; }
    void SetPtr(UINTN token, std::vector<std::uint8_t> bytes) { pointers_[token] = std::move(bytes); }
    std::uint64_t Get(UINTN token) const;
    const std::vector<Call>& Calls() const { return calls_; }
    PCD_PROTOCOL* Protocol() { return &protocol_; }

    // Used by the protocol slots.
    std::uint64_t Read(unsigned slot, UINTN token);
    void* ReadPtr(UINTN token);
    EFI_STATUS Write(unsigned slot, UINTN token, std::uint64_t value);

private:
    PCD_PROTOCOL protocol_{};
    std::map<UINTN, std::uint64_t> numbers_;
    std::map<UINTN, std::vector<std::uint8_t>> pointers_;
    std::vector<Call> calls_;
};

} // namespace simvm::dxe

// The local APIC of every processor: the xAPIC register window at 0xFEE00000 (each processor sees its own
// APIC there) and the x2APIC MSRs (ID 0x802, ICR 0x830). Only what firmware uses is modelled: the ID
// register, the version register, and the interrupt command register, whose writes deliver SMIs (delivery
// mode 2) to their destination and record INIT and start-up IPIs. The delivery-status bit of ICR low reads
// as pending once after each send, so that the sender's wait for it runs.
#pragma once

#include <cstdint>

#include "io_bus.h"

namespace simvm {

class Processor;

inline constexpr std::uint32_t kMsrX2ApicIcr = 0x830;

class LocalApicWindow final : public BusDevice {
public:
    static constexpr std::uint64_t kSize = 0x1000;
    static constexpr std::uint32_t kIdRegister = 0x20;
    static constexpr std::uint32_t kVersionRegister = 0x30;
    static constexpr std::uint32_t kIcrLow = 0x300;
    static constexpr std::uint32_t kIcrHigh = 0x310;
    static constexpr std::uint32_t kDeliveryStatus = 1u << 12;

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;
};

// Sends the IPI that an ICR write describes: destination APIC ID and ICR low (delivery mode in bits 10:8,
// destination shorthand in bits 19:18: none, self, all including self, all excluding self).
void SendIpi(Processor& from, std::uint32_t destination, std::uint32_t icr_low);

} // namespace simvm

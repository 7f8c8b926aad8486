// The local APIC of every processor: the xAPIC register window at 0xFEE00000 (each processor sees its own
// APIC there) and the x2APIC MSRs 0x800-0x8FF. The interrupt command register's writes deliver SMIs
// (delivery mode 2), INIT (5) and start-up IPIs (6: they start a processor that waits for one) to their
// destination, every IPI recorded in the trace; the delivery-status bit of ICR low reads as pending once
// after each send, so that the sender's wait for it runs. The ID and version registers are fixed; every
// other register (spurious vector, LVT entries, timer initial count and divide) is a plain word.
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

/*
 * Answers accesses to the local APIC page and delivers the interprocessor interrupts that they
 * trigger. Each access looks up the processor of the calling thread and works on the registers
 * stored there, so one window object serves them all and holds no state. A write of ICR low sends
 * at once with the destination already in ICR high, so the high half has to be written first.
 * SendIpi takes its sender and destination as arguments and does not depend on the window.
 */
#include "local_apic.h"

#include "machine.h"

namespace simvm {

namespace {
constexpr std::uint32_t kDeliveryModeSmi = 2;
constexpr std::uint32_t kDeliveryModeInit = 5;
constexpr std::uint32_t kDeliveryModeStartup = 6;
constexpr std::uint32_t kShorthandSelf = 1;
constexpr std::uint32_t kShorthandAll = 2;
constexpr std::uint32_t kShorthandAllButSelf = 3;
constexpr std::uint32_t kApicVersion = 0x00050014; // five LVT entries, integrated APIC
} // namespace

std::uint64_t LocalApicWindow::read(std::uint64_t offset, unsigned, const AccessContext&) {
    Processor& self = machine().processor();
    switch (offset) {
    case kIdRegister:
        // The xAPIC ID sits in bits 31:24, so ID 3 reads as 0x03000000.
        return std::uint64_t{self.apic_id()} << 24;
    case kVersionRegister:
        return kApicVersion;
    case kIcrLow: {
        // The value is taken before the pending bit is cleared: the first read after a send shows
        // it set, the next one clear.
        const std::uint32_t value = self.IcrLow;
        self.IcrLow &= ~kDeliveryStatus; // delivered by the next look
        return value;
    }
    case kIcrHigh:
        return self.IcrHigh;
    default:
        // Registers lie 16 bytes apart, so offset 0xF0 is entry 15. Offsets past the page read as
        // 0.
        return offset < kSize ? self.ApicRegisters[offset >> 4] : 0;
    }
}

void LocalApicWindow::write(std::uint64_t offset, unsigned, std::uint64_t value, const AccessContext&) {
    Processor& self = machine().processor();
    if (offset == kIcrHigh) {
        self.IcrHigh = static_cast<std::uint32_t>(value);
    } else if (offset == kIcrLow) {
        // The pending bit goes into the stored copy alone; SendIpi and the trace get the value as
        // it was written.
        self.IcrLow = static_cast<std::uint32_t>(value) | kDeliveryStatus;
        SendIpi(self, self.IcrHigh >> 24, static_cast<std::uint32_t>(value));
    } else if (offset < kSize && offset != kIdRegister && offset != kVersionRegister) {
        self.ApicRegisters[offset >> 4] = static_cast<std::uint32_t>(value);
    }
}

void SendIpi(Processor& from, std::uint32_t destination, std::uint32_t icr_low) {
    ProcessorSet& all = machine().processors();
    // For example, 0xC4500 gives shorthand 3 (all but self) and mode 5 (INIT).
    const std::uint32_t shorthand = (icr_low >> 18) & 3;
    const std::uint32_t mode = (icr_low >> 8) & 7;
    machine().trace().add(Access{AccessKind::IpiSend, 4, destination, icr_low, 1, 0, {}, "local APIC"});
    if (mode != kDeliveryModeSmi && mode != kDeliveryModeInit && mode != kDeliveryModeStartup) {
        return; // other IPIs are only recorded
    }
    for (unsigned i = 0; i < all.count(); ++i) {
        Processor& target = all.at(i);
        const bool self = &target == &from;
        // Without a shorthand the APIC ID decides, not the index in the set; an ID that no
        // processor has reaches nobody.
        const bool hit = shorthand == kShorthandSelf         ? self
                         : shorthand == kShorthandAll        ? true
                         : shorthand == kShorthandAllButSelf ? !self
                                                             : target.apic_id() == destination;
        if (!hit) {
            continue;
        }
        if (mode == kDeliveryModeSmi) {
            all.raise_smi(target);
        } else if (mode == kDeliveryModeInit) {
            all.init_ipi(target);
        } else {
            // The low byte of the ICR is the start-up vector.
            all.startup_ipi(target, static_cast<std::uint8_t>(icr_low & 0xFF));
        }
    }
}

} // namespace simvm

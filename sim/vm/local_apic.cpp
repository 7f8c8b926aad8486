#include "local_apic.h"

#include "machine.h"

namespace simvm {

namespace {
constexpr std::uint32_t kDeliveryModeSmi = 2;
constexpr std::uint32_t kShorthandSelf = 1;
constexpr std::uint32_t kShorthandAll = 2;
constexpr std::uint32_t kShorthandAllButSelf = 3;
constexpr std::uint32_t kApicVersion = 0x00050014; // five LVT entries, integrated APIC
} // namespace

std::uint64_t LocalApicWindow::read(std::uint64_t offset, unsigned, const AccessContext&) {
    Processor& self = machine().processor();
    switch (offset) {
    case kIdRegister:
        return std::uint64_t{self.apic_id()} << 24;
    case kVersionRegister:
        return kApicVersion;
    case kIcrLow: {
        const std::uint32_t value = self.IcrLow;
        self.IcrLow &= ~kDeliveryStatus; // delivered by the next look
        return value;
    }
    case kIcrHigh:
        return self.IcrHigh;
    default:
        return 0;
    }
}

void LocalApicWindow::write(std::uint64_t offset, unsigned, std::uint64_t value, const AccessContext&) {
    Processor& self = machine().processor();
    if (offset == kIcrHigh) {
        self.IcrHigh = static_cast<std::uint32_t>(value);
    } else if (offset == kIcrLow) {
        self.IcrLow = static_cast<std::uint32_t>(value) | kDeliveryStatus;
        SendIpi(self, self.IcrHigh >> 24, static_cast<std::uint32_t>(value));
    }
}

void SendIpi(Processor& from, std::uint32_t destination, std::uint32_t icr_low) {
    ProcessorSet& all = machine().processors();
    const std::uint32_t shorthand = (icr_low >> 18) & 3;
    const bool smi = ((icr_low >> 8) & 7) == kDeliveryModeSmi;
    machine().trace().add(Access{AccessKind::IpiSend, 4, destination, icr_low, 1, 0, {}, "local APIC"});
    if (!smi) {
        return; // INIT and start-up IPIs are only recorded
    }
    for (unsigned i = 0; i < all.count(); ++i) {
        Processor& target = all.at(i);
        const bool self = &target == &from;
        const bool hit = shorthand == kShorthandSelf         ? self
                         : shorthand == kShorthandAll        ? true
                         : shorthand == kShorthandAllButSelf ? !self
                                                             : target.apic_id() == destination;
        if (hit) {
            all.raise_smi(target);
        }
    }
}

} // namespace simvm

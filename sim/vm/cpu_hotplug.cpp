/*
 * Models the register block through which firmware handles processors being added and removed, one
 * slot for each selector. add() and request_removal() put an event into a slot; firmware finds it
 * with the get-pending command, reads the slot's status and APIC ID, and acknowledges or ejects
 * with status writes. Firmware that breaks the removal order does not stop the run: the breach is
 * noted in Violations.
 */
#include "cpu_hotplug.h"

#include <thread>

#include "machine.h"

namespace simvm {

CpuHotplugBlock::CpuHotplugBlock(IoBus& ports, unsigned slots) : Ports(ports), Slots(slots) {
    ProcessorSet& all = machine().processors();
    // Processors that exist already start enabled with no event pending. Those beyond the number
    // of slots get none, and spare slots stay empty.
    for (unsigned i = 0; i < all.count() && i < slots; ++i) {
        Slots[i] = Slot{kEnabled, all.at(i).apic_id(), &all.at(i), false};
    }
    Ports.claim(kBase, kPorts, *this);
    all.set_rsm_observer([this](Processor& processor) { rsm(processor); });
}

CpuHotplugBlock::~CpuHotplugBlock() {
    // The observer captures this object, so it must go before the block does.
    machine().processors().set_rsm_observer(nullptr);
    Ports.release(*this);
}

std::optional<std::uint32_t> CpuHotplugBlock::add(std::uint32_t apic_id, const GuestConfig& config) {
    for (std::uint32_t selector = 0; selector < Slots.size(); ++selector) {
        Slot& slot = Slots[selector];
        // The first free slot wins. The processor is created only once a slot is found, so a full
        // block returns nullopt and leaves the processor set as it was.
        if (slot.Cpu == nullptr && (slot.Status & kEnabled) == 0) {
            Processor& added = machine().processors().add(apic_id, config);
            slot = Slot{static_cast<std::uint8_t>(kEnabled | kInsert), apic_id, &added, false};
            return selector;
        }
    }
    return std::nullopt;
}

void CpuHotplugBlock::request_removal(std::uint32_t selector) {
    Slot& slot = Slots.at(selector);
    // The firmware's removal event replaces the plain one, so the two are not pending together
    // after this. A selector past the slots makes at() above throw.
    slot.Status = static_cast<std::uint8_t>((slot.Status & ~kRemove) | kFirmwareRemove);
}

std::uint64_t CpuHotplugBlock::read(std::uint64_t offset, unsigned, const AccessContext&) {
    switch (offset) {
    case 0:
        return 0; // command data 2: this register interface
    case 4: {
        const Slot* slot = selected();
        return slot == nullptr ? 0 : slot->Status;
    }
    case 8:
        return CommandData;
    default:
        return 0;
    }
}

void CpuHotplugBlock::write(std::uint64_t offset, unsigned width, std::uint64_t value, const AccessContext&) {
    // Selector is logged as it stood before this write, so a selector write is recorded with the
    // old selector.
    Log.push_back(WriteRecord{static_cast<std::uint16_t>(kBase + offset), width,
                              static_cast<std::uint32_t>(value), Selector});
    switch (offset) {
    case 0:
        Selector = static_cast<std::uint32_t>(value);
        return;
    case 4: {
        Slot* slot = selected();
        if (slot == nullptr) {
            return;
        }
        // Writing 1 to the insert or remove bit clears that event, while the firmware-remove and
        // eject bits start an action. One write can do several, in this order.
        if ((value & kInsert) != 0) {
            slot->Status &= static_cast<std::uint8_t>(~kInsert);
        }
        if ((value & kRemove) != 0) {
            slot->Status &= static_cast<std::uint8_t>(~kRemove);
        }
        if ((value & kFirmwareRemove) != 0) {
            request_removal(Selector);
        }
        if ((value & kEject) != 0) {
            eject(Selector);
        }
        return;
    }
    case 5:
        Command = static_cast<std::uint8_t>(value);
        if (Command == kCommandGetPending) {
            // Queued answers go before the search, one for each command. An answer past the slots
            // still reaches CommandData but leaves the selector alone.
            if (!PendingAnswers.empty()) {
                CommandData = PendingAnswers.front();
                PendingAnswers.pop_front();
                if (CommandData < Slots.size()) {
                    Selector = CommandData;
                }
                return;
            }
            // From the selector on, round the slots: the next one with an event becomes the selector.
            for (std::uint32_t step = 0; Selector < Slots.size() && step < Slots.size(); ++step) {
                // The search includes the selector's own slot and wraps: with 4 slots and selector
                // 2 it looks at 2, 3, 0, 1.
                const std::uint32_t at = (Selector + step) % static_cast<std::uint32_t>(Slots.size());
                if ((Slots[at].Status & (kInsert | kRemove | kFirmwareRemove)) != 0) {
                    Selector = at;
                    break;
                }
            }
            // With no event in any slot this is the unchanged selector, so only the slot's status
            // bits tell a hit from a miss.
            CommandData = Selector;
        } else if (Command == kCommandGetArchId) {
            Slot* slot = selected();
            CommandData = slot == nullptr ? 0 : slot->ArchId;
            // Reading the ID of a slot marked for firmware removal counts as taking the removal
            // on; from then on rsm() reports the processor if it leaves SMM.
            if (slot != nullptr && (slot->Status & kFirmwareRemove) != 0) {
                slot->RemovalTaken = true;
            }
        }
        return;
    default:
        return;
    }
}

void CpuHotplugBlock::eject(std::uint32_t selector) {
    Slot& slot = Slots[selector];
    Processor* cpu = slot.Cpu;
    if (cpu == nullptr) {
        Violations.push_back("eject of the empty slot " + std::to_string(selector));
        return;
    }
    // The processor that signalled it halts may be an instruction or two short of its halt.
    const auto deadline = std::chrono::steady_clock::now() + HaltGrace;
    // The deadline keeps a processor that does not halt from hanging the writer; it becomes a
    // violation instead.
    while (!cpu->HaltedForGood.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    if (!cpu->HaltedForGood.load()) {
        Violations.push_back("eject of CPU " + std::to_string(cpu->index()) + " (APIC ID " +
                             std::to_string(cpu->apic_id()) + "), which has not halted");
    }
    // Carried out even after a violation. The slot then returns to the state in which an unfilled
    // slot starts, which also ends the watch on its RSM.
    machine().processors().eject(*cpu);
    slot = Slot{};
    ++Ejects;
}

void CpuHotplugBlock::rsm(Processor& processor) {
    for (const Slot& slot : Slots) {
        if (slot.Cpu == &processor && slot.RemovalTaken) {
            Violations.push_back("CPU " + std::to_string(processor.index()) + " (APIC ID " +
                                 std::to_string(processor.apic_id()) + ") left SMM after its removal");
        }
    }
}

} // namespace simvm

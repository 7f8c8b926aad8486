// The hypervisor's processor hot-plug register block at I/O port 0xCD8 (twelve ports): one slot per possible
// processor, chosen by a selector, each with its enabled bit, its insert, remove and firmware-remove events
// and the processor's architecture ID (its APIC ID).
//
//   0xCD8 UINT32 write  selector        read  command data 2 (0: this register interface)
//   0xCDC UINT8  read   status: bit 0 enabled, 1 insert, 2 remove, 4 firmware remove
//   0xCDC UINT8  write  bit 1 clears the insert event, 2 the remove event, 4 hands the removal to the
//                       firmware (firmware remove), 3 ejects the selected processor
//   0xCDD UINT8  write  command: 0 get pending (the next slot with an event from the selector on, round
//                       the slots; it becomes the selector), 3 get the architecture ID
//   0xCE0 UINT32 read   command data
//
// Adding a processor puts a new one into the machine, waiting for its start-up IPI with the default
// SMBASE, and raises its slot's insert event; an unplug request is the operating system's part of a
// removal (the firmware-remove event). Faults: answers of get pending taken from a list (below the
// selector, past the slots), any status bits, more processors than slots. The model logs every write and
// what a firmware must not do: eject a processor that has not halted, or let a processor whose removal it
// took (it read the APIC ID of a slot with the firmware-remove event) leave SMM.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "io_bus.h"

namespace simvm {

class Processor;
struct GuestConfig;

class CpuHotplugBlock final : public BusDevice {
public:
    static constexpr std::uint16_t kBase = 0xCD8;
    static constexpr unsigned kPorts = 12;
    static constexpr std::uint8_t kEnabled = 1, kInsert = 2, kRemove = 4, kEject = 8, kFirmwareRemove = 16;
    static constexpr std::uint8_t kCommandGetPending = 0, kCommandGetArchId = 3;

    struct Slot {
        std::uint8_t Status = 0;
        std::uint32_t ArchId = 0;
        Processor* Cpu = nullptr;
        bool RemovalTaken = false;
    };
    struct WriteRecord {
        std::uint16_t Port;
        unsigned Width;
        std::uint32_t Value;
        std::uint32_t Selector; // the selector when it was written
    };

    // Slots for Slots processors; the machine's processors fill the first ones, enabled. Claims the ports
    // and watches every RSM; both end with the device.
    CpuHotplugBlock(IoBus& ports, unsigned slots);
    ~CpuHotplugBlock() override;
    CpuHotplugBlock(const CpuHotplugBlock&) = delete;
    CpuHotplugBlock& operator=(const CpuHotplugBlock&) = delete;

    // A new processor with the APIC ID in the first free slot: its selector, or none when no slot is free.
    std::optional<std::uint32_t> add(std::uint32_t apic_id, const GuestConfig& config);
    // The operating system hands the removal of the slot's processor to the firmware.
    void request_removal(std::uint32_t selector);
    // The next answers of get pending, in order, whatever the slots hold.
    void inject_pending(std::vector<std::uint32_t> answers) {
        PendingAnswers.assign(answers.begin(), answers.end());
    }
    void set_status(std::uint32_t selector, std::uint8_t status) { Slots.at(selector).Status = status; }
    // How long an eject waits for its processor to halt (host time) before it logs that it had not.
    void set_halt_grace(std::chrono::milliseconds grace) { HaltGrace = grace; }

    [[nodiscard]] const Slot& slot(std::uint32_t selector) const { return Slots.at(selector); }
    [[nodiscard]] std::uint32_t slots() const { return static_cast<std::uint32_t>(Slots.size()); }
    [[nodiscard]] const std::vector<WriteRecord>& writes() const { return Log; }
    [[nodiscard]] const std::vector<std::string>& violations() const { return Violations; }
    [[nodiscard]] unsigned ejects() const { return Ejects; }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    void eject(std::uint32_t selector);
    void rsm(Processor& processor);
    Slot* selected() { return Selector < Slots.size() ? &Slots[Selector] : nullptr; }

    IoBus& Ports;
    std::vector<Slot> Slots;
    std::uint32_t Selector = 0;
    std::uint8_t Command = kCommandGetPending;
    std::uint32_t CommandData = 0;
    std::deque<std::uint32_t> PendingAnswers;
    std::chrono::milliseconds HaltGrace{5000};
    std::vector<WriteRecord> Log;
    std::vector<std::string> Violations;
    unsigned Ejects = 0;
};

} // namespace simvm

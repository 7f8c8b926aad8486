/*
 * Holds the last byte written to each of the two ports and turns a control-port write into SMIs
 * through the machine's processor set.
 */
#include "apm_control_port.h"

#include "machine.h"

namespace simvm {

std::uint64_t ApmControlPort::read(std::uint64_t offset, unsigned, const AccessContext&) {
    return offset == 0 ? Control : Status;
}

void ApmControlPort::write(std::uint64_t offset, unsigned, std::uint64_t value, const AccessContext&) {
    Processor& writer = machine().processor();
    const auto byte = static_cast<std::uint8_t>(value);
    Log.push_back(Write{static_cast<std::uint16_t>(kControlPort + offset), byte, writer.index()});
    if (offset != 0) {
        Status = byte;
        return;
    }
    // Latched before the SMIs are raised, so that a handler reading the port finds the command
    // behind its SMI.
    Control = byte;
    ProcessorSet& all = machine().processors();
    if (WriterOnly) {
        all.raise_smi(writer);
        return;
    }
    for (unsigned i = 0; i < all.count(); ++i) {
        all.raise_smi(all.at(i));
    }
}

} // namespace simvm

#include "debug_console.h"

#include "machine.h"

namespace simvm {

std::string DebugConsole::output(const std::string& module) const {
    auto it = Output.find(module);
    return it == Output.end() ? std::string() : it->second;
}

std::uint64_t DebugConsole::read(std::uint64_t, unsigned, const AccessContext&) {
    return ProbeValue;
}

void DebugConsole::write(std::uint64_t, unsigned width, std::uint64_t value, const AccessContext& context) {
    // A wider write puts its bytes out lowest first, as the port would see them.
    const unsigned processor = machine().processor().index();
    for (unsigned i = 0; i < width; ++i) {
        const char byte = static_cast<char>((value >> (8 * i)) & 0xFF);
        Output[context.Module] += byte;
        All += byte;
        Lines.add(processor, byte);
        if (Observer) {
            Observer(context.Module, byte);
        }
    }
}

} // namespace simvm

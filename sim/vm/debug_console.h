// The hypervisor's debug console at I/O port 0x402: a read gives the probe value (0xE9 when the console is
// present), and every byte written is kept, separately for each module that wrote it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "io_bus.h"
#include "processor_lines.h"

namespace simvm {

inline constexpr std::uint16_t kDebugConsolePort = 0x402;

class DebugConsole final : public BusDevice {
public:
    static constexpr std::uint8_t kPresent = 0xE9;

    void reset() {
        ProbeValue = kPresent;
        Output.clear();
        All.clear();
        Lines.clear();
        Observer = nullptr;
    }
    void set_probe_value(std::uint8_t value) { ProbeValue = value; }
    // Sees every byte as it is written (a runner that streams the console); reset() removes it.
    void set_observer(std::function<void(const std::string& module, char byte)> observer) {
        Observer = std::move(observer);
    }

    // The bytes one module wrote, and all bytes in the order written.
    [[nodiscard]] std::string output(const std::string& module) const;
    [[nodiscard]] const std::string& output() const { return All; }
    // Complete lines (without their line end) in the order they ended, with the processor that wrote them.
    using Line = ProcessorLines::Line;
    [[nodiscard]] const std::vector<Line>& lines() const { return Lines.lines(); }

    std::uint64_t read(std::uint64_t offset, unsigned width, const AccessContext& context) override;
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const AccessContext& context) override;

private:
    std::uint8_t ProbeValue = kPresent;
    std::map<std::string, std::string> Output;
    std::string All;
    ProcessorLines Lines;
    std::function<void(const std::string&, char)> Observer;
};

} // namespace simvm

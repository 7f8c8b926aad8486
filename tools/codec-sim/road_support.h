// What the decode and encode roads of codec-sim share: the image booted in the simulated video subsystem
// up to system initialisation, the packets drained to a printer, the halt report, and the option values
// both parse (sizes, number lists).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "video_subsystem.h"

namespace codecsimtool {

class RoadMachine {
public:
    using Printer = std::function<void(const codecsim::HostPacket&)>;
    static constexpr uint64_t RUN_LIMIT_NS = 2'000'000'000;

    explicit RoadMachine(Printer print);

    codecsim::VideoSubsystem& sim() { return sim_; }
    bool Halted() const { return sim_.machine.halted(); }
    // Releases the processor, lays out the queues, initialises the system (firmware-parsed host mode)
    // and sets the debug level mask when given; false when the firmware stopped on the way.
    bool Boot(std::optional<uint32_t> debugMask);
    // Hands every packet received and not yet taken to the printer.
    void Drain();
    // "halted", then the failure reason unless words are printed.
    void PrintHalt(std::FILE* out, bool words);

private:
    codecsim::VideoSubsystem sim_;
    Printer print_;
};

// A debug packet's text as a "dbg" line (trailing line ends dropped, the rest escaped).
std::string DebugLine(const codecsim::HostPacket& packet);
// A session command's reply as "reply NAME status=0xS" (a flush's also with type=0xT), or nothing for
// another message.
std::optional<std::string> ReplyLine(const codecsim::HostPacket& packet);
// A number as 0x-hex.
std::string Hex(uint64_t value);
// "WxH" with two numbers (decimal or 0x-hex).
std::optional<std::pair<uint32_t, uint32_t>> ParseSize(const std::string& text);
// Numbers separated by commas, at least one.
std::optional<std::vector<uint32_t>> ParseList(const std::string& text);

} // namespace codecsimtool

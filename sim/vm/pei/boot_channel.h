// The stream from a boot's child process to the runner: tagged events, each a length and bytes, that the
// runner turns back into the boot report. The child writes as things happen, so a crash loses nothing
// written before it.
#pragma once

#include "boot_report.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simvm::pei {

enum class EventTag : std::uint8_t {
    Console = 1,
    StatusCode = 2,
    Dispatch = 3,
    PlatformCall = 4,
    Assertion = 5,
    Hobs = 6,
    End = 7,
};

// Child side: one event per call, written whole.
class EventWriter {
public:
    explicit EventWriter(int fd) : Fd(fd) {}
    void Console(const std::string& text);
    void StatusCode(const StatusCodeEntry& entry);
    void Dispatch(const DispatchEntry& entry);
    void Call(const PlatformCall& call);
    void Assertion(const std::string& line);
    void Hobs(std::uint64_t hob_list, const std::vector<HobEntry>& hobs);
    void End(BootResult result, const std::string& reason, const std::string& module);

private:
    void Send(EventTag tag, const std::vector<std::uint8_t>& payload);
    int Fd;
};

// Runner side: the events of a stream, applied to a report; FALSE when the stream ended inside an event.
bool EventsApply(const std::vector<std::uint8_t>& stream, BootReport& report);

} // namespace simvm::pei

/*
 * Boots the simulated machine for the decode and encode roads and turns its packets and options
 * into a common form. Boot must come first: it releases the firmware, sets up the queues and sends
 * the initialisation, and Drain then passes whatever arrived to the caller's printer. The free
 * functions hold no state; a printer can use them to write debug and reply lines, and the option
 * parsers report bad input as an empty optional.
 */
#include "road_support.h"

#include <sstream>

#include "host_peer_decoder.h"
#include "packet_format.h"
#include "quarn_start.h"
#include "script.h"

namespace codecsimtool {

namespace {

constexpr uint32_t SYS_INIT = 0x10001;
constexpr uint32_t SET_SYS_PROPERTY = 0x10005;
constexpr uint32_t FIRMWARE_PARSED = 1;
namespace hfi = codecsim::hfi;

// Null marks a type that is not a session reply, which ReplyLine turns into an empty result; a
// type added here is printed without further changes.
const char* ReplyName(uint32_t type) {
    switch (type) {
    case hfi::SESSION_INIT_DONE:
        return "session-init";
    case hfi::SESSION_END_DONE:
        return "session-end";
    case hfi::SESSION_ABORT_DONE:
        return "session-abort";
    case hfi::LOAD_RESOURCES_DONE:
        return "load-resources";
    case hfi::START_DONE:
        return "start";
    case hfi::STOP_DONE:
        return "stop";
    case hfi::SUSPEND_DONE:
        return "suspend";
    case hfi::RESUME_DONE:
        return "resume";
    case hfi::FLUSH_DONE:
        return "flush";
    case hfi::RELEASE_RESOURCES_DONE:
        return "release-resources";
    case hfi::RELEASE_BUFFERS_DONE:
        return "release-buffers";
    default:
        return nullptr;
    }
}

} // namespace

RoadMachine::RoadMachine(Printer print) : sim_(&QuarnStart_ImageReset), print_(std::move(print)) {}

bool RoadMachine::Boot(std::optional<uint32_t> debugMask) {
    // A halt this early returns before the queues exist and before anything is drained.
    if (sim_.peer.release(RUN_LIMIT_NS) == codecsim::RunResult::Halted) {
        return false;
    }
    sim_.peer.setup_queues();
    (void)sim_.peer.run(RUN_LIMIT_NS);
    (void)sim_.peer.send({12, SYS_INIT, FIRMWARE_PARSED});
    Drain();
    // The mask goes out after the initialisation command, and only if the firmware survived it.
    // The first word of a packet is its size in bytes: 24 for these six words.
    if (debugMask && !Halted()) {
        (void)sim_.peer.send({24, SET_SYS_PROPERTY, 1, 1, *debugMask, 1});
        Drain();
    }
    return !Halted();
}

void RoadMachine::Drain() {
    for (const codecsim::HostPacket& packet : sim_.peer.take_received()) {
        print_(packet);
    }
}

void RoadMachine::PrintHalt(std::FILE* out, bool words) {
    std::string reason = sim_.peer.failure_reason();
    // A newline is added only when the reason lacks one, so the report ends in exactly one added
    // line break and an empty reason leaves just "halted".
    if (!reason.empty() && reason.back() != '\n') {
        reason.push_back('\n');
    }
    std::fprintf(out, "halted\n%s", words ? "" : reason.c_str());
}

std::string DebugLine(const codecsim::HostPacket& packet) {
    std::string text = packet.text();
    // Line ends are dropped before escaping; afterwards they would be visible \n text that this
    // loop no longer matches.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return "dbg " + EscapeText(text);
}

std::optional<std::string> ReplyLine(const codecsim::HostPacket& packet) {
    const char* name = ReplyName(packet.type());
    if (name == nullptr) {
        return std::nullopt;
    }
    std::string line = std::string("reply ") + name;
    // A flush reply also carries its type in word 4, printed ahead of the status.
    if (packet.type() == hfi::FLUSH_DONE) {
        line += " type=" + Hex(packet.word(4));
    }
    return line + " status=" + Hex(packet.word(3));
}

std::string Hex(uint64_t value) {
    char text[24];
    // The cast matches %llx on platforms where uint64_t is unsigned long. Sixteen digits, the
    // prefix and the terminator need 19 bytes.
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::optional<std::pair<uint32_t, uint32_t>> ParseSize(const std::string& text) {
    const std::size_t x = text.find('x');
    if (x == std::string::npos) {
        return std::nullopt;
    }
    // For "1920x1080" the halves are 1920 and 1080. ParseNumber refuses an empty string, so a
    // missing side fails the whole size.
    const std::optional<uint32_t> w = ParseNumber(text.substr(0, x));
    const std::optional<uint32_t> h = ParseNumber(text.substr(x + 1));
    if (!w || !h) {
        return std::nullopt;
    }
    return std::make_pair(*w, *h);
}

std::optional<std::vector<uint32_t>> ParseList(const std::string& text) {
    std::vector<uint32_t> values;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        // One bad item rejects the list, including an empty one between two commas; "1,0x10" gives
        // 1 and 16.
        const std::optional<uint32_t> value = ParseNumber(item);
        if (!value) {
            return std::nullopt;
        }
        values.push_back(*value);
    }
    // Empty text yields no items at all, so the loop never sees an error and the check has to be
    // made here.
    if (values.empty()) {
        return std::nullopt;
    }
    return values;
}

} // namespace codecsimtool

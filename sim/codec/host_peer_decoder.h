// The host driver's side of a decode session, played through the host peer: session open and end, the
// session commands, the buffer commands with buffers lent from the host's buffer memory, and the messages of
// the session kept by type. Raw packets reach the firmware as they are, for the malformed cases.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_buffer_region.h"
#include "host_peer.h"

namespace codecsim {

// Session commands and replies of decode sessions.
namespace hfi {
inline constexpr uint32_t SESSION_INIT = 0x10007;
inline constexpr uint32_t SESSION_END = 0x10008;
inline constexpr uint32_t SESSION_ABORT = 0x210001;
inline constexpr uint32_t SET_PROPERTY = 0x11001;
inline constexpr uint32_t SET_BUFFERS = 0x11002;
inline constexpr uint32_t GET_PROPERTY = 0x211009;
inline constexpr uint32_t PROPERTY_INFO = 0x221009;
inline constexpr uint32_t BUFFER_REQUIREMENTS = 0x202001;
inline constexpr uint32_t LOAD_RESOURCES = 0x211001;
inline constexpr uint32_t START = 0x211002;
inline constexpr uint32_t STOP = 0x211003;
inline constexpr uint32_t EMPTY_BUFFER = 0x211004;
inline constexpr uint32_t FILL_BUFFER = 0x211005;
inline constexpr uint32_t SUSPEND = 0x211006;
inline constexpr uint32_t RESUME = 0x211007;
inline constexpr uint32_t FLUSH = 0x211008;
inline constexpr uint32_t RELEASE_BUFFERS = 0x21100b;
inline constexpr uint32_t RELEASE_RESOURCES = 0x21100c;
inline constexpr uint32_t CONTINUE = 0x21100d;
inline constexpr uint32_t SESSION_INIT_DONE = 0x20006;
inline constexpr uint32_t SESSION_END_DONE = 0x20007;
inline constexpr uint32_t SESSION_ABORT_DONE = 0x220004;
inline constexpr uint32_t EVENT = 0x21001;
inline constexpr uint32_t LOAD_RESOURCES_DONE = 0x221001;
inline constexpr uint32_t START_DONE = 0x221002;
inline constexpr uint32_t STOP_DONE = 0x221003;
inline constexpr uint32_t SUSPEND_DONE = 0x221004;
inline constexpr uint32_t RESUME_DONE = 0x221005;
inline constexpr uint32_t FLUSH_DONE = 0x221006;
inline constexpr uint32_t INPUT_DONE = 0x221007;
inline constexpr uint32_t OUTPUT_DONE = 0x221008;
inline constexpr uint32_t RELEASE_RESOURCES_DONE = 0x22100a;
inline constexpr uint32_t RELEASE_BUFFERS_DONE = 0x22100c;
inline constexpr uint32_t EOS_FLAG = 0x1;
inline constexpr uint32_t CODEC_CONFIG_FLAG = 0x80;

// Messages of a decode session as the host receives them, for comparisons: a session error event (28
// bytes), an input handed back (80 bytes) and an output handed back unfilled (104 bytes), every other
// word 0.
std::vector<uint32_t> SessionErrorMessage(uint32_t session, uint32_t code, uint32_t argument);
std::vector<uint32_t> InputDoneMessage(uint32_t session, uint32_t status, uint32_t tag, uint32_t buffer);
std::vector<uint32_t> UnfilledOutputMessage(uint32_t session, uint32_t error, uint32_t stream,
                                            uint32_t buffer);
} // namespace hfi

class DecoderHostSession {
public:
    // An input buffer as the empty-buffer command describes it.
    struct Input {
        uint64_t timestamp = 0;
        uint32_t flags = 0;
        uint32_t markTarget = 0;
        uint32_t markData = 0;
        uint32_t offset = 0;
        uint32_t allocLength = 0;
        uint32_t filledLength = 0;
        uint32_t inputTag = 0;
        uint32_t buffer = 0;
        uint32_t extradata = 0;
    };
    // An output buffer as the fill-buffer command describes it.
    struct Output {
        uint32_t stream = 0;
        uint32_t allocLength = 0;
        uint32_t outputTag = 0;
        uint32_t buffer = 0;
        uint32_t extradata = 0;
        uint32_t extradataSize = 0;
    };

    DecoderHostSession(HostPeer& peer, HostBufferRegion& buffers, uint32_t sessionId, uint32_t codec = 0x2,
                       uint32_t domain = 2);

    uint32_t id() const { return id_; }
    uint32_t codec() const { return codec_; }
    HostPeer& peer() { return peer_; }
    HostBufferRegion& buffers() { return buffers_; }

    // Session initialisation, end and abort: the status word of the reply (~0 when none came).
    uint32_t open();
    uint32_t end();
    uint32_t abort();

    // One property record {id, payload...}.
    void set_property(uint32_t property, const std::vector<uint32_t>& payload);
    // Get-property for the identifiers: the property-information reply, or nothing when none came.
    std::optional<HostPacket> get_property(const std::vector<uint32_t>& properties);
    // One buffer requirement record of the 0x202001 reply.
    struct Requirement {
        uint32_t type = 0;
        uint32_t size = 0;
        uint32_t regionSize = 0;
        uint32_t minCount = 0;
        uint32_t minCountHost = 0;
        uint32_t actualCount = 0;
        uint32_t contiguous = 0;
        uint32_t alignment = 0;
    };
    // The buffer requirements (get-property 0x202001): nothing when no reply came or it holds none.
    std::optional<std::vector<Requirement>> buffer_requirements();
    // The record of a buffer type in a requirement list, or nullptr.
    static const Requirement* find_requirement(const std::vector<Requirement>& records, uint32_t type);
    // Called with every packet the host takes out of its queues (any session, debug packets too), in
    // arrival order, before the session keeps its own.
    void set_observer(std::function<void(const HostPacket&)> observer) { observer_ = std::move(observer); }
    // Set-buffers with buffers the host lends from its memory: the addresses given (for output types the
    // entries are {buffer, extradata}).
    std::vector<uint32_t> set_buffers(uint32_t type, uint32_t size, uint32_t count,
                                      uint32_t extradataSize = 0);
    void set_buffers(uint32_t type, uint32_t size, const std::vector<uint32_t>& entries,
                     uint32_t extradataSize = 0);
    void release_buffers(uint32_t type, uint32_t size, const std::vector<uint32_t>& entries,
                         bool replyWanted);

    void load_resources() { command(hfi::LOAD_RESOURCES); }
    void start() { command(hfi::START); }
    void stop() { command(hfi::STOP); }
    void suspend() { command(hfi::SUSPEND); }
    void resume() { command(hfi::RESUME); }
    void release_resources() { command(hfi::RELEASE_RESOURCES); }
    void continue_session() { command(hfi::CONTINUE); }
    void flush(uint32_t type) { send({16, hfi::FLUSH, id_, type}); }

    // A bitstream buffer from the host's memory holding bytes (allocated length rounded up to 256).
    // The data lies offset bytes into the buffer.
    Input input_buffer(const std::vector<uint8_t>& bytes, uint32_t inputTag, uint32_t flags = 0,
                       uint32_t offset = 0);
    void empty_buffer(const Input& input);
    // End of stream: an empty-buffer command with the end-of-stream flag and no buffer.
    void end_of_stream(uint32_t inputTag = 0);
    // An output buffer of the host's memory.
    Output output_buffer(uint32_t allocLength, uint32_t outputTag, uint32_t stream = 0);
    void fill_buffer(const Output& output);

    // A packet as it is (queued, doorbell, run until idle).
    RunResult send(const std::vector<uint32_t>& words);
    // The oldest message of the type not yet taken; when none has come, runs the firmware until it waits
    // (or the limit passes) and looks again.
    std::optional<HostPacket> wait_for(uint32_t type, uint64_t limit_ns = 100000000);

    // The session's messages, kept by type in arrival order; take() removes the oldest of a type.
    std::vector<HostPacket> messages(uint32_t type);
    std::optional<HostPacket> take(uint32_t type);
    // Every message of this session in arrival order, and the session's events by event id.
    const std::vector<HostPacket>& all() {
        collect();
        return all_;
    }
    std::vector<HostPacket> events(uint32_t eventId);
    // Debug lines received (the text after the prefix) and whether one contains a text.
    const std::vector<std::string>& debug_lines() {
        collect();
        return debug_;
    }
    bool logged(const std::string& text);
    // Forgets every message and line received so far.
    void clear();

private:
    void command(uint32_t type) { send({12, type, id_}); }
    void collect();
    uint32_t reply_status(uint32_t type);

    HostPeer& peer_;
    HostBufferRegion& buffers_;
    uint32_t id_;
    uint32_t codec_;
    uint32_t domain_;
    std::map<uint32_t, std::deque<HostPacket>> byType_;
    std::vector<HostPacket> all_;
    std::vector<std::string> debug_;
    std::function<void(const HostPacket&)> observer_;
};

} // namespace codecsim

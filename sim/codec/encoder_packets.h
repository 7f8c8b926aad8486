// The host's side of an encode session: builders of every encoder command packet and decoders of every
// encoder message and session event, by name and field. Tests, the fuzz targets and codec-sim use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host_peer.h"

namespace codecsim::venc {

using Words = std::vector<uint32_t>;

// Command codes of encode sessions.
inline constexpr uint32_t CMD_SET_PROPERTY = 0x11001;
inline constexpr uint32_t CMD_SET_BUFFERS = 0x11002;
inline constexpr uint32_t CMD_SEQUENCE_HEADER = 0x11003;
inline constexpr uint32_t CMD_LOAD_RESOURCES = 0x211001;
inline constexpr uint32_t CMD_START = 0x211002;
inline constexpr uint32_t CMD_STOP = 0x211003;
inline constexpr uint32_t CMD_EMPTY_BUFFER = 0x211004;
inline constexpr uint32_t CMD_FILL_BUFFER = 0x211005;
inline constexpr uint32_t CMD_SUSPEND = 0x211006;
inline constexpr uint32_t CMD_RESUME = 0x211007;
inline constexpr uint32_t CMD_FLUSH = 0x211008;
inline constexpr uint32_t CMD_GET_PROPERTY = 0x211009;
inline constexpr uint32_t CMD_RELEASE_BUFFERS = 0x21100b;
inline constexpr uint32_t CMD_RELEASE_RESOURCES = 0x21100c;
inline constexpr uint32_t CMD_CONTINUE = 0x21100d;
inline constexpr uint32_t CMD_SYNC = 0x21100e;
inline constexpr uint32_t CMD_SESSION_INIT = 0x10007;
inline constexpr uint32_t CMD_SESSION_END = 0x10008;
inline constexpr uint32_t CMD_SESSION_ABORT = 0x210001;

// Messages.
inline constexpr uint32_t MSG_LOAD = 0x221001;
inline constexpr uint32_t MSG_START = 0x221002;
inline constexpr uint32_t MSG_STOP = 0x221003;
inline constexpr uint32_t MSG_SUSPEND = 0x221004;
inline constexpr uint32_t MSG_RESUME = 0x221005;
inline constexpr uint32_t MSG_FLUSH = 0x221006;
inline constexpr uint32_t MSG_EBD = 0x221007;
inline constexpr uint32_t MSG_FBD = 0x221008;
inline constexpr uint32_t MSG_PROPERTY_INFO = 0x221009;
inline constexpr uint32_t MSG_RELEASE_RESOURCES = 0x22100a;
inline constexpr uint32_t MSG_RELEASE_BUFFERS = 0x22100c;
inline constexpr uint32_t MSG_SYNC_DONE = 0x22100d;
inline constexpr uint32_t MSG_SEQUENCE_HEADER = 0x21002;
inline constexpr uint32_t MSG_EVENT = 0x21001;

// Flush codes.
inline constexpr uint32_t FLUSH_INPUT = 0x1000001;
inline constexpr uint32_t FLUSH_OUTPUT = 0x1000002;
inline constexpr uint32_t FLUSH_ALL = 0x1000004;

// Buffer types.
inline constexpr uint32_t BUFFER_INPUT = 1;
inline constexpr uint32_t BUFFER_OUTPUT = 2;
inline constexpr uint32_t BUFFER_OUTPUT2 = 3;
inline constexpr uint32_t BUFFER_PERSIST = 4;
inline constexpr uint32_t BUFFER_SCRATCH = 6;
inline constexpr uint32_t BUFFER_SCRATCH_1 = 7;
inline constexpr uint32_t BUFFER_SCRATCH_2 = 8;

// One property of a set-property packet: its id and payload words.
struct Property {
    uint32_t id;
    Words payload;
};

Words SetProperty(uint32_t session, const std::vector<Property>& properties);
Words GetProperty(uint32_t session, const std::vector<uint32_t>& ids);
// SET_BUFFERS of one internal buffer (types 4, 6, 7, 8) or of output buffers (type 2, entries of
// {address, 0}).
Words SetBuffers(uint32_t session, uint32_t type, uint32_t size, const std::vector<uint32_t>& addresses);
Words ReleaseBuffers(uint32_t session, uint32_t type, uint32_t size, uint32_t replyFlag,
                     const std::vector<uint32_t>& addresses);
Words Lifecycle(uint32_t command, uint32_t session);
Words Flush(uint32_t session, uint32_t code);
Words Sync(uint32_t session, uint32_t value);
Words SequenceHeader(uint32_t session, uint32_t bufferSize, uint32_t bufferAddress);
Words SessionInit(uint32_t session, uint32_t codec);

// The empty-buffer command (64 bytes).
struct EmptyBuffer {
    uint32_t session = 0;
    uint32_t viewId = 0;
    uint64_t timestamp = 0;
    uint32_t flags = 0; // bit 0 end of stream, bit 6 extradata
    uint32_t markTarget = 0;
    uint32_t markData = 0;
    uint32_t allocLen = 0;
    uint32_t filledLen = 0;
    uint32_t offset = 0;
    uint32_t tag = 0;
    uint32_t address = 0;
    uint32_t extradata = 0;
};
Words Etb(const EmptyBuffer& etb);

// The fill-buffer command (44 bytes).
struct FillBuffer {
    uint32_t session = 0;
    uint32_t offset = 0;
    uint32_t allocLen = 0;
    uint32_t tag = 0;
    uint32_t address = 0;
    uint32_t extradata = 0;
    uint32_t extradataSize = 0;
};
Words Ftb(const FillBuffer& ftb);

// A buffer requirement of the property-information reply.
struct Requirement {
    uint32_t type, size, minimum, second, actual, alignment;
};
// The records of a 0x202001 entry, or nothing when the reply holds none.
std::vector<Requirement> Requirements(const HostPacket& propertyInfo);

// A decoded encoder message or session event: its name and its fields in order.
struct Decoded {
    std::string name;
    std::vector<std::pair<std::string, uint32_t>> fields;
    uint32_t field(const std::string& key) const;
    std::string to_string() const;
};
// The decoding of an encoder message (0x221001 to 0x22100d, 0x21002) or of a session event (0x21001),
// or nothing for other packets.
std::optional<Decoded> Decode(const HostPacket& packet);
// The name of an HFI error or status code the encoder reports, or null.
const char* CodeName(uint32_t code);

} // namespace codecsim::venc

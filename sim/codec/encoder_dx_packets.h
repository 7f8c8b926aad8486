// The host's side of a host-parsed encode session: builders of the frame (0x111002), flush (0x111003),
// end-of-stream (0x111004), stop (0x111005), start (0x111006) and sequence-header (0x11003) commands, and
// a reader of the messages that answer them (frame done 0x121002, flush done 0x121003, end-of-stream done
// 0x121004). Tests use them; codec-sim can drive an encode session in host-parsed mode with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace codecsim::dxenc {

using Words = std::vector<uint32_t>;

inline constexpr uint32_t CMD_SEQUENCE_HEADER = 0x11003;
inline constexpr uint32_t CMD_FRAME = 0x111002;
inline constexpr uint32_t CMD_FLUSH = 0x111003;
inline constexpr uint32_t CMD_END_OF_STREAM = 0x111004;
inline constexpr uint32_t CMD_STOP = 0x111005;
inline constexpr uint32_t CMD_START = 0x111006;
inline constexpr uint32_t MSG_FRAME_DONE = 0x121002;
inline constexpr uint32_t MSG_FLUSH_DONE = 0x121003;
inline constexpr uint32_t MSG_EOS_DONE = 0x121004;

// One raw frame as a frame command carries it (26 words).
struct Frame {
    uint32_t session = 0;
    uint32_t idHigh = 0; // the two identifier words (the host's time of the frame)
    uint32_t idLow = 0;
    uint32_t width = 0; // the part of the frame to code
    uint32_t height = 0;
    uint32_t luma = 0; // plane addresses
    uint32_t chroma = 0;
    uint32_t length = 0; // bytes of the frame buffer
    uint32_t frameId = 0;
    uint32_t third = 0;       // the third address word, returned as it is
    uint32_t endOfStream = 0; // 1: the command carries the end of the stream
    uint32_t qp[3] = {};      // I, P, B
};

Words FrameCommand(const Frame& frame);
Words Flush(uint32_t session);
Words EndOfStream(uint32_t session);
Words Start(uint32_t session);
Words Stop(uint32_t session);
Words SequenceHeader(uint32_t session, uint32_t bufferSize, uint32_t bufferAddress);

// A message of a host-parsed encode session, by field.
struct Message {
    uint32_t type = 0;
    uint32_t session = 0;
    uint32_t status = 0;
    // Frame done only.
    uint32_t frameId = 0;
    uint32_t idHigh = 0;
    uint32_t idLow = 0;
    uint32_t luma = 0;
    uint32_t chroma = 0;
    uint32_t third = 0;
    std::string to_string() const;
};

// Nothing when the words are not a host-parsed encoder message of its size.
std::optional<Message> Read(const Words& words);

} // namespace codecsim::dxenc

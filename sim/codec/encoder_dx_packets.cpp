/*
 * Builds command packets and parses their answers as vectors of 32-bit words. Word 0 holds the
 * packet's size in bytes, word 1 its type and word 2 the session. The builders fill these in, and
 * Read checks the size and type before it takes any field.
 */
#include "encoder_dx_packets.h"

#include <cstdio>

namespace codecsim::dxenc {

namespace {

constexpr uint32_t kFrameWords = 26;
constexpr uint32_t kFrameDoneWords = 17;
constexpr uint32_t kStatusWords = 4;

// Three words, hence the size of 12 bytes.
Words Plain(uint32_t type, uint32_t session) {
    return {12, type, session};
}

} // namespace

Words FrameCommand(const Frame& f) {
    // Words not assigned below (9, 10, 13 and 19 to 25) go out as 0.
    Words w(kFrameWords, 0);
    w[0] = kFrameWords * 4;
    w[1] = CMD_FRAME;
    w[2] = f.session;
    w[3] = f.idHigh;
    w[4] = f.idLow;
    w[5] = f.width;
    w[6] = f.height;
    w[7] = f.luma;
    w[8] = f.chroma;
    w[11] = f.length;
    w[12] = f.frameId;
    w[14] = f.third;
    w[15] = f.endOfStream;
    w[16] = f.qp[0];
    w[17] = f.qp[1];
    w[18] = f.qp[2];
    return w;
}

Words Flush(uint32_t session) {
    return Plain(CMD_FLUSH, session);
}
Words EndOfStream(uint32_t session) {
    return Plain(CMD_END_OF_STREAM, session);
}
Words Start(uint32_t session) {
    return Plain(CMD_START, session);
}
Words Stop(uint32_t session) {
    return Plain(CMD_STOP, session);
}
Words SequenceHeader(uint32_t session, uint32_t bufferSize, uint32_t bufferAddress) {
    return {20, CMD_SEQUENCE_HEADER, session, bufferSize, bufferAddress};
}

std::optional<Message> Read(const Words& w) {
    // The length test comes first, so that words 0 and 1 exist. A 4-word message must state 16
    // bytes.
    if (w.size() < 2 || w[0] != w.size() * 4) {
        return std::nullopt;
    }
    Message m;
    m.type = w[1];
    if ((m.type == MSG_FLUSH_DONE || m.type == MSG_EOS_DONE) && w.size() == kStatusWords) {
        m.session = w[2];
        m.status = w[3];
        return m;
    }
    // Each type has one exact length, which keeps the fixed indices below in range.
    if (m.type != MSG_FRAME_DONE || w.size() != kFrameDoneWords) {
        return std::nullopt;
    }
    m.session = w[2];
    m.status = w[3];
    m.frameId = w[6];
    m.idHigh = w[8];
    m.idLow = w[9];
    m.luma = w[12];
    m.chroma = w[13];
    m.third = w[14];
    return m;
}

// Types other than frame done and flush done print as dx-eos-done; Read returns no further type.
std::string Message::to_string() const {
    char text[160];
    if (type == MSG_FRAME_DONE) {
        std::snprintf(text, sizeof text, "msg dx-frame-done session=%u status=0x%x frame=%u luma=0x%x",
                      session, status, frameId, luma);
    } else {
        std::snprintf(text, sizeof text, "msg %s session=%u status=0x%x",
                      type == MSG_FLUSH_DONE ? "dx-flush-done" : "dx-eos-done", session, status);
    }
    return text;
}

} // namespace codecsim::dxenc

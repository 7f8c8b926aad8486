/*
 * Renders one host packet as a single line of text, either as raw words or decoded by its type
 * word. The decoded form asks the session decoder first, then a switch over the types handled
 * here, and falls back to a word dump for the rest. Capability lists are walked entry by entry,
 * since the length of each decides where the next begins. Debug and version text is escaped on its
 * way in, so a newline sent by the firmware cannot split the line. No state is kept between calls.
 */
#include "packet_format.h"

#include <cstdio>
#include <string_view>

#include "encoder_packets.h"

namespace codecsimtool {

namespace {

using codecsim::HostPacket;

// The longest result is "0xffffffff", ten characters and the terminator, so 16 bytes hold any
// value.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string Prefix(const HostPacket& packet) {
    // The test is for the message queue alone; a packet from any other queue prints as "dbg".
    return packet.queue == HostPacket::Queue::Message ? "msg" : "dbg";
}

const char* ErrorName(uint32_t code) {
    switch (code) {
    case 0x0:
        return "SUCCESS";
    case 0x2:
        return "NO_SYSCACHE";
    case 0x5:
        return "MAX_SESSIONS";
    case 0x6:
        return "UNSUPPORTED";
    case 0xb:
        return "UNSUPPORTED_RESOURCE";
    case 0xc:
        return "UNSUPPORTED_COMMAND";
    case 0xd:
        return "BAD_PACKET_SIZE";
    case 0xe:
        return "UNSUPPORTED_PROPERTY";
    case 0xf:
        return "NOT_INITIALISED";
    case 0x10:
        return "INIT_REPEATED";
    case 0x1004:
        return "INVALID_SESSION";
    case 0x100e:
        return "SESSION_BAD_PACKET_SIZE";
    default:
        return codecsim::venc::CodeName(code); // the session status codes encode sessions report
    }
}

// A code without a name prints as the bare number, so the null check must come before the
// concatenation. With a name, 0xb gives "0xb(UNSUPPORTED_RESOURCE)".
std::string Error(uint32_t code) {
    const char* name = ErrorName(code);
    return name != nullptr ? Hex(code) + "(" + name + ")" : Hex(code);
}

const char* EventName(uint32_t event) {
    switch (event) {
    case 1:
        return "SYS_ERROR";
    case 2:
        return "SESSION_ERROR";
    case 0x1000003:
        return "SEQUENCE_CHANGED";
    case 0x1000006:
        return "RELEASE_BUFFER";
    default:
        return "EVENT";
    }
}

// Text bytes from a word offset: zero-separated fields joined by a space, control characters escaped.
std::string Text(const HostPacket& packet, std::size_t firstWord, std::size_t byteCount, bool stopAtZero) {
    std::string raw;
    // The loop ends at byteCount or at the end of the packet, whichever comes first, so a caller
    // may ask for more bytes than arrived. Bytes leave each word lowest first: 0x64636261 yields
    // "abcd".
    for (std::size_t i = 0; i < byteCount && firstWord + i / 4 < packet.words.size(); ++i) {
        raw.push_back(static_cast<char>((packet.words[firstWord + i / 4] >> (8 * (i % 4))) & 0xFF));
    }
    std::string result;
    bool gap = false;
    for (char c : raw) {
        if (c == '\0') {
            if (stopAtZero) {
                break;
            }
            // A zero is only remembered here; the space is written when another character follows.
            // A run of zeros therefore gives one space, and leading or trailing zeros give none:
            // "a", 0, 0, "b" becomes "a b".
            gap = true;
            continue;
        }
        if (gap && !result.empty()) {
            result.push_back(' ');
        }
        gap = false;
        result += EscapeText(std::string_view(&c, 1));
    }
    return result;
}

const char* CapabilityName(uint32_t id) {
    switch (id) {
    case 0x1004:
        return "formats";
    case 0x1006:
        return "profiles";
    case 0x1007:
        return "ranges";
    case 0x1008:
        return "properties";
    case 0x100a:
        return "word-0x100a";
    case 0x1016:
        return "word-0x1016";
    default:
        return nullptr;
    }
}

// Words of a capability property's payload starting at index, or 0 when it cannot be measured.
std::size_t CapabilityPayload(const std::vector<uint32_t>& w, std::size_t at, uint32_t id) {
    // Reads past the end count as zero, so a truncated packet yields a short length instead of an
    // out-of-range access.
    auto word = [&](std::size_t i) -> std::size_t { return i < w.size() ? w[i] : 0; };
    switch (id) {
    case 0x1004: {
        std::size_t length = 2;
        const std::size_t formats = word(at + 1);
        // Two words come first, the second being the number of formats. Each format then takes two
        // words plus four for each item its second word counts: one format with two items gives 2
        // + 2 + 8 = 12. The bound on the packet size also ends the loop when the count is larger
        // than the packet can hold.
        for (std::size_t f = 0; f < formats && at + length + 1 < w.size(); ++f) {
            length += 2 + 4 * word(at + length + 1);
        }
        return length;
    }
    case 0x1006:
        // One count word, then two words per entry: a count of 3 measures 7 words.
        return 1 + 2 * word(at);
    case 0x1007:
        return 1 + 4 * word(at);
    case 0x1008:
        return 1 + word(at);
    case 0x100a:
    case 0x1016:
        return 1;
    default:
        return 0;
    }
}

// The capability properties after word 6 of a system-initialisation reply: "dec:0x701a:formats ...".
std::string Capabilities(const HostPacket& packet) {
    const std::vector<uint32_t>& w = packet.words;
    std::string result;
    std::size_t at = 7;
    while (at < w.size()) {
        // An entry opens with four words: the 0x100e marker, mask, domain and id. Anything else,
        // or a header cut off by the packet's end, is shown once as "?0x..." and ends the list,
        // because the next entry cannot be located.
        if (w[at] != 0x100e || at + 3 >= w.size()) {
            result += " ?" + Hex(w[at]);
            break;
        }
        const uint32_t mask = w[at + 1];
        const uint32_t domain = w[at + 2];
        const uint32_t id = w[at + 3];
        const char* name = CapabilityName(id);
        // Both arms of the choice must be const char*, hence c_str() on a temporary; that string
        // lives until the whole expression has been evaluated.
        result += std::string(" ") +
                  (domain == 2   ? "dec"
                   : domain == 1 ? "enc"
                                 : Hex(domain).c_str()) +
                  ":" + Hex(mask) + ":" + (name != nullptr ? name : Hex(id));
        const std::size_t payload = CapabilityPayload(w, at + 4, id);
        // The entry itself is already printed; with an unknown length the walk cannot go on.
        if (payload == 0) {
            break;
        }
        // Skips the header and payload: a profiles entry at word 7 with a count of 1 has 3 payload
        // words, so the next starts at 14. A payload reaching past the end just finishes the loop.
        at += 4 + payload;
    }
    return result;
}

// Shared by the replies that carry the session in word 2 and the error in word 3.
std::string SessionStatus(const HostPacket& p, const char* name) {
    return std::string(" ") + name + " session=" + Hex(p.word(2)) + " error=" + Error(p.word(3));
}

} // namespace

std::string EscapeText(std::string_view text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += "\\n";
        } else if (c == '"' || c == '\\') {
            // The backslash is escaped too, so a literal \n in the text stays distinct from an
            // escaped newline.
            result.push_back('\\');
            result.push_back(c);
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            char escaped[8];
            // Where char is signed, a byte such as 0xE9 would widen to a negative number and print
            // as ffffffe9; the cast keeps it at two digits. Multi-byte characters come out as one
            // escape per byte.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            result += escaped;
        } else {
            result.push_back(c);
        }
    }
    return result;
}

std::string FormatWords(const HostPacket& packet) {
    std::string line = Prefix(packet);
    char word[16];
    for (uint32_t value : packet.words) {
        std::snprintf(word, sizeof word, " 0x%08x", value);
        line += word;
    }
    return line;
}

std::string FormatDecoded(const HostPacket& p) {
    std::string line = Prefix(p);
    // Events bypass the session decoder and go straight to the switch.
    if (p.type() != codecsim::venc::MSG_EVENT) {
        // Session messages by name and field (the decoders' longer fill-buffer-done stays below).
        if (const auto session = codecsim::venc::Decode(p)) {
            return line + " " + session->to_string();
        }
    }
    switch (p.type()) {
    case 0x20004:
        // The sequence number is word 4 as the high half and word 5 as the low one, so 1 and 2
        // give 4294967298; widening comes first because a 32-bit value cannot be shifted by 32.
        // The size test keeps the unsigned subtraction from wrapping on a packet without text.
        return line + " DEBUG level=" + Hex(p.word(2)) +
               " seq=" + std::to_string((uint64_t{p.word(4)} << 32) | p.word(5)) + " \"" +
               Text(p, 6, p.words.size() > 6 ? 4 * (p.words.size() - 6) : 0, true) + "\"";
    case 0x21001: {
        line += std::string(" ") + EventName(p.word(3)) + " session=" + Hex(p.word(2)) +
                " event=" + Hex(p.word(3));
        // Events 1 and 2 are printed with a code and an argument; for the others only the packet's
        // word count is given.
        if (p.word(3) == 1 || p.word(3) == 2) {
            line += " code=" + Error(p.word(4)) + " argument=" + Hex(p.word(5));
        } else {
            line += " words=" + std::to_string(p.words.size());
        }
        return line;
    }
    case 0x20001:
        return line + " SYS_INIT_DONE error=" + Error(p.word(2)) +
               " properties=" + std::to_string(p.word(3)) + " first=" + Hex(p.word(4)) +
               " decoders=" + Hex(p.word(5)) + " encoders=" + Hex(p.word(6)) +
               " capabilities:" + Capabilities(p);
    case 0x20006:
        return line + SessionStatus(p, "SESSION_INIT_DONE");
    case 0x20007:
        return line + SessionStatus(p, "SESSION_END_DONE");
    case 0x220004:
        return line + SessionStatus(p, "SESSION_ABORT_DONE");
    case 0x220002:
        return line + " PING_ACK session=" + Hex(p.word(2));
    case 0x2000a:
        line += " PROPERTY_INFO count=" + std::to_string(p.word(2)) + " property=" + Hex(p.word(3));
        // Property 6 is text from word 4, at most 128 bytes. Zeros inside it separate fields, so
        // reading does not stop at the first one.
        if (p.word(3) == 6) {
            line += " version=\"" + Text(p, 4, 128, false) + "\"";
        }
        return line;
    case 0x221008:
        // The error sits in word 5 here, not in word 3, so SessionStatus does not fit this reply.
        return line + " FILL_BUFFER_DONE session=" + Hex(p.word(2)) + " error=" + Error(p.word(5)) +
               " buffer=" + Hex(p.word(23));
    default: {
        line += " UNKNOWN type=" + Hex(p.type()) + " size=" + std::to_string(p.size());
        // Words 0 and 1 are the size and type, already shown by name.
        for (std::size_t i = 2; i < p.words.size(); ++i) {
            line.push_back(' ');
            line += Hex(p.words[i]);
        }
        return line;
    }
    }
}

} // namespace codecsimtool

/*
 * Builds encode-session commands as vectors of 32-bit words and turns the replies back into named
 * fields. In each command built here word 0 is the packet size in bytes, word 1 the command code
 * and word 2 the session. Builders with a variable tail either compute the size up front or patch
 * word 0 once the tail is in place. In the other direction Decode picks the field layout by
 * message type and leaves the walk through property records to Requirements. The functions share
 * no state, so they can be called in any order.
 */
#include "encoder_packets.h"

#include <cstdio>

namespace codecsim::venc {

namespace {

constexpr uint32_t kEncoderDomain = 1;
// 76 bytes are 19 words, enough for the highest index Decode reads from this message, 17.
constexpr uint32_t kEncoderFbdSize = 76;

// The longest result is "0x" with eight digits and the terminator, 11 characters, so 16 are
// enough.
std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Serves the messages that carry their status in word 3. Callers append further fields after these
// two, which fixes the order that to_string prints.
Decoded Status(const HostPacket& p, const char* name) {
    return {name, {{"session", p.word(2)}, {"status", p.word(3)}}};
}

} // namespace

Words SetProperty(uint32_t session, const std::vector<Property>& properties) {
    // Word 0 is a placeholder until the payloads, whose lengths vary, are in. Word 3 counts
    // properties, not words: one property with a two-word payload gives a count of 1 and 4 + 1 + 2
    // = 7 words, so 28 bytes.
    Words w = {0, CMD_SET_PROPERTY, session, static_cast<uint32_t>(properties.size())};
    for (const Property& property : properties) {
        w.push_back(property.id);
        // The payload goes in as the caller gave it, with no length added in front.
        w.insert(w.end(), property.payload.begin(), property.payload.end());
    }
    w[0] = static_cast<uint32_t>(4 * w.size());
    return w;
}

Words GetProperty(uint32_t session, const std::vector<uint32_t>& ids) {
    // The tail is one word an id, so the size is known at once: two ids make 16 + 8 = 24 bytes.
    Words w = {static_cast<uint32_t>(16 + 4 * ids.size()), CMD_GET_PROPERTY, session,
               static_cast<uint32_t>(ids.size())};
    w.insert(w.end(), ids.begin(), ids.end());
    return w;
}

namespace {

Words BufferPacket(uint32_t command, uint32_t session, uint32_t type, uint32_t size, uint32_t flag,
                   const std::vector<uint32_t>& addresses) {
    // Both output types take two words an entry, the others one. The count in word 7 stays the
    // number of addresses either way: two addresses make 8 + 4 = 12 words (48 bytes) for an output
    // type and 8 + 2 = 10 words (40 bytes) otherwise.
    const bool pairs = type == BUFFER_OUTPUT || type == BUFFER_OUTPUT2;
    Words w = {0, command, session, type, size, 0, flag, static_cast<uint32_t>(addresses.size())};
    for (uint32_t address : addresses) {
        w.push_back(address);
        if (pairs) {
            w.push_back(0);
        }
    }
    w[0] = static_cast<uint32_t>(4 * w.size());
    return w;
}

} // namespace

Words SetBuffers(uint32_t session, uint32_t type, uint32_t size, const std::vector<uint32_t>& addresses) {
    // Setting uses the same layout as releasing, with the flag in word 6 left at zero.
    return BufferPacket(CMD_SET_BUFFERS, session, type, size, 0, addresses);
}

Words ReleaseBuffers(uint32_t session, uint32_t type, uint32_t size, uint32_t replyFlag,
                     const std::vector<uint32_t>& addresses) {
    return BufferPacket(CMD_RELEASE_BUFFERS, session, type, size, replyFlag, addresses);
}

Words Lifecycle(uint32_t command, uint32_t session) {
    return {12, command, session};
}

Words Flush(uint32_t session, uint32_t code) {
    return {16, CMD_FLUSH, session, code};
}

Words Sync(uint32_t session, uint32_t value) {
    return {16, CMD_SYNC, session, value};
}

Words SequenceHeader(uint32_t session, uint32_t bufferSize, uint32_t bufferAddress) {
    return {20, CMD_SEQUENCE_HEADER, session, bufferSize, bufferAddress};
}

Words SessionInit(uint32_t session, uint32_t codec) {
    return {20, CMD_SESSION_INIT, session, kEncoderDomain, codec};
}

Words Etb(const EmptyBuffer& e) {
    // The 16 words match the 64 bytes declared. The timestamp is split with its high half first:
    // 0x100000002 becomes the words 1 and 2.
    return {64,
            CMD_EMPTY_BUFFER,
            e.session,
            e.viewId,
            static_cast<uint32_t>(e.timestamp >> 32),
            static_cast<uint32_t>(e.timestamp),
            e.flags,
            e.markTarget,
            e.markData,
            e.allocLen,
            e.filledLen,
            e.offset,
            e.tag,
            e.address,
            e.extradata,
            0};
}

Words Ftb(const FillBuffer& f) {
    // Eleven words for 44 bytes; words 3 and 6 are fixed at zero, and they keep the later fields
    // at their positions.
    return {44, CMD_FILL_BUFFER, f.session, 0,           f.offset,       f.allocLen,
            0,  f.tag,           f.address, f.extradata, f.extradataSize};
}

// Walks the property entries from word 4, stepping over the known ids by their lengths, and
// collects the records. Packets of another type give an empty result.
std::vector<Requirement> Requirements(const HostPacket& p) {
    std::vector<Requirement> result;
    if (p.type() != MSG_PROPERTY_INFO) {
        return result;
    }
    // The declared size and the words really held can differ; the smaller one bounds the walk, so
    // a size that is too large cannot lead it past the data.
    const std::size_t end = p.size() / 4 < p.words.size() ? p.size() / 4 : p.words.size();
    std::size_t at = 4;
    while (at < end) {
        const uint32_t id = p.word(at);
        if (id == 0x1003 || id == 0x1005) {
            at += 3;
        } else if (id == 0x202002 || id == 0x202003) {
            at += 2;
        } else if (id == 0x202001) {
            // Records of eight words, each beginning with its buffer type (at most 12).
            for (at = at + 1; at + 8 <= end && p.word(at) <= 12; at += 8) {
                // Words 2 and 6 of a record are dropped. With the first record at 5 and an end of
                // 21, records are taken at 5 and 13. A word above 12 ends the run of records and
                // is then read by the outer loop as the next property id.
                result.push_back({p.word(at), p.word(at + 1), p.word(at + 3), p.word(at + 4), p.word(at + 5),
                                  p.word(at + 7)});
            }
        } else {
            // The length of an unknown entry is not known, so nothing after it can be located; the
            // records found so far are still returned.
            break;
        }
    }
    return result;
}

// Returns the first match. A property reply with several requirements repeats "type", "size" and
// "actual", so only the first record is reachable this way. A missing name gives 0, which looks
// the same as a field that holds 0.
uint32_t Decoded::field(const std::string& key) const {
    for (const auto& [name, value] : fields) {
        if (name == key) {
            return value;
        }
    }
    return 0;
}

std::string Decoded::to_string() const {
    std::string text = name;
    for (const auto& [key, value] : fields) {
        text += " " + key + "=" + Hex(value);
        if (key == "status" || key == "code") {
            // Codes without a name keep just their hex value; a known one reads like
            // "status=0x1006(WRONG_STATE)".
            if (const char* code = CodeName(value)) {
                text += std::string("(") + code + ")";
            }
        }
    }
    return text;
}

const char* CodeName(uint32_t code) {
    switch (code) {
    case 0:
        return "SUCCESS";
    case 0x1001:
        return "SESSION_FATAL";
    case 0x1002:
        return "BAD_PARAMETER";
    case 0x1003:
        return "NULL_POINTER";
    case 0x1004:
        return "INVALID_SESSION";
    case 0x1006:
        return "WRONG_STATE";
    case 0x1007:
        return "UNSUPPORTED_SETTING";
    case 0x1008:
        return "OUT_OF_RANGE";
    case 0x1009:
        return "BUFFER_TOO_SMALL";
    case 0x100d:
        return "BEYOND_CAPABILITY";
    case 0x100e:
        return "SESSION_BAD_PACKET_SIZE";
    case 0x1010:
        return "SECURE_BUFFER_UNKNOWN";
    case 0x1001002:
        return "ALREADY_IN_STATE";
    default:
        return nullptr;
    }
}

std::optional<Decoded> Decode(const HostPacket& p) {
    if (p.queue != HostPacket::Queue::Message) {
        return std::nullopt;
    }
    switch (p.type()) {
    case MSG_LOAD:
        return Status(p, "LOAD_RESOURCES_DONE");
    case MSG_START:
        return Status(p, "START_DONE");
    case MSG_STOP:
        return Status(p, "STOP_DONE");
    case MSG_SUSPEND:
        return Status(p, "SUSPEND_DONE");
    case MSG_RESUME:
        return Status(p, "RESUME_DONE");
    case MSG_RELEASE_RESOURCES:
        return Status(p, "RELEASE_RESOURCES_DONE");
    case MSG_FLUSH: {
        // The flush code follows the common status pair, in word 4.
        Decoded d = Status(p, "FLUSH_DONE");
        d.fields.emplace_back("flush", p.word(4));
        return d;
    }
    case MSG_EBD:
        return Decoded{"EMPTY_BUFFER_DONE",
                       {{"session", p.word(2)},
                        {"status", p.word(3)},
                        {"offset", p.word(4)},
                        {"filled", p.word(5)},
                        {"tag", p.word(6)},
                        {"buffer", p.word(7)},
                        {"extradata", p.word(8)},
                        {"flags", p.word(9)}}};
    case MSG_FBD:
        if (p.size() != kEncoderFbdSize) {
            return std::nullopt; // the decoders' longer form
        }
        return Decoded{"FILL_BUFFER_DONE",
                       {{"session", p.word(2)},
                        {"timestamp_hi", p.word(3)},
                        {"timestamp_lo", p.word(4)},
                        {"status", p.word(5)},
                        {"flags", p.word(6)},
                        {"offset", p.word(10)},
                        {"alloc", p.word(11)},
                        {"filled", p.word(12)},
                        {"input_tag", p.word(13)},
                        {"output_tag", p.word(14)},
                        {"picture", p.word(15)},
                        {"buffer", p.word(16)},
                        {"extradata", p.word(17)}}};
    case MSG_PROPERTY_INFO: {
        Decoded d{"PROPERTY_INFO", {{"session", p.word(2)}, {"count", p.word(3)}, {"property", p.word(4)}}};
        for (const Requirement& r : Requirements(p)) {
            d.fields.emplace_back("type", r.type);
            d.fields.emplace_back("size", r.size);
            d.fields.emplace_back("actual", r.actual);
        }
        // Three fields mean that no requirement record was added, so the first word after the
        // property id is shown as a plain value, provided the packet has one.
        if (d.fields.size() == 3 && p.words.size() > 5) {
            d.fields.emplace_back("value", p.word(5));
        }
        return d;
    }
    case MSG_RELEASE_BUFFERS: {
        Decoded d = Status(p, "RELEASE_BUFFERS_DONE");
        d.fields.emplace_back("count", p.word(4));
        // The count comes from the message, so the words present limit the loop too: a count of 4
        // in a packet of 7 words yields two buffer fields, while "count" still shows 4.
        for (uint32_t i = 0; i < p.word(4) && 5 + i < p.words.size(); ++i) {
            d.fields.emplace_back("buffer", p.word(5 + i));
        }
        return d;
    }
    case MSG_SYNC_DONE:
        // Word 3 holds the sync value here and not a status, so Status does not fit.
        return Decoded{"SYNC_DONE", {{"session", p.word(2)}, {"sync", p.word(3)}}};
    case MSG_SEQUENCE_HEADER:
        return Decoded{
            "SEQUENCE_HEADER_DONE",
            {{"session", p.word(2)}, {"status", p.word(3)}, {"size", p.word(4)}, {"buffer", p.word(5)}}};
    case MSG_EVENT:
        // Events with another value in word 3 are not decoded, and the caller gets nothing for
        // them.
        if (p.word(3) != 2) {
            return std::nullopt;
        }
        return Decoded{
            "SESSION_ERROR",
            {{"session", p.word(2)}, {"event", p.word(3)}, {"code", p.word(4)}, {"argument", p.word(5)}}};
    default:
        return std::nullopt;
    }
}

} // namespace codecsim::venc

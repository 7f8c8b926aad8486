/*
 * Plays a decode session's host side by building command packets as vectors of 32-bit words, with
 * the byte count in word 0 and the session id in word 2. Commands go through send(), which lets
 * the peer queue them, ring and run the firmware, and then calls collect() to sort what came back
 * by message type, in arrival order and as debug lines. Replies are therefore looked up in those
 * stores after the run, not returned by the command. Buffer addresses come from the shared buffer
 * region, and the caller keeps them for later commands.
 */
#include "host_peer_decoder.h"

namespace codecsim {

namespace {

// Characters cut from the front of each debug text. A text of 32 characters or fewer is kept as an
// empty line, so there is still one line per debug packet.
constexpr uint32_t kDebugPrefix = 32;

const char* KindOf(uint32_t type) {
    switch (type) {
    case 1:
        return "input";
    case 2:
        return "output";
    case 3:
        return "output2";
    case 4:
        return "persist";
    case 5:
        return "persist1";
    case 6:
        return "scratch";
    case 7:
        return "scratch1";
    default:
        return "buffer";
    }
}

} // namespace

namespace hfi {

// Seven words make the 28 bytes. The 2 sits in word 3, the word events() compares, so events(2)
// finds such a message.
std::vector<uint32_t> SessionErrorMessage(uint32_t session, uint32_t code, uint32_t argument) {
    return {28, EVENT, session, 2, code, argument, 0};
}

std::vector<uint32_t> InputDoneMessage(uint32_t session, uint32_t status, uint32_t tag, uint32_t buffer) {
    std::vector<uint32_t> words(20, 0);
    words[0] = 80;
    words[1] = INPUT_DONE;
    words[2] = session;
    words[3] = status;
    words[6] = tag;
    words[7] = buffer;
    return words;
}

// Word 3 holds the stream here and the error moves to word 5, whereas an input-done message has
// its status in word 3. The 26 words match the 104 bytes in word 0, so change both together.
std::vector<uint32_t> UnfilledOutputMessage(uint32_t session, uint32_t error, uint32_t stream,
                                            uint32_t buffer) {
    std::vector<uint32_t> words(26, 0);
    words[0] = 104;
    words[1] = OUTPUT_DONE;
    words[2] = session;
    words[3] = stream;
    words[5] = error;
    words[23] = buffer;
    return words;
}

} // namespace hfi

// Keeps references to the peer and the buffer region, so both must outlive the session. Nothing is
// sent before open().
DecoderHostSession::DecoderHostSession(HostPeer& peer, HostBufferRegion& buffers, uint32_t sessionId,
                                       uint32_t codec, uint32_t domain)
    : peer_(peer), buffers_(buffers), id_(sessionId), codec_(codec), domain_(domain) {}

// Does not run the firmware, because the send() before it already ran it until idle. It takes the
// oldest reply of the type, so one left untaken earlier would be returned first.
uint32_t DecoderHostSession::reply_status(uint32_t type) {
    const std::optional<HostPacket> reply = take(type);
    return reply ? reply->word(3) : ~0u;
}

uint32_t DecoderHostSession::open() {
    send({20, hfi::SESSION_INIT, id_, domain_, codec_});
    return reply_status(hfi::SESSION_INIT_DONE);
}

uint32_t DecoderHostSession::end() {
    send({12, hfi::SESSION_END, id_});
    return reply_status(hfi::SESSION_END_DONE);
}

uint32_t DecoderHostSession::abort() {
    send({12, hfi::SESSION_ABORT, id_});
    return reply_status(hfi::SESSION_ABORT_DONE);
}

// Word 0 starts as a placeholder and is set once the payload is appended: two payload words give 7
// words, so 28 bytes.
void DecoderHostSession::set_property(uint32_t property, const std::vector<uint32_t>& payload) {
    std::vector<uint32_t> words = {0, hfi::SET_PROPERTY, id_, 1, property};
    words.insert(words.end(), payload.begin(), payload.end());
    words[0] = static_cast<uint32_t>(4 * words.size());
    send(words);
}

std::optional<HostPacket> DecoderHostSession::get_property(const std::vector<uint32_t>& properties) {
    std::vector<uint32_t> words = {0, hfi::GET_PROPERTY, id_, static_cast<uint32_t>(properties.size())};
    words.insert(words.end(), properties.begin(), properties.end());
    words[0] = static_cast<uint32_t>(4 * words.size());
    send(words);
    return take(hfi::PROPERTY_INFO);
}

std::optional<std::vector<DecoderHostSession::Requirement>> DecoderHostSession::buffer_requirements() {
    const std::optional<HostPacket> reply = get_property({hfi::BUFFER_REQUIREMENTS});
    if (!reply || reply->word(4) != hfi::BUFFER_REQUIREMENTS) {
        return std::nullopt;
    }
    std::vector<Requirement> records;
    // Records of 8 words start at word 5, after the property id in word 4. A reply of 21 words
    // yields records at 5 and 13; an incomplete record at the end is ignored.
    for (std::size_t w = 5; w + 8 <= reply->words.size(); w += 8) {
        Requirement r;
        r.type = reply->word(w);
        r.size = reply->word(w + 1);
        r.regionSize = reply->word(w + 2);
        r.minCount = reply->word(w + 3);
        r.minCountHost = reply->word(w + 4);
        r.actualCount = reply->word(w + 5);
        r.contiguous = reply->word(w + 6);
        r.alignment = reply->word(w + 7);
        records.push_back(r);
    }
    if (records.empty()) {
        return std::nullopt;
    }
    return records;
}

const DecoderHostSession::Requirement*
DecoderHostSession::find_requirement(const std::vector<Requirement>& records, uint32_t type) {
    // The first match wins. The pointer refers into the caller's list and is valid only while that
    // list is alive and unchanged.
    for (const Requirement& r : records) {
        if (r.type == type) {
            return &r;
        }
    }
    return nullptr;
}

std::vector<uint32_t> DecoderHostSession::set_buffers(uint32_t type, uint32_t size, uint32_t count,
                                                      uint32_t extradataSize) {
    std::vector<uint32_t> entries;
    const bool output = type == 2 || type == 3;
    for (uint32_t i = 0; i < count; ++i) {
        entries.push_back(buffers_.allocate(KindOf(type), size));
        if (output) {
            // Output entries stay in pairs even without extradata, with 0 as the second address,
            // because the overload below halves the entry count for these types.
            entries.push_back(extradataSize != 0 ? buffers_.allocate("extradata", extradataSize) : 0);
        }
    }
    set_buffers(type, size, entries, extradataSize);
    return entries;
}

void DecoderHostSession::set_buffers(uint32_t type, uint32_t size, const std::vector<uint32_t>& entries,
                                     uint32_t extradataSize) {
    const bool output = type == 2 || type == 3;
    // Counts buffers, not words: four entries are 2 buffers for type 2 but 4 for type 1.
    const auto count = static_cast<uint32_t>(output ? entries.size() / 2 : entries.size());
    std::vector<uint32_t> words = {0, hfi::SET_BUFFERS, id_, type, size, extradataSize, 0, count};
    words.insert(words.end(), entries.begin(), entries.end());
    words[0] = static_cast<uint32_t>(4 * words.size());
    send(words);
}

// Entries must have the same layout as in set_buffers(), pairs for types 2 and 3. A requested
// reply is not taken here; it stays stored by type for the caller.
void DecoderHostSession::release_buffers(uint32_t type, uint32_t size, const std::vector<uint32_t>& entries,
                                         bool replyWanted) {
    const bool output = type == 2 || type == 3;
    const auto count = static_cast<uint32_t>(output ? entries.size() / 2 : entries.size());
    std::vector<uint32_t> words = {0, hfi::RELEASE_BUFFERS, id_, type, size, 0, replyWanted ? 1u : 0u, count};
    words.insert(words.end(), entries.begin(), entries.end());
    words[0] = static_cast<uint32_t>(4 * words.size());
    send(words);
}

DecoderHostSession::Input DecoderHostSession::input_buffer(const std::vector<uint8_t>& bytes,
                                                           uint32_t inputTag, uint32_t flags,
                                                           uint32_t offset) {
    Input input;
    // Rounds offset plus data up to a multiple of 256: offset 10 with 300 bytes gives 310, so 512.
    // No data at offset 0 gives 0, which is raised to 256 below so that a real buffer is still
    // allocated.
    input.allocLength = static_cast<uint32_t>((offset + bytes.size() + 255) / 256 * 256);
    if (input.allocLength == 0) {
        input.allocLength = 256;
    }
    input.buffer = buffers_.allocate("input", input.allocLength);
    buffers_.write(input.buffer + offset, bytes);
    input.offset = offset;
    // The filled length leaves out the offset, and the buffer address stays the start of the
    // allocation.
    input.filledLength = static_cast<uint32_t>(bytes.size());
    input.inputTag = inputTag;
    input.flags = flags;
    return input;
}

// The 64-bit timestamp is sent high word first: 0x100000002 becomes 1, then 2.
void DecoderHostSession::empty_buffer(const Input& input) {
    send({60, hfi::EMPTY_BUFFER, id_, static_cast<uint32_t>(input.timestamp >> 32),
          static_cast<uint32_t>(input.timestamp), input.flags, input.markTarget, input.markData, input.offset,
          input.allocLength, input.filledLength, input.inputTag, input.buffer, input.extradata, 0});
}

void DecoderHostSession::end_of_stream(uint32_t inputTag) {
    Input input;
    input.flags = hfi::EOS_FLAG;
    input.inputTag = inputTag;
    empty_buffer(input);
}

DecoderHostSession::Output DecoderHostSession::output_buffer(uint32_t allocLength, uint32_t outputTag,
                                                             uint32_t stream) {
    Output output;
    output.stream = stream;
    output.allocLength = allocLength;
    output.outputTag = outputTag;
    output.buffer = buffers_.allocate(stream == 0 ? "output" : "output2", allocLength);
    return output;
}

void DecoderHostSession::fill_buffer(const Output& output) {
    send({44, hfi::FILL_BUFFER, id_, output.stream, 0, output.allocLength, 0, output.outputTag, output.buffer,
          output.extradata, output.extradataSize});
}

RunResult DecoderHostSession::send(const std::vector<uint32_t>& words) {
    const RunResult result = peer_.send(words);
    collect();
    return result;
}

// Runs the firmware at most once, and only when no such message is stored and the machine has not
// halted. The result can still be empty.
std::optional<HostPacket> DecoderHostSession::wait_for(uint32_t type, uint64_t limit_ns) {
    collect();
    auto it = byType_.find(type);
    if ((it == byType_.end() || it->second.empty()) && !peer_.machine().halted()) {
        (void)peer_.run(limit_ns); // until the firmware waits with nothing left to do, or the limit
    }
    return take(type);
}

// Returns copies and removes nothing, so a later take() still finds the same messages.
std::vector<HostPacket> DecoderHostSession::messages(uint32_t type) {
    collect();
    auto it = byType_.find(type);
    return it == byType_.end() ? std::vector<HostPacket>{}
                               : std::vector<HostPacket>(it->second.begin(), it->second.end());
}

std::optional<HostPacket> DecoderHostSession::take(uint32_t type) {
    collect();
    auto it = byType_.find(type);
    if (it == byType_.end() || it->second.empty()) {
        return std::nullopt;
    }
    // Copied before pop_front() destroys the stored element. The copy in all_ remains until
    // clear().
    HostPacket packet = it->second.front();
    it->second.pop_front();
    return packet;
}

std::vector<HostPacket> DecoderHostSession::events(uint32_t eventId) {
    std::vector<HostPacket> result;
    for (const HostPacket& packet : messages(hfi::EVENT)) {
        if (packet.word(3) == eventId) {
            result.push_back(packet);
        }
    }
    return result;
}

bool DecoderHostSession::logged(const std::string& text) {
    collect();
    for (const std::string& line : debug_) {
        if (line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Collects first, so packets still waiting at the peer are forgotten too instead of turning up
// after the call.
void DecoderHostSession::clear() {
    collect();
    byType_.clear();
    all_.clear();
    debug_.clear();
}

void DecoderHostSession::collect() {
    for (HostPacket& packet : peer_.take_received()) {
        // Runs before any filtering or trimming, so the observer also sees debug packets and those
        // of other sessions, which are not kept here.
        if (observer_) {
            observer_(packet);
        }
        if (packet.queue == HostPacket::Queue::Debug) {
            const std::string text = packet.text();
            debug_.push_back(text.size() > kDebugPrefix ? text.substr(kDebugPrefix) : "");
            continue;
        }
        // Drops a trailing partial word: a 30-byte packet arrives as 8 words and is kept as 7, so
        // comparisons see whole words only.
        packet.words.resize(packet.size() / 4);
        if (packet.word(2) != id_) {
            continue;
        }
        all_.push_back(packet);
        byType_[packet.type()].push_back(packet);
    }
}

} // namespace codecsim

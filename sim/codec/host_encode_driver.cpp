/*
 * Encodes a list of raw frames through one session and keeps what each output buffer brought back.
 * The road runs from Prepare through the load and start commands to Feed and Finish, and a step
 * that cannot go on calls Fail, which keeps the first cause. Input-done, output-done and event
 * packets are handled in HandleMessages, which the steps call after sending or waiting; it returns
 * input buffers to freeInputs_ and queues output buffers again. Prepare must come first, since
 * output tags are indexes into the buffer list it builds. EncodedStreamCollector separately joins
 * the collected bytes into a file image.
 */
#include "host_encode_driver.h"

#include <algorithm>

#include "encoder_packets.h"
#include "ivf_file.h"

namespace codecsim {

namespace {

constexpr uint32_t kSessionErrorEvent = 2;
constexpr uint32_t kEosFlag = 0x1;
constexpr uint32_t kFlushAll = 0x1000004;
// What the host lends one session at the most: buffers of a type, and bytes of one buffer.
constexpr uint32_t kMostBuffers = 64;
// Both limits are inclusive: Prepare accepts 64 buffers of 67108864 bytes and refuses a 65th
// buffer or one byte more.
constexpr uint32_t kMostBufferBytes = 64u << 20;

// Rounds up by integer division, so the multiple need not be a power of two but must not be zero:
// 1080 by 32 gives 1111 / 32 = 34, hence 1088.
uint32_t Align(uint32_t value, uint32_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

} // namespace

// For 1920x1080 Nv12 at the default multiples the stride stays 1920, the luma rows grow to 1088,
// chroma starts at 1920 x 1088 = 2088960 and its 540 rows grow to 544.
FrameLayout EncoderInputLayout(RawFormat format, uint32_t width, uint32_t height, PlaneMultiples m) {
    // An Nv12 chroma row interleaves both components and is as wide as luma; separate planes hold
    // half the width, rounded up for odd sizes.
    const uint32_t chromaWidth = format == RawFormat::Nv12 ? width : (width + 1) / 2;
    FrameLayout layout{};
    layout.lumaOffset = 0;
    layout.lumaStride = Align(width, m.stride);
    layout.lumaScanlines = Align(height, m.lumaRows);
    layout.chromaOffset = layout.lumaStride * layout.lumaScanlines;
    layout.chromaStride = Align(chromaWidth, m.stride);
    layout.chromaScanlines = Align((height + 1) / 2, m.chromaRows);
    return layout;
}

HostEncodeDriver::HostEncodeDriver(DecoderHostSession& session, HostEncodeSettings settings)
    : session_(session), settings_(std::move(settings)) {}

// Only the first failure is recorded, so later ones that follow from it cannot hide the cause. A
// stopped firmware replaces the given outcome, though the reason text stays the caller's.
// Returning false lets callers write return Fail(...).
bool HostEncodeDriver::Fail(Outcome outcome, std::string reason) {
    if (outcome_ == Outcome::Done) {
        outcome_ = Halted() ? Outcome::Halted : outcome;
        reason_ = std::move(reason);
    }
    return false;
}

// Sends a lifecycle command and waits for its reply, whose word 3 is the status, zero meaning
// success. Messages are handled before the wait and again after it, so those that arrive along
// with the reply are not left over.
bool HostEncodeDriver::Command(uint32_t command, uint32_t reply, const char* what) {
    (void)session_.send(venc::Lifecycle(command, session_.id()));
    if (!HandleMessages()) {
        return false;
    }
    const std::optional<HostPacket> done = session_.wait_for(reply, settings_.runLimitNs);
    if (!done) {
        return Fail(Outcome::Unfinished, std::string("no reply to ") + what);
    }
    if (done->word(3) != 0) {
        return Fail(Outcome::SessionError, std::string(what) + " refused with status " + Hex(done->word(3)));
    }
    return HandleMessages();
}

bool HostEncodeDriver::GiveScratch(const std::vector<DecoderHostSession::Requirement>& requirements) {
    for (const DecoderHostSession::Requirement& r : requirements) {
        // Only the scratch types are served here, one buffer for each requirement; a size of zero
        // means the session needs none of that type.
        if (r.type < venc::BUFFER_SCRATCH || r.type > venc::BUFFER_SCRATCH_2 || r.size == 0) {
            continue;
        }
        const uint32_t address = session_.buffers().allocate("scratch", r.size);
        session_.set_buffers(r.type, r.size, std::vector<uint32_t>{address});
    }
    return HandleMessages();
}

bool HostEncodeDriver::Prepare() {
    layout_ = EncoderInputLayout(settings_.format, settings_.width, settings_.height, settings_.multiples);
    const auto requirements = session_.buffer_requirements();
    if (!HandleMessages()) {
        return false;
    }
    if (!requirements) {
        return Fail(Outcome::Unfinished, "no buffer requirements");
    }
    requirements_ = *requirements;
    const auto* input = DecoderHostSession::find_requirement(*requirements, venc::BUFFER_INPUT);
    const auto* output = DecoderHostSession::find_requirement(*requirements, venc::BUFFER_OUTPUT);
    const auto* extradata = DecoderHostSession::find_requirement(*requirements, 10);
    if (input == nullptr || output == nullptr || output->size == 0) {
        return Fail(Outcome::Unfinished, "the requirements name no input or no bitstream buffer");
    }
    // The reply is the firmware's: the host lends no more than it has.
    for (const DecoderHostSession::Requirement& r : *requirements) {
        if (r.size > kMostBufferBytes || r.actualCount > kMostBuffers) {
            return Fail(Outcome::Unfinished, "the requirements ask for " + std::to_string(r.actualCount) +
                                                 " buffers of " + std::to_string(r.size) + " bytes (type " +
                                                 std::to_string(r.type) + "), more than the host lends");
        }
    }
    // The frame as laid must fit the input size the session asks for.
    const uint32_t planes = settings_.format == RawFormat::Nv12 ? 1 : 2;
    // The second chroma plane counts only for the planar format. In the 1080-line Nv12 example
    // this is 2088960 + 1920 x 544 = 3133440 bytes.
    const uint32_t span = layout_.chromaOffset + planes * layout_.chromaStride * layout_.chromaScanlines;
    if (span > input->size) {
        return Fail(Outcome::Unfinished, "a frame laid out spans " + std::to_string(span) +
                                             " bytes, the session asks for input buffers of " +
                                             std::to_string(input->size));
    }
    inputSize_ = input->size;
    if (!GiveScratch(*requirements)) {
        return false;
    }
    // A reported count of zero still yields one buffer, because Feed could not give a single frame
    // without one.
    for (uint32_t i = 0; i < std::max(input->actualCount, 1u); ++i) {
        freeInputs_.push_back(session_.buffers().allocate("input", input->size));
    }
    for (uint32_t i = 0; i < std::max(output->actualCount, 1u); ++i) {
        OutputBuffer b;
        b.size = output->size;
        b.address = session_.buffers().allocate("output", output->size);
        // Extradata is optional: without a requirement of nonzero size the address stays 0, and
        // HandleOutput then parses none.
        if (extradata != nullptr && extradata->size != 0) {
            b.extradataSize = extradata->size;
            b.extradata = session_.buffers().allocate("extradata", extradata->size);
        }
        outputBuffers_.push_back(b);
    }
    return true;
}

// The tag carries the buffer's index, which HandleOutput turns back into a list position, so
// outputBuffers_ must keep its order once buffers are queued.
void HostEncodeDriver::Fill(uint32_t index) {
    const OutputBuffer& b = outputBuffers_[index];
    venc::FillBuffer ftb;
    ftb.session = session_.id();
    ftb.allocLen = b.size;
    ftb.tag = OUTPUT_TAG_BASE + index;
    ftb.address = b.address;
    ftb.extradata = b.extradata;
    ftb.extradataSize = b.extradataSize;
    (void)session_.send(venc::Ftb(ftb));
}

void HostEncodeDriver::Give(uint32_t frame, uint32_t address) {
    (void)LayFrame(session_.buffers(), address, layout_, settings_.format, settings_.width, settings_.height,
                   settings_.frames[frame]);
    venc::EmptyBuffer etb;
    etb.session = session_.id();
    etb.timestamp = frame * settings_.frameDurationUs;
    etb.allocLen = inputSize_;
    etb.filledLen = inputSize_; // the frame occupies the whole layout (Prepare checked it fits)
    etb.tag = INPUT_TAG_BASE + frame;
    etb.address = address;
    // Recorded before the send, so that the input-done finds its entry in HandleMessages however
    // soon it arrives.
    inputsInFlight_[address] = frame;
    ++counts_.given;
    (void)session_.send(venc::Etb(etb));
}

// Turns one output-done packet into an EncodedOutput. The tag, address and byte range come from
// the firmware and are checked against the host's own list before memory is read.
bool HostEncodeDriver::HandleOutput(const HostPacket& p) {
    const uint32_t address = p.word(16);
    const uint32_t tag = p.word(14);
    EncodedOutput out;
    out.timestamp = uint64_t{p.word(3)} << 32 | p.word(4);
    out.status = p.word(5);
    out.flags = p.word(6);
    out.pictureType = p.word(15);
    // A tag below the base names no frame, so the optional stays empty; tag 1 is frame 0.
    if (p.word(13) >= INPUT_TAG_BASE) {
        out.frame = p.word(13) - INPUT_TAG_BASE;
    }
    if ((out.flags & kEosFlag) != 0) {
        counts_.endOfStream = true;
    }
    if (address == 0) { // an end-of-stream message without a buffer
        outputs_.push_back(std::move(out));
        return true;
    }
    const uint32_t index = tag - OUTPUT_TAG_BASE;
    // The tag is compared with the base first because the subtraction above wraps for smaller
    // tags. The address must match too, so a valid index with another buffer's address is refused.
    if (tag < OUTPUT_TAG_BASE || index >= outputBuffers_.size() || outputBuffers_[index].address != address) {
        return Fail(Outcome::Unfinished, "an output-done names buffer " + Hex(address) + " with tag " +
                                             Hex(tag) + ", which the host did not queue so");
    }
    const OutputBuffer& b = outputBuffers_[index];
    const uint32_t offset = p.word(10);
    const uint32_t filled = p.word(12);
    // Added in 64 bits, since a large offset and length could wrap in 32 bits and pass the
    // comparison.
    if (uint64_t{offset} + filled > b.size) {
        return Fail(Outcome::Unfinished, "an output-done says " + std::to_string(filled) +
                                             " bytes at offset " + std::to_string(offset) +
                                             " in a buffer of " + std::to_string(b.size));
    }
    if (filled != 0) {
        // The bytes are copied out before Fill queues the buffer again, as the firmware may
        // overwrite it from then on.
        out.bytes = session_.buffers().read(address + offset, filled);
        ++counts_.bitstreams;
        counts_.bytes += filled;
        if ((out.flags & 0x40) != 0 && b.extradata != 0) {
            out.extradata = ParseEncoderExtradata(session_.buffers().read(b.extradata, b.extradataSize));
        }
    }
    outputs_.push_back(std::move(out));
    if (!closing_) {
        Fill(index);
    }
    return true;
}

// The index seen_ persists between calls, so each message is handled once. It advances before the
// handling, and a message that causes a failure is therefore not met again.
bool HostEncodeDriver::HandleMessages() {
    const std::vector<HostPacket>& all = session_.all();
    while (seen_ < all.size()) {
        // Taken as a copy because handling an output sends a new command; should that append to
        // the message list, a reference into it could dangle. The loop condition reads the size
        // afresh and picks up such additions.
        const HostPacket p = all[seen_++];
        switch (p.type()) {
        case venc::MSG_EBD: {
            const auto it = inputsInFlight_.find(p.word(7));
            if (it == inputsInFlight_.end()) {
                if (p.word(7) == 0) {
                    break; // the end-of-stream input, which has no buffer
                }
                return Fail(Outcome::Unfinished, "an input-done returns buffer " + Hex(p.word(7)) +
                                                     ", which the host did not give");
            }
            inputsInFlight_.erase(it);
            freeInputs_.push_back(p.word(7));
            ++counts_.returned;
            break;
        }
        case venc::MSG_FBD:
            if (!HandleOutput(p)) {
                return false;
            }
            break;
        case venc::MSG_EVENT:
            // The event does not end the loop: it is only noted, and Finish turns it into the
            // outcome. Later error events are ignored.
            if (p.word(3) == kSessionErrorEvent && !sessionError_) {
                sessionError_ = std::make_pair(p.word(4), p.word(5));
            }
            break;
        default:
            break;
        }
    }
    if (Halted()) {
        return Fail(Outcome::Halted, "the firmware stopped");
    }
    return true;
}

bool HostEncodeDriver::RunAndHandle() {
    (void)session_.peer().run(settings_.runLimitNs);
    return HandleMessages();
}

void HostEncodeDriver::Close() {
    // Set before the flush, otherwise HandleOutput would queue the buffers that the flush returns
    // straight back to the session.
    closing_ = true;
    (void)session_.send(venc::Flush(session_.id(), kFlushAll));
    if (!HandleMessages()) {
        return;
    }
    if (!session_.wait_for(venc::MSG_FLUSH, settings_.runLimitNs)) {
        (void)Fail(Outcome::Unfinished, "no reply to the flush");
        return;
    }
    if (!HandleMessages() || !Command(venc::CMD_STOP, venc::MSG_STOP, "stop")) {
        return;
    }
    (void)Command(venc::CMD_RELEASE_RESOURCES, venc::MSG_RELEASE_RESOURCES, "release resources");
}

HostEncodeDriver::Outcome HostEncodeDriver::run() {
    // The chain stops at the first step that fails; Feed, and with it the flush and stop in Close,
    // then does not run.
    if (Prepare() && Command(venc::CMD_LOAD_RESOURCES, venc::MSG_LOAD, "load resources") &&
        Command(venc::CMD_START, venc::MSG_START, "start")) {
        Feed();
    }
    return Finish();
}

void HostEncodeDriver::Feed() {
    for (uint32_t i = 0; i < outputBuffers_.size(); ++i) {
        Fill(i);
    }
    bool going = HandleMessages();
    for (uint32_t frame = 0; going && frame < settings_.frames.size(); ++frame) {
        // The firmware is run only when no input buffer is free. If none has come back after that
        // run, the road cannot progress and fails instead of looping.
        if (freeInputs_.empty()) {
            going = RunAndHandle();
        }
        if (going && freeInputs_.empty()) {
            going =
                Fail(Outcome::Unfinished, "no input buffer came back to give frame " + std::to_string(frame) +
                                              " (" + std::to_string(counts_.given) + " given, " +
                                              std::to_string(counts_.returned) + " returned)");
        }
        if (going) {
            const uint32_t address = freeInputs_.front();
            freeInputs_.erase(freeInputs_.begin());
            Give(frame, address);
            going = HandleMessages();
        }
    }
    // Only a stopped firmware ends the road here. After other failures the end of stream and the
    // closing commands are still sent, and Fail keeps the earlier reason.
    if (Halted()) {
        return;
    }
    venc::EmptyBuffer eos;
    eos.session = session_.id();
    // One step after the last frame: three frames at 33333 have stamps 0, 33333 and 66666, and the
    // end of stream gets 99999.
    eos.timestamp = counts_.given * settings_.frameDurationUs;
    eos.flags = kEosFlag;
    (void)session_.send(venc::Etb(eos));
    (void)RunAndHandle();
    // Read before Close, because an output that arrives during the flush could also set the flag
    // and would hide that the stream had not ended by itself.
    const bool streamEnded = counts_.endOfStream;
    Close();
    if (!streamEnded) {
        (void)Fail(Outcome::Unfinished, "no output with the end-of-stream flag came before the flush (" +
                                            std::to_string(counts_.bitstreams) + " bitstreams)");
    }
    // The difference cannot wrap: a return is counted only when it removes an in-flight entry, so
    // returned never exceeds given.
    if (counts_.returned != counts_.given) {
        (void)Fail(Outcome::Unfinished,
                   std::to_string(counts_.given - counts_.returned) + " frames did not come back");
    }
}

// Overrides whatever Fail recorded, even Done: a stopped firmware ranks first, then a reported
// session error.
HostEncodeDriver::Outcome HostEncodeDriver::Finish() {
    if (Halted()) {
        outcome_ = Outcome::Halted;
        reason_ = "the firmware stopped";
    } else if (sessionError_) {
        // The error the session reported outranks what it caused on the road.
        outcome_ = Outcome::SessionError;
        reason_ = "session error event code " + Hex(sessionError_->first) + " argument " +
                  Hex(sessionError_->second);
    }
    return outcome_;
}

void EncodedStreamCollector::add(const EncodedOutput& output) {
    if (!output.bytes.empty()) {
        units_.push_back(output.bytes);
    }
}

// Raw output is the units joined with nothing between them. For IVF each unit becomes a frame
// stamped with its position, 0, 1, 2 and so on, not with the session's timestamp.
std::vector<uint8_t> EncodedStreamCollector::file() const {
    if (container_ == Container::Raw) {
        std::vector<uint8_t> bytes;
        for (const std::vector<uint8_t>& unit : units_) {
            bytes.insert(bytes.end(), unit.begin(), unit.end());
        }
        return bytes;
    }
    IvfFile ivf;
    ivf.fourcc = IVF_FOURCC_VP8;
    ivf.width = static_cast<uint16_t>(width_);
    ivf.height = static_cast<uint16_t>(height_);
    ivf.rate = rate_;
    ivf.scale = scale_;
    for (std::size_t i = 0; i < units_.size(); ++i) {
        ivf.frames.push_back({i, 0, units_[i]});
    }
    return WriteIvf(ivf);
}

} // namespace codecsim

/*
 * Plays the host's side of a whole decode: it provides buffers, loads and starts the session,
 * feeds the input chunks, recycles output buffers, and finally stops and releases. Commands go out
 * through the session, and HandleMessages works through the session's message list from seen_
 * onwards, which is where buffers are returned and sequence changes answered. A failing step
 * records outcome and reason through Fail and returns false, which the callers pass up to run.
 * While flushing_ is set, outputs that come back stay with the host.
 */
#include "host_decode_driver.h"

#include <algorithm>

namespace codecsim {

namespace {

// The output flush of the H.264 and H.265 sessions, and of the generic ones (MPEG, VP8, VP9).
constexpr uint32_t H26X_OUTPUT_FLUSH = 0x1000003;
constexpr uint32_t GENERIC_OUTPUT_FLUSH = 0x1000002;
constexpr uint32_t EVENT_SESSION_ERROR = 2;
constexpr uint32_t ERROR_UNSUPPORTED_STREAM = 0x100D;
constexpr uint32_t EVENT_SEQUENCE_CHANGED = 0x1000003;
constexpr uint32_t SEQUENCE_SUFFICIENT = 0x1000001;
constexpr uint32_t EVENT_RELEASE_BUFFER = 0x1000006;
constexpr uint32_t FLAG_EOS = 0x1;
constexpr uint32_t FLAG_DATA_CORRUPT = 0x8;
constexpr uint32_t FLAG_READ_ONLY = 0x200;
constexpr uint32_t BUFFER_OUTPUT = 2;
constexpr uint32_t BUFFER_OUTPUT2 = 3;

} // namespace

HostDecodeDriver::HostDecodeDriver(DecoderHostSession& session, HostDecodeSettings settings)
    : session_(session), settings_(std::move(settings)) {}

bool HostDecodeDriver::Halted() const {
    return session_.peer().machine().halted();
}

// Returns false so that a failing step can record its outcome and leave in one statement.
bool HostDecodeDriver::Fail(Outcome outcome, std::string reason) {
    outcome_ = outcome;
    reason_ = std::move(reason);
    return false;
}

bool HostDecodeDriver::Reply(uint32_t type, const char* what) {
    const std::optional<HostPacket> reply = session_.wait_for(type, settings_.runLimitNs);
    // The halt is tested first, because a halted machine may also leave the reply missing and
    // would then be reported as Unfinished.
    if (Halted()) {
        return Fail(Outcome::Halted, "");
    }
    if (!reply) {
        return Fail(Outcome::Unfinished, std::string("no reply to ") + what);
    }
    if (reply->word(3) != 0) {
        return Fail(Outcome::Unfinished, std::string(what) + " refused");
    }
    return true;
}

bool HostDecodeDriver::GiveInternalBuffers(const std::vector<DecoderHostSession::Requirement>& requirements) {
    HostBufferRegion& memory = session_.buffers();
    // Scratch1 and persist1 always, the scratch buffer (bins) when the firmware asks for it. A type's old
    // buffers go back to the host only when new ones of that type replace them: the firmware keeps
    // using those of a type it no longer announces.
    for (uint32_t type : {7u, 5u, 6u}) {
        const DecoderHostSession::Requirement* r = DecoderHostSession::find_requirement(requirements, type);
        if (r == nullptr || r->size == 0) {
            continue;
        }
        // The new buffers are set before the old ones are released, so the firmware is not left
        // with buffers the host has already taken back.
        const std::vector<uint32_t> given = session_.set_buffers(type, r->size, std::max(r->actualCount, 1u));
        for (uint32_t address : internal_[type]) {
            memory.release(address);
        }
        internal_[type] = given;
    }
    return !Halted();
}

void HostDecodeDriver::AnnounceBufferSize(const std::vector<DecoderHostSession::Requirement>& requirements) {
    if (!settings_.announceBufferSize) {
        return;
    }
    for (uint32_t type : {BUFFER_OUTPUT, BUFFER_OUTPUT2}) {
        if (type == BUFFER_OUTPUT2 && !settings_.secondOutput) {
            continue;
        }
        if (const DecoderHostSession::Requirement* r =
                DecoderHostSession::find_requirement(requirements, type)) {
            session_.set_property(0x20100C, {type, r->size});
        }
    }
}

// Replaces the whole set of output buffers. The caller must have got the old ones back from the
// firmware, by a flush, since they are released here at once.
void HostDecodeDriver::QueueOutputs(const std::vector<DecoderHostSession::Requirement>& requirements) {
    HostBufferRegion& memory = session_.buffers();
    for (const OutputSlot& slot : outputs_) {
        memory.release(slot.buffer.buffer);
        if (slot.buffer.extradata != 0) {
            memory.release(slot.buffer.extradata);
        }
    }
    outputs_.clear();
    for (uint32_t type : {BUFFER_OUTPUT, BUFFER_OUTPUT2}) {
        if (type == BUFFER_OUTPUT2 && !settings_.secondOutput) {
            continue;
        }
        const DecoderHostSession::Requirement* r = DecoderHostSession::find_requirement(requirements, type);
        if (r == nullptr) {
            continue;
        }
        const DecoderHostSession::Requirement* extradata =
            DecoderHostSession::find_requirement(requirements, type == BUFFER_OUTPUT ? 10u : 11u);
        // With an actual count of 0 and a minimum of 4 this makes 4 buffers; with both 0 it still
        // makes one.
        const uint32_t count = std::max({r->actualCount, r->minCount, 1u});
        for (uint32_t i = 0; i < count; ++i) {
            OutputSlot slot;
            const auto index = static_cast<uint32_t>(outputs_.size());
            // The tag carries the slot's index across both output types, and HandleMessages
            // subtracts the base to find the slot again.
            slot.buffer = session_.output_buffer(std::max(r->size, 256u), OUTPUT_TAG_BASE + index,
                                                 type == BUFFER_OUTPUT ? 0 : 1);
            if (extradata != nullptr && extradata->size != 0) {
                slot.buffer.extradata = memory.allocate("extradata", extradata->size);
                slot.buffer.extradataSize = extradata->size;
            }
            outputs_.push_back(slot);
        }
    }
    // Queued only once the list is complete, so that every tag handed out already has its slot.
    for (OutputSlot& slot : outputs_) {
        Requeue(slot);
    }
}

void HostDecodeDriver::Requeue(OutputSlot& slot) {
    slot.queued = true;
    slot.awaitingRelease = false;
    session_.fill_buffer(slot.buffer);
}

// Runs inside HandleMessages and calls it again. That works because seen_ has already moved past
// this event, so the inner call goes on with the message after it.
bool HostDecodeDriver::HandleSequenceChange(const HostPacket& event) {
    ++counts_.sequences;
    // The present buffers are large enough, so the outputs stay queued and the session only has to
    // be continued.
    if (event.word(4) == SEQUENCE_SUFFICIENT) {
        session_.continue_session();
        return !Halted();
    }
    // Insufficient: the queued outputs come back with an output flush; then new buffers.
    flushing_ = true;
    const bool h26x = session_.codec() == 0x2 || session_.codec() == 0x2000;
    session_.flush(h26x ? H26X_OUTPUT_FLUSH : GENERIC_OUTPUT_FLUSH);
    const bool flushed = Reply(hfi::FLUSH_DONE, "flush");
    // Takes in the outputs the flush returned while flushing_ is still set. Otherwise they would
    // be queued again just before QueueOutputs releases them.
    if (flushed && !HandleMessages()) {
        return false;
    }
    flushing_ = false;
    if (!flushed) {
        return false;
    }
    const std::optional<std::vector<DecoderHostSession::Requirement>> requirements =
        session_.buffer_requirements();
    if (!requirements) {
        return Fail(Halted() ? Outcome::Halted : Outcome::Unfinished,
                    "no buffer requirements after the change");
    }
    if (!GiveInternalBuffers(*requirements)) {
        return Fail(Outcome::Halted, "");
    }
    AnnounceBufferSize(*requirements);
    session_.continue_session();
    QueueOutputs(*requirements);
    return !Halted();
}

bool HostDecodeDriver::HandleMessages() {
    while (seen_ < session_.all().size()) {
        // A copy, since handling a message can add to the list. The count moves on before the
        // switch, so that a nested call does not meet the same packet again.
        const HostPacket packet = session_.all()[seen_++];
        switch (packet.type()) {
        case hfi::INPUT_DONE: {
            ++counts_.returned;
            // Held at 0, because an unsigned wrap would look like a full pipeline and stop the
            // feeding.
            inFlight_ = inFlight_ > 0 ? inFlight_ - 1 : 0;
            auto it = inputBuffers_.find(packet.word(6));
            // An end of stream sent without a buffer has no entry here; its return is only
            // counted.
            if (it != inputBuffers_.end()) {
                session_.buffers().release(it->second);
                inputBuffers_.erase(it);
            }
            break;
        }
        case hfi::OUTPUT_DONE: {
            const uint32_t flags = packet.word(8);
            // A return with 0 in this word is not counted as an output, yet its end-of-stream flag
            // below still counts.
            if (packet.word(13) != 0) {
                ++counts_.outputs;
                counts_.corrupt += (flags & FLAG_DATA_CORRUPT) != 0 ? 1 : 0;
            }
            eosOutput_ = eosOutput_ || (flags & FLAG_EOS) != 0;
            // A tag below the base wraps to a huge index and fails the range check. The address
            // must match too, because a replaced set used the same tags for other buffers.
            const uint32_t index = packet.word(21) - OUTPUT_TAG_BASE;
            if (index < outputs_.size() && outputs_[index].buffer.buffer == packet.word(23)) {
                OutputSlot& slot = outputs_[index];
                slot.queued = false;
                // A read-only output is still in use by the firmware, so it waits for the release
                // event before it is queued again.
                if ((flags & FLAG_READ_ONLY) != 0) {
                    slot.awaitingRelease = true;
                } else if (!flushing_) {
                    Requeue(slot);
                }
            }
            break;
        }
        case hfi::EVENT:
            if (packet.word(3) == EVENT_SESSION_ERROR && packet.word(4) == ERROR_UNSUPPORTED_STREAM) {
                (void)session_.abort();
                return Fail(Outcome::Unsupported, "unsupported stream");
            }
            if (packet.word(3) == EVENT_SEQUENCE_CHANGED && !HandleSequenceChange(packet)) {
                return false;
            }
            if (packet.word(3) == EVENT_RELEASE_BUFFER) {
                for (OutputSlot& slot : outputs_) {
                    // Only a slot that is waiting is queued, so a repeated release event cannot
                    // queue the same buffer twice.
                    if (slot.buffer.buffer == packet.word(6) && slot.awaitingRelease && !flushing_) {
                        Requeue(slot);
                    }
                }
            }
            break;
        default:
            break;
        }
        if (Halted()) {
            return Fail(Outcome::Halted, "");
        }
    }
    return true;
}

HostDecodeDriver::Outcome HostDecodeDriver::run() {
    const std::optional<std::vector<DecoderHostSession::Requirement>> requirements =
        session_.buffer_requirements();
    if (!requirements) {
        Fail(Halted() ? Outcome::Halted : Outcome::Unfinished,
             "no buffer requirements (get-property 0x202001)");
        return outcome_;
    }
    if (!GiveInternalBuffers(*requirements)) {
        return Outcome::Halted;
    }
    AnnounceBufferSize(*requirements);
    session_.load_resources();
    // Besides the awaited reply, other messages may have arrived, and HandleMessages deals with
    // them before the next command.
    if (!Reply(hfi::LOAD_RESOURCES_DONE, "load-resources") || !HandleMessages()) {
        return outcome_;
    }
    session_.start();
    if (!Reply(hfi::START_DONE, "start") || !HandleMessages()) {
        return outcome_;
    }
    QueueOutputs(*requirements);
    if (!HandleMessages()) {
        return outcome_;
    }

    const auto total = static_cast<uint32_t>(settings_.inputs.size());
    uint32_t next = 0;
    bool eosSent = false;
    // Each round fills the input pipeline, sends the end of stream once the chunks are gone, lets
    // the machine run and handles what came back. It ends when the stream is complete or a round
    // changes nothing.
    for (;;) {
        bool progressed = false;
        while (next < total && inFlight_ < settings_.inputsInFlight) {
            const HostDecodeSettings::InputChunk& chunk = settings_.inputs[next];
            // Tags count from 1: three chunks get 1, 2 and 3, and the end of stream gets 4.
            DecoderHostSession::Input input =
                session_.input_buffer(chunk.bytes, next + 1, chunk.flags, chunk.offset);
            // Explicit timestamps come first, then the step (40 gives 0, 40, 80). With neither,
            // the first input keeps the value input_buffer gave it and later ones are marked
            // invalid.
            if (next < settings_.timestamps.size()) {
                input.timestamp = settings_.timestamps[next];
            } else if (settings_.timestampStep) {
                input.timestamp = uint64_t{next} * *settings_.timestampStep;
            } else if (next > 0) {
                input.timestamp = uint64_t{INPUT_TIMESTAMP_INVALID_HIGH} << 32 | 0xFFFFFFFFu;
            }
            inputBuffers_[input.inputTag] = input.buffer;
            ++next;
            ++inFlight_;
            ++counts_.inputs;
            progressed = true;
            session_.empty_buffer(input);
            // With flushAfter 2 the flush follows the second chunk. Its reply is not awaited and
            // flushing_ stays clear, so the outputs it returns are queued again unless they are
            // read-only.
            if (settings_.flushAfter && next == *settings_.flushAfter) {
                session_.flush(settings_.flushType);
            }
            if (!HandleMessages()) {
                return outcome_;
            }
        }
        // The end of stream takes a place in the pipeline and counts as an input, so three chunks
        // need four returns before the decode is complete.
        if (next == total && !eosSent && inFlight_ < settings_.inputsInFlight) {
            eosSent = true;
            ++inFlight_;
            ++counts_.inputs;
            progressed = true;
            if (settings_.eosInBuffer) {
                const DecoderHostSession::Input input = session_.input_buffer({}, total + 1, FLAG_EOS, 0);
                inputBuffers_[input.inputTag] = input.buffer;
                session_.empty_buffer(input);
            } else {
                session_.end_of_stream(total + 1);
            }
            if (!HandleMessages()) {
                return outcome_;
            }
        }
        // Taken after the messages of the feeding are handled, so that a difference means this run
        // brought something new.
        const std::size_t before = seen_;
        (void)session_.peer().run(settings_.runLimitNs);
        if (!HandleMessages()) {
            return outcome_;
        }
        // Both are needed: the end-of-stream output can arrive while inputs are still outstanding,
        // and the other way round.
        if (eosSent && eosOutput_ && counts_.returned >= counts_.inputs) {
            outcome_ = Outcome::Done;
            break;
        }
        // Nothing was sent and nothing arrived, so another round would only repeat this one. The
        // session is still stopped and released below.
        if (seen_ == before && !progressed) {
            Fail(Outcome::Unfinished,
                 counts_.returned < counts_.inputs
                     ? std::to_string(counts_.inputs - counts_.returned) + " input(s) outstanding"
                     : std::string("no end-of-stream output"));
            break;
        }
    }

    // Stop and release: the outputs still queued come back and stay with the host.
    flushing_ = true;
    session_.stop();
    // Works with flushing_ set, so that outputs returned by the stop are not queued to a session
    // that is ending. A failure here overwrites the outcome, so a finished decode that does not
    // stop properly is not reported as Done.
    if (!Reply(hfi::STOP_DONE, "stop") || !HandleMessages()) {
        return outcome_ == Outcome::Done ? Outcome::Unfinished : outcome_;
    }
    session_.release_resources();
    if (!Reply(hfi::RELEASE_RESOURCES_DONE, "release-resources") || !HandleMessages()) {
        return outcome_ == Outcome::Done ? Outcome::Unfinished : outcome_;
    }
    return outcome_;
}

} // namespace codecsim

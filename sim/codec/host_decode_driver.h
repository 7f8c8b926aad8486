// The host driver's decoding road through one decode session, as a real host plays it: it reads the
// buffer requirements, gives the internal buffers, loads and starts the session, queues output buffers,
// feeds the inputs one per empty-buffer command with increasing timestamps, answers a sequence change
// (sufficient: Continue; insufficient: an output flush to get the queued outputs back, the new
// requirements, larger internal buffers, Continue and new outputs), queues each returned output again (a
// read-only one only after the release-buffer event for its address), ends with end of stream, then stops
// and releases the session. Codecs differ only in how their stream is cut into inputs (the caller's).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host_peer_decoder.h"

namespace codecsim {

struct HostDecodeSettings {
    struct InputChunk {
        std::vector<uint8_t> bytes;
        uint32_t flags = 0;  // 0x80 for codec-config data
        uint32_t offset = 0; // of the data in its buffer
    };
    std::vector<InputChunk> inputs;
    // Input i has timestamp i x step; without one the invalid value follows the first input.
    std::optional<uint64_t> timestampStep = 33333;
    // The container's time stamp of each input (IVF frames), in place of the step when given.
    std::vector<uint64_t> timestamps;
    // A flush of this type after input N (1-based), then decoding goes on.
    std::optional<uint32_t> flushAfter;
    uint32_t flushType = 0x1000004;
    // Buffers of the second output are queued as well.
    bool secondOutput = false;
    // The end of stream comes in an input buffer holding no data, not as a packet without a buffer.
    bool eosInBuffer = false;
    // The size of the output buffers (and of the second output's) is told to the session (property
    // 0x20100C) before load and before
    // the continue that follows new buffers: the generic decoder session (MPEG-2, VP8/VP9) checks its
    // buffers against it.
    bool announceBufferSize = false;
    // Inputs given to the firmware before their input-done came back.
    uint32_t inputsInFlight = 8;
    // Virtual time one step of the road may run the firmware.
    uint64_t runLimitNs = 2'000'000'000;
};

class HostDecodeDriver {
public:
    enum class Outcome {
        Done,       // every input returned and the end-of-stream output seen
        Halted,     // the firmware stopped
        Unfinished, // idle with an input outstanding or no end-of-stream output, or refused
        Unsupported // an unsupported-stream event: the session was aborted
    };
    struct Counts {
        uint32_t inputs = 0;   // empty-buffer commands sent (end of stream included)
        uint32_t returned = 0; // input-done messages
        uint32_t outputs = 0;  // output-done messages with a picture
        uint32_t corrupt = 0;  // of those, flagged data corrupt
        uint32_t sequences = 0;
    };
    static constexpr uint32_t INPUT_TIMESTAMP_INVALID_HIGH = 0x7FFFFFFF;
    static constexpr uint32_t OUTPUT_TAG_BASE = 0x10000;

    HostDecodeDriver(DecoderHostSession& session, HostDecodeSettings settings);

    // Runs the road from an opened session with its properties set to the session's release. The
    // session's observer sees every packet on the way.
    Outcome run();
    const Counts& counts() const { return counts_; }
    // Why the road ended early (empty when it did not).
    const std::string& reason() const { return reason_; }

private:
    struct OutputSlot {
        DecoderHostSession::Output buffer;
        bool queued = false;
        bool awaitingRelease = false;
    };

    bool GiveInternalBuffers(const std::vector<DecoderHostSession::Requirement>& requirements);
    void AnnounceBufferSize(const std::vector<DecoderHostSession::Requirement>& requirements);
    void QueueOutputs(const std::vector<DecoderHostSession::Requirement>& requirements);
    void Requeue(OutputSlot& slot);
    // Handles the session messages that arrived since the last call; false when the road must end.
    bool HandleMessages();
    bool HandleSequenceChange(const HostPacket& event);
    bool Reply(uint32_t type, const char* what);
    bool Fail(Outcome outcome, std::string reason);
    bool Halted() const;

    DecoderHostSession& session_;
    HostDecodeSettings settings_;
    Counts counts_;
    std::string reason_;
    Outcome outcome_ = Outcome::Unfinished;
    std::size_t seen_ = 0; // session messages handled
    std::vector<OutputSlot> outputs_;
    std::map<uint32_t, std::vector<uint32_t>> internal_; // internal buffers given, by buffer type
    std::map<uint32_t, uint32_t> inputBuffers_;          // input tag -> buffer address
    uint32_t inFlight_ = 0;
    bool eosOutput_ = false;
    bool flushing_ = false; // outputs coming back are not queued again
};

} // namespace codecsim

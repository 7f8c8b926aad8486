// The host driver's encoding road through one encode session, as a real host plays it: it lays its raw
// frames out by the session's default plane constraints (the layout the session computes for a linear
// input), reads the buffer requirements, checks that an input buffer of the reported size holds a frame
// so laid, gives the internal scratch
// buffers of the reported sizes, loads and starts the session, queues every bitstream buffer, then feeds
// the frames one per empty-buffer command (each laid into a free input buffer of the reported size, with
// increasing timestamps), queues every returned bitstream buffer again, ends with end of stream, and
// closes with a flush, a stop and the release of the resources. What the bitstream buffers bring back is
// collected in delivery order; the caller writes it out (EncodedStreamCollector).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "encoder_extradata.h"
#include "host_peer_decoder.h"
#include "raw_frames.h"

namespace codecsim {

// The default plane constraints of an encode session's linear 8-bit input: stride multiple, luma and
// chroma scanline multiples (a host-parsed session strides in 256s, a grid image needs larger ones).
struct PlaneMultiples {
    uint32_t stride = 128;
    uint32_t lumaRows = 32;
    uint32_t chromaRows = 16;
};
inline constexpr PlaneMultiples GRID_PLANE_MULTIPLES = {512, 512, 256};

// The layout the host gives its raw frames: planes at the multiples, chroma right after the luma rows
// (for yuv420p the second chroma plane right after the first).
FrameLayout EncoderInputLayout(RawFormat format, uint32_t width, uint32_t height, PlaneMultiples multiples);

struct HostEncodeSettings {
    uint32_t width = 0; // of the raw frames
    uint32_t height = 0;
    RawFormat format = RawFormat::Nv12;
    PlaneMultiples multiples;
    std::vector<std::vector<uint8_t>> frames; // packed, in input order
    uint64_t frameDurationUs = 33333;         // input i has timestamp i x this
    uint64_t runLimitNs = 2'000'000'000;      // virtual time one step of the road may run the firmware
};

// One bitstream buffer the session returned.
struct EncodedOutput {
    std::optional<uint32_t> frame; // the input it belongs to (from its input tag), none for an empty one
    uint64_t timestamp = 0;
    uint32_t status = 0;
    uint32_t flags = 0;
    uint32_t pictureType = 0; // 1 I, 2 P, 4 B, 8 IDR, 0 none
    std::vector<uint8_t> bytes;
    EncoderExtradata extradata;
};

class HostEncodeDriver {
public:
    enum class Outcome {
        Done,         // every frame given and returned, the end-of-stream output seen, the session closed
        Halted,       // the firmware stopped
        SessionError, // the session reported an error event or refused a command
        Unfinished    // the road could not go on (no input buffer came back, no end-of-stream output, ...)
    };
    struct Counts {
        uint32_t given = 0;      // frames given with an empty-buffer command
        uint32_t returned = 0;   // input-done messages for them
        uint32_t bitstreams = 0; // output-done messages with bytes
        uint64_t bytes = 0;
        bool endOfStream = false; // an output with the end-of-stream flag came
    };
    static constexpr uint32_t INPUT_TAG_BASE = 1;        // frame i has input tag i + 1
    static constexpr uint32_t OUTPUT_TAG_BASE = 0x10000; // bitstream buffer b has tag 0x10000 + b

    HostEncodeDriver(DecoderHostSession& session, HostEncodeSettings settings);

    // Runs the road from an opened session with its properties set, up to the release of its resources
    // (the caller ends the session). The session's observer sees every packet on the way.
    Outcome run();
    const Counts& counts() const { return counts_; }
    // The buffer requirements the session reported (empty before the road read them).
    const std::vector<DecoderHostSession::Requirement>& requirements() const { return requirements_; }
    // What the bitstream buffers brought, in delivery order.
    const std::vector<EncodedOutput>& outputs() const { return outputs_; }
    // Why the road did not end Done (empty when it did).
    const std::string& reason() const { return reason_; }
    // The first session error event (code, argument).
    std::optional<std::pair<uint32_t, uint32_t>> session_error() const { return sessionError_; }

private:
    struct OutputBuffer {
        uint32_t address = 0;
        uint32_t size = 0;
        uint32_t extradata = 0;
        uint32_t extradataSize = 0;
    };

    bool Prepare();
    bool GiveScratch(const std::vector<DecoderHostSession::Requirement>& requirements);
    bool Command(uint32_t command, uint32_t reply, const char* what);
    void Fill(uint32_t index);
    void Give(uint32_t frame, uint32_t address);
    // Handles the session messages that arrived since the last call; false when the road must end.
    bool HandleMessages();
    bool HandleOutput(const HostPacket& packet);
    // Runs the firmware until it waits and handles what came.
    bool RunAndHandle();
    void Feed();
    void Close();
    Outcome Finish();
    bool Fail(Outcome outcome, std::string reason);
    bool Halted() const { return session_.peer().machine().halted(); }

    DecoderHostSession& session_;
    HostEncodeSettings settings_;
    FrameLayout layout_{};
    std::vector<DecoderHostSession::Requirement> requirements_;
    uint32_t inputSize_ = 0;
    std::vector<uint32_t> freeInputs_;
    std::map<uint32_t, uint32_t> inputsInFlight_; // buffer address -> frame
    std::vector<OutputBuffer> outputBuffers_;
    Counts counts_;
    std::vector<EncodedOutput> outputs_;
    std::string reason_;
    Outcome outcome_ = Outcome::Done;
    std::optional<std::pair<uint32_t, uint32_t>> sessionError_;
    std::size_t seen_ = 0;
    bool closing_ = false; // returned bitstream buffers are not queued again
};

// Writes what the bitstream buffers brought as the stream file: H.264 and H.265 bytes as delivered
// (start codes or length prefixes), image areas as returned, VP8 frames wrapped as IVF.
class EncodedStreamCollector {
public:
    enum class Container { Raw, Ivf };
    EncodedStreamCollector(Container container, uint32_t width, uint32_t height, uint32_t rate,
                           uint32_t scale)
        : container_(container), width_(width), height_(height), rate_(rate), scale_(scale) {}
    // One output's bytes (empty outputs add nothing); IVF frames are numbered by position.
    void add(const EncodedOutput& output);
    std::vector<uint8_t> file() const;
    uint32_t units() const { return static_cast<uint32_t>(units_.size()); }

private:
    Container container_;
    uint32_t width_, height_, rate_, scale_;
    std::vector<std::vector<uint8_t>> units_;
};

} // namespace codecsim

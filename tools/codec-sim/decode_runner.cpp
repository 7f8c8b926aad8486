/*
 * Decodes a video stream on the simulated codec and prints the session's messages as text.
 * Arguments become a DecodeOptions; the stream comes from a file, standard input or the codec's
 * built-in generator, and the codec's split function cuts it into inputs. DecodeRun then boots the
 * machine, opens a session, sets its properties and lets HostDecodeDriver feed the inputs, while
 * DecodePrinter turns the packets into lines. Bad options and streams are refused before a machine
 * is built. After that the run leaves through Finish, where a firmware halt overrides any other
 * result.
 */
#include "decode_runner.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>

#include "annexb_splitter.h"
#include "default_h264_stream.h"
#include "h265_access_units.h"
#include "host_decode_driver.h"
#include "host_peer_decoder.h"
#include "ivf_file.h"
#include "mpeg2_splitter.h"
#include "packet_format.h"
#include "road_support.h"
#include "script.h"

namespace codecsimtool {

namespace {

using codecsim::HostPacket;
namespace hfi = codecsim::hfi;

// The one session of a run. DecodePrinter compares word 2 of a packet with it to tell session
// messages from the rest.
constexpr uint32_t kSessionId = 1;
constexpr uint64_t kRunLimitNs = RoadMachine::RUN_LIMIT_NS;
// The property ids SetProperties sends. kDecodeUsage quotes several of them as numbers, so a
// change here has to be made in that text too.
constexpr uint32_t PROPERTY_FORMAT = 0x1003;
constexpr uint32_t PROPERTY_FRAME_SIZE = 0x1001;
constexpr uint32_t PROPERTY_CORES = 0x2002;
constexpr uint32_t PROPERTY_MULTI_STREAM = 0x1003001;
constexpr uint32_t PROPERTY_KEEP_ASPECT = 0x1203009;
constexpr uint32_t PROPERTY_DOWNSCALER = 0x1203021;
constexpr uint32_t PROPERTY_PICTURE_TYPES = 0x1203004;
constexpr uint32_t PROPERTY_SECURE = 0x1011;
constexpr uint32_t PROPERTY_DECODE_ORDER = 0x1203005;
constexpr uint32_t DECODE_ORDER = 0x1000002;
// The first word of the format, frame size and multi-stream properties selects the output:
// SetProperties uses 2 for the main one and this value for the downscaled one.
constexpr uint32_t SECOND_OUTPUT = 3;
// The record type that closes an extradata list. PrintExtradata takes type 0 as an end as well.
constexpr uint32_t EXTRADATA_END = 0x7FE00002;

// --- codecs -----------------------------------------------------------------------------------------

// An H.264 or H.265 byte stream: one access unit per input (or --group N), one NAL unit with --split
// nal, the leading parameter sets as one codec-config input first with --config.
std::optional<std::string>
SplitAnnexB(const std::vector<uint8_t>& stream, const DecodeOptions& options,
            std::vector<DecodeInput>& inputs,
            codecsim::ByteChunks (*accessUnits)(const std::vector<uint8_t>&),
            codecsim::H264ConfigSplit (*splitConfig)(const std::vector<uint8_t>&)) {
    // Checked before any cutting, so data that is no byte stream is refused with a clear message
    // instead of being played as a session without proper inputs.
    if (codecsim::AnnexBNalUnits(stream).empty()) {
        return std::string("no start code in the stream");
    }
    codecsim::ByteChunks units;
    if (options.config) {
        // The parameter sets have to come off before anything else is cut. What remains in
        // split.units is not yet cut into NAL units; that happens below if it was asked for.
        codecsim::H264ConfigSplit split = splitConfig(stream);
        if (split.config.empty()) {
            return std::string("--config: the stream has no leading parameter sets");
        }
        // Pushed ahead of the grouping loop, so the parameter sets stay an input of their own and
        // --group counts only the units after them.
        inputs.push_back({std::move(split.config), hfi::CODEC_CONFIG_FLAG, std::nullopt});
        units = std::move(split.units);
    } else {
        units = options.split == SplitMode::NalUnit ? codecsim::AnnexBNalUnits(stream) : accessUnits(stream);
    }
    // Only the --config branch needs this second cut, since without it the stream was already cut
    // into NAL units directly.
    if (options.config && options.split == SplitMode::NalUnit) {
        codecsim::ByteChunks nal;
        for (const std::vector<uint8_t>& unit : units) {
            for (std::vector<uint8_t>& piece : codecsim::AnnexBNalUnits(unit)) {
                nal.push_back(std::move(piece));
            }
        }
        units = std::move(nal);
    }
    // Joins up to options.group units into one input, and the last input takes what is left: 7
    // units with --group 3 give inputs of 3, 3 and 1 units. The group must be at least 1 or the
    // loop would not advance.
    for (std::size_t i = 0; i < units.size(); i += options.group) {
        DecodeInput input;
        for (std::size_t j = i; j < units.size() && j < i + options.group; ++j) {
            input.bytes.insert(input.bytes.end(), units[j].begin(), units[j].end());
        }
        inputs.push_back(std::move(input));
    }
    return std::nullopt;
}

std::optional<std::string> SplitH264(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                     std::vector<DecodeInput>& inputs) {
    return SplitAnnexB(stream, options, inputs, codecsim::H264AccessUnits, codecsim::H264SplitConfig);
}

std::optional<std::string> SplitH265(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                     std::vector<DecodeInput>& inputs) {
    return SplitAnnexB(stream, options, inputs, codecsim::H265AccessUnits, codecsim::H265SplitConfig);
}

// MPEG-1/MPEG-2: one picture per input (the headers in front of a picture go with it), or --group N.
std::optional<std::string> SplitMpeg2(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                      std::vector<DecodeInput>& inputs) {
    if (options.split != SplitMode::AccessUnit || options.config) {
        return std::string("--split nal and --config are for H.264 and H.265 streams");
    }
    const codecsim::ByteChunks pictures = codecsim::Mpeg2Pictures(stream);
    // MPEG video uses the same 00 00 01 start code prefix as Annex B, so the NAL unit splitter
    // serves here to prove that the stream holds a start code at all.
    if (pictures.empty() || codecsim::AnnexBNalUnits(stream).empty()) {
        return std::string("no start code in the stream");
    }
    for (std::size_t i = 0; i < pictures.size(); i += options.group) {
        DecodeInput input;
        for (std::size_t j = i; j < pictures.size() && j < i + options.group; ++j) {
            input.bytes.insert(input.bytes.end(), pictures[j].begin(), pictures[j].end());
        }
        inputs.push_back(std::move(input));
    }
    return std::nullopt;
}

// How messages name the built-in stream.
constexpr const char* kBuiltInStreamName = "(built-in stream)";

// VP8/VP9: the IVF file unwrapped, one frame per input with the frame's time stamp.
std::optional<std::string> SplitIvf(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                    uint32_t fourcc, std::vector<DecodeInput>& inputs) {
    // An IVF file already marks its frames and gives each one a time stamp, so there is nothing to
    // cut or join, and one input always matches one stamp.
    if (options.split != SplitMode::AccessUnit || options.config || options.group != 1) {
        return std::string("--split, --group and --config are for H.264 and MPEG streams");
    }
    const codecsim::IvfResult ivf = codecsim::ReadIvf(stream);
    if (!ivf.file) {
        return "not an IVF file the host can unwrap: " + ivf.error;
    }
    // Reached with --codec vp8 on a VP9 file, for example, and also when IvfCodec fell back to vp9
    // for a file of some third codec.
    if (ivf.file->fourcc != fourcc) {
        return "the IVF file holds " + codecsim::IvfFourccText(ivf.file->fourcc) + ", not " +
               codecsim::IvfFourccText(fourcc);
    }
    if (ivf.file->frames.empty()) {
        return std::string("the IVF file holds no frame");
    }
    for (const codecsim::IvfFrame& frame : ivf.file->frames) {
        // The stamp from the file travels with the input and is later handed to the driver in its
        // list of time stamps.
        inputs.push_back({frame.bytes, 0, frame.timestamp});
    }
    return std::nullopt;
}
std::optional<std::string> SplitVp8(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                    std::vector<DecodeInput>& inputs) {
    return SplitIvf(stream, options, codecsim::IVF_FOURCC_VP8, inputs);
}
std::optional<std::string> SplitVp9(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                    std::vector<DecodeInput>& inputs) {
    return SplitIvf(stream, options, codecsim::IVF_FOURCC_VP9, inputs);
}

// Each row gives the option name, the codec value for the session, the split function, whether the
// driver announces the buffer size, and the built-in stream. A row without a built-in stream needs
// a file. The order of the rows is the order in which DecodeCodecNames lists them.
const DecodeCodec kCodecs[] = {
    {"h264", 0x2, SplitH264, false, DefaultH264Stream},
    {"h265", 0x2000, SplitH265},
    {"mpeg1", 0x8, SplitMpeg2, true},
    {"mpeg2", 0x10, SplitMpeg2, true},
    {"vp8", 0x1000, SplitVp8, true},
    {"vp9", 0x4000, SplitVp9, true},
};

// The codec of an IVF file's fourcc, or nullptr for any other stream.
const char* IvfCodec(const std::vector<uint8_t>& stream) {
    // DKIF is the signature of an IVF file. The length test comes first so that memcmp does not
    // read past a very short stream.
    if (stream.size() < 4 || std::memcmp(stream.data(), "DKIF", 4) != 0) {
        return nullptr;
    }
    // Only a readable file with the VP8 fourcc gives vp8. Every other IVF file goes to the vp9
    // splitter, which either accepts it or explains what is wrong with it.
    const codecsim::IvfResult ivf = codecsim::ReadIvf(stream);
    if (ivf.file && ivf.file->fourcc == codecsim::IVF_FOURCC_VP8) {
        return "vp8";
    }
    return "vp9"; // a damaged file is refused with its fault by the unwrapping
}

// --- option parsing ---------------------------------------------------------------------------------

// --- printing ---------------------------------------------------------------------------------------

const char* EventName(uint32_t event) {
    // A null result makes PrintEvent show the number in hex instead. PrintEvent handles 0x1000003
    // itself before it asks for a name.
    switch (event) {
    case 1:
        return "sys-error";
    case 2:
        return "session-error";
    case 0x1000003:
        return "sequence-changed";
    default:
        return nullptr;
    }
}

char PictureType(uint32_t type) {
    // The codes are single bits, the same ones --picture-types combines: 1 | 2 = 3 for intra and
    // predicted, 1 | 2 | 4 = 7 for all. A value with several bits or none prints as a dash.
    switch (type) {
    case 1:
        return 'I';
    case 2:
        return 'P';
    case 4:
        return 'B';
    default:
        return '-';
    }
}

// The records of a sequence-changed event, by identifier, with their payload lengths in words.
struct SequenceRecords {
    // A record missing from the event leaves its fields at zero, and the seq line then prints
    // those zeros.
    uint32_t width = 0, height = 0;
    // Left, top, width and height, in the order they are printed.
    uint32_t crop[4] = {};
    uint32_t profile = 0, level = 0;
    uint32_t lumaDepth = 0, chromaDepth = 0;
};

// Word 5 holds the number of records and the first one starts at word 6. A record is an id word
// followed by a payload whose length follows from the id. For a frame size record at word 6, the
// width is word 8 and the height word 9, and with a payload of 3 the next id is at 6 + 1 + 3 = 10.
SequenceRecords ParseSequenceRecords(const HostPacket& event) {
    SequenceRecords r;
    const uint32_t count = event.word(5);
    std::size_t w = 6;
    // The count is the packet's own claim, so the walk also stops at the end of the words actually
    // received.
    for (uint32_t i = 0; i < count && w < event.words.size(); ++i) {
        const uint32_t id = event.word(w);
        std::size_t payload = 0;
        switch (id) {
        case 0x1001:
            r.width = event.word(w + 2);
            r.height = event.word(w + 3);
            payload = 3;
            break;
        case 0x1005:
            r.profile = event.word(w + 1);
            r.level = event.word(w + 2);
            payload = 2;
            break;
        case 0x1003007:
            // One word carries both depths, luma in the low half and chroma in the high half:
            // 0x000A0008 gives luma 8 and chroma 10.
            r.lumaDepth = event.word(w + 2) & 0xFFFF;
            r.chromaDepth = event.word(w + 2) >> 16;
            payload = 2;
            break;
        // Nothing is read from these records, but their length must be known to find the next one.
        // A wrong length here would make the walk take payload words for ids.
        case 0x1003009:
        case 0x100300A:
        case 0x1204004:
            payload = 1;
            break;
        case 0x1003:
            payload = 2;
            break;
        case hfi::BUFFER_REQUIREMENTS:
            payload = 8;
            break;
        case 0x700000E:
            // The crop is in the last four of the seven payload words, w + 4 to w + 7.
            for (std::size_t k = 0; k < 4; ++k) {
                r.crop[k] = event.word(w + 4 + k);
            }
            payload = 7;
            break;
        case 0x100300B:
            payload = 4;
            break;
        default:
            return r; // a record this host does not know: the rest cannot be walked
        }
        w += 1 + payload;
    }
    return r;
}

// Writes packets as lines of text. It keeps references to the options and the simulator, which
// both have to outlive it; the simulator is needed only to read extradata from the host's buffers.
class DecodePrinter {
public:
    DecodePrinter(const DecodeOptions& options, codecsim::VideoSubsystem& sim, std::FILE* out)
        : options_(options), sim_(sim), out_(out) {}

    void Print(const HostPacket& packet) {
        // With --words nothing is interpreted: packets go out as raw words whatever their session
        // or type, and this must come before the filters below.
        if (options_.words) {
            // debugMask is an optional, so the test asks whether a mask was given, not whether it
            // is nonzero. With --debug-mask 0 a debug packet would still be printed.
            if (packet.queue == HostPacket::Queue::Message || options_.debugMask) {
                Line(FormatWords(packet));
            }
            return;
        }
        // Debug packets are sorted out before word 2 is read as a session id.
        if (packet.queue == HostPacket::Queue::Debug) {
            if (options_.debugMask) {
                Line(DebugLine(packet));
            }
            return;
        }
        // Packets that do not carry the session's id are dropped except for events, so that a
        // system error is still seen.
        if (packet.word(2) != kSessionId) {
            if (packet.type() == hfi::EVENT) {
                PrintEvent(packet);
            }
            return;
        }
        switch (packet.type()) {
        case hfi::INPUT_DONE:
            // The host tags inputs with index + 1, so the tag is reduced by one: tag 1 prints as
            // in=0.
            Line("ebd in=" + std::to_string(packet.word(6) - 1) + " status=" + Hex(packet.word(3)) +
                 " pic=" + std::to_string(packet.word(10)));
            return;
        case hfi::OUTPUT_DONE:
            PrintOutput(packet);
            return;
        case hfi::EVENT:
            PrintEvent(packet);
            return;
        // Property replies are kept out of the listing on purpose of its format, which has no line
        // for them; without this case they would go on to ReplyLine.
        case hfi::PROPERTY_INFO:
            return;
        default:
            break;
        }
        // A packet ReplyLine has no text for leaves no trace in the output.
        if (const std::optional<std::string> line = ReplyLine(packet)) {
            Line(*line);
        }
    }

private:
    void Line(const std::string& text) { std::fprintf(out_, "%s\n", text.c_str()); }

    void PrintEvent(const HostPacket& packet) {
        const uint32_t event = packet.word(3);
        // A released output has a line format of its own, with the address from word 6 in place of
        // a code and an argument.
        if (event == 0x1000006) {
            Line("release addr=" + Hex(packet.word(6)));
            return;
        }
        if (event == 0x1000003) {
            const SequenceRecords r = ParseSequenceRecords(packet);
            // Word 4 tells whether the present buffers still suffice for the new sequence. Any
            // value other than 0x1000001 prints as insufficient.
            Line(std::string("seq ") + (packet.word(4) == 0x1000001 ? "sufficient" : "insufficient") +
                 " size=" + std::to_string(r.width) + "x" + std::to_string(r.height) +
                 " crop=" + std::to_string(r.crop[0]) + "," + std::to_string(r.crop[1]) + "," +
                 std::to_string(r.crop[2]) + "," + std::to_string(r.crop[3]) + " profile=" + Hex(r.profile) +
                 " level=" + Hex(r.level) + " depth=" + std::to_string(r.lumaDepth) + "/" +
                 std::to_string(r.chromaDepth));
            return;
        }
        const char* name = EventName(event);
        Line(std::string("event ") + (name != nullptr ? name : Hex(event)) + " code=" + Hex(packet.word(4)) +
             " arg=" + Hex(packet.word(5)));
    }

    void PrintOutput(const HostPacket& packet) {
        // Tag 0 means that no input is named and prints as a dash. Any other tag is index + 1, so
        // 3 prints as in=2.
        const uint32_t inputTag = packet.word(19);
        // The time stamp comes as two words, high one first. The high word is widened before the
        // shift, because shifting a 32-bit value by 32 is undefined.
        const uint64_t timestamp = uint64_t{packet.word(6)} << 32 | packet.word(7);
        // The packet has width and height in words 15 and 16, ahead of left and top in 17 and 18.
        // They are printed as left, top, width, height to match the crop of the seq line.
        std::string line = "fbd in=" + (inputTag != 0 ? std::to_string(inputTag - 1) : std::string("-")) +
                           " ts=" + std::to_string(timestamp) + " crop=" + std::to_string(packet.word(17)) +
                           "," + std::to_string(packet.word(18)) + "," + std::to_string(packet.word(15)) +
                           "," + std::to_string(packet.word(16)) + " len=" + std::to_string(packet.word(13)) +
                           " type=" + PictureType(packet.word(22)) + " flags=" + Hex(packet.word(8)) +
                           " stream=" + std::to_string(packet.word(3));
        // A second input tag, again index + 1. Zero means there is none, and the field is left
        // out.
        if (packet.word(20) != 0) {
            line += " field1=" + std::to_string(packet.word(20) - 1);
        }
        if (packet.word(5) != 0) {
            line += " err=" + Hex(packet.word(5));
        }
        Line(line);
        // Called after the fbd line is written, so the xd lines stand below the output they belong
        // to. Bit 0x40 of the flags says whether the buffer holds extradata.
        PrintExtradata(packet.word(24), (packet.word(8) & 0x40) != 0);
    }

    // The extradata records of an output, up to the end record.
    void PrintExtradata(uint32_t address, bool present) {
        if (address == 0 || !present) {
            return;
        }
        // The address comes out of a packet, so it is looked up among the host's own buffers, and
        // the size found there limits the walk. An unknown address prints nothing.
        const std::optional<codecsim::HostBufferRegion::Buffer> buffer = sim_.hostBuffers.find(address);
        if (!buffer) {
            return;
        }
        uint32_t offset = 0;
        // A record begins with a 20-byte header: its total size at 0, its type at 12, the data
        // length at 16. The data starts at 20, so the walk needs at least a whole header left in
        // the buffer.
        while (offset + 20 <= buffer->size) {
            const uint32_t size = sim_.hostBuffers.read32(address + offset);
            const uint32_t type = sim_.hostBuffers.read32(address + offset + 12);
            const uint32_t dataSize = sim_.hostBuffers.read32(address + offset + 16);
            // A size below 20 cannot even cover the header, and a size of 0 would keep the loop on
            // the same record for good. A record reaching past the buffer ends the walk as well.
            if (size < 20 || type == 0 || type == EXTRADATA_END || offset + size > buffer->size) {
                return;
            }
            std::string line = "xd type=" + Hex(type) + " size=" + std::to_string(dataSize) + " data=";
            // Shows no more than the record has room for, in whole words: with a size of 40 and a
            // data length of 18, min(18, 20) / 4 gives 4 words. The size printed in the line is
            // still the claimed 18.
            const uint32_t words = std::min(dataSize, size - 20) / 4;
            for (uint32_t i = 0; i < words; ++i) {
                line += (i == 0 ? "" : ",") + Hex(sim_.hostBuffers.read32(address + offset + 20 + 4 * i));
            }
            Line(line);
            // The record size includes the header, so it leads straight to the next record.
            offset += size;
        }
    }

    const DecodeOptions& options_;
    codecsim::VideoSubsystem& sim_;
    std::FILE* out_;
};

// --- the run ----------------------------------------------------------------------------------------

class DecodeRun {
public:
    DecodeRun(const DecodeOptions& options, std::FILE* out, std::FILE* err)
        : options_(options), out_(out), err_(err), printer_(options, sim_, out) {
        // The version and fuse words are set in the constructor, ahead of Boot, so the firmware
        // finds them in place from its first instruction.
        if (options.hwVersion) {
            sim_.powerReset.set_version(*options.hwVersion);
        }
        if (options.fuses) {
            sim_.powerReset.set_fuses(*options.fuses);
        }
    }

    // Plays one session from boot to end. A halt can come in any phase, so Halted() is asked again
    // after each one and wins over what the phase itself reported. The inputs are taken by value
    // because their bytes are moved on to the driver.
    DecodeStatus Run(const DecodeCodec& codec, std::vector<DecodeInput> inputs) {
        if (!Boot()) {
            return Finish(DecodeStatus::Halted);
        }
        codecsim::DecoderHostSession session(sim_.peer, sim_.hostBuffers, kSessionId, codec.sessionCodec);
        // Set before open(), so that the replies to opening the session are printed too.
        session.set_observer([this](const HostPacket& packet) { printer_.Print(packet); });
        if (session.open() != 0) {
            return Finish(Halted() ? DecodeStatus::Halted : Unfinished("the session was not opened"));
        }
        SetProperties(session);
        if (Halted()) {
            return Finish(DecodeStatus::Halted);
        }
        codecsim::HostDecodeSettings settings;
        for (DecodeInput& input : inputs) {
            // Only IVF inputs have stamps, and there each input has one, so the list is either
            // empty or matches the inputs index by index. With an empty list the stamps come from
            // timestampStep.
            if (input.timestamp) {
                settings.timestamps.push_back(*input.timestamp);
            }
            settings.inputs.push_back({std::move(input.bytes), input.flags});
        }
        settings.timestampStep = options_.tsStep;
        settings.flushAfter = options_.flushAfter;
        settings.flushType = options_.flushType;
        settings.secondOutput = options_.second.has_value();
        settings.eosInBuffer = options_.eosInBuffer;
        settings.announceBufferSize = codec.announcesBufferSize;
        settings.runLimitNs = kRunLimitNs;
        codecsim::HostDecodeDriver driver(session, std::move(settings));
        const codecsim::HostDecodeDriver::Outcome outcome = driver.run();
        // After an unsupported stream the session is aborted rather than ended, and a halted
        // firmware cannot answer. The result of end() is dropped because the outcome of the run is
        // already known.
        if (outcome != codecsim::HostDecodeDriver::Outcome::Unsupported && !Halted()) {
            (void)session.end();
        }
        const codecsim::HostDecodeDriver::Counts& c = driver.counts();
        // Left out with --words, which prints only packets and a halt, and after a halt, when the
        // halt report takes its place.
        if (!options_.words && !Halted()) {
            std::fprintf(out_, "summary inputs=%u returned=%u outputs=%u corrupt=%u sequences=%u\n", c.inputs,
                         c.returned, c.outputs, c.corrupt, c.sequences);
        }
        switch (outcome) {
        case codecsim::HostDecodeDriver::Outcome::Done:
            // Ending the session may itself have halted the firmware, so even a finished run is
            // checked once more.
            return Finish(Halted() ? DecodeStatus::Halted : DecodeStatus::Done);
        case codecsim::HostDecodeDriver::Outcome::Halted:
            return Finish(DecodeStatus::Halted);
        default:
            return Finish(Halted() ? DecodeStatus::Halted : Unfinished(driver.reason()));
        }
    }

private:
    bool Halted() const { return machine_.Halted(); }

    // Reports the reason and returns the status, so the call can stand inside the argument of
    // Finish. Callers ask Halted() first, which keeps a halt from being reported as an unfinished
    // run.
    DecodeStatus Unfinished(const std::string& reason) {
        std::fprintf(err_, "codec-sim decode: %s: unfinished: %s\n", options_.file.c_str(), reason.c_str());
        return DecodeStatus::Unfinished;
    }

    void Drain() { machine_.Drain(); }
    bool Boot() { return machine_.Boot(options_.debugMask); }

    // Nothing here stops at a property the firmware refuses; Run looks only for a halt afterwards.
    // Properties tied to an option are sent only when the option was given, while the format of
    // the main output is always set.
    void SetProperties(codecsim::DecoderHostSession& session) {
        session.set_property(PROPERTY_FORMAT, {2, options_.format});
        if (options_.cores) {
            session.set_property(PROPERTY_CORES, {*options_.cores});
        }
        if (options_.second) {
            // The second output is switched on first, then given its size and the same format as
            // the main output, and last the downscaler is turned on.
            session.set_property(PROPERTY_MULTI_STREAM, {SECOND_OUTPUT, 1});
            session.set_property(PROPERTY_FRAME_SIZE,
                                 {SECOND_OUTPUT, options_.second->first, options_.second->second});
            session.set_property(PROPERTY_FORMAT, {SECOND_OUTPUT, options_.format});
            session.set_property(PROPERTY_DOWNSCALER, {1});
        }
        // Sent even when there is no second output, as the option is not checked against --second.
        if (options_.keepAspect) {
            session.set_property(PROPERTY_KEEP_ASPECT, {1});
        }
        // The ids are passed on as the user typed them, each with the value 1 to enable it.
        for (uint32_t property : options_.extradata) {
            session.set_property(property, {1});
        }
        if (options_.decodeOrder) {
            session.set_property(PROPERTY_DECODE_ORDER, {DECODE_ORDER});
        }
        if (options_.pictureTypes) {
            session.set_property(PROPERTY_PICTURE_TYPES, {*options_.pictureTypes});
        }
        if (options_.secure) {
            session.set_property(PROPERTY_SECURE, {1});
        }
    }

    // Draining comes first, so that packets still waiting are printed ahead of the hardware log
    // and the halt report.
    DecodeStatus Finish(DecodeStatus status) {
        Drain();
        // The log is printed for a halted run as well, since it comes before the halt is dealt
        // with.
        if (options_.hwLog) {
            for (const std::string& line : sim_.hardware_log()) {
                std::fprintf(out_, "%s\n", line.c_str());
            }
        }
        // Draining can bring a halt to light, so the machine is asked again here and a status of
        // Done or Unfinished becomes Halted.
        if (status == DecodeStatus::Halted || Halted()) {
            machine_.PrintHalt(out_, options_.words);
            return DecodeStatus::Halted;
        }
        return status;
    }

    const DecodeOptions& options_;
    std::FILE* out_;
    std::FILE* err_;
    // The order of these members matters: sim_ refers into machine_, and printer_ is built from
    // sim_. The callback uses printer_, which does not exist yet while machine_ is constructed, so
    // no packet may be delivered before the constructor is through.
    RoadMachine machine_{[this](const HostPacket& packet) { printer_.Print(packet); }};
    codecsim::VideoSubsystem& sim_ = machine_.sim();
    DecodePrinter printer_;
};

// Returns an optional so the argument parser can return the call directly; there an empty optional
// means that parsing went well.
std::optional<DecodeStatus> Bad(std::FILE* err, const std::string& problem) {
    std::fprintf(err, "codec-sim decode: %s\n(see codec-sim decode --help)\n", problem.c_str());
    return DecodeStatus::BadInput;
}

} // namespace

// Repeats the line formats of DecodePrinter, the codec names and the option defaults as plain
// text. Nothing ties it to the code, so a change on either side has to be carried over by hand.
const char* const kDecodeUsage =
    "usage: codec-sim decode [--codec C] [--host-parsed] [--words] [--split au|nal] [--group N] [--config]\n"
    "                        [--cores 1|2|3] [--format F] [--second WxH] [--keep-aspect] [--extradata IDS]\n"
    "                        [--flush-after N[:TYPE]] [--ts-step T|none] [--hw-version V] [--fuses V]\n"
    "                        [--debug-mask M] [--decode-order] [--picture-types 1|3|7] [--secure] "
    "[--hw-log]\n"
    "                        [--eos-buffer] [FILE]\n"
    "\n"
    "Without FILE, decodes its built-in H.264 stream: seven frames of 320x180 (coded 320x192) in the\n"
    "order I P B P B P B, written at run time, the same in every run.\n"
    "\n"
    "Boots the codec firmware, opens a decode session and plays its host driver: reads the buffer\n"
    "requirements, gives the internal buffers, loads and starts the session, queues output buffers, feeds\n"
    "the stream one input per access unit with increasing timestamps, answers a sequence change with new\n"
    "buffers and Continue, queues returned outputs again and ends with end of stream. Prints one line per\n"
    "message of the session in arrival order, then a summary:\n"
    "  reply NAME status=0xS          a command done (flush also shows type=0xT)\n"
    "  seq sufficient|insufficient size=WxH crop=L,T,W,H profile=0xP level=0xL depth=Y/C\n"
    "  ebd in=I status=0xS pic=N      input I (from 0) returned\n"
    "  fbd in=I ts=T crop=L,T,W,H len=N type=I|P|B|- flags=0xF stream=S [field1=I] [err=0xE]\n"
    "  xd type=0xT size=N data=...    an extradata record of the output before it\n"
    "  event NAME code=0xC arg=0xA    other events; release addr=0xA for a released output\n"
    "  dbg TEXT                       debug lines (with --debug-mask)\n"
    "  summary inputs=N returned=R outputs=O corrupt=C sequences=S\n"
    "Inputs carry tag i + 1, outputs tag 0x10000 + buffer index.\n"
    "\n"
    "  --codec C           codec of the session (default h264, or an IVF file's fourcc; known: h264, h265,\n"
    "                      mpeg1, mpeg2, vp8, vp9)\n"
    "  --host-parsed       system initialisation mode 2, the host-parsed road (not built yet)\n"
    "  --words             print each packet as words (msg, dbg) and only 'halted' besides\n"
    "  --split au|nal      one access unit (default) or one NAL unit per input\n"
    "  --group N           N access units (MPEG-1/MPEG-2: pictures) per input\n"
    "  --config            the leading parameter sets as one input flagged codec-config (0x80; H.264, "
    "H.265)\n"
    "  --cores 1|2|3       core usage property 0x2002\n"
    "  --format F          decoded-picture format, property 0x1003 (default 0x8002)\n"
    "  --second WxH        a second output of that size, downscaled (the downscaler property on);\n"
    "                      --keep-aspect keeps the aspect ratio\n"
    "  --extradata IDS     extradata properties to enable, comma separated\n"
    "  --flush-after N[:TYPE]  a flush (default type 0x1000004) after input N, then go on\n"
    "  --ts-step T|none    input i has timestamp i x T (default 33333); none: the invalid value after the\n"
    "                      first input\n"
    "  --hw-version V, --fuses V  the power and reset block's version and fuse words\n"
    "  --debug-mask M      debug level mask set after system initialisation\n"
    "  --decode-order      pictures in decode order (property 0x1203005 = 0x1000002; MPEG-1/MPEG-2)\n"
    "  --picture-types T   picture types to decode, property 0x1203004: 1 intra, 3 and predicted, 7 all\n"
    "  --secure            a protected session, property 0x1011 (the header engine reads its input in\n"
    "                      the protected mode)\n"
    "  --eos-buffer        the end of stream in an input buffer holding no data (default: a packet\n"
    "                      without a buffer)\n"
    "  --hw-log            after the summary, one line per engine run of either core (an H.265\n"
    "                      stream-engine run followed by '  h265 pic=N poc=P size=WxH ctb=C bd=L/C\n"
    "                      tiles=CxR slices=S refs=P0,P1,...', the POCs of the slots its lists name), then\n"
    "                      the hardware-interface violations the engine models saw\n"
    "  --help              this text\n"
    "\n"
    "Exit status: 0 every input returned and the end-of-stream output seen, 1 the firmware halted, 2 bad\n"
    "option or file, 3 unfinished (idle with an input outstanding or no end-of-stream output, or an\n"
    "unsupported-stream event, after which the session is aborted).\n";

// The match is exact and case-sensitive. The result points into the static table, so it stays
// valid for the whole program and is not to be freed.
const DecodeCodec* FindDecodeCodec(const std::string& name) {
    for (const DecodeCodec& codec : kCodecs) {
        if (name == codec.name) {
            return &codec;
        }
    }
    return nullptr;
}

std::string DecodeCodecNames() {
    std::string names;
    for (const DecodeCodec& codec : kCodecs) {
        names += (names.empty() ? "" : ", ") + std::string(codec.name);
    }
    return names;
}

// An empty result means go on, either with the options filled in or with help set. The loop starts
// at index 0, so argv must begin at the first option and not at the program or command name. When
// an option is repeated, the last value counts.
std::optional<DecodeStatus> ParseDecodeArguments(int argc, char** argv, DecodeOptions& options, bool& help,
                                                 std::FILE* err) {
    help = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument whatever it looks like, so in "--codec --words" the second word
        // is read as the codec name. It moves i along, so it may be called only once per option
        // value.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // Writes to its target only when the number parses, so a failed option leaves the earlier
        // value alone.
        auto number = [&](std::optional<uint32_t>& into) -> std::optional<DecodeStatus> {
            const std::optional<std::string> text = value();
            const std::optional<uint32_t> parsed = text ? ParseNumber(*text) : std::nullopt;
            if (!parsed) {
                return Bad(err, arg + " needs a number (decimal or 0x-hex)");
            }
            into = parsed;
            return std::nullopt;
        };
        // Help ends parsing at once: later arguments are not looked at, and --host-parsed, which
        // is refused only after the loop, does not get in the way.
        if (arg == "--help" || arg == "-h") {
            help = true;
            return std::nullopt;
        }
        std::optional<DecodeStatus> bad;
        if (arg == "--codec") {
            const std::optional<std::string> name = value();
            if (!name || FindDecodeCodec(*name) == nullptr) {
                return Bad(err, "--codec needs one of: " + DecodeCodecNames());
            }
            options.codec = *name;
            // Tells RunDecode to keep this codec instead of choosing one by the fourcc of an IVF
            // file.
            options.codecGiven = true;
        } else if (arg == "--host-parsed") {
            options.hostParsed = true;
        } else if (arg == "--words") {
            options.words = true;
        } else if (arg == "--split") {
            const std::optional<std::string> mode = value();
            // A missing value is an empty optional, which equals neither word, so it ends in the
            // same message as a wrong one.
            if (mode == "au") {
                options.split = SplitMode::AccessUnit;
            } else if (mode == "nal") {
                options.split = SplitMode::NalUnit;
            } else {
                return Bad(err, "--split needs au or nal");
            }
        } else if (arg == "--group") {
            std::optional<uint32_t> group;
            // The assignment inside the condition is intended: number() returns a status only on
            // failure, and that status is passed on.
            if ((bad = number(group))) {
                return bad;
            }
            // The split functions step by this count, so with 0 they would never reach the end of
            // the stream.
            if (*group == 0) {
                return Bad(err, "--group needs a count of at least 1");
            }
            options.group = *group;
        } else if (arg == "--hw-log") {
            options.hwLog = true;
        } else if (arg == "--config") {
            options.config = true;
        } else if (arg == "--cores") {
            if ((bad = number(options.cores))) {
                return bad;
            }
        } else if (arg == "--format") {
            std::optional<uint32_t> format;
            if ((bad = number(format))) {
                return bad;
            }
            options.format = *format;
        } else if (arg == "--second") {
            const std::optional<std::string> text = value();
            options.second = text ? ParseSize(*text) : std::nullopt;
            if (!options.second) {
                return Bad(err, "--second needs WxH");
            }
        } else if (arg == "--secure") {
            options.secure = true;
        } else if (arg == "--keep-aspect") {
            options.keepAspect = true;
        } else if (arg == "--eos-buffer") {
            options.eosInBuffer = true;
        } else if (arg == "--decode-order") {
            options.decodeOrder = true;
        } else if (arg == "--picture-types") {
            if ((bad = number(options.pictureTypes))) {
                return bad;
            }
            if (*options.pictureTypes != 1 && *options.pictureTypes != 3 && *options.pictureTypes != 7) {
                return Bad(err, "--picture-types needs 1, 3 or 7");
            }
        } else if (arg == "--extradata") {
            const std::optional<std::string> text = value();
            const std::optional<std::vector<uint32_t>> ids = text ? ParseList(*text) : std::nullopt;
            if (!ids) {
                return Bad(err, "--extradata needs property ids, comma separated");
            }
            options.extradata = *ids;
        } else if (arg == "--flush-after") {
            const std::optional<std::string> text = value();
            if (!text) {
                return Bad(err, "--flush-after needs N[:TYPE]");
            }
            // Without a colon, find gives npos, substr(0, npos) is the whole text and the default
            // type applies, so "5" means input 5 with type 0x1000004. "5:2" means input 5 with
            // type 2.
            const std::size_t colon = text->find(':');
            const std::optional<uint32_t> n = ParseNumber(text->substr(0, colon));
            const std::optional<uint32_t> type = colon == std::string::npos
                                                     ? std::optional<uint32_t>(0x1000004)
                                                     : ParseNumber(text->substr(colon + 1));
            if (!n || !type) {
                return Bad(err, "--flush-after needs N[:TYPE]");
            }
            options.flushAfter = *n;
            options.flushType = *type;
        } else if (arg == "--ts-step") {
            const std::optional<std::string> text = value();
            if (text == "none") {
                // An empty step is a setting of its own, different from a step of 0, which would
                // give every input the same time stamp.
                options.tsStep = std::nullopt;
            } else {
                const std::optional<uint32_t> step = text ? ParseNumber(*text) : std::nullopt;
                if (!step) {
                    return Bad(err, "--ts-step needs a number or none");
                }
                options.tsStep = *step;
            }
        } else if (arg == "--hw-version") {
            if ((bad = number(options.hwVersion))) {
                return bad;
            }
        } else if (arg == "--fuses") {
            if ((bad = number(options.fuses))) {
                return bad;
            }
        } else if (arg == "--debug-mask") {
            if ((bad = number(options.debugMask))) {
                return bad;
            }
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            // A lone "-" does not end up here; it goes on as the file name that stands for
            // standard input.
            return Bad(err, "unknown option '" + arg + "'");
        } else if (!options.file.empty()) {
            return Bad(err, "one stream file only ('" + options.file + "' and '" + arg + "')");
        } else {
            options.file = arg;
        }
    }
    // Tested after the loop, so a mistake in another option is reported first, wherever
    // --host-parsed stands.
    if (options.hostParsed) {
        return Bad(err,
                   "--host-parsed: the host-parsed road (system initialisation mode 2) is not built yet");
    }
    return std::nullopt;
}

// Takes the stream from memory, so options.file serves only as the name in messages here and need
// not exist.
DecodeStatus RunDecode(const DecodeOptions& options, const std::vector<uint8_t>& stream, std::FILE* out,
                       std::FILE* err) {
    // The fourcc decides only when no codec was named. For a stream that is not IVF the result is
    // null and options.codec applies.
    const char* ivfCodec = options.codecGiven ? nullptr : IvfCodec(stream);
    const DecodeCodec* codec = FindDecodeCodec(ivfCodec != nullptr ? std::string(ivfCodec) : options.codec);
    if (codec == nullptr) {
        // The parser accepts known names only, so this is for callers that fill in a DecodeOptions
        // themselves.
        std::fprintf(err, "codec-sim decode: unknown codec '%s'\n", options.codec.c_str());
        return DecodeStatus::BadInput;
    }
    std::vector<DecodeInput> inputs;
    // Splitting comes before the machine is built, so a bad stream or an option that does not suit
    // the codec is refused without a boot.
    if (const std::optional<std::string> problem = codec->split(stream, options, inputs)) {
        std::fprintf(err, "codec-sim decode: %s: %s\n", options.file.c_str(), problem->c_str());
        return DecodeStatus::BadInput;
    }
    // The run holds the whole simulated machine as a member, so it is put on the heap instead of
    // the stack.
    auto run = std::make_unique<DecodeRun>(options, out, err);
    return run->Run(*codec, std::move(inputs));
}

DecodeStatus RunDecodeFile(const DecodeOptions& options, std::FILE* out, std::FILE* err) {
    std::vector<uint8_t> stream;
    if (options.file.empty()) {
        const DecodeCodec* codec = FindDecodeCodec(options.codec);
        // Only a codec with a generator in kCodecs can run without a file. The codec is looked up
        // by name alone, as there is no stream yet whose fourcc could be read.
        if (codec == nullptr || codec->builtInStream == nullptr) {
            std::fprintf(err, "codec-sim decode: no stream file given (--codec %s has no built-in stream)\n",
                         options.codec.c_str());
            return DecodeStatus::BadInput;
        }
        // The copy gives messages a name to show for the stream. It lives until RunDecode returns,
        // which the run needs because it keeps a reference to its options.
        DecodeOptions builtIn = options;
        builtIn.file = kBuiltInStreamName;
        return RunDecode(builtIn, codec->builtInStream(), out, err);
    }
    if (options.file == "-") {
        // Stream buffer iterators deliver each byte as it is, whereas formatted input would skip
        // white space and damage the stream.
        stream.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    } else {
        std::ifstream file(options.file, std::ios::binary);
        // Catches only a file that cannot be opened. An empty file passes and is then refused by
        // the split function.
        if (!file) {
            std::fprintf(err, "codec-sim decode: %s: cannot read the stream\n", options.file.c_str());
            return DecodeStatus::BadInput;
        }
        stream.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return RunDecode(options, stream, out, err);
}

} // namespace codecsimtool

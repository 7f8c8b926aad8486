/*
 * Plays the host of one encode session against the simulated firmware and writes the returned
 * bitstream to a file. The arguments become EncodeOptions and are checked against the codec;
 * RunEncodeFiles cuts the raw file into frames, prepares the raw configuration block and hands
 * both to RunEncode. There an EncodeRun boots the machine, opens the session, sets the properties,
 * lets the host encode driver move the buffers and collects its outputs into one stream. Packets
 * reach the same EncodePrinter through the machine's callback and through the session's observer.
 */
#include "encode_runner.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "encoder_extradata.h"
#include "encoder_packets.h"
#include "host_encode_driver.h"
#include "host_peer_decoder.h"
#include "packet_format.h"
#include "road_support.h"
#include "script.h"

namespace codecsimtool {

namespace {

using codecsim::HostPacket;
namespace venc = codecsim::venc;

constexpr uint32_t kSessionId = 1;
constexpr uint32_t kEncoderDomain = 1;
// Handed to the encode driver as its run limit, so the driver works to the same bound as the
// machine.
constexpr uint64_t kRunLimitNs = RoadMachine::RUN_LIMIT_NS;
constexpr uint32_t kBufferCount = 4;
// The raw configuration block: its size, and the byte offset of the peak bit rate in it.
constexpr std::size_t kRawConfigBytes = 1672;
// The field is four bytes, least significant first, at offsets 188 to 191. RunEncodeFiles writes
// it after it has checked the block's size, which keeps the write inside the vector.
constexpr std::size_t kRawPeakOffset = 188;

// The annexB flag also picks the output container: true keeps the returned bytes as they are,
// false wraps them as IVF.
struct EncodeCodec {
    const char* name;
    uint32_t sessionCodec;
    bool annexB; // H.264 and H.265 byte streams (length prefixes, slices, entropy modes apply)
};
// The names are repeated in the --codec error text, in the messages of CheckCombination and in the
// usage text, so a new row needs changes there too.
const EncodeCodec kCodecs[] = {
    {"h264", 0x2, true},
    {"hevc", 0x2000, true},
    {"heic", 0x8000, true},
    {"vp8", 0x1000, false},
};

const EncodeCodec* FindCodec(const std::string& name) {
    for (const EncodeCodec& codec : kCodecs) {
        if (name == codec.name) {
            return &codec;
        }
    }
    return nullptr;
}

// The host's rate-control codes by name.
std::optional<uint32_t> RateControlCode(const std::string& name) {
    if (name == "off") {
        return 0x1000001;
    }
    if (name == "vbr") {
        return 0x1000003;
    }
    if (name == "cbr") {
        return 0x1000005;
    }
    if (name == "mbr") {
        return 0x1000006;
    }
    if (name == "cq") {
        return 0x1000008;
    }
    // An unknown name gives nothing, which the argument parser reports as a bad --rc.
    return std::nullopt;
}

// Expects exactly one of the four type bits. Zero, a combination such as 3, or another value
// prints as "-".
const char* PictureName(uint32_t type) {
    switch (type) {
    case 1:
        return "I";
    case 2:
        return "P";
    case 4:
        return "B";
    case 8:
        return "IDR";
    default:
        return "-";
    }
}

// The extradata kinds the host can ask for, by the names the record lines print, and their properties.
struct ExtradataKind {
    const char* name;
    uint32_t property;
};
const ExtradataKind kExtradataKinds[] = {
    {"ltr-info", 0x2205003},
    {"frame-qp", 0x2205006},
    {"slice-info", 0x2205001},
    {"debug-info", 0x2205777},
};

// Turns "ltr-info,frame-qp" into {0x2205003, 0x2205006}, keeping order and repetitions. One
// unknown name rejects the whole list, and an empty item as in "ltr-info,,frame-qp" counts as
// unknown. A trailing comma passes, because getline yields no further item after it.
std::optional<std::vector<uint32_t>> ExtradataProperties(const std::string& text) {
    std::vector<uint32_t> properties;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) {
        const ExtradataKind* found = nullptr;
        for (const ExtradataKind& kind : kExtradataKinds) {
            found = item == kind.name ? &kind : found;
        }
        if (found == nullptr) {
            return std::nullopt;
        }
        properties.push_back(found->property);
    }
    // Empty text gives no item at all, so the loop above cannot reject it.
    if (properties.empty()) {
        return std::nullopt;
    }
    return properties;
}

// Turns an input tag back into a frame number counted from 0. A tag below the base belongs to no
// input frame and prints as "-"; without the test the unsigned subtraction would wrap to a huge
// number.
std::string FrameText(uint32_t tag) {
    return tag >= codecsim::HostEncodeDriver::INPUT_TAG_BASE
               ? std::to_string(tag - codecsim::HostEncodeDriver::INPUT_TAG_BASE)
               : std::string("-");
}

// Keeps references to the options and the simulator, so both must outlive it. The simulator is
// needed because an output packet carries just the address of its extradata, and the records are
// fetched from host memory while the packet is printed.
class EncodePrinter {
public:
    EncodePrinter(const EncodeOptions& options, codecsim::VideoSubsystem& sim, std::FILE* out)
        : options_(options), sim_(sim), out_(out) {}

    void Print(const HostPacket& packet) {
        // Word mode replaces the readable lines completely. Debug packets appear in it only when a
        // debug mask was given, the same condition as for readable debug lines below.
        if (options_.words) {
            if (packet.queue == HostPacket::Queue::Message || options_.debugMask) {
                Line(FormatWords(packet));
            }
            return;
        }
        if (packet.queue == HostPacket::Queue::Debug) {
            if (options_.debugMask) {
                Line(DebugLine(packet));
            }
            return;
        }
        // Events are handled before the session test below, so an event is printed whatever
        // session its word 2 names.
        if (packet.type() == venc::MSG_EVENT) {
            PrintEvent(packet);
            return;
        }
        // From here on word 2 is taken as the session id, and packets of another session are
        // dropped without a line.
        if (packet.word(2) != kSessionId) {
            return;
        }
        switch (packet.type()) {
        case venc::MSG_EBD:
            Line("msg ebd frame=" + FrameText(packet.word(6)) + " status=" + Hex(packet.word(3)));
            return;
        case venc::MSG_FBD:
            PrintOutput(packet);
            return;
        case venc::MSG_PROPERTY_INFO:
            PrintRequirements(packet);
            return;
        case venc::MSG_SYNC_DONE:
            Line("msg sync-done id=" + Hex(packet.word(3)));
            return;
        default:
            break;
        }
        // The remaining packet types are left to ReplyLine. When it gives no text, the packet
        // leaves no trace in the output.
        if (const std::optional<std::string> line = ReplyLine(packet)) {
            Line("msg " + *line);
        }
    }

private:
    void Line(const std::string& text) { std::fprintf(out_, "%s\n", text.c_str()); }

    // Events 1 and 2 print by name and others as their hex number. The code is printed as a number
    // in each case, with its name in brackets added when CodeName knows one, so an unknown code
    // still shows.
    void PrintEvent(const HostPacket& packet) {
        const uint32_t event = packet.word(3);
        const char* name = event == 1 ? "sys-error" : event == 2 ? "session-error" : nullptr;
        std::string line = std::string("msg event ") + (name != nullptr ? name : Hex(event)) +
                           " code=" + Hex(packet.word(4));
        if (const char* code = venc::CodeName(packet.word(4))) {
            line += std::string(" (") + code + ")";
        }
        Line(line + " arg=" + Hex(packet.word(5)));
    }

    // Puts the requirements of one packet on a single line. A requirement of type 1 with size 4096
    // and an actual count of 4 adds " type=1:4096x4".
    void PrintRequirements(const HostPacket& packet) {
        std::string line = "msg requirements";
        for (const venc::Requirement& r : venc::Requirements(packet)) {
            line += " type=" + std::to_string(r.type) + ":" + std::to_string(r.size) + "x" +
                    std::to_string(r.actual);
        }
        Line(line);
    }

    void PrintOutput(const HostPacket& packet) {
        std::string line = "msg fbd frame=" + FrameText(packet.word(13)) +
                           " type=" + PictureName(packet.word(15)) +
                           " size=" + std::to_string(packet.word(12)) + " flags=" + Hex(packet.word(6));
        // The status is shown for outputs only when it is not zero, unlike the ebd line, which
        // prints it each time.
        if (packet.word(5) != 0) {
            line += " status=" + Hex(packet.word(5));
        }
        Line(line);
        // Word 17 is followed as an address only when flag 0x40 is set and the output has bytes.
        // Flags 0x40 with size 0 therefore print the fbd line alone.
        if ((packet.word(6) & 0x40) != 0 && packet.word(12) != 0) {
            PrintExtradata(packet.word(17));
        }
    }

    // The records of the output's extradata area, read as the host reads outside data.
    void PrintExtradata(uint32_t address) {
        const std::optional<codecsim::HostBufferRegion::Buffer> buffer = sim_.hostBuffers.find(address);
        // The address must be the very start of a host buffer. An address further inside one is
        // refused as well, because the read below takes the buffer's full size from that address
        // and would run past its end.
        if (!buffer || buffer->address != address) {
            Line("msg xd error=\"the area " + Hex(address) + " is no extradata buffer of the host\"");
            return;
        }
        const codecsim::EncoderExtradata xd =
            codecsim::ParseEncoderExtradata(sim_.hostBuffers.read(address, buffer->size));
        // Records the parser could deliver are printed even when it also reports an error; the
        // error line then comes last. A record without data words still prints "data=" with
        // nothing behind it.
        for (const codecsim::EncoderExtradataRecord& r : xd.records) {
            std::string line =
                "msg xd " + (r.name() != nullptr ? std::string(r.name()) : "type=" + Hex(r.type));
            line += " data=";
            for (std::size_t i = 0; i < r.data.size(); ++i) {
                line += (i == 0 ? "" : ",") + Hex(r.data[i]);
            }
            Line(line);
        }
        if (!xd.error.empty()) {
            Line("msg xd error=\"" + EscapeText(xd.error) + "\"");
        }
    }

    const EncodeOptions& options_;
    codecsim::VideoSubsystem& sim_;
    std::FILE* out_;
};

// Holds one session from boot to shutdown. The constructor prepares the machine and Run does the
// work; every return of Run goes through Finish, which drains the machine and settles the final
// status. A new return path must do the same, or late packets and the halt report would be lost.
class EncodeRun {
public:
    EncodeRun(const EncodeOptions& options, std::FILE* out, std::FILE* err)
        : options_(options), out_(out), err_(err), printer_(options, sim_, out) {
        // Set before Run boots the machine, so the firmware finds the chosen version word from its
        // start.
        if (options.hwVersion) {
            sim_.powerReset.set_version(*options.hwVersion);
        }
    }

    // Returns the result and fills stream on the way. The stream is left untouched when the boot
    // or the opening of the session fails; after the driver has run it is replaced whatever the
    // outcome, so a broken session still yields the outputs that arrived before the break.
    EncodeStatus Run(const EncodeCodec& codec, const std::vector<std::vector<uint8_t>>& frames,
                     const std::vector<uint8_t>& rawConfig, std::vector<uint8_t>& stream) {
        if (!Boot()) {
            return Finish(EncodeStatus::Halted);
        }
        codecsim::DecoderHostSession session(sim_.peer, sim_.hostBuffers, kSessionId, codec.sessionCodec,
                                             kEncoderDomain);
        // Installed before the session opens, so that the packets of the opening are printed too.
        session.set_observer([this](const HostPacket& packet) { printer_.Print(packet); });
        // A failed opening has two causes that need different statuses: a halted firmware,
        // reported by Finish, or a firmware that still runs but did not open the session, which
        // gets a reason on the error stream.
        if (session.open() != 0) {
            return Finish(Halted() ? EncodeStatus::Halted : Unfinished("the session was not opened"));
        }
        // The properties go out before the driver runs, because the driver reads the buffer
        // requirements and starts the session on the strength of them.
        SetProperties(session, rawConfig);
        codecsim::HostEncodeSettings settings;
        settings.width = options_.width;
        settings.height = options_.height;
        settings.format = options_.format;
        if (options_.grid) {
            settings.multiples = codecsim::GRID_PLANE_MULTIPLES;
        }
        settings.frames = frames;
        // Whole microseconds, rounded down: 30 frames a second give 33333 and 240 give 4166. The
        // rate must not be 0, which the argument parser ensures.
        settings.frameDurationUs = 1000000 / options_.fps;
        settings.runLimitNs = kRunLimitNs;
        codecsim::HostEncodeDriver driver(session, std::move(settings));
        const codecsim::HostEncodeDriver::Outcome outcome = driver.run();
        // The session is ended even after an error or an unfinished run, as long as the firmware
        // still runs to take the command.
        if (!Halted()) {
            (void)session.end();
        }
        // The container depends on the codec's annexB flag, so image areas of heic are also stored
        // as returned.
        codecsim::EncodedStreamCollector collector(codec.annexB
                                                       ? codecsim::EncodedStreamCollector::Container::Raw
                                                       : codecsim::EncodedStreamCollector::Container::Ivf,
                                                   options_.width, options_.height, options_.fps, 1);
        for (const codecsim::EncodedOutput& output : driver.outputs()) {
            collector.add(output);
        }
        stream = collector.file();
        const codecsim::HostEncodeDriver::Counts& c = driver.counts();
        // Left out in word mode, which prints packets only, and after a halt, where Finish prints
        // the halt report in its place.
        if (!options_.words && !Halted()) {
            std::fprintf(out_, "summary frames=%zu given=%u returned=%u bitstreams=%u bytes=%llu eos=%s\n",
                         frames.size(), c.given, c.returned, c.bitstreams,
                         static_cast<unsigned long long>(c.bytes), c.endOfStream ? "yes" : "no");
        }
        // Done here is not yet final, since Finish can still turn it into Halted. A session error
        // shares the status Halted, as the usage text promises for exit status 1, but its reason
        // is written here because there is no halt report to carry it.
        switch (outcome) {
        case codecsim::HostEncodeDriver::Outcome::Done:
            return Finish(EncodeStatus::Done);
        case codecsim::HostEncodeDriver::Outcome::Halted:
            return Finish(EncodeStatus::Halted);
        case codecsim::HostEncodeDriver::Outcome::SessionError:
            std::fprintf(err_, "codec-sim encode: %s: %s\n", options_.input.c_str(), driver.reason().c_str());
            return Finish(EncodeStatus::Halted);
        default:
            return Finish(Unfinished(driver.reason()));
        }
    }

private:
    bool Halted() const { return machine_.Halted(); }

    // Writes the reason and returns the status, so callers can report and return in one
    // expression.
    EncodeStatus Unfinished(const std::string& reason) {
        std::fprintf(err_, "codec-sim encode: %s: unfinished: %s\n", options_.input.c_str(), reason.c_str());
        return EncodeStatus::Unfinished;
    }

    bool Boot() { return machine_.Boot(options_.debugMask); }

    // Sizes, format, buffer counts and frame rate are sent for each session. The other properties
    // go out only when their option was given, which leaves the firmware's own setting in force
    // otherwise.
    void SetProperties(codecsim::DecoderHostSession& session, const std::vector<uint8_t>& rawConfig) {
        const EncodeOptions& o = options_;
        // With a grid the output is announced in tile size and the input in image size: --size
        // 1024x768 --grid 512x512 sends 1024x768 for the input and 512x512 for the output.
        const std::pair<uint32_t, uint32_t> out = o.grid ? *o.grid : std::make_pair(o.width, o.height);
        session.set_property(0x1001, {venc::BUFFER_INPUT, o.width, o.height});
        session.set_property(0x1001, {venc::BUFFER_OUTPUT, out.first, out.second});
        session.set_property(0x1003, {venc::BUFFER_INPUT, o.format == codecsim::RawFormat::Nv12 ? 2u : 15u});
        session.set_property(0x201001, {venc::BUFFER_INPUT, kBufferCount, 0});
        session.set_property(0x201001, {venc::BUFFER_OUTPUT, kBufferCount, 0});
        // The rate is sent as 16.16 fixed point: 30 becomes 0x1e0000. The parser's limit of 240
        // keeps the shifted value within 32 bits.
        session.set_property(0x2001, {venc::BUFFER_INPUT, o.fps << 16});
        if (o.grid) {
            session.set_property(0x2006015, {1});
        }
        if (o.rc) {
            session.set_property(0x2005004, {*o.rc});
        }
        if (o.bitrate) {
            session.set_property(0x2006001, {*o.bitrate, 0});
        }
        if (o.gop) {
            const uint32_t b = o.bframes.value_or(0);
            session.set_property(0x2006003, {(*o.gop - 1) / (b + 1), b});
        }
        if (!o.qp.empty()) {
            uint32_t packed = 0;
            for (std::size_t i = 0; i < 3; ++i) {
                packed |= (o.qp[i < o.qp.size() ? i : o.qp.size() - 1] & 0xFF) << (8 * i);
            }
            session.set_property(0x2006012, {packed, 0, 7, 0, 0, 0});
        }
        // The option has three states: unset sends nothing, false sends 1 for CAVLC and true sends
        // 2 for CABAC.
        if (o.cabac) {
            session.set_property(0x2005002, {*o.cabac ? 2u : 1u, 1});
        }
        if (o.sliceMbs) {
            session.set_property(0x200500e, {2, *o.sliceMbs});
        }
        if (o.lengthPrefix) {
            session.set_property(0x100b, {0x10});
        }
        if (o.dualCore) {
            session.set_property(0x2002, {3});
        }
        for (uint32_t property : o.extradata) {
            session.set_property(property, {1});
        }
        // The property carries only an address, so the block is placed in host memory and filled
        // before the firmware hears of it.
        if (!rawConfig.empty()) {
            const uint32_t address =
                sim_.hostBuffers.allocate("raw-config", static_cast<uint32_t>(rawConfig.size()));
            sim_.hostBuffers.write(address, rawConfig);
            session.set_property(0x2005012, {address});
        }
    }

    // The halt state is read after the drain, so a halt that comes up while the last packets are
    // fetched still overrides a status of Done.
    EncodeStatus Finish(EncodeStatus status) {
        machine_.Drain();
        if (Halted()) {
            machine_.PrintHalt(out_, options_.words);
        }
        return Halted() ? EncodeStatus::Halted : status;
    }

    const EncodeOptions& options_;
    std::FILE* out_;
    std::FILE* err_;
    // Declared before sim_ and printer_, which are built from it; members are initialised in
    // declaration order, so this order must stay. The callback captures this and uses printer_, so
    // the object must not be moved, and packets may flow only once construction is complete.
    RoadMachine machine_{[this](const HostPacket& packet) { printer_.Print(packet); }};
    codecsim::VideoSubsystem& sim_ = machine_.sim();
    EncodePrinter printer_;
};

// Returns an optional that holds BadInput, so the parser can report a problem and leave in one
// statement.
std::optional<EncodeStatus> Bad(std::FILE* err, const std::string& problem) {
    std::fprintf(err, "codec-sim encode: %s\n(see codec-sim encode --help)\n", problem.c_str());
    return EncodeStatus::BadInput;
}

// The options that only some codecs take.
std::optional<std::string> CheckCombination(const EncodeOptions& o, const EncodeCodec& codec) {
    // Runs after the whole command line is parsed, so the result does not depend on the order of
    // the options. It gives the text of the first problem found, or nothing when the options fit
    // together.
    if (!codec.annexB && (o.cabac || o.sliceMbs || o.lengthPrefix || o.bframes)) {
        return std::string(
            "--entropy, --slice-mbs, --length-prefix and --bframes are for h264, hevc and heic");
    }
    if (o.cabac && o.codec != "h264") {
        return std::string("--entropy is for h264");
    }
    if (o.grid && o.codec != "heic") {
        return std::string("--grid is for heic");
    }
    // Both numbers travel in one property that SetProperties sends only for --gop, so B frames
    // alone would have no effect.
    if (o.bframes && !o.gop) {
        return std::string("--bframes needs --gop");
    }
    if (o.gop && *o.gop == 0) {
        return std::string("--gop needs a period of at least 1");
    }
    // The peak rate has no property of its own here; RunEncodeFiles writes it into the block, and
    // without a block it would be dropped silently.
    if (o.peak && o.rawConfig.empty()) {
        return std::string(
            "--peak needs --raw-config: the peak rate is a field of the raw configuration block");
    }
    // The range is 0 to 127 for vp8 and 1 to 51 for the others, so a QP of 0 passes for vp8 and is
    // refused for h264. Both limits fit the single byte that SetProperties gives each value.
    const uint32_t maxQp = o.codec == "vp8" ? 127 : 51;
    for (uint32_t qp : o.qp) {
        if (qp > maxQp || (qp == 0 && o.codec != "vp8")) {
            return "--qp values lie in " + std::string(o.codec == "vp8" ? "0" : "1") + ".." +
                   std::to_string(maxQp);
        }
    }
    // The packing loop reads three values, so a fourth would be ignored without this test.
    if (o.qp.size() > 3) {
        return std::string("--qp takes I[,P[,B]]");
    }
    // Both raw formats are 4:2:0, where a chroma sample covers two luma samples in each direction.
    if (o.width % 2 != 0 || o.height % 2 != 0) {
        return std::string("--size needs an even width and height");
    }
    if (o.grid && (o.grid->first > o.width || o.grid->second > o.height)) {
        return std::string("--grid tiles larger than the image");
    }
    return std::nullopt;
}

// Fails when the file cannot be opened, and then leaves bytes as they were. An empty file counts
// as read and gives an empty vector, so callers check the size themselves.
bool ReadFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return true;
}

} // namespace

// The message lines, tags and exit statuses described here are produced by the printer, the driver
// and the run above, so a change to one of them needs the matching change in this text.
const char* const kEncodeUsage =
    "usage: codec-sim encode --codec h264|hevc|heic|vp8 --size WxH --input FILE --output FILE\n"
    "                        [--format nv12|yuv420p] [--frames N] [--fps F] [--rc off|cbr|vbr|mbr|cq]\n"
    "                        [--bitrate BPS] [--peak BPS] [--gop N] [--bframes N] [--qp I[,P[,B]]]\n"
    "                        [--entropy cavlc|cabac] [--slice-mbs N] [--length-prefix] [--grid WxH]\n"
    "                        [--raw-config FILE] [--extradata KINDS] [--dual-core] [--host-parsed] "
    "[--words]\n"
    "                        [--hw-version V] [--debug-mask M]\n"
    "\n"
    "Boots the codec firmware, opens an encode session and plays its host driver: sets the properties,\n"
    "lays its frames out as the session does by default, reads the buffer requirements, gives the scratch\n"
    "buffers of the reported sizes, loads and starts the session, queues the bitstream buffers, gives\n"
    "every frame of the raw file (8-bit, frames one after another) laid into an input buffer of the\n"
    "reported size, queues every returned bitstream buffer again, ends with end of stream, then flushes,\n"
    "stops, releases and ends the session. The returned stream goes to the output file: H.264 and H.265\n"
    "bytes as delivered (start codes, or length prefixes with --length-prefix), image areas as returned,\n"
    "VP8 frames wrapped as IVF. Prints one line per message of the session in arrival order, then a\n"
    "summary:\n"
    "  msg reply NAME status=0xS          a command done (flush also shows type=0xT)\n"
    "  msg requirements type=T:SIZExCOUNT ...   the buffer requirements\n"
    "  msg ebd frame=N status=0xS         frame N (from 0) returned\n"
    "  msg fbd frame=N type=IDR|I|P|B|- size=BYTES flags=0xF [status=0xS]   a bitstream buffer returned\n"
    "  msg xd NAME data=W,...             an extradata record of the bitstream before it (ltr-info,\n"
    "                                     frame-qp, slice-info, debug-info), error=\"...\" for a bad area\n"
    "  msg event NAME code=0xC arg=0xA    an event\n"
    "  dbg TEXT                           debug lines (with --debug-mask)\n"
    "  summary frames=N given=G returned=R bitstreams=B bytes=X eos=yes|no\n"
    "Frames carry input tag N + 1, bitstream buffers tag 0x10000 + index; frame N has timestamp\n"
    "N x 1000000 / F microseconds.\n"
    "\n"
    "  --codec C          h264, hevc, heic (still image) or vp8\n"
    "  --size WxH         size of the raw frames (even)\n"
    "  --input FILE       raw 8-bit frames, e.g. ffmpeg -pix_fmt nv12 -f rawvideo\n"
    "  --output FILE      the stream file written\n"
    "  --format F         nv12 (default) or yuv420p\n"
    "  --frames N         encode at most N frames of the file\n"
    "  --fps F            frame rate (default 30), property 0x2001\n"
    "  --rc MODE          rate control, property 0x2005004: off, cbr, vbr, mbr or cq\n"
    "  --bitrate BPS      target bit rate, property 0x2006001\n"
    "  --peak BPS         peak bit rate, written into the raw configuration block (needs --raw-config)\n"
    "  --gop N            intra period of N frames, property 0x2006003\n"
    "  --bframes N        B frames between anchors (with --gop)\n"
    "  --qp I[,P[,B]]     frame QPs, property 0x2006012 (a missing one repeats the last)\n"
    "  --entropy E        cavlc or cabac (h264), property 0x2005002\n"
    "  --slice-mbs N      slices of N macroblocks, property 0x200500e\n"
    "  --length-prefix    4-byte NAL length prefixes instead of start codes, property 0x100b\n"
    "  --grid WxH         heic: a grid of WxH tiles (the output frame size), property 0x2006015\n"
    "  --raw-config FILE  a raw configuration block of 1672 bytes, placed in host memory, property "
    "0x2005012\n"
    "  --extradata KINDS  extradata records in the bitstream buffers, comma separated: ltr-info (property\n"
    "                     0x2205003), frame-qp (0x2205006), slice-info (0x2205001), debug-info (0x2205777);\n"
    "                     the host then gives each bitstream buffer an extradata area of the reported size\n"
    "  --dual-core        both cores, property 0x2002 = 3\n"
    "  --host-parsed      the host-parsed road (system initialisation mode 2; not built yet)\n"
    "  --words            print each packet as words and only 'halted' besides\n"
    "  --hw-version V     the power and reset block's version word\n"
    "  --debug-mask M     debug level mask set after system initialisation\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 every frame came back and the end-of-stream output was seen, 1 the firmware halted\n"
    "or the session reported an error, 2 bad option or file, 3 unfinished (the firmware kept an input or\n"
    "sent no end-of-stream output; the reason goes to standard error).\n";

// An empty result means carry on, or show the usage text when help is set; a status means stop,
// with the problem already written to err. --help ends the parsing at once, before the check for
// required options, but a bad option in front of it is still reported. A repeated option replaces
// its earlier value.
std::optional<EncodeStatus> ParseEncodeArguments(int argc, char** argv, EncodeOptions& options, bool& help,
                                                 std::FILE* err) {
    help = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves the loop index past it, so the loop does not see it
        // again as an option. It gives nothing at the end of the command line.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        // The result goes to the local n first, so a missing or unreadable number leaves the
        // options untouched.
        auto number = [&](std::optional<uint32_t>& into) -> bool {
            const std::optional<std::string> text = value();
            into = text ? ParseNumber(*text) : std::nullopt;
            return into.has_value();
        };
        std::optional<uint32_t> n;
        if (arg == "--help" || arg == "-h") {
            help = true;
            return std::nullopt;
        }
        if (arg == "--codec") {
            const std::optional<std::string> name = value();
            if (!name || FindCodec(*name) == nullptr) {
                return Bad(err, "--codec needs one of: h264, hevc, heic, vp8");
            }
            options.codec = *name;
        } else if (arg == "--size" || arg == "--grid") {
            const std::optional<std::string> text = value();
            const auto size = text ? ParseSize(*text) : std::nullopt;
            if (!size || size->first == 0 || size->second == 0) {
                return Bad(err, arg + " needs WxH");
            }
            if (arg == "--grid") {
                options.grid = size;
            } else {
                options.width = size->first;
                options.height = size->second;
            }
        } else if (arg == "--input" || arg == "--output" || arg == "--raw-config") {
            // The conditional below selects one of three strings as an assignable target, so the
            // branch serves all three options.
            const std::optional<std::string> path = value();
            if (!path || path->empty()) {
                return Bad(err, arg + " needs a file");
            }
            (arg == "--input"    ? options.input
             : arg == "--output" ? options.output
                                 : options.rawConfig) = *path;
        } else if (arg == "--format") {
            const std::optional<std::string> format = value();
            // A missing value compares unequal to both names and so ends in the error branch,
            // without a test of its own. The --entropy branch relies on the same rule.
            if (format == "nv12") {
                options.format = codecsim::RawFormat::Nv12;
            } else if (format == "yuv420p") {
                options.format = codecsim::RawFormat::Yuv420p;
            } else {
                return Bad(err, "--format needs nv12 or yuv420p");
            }
        } else if (arg == "--rc") {
            const std::optional<std::string> mode = value();
            options.rc = mode ? RateControlCode(*mode) : std::nullopt;
            if (!options.rc) {
                return Bad(err, "--rc needs off, cbr, vbr, mbr or cq");
            }
        } else if (arg == "--entropy") {
            const std::optional<std::string> mode = value();
            if (mode != "cavlc" && mode != "cabac") {
                return Bad(err, "--entropy needs cavlc or cabac");
            }
            options.cabac = mode == "cabac";
        } else if (arg == "--qp") {
            const std::optional<std::string> text = value();
            const auto list = text ? ParseList(*text) : std::nullopt;
            if (!list) {
                return Bad(err, "--qp needs I[,P[,B]]");
            }
            // The number of values and their range are checked at the end, because --codec may
            // still follow.
            options.qp = *list;
        } else if (arg == "--frames" || arg == "--fps" || arg == "--bitrate" || arg == "--peak" ||
                   arg == "--gop" || arg == "--bframes" || arg == "--slice-mbs" || arg == "--hw-version" ||
                   arg == "--debug-mask") {
            if (!number(n)) {
                return Bad(err, arg + " needs a number (decimal or 0x-hex)");
            }
            if (arg == "--frames") {
                options.frames = n;
            } else if (arg == "--fps") {
                // Zero would divide by zero in the frame duration, and the upper bound leaves room
                // for the 16-bit shift of the frame rate property.
                if (*n == 0 || *n > 240) {
                    return Bad(err, "--fps needs a rate of 1 to 240");
                }
                options.fps = *n;
            } else if (arg == "--bitrate") {
                options.bitrate = n;
            } else if (arg == "--peak") {
                options.peak = n;
            } else if (arg == "--gop") {
                options.gop = n;
            } else if (arg == "--bframes") {
                options.bframes = n;
            } else if (arg == "--slice-mbs") {
                if (*n == 0) {
                    return Bad(err, "--slice-mbs needs at least 1 macroblock");
                }
                options.sliceMbs = n;
            } else if (arg == "--hw-version") {
                options.hwVersion = n;
            } else {
                // The last branch stands for --debug-mask by elimination. A numeric option added
                // to the condition above needs a branch of its own, or its value would land in the
                // debug mask.
                options.debugMask = n;
            }
        } else if (arg == "--extradata") {
            const std::optional<std::string> kinds = value();
            const auto properties = kinds ? ExtradataProperties(*kinds) : std::nullopt;
            if (!properties) {
                return Bad(
                    err,
                    "--extradata needs kinds, comma separated: ltr-info, frame-qp, slice-info, debug-info");
            }
            options.extradata = *properties;
        } else if (arg == "--length-prefix") {
            options.lengthPrefix = true;
        } else if (arg == "--dual-core") {
            options.dualCore = true;
        } else if (arg == "--host-parsed") {
            options.hostParsed = true;
        } else if (arg == "--words") {
            options.words = true;
        } else {
            return Bad(err, "unknown option '" + arg + "'");
        }
    }
    // A zero width or height was refused while parsing, so a width of 0 means that --size was not
    // given.
    if (options.codec.empty() || options.width == 0 || options.input.empty() || options.output.empty()) {
        return Bad(err, "--codec, --size, --input and --output are needed");
    }
    // The lookup can be dereferenced because --codec accepts only names found in the table.
    if (const std::optional<std::string> problem = CheckCombination(options, *FindCodec(options.codec))) {
        return Bad(err, *problem);
    }
    // Refused last, so missing or conflicting options are reported before it.
    if (options.hostParsed) {
        return Bad(err,
                   "--host-parsed: the host-parsed road (system initialisation mode 2) is not built yet");
    }
    return std::nullopt;
}

// Works on frames in memory and touches no files. It repeats the codec lookup but not the parser's
// other checks, so a caller that fills the options itself must keep their rules, such as a frame
// rate above 0 and a period of at least 1.
EncodeStatus RunEncode(const EncodeOptions& options, const std::vector<std::vector<uint8_t>>& frames,
                       const std::vector<uint8_t>& rawConfig, std::vector<uint8_t>& stream, std::FILE* out,
                       std::FILE* err) {
    const EncodeCodec* codec = FindCodec(options.codec);
    if (codec == nullptr) {
        std::fprintf(err, "codec-sim encode: unknown codec '%s'\n", options.codec.c_str());
        return EncodeStatus::BadInput;
    }
    auto run = std::make_unique<EncodeRun>(options, out, err);
    return run->Run(*codec, frames, rawConfig, stream);
}

// Input, configuration and output path are checked before the machine is built, so a bad file
// costs no simulation. Each of these failures gives BadInput and names the file.
EncodeStatus RunEncodeFiles(const EncodeOptions& options, std::FILE* out, std::FILE* err) {
    std::vector<uint8_t> raw;
    if (!ReadFile(options.input, raw)) {
        std::fprintf(err, "codec-sim encode: %s: cannot read the raw frames\n", options.input.c_str());
        return EncodeStatus::BadInput;
    }
    const uint32_t frameBytes = codecsim::PackedFrameSize(options.format, options.width, options.height);
    const char* format = options.format == codecsim::RawFormat::Nv12 ? "nv12" : "yuv420p";
    // The empty file needs its own test, since 0 is a multiple of the frame size. At 115200 bytes
    // a frame, 1152000 bytes are 10 frames and 1152001 are refused.
    if (raw.empty() || raw.size() % frameBytes != 0) {
        std::fprintf(
            err, "codec-sim encode: %s: %zu bytes is not a whole number of %ux%u %s frames (%u bytes each)\n",
            options.input.c_str(), raw.size(), options.width, options.height, format, frameBytes);
        return EncodeStatus::BadInput;
    }
    std::size_t count = raw.size() / frameBytes;
    if (options.frames) {
        // The count is not clamped: asking for 11 frames of a file with 10 is an error, and so is
        // asking for 0.
        if (*options.frames == 0 || *options.frames > count) {
            std::fprintf(err, "codec-sim encode: %s: holds %zu frames, --frames %u asked\n",
                         options.input.c_str(), count, *options.frames);
            return EncodeStatus::BadInput;
        }
        count = *options.frames;
    }
    std::vector<std::vector<uint8_t>> frames;
    for (std::size_t i = 0; i < count; ++i) {
        frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(i * frameBytes),
                            raw.begin() + static_cast<std::ptrdiff_t>((i + 1) * frameBytes));
    }
    std::vector<uint8_t> rawConfig;
    if (!options.rawConfig.empty()) {
        if (!ReadFile(options.rawConfig, rawConfig)) {
            std::fprintf(err, "codec-sim encode: %s: cannot read the raw configuration\n",
                         options.rawConfig.c_str());
            return EncodeStatus::BadInput;
        }
        if (rawConfig.size() != kRawConfigBytes) {
            std::fprintf(err, "codec-sim encode: %s: %zu bytes, a raw configuration block has %zu\n",
                         options.rawConfig.c_str(), rawConfig.size(), kRawConfigBytes);
            return EncodeStatus::BadInput;
        }
        // Overwrites the field in the copy in memory, lowest byte first; the file stays as it is.
        // A peak of 8000000 (0x7a1200) is stored as the bytes 00 12 7a 00.
        if (options.peak) {
            for (std::size_t i = 0; i < 4; ++i) {
                rawConfig[kRawPeakOffset + i] = static_cast<uint8_t>(*options.peak >> (8 * i));
            }
        }
    }
    // Tests that the output can be written before the long run starts. Append mode leaves the
    // contents of an existing file alone, though a missing file is created empty.
    std::ofstream probe(options.output, std::ios::binary | std::ios::app);
    if (!probe) {
        std::fprintf(err, "codec-sim encode: %s: cannot write the stream\n", options.output.c_str());
        return EncodeStatus::BadInput;
    }
    probe.close();
    std::vector<uint8_t> stream;
    const EncodeStatus status = RunEncode(options, frames, rawConfig, stream, out, err);
    // The stream is written whatever the status, so an interrupted run leaves its partial stream,
    // and a run that failed before any output leaves an empty file in place of the old contents.
    std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    // Catches a failed opening as well as a failed write, and either one replaces the status of
    // the run.
    if (!file) {
        std::fprintf(err, "codec-sim encode: %s: cannot write the stream\n", options.output.c_str());
        return EncodeStatus::BadInput;
    }
    return status;
}

} // namespace codecsimtool

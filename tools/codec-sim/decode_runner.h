// codec-sim decode: plays the host driver of one decode session against the booted firmware image. The
// stream is cut into inputs by the codec's splitter, decoded through the host peer's decoding road, and
// every message of the session printed in arrival order, then a summary. The program and the decode
// suites share it; a codec plugs in with a row of the codec table (its session codec word and splitter).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace codecsimtool {

enum class SplitMode { AccessUnit, NalUnit };

struct DecodeOptions {
    std::string codec = "h264";
    bool codecGiven = false; // without --codec an IVF file is decoded by its fourcc
    bool hostParsed = false;
    bool words = false;
    SplitMode split = SplitMode::AccessUnit;
    uint32_t group = 1;                                  // access units per input
    bool config = false;                                 // leading parameter sets as one codec-config input
    std::optional<uint32_t> cores;                       // property 0x2002
    uint32_t format = 0x8002;                            // property 0x1003
    std::optional<std::pair<uint32_t, uint32_t>> second; // second output WxH
    bool keepAspect = false;
    bool eosInBuffer = false;             // end of stream in an input buffer without data
    std::vector<uint32_t> extradata;      // property ids enabled with 1
    bool decodeOrder = false;             // property 0x1203005 = 0x1000002
    std::optional<uint32_t> pictureTypes; // property 0x1203004: 1, 3 or 7
    bool secure = false;                  // property 0x1011
    std::optional<uint32_t> flushAfter;
    uint32_t flushType = 0x1000004;
    std::optional<uint64_t> tsStep = 33333; // nothing: the invalid value after the first input
    std::optional<uint32_t> hwVersion;
    std::optional<uint32_t> fuses;
    std::optional<uint32_t> debugMask;
    bool hwLog = false; // the hardware log after the summary
    std::string file;
};

// How a codec's stream becomes inputs.
struct DecodeInput {
    std::vector<uint8_t> bytes;
    uint32_t flags = 0;
    std::optional<uint64_t> timestamp; // the container's, when it has them
};
struct DecodeCodec {
    const char* name;
    uint32_t sessionCodec; // codec word of session initialisation
    // The inputs of a stream; an error text when the options do not fit the codec.
    std::optional<std::string> (*split)(const std::vector<uint8_t>& stream, const DecodeOptions& options,
                                        std::vector<DecodeInput>& inputs);
    // The session checks its output buffers against the size the host announces (generic sessions).
    bool announcesBufferSize = false;
    // The stream decoded when no file is given, or nullptr when the codec has none.
    std::vector<uint8_t> (*builtInStream)() = nullptr;
};
// The codec table row of a name, or nullptr.
const DecodeCodec* FindDecodeCodec(const std::string& name);
// The names of the codecs, comma separated.
std::string DecodeCodecNames();

enum class DecodeStatus { Done = 0, Halted = 1, BadInput = 2, Unfinished = 3 };

// Parses the arguments after "decode"; on a problem writes it (naming the option) to err and returns
// BadInput. help is set for --help.
std::optional<DecodeStatus> ParseDecodeArguments(int argc, char** argv, DecodeOptions& options, bool& help,
                                                 std::FILE* err);
extern const char* const kDecodeUsage;

// Runs the road on the stream. Lines go to out, problems (naming the file) to err.
DecodeStatus RunDecode(const DecodeOptions& options, const std::vector<uint8_t>& stream, std::FILE* out,
                       std::FILE* err);
// Reads the file named by the options (the codec's built-in stream when none is named) and runs it.
DecodeStatus RunDecodeFile(const DecodeOptions& options, std::FILE* out, std::FILE* err);

} // namespace codecsimtool

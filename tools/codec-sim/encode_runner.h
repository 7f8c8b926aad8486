// codec-sim encode: plays the host driver of one encode session against the booted firmware image. A raw
// 8-bit file (nv12 or yuv420p) is cut into frames, encoded through the host peer's encoding road, every
// message of the session printed in arrival order, then a summary; the returned stream is written to the
// output file. The program and the encode suites share it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "raw_frames.h"

namespace codecsimtool {

struct EncodeOptions {
    std::string codec; // h264, hevc, heic, vp8
    uint32_t width = 0;
    uint32_t height = 0;
    std::string input;
    std::string output;
    codecsim::RawFormat format = codecsim::RawFormat::Nv12;
    std::optional<uint32_t> frames; // at most this many frames of the file
    uint32_t fps = 30;
    std::optional<uint32_t> rc; // the host's rate-control code (property 0x2005004)
    std::optional<uint32_t> bitrate;
    std::optional<uint32_t> peak;
    std::optional<uint32_t> gop;
    std::optional<uint32_t> bframes;
    std::vector<uint32_t> qp; // I[, P[, B]]
    std::optional<bool> cabac;
    std::optional<uint32_t> sliceMbs;
    bool lengthPrefix = false;
    std::optional<std::pair<uint32_t, uint32_t>> grid; // tile size
    std::string rawConfig;
    std::vector<uint32_t> extradata; // extradata properties enabled with 1
    bool dualCore = false;
    bool hostParsed = false;
    bool words = false;
    std::optional<uint32_t> hwVersion;
    std::optional<uint32_t> debugMask;
};

enum class EncodeStatus { Done = 0, Halted = 1, BadInput = 2, Unfinished = 3 };

// Parses the arguments after "encode"; on a problem writes it (naming the option) to err and returns
// BadInput. help is set for --help.
std::optional<EncodeStatus> ParseEncodeArguments(int argc, char** argv, EncodeOptions& options, bool& help,
                                                 std::FILE* err);
extern const char* const kEncodeUsage;

// Runs the road on the packed frames (raw configuration block given or empty) and returns the stream
// file's bytes in stream. Lines go to out, problems to err.
EncodeStatus RunEncode(const EncodeOptions& options, const std::vector<std::vector<uint8_t>>& frames,
                       const std::vector<uint8_t>& rawConfig, std::vector<uint8_t>& stream, std::FILE* out,
                       std::FILE* err);
// Reads the files the options name, runs the road and writes the output file.
EncodeStatus RunEncodeFiles(const EncodeOptions& options, std::FILE* out, std::FILE* err);

} // namespace codecsimtool

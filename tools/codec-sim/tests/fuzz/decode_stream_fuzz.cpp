// A byte stream decoded as codec-sim decode decodes it: cut into access units by the host peer's splitter
// and played through one H.264 session of the booted firmware (forward path, engines, backward path). A
// firmware stop is a finding; an unfinished road is not (a broken stream may leave pictures undecodable).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decode_runner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) {
        return 0;
    }
    static std::FILE* sink = std::fopen("/dev/null", "w");
    codecsimtool::DecodeOptions options;
    options.file = "fuzz input";
    const std::vector<uint8_t> stream(data, data + size);
    if (codecsimtool::RunDecode(options, stream, sink, sink) == codecsimtool::DecodeStatus::Halted) {
        std::fprintf(stderr, "the firmware stopped\n");
        std::abort();
    }
    return 0;
}

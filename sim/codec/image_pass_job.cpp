/*
 * Models the image passes by reading the source luma plane through one buffer window, computing
 * either decimated layers or per-block records, and writing them back through other windows. Both
 * entry points take sizes, strides and the pass kind from the registers and describe the pass in
 * the caller's job before they read pixels, so a pass that fails still carries its kind and sizes.
 * Bit 0 of word 0x38D0 makes RunImagePreprocessing return with the job untouched, which leaves the
 * pass to RunImageSearch. An area joins job.areas only once all its writes have succeeded.
 */
#include "image_pass_job.h"

#include <cstdio>
#include <utility>
#include <vector>

namespace codecsim {

namespace {

// The first, second and last numbers are the port, buffer and mode; kSearchArea and kSearchAreaIn
// differ only in mode, 0 where a search pass writes and 1 where a coding pass reads.
constexpr BufferPort kSourceLuma{6, 6, 0, 1};
constexpr BufferPort kLayerA{6, 2, 0, 0};
constexpr BufferPort kLayerB{6, 4, 0, 0};
constexpr BufferPort kSearchArea{2, 6, 0, 0};
constexpr BufferPort kSearchAreaIn{2, 6, 0, 1};
constexpr BufferPort kCodingArea{2, 7, 0, 0};

// Stores value with its low byte first whatever the host's byte order. The vector must already
// reach at + 4, since nothing is grown or checked here.
void Put32(std::vector<uint8_t>& bytes, std::size_t at, uint32_t value) {
    for (int b = 0; b < 4; ++b) {
        bytes[at + b] = static_cast<uint8_t>(value >> (8 * b));
    }
}

// The source luma plane of width x height with the given stride, row by row; empty when unreadable.
std::vector<uint8_t> ReadLuma(EncoderMemory& memory, uint32_t width, uint32_t height, uint32_t stride) {
    std::vector<uint8_t> plane(static_cast<std::size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        // Only width bytes of each stride are fetched, so the plane is packed and later code
        // indexes it by width, not by stride.
        if (!memory.read(kSourceLuma, y * stride, plane.data() + std::size_t{y} * width, width)) {
            return {};
        }
    }
    return plane;
}

// The pass's source luma plane (sw x sh at stride), with the sizes checked first; empty (a model error)
// when the sizes are not sound or the plane cannot be read.
std::vector<uint8_t> ReadPassSource(EncoderMemory& memory, uint32_t sw, uint32_t sh, uint32_t stride,
                                    bool sound, const char* what) {
    // A zero size has to be caught here: ReadLuma could return an empty plane for it without any
    // error being reported.
    if (!sound || sw == 0 || sh == 0 || stride < sw) {
        char text[128];
        std::snprintf(text, sizeof text, "%s of a %ux%u source with stride %u", what, sw, sh, stride);
        memory.error(text);
        return {};
    }
    return ReadLuma(memory, sw, sh, stride);
}

// Decimates the source to the layer of size word `size` and writes it through port with its stride.
bool WriteLayer(EncoderMemory& memory, const std::vector<uint8_t>& source, uint32_t sw, uint32_t sh,
                uint32_t size, uint32_t stride, const BufferPort& port, EncoderUnitJob& job) {
    const uint32_t tw = Low16(size), th = High16(size);
    if (tw == 0 || th == 0 || stride < tw) {
        char text[96];
        std::snprintf(text, sizeof text, "a layer of %ux%u with stride %u cannot be written", tw, th, stride);
        memory.error(text);
        return false;
    }
    std::vector<uint8_t> row(tw);
    for (uint32_t y = 0; y < th; ++y) {
        // Nearest sample, rounded down: from 100 rows to 30, row 29 takes 29 * 100 / 30 = 96. As y
        // stays below th, sy stays below sh, and the 64-bit product cannot overflow.
        const uint32_t sy = static_cast<uint32_t>(uint64_t{y} * sh / th);
        for (uint32_t x = 0; x < tw; ++x) {
            row[x] = source[std::size_t{sy} * sw + static_cast<uint32_t>(uint64_t{x} * sw / tw)];
        }
        if (!memory.write(port, y * stride, row.data(), tw)) {
            return false;
        }
    }
    const auto window = memory.window(port);
    // The last row counts without its stride padding: 320x180 at stride 384 spans 179 * 384 + 320
    // = 69056 bytes.
    job.areas.push_back({port, window ? window->base : 0, (th - 1) * stride + tw});
    return true;
}

// The luma sum and sample count of the block at (x, y) of the given size, within the plane.
std::pair<uint32_t, uint32_t> BlockSum(const std::vector<uint8_t>& plane, uint32_t width, uint32_t height,
                                       uint32_t x0, uint32_t y0, uint32_t block) {
    // Blocks are clipped at the plane's right and bottom edges, so count can be below block *
    // block, and is 0 for a block wholly outside. A full 32 x 32 block sums to at most 261120.
    uint32_t sum = 0, count = 0;
    for (uint32_t y = y0; y < y0 + block && y < height; ++y) {
        for (uint32_t x = x0; x < x0 + block && x < width; ++x) {
            sum += plane[std::size_t{y} * width + x];
            ++count;
        }
    }
    return {sum, count};
}

bool WriteArea(EncoderMemory& memory, const BufferPort& port, const std::vector<uint8_t>& bytes,
               EncoderUnitJob& job) {
    if (!memory.write(port, 0, bytes.data(), static_cast<uint32_t>(bytes.size()))) {
        return false;
    }
    const auto window = memory.window(port);
    job.areas.push_back({port, window ? window->base : 0, static_cast<uint32_t>(bytes.size())});
    return true;
}

} // namespace

bool ImagePassMode(const CoreRegisterBlock& core) {
    return (core.word(IMAGE_PASS_MODE) & 0x100u) != 0;
}

void RunImagePreprocessing(CoreRegisterBlock& core, EncoderMemory& memory, EncoderUnitJob& job) {
    if ((core.word(0x38D0) & 1u) != 0) {
        return; // a search or coding pass: the search part does the work
    }
    job.kind = EncoderUnitJob::Kind::DownscalePass;
    const uint32_t source = core.word(0x3840);
    const uint32_t sw = Low16(source), sh = High16(source);
    const uint32_t stride = Low16(core.word(0x3860));
    job.sourceWidth = sw;
    job.sourceHeight = sh;
    job.codedWidth = Low16(core.word(0x3844));
    job.codedHeight = High16(core.word(0x3844));
    if (const auto window = memory.window(kSourceLuma)) {
        job.input = window->base;
    }
    // There is no further size to vouch for here, hence the plain true; WriteLayer checks each
    // layer's own size.
    const std::vector<uint8_t> plane = ReadPassSource(memory, sw, sh, stride, true, "a downscaling pass");
    if (plane.empty()) {
        return;
    }
    // The second layer is tried only after the first was written, and a zero size word skips it
    // silently, while a zero size for the first layer is an error.
    if (WriteLayer(memory, plane, sw, sh, core.word(0x3844), Low16(core.word(0x3874)), kLayerA, job) &&
        core.word(0x3848) != 0) {
        (void)WriteLayer(memory, plane, sw, sh, core.word(0x3848), Low16(core.word(0x3878)), kLayerB, job);
    }
}

void RunImageSearch(CoreRegisterBlock& core, EncoderMemory& memory, EncoderUnitJob& job) {
    const bool coding = (core.word(0x3800) & 0xFu) == 9;
    job.kind = coding ? EncoderUnitJob::Kind::CodingPass : EncoderUnitJob::Kind::SearchPass;
    job.codec = coding ? 9 : 0;
    job.slice = (core.word(0x2404) & 3u) != 0 ? SliceKind::P : SliceKind::I;
    // A six-bit field from bit 5 up, so 0 to 63: a word of 0x340 gives 26.
    job.qp = static_cast<int>((core.word(0x1414) >> 5) & 0x3Fu);
    const uint32_t source = core.word(0x3830), coded = core.word(0x3834);
    const uint32_t sw = Low16(source), sh = High16(source);
    const uint32_t w = Low16(coded), h = High16(coded);
    job.sourceWidth = sw;
    job.sourceHeight = sh;
    job.codedWidth = w;
    job.codedHeight = h;
    if (const auto window = memory.window(kSourceLuma)) {
        job.input = window->base;
    }
    if (const auto window = memory.window(BufferPort{6, 14, 0, 1})) {
        job.references[0] = window->base;
    }
    const uint32_t stride = Low16(core.word(0x3860));
    const std::vector<uint8_t> plane =
        ReadPassSource(memory, sw, sh, stride, w != 0 && h != 0, coding ? "a coding pass" : "a search pass");
    if (plane.empty()) {
        return;
    }
    const uint32_t block = coding ? 32 : 16;
    // Rounds up so that a partial block at the edge gets an entry: 1000 pixels in blocks of 32
    // make 1031 / 32 = 32 columns.
    const uint32_t columns = (w + block - 1) / block, rows = (h + block - 1) / block;
    const uint32_t entry = coding ? IMAGE_CODING_ENTRY_BYTES : IMAGE_SEARCH_ENTRY_BYTES;
    // The vector starts zeroed, which supplies the bytes of each entry that the loop leaves unset,
    // 16 to 79 in a coding entry.
    std::vector<uint8_t> area(std::size_t{columns} * rows * entry);
    for (uint32_t r = 0; r < rows; ++r) {
        for (uint32_t c = 0; c < columns; ++c) {
            const std::size_t at = (std::size_t{r} * columns + c) * entry;
            // The grid follows the coded size but the samples come from the source, so blocks past
            // the source's edge have a reduced or zero count.
            const auto [sum, count] = BlockSum(plane, sw, sh, c * block, r * block, block);
            if (coding) {
                // Column 3, row 2 of 32-pixel blocks is x 96, y 64, stored as 0x00400060.
                Put32(area, at, c * block | (r * block) << 16);
                Put32(area, at + 4, 0); // zero motion
                Put32(area, at + 8, sum);
                Put32(area, at + 12, count);
            } else {
                Put32(area, at, 0); // zero motion, x and y
                // The mean is rounded down; the test avoids dividing by zero for a block outside
                // the source.
                Put32(area, at + 4, count != 0 ? sum / count : 0);
            }
        }
    }
    if (!coding) {
        if (!memory.present(kSearchArea)) {
            memory.error("a search pass without its motion area (port 2 buffer 6 mode 0)");
            return;
        }
        (void)WriteArea(memory, kSearchArea, area, job);
        return;
    }
    // The input area is optional. Its bytes do not affect the entries, which are already built,
    // and a failed read does not stop the coding area from being written.
    if (memory.present(kSearchAreaIn)) {
        std::vector<uint8_t> motion(memory.limit(kSearchAreaIn));
        (void)memory.read(kSearchAreaIn, 0, motion.data(), static_cast<uint32_t>(motion.size()));
    }
    (void)WriteArea(memory, kCodingArea, area, job);
}

} // namespace codecsim

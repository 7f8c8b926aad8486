/*
 * Builds VP9 pictures by walking two inputs in step: the frames cut out of the IVF packets, and
 * the units of a header trace, which supply the header fields. Vp9Builder::run pairs them and owns
 * the result, while Vp9Builder::frame turns one traced header into parameters, using and then
 * updating the slots and the facts kept about the previous frame. Frames must therefore go through
 * in decode order. An error stops both loops and discards the pictures made so far.
 */
#include "host_parsed_vp9.h"

#include <algorithm>

#include "host_parsed_buffers.h"
#include "host_parsed_units.h"
#include "ivf_file.h"
#include "trace_cursor.h"

namespace codecsim {

// The index is looked for from the end: the last byte is a marker that gives the count of frames
// and the bytes per size, and the same marker must stand at the index's start. A marker of 0xC9
// means 2 frames with 2-byte sizes, so an index of 6 bytes. Empty input gives no frames.
std::vector<std::pair<size_t, size_t>> Vp9SuperframeFrames(const uint8_t* data, size_t size) {
    if (size == 0) {
        return {};
    }
    const uint8_t marker = data[size - 1];
    if ((marker & 0xe0) == 0xc0) {
        const size_t frames = (marker & 7u) + 1;
        const size_t bytes = ((marker >> 3) & 3u) + 1;
        const size_t indexSize = 2 + bytes * frames;
        if (size >= indexSize && data[size - indexSize] == marker) {
            std::vector<std::pair<size_t, size_t>> result;
            const uint8_t* entry = data + size - indexSize + 1;
            size_t offset = 0;
            for (size_t f = 0; f < frames; ++f) {
                size_t frameSize = 0;
                for (size_t b = 0; b < bytes; ++b) {
                    // Sizes are little-endian: bytes 0x34 0x12 give 0x1234.
                    frameSize |= size_t{entry[f * bytes + b]} << (8 * b);
                }
                // `offset` never passes the space before the index, because each size was checked
                // against what was left, so the subtraction cannot wrap.
                if (frameSize > size - indexSize - offset) {
                    return {{0, size}}; // sizes past the data: not an index
                }
                // A size of 0 makes no frame; if all are 0 the list is empty and the packet yields
                // no picture.
                if (frameSize != 0) {
                    result.emplace_back(offset, frameSize);
                }
                offset += frameSize;
            }
            return result;
        }
    }
    return {{0, size}};
}

namespace {

constexpr uint8_t kNoBuffer = 0xff;

struct Slot {
    uint8_t buffer = kNoBuffer;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Serves one stream: the slots, buffers and display count start empty and are never reset. Both
// inputs are held by reference, so they must outlive the builder.
class Vp9Builder {
public:
    Vp9Builder(const std::vector<uint8_t>& ivf, const HeaderTrace& trace) : ivf_(ivf), trace_(trace) {}
    HostParsedStream run();

private:
    bool frame(HostParsedPicture& out, const HeaderTraceUnit& unit);
    void release(uint8_t buffer) {
        if (buffer != kNoBuffer &&
            std::none_of(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.buffer == buffer; })) {
            buffers_.give(buffer);
        }
    }

    const std::vector<uint8_t>& ivf_;
    const HeaderTrace& trace_;
    std::string error_;
    std::array<Slot, 8> slots_{};
    HostOutputBuffers buffers_;
    uint32_t nextDisplay_ = 0;
    // Size, shown and intra-only state of the frame before, needed for use_prev_in_find_mvs.
    uint32_t lastWidth_ = 0;
    uint32_t lastHeight_ = 0;
    bool lastShown_ = false;
    bool lastIntraOnly_ = false;
    uint32_t bitDepthMinus8_ = 0;
    uint32_t subsampling_ = 3; // bit 0 x, bit 1 y
};

bool Vp9Builder::frame(HostParsedPicture& out, const HeaderTraceUnit& unit) {
    std::string error;
    TraceFields f(unit, error);
    if (f.need("frame_marker", 2, 2) != 2) {
        error_ = error;
        return false;
    }
    Vp9PictureParameters p;
    p.profile = static_cast<uint8_t>(f.need("profile_low_bit", 0, 1) | f.need("profile_high_bit", 0, 1) << 1);
    // The map is the one the frame starts with; the refresh at the end must not show in it.
    for (size_t i = 0; i < 8; ++i) {
        p.ref_frame_map[i] = slots_[i].buffer;
        p.ref_frame_coded_width[i] = slots_[i].width;
        p.ref_frame_coded_height[i] = slots_[i].height;
    }
    if (f.need("show_existing_frame", 0, 1) != 0) {
        const auto idx = static_cast<size_t>(f.need("frame_to_show_map_idx", 0, 7));
        if (!f.ok() || slots_[idx].buffer == kNoBuffer) {
            f.fail("show_existing_frame names an empty slot");
            error_ = error;
            return false;
        }
        // Showing a slot again takes no new buffer and refreshes no slot. It uses a display number
        // and counts as a shown frame for the one that follows.
        p.show_existing_frame = 1;
        p.CurrPic = slots_[idx].buffer;
        p.width = slots_[idx].width;
        p.height = slots_[idx].height;
        p.wFormatAndPictureInfoFlags = 1u << 1;
        out.vp9 = p;
        out.outputBuffer = p.CurrPic;
        out.width = p.width;
        out.height = p.height;
        out.displayIndex = nextDisplay_++;
        lastShown_ = true;
        return true;
    }
    const bool key = f.need("frame_type", 0, 1) == 0;
    const bool shown = f.need("show_frame", 0, 1) != 0;
    const bool errorResilient = f.need("error_resilient_mode", 0, 1) != 0;
    const bool intraOnly = !key && f.get("intra_only", 0, 1, 0) != 0;
    const auto resetContext = static_cast<uint32_t>(key ? 0 : f.get("reset_frame_context", 0, 3, 0));
    // Profile 0 intra-only frames carry no colour fields and are 8-bit 4:2:0, which the second
    // branch sets. Inter frames reach neither branch and keep the values of the frames before.
    if (key || (intraOnly && p.profile > 0)) {
        bitDepthMinus8_ = p.profile >= 2 ? (f.get("ten_or_twelve_bit", 0, 1, 0) != 0 ? 4 : 2) : 0;
        subsampling_ = p.profile == 1 || p.profile == 3
                           ? static_cast<uint32_t>(f.get("subsampling_x", 0, 1, 1) |
                                                   f.get("subsampling_y", 0, 1, 1) << 1)
                           : 3;
    } else if (intraOnly) {
        bitDepthMinus8_ = 0;
        subsampling_ = 3;
    }
    uint32_t width = 0;
    uint32_t height = 0;
    if (key || intraOnly) {
        p.refresh_frame_flags = static_cast<uint8_t>(key ? 0xff : f.need("refresh_frame_flags", 0, 255));
        width = static_cast<uint32_t>(f.need("frame_width_minus_1", 0, 65535)) + 1;
        height = static_cast<uint32_t>(f.need("frame_height_minus_1", 0, 65535)) + 1;
    } else {
        p.refresh_frame_flags = static_cast<uint8_t>(f.need("refresh_frame_flags", 0, 255));
        // ref_frame_idx and ref_frame_sign_bias occur three times each, so they are read in order
        // from a cursor placed just after refresh_frame_flags, not looked up by name.
        TraceCursor c(unit, ElementIndex(unit, "refresh_frame_flags") + 1, f);
        std::array<size_t, 3> idx{};
        for (size_t i = 0; i < 3; ++i) {
            idx[i] = static_cast<size_t>(c.next("ref_frame_idx", 0, 7));
            p.ref_frame_sign_bias[1 + i] = static_cast<uint8_t>(c.next("ref_frame_sign_bias", 0, 1));
            if (f.ok() && slots_[idx[i]].buffer == kNoBuffer) {
                f.fail("ref_frame_idx names an empty slot");
            }
            p.frame_refs[i] = f.ok() ? slots_[idx[i]].buffer : 0;
        }
        bool found = false;
        // The first found_ref that is 1 ends the search and gives the size: values 0, 1 take the
        // second reference's. With none set, the size is read from the header.
        for (size_t i = 0; i < 3 && !found && f.ok(); ++i) {
            found = c.next("found_ref", 0, 1) != 0;
            if (found) {
                width = slots_[idx[i]].width;
                height = slots_[idx[i]].height;
            }
        }
        if (!found) {
            width = static_cast<uint32_t>(f.need("frame_width_minus_1", 0, 65535)) + 1;
            height = static_cast<uint32_t>(f.need("frame_height_minus_1", 0, 65535)) + 1;
        }
        p.interp_filter = static_cast<uint8_t>(f.get("is_filter_switchable", 0, 1, 0) != 0
                                                   ? 4
                                                   : f.get("raw_interpolation_filter_type", 0, 3, 0));
    }
    if (!f.ok()) {
        error_ = error;
        return false;
    }
    p.width = width;
    p.height = height;
    p.BitDepthMinus8Luma = static_cast<uint8_t>(bitDepthMinus8_);
    const bool refreshContext = !errorResilient && f.get("refresh_frame_context", 0, 1, 0) != 0;
    const bool parallel = errorResilient || f.get("frame_parallel_decoding_mode", 0, 1, 1) != 0;
    // Bits 3 and 4 hold the subsampling, bits 9-10 the context index and bits 11-12 the reset
    // value. A shown 4:2:0 inter frame that refreshes its context, with the other fields 0, gives
    // 0x5B.
    p.wFormatAndPictureInfoFlags = static_cast<uint16_t>(
        (key ? 0u : 1u) | (shown ? 2u : 0u) | (errorResilient ? 4u : 0u) | (subsampling_ & 1u) << 3 |
        ((subsampling_ >> 1) & 1u) << 4 | (refreshContext ? 1u << 6 : 0u) | (parallel ? 1u << 7 : 0u) |
        (intraOnly ? 1u << 8 : 0u) | static_cast<uint32_t>(f.get("frame_context_idx", 0, 3, 0)) << 9 |
        resetContext << 11 | static_cast<uint32_t>(f.get("allow_high_precision_mv", 0, 1, 0)) << 13);
    // Compares with the frame before, so the `last` fields may change only after this line.
    p.use_prev_in_find_mvs =
        !errorResilient && width == lastWidth_ && height == lastHeight_ && !lastIntraOnly_ && lastShown_ ? 1
                                                                                                         : 0;
    // Taken while the slots still hold their buffers, and only after the check of f.ok(), so a
    // refused frame takes none.
    const uint8_t buffer = buffers_.take();
    p.CurrPic = buffer;
    out.vp9 = p;
    out.outputBuffer = buffer;
    out.width = width;
    out.height = height;
    if (shown) {
        out.displayIndex = nextDisplay_++;
    }
    // The refresh: each slot whose bit is set holds this frame; buffers no slot holds any more are free.
    for (size_t i = 0; i < 8; ++i) {
        if ((p.refresh_frame_flags >> i) & 1u) {
            // The slot is overwritten before the old buffer is offered back, as release looks
            // through the slots. If slots 0 and 1 both hold buffer 4 and the flags are 3, it is
            // given back once, after slot 1.
            const uint8_t old = slots_[i].buffer;
            slots_[i] = Slot{buffer, width, height};
            release(old);
        }
    }
    // With refresh flags of 0 no slot took the frame, and its buffer is free at once.
    release(buffer);
    lastWidth_ = width;
    lastHeight_ = height;
    lastShown_ = shown;
    lastIntraOnly_ = intraOnly;
    return true;
}

HostParsedStream Vp9Builder::run() {
    HostParsedStream result;
    result.codec = HostParsedCodec::Vp9;
    const IvfResult file = ReadIvf(ivf_);
    if (!file.file) {
        result.error = "the IVF file is refused: " + file.error;
        return result;
    }
    if (file.file->fourcc != IVF_FOURCC_VP9) {
        result.error = "the IVF file holds " + IvfFourccText(file.file->fourcc) + ", not VP90";
        return result;
    }
    // The next trace unit. It runs on across packets, and each frame uses up one unit besides the
    // index units skipped.
    size_t t = 0;
    for (const IvfFrame& packet : file.file->frames) {
        for (const auto& [offset, size] : Vp9SuperframeFrames(packet.bytes.data(), packet.bytes.size())) {
            while (t < trace_.units.size() && trace_.units[t].title == "Superframe Index") {
                ++t; // the tool's trace of the index itself
            }
            if (t >= trace_.units.size()) {
                error_ = "the trace ends before the frame at byte " + std::to_string(packet.offset + offset);
                break;
            }
            HostParsedPicture picture;
            picture.decodeIndex = static_cast<uint32_t>(result.pictures.size());
            picture.streamOffset = packet.offset + offset;
            // The packet fields describe the whole IVF frame with its header, so the frames of one
            // superframe share them; `data` holds this frame's bytes only.
            picture.packetOffset = packet.offset - IVF_FRAME_HEADER_SIZE;
            picture.packetSize = packet.bytes.size() + IVF_FRAME_HEADER_SIZE;
            picture.data.assign(packet.bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                packet.bytes.begin() + static_cast<std::ptrdiff_t>(offset + size));
            result.pictures.push_back(std::move(picture));
            // The picture is filled in place; one left half filled by a failure is dropped with
            // the rest below.
            if (!frame(result.pictures.back(), trace_.units[t++])) {
                break;
            }
        }
        if (!error_.empty()) {
            break;
        }
    }
    // An index after the last frame has no following frame whose turn would skip it.
    while (t < trace_.units.size() && trace_.units[t].title == "Superframe Index") {
        ++t;
    }
    if (error_.empty() && t != trace_.units.size()) {
        error_ =
            "line " + std::to_string(trace_.units[t].line) + ": the trace has frames past the file's end";
    }
    if (error_.empty() && result.pictures.empty()) {
        error_ = "the file holds no frame";
    }
    if (!error_.empty()) {
        result.pictures.clear();
        result.error = error_;
        return result;
    }
    result.outputBuffers = buffers_.count();
    return result;
}

} // namespace

HostParsedStream BuildVp9Pictures(const std::vector<uint8_t>& ivf, const HeaderTrace& trace) {
    return Vp9Builder(ivf, trace).run();
}

HostParsedStream BuildVp9Pictures(const std::vector<uint8_t>& ivf, const std::string& traceText) {
    return BuildFromTraceText(HostParsedCodec::Vp9, traceText,
                              [&](const HeaderTrace& trace) { return BuildVp9Pictures(ivf, trace); });
}

} // namespace codecsim

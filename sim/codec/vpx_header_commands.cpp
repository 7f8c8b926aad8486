/*
 * Parses VP8 frame tags and VP9 uncompressed headers from a bit source and packs the fields into
 * register words. AddVpxHeaderCommands wraps the engine's Reader as that source for the two
 * parsing commands, and adds a third that copies bytes into a window. Each conditional read must
 * follow the bitstream syntax, since one bit too many or too few shifts the fields after it. A
 * parser that stops early leaves ok false and keeps the words filled so far.
 */
#include "vpx_header_commands.h"

#include <vector>

#include "header_engine.h"

namespace codecsim {

namespace {

using Outcome = HeaderEngine::Outcome;
using Reader = HeaderEngine::Reader;

constexpr uint32_t kFailed = 0x80000000u;
constexpr uint32_t kErrorStatus = 1u;
constexpr uint32_t kColourSpaceRgb = 7;

uint32_t Byte(const VpxBitSource& read) {
    return read(8);
}

// color_config(): colour space, range, subsampling and the reserved bit into the flags word.
void ColourConfig(const VpxBitSource& read, uint32_t profile, uint32_t& flags) {
    if (profile >= 2) {
        (void)read(1); // ten_or_twelve_bit
    }
    const uint32_t colourSpace = read(3);
    flags |= colourSpace << 5;
    // Only profiles 1 and 3 code the two subsampling bits and a reserved bit. The others are
    // 4:2:0, so both subsampling bits are set without a read.
    const bool fullChroma = profile == 1 || profile == 3;
    if (colourSpace != kColourSpaceRgb) {
        flags |= read(1) << 13;
        if (fullChroma) {
            flags |= read(1) << 14;
            flags |= read(1) << 15;
            flags |= read(1) << 16;
        } else {
            flags |= 3u << 14;
        }
    } else {
        // RGB implies full range, so no range bit is read, and the subsampling bits stay 0 for
        // 4:4:4.
        flags |= 1u << 13;
        if (fullChroma) {
            flags |= read(1) << 16;
        }
    }
}

// Stops at the first wrong byte and leaves the rest unread.
bool SyncCode(const VpxBitSource& read) {
    return Byte(read) == 0x49 && Byte(read) == 0x83 && Byte(read) == 0x42;
}

// Both fields are coded minus 1. Example: 1920x1080 arrives as 1919 and 1079 and packs to
// 0x0437077F.
uint32_t FrameSize(const VpxBitSource& read) {
    const uint32_t width = read(16);
    return width | read(16) << 16;
}

// Needs words.size to be set first, because it is copied when no separate size is coded. If an
// inter frame takes its size from a reference, words.size is 0 and so is the copy.
void RenderSize(const VpxBitSource& read, Vp9HeaderWords& words) {
    const uint32_t different = read(1);
    words.flags |= different << 8;
    words.render = different != 0 ? FrameSize(read) : words.size;
}

} // namespace

Vp8TagWords ParseVp8Tag(const VpxBitSource& read) {
    Vp8TagWords words;
    const uint32_t tag = Byte(read) | Byte(read) << 8 | Byte(read) << 16;
    // Stored before the start code is checked, so a failed key frame still reports its tag.
    words.status = tag;
    if ((tag & 1u) == 0) {
        if (Byte(read) != 0x9D || Byte(read) != 0x01 || Byte(read) != 0x2A) {
            return words;
        }
        const uint32_t horizontal = Byte(read) | Byte(read) << 8;
        const uint32_t vertical = Byte(read) | Byte(read) << 8;
        words.keySize = horizontal | vertical << 16;
    }
    words.ok = true;
    return words;
}

Vp9HeaderWords ParseVp9Header(const VpxBitSource& read) {
    Vp9HeaderWords words;
    if (read(2) != 2) {
        return words;
    }
    // The low profile bit comes first: profile 2 arrives as 0, then 1. The two land apart in the
    // flags, at bits 0 and 19.
    const uint32_t low = read(1);
    const uint32_t high = read(1);
    const uint32_t profile = high << 1 | low;
    uint32_t& flags = words.flags;
    flags |= low | high << 19;
    if (profile == 3) {
        (void)read(1); // reserved_zero
    }
    // The header only names an existing frame to show. Its 3-bit index goes to bits 10 to 12,
    // nothing else follows, and the parse succeeds.
    if (read(1) != 0) {
        flags |= 1u << 1 | read(3) << 10;
        words.ok = true;
        return words;
    }
    const uint32_t nonKey = read(1);
    const uint32_t showFrame = read(1);
    const uint32_t errorResilient = read(1);
    flags |= nonKey << 2 | showFrame << 3 | errorResilient << 4;
    if (nonKey == 0) {
        if (!SyncCode(read)) {
            return words;
        }
        ColourConfig(read, profile, flags);
        words.size = FrameSize(read);
        RenderSize(read, words);
        // A key frame refreshes all eight reference slots without coding the mask, so it is filled
        // in here.
        flags |= 0xFFu << 20;
    } else {
        // The intra-only bit is coded only for frames that are not shown; a shown one counts as 0.
        const uint32_t intraOnly = showFrame == 0 ? read(1) : 0;
        flags |= intraOnly << 9;
        if (errorResilient == 0) {
            flags |= read(2) << 17;
        }
        if (intraOnly != 0) {
            if (!SyncCode(read)) {
                return words;
            }
            if (profile > 0) {
                ColourConfig(read, profile, flags);
            } else {
                flags |= 1u << 5 | 3u << 14; // BT.601, 4:2:0
            }
            flags |= read(8) << 20;
            words.size = FrameSize(read);
            RenderSize(read, words);
        } else {
            flags |= read(8) << 20;
            uint32_t& references = words.references;
            for (uint32_t i = 0; i < 3; ++i) {
                // Each reference takes four bits: a 3-bit slot index and its sign bias on top.
                // Example: slot 5 with bias 1 as the second reference adds 0xD0.
                references |= read(3) << (4 * i);
                references |= read(1) << (4 * i + 3);
            }
            bool found = false;
            // One bit per reference says whether the frame takes its size from it. The first set
            // bit ends the list, so at most one of bits 12 to 14 is set, and an explicit size
            // follows only when none is.
            for (uint32_t i = 0; i < 3 && !found; ++i) {
                if (read(1) != 0) {
                    references |= 1u << (12 + i);
                    found = true;
                }
            }
            if (!found) {
                words.size = FrameSize(read);
            }
            RenderSize(read, words);
            references |= read(1) << 15; // allow_high_precision_mv
            const uint32_t switchable = read(1);
            references |= switchable << 16;
            // The 2-bit filter type is coded only when the filter is not switchable.
            if (switchable == 0) {
                references |= read(2) << 17;
            }
        }
    }
    // Error-resilient frames do not code these two bits: the context refresh is implied off and
    // parallel decoding on.
    if (errorResilient == 0) {
        flags |= read(1) << 28;
        flags |= read(1) << 29;
    } else {
        flags |= 1u << 29;
    }
    flags |= read(2) << 30;
    words.ok = true;
    return words;
}

void AddVpxHeaderCommands(HeaderEngine& engine) {
    auto failed = [](Reader& reader, uint32_t bit) {
        reader.raise(kErrorStatus);
        return Outcome{{kFailed}, bit, 0};
    };
    // The returned source holds a reference to the reader, so it must not be used after the
    // command ends.
    auto source = [](Reader& reader) { return [&reader](uint32_t n) { return reader.bits(n); }; };
    engine.add_command(0x13, [failed, source](Reader& reader, uint32_t) {
        const Vp8TagWords words = ParseVp8Tag(source(reader));
        // The words are published before the check, so a failed command still shows the fields
        // read up to that point.
        reader.set_word(CCE_VP8_HEADER_STATUS, words.status);
        reader.set_word(CCE_VP8_KEY_SIZE_STATUS, words.keySize);
        // The parser cannot tell that the reader ran out of bits, so the reader's own state is
        // checked as well.
        if (!words.ok || reader.failed()) {
            return failed(reader, CCE_STATUS_VP8_DONE);
        }
        return Outcome{{0}, CCE_STATUS_VP8_DONE, 0};
    });
    engine.add_command(0x14, [failed, source](Reader& reader, uint32_t) {
        const Vp9HeaderWords words = ParseVp9Header(source(reader));
        reader.set_word(CCE_VP9_FLAGS, words.flags);
        reader.set_word(CCE_VP9_REFERENCES, words.references);
        reader.set_word(CCE_VP9_SIZE, words.size);
        reader.set_word(CCE_VP9_RENDER_SIZE, words.render);
        if (!words.ok || reader.failed()) {
            return failed(reader, CCE_STATUS_VP9_DONE);
        }
        return Outcome{{0}, CCE_STATUS_VP9_DONE, 0};
    });
    engine.add_command(0x1F, [failed](Reader& reader, uint32_t) {
        const uint32_t length = reader.word(CCE_VPX_COPY_LENGTH);
        std::vector<uint8_t> bytes;
        // Stopping at the first failed read bounds the loop when the length exceeds the data. The
        // bytes go to the window in one write afterwards, so a short read writes nothing.
        for (uint32_t i = 0; i < length && !reader.failed(); ++i) {
            bytes.push_back(static_cast<uint8_t>(reader.bits(8)));
        }
        if (reader.failed() || !reader.write_window(CCE_VPX_COPY_WINDOW, 0, bytes.data(), length)) {
            return failed(reader, CCE_STATUS_VPX_COPY);
        }
        // The result is the byte count, and the time charged grows with it.
        return Outcome{{length}, CCE_STATUS_VPX_COPY, HeaderEngine::LONG_PER_BYTE_NS * length};
    });
}

} // namespace codecsim

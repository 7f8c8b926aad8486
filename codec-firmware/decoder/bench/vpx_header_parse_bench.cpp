// Frame-header cost per frame of vpxenc streams: the firmware's superframe split and header parse (index
// reader, header-engine set-up and the VP9 header or VP8 frame-tag command on core 0's header-engine
// model, one IVF frame per input as the host gives them) against libavcodec on the same frames in one run:
// the vp9_superframe_split filter and the VP9 parser, or the VP8 parser. Counters: the time per frame of
// each and their ratio (firmware / libavcodec).
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
}

#include "cce_reader_fixture.h"
#include "hal_memory.h"
#include "ivf_file.h"
#include "parser_pictures.h"
#include "stream_cache.h"
#include "vpx_cce.h"
#include "vpx_frame_header.h"
#include "vpx_stream.h"
#include "vpx_superframe.h"

namespace {

using Clock = std::chrono::steady_clock;
// Every input is loaded at this one address, so a new frame overwrites the one before it and must
// be parsed before the next preset.
constexpr uint32_t kFrameBase = 0x30000000;
constexpr uint32_t kFrameArea = 0x200000;

// An empty list stands for a clip that could not be made as well as one that did not parse as IVF;
// RunHeaderBench turns it into a skipped benchmark.
std::vector<codecsim::IvfFrame> Frames(const std::string& name, const codecstreams::VpxClip& clip) {
    const auto path = codecstreams::CachedVpxClip(name, clip);
    if (!path) {
        return {};
    }
    codecsim::IvfResult ivf = codecsim::ReadIvf(codecstreams::ReadBytes(*path));
    return ivf.file ? std::move(ivf.file->frames) : std::vector<codecsim::IvfFrame>{};
}

// The firmware's work on one input: the index, then each frame's header through the engine.
void ParseInput(CceReader* reader, uint32_t length, bool vp9) {
    VpxSuperframeIndex index{};
    // The second member is the length rounded up to a multiple of 256, so 1000 bytes give 1024.
    // The loop below sets the sub-frame size and moves the sub-frame offset.
    VpxCceInput input{kFrameBase, (length + 255) & ~255u, kFrameBase, length, 0, 0, 0, vp9 ? 1u : 0u};
    // One entry more than the largest frame count leaves room for the zero that ends the loop.
    // Without a superframe index the whole input counts as a single frame.
    uint32_t sizes[VPX_SUPERFRAME_MAX_FRAMES + 1] = {length, 0};
    if (vp9) {
        const uint8_t* bytes = hal_fw_ptr_as<const uint8_t>(kFrameBase);
        if (vpxDec_ParseSuperframeIndex(bytes, length, length, &index) == VpxSuperframeStatus::Superframe) {
            // The copy takes the full size of the local array, so index.sizes must be at least
            // that long and hold a zero after its last frame.
            std::memcpy(sizes, index.sizes, sizeof sizes);
        }
    }
    for (uint32_t i = 0; sizes[i] != 0; ++i) {
        input.subFrameSize = sizes[i];
        // The set-up runs again for every sub-frame because size and offset differ: sizes 700 and
        // 20 are parsed at offsets 0 and 700. CceReader_Stop ends one parse before the next
        // set-up.
        vpxSwiSetupCce(reader, &input);
        uint32_t bits = 0;
        if (vp9) {
            Vp9FrameHeader header{};
            benchmark::DoNotOptimize(vpxDec_ReadVp9Header(reader, &header, &bits));
        } else {
            Vp8FrameTag tag{};
            benchmark::DoNotOptimize(vpxDec_ReadVp8Tag(reader, &tag, &bits));
        }
        CceReader_Stop(reader);
        input.subFrameOffset += sizes[i];
    }
}

// libavcodec on the same inputs: for VP9 the split filter first, then its parser on each frame.
uint32_t LibavcodecFrames(AVCodecID id, const std::vector<codecsim::IvfFrame>& frames) {
    const AVCodec* codec = avcodec_find_decoder(id);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(id);
    // Stays null for VP8, which sends each frame straight to the parser in the loop below.
    AVBSFContext* split = nullptr;
    if (id == AV_CODEC_ID_VP9) {
        (void)av_bsf_alloc(av_bsf_get_by_name("vp9_superframe_split"), &split);
        // The filter checks the codec id when it is initialised, so the id has to be set before
        // av_bsf_init.
        split->par_in->codec_id = id;
        (void)av_bsf_init(split);
    }
    AVPacket* packet = av_packet_alloc();
    uint32_t parsed = 0;
    for (const codecsim::IvfFrame& frame : frames) {
        if (split == nullptr) {
            parsed += codecstreams::ParserPictures(parser, context, frame.bytes);
            continue;
        }
        (void)av_new_packet(packet, static_cast<int>(frame.bytes.size()));
        std::memcpy(packet->data, frame.bytes.data(), frame.bytes.size());
        (void)av_bsf_send_packet(split, packet);
        // A successful send takes over the packet's data, which leaves the same packet free to
        // receive the split frames. The loop ends when the filter wants more input, and each frame
        // is unreferenced before the next is received.
        while (av_bsf_receive_packet(split, packet) == 0) {
            parsed += codecstreams::ParserPictures(
                parser, context, std::vector<uint8_t>(packet->data, packet->data + packet->size));
            av_packet_unref(packet);
        }
    }
    av_packet_free(&packet);
    // av_bsf_free accepts the null pointer left by the VP8 path.
    av_bsf_free(&split);
    av_parser_close(parser);
    avcodec_free_context(&context);
    return parsed;
}

void RunHeaderBench(benchmark::State& state, bool vp9, const std::vector<codecsim::IvfFrame>& frames) {
    if (frames.empty()) {
        state.SkipWithError("the vpxenc stream could not be made");
        return;
    }
    Clock::duration firmware{};
    Clock::duration libavcodec{};
    uint64_t inputs = 0;
    ccetest::ReaderRig rig;
    rig.machine.back_region(kFrameBase, kFrameArea, "frames");
    (void)rig.Run({}, [&](CceReader& reader) {
        for (auto _ : state) {
            for (const codecsim::IvfFrame& frame : frames) {
                rig.machine.preset(kFrameBase, frame.bytes);
                // The clock starts after the frame is loaded into the simulated memory, so that
                // copy is not counted.
                const Clock::time_point start = Clock::now();
                ParseInput(&reader, static_cast<uint32_t>(frame.bytes.size()), vp9);
                firmware += Clock::now() - start;
                ++inputs;
            }
            // One measurement spans the whole list, with the set-up and release of parser, context
            // and filter inside it.
            const Clock::time_point start = Clock::now();
            benchmark::DoNotOptimize(LibavcodecFrames(vp9 ? AV_CODEC_ID_VP9 : AV_CODEC_ID_VP8, frames));
            libavcodec += Clock::now() - start;
        }
    });
    // Both totals cover the same inputs, so one divisor serves both: 3 iterations over 20 frames
    // divide by 60. With no input the divisor is 1, which avoids a division by zero.
    const auto perFrame = [&](Clock::duration total) {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(total).count()) /
               static_cast<double>(inputs != 0 ? inputs : 1);
    };
    state.counters["firmware_ns_per_frame"] = perFrame(firmware);
    state.counters["libavcodec_ns_per_frame"] = perFrame(libavcodec);
    // Below 1 the firmware's parse took less time than libavcodec's.
    state.counters["ratio"] = perFrame(firmware) / perFrame(libavcodec);
    state.counters["frames"] = static_cast<double>(frames.size());
}

// Alternate reference frames are not shown, and the encoder packs them with a shown frame into a
// superframe, so this clip exercises the split on both sides.
void BM_Vp9HeaderParsingPerFrame(benchmark::State& state) {
    RunHeaderBench(
        state, true,
        Frames("bench-vp9-altref", {"vp9", 640, 360, 20, "--auto-alt-ref=1 --lag-in-frames=16", "yuv420p"}));
}
BENCHMARK(BM_Vp9HeaderParsingPerFrame)->Unit(benchmark::kMillisecond);

void BM_Vp8HeaderParsingPerFrame(benchmark::State& state) {
    RunHeaderBench(state, false, Frames("bench-vp8", {"vp8", 640, 360, 20, "--good", "yuv420p"}));
}
BENCHMARK(BM_Vp8HeaderParsingPerFrame)->Unit(benchmark::kMillisecond);

} // namespace

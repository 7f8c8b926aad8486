/*
 * Models the encoder's first two stages. The pre-processing unit reads the NV12 source, pads it to
 * the coded size and keeps it; the search unit takes that picture, reads any references, codes the
 * frame, writes back reconstruction and statistics, and passes the result to the stream processor,
 * directly or as a record in memory. Pre-processing therefore has to complete before the search
 * starts. In image pass mode both units hand the work to separate routines instead.
 */
#include "preproc_search_unit.h"

#include <algorithm>
#include <cstdio>

#include "core_register_block.h"
#include "encoder_job_record.h"
#include "h265_coding_registers.h"
#include "image_pass_job.h"
#include "stream_processor.h"

namespace codecsim {

namespace {

constexpr BufferPort kInputLuma{6, 6, 0, 1};
constexpr BufferPort kInputChroma{6, 7, 0, 1};
constexpr BufferPort kReconLuma{6, 0, 0, 0};
constexpr BufferPort kReconChroma{6, 1, 0, 0};
constexpr BufferPort kStatistics{2, 8, 0, 0};
constexpr BufferPort kIntermediateRecord{2, 11, 0, 0};

uint64_t Blocks(const CoreRegisterBlock& core) {
    const uint32_t size = core.word(0x3834);
    // Partial blocks count as whole ones: 1920x1080 gives 120 by 68, or 8160, and both units
    // multiply this by their time per block.
    return uint64_t{(Low16(size) + 15) / 16} * ((High16(size) + 15) / 16);
}

// A signed 4-bit field, doubled: the filter offsets of 0x2004.
int FilterOffset(uint32_t field) {
    const int v = static_cast<int>(field & 0xFu);
    // Field 13 stands for -3 and yields -6; the range is -16 to 14. The mask lets callers shift
    // without clearing higher bits.
    return 2 * (v >= 8 ? v - 16 : v);
}

} // namespace

// Reads rows packed without padding, the layout WriteNv12 leaves, with chroma as Cb, Cr byte
// pairs. Either failed read gives nullopt rather than half a picture.
std::optional<Picture420> ReadNv12(EncoderMemory& memory, const BufferPort& luma, const BufferPort& chroma,
                                   uint32_t width, uint32_t height) {
    Picture420 picture(width, height);
    if (!memory.read(luma, 0, picture.y.data(), width * height)) {
        return std::nullopt;
    }
    std::vector<uint8_t> uv(width * height / 2);
    if (!memory.read(chroma, 0, uv.data(), static_cast<uint32_t>(uv.size()))) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < uv.size() / 2; ++i) {
        picture.cb[i] = uv[2 * i];
        picture.cr[i] = uv[2 * i + 1];
    }
    return picture;
}

bool WriteNv12(EncoderMemory& memory, const Picture420& picture, const BufferPort& luma,
               const BufferPort& chroma) {
    std::vector<uint8_t> uv(picture.cb.size() * 2);
    for (std::size_t i = 0; i < picture.cb.size(); ++i) {
        uv[2 * i] = picture.cb[i];
        uv[2 * i + 1] = picture.cr[i];
    }
    return memory.write(luma, 0, picture.y.data(), static_cast<uint32_t>(picture.y.size())) &&
           memory.write(chroma, 0, uv.data(), static_cast<uint32_t>(uv.size()));
}

PreprocUnit::PreprocUnit(Machine& machine, CoreRegisterBlock& core)
    : EngineUnit(machine, core, "VENC-PP", START, {{0x2800, 0x28A0}, {0x28AC, 0x2900}}, 0),
      memory_(core, "VENC-PP") {}

std::optional<uint64_t> PreprocUnit::start_latency(const EngineRun&) {
    return Blocks(core()) * BLOCK_TIME_NS;
}

void PreprocUnit::complete_run(EngineRun& run) {
    // Dropped first, so that a failed read or an image pass can't leave an older picture for the
    // search unit to use.
    input_.reset();
    if (ImagePassMode(core())) {
        EncoderUnitJob job;
        job.start = run.start;
        job.lateCompletion = run.lateCompletion;
        RunImagePreprocessing(core(), memory_, job);
        if (job.kind == EncoderUnitJob::Kind::DownscalePass) {
            core().log_encoder_job(std::move(job));
        }
        core().raise_source(0x2038, 0x1u | error_bits());
        core().raise_source(0x28A0, 0x1u);
        return;
    }
    const uint32_t in = core().word(0x3830), coded = core().word(0x3834), strides = core().word(0x3860);
    const uint32_t w = Low16(in), h = High16(in);
    const uint32_t cw = Low16(coded), ch = High16(coded);
    // These limits keep the loops below in range: w - 1 and h - 1 can't wrap, and a row never
    // exceeds its buffer. Chroma comes in byte pairs, so a width of 5 needs a chroma stride of at
    // least 6.
    if (w == 0 || h == 0 || w > cw || h > ch || cw % 16 != 0 || ch % 16 != 0 || Low16(strides) < w ||
        High16(strides) < (w + 1) / 2 * 2) {
        char text[160];
        std::snprintf(text, sizeof text, "input %ux%u, coded %ux%u, strides %u/%u cannot be read", w, h, cw,
                      ch, Low16(strides), High16(strides));
        memory_.error(text);
    } else {
        Picture420 picture(cw, ch);
        std::vector<uint8_t> row(std::max(Low16(strides), High16(strides)));
        bool ok = true;
        for (uint32_t y = 0; y < ch && ok; ++y) {
            const uint32_t sy = std::min(y, h - 1);
            ok = memory_.read(kInputLuma, sy * Low16(strides), row.data(), w);
            for (uint32_t x = 0; x < cw && ok; ++x) {
                picture.luma(x, y) = row[std::min(x, w - 1)];
            }
        }
        // Rounded up, so an odd size keeps its last chroma sample; 1080 lines give 540 chroma
        // rows, and coded rows 540 to 543 repeat row 539.
        const uint32_t chromaW = (w + 1) / 2, chromaH = (h + 1) / 2;
        for (uint32_t y = 0; y < ch / 2 && ok; ++y) {
            const uint32_t sy = std::min(y, chromaH - 1);
            ok = memory_.read(kInputChroma, sy * High16(strides), row.data(), 2 * chromaW);
            for (uint32_t x = 0; x < cw / 2 && ok; ++x) {
                const uint32_t sx = std::min(x, chromaW - 1);
                picture.cb[y * (cw / 2) + x] = row[2 * sx];
                picture.cr[y * (cw / 2) + x] = row[2 * sx + 1];
            }
        }
        if (ok) {
            input_ = std::move(picture);
            visibleWidth_ = w;
            visibleHeight_ = h;
        }
    }
    // Raised after read errors too, so firmware waiting for the unit still sees the run end; the
    // search unit then reports the missing input.
    core().raise_source(0x2038, 0x1u | error_bits());
    core().raise_source(0x28A0, 0x1u);
}

// The ranges leave out 0x1568 and 0x2038, the status registers that completion raises.
SearchUnit::SearchUnit(Machine& machine, CoreRegisterBlock& core, PreprocUnit& preproc,
                       StreamProcessor& stream)
    : EngineUnit(machine, core, "VENC-SE", START,
                 {{0x1400, 0x1568}, {0x1574, 0x2034}, {0x2040, 0x2800}, {0x3800, 0x3A00}}, 0),
      preproc_(preproc), stream_(stream), memory_(core, "VENC-SE") {}

std::optional<uint64_t> SearchUnit::start_latency(const EngineRun&) {
    return Blocks(core()) * BLOCK_TIME_NS;
}

std::optional<Picture420> SearchUnit::read_reference(uint32_t sub, uint32_t width, uint32_t height) {
    return ReadNv12(memory_, BufferPort{6, 10, sub, 1}, BufferPort{6, 11, sub, 1}, width, height);
}

void SearchUnit::complete_run(EngineRun& run) {
    CoreRegisterBlock& c = core();
    // Each way out of this method calls finish once, so a run that fails still signals its end.
    auto finish = [&c, this] {
        if (!SliceDelivery(c)) {
            c.raise_source(0x1568, 0x1u); // with slice delivery the stream processor raises it a slice
        }
        c.raise_source(0x2038, 0x1u | error_bits());
    };
    EncoderUnitJob logged;
    logged.start = run.start;
    logged.lateCompletion = run.lateCompletion;
    if (ImagePassMode(c)) {
        RunImageSearch(c, memory_, logged);
        c.log_encoder_job(std::move(logged));
        finish();
        return;
    }
    const auto& input = preproc_.input();
    const uint32_t codec = c.word(0x3800) & 0xFu;
    if (!input) {
        memory_.error("search started without a pre-processed input picture");
        finish();
        return;
    }
    if (codec != 0 && codec != 9) {
        memory_.error("only H.264 and H.265 decisions are modelled");
        finish();
        return;
    }
    H264CodingSetup setup;
    const uint32_t kindBits = (c.word(0x0C00) >> 6) & 3u;
    setup.kind = (c.word(0x38D0) & 1u) == 0 ? SliceKind::I : kindBits == 2 ? SliceKind::B : SliceKind::P;
    setup.qp = static_cast<int>(c.word(0x1C24) & 0x3Fu);
    setup.cabac = (c.word(0x0E20) & (1u << 22)) != 0;
    setup.cabacInitIdc = static_cast<int>(c.word(0x0E24) >> 30);
    const uint32_t loopFilter = c.word(0x2000);
    // The values follow H.264's disable_deblocking_filter_idc: bit 8 clear gives 1, filter off;
    // bit 8 alone gives 2, no filtering across slice edges; both bits give 0, full filtering.
    setup.disableDeblocking = (loopFilter & (1u << 8)) == 0 ? 1 : (loopFilter & (1u << 4)) == 0 ? 2 : 0;
    // H.264 codes these offsets halved, hence the doubling; alpha is in bits 3-6 and beta in bits
    // 7-10.
    setup.alphaOffset = FilterOffset(c.word(0x2004) >> 3);
    setup.betaOffset = FilterOffset(c.word(0x2004) >> 7);
    std::optional<Picture420> ref0, ref1;
    if (setup.kind != SliceKind::I) {
        if (memory_.present(BufferPort{6, 14, 0, 1})) {
            ref0 = read_reference(0, input->width, input->height);
        }
        if (setup.kind == SliceKind::B && memory_.present(BufferPort{6, 15, 0, 1})) {
            ref1 = read_reference(1, input->width, input->height);
        }
        // P needs the first reference and B needs both; a window that is absent or can't be read
        // counts as missing.
        if (!ref0 || (setup.kind == SliceKind::B && !ref1)) {
            memory_.error("a predicted picture without its references");
            finish();
            return;
        }
    }
    auto job = std::make_shared<EncoderJob>();
    job->codec = codec;
    job->kind = setup.kind;
    job->qp = setup.qp;
    // Cleared before coding, so that the previous frame's reconstruction is not taken for this
    // one's.
    reconstruction_.reset();
    const uint32_t sliceBlocks = c.word(0x1414) >> 16;
    const Picture420* reference0 = ref0 ? &*ref0 : nullptr;
    const Picture420* reference1 = ref1 ? &*ref1 : nullptr;
    if (codec == 9) {
        if (!code_h265(run, *job, *input, sliceBlocks, reference0, reference1)) {
            finish();
            return;
        }
    } else {
        job->coder = std::make_unique<H264SliceCoder>(setup, *input, preproc_.visible_width(),
                                                      preproc_.visible_height(), reference0, reference1);
        H264SliceCoder& coder = *job->coder;
        job->sliceFirsts = coder.assign_slices(sliceBlocks);
        const Picture420& reconstruction = coder.finish();
        (void)WriteNv12(memory_, reconstruction, kReconLuma, kReconChroma);
        // A copy, because the coder belongs to the job, which is handed on or released, while the
        // log and this unit go on sharing the picture.
        reconstruction_ = std::make_shared<const Picture420>(reconstruction);
        // Each macroblock counts as four 8x8 blocks, and a PCM macroblock costs 384 bytes (256
        // luma, 128 chroma), or 3072 bits.
        write_statistics(coder.statistics(), coder.mb_count(), 4 * coder.mb_count(),
                         coder.statistics().pcmMbs * 384u * 8u);
    }
    // Logged before the hand-off, since take_job below receives the job by move.
    log_job(logged, *job, *input);
    if ((c.word(0x0C00) & 0x40000000u) == 0) {
        // Pipeline modes 0 and 1: the stream processor codes the frame in a job of its own, from the
        // intermediate record in the second output.
        const std::vector<uint8_t> record = WriteJobRecord(*job, *input);
        (void)memory_.write(kIntermediateRecord, 0, record.data(), static_cast<uint32_t>(record.size()));
    } else if (stream_.waiting()) {
        // With bit 30 of 0x0C00 set no record goes through memory: a stream processor already
        // waiting takes the job itself.
        stream_.take_job(std::move(job));
    }
    // Comes last so that the hand-off is done before firmware learns that the search has ended.
    finish();
}

void SearchUnit::log_job(EncoderUnitJob& logged, const EncoderJob& job, const Picture420& input) {
    CoreRegisterBlock& c = core();
    logged.kind = EncoderUnitJob::Kind::Search;
    logged.codec = job.codec;
    logged.slice = job.kind;
    logged.qp = job.qp;
    logged.sourceWidth = preproc_.visible_width();
    logged.sourceHeight = preproc_.visible_height();
    logged.codedWidth = input.width;
    logged.codedHeight = input.height;
    const auto base = [this](const BufferPort& port) {
        const auto window = memory_.window(port);
        return window ? window->base : 0u;
    };
    logged.input = base(kInputLuma);
    if (job.kind != SliceKind::I) {
        logged.references[0] = base(BufferPort{6, 14, 0, 1});
    }
    if (job.kind == SliceKind::B) {
        logged.references[1] = base(BufferPort{6, 15, 0, 1});
    }
    logged.reconstruction = base(kReconLuma);
    logged.picture = reconstruction_;
    logged.slices = static_cast<uint32_t>(job.sliceFirsts.size());
    c.log_encoder_job(std::move(logged));
}

// Reports one frame twice: as a table in the statistics buffer, if its window is present, and as
// registers, which are written either way.
void SearchUnit::write_statistics(const FrameStatistics& s, uint32_t blocks, uint32_t blocks8x8,
                                  uint32_t textureBits) {
    CoreRegisterBlock& c = core();
    std::vector<uint32_t> words(s.histogram.begin(), s.histogram.end());
    words.push_back(s.coefficients);
    words.push_back(s.levelSum);
    words.push_back(s.nonZero);
    std::vector<uint8_t> bytes(words.size() * 4);
    for (std::size_t i = 0; i < words.size(); ++i) {
        for (int b = 0; b < 4; ++b) {
            bytes[4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
        }
    }
    // The per-row map: one 16-bit entry per macroblock row (the row count rounded up to 8).
    const std::size_t rows = (s.pcmPerRow.size() + 7) / 8 * 8;
    for (std::size_t r = 0; r < rows; ++r) {
        // Entries past the real rows are zero: 68 macroblock rows become 72 entries, or 144 bytes,
        // with the last four entries zero.
        const uint16_t v = r < s.pcmPerRow.size() ? s.pcmPerRow[r] : 0;
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
    if (memory_.present(kStatistics)) {
        (void)memory_.write(kStatistics, 0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    // Clears all 25 registers first, so those not set below don't show the previous frame's
    // values.
    for (uint32_t offset = 0x1500; offset <= 0x1560; offset += 4) {
        c.set_word(offset, 0);
    }
    c.set_word(0x1500, s.pcmMbs);
    c.set_word(0x1504, s.skipMbs);
    c.set_word(0x1548, s.skipMbs); // inter blocks: every skipped one
    c.set_word(0x154C, s.skipMbs);
    c.set_word(0x1550, 0);
    c.set_word(0x1554, textureBits);
    c.set_word(0x1558, blocks8x8);
    c.set_word(0x155C, static_cast<uint32_t>(s.qpSum));
    c.set_word(0x1560, blocks);
    // The total can exceed 32 bits, so it is split, low word at 0x1C64.
    c.set_word(0x1C64, static_cast<uint32_t>(s.sse));
    c.set_word(0x1C68, static_cast<uint32_t>(s.sse >> 32));
}

} // namespace codecsim

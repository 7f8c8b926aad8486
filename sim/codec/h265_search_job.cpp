// The search unit's H.265 frames: the coding set-up from the registers, the decisions and reconstruction
// of the H.265 slice-data coder, its reconstruction and statistics.
#include <cstdio>
#include <vector>

#include "core_register_block.h"
#include "h265_coding_registers.h"
#include "preproc_search_unit.h"

namespace codecsim {

// Derives one tile width and height from the listed origins and accepts the grid only if every
// origin fits that even spacing. On failure it reports an error, returns false and leaves setup as
// it was.
bool SearchUnit::ReadTileGrid(const EngineRun& run, uint32_t ctbsWide, uint32_t ctbsHigh,
                              H265CodingSetup& setup) {
    // The grid word 0x1428 (bit 0 on, rows in bits 1-14, columns in bits 15-30) and after it the origin
    // of every tile in pixels, row by row: 0x1420 = column x tile width, 0x1424 = row x tile height.
    std::size_t at = run.registers.size();
    // The search runs to the end, so the last grid word of the run counts; origins written before
    // it are ignored below.
    for (std::size_t i = 0; i < run.registers.size(); ++i) {
        if (run.registers[i].first == 0x1428) {
            at = i;
        }
    }
    char text[160];
    if (at == run.registers.size() || (run.registers[at].second & 1u) == 0) {
        memory_.error("tiles (0x0E20 bit 0) without a tile grid (0x1428)");
        return false;
    }
    const uint32_t grid = run.registers[at].second;
    const uint32_t rows = (grid >> 1) & 0x3FFFu, columns = (grid >> 15) & 0xFFFFu;
    std::vector<uint32_t> xs, ys;
    for (std::size_t i = at + 1; i < run.registers.size(); ++i) {
        if (run.registers[i].first == 0x1420) {
            xs.push_back(run.registers[i].second);
        } else if (run.registers[i].first == 0x1424) {
            ys.push_back(run.registers[i].second);
        }
    }
    // The second origin gives the column width, and the first origin of the second row gives the
    // row height. With 3 columns and 2 rows these are xs[1] and ys[3]. A single column or row
    // leaves 0.
    const uint32_t width = columns > 1 && xs.size() > 1 ? xs[1] : 0;
    const uint32_t height = rows > 1 && ys.size() > columns ? ys[columns] : 0;
    // The counts are tested first, so that columns - 1 and rows - 1 cannot wrap. The last column
    // and row must begin inside the picture.
    bool sound = columns >= 1 && rows >= 1 && xs.size() == std::size_t{columns} * rows &&
                 ys.size() == xs.size() && width % H265SliceCoder::CTB == 0 &&
                 height % H265SliceCoder::CTB == 0 &&
                 (columns - 1) * width < ctbsWide * H265SliceCoder::CTB &&
                 (rows - 1) * height < ctbsHigh * H265SliceCoder::CTB;
    // Origin 4 of a grid with 3 columns must be column 1, row 1.
    for (std::size_t i = 0; sound && i < xs.size(); ++i) {
        sound = xs[i] == (i % columns) * width && ys[i] == (i / columns) * height;
    }
    if (!sound) {
        std::snprintf(text, sizeof text, "a tile grid of %u x %u (0x1428 0x%08x) whose origins are not one",
                      columns, rows, grid);
        memory_.error(text);
        return false;
    }
    setup.tileColumns = columns;
    setup.tileRows = rows;
    setup.tileWidth = width / H265SliceCoder::CTB;
    setup.tileHeight = height / H265SliceCoder::CTB;
    return true;
}

// Checks the set-up, then codes the whole frame: constructing the coder chooses the block modes,
// assign_slices reconstructs, and finish filters and measures. Any check that fails reports an
// error and returns false before a coder exists.
bool SearchUnit::code_h265(const EngineRun& run, EncoderJob& job, const Picture420& input,
                           uint32_t sliceBlocks, const Picture420* ref0, const Picture420* ref1) {
    CoreRegisterBlock& c = core();
    H265CodingSetup setup = ReadH265Setup(c, job.kind);
    char text[160];
    if ((c.word(0x3800) & (1u << 14)) == 0 || input.width % H265SliceCoder::CTB != 0 ||
        input.height % H265SliceCoder::CTB != 0) {
        std::snprintf(text, sizeof text,
                      "an H.265 frame of %ux%u is not coded in 32 x 32 blocks (0x3800 0x%08x)", input.width,
                      input.height, c.word(0x3800));
        memory_.error(text);
        return false;
    }
    // The depths matter only with PCM on. The coder shifts samples by 8 minus the depth, so a
    // depth above 8 would make the shift negative.
    if (setup.pcm && (setup.pcmBitsLuma < 1 || setup.pcmBitsLuma > 8 || setup.pcmBitsChroma < 1 ||
                      setup.pcmBitsChroma > 8)) {
        std::snprintf(text, sizeof text, "PCM sample bit depths %d/%d are outside 1..8", setup.pcmBitsLuma,
                      setup.pcmBitsChroma);
        memory_.error(text);
        return false;
    }
    // The grid must be in setup before the coder is built, because its constructor lays out the
    // tile scan from it.
    if ((c.word(0x0E20) & 1u) != 0 &&
        !ReadTileGrid(run, input.width / H265SliceCoder::CTB, input.height / H265SliceCoder::CTB, setup)) {
        return false;
    }
    job.hevc = std::make_unique<H265SliceCoder>(setup, input, preproc_.visible_width(),
                                                preproc_.visible_height(), ref0, ref1);
    // The job owns the coder, so its modes and slice layout remain available after this call.
    H265SliceCoder& coder = *job.hevc;
    job.sliceFirsts = coder.assign_slices(sliceBlocks);
    // Must follow assign_slices, which fills the picture that finish deblocks and the slice map it
    // consults.
    const Picture420& reconstruction = coder.finish();
    (void)WriteNv12(memory_, reconstruction, BufferPort{6, 0, 0, 0}, BufferPort{6, 1, 0, 0});
    // A copy of its own, so this picture does not depend on how long the job's coder lives.
    reconstruction_ = std::make_shared<const Picture420>(reconstruction);
    const FrameStatistics& s = coder.statistics();
    uint32_t pcm = 0;
    for (uint32_t ctb = 0; ctb < coder.ctb_count(); ++ctb) {
        pcm += coder.mode(ctb) == H265SliceCoder::Mode::Pcm ? 1u : 0u;
    }
    // A PCM block has 32 x 32 = 1024 luma and 2 x 16 x 16 = 512 chroma samples; at 8 bits each
    // that makes 12,288 bits.
    const uint32_t pcmBits =
        1024u * static_cast<uint32_t>(setup.pcmBitsLuma) + 512u * static_cast<uint32_t>(setup.pcmBitsChroma);
    write_statistics(s, coder.ctb_count(), 16 * coder.ctb_count(), pcm * pcmBits);
    return true;
}

} // namespace codecsim

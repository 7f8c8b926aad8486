// The search unit's H.265 frames: the coding set-up from the registers, the decisions and reconstruction
// of the H.265 slice-data coder, its reconstruction and statistics.
#include <cstdio>

#include "core_register_block.h"
#include "h265_coding_registers.h"
#include "preproc_search_unit.h"

namespace codecsim {

bool SearchUnit::code_h265(EncoderJob& job, const Picture420& input, uint32_t sliceBlocks,
                           const Picture420* ref0, const Picture420* ref1) {
    CoreRegisterBlock& c = core();
    const H265CodingSetup setup = ReadH265Setup(c, job.kind);
    char text[160];
    if ((c.word(0x3800) & (1u << 14)) == 0 || input.width % H265SliceCoder::CTB != 0 ||
        input.height % H265SliceCoder::CTB != 0) {
        std::snprintf(text, sizeof text,
                      "an H.265 frame of %ux%u is not coded in 32 x 32 blocks (0x3800 0x%08x)", input.width,
                      input.height, c.word(0x3800));
        memory_.error(text);
        return false;
    }
    if (setup.pcm && (setup.pcmBitsLuma < 1 || setup.pcmBitsLuma > 8 || setup.pcmBitsChroma < 1 ||
                      setup.pcmBitsChroma > 8)) {
        std::snprintf(text, sizeof text, "PCM sample bit depths %d/%d are outside 1..8", setup.pcmBitsLuma,
                      setup.pcmBitsChroma);
        memory_.error(text);
        return false;
    }
    if ((c.word(0x0E20) & 1u) != 0) {
        memory_.error("H.265 tiles are not modelled");
        return false;
    }
    job.hevc = std::make_unique<H265SliceCoder>(setup, input, preproc_.visible_width(),
                                                preproc_.visible_height(), ref0, ref1);
    H265SliceCoder& coder = *job.hevc;
    job.sliceFirsts = coder.assign_slices(sliceBlocks);
    const Picture420& reconstruction = coder.finish();
    (void)WriteNv12(memory_, reconstruction, BufferPort{6, 0, 0, 0}, BufferPort{6, 1, 0, 0});
    reconstruction_ = std::make_shared<const Picture420>(reconstruction);
    const FrameStatistics& s = coder.statistics();
    uint32_t pcm = 0;
    for (uint32_t ctb = 0; ctb < coder.ctb_count(); ++ctb) {
        pcm += coder.mode(ctb) == H265SliceCoder::Mode::Pcm ? 1u : 0u;
    }
    const uint32_t pcmBits =
        1024u * static_cast<uint32_t>(setup.pcmBitsLuma) + 512u * static_cast<uint32_t>(setup.pcmBitsChroma);
    write_statistics(s, coder.ctb_count(), 16 * coder.ctb_count(), pcm * pcmBits);
    return true;
}

} // namespace codecsim

// The decoder DMA configuration of an H.26x picture and the on-chip placement of its line buffers.
#include "h26x_dec_dma.h"

#include <cstring>

#include "quarn_fatal.h"

namespace {

// Fills the DMA configuration of a picture from session settings and pipeline addresses, then
// places line buffers in on-chip memory. A running offset joins the two parts: DMAConfigDec
// returns where its own partition ends, and Place advances it with each group that fits. A group
// that does not fit keeps zero words and clear bits in onChipPlaced.
constexpr const char* kSource = "video_decoder_utils";
constexpr uint32_t kMainGroup = 4;
// A width of exactly 4096 still gets on-chip line buffers.
constexpr uint32_t kH265OnChipWidth = 4096;
constexpr uint32_t kOnChipMode = 2;

// Places line buffers first..first + count - 1 at *offset when they fit beside the reserve.
bool Place(VDecDmaConfig* config, const uint32_t* units, uint32_t first, uint32_t count, uint32_t reserve,
           uint32_t* offset) {
    // Summed in 64 bits so that large unit counts cannot wrap and seem to fit.
    uint64_t total = 0;
    for (uint32_t i = first; i < first + count; ++i) {
        total += units[i];
    }
    // The total must stay below the limit: with a limit of 100, reserve 10 and offset 50, 39 units
    // fit and 40 do not. Failing here leaves the config and offset untouched.
    if (total + reserve + *offset >= VDEC_ONCHIP_LIMIT) {
        return false;
    }
    for (uint32_t i = first; i < first + count; ++i) {
        // Offset in the low half, length in the high half: offset 0x120 with 0x40 units gives
        // 0x00400120, and the next buffer starts at 0x160.
        const uint32_t word = *offset | units[i] << 16;
        config->onChip[0][i] = word;
        config->onChip[1][i] = word;
        config->onChipPlaced |= 1u << i;
        *offset += units[i];
    }
    return true;
}

} // namespace

void vDec_ConfigDecDma(const H26xDecSession* session, const H26xDecPipeline* pipeline, uint32_t codec,
                       uint32_t twoStage, VDecDmaConfig* config) {
    if (pipeline == nullptr) {
        return;
    }
    std::memset(config, 0, sizeof *config);
    for (uint32_t core = 0; core < 2; ++core) {
        for (uint32_t i = 0; i < H26X_CORE_REGIONS; ++i) {
            config->clients[core][i] = {pipeline->coreRegions[core][i], session->coreRegionSize[i]};
        }
    }
    for (uint32_t i = 0; i < 2 * H26X_SHARED_REGION_SIZES; ++i) {
        // Regions come in pairs of one size: 0 and 1 use size 0, 6 and 7 use size 3.
        config->shared[i] = {pipeline->sharedRegions[i], session->sharedRegionSize[i / 2]};
    }
    config->inputWidth = session->frameWidth;
    config->inputHeight = session->frameHeight;
    config->output2Width = session->output2Width;
    config->output2Height = session->output2Height;
    config->outputValues[0] = session->output2DisplayWidth;
    config->outputValues[1] = session->output2DisplayHeight;
    config->codec = codec;
    config->vppMode = codec == 2 ? 0 : 9;
    config->twoStage = twoStage;
    config->postProcessing = twoStage != 0 && session->secondOutputEnabled != 0 ? 1 : 0;
    config->sessionFlags[0] = session->secure;
    config->sessionFlags[1] = session->secondOutputEnabled;
    config->sessionFlags[2] = session->colorFormat[0].compressed;
    config->sessionFlags[3] = session->thumbnail;

    // The DMA layer's partition of the internal memory comes first.
    QuarnDmaStreamConfig& stream = config->stream;
    QuarnKprs_SetDefaults(&stream);
    stream.lineWidth = session->frameWidth;
    stream.pictureHeight = session->frameHeight;
    stream.sizeValues[0] = 4;
    stream.sizeValues[1] = 4;
    stream.lcuSizeCode = (codec & VDEC_CODEC_H265) != 0 ? 6 : 4;
    stream.tenBit = session->colorFormat[0].bitDepthClass != 0 ? 1 : 0;
    stream.kprs.compressionEnable = session->colorFormat[0].compressed != 0 ? 1 : 0;
    stream.secondaryOutput = session->secondOutputEnabled != 0 ? 1 : 0;
    uint32_t offset = DMAConfigDec(&stream, &config->image);

    if ((codec & VDEC_CODEC_H265) != 0 && session->frameWidth > kH265OnChipWidth) {
        config->onChipUnits = offset;
        return; // such lines do not fit the on-chip memory
    }
    uint32_t units[VDEC_LINE_CLIENTS];
    for (uint32_t i = 0; i < VDEC_LINE_CLIENTS; ++i) {
        units[i] = VDecOnChipUnits(session->coreRegionSize[i]);
    }
    const uint32_t reserve = twoStage != 0 ? 0 : VDEC_ONCHIP_ONE_STAGE_RESERVE;
    (void)Place(config, units, 0, kMainGroup, reserve, &offset);
    // The first four were placed together or not at all; these go singly, so one that is too large
    // does not keep a later, smaller one out.
    for (uint32_t i = kMainGroup; i < VDEC_LINE_CLIENTS; ++i) {
        (void)Place(config, units, i, 1, reserve, &offset);
    }
    config->onChipEnabled = 1;
    config->onChipMode = (codec & VDEC_CODEC_H265) != 0 ? 0 : kOnChipMode;
    config->onChipUnits = offset;
    QUARN_ASSERT(offset < VDEC_ONCHIP_LIMIT, kSource);
}

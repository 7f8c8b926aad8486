// Decoder DMA configuration: compression defaults, internal-memory partition and per-picture DMA
// programming of a core.
#include "quarn_dma_config.h"

#include "hal_memory.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_hwver.h"
#include "quarn_sys.h"
#include "quarn_sysprop.h"

namespace {

// Each flag bit enables the override value of the same index: bit 1 goes with value[1], bit 2 with
// value[2].
constexpr uint32_t kKprsOverrideWideAccess = 1u << 1;
constexpr uint32_t kKprsOverrideHighestBank = 1u << 2;

// The sizes a and b lead to partition sizes P0 and P1, c and d to P2 and P3.
struct BaseSizes {
    int32_t a, b, c, d;
};

uint32_t CoreRegister(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

void Write(uint32_t core, uint32_t offset, uint32_t value) {
    hal_reg_write(CoreRegister(core, offset), value);
}

// The offset is masked so that it cannot spill into the size: Entry(108, 60) gives 0x003C006C.
uint32_t Entry(uint32_t offset, uint32_t size) {
    return (offset & 0xFFFFu) | (size << 16);
}

// The channel programming primitive: one window of the pixel-engine group, under the core's hardware lock
// with interrupts masked.
void ProgramChannel(uint32_t core, uint32_t id, uint32_t base, uint32_t size) {
    // Id and value travel in separate registers, so the lock and the interrupt mask keep another
    // writer from putting its own id between them.
    QuarnCoreCtrl_LockHw(core);
    QuarnSys_IntLock();
    Write(core, 0x3A54, id);
    Write(core, 0x3A50, base);
    Write(core, 0x3AD4, id);
    // The size loses its low 8 bits, so 0x1234 is written as 0x1200; the base goes out unchanged.
    Write(core, 0x3AD0, size & ~0xFFu);
    (void)QuarnSys_IntFree();
    QuarnCoreCtrl_UnlockHw(core);
}

// A channel on both ports: the id and id + 0x1000, from address words i and i + 1 of the core's block.
void ProgramBothPorts(uint32_t core, const uint32_t* block, uint32_t id, uint32_t word) {
    ProgramChannel(core, id, block[word], block[word + 1]);
    ProgramChannel(core, id + 0x1000, block[word], block[word + 1]);
}

// A group can be reached in two ways: through its option and address registers, or as a channel
// whose base and size are at channelWord and the word after it.
struct OutputGroup {
    uint32_t optionRegister;
    uint32_t addressRegister;
    uint32_t addressWord;
    uint32_t channel;
    uint32_t channelWord;
};
// The second group's address word goes to the register after the first group's.
constexpr OutputGroup kOutputGroups[2] = {{0x3928, 0x39B4, 18, 2, 32}, {0x392C, 0x39B8, 22, 3, 34}};

void ProgramReferenceChannels(uint32_t core, const uint32_t* block) {
    ProgramBothPorts(core, block, 4, 24);
    ProgramBothPorts(core, block, 0x24, 26);
    ProgramBothPorts(core, block, 0x34, 28);
    ProgramBothPorts(core, block, 0x44, 30);
}

} // namespace

// The caller must set compressionEnable first, as it decides the defaults. With compression off,
// highestBankBit keeps its earlier value unless an override replaces it; formatFlag2 is not
// touched in either case.
void QuarnKprs_SetDefaults(QuarnDmaStreamConfig* config) {
    QuarnKprsSettings& kprs = config->kprs;
    static constexpr uint8_t kFixed[9] = {2, 1, 0, 1, 0, 0, 0, 1, 0};
    for (uint8_t& flag : kprs.flags) {
        flag = 0;
    }
    for (uint32_t i = 0; i < 9; ++i) {
        kprs.fixed[i] = kFixed[i];
    }
    kprs.wideAccess = 0;
    kprs.bankSwizzle = 0;
    if (kprs.compressionEnable == 0) {
        kprs.lossless = 0;
        kprs.formatFlag1 = 0;
    } else {
        kprs.lossless = 1;
        kprs.formatFlag1 = 1;
        kprs.highestBankBit = (QuarnHwIsStep266() || QuarnHwIsStep522() || QuarnHwIsStep1034()) ? 14 : 15;
    }
    const QuarnMemBankConfig* override = QuarnSysProp_GetMemBankConfig();
    if (override == nullptr) {
        return;
    }
    if ((override->flags & kKprsOverrideHighestBank) != 0) {
        kprs.highestBankBit = static_cast<uint8_t>(override->value[2]);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "KPRS Override: Highest Bank Bit overridden to %u.\n",
                         static_cast<unsigned>(kprs.highestBankBit));
    }
    // Bank swizzling is switched on even when the override value for wide access is 0.
    if ((override->flags & kKprsOverrideWideAccess) != 0) {
        kprs.wideAccess = static_cast<uint8_t>(override->value[1]);
        kprs.bankSwizzle = 1;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "KPRS Override: MAL size set to %u-bit. bnk_swiz_lvl1_en %u\n",
                         kprs.wideAccess != 0 ? 64u : 32u, 1u);
    }
}

// Fills the partition in the config and most of the image, and sets channelOptions to 0, so the
// decoder must enter its own options after this call. Address blocks, group enables, dmaMode and
// splitValue are left as they were.
uint32_t DMAConfigDec(QuarnDmaStreamConfig* config, QuarnDmaRegisterImage* image) {
    // 1. Line length.
    uint32_t lineLength = config->lineWidth;
    if (config->packed10Bit != 0) {
        // Every started group of 192 takes 256 in the line: a width of 1920 gives 2560, and 1921
        // already gives 2816. This case wins when tenBit is set as well.
        lineLength = (config->lineWidth + 191) / 192 * 256;
    } else if (config->tenBit != 0) {
        lineLength = config->lineWidth * 2;
    }
    lineLength &= 0xFFFFu;

    // 2. Base sizes by LCU size.
    BaseSizes base = {};
    switch (config->lcuSizeCode) {
    case 4:
        base = {24, 16, 40, 32};
        break;
    case 5:
        base = {40, 24, 56, 40};
        break;
    case 6:
        base = {72, 40, 88, 56};
        break;
    default:
        // The base sizes stay zero here, so P0 to P3 all come out as 0 and only the fixed-size
        // buffers take up memory.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error on LCU size: %d\n", "DMAConfigDec", __LINE__,
                         static_cast<int>(config->lcuSizeCode));
        break;
    }

    // 3, 4. Partition sizes.
    int32_t p0 = base.a / 4 * 6;
    int32_t p1 = base.b / 4 * 6;
    int32_t c = base.c;
    int32_t d = base.d;
    // Size code 6 gives c = 4 * 88 - 48 = 304 and d = 176, hence P2 = 380 and P3 = 220. With
    // secondPass and thirdBuffer set they are 80 and 48, hence 100 and 60.
    if (config->secondPass == 0) {
        c = 4 * c - 48;
        d = 4 * d - 48;
    } else if (config->thirdBuffer != 0) {
        c -= 8;
        d -= 8;
    }
    // Zero base sizes would reach -48 above; a negative size would turn into a huge unsigned one
    // in the entries.
    c = c < 0 ? 0 : c;
    d = d < 0 ? 0 : d;
    int32_t p2 = c / 4 * 5;
    int32_t p3 = d / 4 * 5;
    // P0 and P1 grow by half for 10-bit content, 108 becoming 162, but P2 and P3 do so only with
    // the third buffer.
    if (config->tenBit != 0) {
        p0 = p0 * 3 / 2;
        p1 = p1 * 3 / 2;
        if (config->thirdBuffer != 0) {
            p2 = p2 * 3 / 2;
            p3 = p3 * 3 / 2;
        }
    }
    const auto P0 = static_cast<uint32_t>(p0);
    const auto P1 = static_cast<uint32_t>(p1);
    const auto P2 = static_cast<uint32_t>(p2);
    const auto P3 = static_cast<uint32_t>(p3);

    // 5, 6. Entries.
    uint32_t* entries = config->partition;
    for (uint32_t i = 0; i < QUARN_DMA_PARTITION_ENTRIES; ++i) {
        entries[i] = 0;
    }
    config->outputLines[0] = config->outputLines[1] = 0;
    // Entries 0 and 4 name the same region, as do 1 and 5, so the pair is counted once in the end
    // offset.
    entries[0] = entries[4] = Entry(0, P0);
    entries[1] = entries[5] = Entry(P0, P1);
    uint32_t end = P0 + P1;
    if (config->secondaryOutput != 0 || config->secondSecondary != 0) {
        entries[2] = Entry(P0 + P1, P2);
        entries[3] = Entry(P0 + P1 + P2, P3);
        end = P0 + P1 + P2 + P3;
    }
    // Only this layout gets a second P0 and P1 region of its own. The running end must advance
    // after each buffer, since it is both the next offset and the returned total.
    if (config->secondaryOutput != 0) {
        entries[6] = Entry(end, P0);
        entries[7] = Entry(end + P0, P1);
        end += P0 + P1;
        constexpr uint32_t kSizes[4] = {64, 64, 256, 128};
        for (uint32_t i = 0; i < 4; ++i) {
            entries[8 + i] = Entry(end, kSizes[i]);
            end += kSizes[i];
        }
        config->outputLines[0] = Entry(end, 256);
        config->outputLines[1] = Entry(end + 256, 128);
        end += 256 + 128;
    } else {
        // Entries 10 and 11 have sizes 256 and 128 in both layouts; here 8 and 9 stay zero.
        entries[10] = Entry(end, 256);
        entries[11] = Entry(end + 256, 128);
        end += 256 + 128;
    }
    // Size code 6 with secondary output and neither secondPass nor thirdBuffer needs 1832 units
    // for 8-bit content, which fits in 1872, but 2000 for 10-bit.
    if (end > QUARN_DMA_INTERNAL_UNITS) {
        // The inputs come from the host's and the stream's sizes: a session that asks for more internal
        // memory than the core has is refused by its caller, the firmware goes on.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): internal memory %u above %u units\n", "DMAConfigDec",
                         __LINE__, static_cast<unsigned>(end),
                         static_cast<unsigned>(QUARN_DMA_INTERNAL_UNITS));
    }

    // 7. Register image.
    for (uint32_t word = 0; word < 32; ++word) {
        // Each byte holds its own index: word 0 is 0x03020100 and word 31 is 0x7F7E7D7C.
        const uint32_t first = word * 4;
        image->byteIndex[word] = first | (first + 1) << 8 | (first + 2) << 16 | (first + 3) << 24;
    }
    // Codes 4, 5 and 6 become 0, 1 and 2; the test keeps a smaller code from wrapping around in
    // the subtraction.
    const uint32_t lcuBits = config->lcuSizeCode >= 4 ? (config->lcuSizeCode - 4u) & 3u : 0u;
    image->control =
        (config->formatCode & 0xFu) | lcuBits << 14 | (config->secondaryOutput != 0 ? 1u << 20 : 0u);
    const QuarnKprsSettings& kprs = config->kprs;
    image->compression = (kprs.lossless & 1u) | (kprs.formatFlag1 & 1u) << 1 |
                         (kprs.highestBankBit & 0x1Fu) << 2 | (kprs.bankSwizzle & 1u) << 7 | 1u << 9 |
                         (kprs.wideAccess != 0 ? 1u << 10 : 0u);
    // The flags are cut to their lowest bit here but compared with zero elsewhere, so they must be
    // 0 or 1 for the two readings to agree.
    image->config[0] = (config->tenBit & 1u) | (config->packed10Bit & 1u) << 1 |
                       (config->secondaryOutput & 1u) << 2 | (config->secondPass & 1u) << 3 |
                       (config->thirdBuffer & 1u) << 4 | (config->extraFlags[0] & 1u) << 5 |
                       (config->extraFlags[1] & 1u) << 6;
    image->config[1] = config->sizeValues[0];
    image->config[2] = config->sizeValues[1];
    image->config[3] = config->pictureHeight;
    image->constant10201 = 0x10201;
    image->channelOptions = 0;
    image->lumaLine = lineLength | (config->pictureHeight & 0xFFFFu) << 16;
    image->chromaLine = lineLength | ((config->pictureHeight / 2) & 0xFFFFu) << 16;
    image->constant1100 = 0x1100;
    image->burstCount = config->tenBit != 0 ? 3 : 4;
    image->accessPattern = config->secondPass == 0 ? 0x10001 : (config->thirdBuffer != 0 ? 0x30003 : 0x40004);
    return end;
}

// Besides writing registers this changes the image: bit 12 of config[0] on each call, and address
// words 36 and 38 when firstPicture is set.
void DMAConfigDecPic(uint32_t core, QuarnDmaRegisterImage* image, uint32_t firstPicture,
                     uint32_t secondField) {
    // The core number also indexes addressBlock, so it is checked before the block is taken.
    if (core >= QUARN_NUM_CORES) {
        return;
    }
    uint32_t* block = image->addressBlock[core];
    // 1.
    Write(core, 0x3920, firstPicture);
    Write(core, 0x3B04, 3);
    Write(core, 0x3B0C, 0x81);
    Write(core, 0x3B0C, 0);
    Write(core, 0x3A14, image->compression);
    Write(core, 0x3BD4, 15);
    Write(core, 0x38D0, 0x1100 | (firstPicture & 1u) << 16);
    Write(core, 0x38E8, image->burstCount);
    Write(core, 0x38EC, image->accessPattern);
    // 2.
    image->config[0] = (image->config[0] & ~(1u << 12)) | (secondField != 0 ? 1u << 12 : 0u);
    Write(core, 0x3800, image->control);
    Write(core, 0x381C, image->config[0]);
    Write(core, 0x3818, image->config[1]);
    Write(core, 0x3838, image->config[2]);
    Write(core, 0x3868, image->config[3]);
    Write(core, 0x383C, secondField != 0 ? image->chromaLine : image->lumaLine);
    Write(core, 0x3900, 0x10201);

    // 4. Output channel groups.
    const uint32_t modeBit = (image->dmaMode & 1u) << 2;
    // Options of 0x24 yield 0, 1 and 2 for groups 0, 1 and 2.
    auto options = [&](uint32_t group) { return (image->channelOptions >> (2 * group)) & 3u; };
    auto partly = [&](uint32_t group) { return image->dmaMode == 1 && options(group) == 0; };
    if (image->primaryEnable != 0) {
        const OutputGroup* groups = kOutputGroups;
        const uint32_t enables[2] = {image->firstEnable, image->secondEnable};
        for (uint32_t g = 0; g < 2; ++g) {
            if (enables[g] != 0) {
                Write(core, groups[g].optionRegister, options(g) | modeBit);
                Write(core, groups[g].addressRegister, block[groups[g].addressWord]);
            }
            // A disabled group still gets its channel programmed. An enabled one gets it in
            // addition to its registers only when dmaMode is 1 and its options are 0.
            if (enables[g] == 0 || partly(g)) {
                ProgramBothPorts(core, block, groups[g].channel, groups[g].channelWord);
            }
        }
        // The reference channels are skipped only when the third group is enabled and not partly
        // programmed.
        bool references = true;
        if (image->thirdEnable != 0) {
            Write(core, 0x3930, options(2) | modeBit);
            Write(core, 0x39C0, block[0]);
            Write(core, 0x39C4, block[4]);
            Write(core, 0x39C8, block[6]);
            Write(core, 0x39CC, block[16]);
            references = partly(2);
        }
        if (references) {
            ProgramReferenceChannels(core, block);
        }
    } else {
        Write(core, 0x3928, 0);
        Write(core, 0x392C, 0);
        Write(core, 0x3930, 0);
        ProgramReferenceChannels(core, block);
        // Without the primary enable, the single enables are ignored and both groups are
        // programmed as channels.
        for (const OutputGroup& group : kOutputGroups) {
            ProgramBothPorts(core, block, group.channel, group.channelWord);
        }
    }

    // 5. Common channels.
    constexpr uint32_t kCommon[][2] = {{0x14, 2},  {0x12, 20}, {5, 8},     {0x15, 10}, {0x25, 12},
                                       {0x35, 14}, {0x45, 40}, {0x55, 42}, {0x65, 44}, {0x75, 46}};
    // The pair {0x14, 2} sends block words 2 and 3 to ids 0x14 and 0x1014. The highest pair, at
    // word 46, ends on the last of the 48 words.
    for (const auto& channel : kCommon) {
        ProgramBothPorts(core, block, channel[0], channel[1]);
    }

    // 6.
    Write(core, 0x3934, 0);
    if (firstPicture != 0) {
        const uint32_t s = image->splitValue & 0xFFFFu;
        // The split must not exceed 1872, or the unsigned subtraction wraps. A split of 672 leaves
        // 1200: a quarter, 300, starts at 672, and the remaining 900 start at 972.
        const uint32_t quarter = (QUARN_DMA_INTERNAL_UNITS - s) / 4;
        const uint32_t t = s + quarter;
        block[36] = s | quarter << 16;
        block[38] = (t & 0xFFFFu) | (QUARN_DMA_INTERNAL_UNITS - t) << 16;
        Write(core, 0x39E0, block[36]);
        Write(core, 0x39E4, block[38]);
    }
}

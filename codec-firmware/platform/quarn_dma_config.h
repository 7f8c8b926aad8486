// Decoder DMA configuration of a session: the compression (KPRS) settings, the partition of a core's
// internal memory (DMAConfigDec) and the per-picture programming of a core's DMA registers
// (DMAConfigDecPic) from the session's register image.
#pragma once

#include <cstdint>

// Internal memory of a core, in the hardware's allocation units.
inline constexpr uint32_t QUARN_DMA_INTERNAL_UNITS = 1872;
inline constexpr uint32_t QUARN_DMA_PARTITION_ENTRIES = 12;
inline constexpr uint32_t QUARN_DMA_ADDRESS_WORDS = 48;

// Compression settings (bytes of the stream configuration).
struct QuarnKprsSettings {
    uint8_t flags[4]; // cleared by the defaults
    uint8_t compressionEnable;
    uint8_t fixed[9]; // fixed defaults 2, 1, 0, 1, 0, 0, 0, 1, 0
    uint8_t lossless;
    uint8_t formatFlag1;
    uint8_t formatFlag2;
    uint8_t bankSwizzle;
    uint8_t highestBankBit;
    uint8_t wideAccess;
};
static_assert(sizeof(QuarnKprsSettings) == 20);

// Stream configuration of a decoding session, filled by the session and read by DMAConfigDec, which
// writes the internal-memory partition back into it.
struct QuarnDmaStreamConfig {
    uint32_t lineWidth; // luma bytes per line for 8-bit content
    uint32_t pictureHeight;
    uint32_t sizeValues[2];
    uint8_t lcuSizeCode; // 4, 5 or 6 for 16, 32 or 64
    uint8_t formatCode;  // low 4 bits used
    uint8_t tenBit;
    uint8_t packed10Bit;
    uint8_t secondaryOutput;
    uint8_t secondPass;
    uint8_t thirdBuffer;
    uint8_t secondSecondary; // the session's second secondary-output flag
    uint8_t extraFlags[2];   // taken into configuration word 0 (bits 5 and 6)
    uint8_t reserved[2];
    QuarnKprsSettings kprs;
    // Entries {offset in bits 0-15, size in bits 16-31}. With the secondary-output layout two more line
    // buffers follow the twelve (outputLines).
    uint32_t partition[QUARN_DMA_PARTITION_ENTRIES];
    uint32_t outputLines[2];
};

// Register image of a session: built by DMAConfigDec, completed by the decoder (address blocks, channel
// groups), read by DMAConfigDecPic.
struct QuarnDmaRegisterImage {
    uint32_t control;     // format code (0-3), LCU size code - 4 (14-15), secondary output (20)
    uint32_t compression; // lossless (0), format flag 1 (1), highest bank bit (2-6), swizzle (7), 1 (9),
                          // wide access (10)
    uint32_t byteIndex[32];
    uint32_t addressBlock[2][QUARN_DMA_ADDRESS_WORDS]; // per core, filled by the decoder per picture
    uint32_t config[4]; // 0: depth and layout flags (bit 12: second field); 1, 2: size values; 3: height
    uint32_t constant10201;
    uint32_t channelOptions; // 2 bits per output group: first (0-1), second (2-3), third (4-5)
    uint32_t primaryEnable;
    uint32_t firstEnable;
    uint32_t secondEnable;
    uint32_t thirdEnable;
    uint32_t dmaMode; // 1: the optional groups are programmed only partly
    uint32_t splitValue;
    uint32_t lumaLine;   // line length (0-15), picture height (16-31)
    uint32_t chromaLine; // the same with half the height
    uint32_t constant1100;
    uint32_t burstCount;
    uint32_t accessPattern;
};

void QuarnKprs_SetDefaults(QuarnDmaStreamConfig* config);
// Returns the internal memory the partition uses. A partition above QUARN_DMA_INTERNAL_UNITS is reported
// (error line) and returned as it is: the caller refuses the configuration, the firmware goes on.
[[nodiscard]] uint32_t DMAConfigDec(QuarnDmaStreamConfig* config, QuarnDmaRegisterImage* image);
void DMAConfigDecPic(uint32_t core, QuarnDmaRegisterImage* image, uint32_t firstPicture,
                     uint32_t secondField);

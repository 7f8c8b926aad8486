// The MPEG-1/MPEG-2 decoder object and its picture record, shared by the session front end and the
// codec core: the header parser, the hardware interface and the three pipeline steps (forward path on the
// worker task, stream/pixel driver on the pixel-engine task, reverse path on the backward-path task).
// Records travel between the steps as firmware addresses through two queues.
#pragma once

#include <cstdint>

#include "cce_reader.h"
#include "quarn_dma_config.h"
#include "vbuffer.h"
#include "video_decoder.h"
#include "vsys_queue.h"

inline constexpr uint32_t MP2_RECORD_SIZE = 1280;
inline constexpr uint32_t MP2_RECORDS = 10;
inline constexpr uint32_t MP2_QUEUE_DEPTH = 10;
inline constexpr uint32_t MP2_USER_DATA_ENTRIES = 8;
inline constexpr uint32_t MP2_PERSIST_SIZE = 768;
inline constexpr uint32_t MP2_MATRIX_WINDOW = 0x1062;
inline constexpr uint32_t MP2_BITSTREAM_WINDOW = 0x1061;

enum Mpeg2CodingType : uint8_t { kMp2I = 0, kMp2P = 1, kMp2B = 2 };
enum Mpeg2Structure : uint8_t { kMp2Frame = 0, kMp2Top = 1, kMp2Bottom = 2 };

struct Mpeg2UserData {
    uint32_t start; // offset in the input buffer
    uint32_t size;
    uint32_t port;
};

// Sequence-level parse state.
struct Mpeg2SeqState {
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t word60;
    uint32_t word80;
    uint8_t intraMatrix[64]; // raster order
    uint8_t nonIntraMatrix[64];
    uint32_t intraLoaded;
    uint32_t nonIntraLoaded;
    uint32_t profile; // 1 simple, 2 main
    uint32_t level;   // 1 low, 2 main, 4 high
    uint32_t mpeg1;
    uint32_t progressiveSequence;
    uint32_t displayExtension;
    uint32_t videoFormat;
    uint32_t colourDescription;
    uint32_t colourPrimaries;
    uint32_t transfer;
    uint32_t matrixCoefficients;
    uint32_t displayWidth;
    uint32_t displayHeight;
    uint32_t aspectCode;
    uint32_t parseStep;
    uint32_t seqError;
    uint32_t scalable;
    uint32_t scalableMode;
    uint32_t seqHeaderSeen;
    uint32_t closedGop; // closed_gop of the last group of pictures
    uint32_t endOfSequence;
};

struct Mpeg2Picture {
    uint32_t number;
    uint32_t hwStandard;
    uint8_t codingType;
    uint8_t fullPelForward;
    uint8_t fullPelBackward;
    uint8_t fCode[2][2]; // [forward, backward][horizontal, vertical]
    uint8_t intraDcPrecision;
    uint8_t structure; // Mpeg2Structure
    uint8_t fieldKind; // 0 progressive, 1 top field, 2 bottom field, 3 interlaced frame
    uint8_t topFieldFirst;
    uint8_t framePredFrameDct;
    uint8_t concealmentMv;
    uint8_t qScaleType;
    uint8_t intraVlcFormat;
    uint8_t alternateScan;
    uint8_t repeatFirstField;
    uint8_t progressiveFrame;
    uint32_t pictureError;
    uint32_t firstSliceByte;
    uint32_t firstSliceBit;
    uint32_t sliceCount;
    uint32_t qscaleSum;
    uint32_t parsedBits;
    uint32_t position; // parse position: bytes from the stream start
    Mpeg2UserData userData[MP2_USER_DATA_ENTRIES];
    uint32_t userDataCount;
    uint32_t userDataOpen;
    int32_t frameCentre[2];
    uint32_t closedGroup;
    uint32_t bWithoutForward; // a B picture after a closed group's intra picture
    // Sizes.
    uint32_t frameWidth;
    uint32_t frameHeight;
    uint32_t widthMbs;
    uint32_t heightMbs;
    uint32_t mbCount;
    uint32_t mpeg1;
    uint32_t progressiveSequence;
    uint8_t intraMatrix[64];
    uint8_t nonIntraMatrix[64];
    uint32_t intraLoaded;
    uint32_t nonIntraLoaded;
    PlaneLayout layout[2];
    uint32_t colorFormat[2];
    uint32_t compressed[2];
    // Buffers.
    VbufHandle* self;
    VbufHandle* output;
    VbufHandle* output2;
    VbufHandle* releaseAfter; // the forward reference this picture displaced
    VbufHandle* bRefs[2];     // the references a bidirectional picture holds until its output
    uint32_t refForward;
    uint32_t refBackward;
    uint32_t referenceMode;
    // The input.
    uint32_t timestampHigh;
    uint32_t timestampLow;
    uint32_t flags;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t commandOffset; // the offset as the command gave it
    uint32_t allocLength;
    uint32_t filledLength;
    uint32_t inputTag;
    uint32_t commandBuffer; // the buffer as the command gave it
    uint32_t streamStart;
    uint32_t streamLength;
    uint32_t streamOffset; // of the picture's first byte from the stream start
    uint32_t eos;
    uint32_t codecConfig;
    uint32_t endOfSequence;
    uint32_t inputConsumed;
    uint32_t decode;
    uint32_t noData;
    uint32_t flushReason;
    uint32_t flushColorFormat;
    uint32_t inputError;
    uint32_t decodeError;
    uint32_t dataCorrupt;
    uint32_t skip;
    uint32_t secondField;
    uint32_t firstFieldIntra; // a second field whose first field was an intra picture
    uint32_t lostFirstField;
    uint32_t seqHeaderSeen;
    uint32_t aspect[2];
    uint32_t display[7]; // video format, colour description, primaries, transfer, matrix, width, height
    uint32_t stats[2][7];
    uint32_t lastStat;
    uint32_t misrs[2][4];
    uint32_t errorMbs;
    uint32_t averageQp;
    uint32_t firstFieldTag;
    uint32_t extradataOffset;
    uint32_t fieldSize;
    uint32_t field; // 0 first (or frame), 1 second field
};
static_assert(sizeof(Mpeg2Picture) <= MP2_RECORD_SIZE);

// The held input: the empty-buffer fields, the working offset and length advancing as pictures are taken.
struct Mpeg2HeldInput {
    uint32_t timestampHigh;
    uint32_t timestampLow;
    uint32_t flags;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t offset;
    uint32_t allocLength;
    uint32_t filledLength;
    uint32_t inputTag;
    uint32_t buffer;
    uint32_t commandBuffer;
    uint32_t commandOffset;
    uint32_t commandFilledLength;
    uint32_t state; // 0 none, 1 held, 2 being parsed, 3 end of stream without data
};

struct Mpeg2Decoder {
    uint32_t pictureCounter;
    QuarnVideoDecoder* base;
    Mpeg2SeqState seq;
    Mpeg2Picture* fwdPicture;
    Mpeg2Picture* spPicture;
    Mpeg2Picture* heldField;
    VbufHandle* refForward;
    VbufHandle* refBackward;
    uint32_t corruptForward;
    uint32_t corruptBackward;
    Mpeg2Picture* heldPicture; // the reverse path's
    uint32_t eosPending;
    uint32_t fwdStep;
    uint32_t spStep;
    uint32_t transitionStep;
    vsys_queue reorderQueue;
    vsys_queue spQueue;
    VbufPool* framePool;
    Mpeg2HeldInput input;
    uint32_t fieldsDecoded;
    uint32_t secondFieldToggle;
    uint32_t heldInputDoneSent;
    uint32_t firstFieldToggle; // the parser's
    uint32_t firstFieldIntra;
    uint32_t closedGroupFlag;
    uint32_t waitingContinue;
    uint32_t dmaConfigured;
    QuarnDmaStreamConfig dmaConfig;
    QuarnDmaRegisterImage dmaImage;
    CceReader reader;
};

// Parser (one start code per call): 0 go on, 1 a read failed, 13 no start code or no more data.
uint32_t ZrmMp2ParsePicElement(Mpeg2Decoder* decoder, Mpeg2Picture* picture);
// The start-code search with its watchdog: the engine's result, or 0x80000000 after the watchdog.
uint32_t vDec_ScSearch(Mpeg2Decoder* decoder, uint32_t bytes, uint32_t slot);
void mpeg2Dec_SetSequenceDefaults(Mpeg2SeqState* seq);
void mpeg2Dec_ResetDisplayValues(Mpeg2SeqState* seq);

// Hardware interface.
void QuarnZrmMp2DecoderPictureStart(Mpeg2Decoder* decoder, Mpeg2Picture* picture);
void ZrmMp2HwIfcVspProg(uint32_t core, Mpeg2Decoder* decoder, const Mpeg2Picture* picture);
void ZrmMp2HwIfcVppProg(uint32_t core, Mpeg2Decoder* decoder, const Mpeg2Picture* picture);
// The buffer-size hook of MPEG-2 sessions.
void mpeg2Dec_CalcBufSize(QuarnVideoDecoder* session);

// Pipeline steps: each runs until it waits; 0 go on, non-zero stop.
uint32_t mpeg2Dec_RunForwardStep(Mpeg2Decoder* decoder);
void mpeg2Dec_ForwardTransition(Mpeg2Decoder* decoder);
uint32_t mpeg2Dec_RunDriverStep(Mpeg2Decoder* decoder);
void mpeg2Dec_RunReversePath(Mpeg2Decoder* decoder);
void mpeg2Dec_ReverseDrain(Mpeg2Decoder* decoder);
// The input-done message of a record.
void mpeg2Dec_sendEbd(Mpeg2Decoder* decoder, const Mpeg2Picture* picture);
// Output delivery of a record.
void mpeg2Dec_deliverOutput(Mpeg2Decoder* decoder, Mpeg2Picture* picture, uint32_t withExtradata);
// Drops the queued and held inputs of the driver and the forward path (flush of the input).
void mpeg2Dec_DropInputs(Mpeg2Decoder* decoder);
// Releases a record back to the frame-record pool.
void mpeg2Dec_ReleaseRecord(Mpeg2Decoder* decoder, Mpeg2Picture* picture);
[[nodiscard]] Mpeg2Picture* mpeg2Dec_RecordAt(uint32_t address);

// The buffer traffic between the host and every decoder session: the empty-buffer, fill-buffer,
// set-buffers and release-buffers commands, the input-done and output-done messages, the command-done
// replies and the decoder's session events. Every layout is a sequence of 32-bit little-endian words in
// the shared queues; the firmware copies packets out of the queue before it reads them.
#pragma once

#include <cstddef>
#include <cstdint>

struct QuarnHostDriver;

// Command and message types.
inline constexpr uint32_t HFI_CMD_SESSION_LOAD_RESOURCES = 0x211001;
inline constexpr uint32_t HFI_CMD_SESSION_START = 0x211002;
inline constexpr uint32_t HFI_CMD_SESSION_STOP = 0x211003;
inline constexpr uint32_t HFI_CMD_SESSION_EMPTY_BUFFER = 0x211004;
inline constexpr uint32_t HFI_CMD_SESSION_FILL_BUFFER = 0x211005;
inline constexpr uint32_t HFI_CMD_SESSION_SET_BUFFERS = 0x11002;
inline constexpr uint32_t HFI_CMD_SESSION_RELEASE_BUFFERS = 0x21100b;
inline constexpr uint32_t HFI_CMD_SESSION_CONTINUE = 0x21100d;
inline constexpr uint32_t HFI_CMD_SESSION_SET_PROPERTY = 0x11001;
inline constexpr uint32_t HFI_MSG_SESSION_LOAD_RESOURCES_DONE = 0x221001;
inline constexpr uint32_t HFI_MSG_SESSION_START_DONE = 0x221002;
inline constexpr uint32_t HFI_MSG_SESSION_STOP_DONE = 0x221003;
inline constexpr uint32_t HFI_MSG_SESSION_SUSPEND_DONE = 0x221004;
inline constexpr uint32_t HFI_MSG_SESSION_RESUME_DONE = 0x221005;
inline constexpr uint32_t HFI_MSG_SESSION_FLUSH_DONE = 0x221006;
inline constexpr uint32_t HFI_MSG_SESSION_EMPTY_BUFFER_DONE = 0x221007;
inline constexpr uint32_t HFI_MSG_SESSION_OUTPUT_DONE = 0x221008;
inline constexpr uint32_t HFI_MSG_SESSION_RELEASE_RESOURCES_DONE = 0x22100a;
inline constexpr uint32_t HFI_MSG_SESSION_RELEASE_BUFFERS_DONE = 0x22100c;

// Decoder session events (event notification 0x21001, word 3).
inline constexpr uint32_t HFI_EVENT_SEQUENCE_CHANGED = 0x1000003;
inline constexpr uint32_t HFI_EVENT_RELEASE_BUFFER_REFERENCE = 0x1000006;
inline constexpr uint32_t HFI_EVENT_SEQ_CHANGED_SUFFICIENT = 0x1000001;
inline constexpr uint32_t HFI_EVENT_SEQ_CHANGED_INSUFFICIENT = 0x1000002;

// HFI error codes of the decoders.
inline constexpr uint32_t HFI_ERR_SESSION_FATAL = 0x1001;
inline constexpr uint32_t HFI_ERR_SESSION_INVALID_PARAMETER = 0x1002;
inline constexpr uint32_t HFI_ERR_SESSION_BAD_POINTER = 0x1003;
inline constexpr uint32_t HFI_ERR_SESSION_INCORRECT_STATE = 0x1006;
inline constexpr uint32_t HFI_ERR_SESSION_UNSUPPORTED_PROPERTY = 0x1007;
inline constexpr uint32_t HFI_ERR_SESSION_UNSUPPORTED_SETTING = 0x1008;
inline constexpr uint32_t HFI_ERR_SESSION_INSUFFICIENT_RESOURCES = 0x1009;
inline constexpr uint32_t HFI_ERR_SESSION_UNSUPPORTED_BUFFER_TYPE = 0x1010;
inline constexpr uint32_t HFI_ERR_SESSION_STREAM_CORRUPT = 0x100b;
inline constexpr uint32_t HFI_ERR_SESSION_UNSUPPORTED_STREAM = 0x100d;
inline constexpr uint32_t HFI_ERR_SESSION_BUFFER_TOO_SMALL = 0x1017;
inline constexpr uint32_t HFI_ERR_SESSION_SAME_STATE = 0x1001002;

// Empty-buffer flags.
inline constexpr uint32_t HFI_BUFFERFLAG_EOS = 0x1;
inline constexpr uint32_t HFI_BUFFERFLAG_CODECCONFIG = 0x80;
inline constexpr uint32_t HFI_BUFFERFLAG_CARRIED = 0x200000;
// Output-done flags added by the firmware.
inline constexpr uint32_t HFI_BUFFERFLAG_DATACORRUPT = 0x8;
inline constexpr uint32_t HFI_BUFFERFLAG_SYNCFRAME = 0x20;
inline constexpr uint32_t HFI_BUFFERFLAG_EXTRADATA = 0x40;
inline constexpr uint32_t HFI_BUFFERFLAG_READONLY = 0x200;

// Buffer types of set-buffers and release-buffers and of the buffer requirements.
inline constexpr uint32_t HFI_BUFFER_INPUT = 1;
inline constexpr uint32_t HFI_BUFFER_OUTPUT = 2;
inline constexpr uint32_t HFI_BUFFER_OUTPUT2 = 3;
inline constexpr uint32_t HFI_BUFFER_INTERNAL_PERSIST = 4;
inline constexpr uint32_t HFI_BUFFER_INTERNAL_PERSIST_1 = 5;
inline constexpr uint32_t HFI_BUFFER_INTERNAL_SCRATCH = 6;
inline constexpr uint32_t HFI_BUFFER_INTERNAL_SCRATCH_1 = 7;
inline constexpr uint32_t HFI_BUFFER_EXTRADATA_OUTPUT = 10;
inline constexpr uint32_t HFI_BUFFER_EXTRADATA_OUTPUT2 = 11;

inline constexpr uint32_t VDEC_EMPTY_BUFFER_CMD_SIZE = 60;
inline constexpr uint32_t VDEC_FILL_BUFFER_CMD_SIZE = 44;

// Empty-buffer command (input bitstream), exactly 60 bytes.
struct VDecEmptyBufferCmd {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t timestampHigh;
    uint32_t timestampLow;
    uint32_t flags;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t offset;
    uint32_t allocLength;
    uint32_t filledLength;
    uint32_t inputTag;
    uint32_t packetBuffer; // device address of the bitstream
    uint32_t extradataBuffer;
    uint32_t reserved;
};
static_assert(sizeof(VDecEmptyBufferCmd) == 60);
static_assert(offsetof(VDecEmptyBufferCmd, flags) == 5 * 4);
static_assert(offsetof(VDecEmptyBufferCmd, offset) == 8 * 4);
static_assert(offsetof(VDecEmptyBufferCmd, inputTag) == 11 * 4);
static_assert(offsetof(VDecEmptyBufferCmd, packetBuffer) == 12 * 4);
static_assert(offsetof(VDecEmptyBufferCmd, reserved) == 14 * 4);

// Fill-buffer command (output picture buffer), exactly 44 bytes.
struct VDecFillBufferCmd {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t stream; // 0 output port, 1 second (downscaled) output port
    uint32_t word4;
    uint32_t allocLength;
    uint32_t word6;
    uint32_t outputTag;
    uint32_t packetBuffer;
    uint32_t extradataBuffer;
    uint32_t extradataSize;
};
static_assert(sizeof(VDecFillBufferCmd) == 44);
static_assert(offsetof(VDecFillBufferCmd, allocLength) == 5 * 4);
static_assert(offsetof(VDecFillBufferCmd, outputTag) == 7 * 4);
static_assert(offsetof(VDecFillBufferCmd, extradataSize) == 10 * 4);

// Input-done message: 80 bytes, or 84 with the intra word of the MPEG-2 core.
inline constexpr uint32_t VDEC_INPUT_DONE_SIZE = 80;
inline constexpr uint32_t VDEC_INPUT_DONE_INTRA_SIZE = 84;
struct VDecInputDoneMsg {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t status;
    uint32_t offset;
    uint32_t filledLength;
    uint32_t inputTag;
    uint32_t packetBuffer;
    uint32_t reserved8;
    uint32_t reserved9;
    uint32_t pictureNumber;
    uint32_t statistics[7];
    uint32_t pictureWord;
    uint32_t intraPresent; // 1 with the intra word
    uint32_t intraWord;    // 0x20, present only in the 84-byte form
};
static_assert(sizeof(VDecInputDoneMsg) == 84);
static_assert(offsetof(VDecInputDoneMsg, pictureNumber) == 10 * 4);
static_assert(offsetof(VDecInputDoneMsg, pictureWord) == 18 * 4);
static_assert(offsetof(VDecInputDoneMsg, intraWord) == 20 * 4);

// Output-done message, 104 bytes.
struct VDecOutputDoneMsg {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t stream;
    uint32_t word4;
    uint32_t error;
    uint32_t timestampHigh;
    uint32_t timestampLow;
    uint32_t flags;
    uint32_t markTarget;
    uint32_t markData;
    uint32_t word11;
    uint32_t allocLength;
    uint32_t filledLength;
    uint32_t offset;
    uint32_t width;
    uint32_t height;
    uint32_t word17;
    uint32_t word18;
    uint32_t inputTag;
    uint32_t firstFieldInputTag;
    uint32_t outputTag;
    uint32_t pictureType; // 1 intra, 2 predicted, 4 bidirectional
    uint32_t packetBuffer;
    uint32_t extradataBuffer;
    uint32_t word25;
};
static_assert(sizeof(VDecOutputDoneMsg) == 104);
static_assert(offsetof(VDecOutputDoneMsg, flags) == 8 * 4);
static_assert(offsetof(VDecOutputDoneMsg, allocLength) == 12 * 4);
static_assert(offsetof(VDecOutputDoneMsg, width) == 15 * 4);
static_assert(offsetof(VDecOutputDoneMsg, inputTag) == 19 * 4);
static_assert(offsetof(VDecOutputDoneMsg, pictureType) == 22 * 4);
static_assert(offsetof(VDecOutputDoneMsg, word25) == 25 * 4);

// Set-buffers (0x11002) and release-buffers (0x21100b) command header; count entries follow, one word
// each, or two (buffer, extradata) for the output types 2 and 3.
struct VDecBuffersCmd {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t bufferType;
    uint32_t bufferSize;
    uint32_t extradataSize;
    uint32_t word6; // set-buffers: minimum size (not checked); release-buffers: 1 = reply wanted
    uint32_t count;
};
static_assert(sizeof(VDecBuffersCmd) == 32);
static_assert(offsetof(VDecBuffersCmd, count) == 7 * 4);
inline constexpr uint32_t VDEC_BUFFERS_CMD_HEADER = 32;
// Bytes per entry of a buffer type.
[[nodiscard]] uint32_t vDec_BufferEntrySize(uint32_t bufferType);
// The size a set-buffers or release-buffers packet of this type and count must have, computed without
// wrap; 0 when no packet the host interface carries can hold it.
[[nodiscard]] uint32_t vDec_BuffersCmdSize(uint32_t bufferType, uint32_t count);

// Command-done reply {16, type, session, status}; flush done has the flush type as a fifth word.
struct VDecCommandDoneMsg {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t status;
};
static_assert(sizeof(VDecCommandDoneMsg) == 16);
struct VDecFlushDoneMsg {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t status;
    uint32_t flushType;
};
static_assert(sizeof(VDecFlushDoneMsg) == 20);

// Release-buffers done: 20 + 8 x count bytes; the released addresses follow the header.
struct VDecReleaseBuffersDoneMsg {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t status;
    uint32_t count;
};
static_assert(sizeof(VDecReleaseBuffersDoneMsg) == 20);

// Release-buffer-reference event, 36 bytes.
struct VDecReleaseReferenceEvent {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t event; // 0x1000006
    uint32_t word4;
    uint32_t word5;
    uint32_t buffer;
    uint32_t extra[2];
};
static_assert(sizeof(VDecReleaseReferenceEvent) == 36);

// Sequence-changed event: the header and eight property records (168 bytes), or nine with the format
// select record (196 bytes).
struct VDecSeqChangedEvent {
    uint32_t size;
    uint32_t type;
    uint32_t sessionId;
    uint32_t event; // 0x1000003
    uint32_t kind;  // 0x1000001 sufficient, 0x1000002 insufficient
    uint32_t recordCount;
    uint32_t frameSize[4];      // 0x1001, buffer type, width, height
    uint32_t profileLevel[3];   // 0x1005, profile, level
    uint32_t packed[3];         // 0x1003007, 2, packed word
    uint32_t record1003009[2];  // 0x1003009, word
    uint32_t record1204004[2];  // 0x1204004, word
    uint32_t record202001[9];   // 0x202001, eight words
    uint32_t crop[8];           // 0x700000e, 28, 0, 0, left, top, width, height
    uint32_t colour[5];         // 0x100300b, four words
    uint32_t formatSelect[7];   // optional: 0x1003, 2, format, 0...
};
static_assert(sizeof(VDecSeqChangedEvent) == 196);
static_assert(offsetof(VDecSeqChangedEvent, frameSize) == 6 * 4);
static_assert(offsetof(VDecSeqChangedEvent, profileLevel) == 10 * 4);
static_assert(offsetof(VDecSeqChangedEvent, packed) == 13 * 4);
static_assert(offsetof(VDecSeqChangedEvent, record1003009) == 16 * 4);
static_assert(offsetof(VDecSeqChangedEvent, record1204004) == 18 * 4);
static_assert(offsetof(VDecSeqChangedEvent, record202001) == 20 * 4);
static_assert(offsetof(VDecSeqChangedEvent, crop) == 29 * 4);
static_assert(offsetof(VDecSeqChangedEvent, colour) == 37 * 4);
static_assert(offsetof(VDecSeqChangedEvent, formatSelect) == 42 * 4);
inline constexpr uint32_t VDEC_SEQ_CHANGED_SIZE = 168;
inline constexpr uint32_t VDEC_SEQ_CHANGED_WITH_FORMAT_SIZE = 196;

// Builders. An input-done for an input that is refused or handed back: status, tag and buffer, and the
// offset and filled length when the input had been queued before; every other word 0.
void vDec_BuildInputDone(VDecInputDoneMsg* message, uint32_t sessionId, uint32_t status,
                         const VDecEmptyBufferCmd* input, bool wasQueued);
// Output-done returning a held buffer without a picture: stream, allocated length, output tag, buffer and
// extradata addresses; picture fields 0.
void vDec_BuildOutputReturn(VDecOutputDoneMsg* message, uint32_t sessionId, uint32_t stream,
                            uint32_t allocLength, uint32_t outputTag, uint32_t buffer, uint32_t extradata);
void vDec_BuildCommandDone(VDecCommandDoneMsg* message, uint32_t type, uint32_t sessionId, uint32_t status);

// The release-buffer-reference event, written as a session message.
void vDec_SendReleaseReference(QuarnHostDriver* driver, uint32_t sessionId, uint32_t buffer, uint32_t extra0,
                               uint32_t extra1);

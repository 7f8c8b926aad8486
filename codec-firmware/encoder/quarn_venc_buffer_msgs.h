// The two done messages that return buffers to the host: input-buffer done (0x221007, 80 bytes) and
// output-buffer done (0x221008, 76 bytes). Words a sender does not name are 0.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_VENC_MSG_LOAD = 0x221001;
inline constexpr uint32_t QUARN_VENC_MSG_START = 0x221002;
inline constexpr uint32_t QUARN_VENC_MSG_STOP = 0x221003;
inline constexpr uint32_t QUARN_VENC_MSG_SUSPEND = 0x221004;
inline constexpr uint32_t QUARN_VENC_MSG_RESUME = 0x221005;
inline constexpr uint32_t QUARN_VENC_MSG_FLUSH = 0x221006;
inline constexpr uint32_t QUARN_VENC_MSG_EBD = 0x221007;
inline constexpr uint32_t QUARN_VENC_MSG_FBD = 0x221008;
inline constexpr uint32_t QUARN_VENC_MSG_PROPERTY_INFO = 0x221009;
inline constexpr uint32_t QUARN_VENC_MSG_RELEASE_RESOURCES = 0x22100a;
inline constexpr uint32_t QUARN_VENC_MSG_RELEASE_BUFFERS = 0x22100c;
inline constexpr uint32_t QUARN_VENC_MSG_SYNC_DONE = 0x22100d;

inline constexpr uint32_t QUARN_VENC_EBD_SIZE = 80;
inline constexpr uint32_t QUARN_VENC_FBD_SIZE = 76;

struct VencEbdMessage {
    uint32_t words[QUARN_VENC_EBD_SIZE / 4];
};

// Word positions of the output-buffer-done message.
enum VencFbdWord : uint32_t {
    FBD_SIZE = 0,
    FBD_TYPE = 1,
    FBD_SESSION = 2,
    FBD_TIMESTAMP_HI = 3,
    FBD_TIMESTAMP_LO = 4,
    FBD_STATUS = 5,
    FBD_FLAGS = 6,
    FBD_MARK_TARGET = 7,
    FBD_MARK_DATA = 8,
    FBD_STATISTICS = 9,
    FBD_OFFSET = 10,
    FBD_ALLOC_LEN = 11,
    FBD_FILLED_LEN = 12,
    FBD_INPUT_TAG = 13,
    FBD_OUTPUT_TAG = 14,
    FBD_PICTURE_TYPE = 15,
    FBD_BUFFER = 16,
    FBD_EXTRADATA = 17,
    FBD_LAST = 18,
};

struct VencFbdMessage {
    uint32_t words[QUARN_VENC_FBD_SIZE / 4];
};

// {80, 0x221007, session, status, offset, filled length, input tag, buffer, extradata, flags 0, 0...}.
[[nodiscard]] inline VencEbdMessage QuarnVencMakeEbd(uint32_t sessionId, uint32_t status, uint32_t offset,
                                                     uint32_t filledLen, uint32_t inputTag, uint32_t buffer,
                                                     uint32_t extradata) {
    VencEbdMessage m = {};
    m.words[0] = QUARN_VENC_EBD_SIZE;
    m.words[1] = QUARN_VENC_MSG_EBD;
    m.words[2] = sessionId;
    m.words[3] = status;
    m.words[4] = offset;
    m.words[5] = filledLen;
    m.words[6] = inputTag;
    m.words[7] = buffer;
    m.words[8] = extradata;
    return m;
}

// An output-buffer done with size, type and session set and every other word 0.
[[nodiscard]] inline VencFbdMessage QuarnVencMakeFbd(uint32_t sessionId) {
    VencFbdMessage m = {};
    m.words[FBD_SIZE] = QUARN_VENC_FBD_SIZE;
    m.words[FBD_TYPE] = QUARN_VENC_MSG_FBD;
    m.words[FBD_SESSION] = sessionId;
    return m;
}

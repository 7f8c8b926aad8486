// The host-parsed command and message types and the words of the packets the layer reads.
#pragma once

#include <cstdint>

inline constexpr uint32_t DX_CMD_SET_RESOURCE = 0x10003;
inline constexpr uint32_t DX_CMD_RELEASE_RESOURCE = 0x10004;
inline constexpr uint32_t DX_CMD_SET_SYS_PROPERTY = 0x10005;
inline constexpr uint32_t DX_CMD_GET_SYS_PROPERTY = 0x10006;
inline constexpr uint32_t DX_CMD_SESSION_INIT = 0x10007;
inline constexpr uint32_t DX_CMD_SESSION_END = 0x10008;
inline constexpr uint32_t DX_CMD_SET_SYNC_OBJECT = 0x10009;
inline constexpr uint32_t DX_CMD_SESSION_SET_PROPERTY = 0x11001;
inline constexpr uint32_t DX_CMD_SESSION_SET_BUFFERS = 0x11002;
inline constexpr uint32_t DX_CMD_ENCODER_SEQUENCE_HEADER = 0x11003;
inline constexpr uint32_t DX_CMD_SYNC_COMPLETE = 0x110001;
inline constexpr uint32_t DX_CMD_SYNC_PENDING = 0x110002;
inline constexpr uint32_t DX_CMD_FENCE_COMPLETE = 0x110003;
inline constexpr uint32_t DX_CMD_FENCE_PENDING = 0x110004;
inline constexpr uint32_t DX_CMD_COPY_DATA = 0x110006;
inline constexpr uint32_t DX_CMD_DECODE_PICTURE = 0x111001;
inline constexpr uint32_t DX_CMD_ENCODE_PICTURE = 0x111002;
inline constexpr uint32_t DX_CMD_ENCODER_FLUSH = 0x111003;
inline constexpr uint32_t DX_CMD_ENCODER_END_OF_STREAM = 0x111004;
inline constexpr uint32_t DX_CMD_ENCODER_STOP = 0x111005;
inline constexpr uint32_t DX_CMD_ENCODER_START = 0x111006;
inline constexpr uint32_t DX_CMD_DECODE_STATISTICS = 0x111007;

inline constexpr uint32_t DX_MSG_SESSION_INIT_DONE = 0x20006;
inline constexpr uint32_t DX_MSG_SESSION_END_DONE = 0x20007;
inline constexpr uint32_t DX_MSG_PROPERTY_INFO = 0x2000a;
inline constexpr uint32_t DX_MSG_CONSUMED = 0x20003;
inline constexpr uint32_t DX_MSG_COPY_DATA_DONE = 0x120001;
inline constexpr uint32_t DX_MSG_PICTURE_DONE = 0x121001;
inline constexpr uint32_t DX_MSG_ENCODE_DONE = 0x121002;
inline constexpr uint32_t DX_MSG_ENCODER_FLUSH_DONE = 0x121003;
inline constexpr uint32_t DX_MSG_ENCODER_EOS_DONE = 0x121004;
inline constexpr uint32_t DX_MSG_DECODE_STATISTICS = 0x121005;

// Routing bits of the session domain and of the fence commands.
inline constexpr uint32_t DX_DOMAIN_ENCODER = 0x1;
inline constexpr uint32_t DX_DOMAIN_DECODER = 0x2;
inline constexpr uint32_t DX_ROUTE_DECODER_CONTEXT = 0x100;
inline constexpr uint32_t DX_ROUTE_ENCODER_CONTEXT = 0x200;

inline constexpr uint32_t DX_CODEC_H264 = 0x2;
inline constexpr uint32_t DX_CODEC_VP8 = 0x1000;
inline constexpr uint32_t DX_CODEC_H265 = 0x2000;
inline constexpr uint32_t DX_CODEC_VP9 = 0x4000;
inline constexpr uint32_t DX_CODEC_H265_STILL = 0x8000;

inline constexpr uint32_t DX_ERR_INVALID_SESSION_ID = 0x1004;
inline constexpr uint32_t DX_ERR_INVALID_PARAMETER = 0x1009;
inline constexpr uint32_t DX_ERR_SESSION_UNSUPPORTED = 0x6;

// Host memory the layer writes: sync and fence objects {fence value, pending marker, sync id} and the
// decode-statistics buffer.
inline constexpr uint32_t DX_SYNC_OBJECT_BYTES = 12;
inline constexpr uint32_t DX_STATISTICS_BYTES = 64;

// True when the packet's size word covers `words` words (a handler reads no word past the size).
inline bool dx_PacketHolds(const uint32_t* packet, uint32_t words) {
    return packet[0] >= words * 4;
}

// SEI user data of the H.26x decoders as extradata. Registered (ITU-T T.35) payloads are not copied while
// their NAL unit is parsed: the parser records where each lies in the input buffer, and the bytes are read
// back through the header engine's syntax-element reader when the picture's output buffer is prepared.
// Unregistered payloads are copied at once into a buffer of the session's user-data pool, which the picture
// keeps until its output-done message writes the 280-byte user-data record.
#pragma once

#include <cstdint>

#include "cce_reader.h"

struct VbufPool;
struct VbufHandle;

inline constexpr uint32_t VDEC_SEI_BUFFERS = 10;      // per session, used in turn by the pictures
inline constexpr uint32_t VDEC_SEI_PAYLOADS = 32;     // recorded payloads per buffer
inline constexpr uint32_t VDEC_USER_DATA_BYTES = 256; // an unregistered payload kept (pool buffer size)
inline constexpr uint32_t VDEC_USER_DATA_RECORD_BYTES = 280;
inline constexpr uint32_t VDEC_EXTRADATA_T35 = 0xE;
inline constexpr uint32_t VDEC_EXTRADATA_USER_DATA = 0x11;

// The registered payloads of one picture's access units: where each lies in the input buffer.
struct VDecSeiBuffer {
    uint32_t payloadWords[VDEC_SEI_PAYLOADS]; // payloadType << 24 | payloadSize
    uint32_t positions[VDEC_SEI_PAYLOADS];    // address of the payload's first byte
    uint32_t base;                            // the input buffer they lie in
    uint32_t size;
    uint32_t count;
};

[[nodiscard]] constexpr uint32_t VDecSeiPayloadSize(uint32_t payloadWord) {
    return payloadWord & 0xFFFFFFu;
}

// The payload at the reader's position (loaded at loadPosition, inside the ring base..base + size) as the
// next entry of buffer. 0 when there is no buffer, when it holds VDEC_SEI_PAYLOADS already or when the
// payload is too large to record: the payload is dropped. 1 when recorded.
uint32_t vDec_RecordSeiPayload(VDecSeiBuffer* buffer, const CceReader* reader, uint32_t loadPosition,
                               uint32_t base, uint32_t size, uint32_t payloadType, uint32_t payloadSize);

// Where the T.35 records of a picture go and how the reader reaches its input buffer.
struct VDecT35Target {
    uint8_t* extradata; // the output buffer's extradata area
    uint32_t offset;    // where the records start
    uint32_t limit;     // the area's size
    uint32_t word;      // the caller's value a; the record's first data word is ((a / 4) + 3) & (a + 1)
    uint32_t protectedSession;
    uint32_t core; // the header engine used
    uint32_t codec;
};

// Copies every recorded payload of buffer into a T.35 record {size, 0x01010200, 2, 0xE, length + 4, word,
// payload bytes}, the size rounded up to 4 bytes, and clears the buffer. A record that would leave no room
// for the end record behind it is not written, and neither are the payloads after it. The header engine is
// started for the copy when *cceStarted is 0 and stopped again afterwards. Returns the offset behind the
// last record written.
uint32_t vDec_ParseSeiUserDataT35(VDecSeiBuffer* buffer, CceReader* reader, uint32_t* cceStarted,
                                  const VDecT35Target& target);

// Reads count bytes (at most VDEC_USER_DATA_BYTES) of an unregistered payload at the reader's position into
// a buffer of pool: count / 4 words with 32-bit reads, then the remaining bytes one by one, the rest of the
// buffer zero. Without a free buffer the payload is dropped (logged): null.
[[nodiscard]] VbufHandle* vDec_ParseSeiUserdataPlemx(VbufPool* pool, CceReader* reader, uint32_t count);

// Writes the 280-byte user-data record of a kept payload (port 3 for the second output); returns 260, its
// data size.
uint32_t QuarnWriteExtradataSei(uint8_t* record, bool secondOutput, const uint8_t* payload);

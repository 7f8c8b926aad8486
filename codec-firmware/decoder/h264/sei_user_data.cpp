// SEI user data as extradata: recorded registered payloads read back into T.35 records, unregistered
// payloads kept in the user-data pool and written as the 280-byte user-data record.
#include "sei_user_data.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_corectrl_units.h"
#include "quarn_debuglog.h"
#include "vbuffer.h"

namespace {

// Turns SEI user data into extradata records along two routes. For registered payloads only
// position and size are noted while parsing; later each is loaded into the reader again and copied
// byte by byte behind a record header. Unregistered payloads are copied into a pool buffer
// straight away and written later as a record of fixed size. The VDecSeiBuffer carries the first
// route: recording appends entries and the T.35 copy empties it, so the input ring must still hold
// the bytes when that copy runs.
constexpr uint32_t kExtradataVersion = 0x01010200;
constexpr uint32_t kMainPort = 2;
constexpr uint32_t kSecondPort = 3;
constexpr uint32_t kRecordHeaderBytes = 24; // five header words and the first data word
constexpr uint32_t kEndRecordBytes = 24;
constexpr uint32_t kLargestPayload = 0xFFFFFFu;
constexpr uint32_t kProtectedReadMode = 9;

// Copies with memcpy, so a record may start at an address that is not word-aligned. The words keep
// the processor's byte order.
void PutWords(uint8_t* at, const uint32_t* words, uint32_t count) {
    std::memcpy(at, words, count * sizeof(uint32_t));
}

} // namespace

uint32_t vDec_RecordSeiPayload(VDecSeiBuffer* buffer, const CceReader* reader, uint32_t loadPosition,
                               uint32_t base, uint32_t size, uint32_t payloadType, uint32_t payloadSize) {
    if (buffer == nullptr) {
        return 0;
    }
    if (buffer->count >= VDEC_SEI_PAYLOADS || payloadSize > kLargestPayload) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "SEI user data dropped: payload %d of size %d not recorded\n",
                         static_cast<int>(buffer->count), static_cast<int>(payloadSize));
        return 0;
    }
    // Bits already consumed are rounded up to whole bytes: 12 bits after a load at 0x1000 give
    // 0x1002. The 64-bit sum cannot wrap before the ring check below.
    uint64_t position = uint64_t{loadPosition} + (CceReader_BitPosition(reader) + 7) / 8;
    // The payload may begin beyond the ring's end: with base 0x1000 and size 0x100, position
    // 0x1104 becomes 0x1004. A size of 0 means no wrapping.
    if (size != 0 && position >= uint64_t{base} + size) {
        position -= size;
    }
    // Size takes the low 24 bits, hence the limit checked above; type 4 with size 0x30 gives
    // 0x04000030.
    buffer->payloadWords[buffer->count] = (payloadType & 0xFFu) << 24 | payloadSize;
    buffer->positions[buffer->count] = static_cast<uint32_t>(position);
    // One base and size serve the whole buffer and the latest call sets them, so all payloads of a
    // buffer must lie in the same ring.
    buffer->base = base;
    buffer->size = size;
    ++buffer->count;
    return 1;
}

uint32_t vDec_ParseSeiUserDataT35(VDecSeiBuffer* buffer, CceReader* reader, uint32_t* cceStarted,
                                  const VDecT35Target& target) {
    QuarnDiag_Printf(QUARN_DBG_MED, "Parse SEI user data sei_user_data 0x%x size %d user_data_cnt %d\n",
                     static_cast<unsigned>(hal_fw_addr(buffer)), static_cast<int>(sizeof *buffer),
                     static_cast<int>(buffer->count));
    uint32_t offset = target.offset;
    if (buffer->count == 0) {
        return offset;
    }
    const uint32_t count = buffer->count;
    // Cleared before the copy, so payloads skipped by the break below are dropped and not written
    // by a later call.
    buffer->count = 0;
    // An engine the caller has already started stays running; only a start made here is undone at
    // the end.
    const bool startedHere = *cceStarted == 0;
    if (startedHere) {
        QuarnCoreCtrl_CceDecStart(target.core, target.core, target.codec);
        *cceStarted = 1;
    }
    const uint32_t protectionMode =
        target.protectedSession != 0 && target.codec == 2 ? kProtectedReadMode : 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A length of 5 is padded to 8 and gives a 32-byte record; with the end record it needs 56
        // free bytes, so offset 200 just fits a limit of 256.
        const uint32_t length = VDecSeiPayloadSize(buffer->payloadWords[i]);
        // The whole record, rounded, and the end record that must still follow it.
        const uint64_t recordBytes = kRecordHeaderBytes + ((uint64_t{length} + 3) & ~uint64_t{3});
        if (uint64_t{offset} + recordBytes + kEndRecordBytes > target.limit) {
            QuarnDiag_Printf(QUARN_DBG_ERROR,
                             "%s(%d): Too large extra size: extra_data_size %d payload_size %d "
                             "sei_user_data_size %d\n",
                             __func__, __LINE__, static_cast<int>(target.limit), static_cast<int>(length),
                             static_cast<int>(offset));
            break;
        }
        uint8_t* record = target.extradata + offset;
        // The data size, length + 4, counts the data word and the payload but not the padding.
        const uint32_t header[6] = {static_cast<uint32_t>(recordBytes),
                                    kExtradataVersion,
                                    kMainPort,
                                    VDEC_EXTRADATA_T35,
                                    length + 4,
                                    ((target.word / 4) + 3) & (target.word + 1)};
        PutWords(record, header, 6);
        // Emulation-prevention bytes make the payload at most half as long again in the input buffer.
        const uint64_t raw = uint64_t{length} + length / 2 + 2;
        const uint32_t available = raw < buffer->size ? static_cast<uint32_t>(raw) : buffer->size;
        // Payloads lie apart in the ring, so each gets its own load, with the position given
        // relative to base.
        CceReader_Load(reader, CCE_MODE_H26X, buffer->base, buffer->size, buffer->positions[i] - buffer->base,
                       available, target.protectedSession, protectionMode);
        uint8_t* bytes = record + kRecordHeaderBytes;
        for (uint32_t b = 0; b < length; ++b) {
            bytes[b] = static_cast<uint8_t>(CceReader_U(reader, 8));
        }
        std::memset(bytes + length, 0, static_cast<uint32_t>(recordBytes) - kRecordHeaderBytes - length);
        CceReader_Stop(reader);
        offset += static_cast<uint32_t>(recordBytes);
    }
    if (startedHere) {
        QuarnCoreCtrl_CceDecDone(target.core, target.codec);
        *cceStarted = 0;
    }
    return offset;
}

// The returned handle passes to the caller, which has to keep it until the record is written.
// Bytes beyond the 256 kept are left unread in the reader.
VbufHandle* vDec_ParseSeiUserdataPlemx(VbufPool* pool, CceReader* reader, uint32_t count) {
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
    if (pool != nullptr) {
        VBUF_New(pool, &handle, &data);
    }
    if (handle == nullptr) {
        // Every buffer is held by a picture not yet output: this payload is lost, not the session.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No PLEmx buffer available!\n", __func__, __LINE__);
        return nullptr;
    }
    auto* bytes = hal_fw_ptr_as<uint8_t>(data);
    const uint32_t n = count < VDEC_USER_DATA_BYTES ? count : VDEC_USER_DATA_BYTES;
    std::memset(bytes, 0, VDEC_USER_DATA_BYTES);
    uint32_t i = 0;
    // The first bit read ends up in the lowest address whatever the processor's byte order:
    // 0x11223344 is stored as 11 22 33 44. For n = 10, two words are read here and two bytes
    // below.
    for (; i + 4 <= n; i += 4) {
        const uint32_t word = CceReader_U(reader, 32);
        bytes[i] = static_cast<uint8_t>(word >> 24);
        bytes[i + 1] = static_cast<uint8_t>(word >> 16);
        bytes[i + 2] = static_cast<uint8_t>(word >> 8);
        bytes[i + 3] = static_cast<uint8_t>(word);
    }
    for (; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(CceReader_U(reader, 8));
    }
    return handle;
}

// Always copies 256 bytes, so payload must be a full pool buffer and record must have 280 bytes of
// room. The returned 260 is the data word plus those 256 bytes.
uint32_t QuarnWriteExtradataSei(uint8_t* record, bool secondOutput, const uint8_t* payload) {
    const uint32_t header[6] = {VDEC_USER_DATA_RECORD_BYTES,
                                kExtradataVersion,
                                secondOutput ? kSecondPort : kMainPort,
                                VDEC_EXTRADATA_USER_DATA,
                                VDEC_USER_DATA_RECORD_BYTES - 20,
                                VDEC_USER_DATA_BYTES};
    PutWords(record, header, 6);
    std::memcpy(record + kRecordHeaderBytes, payload, VDEC_USER_DATA_BYTES);
    return VDEC_USER_DATA_RECORD_BYTES - 20;
}

/*
 * Rebuilds packets from stimulus transactions, with one assembly per port so that interleaved
 * writes on different ports do not mix. take() opens, extends or ends a packet according to the
 * offset bits, and finish() decodes the collected bytes into a record. Records stay in records_
 * after they are handed out; taken_ marks how far take_records() has come.
 */
#include "trace_capture.h"

#include <cstring>

namespace codecsim {

namespace {

// For example, offset 0x00 starts a packet with guaranteed timing, 0x80 one with invariant timing,
// 0x10 adds data and 0x60 ends the packet.
constexpr uint32_t OFFSET_INVARIANT = 1u << 7;
constexpr uint32_t OFFSET_NO_MARKER = 1u << 4;
constexpr uint32_t OFFSET_KIND = 0x60;
constexpr uint32_t KIND_DATA = 0x00;
constexpr uint32_t KIND_FLAG = 0x60;
constexpr uint32_t HEADER_BYTES = 8;
constexpr uint32_t TASK_PREFIX_BYTES = 4;
constexpr uint32_t ENTITY_TASK = 1;

// The caller must make sure that four bytes exist at this position; memcpy avoids any alignment
// requirement.
uint32_t Word(const std::vector<uint8_t>& bytes, std::size_t at) {
    uint32_t word = 0;
    std::memcpy(&word, bytes.data() + at, 4);
    return word;
}

} // namespace

void TraceCapture::take(const ArrivalStamp& stamp, const StimulusWrite& write) {
    Assembly& assembly = ports_[write.port];
    const uint32_t kind = write.offset & OFFSET_KIND;
    if (kind == KIND_FLAG) {
        finish(stamp, write.port, assembly);
        return;
    }
    if (kind != KIND_DATA) {
        return; // triggers carry no packet data
    }
    if ((write.offset & OFFSET_NO_MARKER) == 0) {
        if (assembly.open) {
            ++malformed_; // a packet that never ended
        }
        assembly = Assembly{true, (write.offset & OFFSET_INVARIANT) == 0, {}};
    } else if (!assembly.open) {
        ++orphans_;
        return;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(write.words);
    assembly.bytes.insert(assembly.bytes.end(), bytes, bytes + 4 * write.count);
}

void TraceCapture::finish(const ArrivalStamp& stamp, uint32_t port, Assembly& assembly) {
    // A flag with no open packet is ignored and not counted as an orphan.
    if (!assembly.open) {
        return;
    }
    const std::vector<uint8_t>& bytes = assembly.bytes;
    TraceRecord record{stamp, port, assembly.guaranteed, true, 0, 0, {}, bytes};
    if (bytes.size() >= HEADER_BYTES && bytes[0] == 0x30 && bytes[1] == 0x01) {
        // For a task, a length word of 0x02000006 means 2 padding bytes and 6 bytes from offset
        // 10: prefix 10 to 13, payload 14 and 15.
        const uint32_t length = Word(bytes, 4) & 0xFFFFFF;
        const uint32_t padding = Word(bytes, 4) >> 24;
        const uint32_t prefixBytes = bytes[2] == ENTITY_TASK ? TASK_PREFIX_BYTES : 0;
        const std::size_t start = HEADER_BYTES + padding;
        // A length shorter than the prefix would make the payload range run backwards.
        if (length < prefixBytes || start + length > bytes.size()) {
            ++malformed_;
            assembly = Assembly{};
            return;
        }
        record.raw = false;
        record.entityType = bytes[2];
        record.entityId = bytes[3];
        record.prefix.assign(bytes.begin() + start, bytes.begin() + start + prefixBytes);
        record.payload.assign(bytes.begin() + start + prefixBytes, bytes.begin() + start + length);
    }
    records_.push_back(std::move(record));
    assembly = Assembly{};
}

std::vector<TraceRecord> TraceCapture::take_records() {
    std::vector<TraceRecord> taken(records_.begin() + static_cast<std::ptrdiff_t>(taken_), records_.end());
    taken_ = records_.size();
    return taken;
}

} // namespace codecsim

// The capture behind the trace memory controller: it decodes the stimulus transactions that reach the
// trace buffer into trace records. A packet starts with a data transaction that carries a marker and ends
// with a flag; a trace packet's bytes are its header {0x30, 0x01, entity type, entity id}, its length
// word {prefix + payload length, padding << 24}, the padding, the prefix (4 bytes for entity type 1, the
// task's) and the payload. Bytes that do not start with the header are a raw record.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "arrival_stamp.h"
#include "stimulus_space.h"

namespace codecsim {

struct TraceRecord {
    ArrivalStamp arrival; // when the packet's end flag reached the capture
    uint32_t port;
    bool guaranteed; // guaranteed (not invariant) timing
    bool raw;        // no trace packet header: the bytes as written
    uint32_t entityType;
    uint32_t entityId;
    std::vector<uint8_t> prefix;
    std::vector<uint8_t> payload;

    // The task identifier of a task's record (prefix bytes 2 and 3), 0 for others.
    uint32_t task_id() const { return prefix.size() >= 4 ? prefix[2] | prefix[3] << 8 : 0; }
};

class TraceCapture {
public:
    // One stimulus transaction that reached the trace, stamped when it arrived.
    void take(const ArrivalStamp& stamp, const StimulusWrite& write);

    const std::vector<TraceRecord>& records() const { return records_; }
    // Records not yet taken by the caller, in arrival order.
    std::vector<TraceRecord> take_records();
    // Packets that could not be decoded (a length past the bytes), and data outside a packet.
    uint32_t malformed() const { return malformed_; }
    uint32_t orphans() const { return orphans_; }

private:
    struct Assembly {
        bool open = false;
        bool guaranteed = false;
        std::vector<uint8_t> bytes;
    };
    void finish(const ArrivalStamp& stamp, uint32_t port, Assembly& assembly);

    std::map<uint32_t, Assembly> ports_;
    std::vector<TraceRecord> records_;
    std::size_t taken_ = 0;
    uint32_t malformed_ = 0;
    uint32_t orphans_ = 0;
};

} // namespace codecsim

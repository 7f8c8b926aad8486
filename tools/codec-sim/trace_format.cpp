/*
 * Prints one trace record as a single line: its numbers, then its payload, escaped and in quotes.
 */
#include "trace_format.h"

#include <cstdio>
#include <string_view>

#include "packet_format.h"

namespace codecsimtool {

std::string FormatTraceRecord(const codecsim::TraceRecord& record) {
    char head[64];
    std::snprintf(head, sizeof head, "trc %u %u 0x%04x \"", record.entityType, record.entityId,
                  record.task_id());
    // The view carries its own length, so the payload needs no terminating zero.
    const std::string_view text(reinterpret_cast<const char*>(record.payload.data()), record.payload.size());
    return head + EscapeText(text) + "\"";
}

} // namespace codecsimtool

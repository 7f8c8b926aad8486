/*
 * Renders a BootReport as readable text or as JSON, and offers filters over its lists. Both
 * renderings pick the migration lines out of the console text and describe HOBs through
 * HobDescription, so a change to either helper shows in both. HOBs are plain byte vectors here,
 * whose fields are read at fixed offsets by Field. The text report recognises platform calls by
 * name and argument count and reads their arguments by position, so whoever records such a call
 * must keep its order.
 */
#include "boot_report.h"

#include "guid_text.h"
#include "json_text.h"
#include "pei_runner.h"

#include "Pi/PiHob.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace simvm::pei {

namespace {

// The digits argument is a least width, filled with zeros; longer values are not cut.
// Hex(0x820000, 8) gives 0x00820000 and Hex(5) gives 0x5.
std::string Hex(std::uint64_t value, int digits = 0) {
    char text[32];
    // The cast makes the argument match %llX, as std::uint64_t is unsigned long on some platforms.
    // The longest result, 0x and 16 digits, fits the buffer.
    std::snprintf(text, sizeof(text), "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// Reads a T at a byte offset, or zero when it would pass the end, so a short HOB yields zeros and
// not stray memory. The memcpy allows for offsets that are not aligned for T.
template <typename T> T Field(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    T value{};
    if (at + sizeof(T) <= bytes.size()) {
        std::memcpy(&value, bytes.data() + at, sizeof(T));
    }
    return value;
}

std::string BytesHex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    // Two hex digits and the terminating null.
    char pair[3];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", byte);
        text += pair;
    }
    return text;
}

// The console lines that tell about the move to permanent memory.
std::vector<std::string> MigrationLines(const std::string& console) {
    // Matched as exact text, spaces included: "Temp Heap  :" has two before the colon. A console
    // message worded differently drops out of the migration section without notice.
    static const char* const kKeys[] = {"Temp Stack :",
                                        "Temp Heap  :",
                                        "Total temporary memory:",
                                        "temporary memory stack ever used:",
                                        "temporary memory heap used for HobList:",
                                        "temporary memory heap occupied by memory pages:",
                                        "Old Stack size",
                                        "Stack Hob:",
                                        "Heap Offset =",
                                        "Pages Offset ="};
    std::vector<std::string> lines;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only the line feed, so a console with CR LF endings would keep the
        // carriage return.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        for (const char* key : kKeys) {
            if (line.find(key) != std::string::npos) {
                lines.push_back(line);
                // One match is enough; going on would list a line once for every key it contains.
                break;
            }
        }
    }
    return lines;
}

// Wording for the text table only; the JSON report writes entry.where unchanged. The longest text,
// "module copy", just fills the 11-character column in ReportText.
std::string DispatchWhere(const DispatchEntry& entry) {
    if (entry.where == "volume") {
        return "in place";
    }
    if (entry.where == "memory") {
        return "in memory";
    }
    if (entry.where == "module") {
        return "module copy";
    }
    return "unknown";
}

std::string ResultLine(const BootReport& report) {
    // The result may come straight from a byte of the event stream, so a value that matches no
    // enumerator ends in the empty string below.
    switch (report.result) {
    case BootResult::DxeIpl:
        return "DXE IPL reached";
    case BootResult::WakingVector:
        return "waking vector reached";
    case BootResult::Stopped:
        return "stopped: " + report.stop_reason +
               (report.stop_module.empty() ? "" : " in " + report.stop_module);
    case BootResult::Crashed:
        return "crashed: " + report.stop_reason;
    case BootResult::Timeout:
        return "timed out: " + report.stop_reason;
    }
    return "";
}

} // namespace

// These names are the "result" value of the JSON report, so renaming one changes what its readers
// see. A value outside the enumerators gives an empty name.
std::string BootResultName(BootResult result) {
    switch (result) {
    case BootResult::DxeIpl:
        return "dxe-ipl";
    case BootResult::WakingVector:
        return "waking-vector";
    case BootResult::Stopped:
        return "stopped";
    case BootResult::Crashed:
        return "crashed";
    case BootResult::Timeout:
        return "timeout";
    }
    return "";
}

std::vector<PeimRecord> RecordsFromHobs(const std::vector<HobEntry>& hobs) {
    std::vector<PeimRecord> records;
    for (const HobEntry& hob : hobs) {
        // The size check asks for the GUID header and a complete record, so the read below never
        // falls back to zeros. Bytes after the record are ignored.
        if (hob.type != EFI_HOB_TYPE_GUID_EXTENSION ||
            hob.bytes.size() < sizeof(EFI_HOB_GUID_TYPE) + sizeof(PeimRecord)) {
            continue;
        }
        // The GUID follows the 8-byte generic HOB header, and the data begins after it at byte 24,
        // the size of EFI_HOB_GUID_TYPE.
        const GUID name = Field<GUID>(hob.bytes, 8);
        if (!GuidEqual(name, kTestRecordHobGuid)) {
            continue;
        }
        records.push_back(Field<PeimRecord>(hob.bytes, sizeof(EFI_HOB_GUID_TYPE)));
    }
    return records;
}

// Returns copies, which outlive the report, unlike the pointer lists of the next three methods.
std::vector<PeimRecord> BootReport::RecordsOf(std::uint32_t kind) const {
    std::vector<PeimRecord> of;
    for (const PeimRecord& record : records) {
        if (record.kind == kind) {
            of.push_back(record);
        }
    }
    return of;
}

// The pointers lead into the report's own vector: they hold only while the report lives and its
// status codes are not added to or removed. The same goes for CallsOf and HobsOfType with their
// lists.
std::vector<const StatusCodeEntry*> BootReport::CodesWithValue(std::uint32_t value) const {
    std::vector<const StatusCodeEntry*> of;
    for (const StatusCodeEntry& entry : status_codes) {
        if (entry.value == value) {
            of.push_back(&entry);
        }
    }
    return of;
}

std::vector<const PlatformCall*> BootReport::CallsOf(const std::string& ppi) const {
    std::vector<const PlatformCall*> of;
    for (const PlatformCall& call : platform_calls) {
        if (call.ppi == ppi) {
            of.push_back(&call);
        }
    }
    return of;
}

std::vector<const HobEntry*> BootReport::HobsOfType(std::uint16_t type) const {
    std::vector<const HobEntry*> of;
    for (const HobEntry& hob : hobs) {
        if (hob.type == type) {
            of.push_back(&hob);
        }
    }
    return of;
}

// The MP hand-off HOB of the AP start-up: the first processor's number, the count, then 24-byte records.
constexpr GUID kMpHandOffGuid = {
    0x11E2BD88, 0xED38, 0x4ABD, {0xA3, 0x99, 0x21, 0xF2, 0x5F, 0xD0, 0x7A, 0x60}};

// The processors of an MP hand-off HOB: the first number, then each one's APIC ID and health.
std::string MpHandOffDescription(const std::vector<std::uint8_t>& b) {
    // The GUID header takes 24 bytes, so the first number is at 24, the count at 28 and the
    // records start at 32.
    const std::uint32_t first = Field<std::uint32_t>(b, 24);
    const std::uint32_t count = Field<std::uint32_t>(b, 28);
    std::string text = "MP hand-off: " + std::to_string(count) + " processors from " + std::to_string(first);
    // The count comes from the HOB, so the size check stops the loop after the last complete
    // record. With 80 bytes, 32 + 24 * 2 = 80 still fits: a count of 5 lists two processors, while
    // the text before them still says 5.
    for (std::uint32_t i = 0; i < count && 32 + 24 * (i + 1) <= b.size(); ++i) {
        const std::size_t at = 32 + 24 * i;
        text += (i == 0 ? ": " : ", ") + std::to_string(first + i) + " APIC ID " +
                std::to_string(Field<std::uint32_t>(b, at)) + " health " +
                Hex(Field<std::uint32_t>(b, at + 4));
    }
    return text;
}

// Gives one line for a HOB, chosen by its type. The offsets below follow the PI HOB layouts, in
// which the first 8 bytes are the generic header.
std::string HobDescription(const HobEntry& hob) {
    const auto& b = hob.bytes;
    switch (hob.type) {
    case EFI_HOB_TYPE_HANDOFF:
        // The HOB stores each upper bound ahead of its lower one, at 16 and 24 for memory and at
        // 32 and 40 for the free part. The offsets are read in swapped order so that ranges print
        // from low to high.
        return "phase hand-off: version " + std::to_string(Field<std::uint32_t>(b, 8)) + ", boot mode " +
               std::to_string(Field<std::uint32_t>(b, 12)) + ", memory " + Hex(Field<std::uint64_t>(b, 24)) +
               "-" + Hex(Field<std::uint64_t>(b, 16)) + ", free " + Hex(Field<std::uint64_t>(b, 40)) + "-" +
               Hex(Field<std::uint64_t>(b, 32)) + ", end of list " + Hex(Field<std::uint64_t>(b, 48));
    case EFI_HOB_TYPE_MEMORY_ALLOCATION: {
        const GUID name = Field<GUID>(b, 8);
        const GUID zero{};
        return "memory allocation: " + Hex(Field<std::uint64_t>(b, 24)) + " + " +
               Hex(Field<std::uint64_t>(b, 32)) + ", memory type " +
               std::to_string(Field<std::uint32_t>(b, 40)) +
               (GuidEqual(name, zero) ? std::string() : ", " + GuidText(name));
    }
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:
        // The owner GUID in bytes 8 to 23 is not printed; the type follows it at 24.
        return "resource: type " + std::to_string(Field<std::uint32_t>(b, 24)) + ", attributes " +
               Hex(Field<std::uint32_t>(b, 28)) + ", " + Hex(Field<std::uint64_t>(b, 32)) + " + " +
               Hex(Field<std::uint64_t>(b, 40));
    case EFI_HOB_TYPE_GUID_EXTENSION:
        // The size check makes sure that the first number and the count are present. A shorter HOB
        // with this GUID gets the general text below.
        if (GuidEqual(Field<GUID>(b, 8), kMpHandOffGuid) && b.size() >= 32) {
            return MpHandOffDescription(b);
        }
        return "GUID extension " + GuidText(Field<GUID>(b, 8)) + ", " +
               std::to_string(b.size() >= 24 ? b.size() - 24 : 0) + " data bytes";
    case EFI_HOB_TYPE_FV:
        return "firmware volume: " + Hex(Field<std::uint64_t>(b, 8)) + " + " +
               Hex(Field<std::uint64_t>(b, 16));
    case EFI_HOB_TYPE_MEMORY_POOL:
        return "memory pool: " + std::to_string(b.size() - 8) + " bytes";
    case EFI_HOB_TYPE_FV2:
        return "firmware volume 2: " + Hex(Field<std::uint64_t>(b, 8)) + " + " +
               Hex(Field<std::uint64_t>(b, 16)) + ", volume " + GuidText(Field<GUID>(b, 24)) + ", file " +
               GuidText(Field<GUID>(b, 40));
    case EFI_HOB_TYPE_FV3:
        // The one-byte extracted flag at 28 is followed by padding, so the volume GUID starts at
        // 32 and not at 29.
        return "firmware volume 3: " + Hex(Field<std::uint64_t>(b, 8)) + " + " +
               Hex(Field<std::uint64_t>(b, 16)) + ", authentication " + Hex(Field<std::uint32_t>(b, 24)) +
               ", extracted " + std::to_string(Field<std::uint8_t>(b, 28)) + ", volume " +
               GuidText(Field<GUID>(b, 32)) + ", file " + GuidText(Field<GUID>(b, 48));
    case EFI_HOB_TYPE_UNUSED:
        return "unused";
    case EFI_HOB_TYPE_END_OF_HOB_LIST:
        return "end of list";
    default:
        // Types without a case of their own show their number as four hex digits, such as 0x000C.
        return "type " + Hex(hob.type, 4);
    }
}

std::string ReportText(const BootReport& report) {
    std::ostringstream out;
    out << "== debug console\n" << report.console;
    // A console that broke off in the middle of a line gets its line end here, so that the next
    // heading starts on a line of its own.
    if (!report.console.empty() && report.console.back() != '\n') {
        out << "\n";
    }
    out << "== dispatch (order, where the image ran, image, entry point, result, name)\n";
    for (const DispatchEntry& entry : report.dispatch) {
        char line[256];
        // The temporary strings behind the c_str() pointers live until the end of this statement,
        // so they are valid during the call. A shadowed entry shows only its own mark, even when
        // it also ran after memory.
        std::snprintf(line, sizeof(line), "%4u  %-11s %-18s %-18s %-8s  %s%s%s\n", entry.order,
                      DispatchWhere(entry).c_str(), Hex(entry.image, 8).c_str(), Hex(entry.entry, 8).c_str(),
                      entry.result.c_str(), entry.name.c_str(), entry.how == "shadow" ? "  (shadowed)" : "",
                      entry.after_memory && entry.how != "shadow" ? "  (after memory)" : "");
        out << line;
    }
    out << "== migration and shadowing\n";
    for (const std::string& line : MigrationLines(report.console)) {
        out << "  " << line << "\n";
    }
    // Adds the calls that moved or closed temporary memory to the console's own account, with
    // however many arguments they carry.
    for (const PlatformCall& call : report.platform_calls) {
        if (call.ppi == "TemporaryRamMigration" || call.ppi == "TemporaryRamDone") {
            out << "  " << call.ppi;
            for (std::uint64_t argument : call.arguments) {
                out << " " << Hex(argument);
            }
            out << "\n";
        }
    }
    for (const DispatchEntry& entry : report.dispatch) {
        if (entry.how == "shadow") {
            out << "  shadowed " << entry.name << " to " << Hex(entry.entry, 8) << "\n";
        }
    }
    for (const PlatformCall& call : report.platform_calls) {
        // The count is checked because four arguments are indexed below: kind, width in bytes,
        // address and value.
        if (call.ppi == "BootScript" && call.arguments.size() == 4) {
            static const char* const kKinds[] = {"end", "I/O", "MMIO", "PCI configuration"};
            // The mask keeps the index inside the four names whatever kind was recorded.
            out << "== boot script: " << kKinds[call.arguments[0] & 3] << " write of " << call.arguments[1]
                << " bytes at " << Hex(call.arguments[2]) << ": " << Hex(call.arguments[3]) << "\n";
        }
        // The six arguments in the order ApStartsRecord passes them: processor, APIC ID, start-up
        // IPIs, jump table flag, accepted creations, reset holds.
        if (call.ppi == "ApStart" && call.arguments.size() == 6) {
            out << "== processor " << call.arguments[0] << ": APIC ID " << call.arguments[1] << ", ";
            const std::uint64_t sipis = call.arguments[2], created = call.arguments[4];
            if (call.arguments[0] == 0) {
                out << "the boot processor";
            } else if (sipis == 0 && created == 0) {
                out << "not started";
            }
            if (sipis != 0) {
                out << sipis << " start-up IPI" << (sipis == 1 ? "" : "s")
                    << (call.arguments[3] != 0 ? " through the SEV-ES AP jump table" : "");
            }
            if (created != 0) {
                // The comma is needed only after an IPI text. The arguments {2, 4, 1, 0, 1, 0}
                // print "processor 2: APIC ID 4, 1 start-up IPI, 1 VMSA creation".
                out << (sipis != 0 ? ", " : "") << created << " VMSA creation" << (created == 1 ? "" : "s");
            }
            // Reset holds are added whatever came before, so a processor can read "not started"
            // and still show them.
            if (const std::uint64_t holds = call.arguments[5]; holds != 0) {
                out << ", " << holds << " AP reset hold" << (holds == 1 ? "" : "s");
            }
            out << "\n";
        }
        // Five arguments: the bit width of the target mode, the address, the stack, the code
        // segment, and whether paging is on.
        if (call.ppi == "WakingVector" && call.arguments.size() == 5) {
            out << "== waking transfer: " << call.arguments[0] << "-bit to " << Hex(call.arguments[1])
                << ", stack " << Hex(call.arguments[2]) << ", CS " << Hex(call.arguments[3]) << ", paging "
                << (call.arguments[4] != 0 ? "on" : "off") << "\n";
        }
    }
    out << "== status codes (type, value, instance, caller)\n";
    for (const StatusCodeEntry& code : report.status_codes) {
        // A code without a caller shows a dash. Its instance is decimal, and its data bytes appear
        // only in the JSON report.
        out << "  " << Hex(code.type, 8) << " " << Hex(code.value, 8) << " " << code.instance << " "
            << (code.caller ? GuidText(*code.caller) : std::string("-")) << "\n";
    }
    // Without HOBs the whole section is left out, heading included. The heading names the DXE IPL
    // only when the boot got that far.
    if (!report.hobs.empty()) {
        out << "== HOB list" << (report.result == BootResult::DxeIpl ? " at the DXE IPL" : "") << " ("
            << Hex(report.hob_list) << ")\n";
        for (const HobEntry& hob : report.hobs) {
            // The buffer holds just the fixed columns, at most 33 characters with a 16-digit
            // address, a 4-digit type and a 5-digit length. The description has no such bound and
            // is streamed separately.
            char line[64];
            std::snprintf(line, sizeof(line), "  %s %04X %5u  ", Hex(hob.address, 8).c_str(), hob.type,
                          hob.length);
            out << line << HobDescription(hob) << "\n";
        }
    }
    out << "== " << ResultLine(report) << "\n";
    return out.str();
}

// Builds the JSON by hand, so text has to pass through JsonString to be quoted. Addresses, handles
// and call arguments are written as hex strings, which a reader that keeps numbers as doubles
// takes without losing digits above 2^53.
std::string ReportJson(const BootReport& report) {
    std::ostringstream out;
    out << "{\"result\":" << JsonString(BootResultName(report.result))
        << ",\"stop\":{\"reason\":" << JsonString(report.stop_reason)
        << ",\"module\":" << JsonString(report.stop_module) << "},\"assertions\":[";
    for (std::size_t i = 0; i < report.assertions.size(); ++i) {
        // The comma goes before each element but the first, so an empty list comes out as []. The
        // other lists below work the same way.
        out << (i ? "," : "") << JsonString(report.assertions[i]);
    }
    out << "],\"console\":" << JsonString(report.console) << ",\"dispatch\":[";
    for (std::size_t i = 0; i < report.dispatch.size(); ++i) {
        const DispatchEntry& e = report.dispatch[i];
        out << (i ? "," : "") << "{\"order\":" << e.order << ",\"name\":" << JsonString(e.name)
            << ",\"file\":" << JsonString(GuidText(e.file)) << ",\"handle\":" << JsonString(Hex(e.handle))
            << ",\"image\":" << JsonString(Hex(e.image)) << ",\"entry\":" << JsonString(Hex(e.entry))
            << ",\"where\":" << JsonString(e.where) << ",\"how\":" << JsonString(e.how)
            << ",\"result\":" << JsonString(e.result)
            << ",\"after_memory\":" << (e.after_memory ? "true" : "false") << "}";
    }
    out << "],\"migration\":[";
    // Collected once ahead of the loop, since each call scans the whole console again. Unlike the
    // text report, this list holds console lines only; the temporary memory calls are found under
    // "platform_calls".
    const std::vector<std::string> migration = MigrationLines(report.console);
    for (std::size_t i = 0; i < migration.size(); ++i) {
        out << (i ? "," : "") << JsonString(migration[i]);
    }
    out << "],\"platform_calls\":[";
    for (std::size_t i = 0; i < report.platform_calls.size(); ++i) {
        const PlatformCall& call = report.platform_calls[i];
        out << (i ? "," : "") << "{\"ppi\":" << JsonString(call.ppi) << ",\"arguments\":[";
        for (std::size_t a = 0; a < call.arguments.size(); ++a) {
            out << (a ? "," : "") << JsonString(Hex(call.arguments[a]));
        }
        out << "]}";
    }
    out << "],\"status_codes\":[";
    for (std::size_t i = 0; i < report.status_codes.size(); ++i) {
        const StatusCodeEntry& code = report.status_codes[i];
        out << (i ? "," : "") << "{\"type\":" << JsonString(Hex(code.type))
            << ",\"value\":" << JsonString(Hex(code.value)) << ",\"instance\":" << code.instance
            << ",\"caller\":" << JsonString(code.caller ? GuidText(*code.caller) : "")
            << ",\"data\":" << JsonString(BytesHex(code.data)) << "}";
    }
    out << "],\"hob_list\":" << JsonString(Hex(report.hob_list)) << ",\"hobs\":[";
    for (std::size_t i = 0; i < report.hobs.size(); ++i) {
        const HobEntry& hob = report.hobs[i];
        // The length is the one stated in the HOB's header, not the number of bytes captured.
        out << (i ? "," : "") << "{\"address\":" << JsonString(Hex(hob.address))
            << ",\"type\":" << JsonString(Hex(hob.type)) << ",\"length\":" << hob.length
            << ",\"detail\":" << JsonString(HobDescription(hob)) << "}";
    }
    out << "]}\n";
    return out.str();
}

} // namespace simvm::pei
